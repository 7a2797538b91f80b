#pragma once

#include "app/model/GuidePreview.h"

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <cstdint>

namespace ondaro {

// The rows of one station's guide preview, one list row per programme, each carrying its day's
// heading for the list's sections. Texts are made when a row is drawn, so that a preview of
// hundreds of thousands of rows costs only the rows on screen. Each preview view makes its own;
// `beginLoad` hands out the ticket an answer must carry to be shown, so that only the newest
// request's answer counts. GUI thread only.
class GuidePreviewModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool noContent READ noContent NOTIFY shownChanged)
    Q_PROPERTY(int count READ count NOTIFY shownChanged)
    Q_PROPERTY(int sectionCount READ sectionCount NOTIFY shownChanged)

public:
    enum Role {
        RowIDRole = Qt::UserRole + 1,
        StartTextRole,
        EndTextRole,
        TitleRole,
        SubtitleRole,
        FlexRole,
        ArtworkRole,
        DayRole,
        DayTitleRole,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool noContent() const { return noContent_; }
    int count() const { return static_cast<int>(preview_.rows.size()); }
    int sectionCount() const { return static_cast<int>(preview_.sections.size()); }
    // The headings in order, for tests and the tour.
    Q_INVOKABLE QStringList sectionTitles() const;

    // Empties the list (not "nothing scheduled": a load is under way) and gives the new ticket.
    std::uint64_t beginLoad();
    Q_INVOKABLE double beginRequest() { return static_cast<double>(beginLoad()); }
    // Shows the preview when `ticket` is the newest one handed out; false when it was dropped.
    bool show(std::uint64_t ticket, GuidePreview preview);
    // The same from plain values, for a fake app model: [{title, rows: [{start, end, title,
    // subtitle, isFlex, artwork}]}], the days in order.
    Q_INVOKABLE bool assign(double ticket, const QVariantList& sections);
    const GuidePreview& preview() const { return preview_; }

signals:
    void shownChanged();

private:
    GuidePreview preview_;
    // The section of every row, so that a row finds its day in constant time.
    std::vector<std::uint32_t> sectionOfRow_;
    bool noContent_ = false;
    std::uint64_t ticket_ = 0;
};

} // namespace ondaro
