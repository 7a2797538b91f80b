#pragma once

#include "core/database/RemoteSourceRecords.h"

#include <QAbstractListModel>
#include <QQmlEngine>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace ondaro {

// The channels of one outside source as the channels sheet lists them: every channel in the
// store's order, narrowed by `search` (SourceSheetText's channel filter, on case-folded text kept
// per channel, so that a keystroke only compares). The sheet's own state lives here too: the
// number each row's field shows (a draft typed and not refused, else the stored number) and the
// enable flags as last set. A reload whose channels are the same ones in the same order changes
// only the rows that differ, so a switch or a refused number redraws one row; a different list or
// a new search resets the view. GUI thread only.
class RemoteChannelList : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(int totalCount READ totalCount NOTIFY countChanged)

public:
    enum Role {
        ChannelIDRole = Qt::UserRole + 1,
        GuideNumberRole,
        NumberTextRole,
        NameRole,
        GroupTitleRole,
        IsEnabledRole,
        NumberIsManualRole,
    };

    explicit RemoteChannelList(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString search() const { return search_; }
    void setSearch(const QString& search);
    int count() const { return static_cast<int>(shown_.size()); }
    int totalCount() const { return static_cast<int>(channels_.size()); }

    // The channels as read from the store.
    void setChannels(std::vector<RemoteChannelRecord> channels);
    // Channels written as script values, each {id, guideNumber, name, groupTitle (optional),
    // isEnabled, numberIsManual}; for fixtures and the fake app model.
    Q_INVOKABLE void assign(const QVariantList& channels);

    // Loads answer out of order: each load takes a ticket, and only the newest one's answer is
    // taken.
    Q_INVOKABLE int beginLoad() { return ++lastTicket_; }
    Q_INVOKABLE bool isNewestLoad(int ticket) const { return ticket == lastTicket_; }

    // The switch of one channel, changed here before the store answers; false when no channel has
    // that id.
    Q_INVOKABLE bool setEnabled(qint64 channelID, bool enabled);
    // True for a channel not in the list, as the sheet reads a row it no longer holds.
    Q_INVOKABLE bool isEnabled(qint64 channelID) const;

    // A channel's number field: the text typed into it stays as its draft until a renumbering is
    // refused, which drops it and shows the stored number again.
    Q_INVOKABLE void setDraft(qint64 channelID, const QString& text);
    Q_INVOKABLE void dropDraft(qint64 channelID);
    // What Return in the field hands to the store (the draft trimmed), or undefined when there is
    // nothing to do.
    Q_INVOKABLE QVariant numberToCommit(qint64 channelID) const;

    // The channel's place in the unfiltered list, or -1.
    int indexOf(std::int64_t channelID) const;

signals:
    void searchChanged();
    void countChanged();
    // The field of that channel shows the stored number again, whatever was typed into it.
    void draftDropped(qint64 channelID);

private:
    struct Entry {
        RemoteChannelRecord record;
        QString name;
        QString guideNumber;
        std::optional<QString> groupTitle;
        // Case-folded once, for the filter.
        QString foldedName;
        QString foldedNumber;
        std::optional<QString> foldedGroup;
    };
    static Entry entryOf(RemoteChannelRecord record);
    bool matches(const Entry& entry, const QString& foldedSearch) const;
    std::vector<int> filtered() const;
    // The row of an unfiltered index in the filtered list, or -1 when it is filtered out.
    int rowOf(int index) const;
    void changedAt(int index, const QList<int>& roles);

    std::vector<Entry> channels_;
    std::unordered_map<std::int64_t, int> byID_;
    std::unordered_map<std::int64_t, QString> drafts_;
    std::vector<int> shown_; // unfiltered indices, ascending
    QString search_;
    int lastTicket_ = 0;
};

} // namespace ondaro
