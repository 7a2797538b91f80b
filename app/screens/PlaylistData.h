#pragma once

#include "app/model/PlaylistEdits.h"
#include "app/screens/StationText.h"
#include "core/database/LibraryRecords.h"

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QUrl>
#include <QVariant>
#include <optional>
#include <set>
#include <vector>

namespace ondaro {

// The station workbench's playlist pane: the station's entries as last loaded, the filters, the
// selection (entry ids) and the rows that pass the filters, as a list model. The rows are built
// only for what is in view; filtering runs over the loaded entries in memory. Loads answer through
// `beginLoad`/`finishLoad`, and only the newest load's answer is taken. GUI thread only.
//
// `state` is "loading" until the first answer, then "loaded", or "failed" when the read failed
// (edits wait for a load: the screen offers none before "loaded").
class PlaylistData : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantMap station READ station WRITE setStation NOTIFY stationChanged)
    Q_PROPERTY(QUrl artworkFolder READ artworkFolder WRITE setArtworkFolder NOTIFY artworkFolderChanged)
    Q_PROPERTY(QVariant airingItemID READ airingItemID WRITE setAiringItemID NOTIFY airingItemIDChanged)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY filterChanged)
    Q_PROPERTY(int seasonFilter READ seasonFilter NOTIFY filterChanged)
    Q_PROPERTY(bool skippedOnly READ skippedOnly NOTIFY filterChanged)
    Q_PROPERTY(QString state READ state NOTIFY stateChanged)
    Q_PROPERTY(int totalCount READ totalCount NOTIFY derivedChanged)
    Q_PROPERTY(int shownCount READ shownCount NOTIFY derivedChanged)
    Q_PROPERTY(int skippedCount READ skippedCount NOTIFY derivedChanged)
    Q_PROPERTY(QVariantList seasons READ seasons NOTIFY seasonsChanged)
    Q_PROPERTY(QString footerText READ footerText NOTIFY derivedChanged)
    Q_PROPERTY(QString numberWidthText READ numberWidthText NOTIFY derivedChanged)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY selectionChanged)
    Q_PROPERTY(bool smart READ smart NOTIFY stationChanged)
    Q_PROPERTY(bool offersMoves READ offersMoves NOTIFY stationChanged)
    Q_PROPERTY(QString footerModeText READ footerModeText NOTIFY stationChanged)
    Q_PROPERTY(QString allLabel READ allLabel NOTIFY derivedChanged)
    Q_PROPERTY(QString skippedLabel READ skippedLabel NOTIFY derivedChanged)
    Q_PROPERTY(QString searchPlaceholder READ searchPlaceholder NOTIFY derivedChanged)
    // The header's texts: the cycle length and the tuners on the station are handed in.
    Q_PROPERTY(QString cycleLengthText READ cycleLengthText WRITE setCycleLengthText NOTIFY textsChanged)
    Q_PROPERTY(int tunedIn READ tunedIn WRITE setTunedIn NOTIFY textsChanged)
    Q_PROPERTY(bool serving READ serving WRITE setServing NOTIFY textsChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY textsChanged)
    Q_PROPERTY(QString summaryText READ summaryText NOTIFY textsChanged)

public:
    enum Role {
        EntryIDRole = Qt::UserRole + 1,
        PositionRole,
        TitleRole,
        DetailRole,
        DurationRole,
        SkippedRole,
        SelectedRole,
        AiringRole,
        ArtworkRole,
    };

    explicit PlaylistData(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QVariantMap station() const { return station_; }
    void setStation(const QVariantMap& station);
    QUrl artworkFolder() const { return artworkFolder_; }
    void setArtworkFolder(const QUrl& folder);
    QVariant airingItemID() const;
    void setAiringItemID(const QVariant& id);
    QString search() const { return QString::fromStdString(filter_.search); }
    void setSearch(const QString& search);
    int seasonFilter() const { return filter_.season ? static_cast<int>(*filter_.season) : -1; }
    bool skippedOnly() const { return filter_.skippedOnly; }
    QString state() const { return state_; }
    int totalCount() const { return static_cast<int>(entries_.size()); }
    int shownCount() const { return static_cast<int>(shown_.size()); }
    int skippedCount() const { return skippedCount_; }
    QVariantList seasons() const;
    QString footerText() const;
    QString numberWidthText() const { return QString::number(entries_.size()); }
    int selectedCount() const { return static_cast<int>(selection_.size()); }
    bool smart() const { return stations::isSmart(record_); }
    bool offersMoves() const { return stations::offersMoves(record_); }
    QString footerModeText() const { return QString::fromStdString(stations::footerModeText(record_)); }
    QString allLabel() const { return QStringLiteral("All %1").arg(entries_.size()); }
    QString skippedLabel() const { return QStringLiteral("%1 skipped").arg(skippedCount_); }
    QString searchPlaceholder() const;
    QString cycleLengthText() const { return cycleLengthText_; }
    void setCycleLengthText(const QString& text);
    int tunedIn() const { return tunedIn_; }
    void setTunedIn(int tunedIn);
    bool serving() const { return serving_; }
    void setServing(bool serving);
    QString statusText() const;
    QString summaryText() const;
    Q_INVOKABLE QString removalTitle(int count) const;
    Q_INVOKABLE QString removalMessage() const { return QString::fromUtf8(stations::removalMessage.data()); }

    // The chips: "All" clears both filters; a season chip toggles its season and clears the
    // skipped filter; the skipped chip toggles and clears the season.
    Q_INVOKABLE void showAll();
    Q_INVOKABLE void pressSeason(int season);
    Q_INVOKABLE void pressSkipped();
    // A click on a row; `toggle` for Ctrl-click.
    Q_INVOKABLE void click(qint64 entryID, bool toggle);
    Q_INVOKABLE void deselect();
    Q_INVOKABLE QVariantList selectedIDs() const;
    Q_INVOKABLE bool isSelected(qint64 entryID) const { return selection_.contains(entryID); }
    // Entries as plain maps ({id, mediaItem: {id, title, …}}), for test fixtures.
    Q_INVOKABLE void showEntries(const QVariantList& entries);
    Q_INVOKABLE void showFailure();

    // Loads: the token of a new load, and its answer (none: the read failed). An answer whose
    // token is not the newest is dropped.
    int beginLoad() { return ++loads_; }
    void finishLoad(int token, std::optional<std::vector<StationPlaylistEntry>> entries);
    // The entries' keys for an edit, in playlist order, and their media item ids.
    std::vector<PlaylistEdits::EntryKey> keysOf(const QVariantList& entryIDs) const;
    std::vector<std::int64_t> mediaItemIDsOf(const QVariantList& entryIDs) const;
    const StationRecord& record() const { return record_; }

signals:
    void stationChanged();
    void artworkFolderChanged();
    void airingItemIDChanged();
    void filterChanged();
    void stateChanged();
    void derivedChanged();
    void selectionChanged();
    void textsChanged();
    // Only when the entries change: the chips are not built again for a new filter.
    void seasonsChanged();

private:
    void setEntries(std::vector<StationPlaylistEntry> entries);
    void refilter();
    void refreshRows(int role);
    std::vector<std::size_t> positionsOf(const QVariantList& entryIDs) const;

    QVariantMap station_;
    StationRecord record_;
    QUrl artworkFolder_;
    std::optional<std::int64_t> airing_;
    stations::PlaylistFilter filter_;
    QString state_ = QStringLiteral("loading");
    std::vector<StationPlaylistEntry> entries_;
    std::vector<bool> skipped_;
    // Each entry's searched text, folded once per load rather than per keystroke.
    std::vector<std::string> folded_;
    std::vector<std::size_t> shown_;
    int skippedCount_ = 0;
    std::set<std::int64_t> selection_;
    int loads_ = 0;
    QString cycleLengthText_ = QStringLiteral("\u2014");
    int tunedIn_ = 0;
    bool serving_ = false;
};

} // namespace ondaro
