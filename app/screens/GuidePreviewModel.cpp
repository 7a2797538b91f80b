/*
 * Keeps one station's preview as a flat list for a view, with a side table that maps each row to
 * its day. A load starts in `beginLoad`, which empties the list and raises the ticket; `show`
 * takes an answer only under that ticket, trims it and rebuilds the table inside one model reset.
 * `data` then answers from the row, its label and its day, so rows and table must change together.
 * `assign` builds a preview from plain values and hands it to `show`, so the same ticket rule
 * holds there.
 */
#include "app/screens/GuidePreviewModel.h"

#include "app/screens/StationSettingsText.h"

#include <QDateTime>
#include <QUrl>
#include <algorithm>

namespace ondaro {

int GuidePreviewModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a row, and rows of a flat list have no children.
    return parent.isValid() ? 0 : count();
}

QVariant GuidePreviewModel::data(const QModelIndex& index, int role) const {
    // This check also covers the day lookup below, because `show` gives `sectionOfRow_` exactly
    // one entry per row.
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) {
        return {};
    }
    const auto& row = preview_.rows[static_cast<std::size_t>(index.row())];
    const auto& label = preview_.labelOf(row);
    switch (role) {
    case RowIDRole:
        return row.id();
    case StartTextRole:
        return stationSettings::previewTime(row.start);
    case EndTextRole:
        return stationSettings::previewTime(row.end);
    case TitleRole:
        return QString::fromStdString(label.title);
    case SubtitleRole:
        // A missing subtitle becomes an empty string, not an invalid variant, so the role keeps
        // one type.
        return label.subtitle ? QString::fromStdString(*label.subtitle) : QString();
    case FlexRole:
        return label.isFlex;
    case ArtworkRole:
        return label.artworkURL ? QUrl::fromLocalFile(QString::fromStdString(label.artworkURL->string()))
                                : QUrl();
    case DayRole:
    case DayTitleRole: {
        const auto& day = preview_.sections[sectionOfRow_[static_cast<std::size_t>(index.row())]];
        if (role == DayTitleRole) {
            return QString::fromStdString(day.title);
        }
        // Fixed notation with no decimals writes the day as plain whole seconds, such as
        // "1765238400"; the default format would switch to an exponent.
        return QString::number(unixSeconds(day.id), 'f', 0);
    }
    default:
        return {};
    }
}

QHash<int, QByteArray> GuidePreviewModel::roleNames() const {
    return {{RowIDRole, "rowID"},       {StartTextRole, "startText"},
            {EndTextRole, "endText"},   {TitleRole, "title"},
            {SubtitleRole, "subtitle"}, {FlexRole, "isFlex"},
            {ArtworkRole, "artwork"},   {DayRole, "day"},
            {DayTitleRole, "dayTitle"}};
}

QStringList GuidePreviewModel::sectionTitles() const {
    QStringList titles;
    for (const auto& day : preview_.sections) {
        titles.push_back(QString::fromStdString(day.title));
    }
    return titles;
}

std::uint64_t GuidePreviewModel::beginLoad() {
    beginResetModel();
    preview_ = {};
    sectionOfRow_.clear();
    noContent_ = false;
    endResetModel();
    emit shownChanged();
    // The first ticket is 1. Raising the number is all it takes to outdate earlier requests: their
    // answers fail the comparison in `show`.
    return ++ticket_;
}

bool GuidePreviewModel::show(std::uint64_t ticket, GuidePreview preview) {
    // A late answer leaves the model untouched, with no reset and no signal.
    if (ticket != ticket_) {
        return false;
    }
    beginResetModel();
    preview_ = std::move(preview);
    // Rows outside every section (there are none when the preview was grouped) are dropped.
    std::size_t grouped = 0;
    for (const auto& day : preview_.sections) {
        grouped = std::max(grouped, day.firstRow + day.rowCount);
    }
    // Taking the smaller size means the rows are cut but never padded. Sections covering rows 0 to
    // 4 cut six rows to five, while four rows stay four. Without sections no row is left, so
    // `data` cannot index an empty section list.
    preview_.rows.resize(std::min(grouped, preview_.rows.size()));
    sectionOfRow_.assign(preview_.rows.size(), 0);
    for (std::size_t s = 0; s < preview_.sections.size(); ++s) {
        const auto& day = preview_.sections[s];
        // The second bound stops a section that claims more rows than exist from writing past the
        // table.
        for (std::size_t i = day.firstRow; i < day.firstRow + day.rowCount && i < sectionOfRow_.size(); ++i) {
            sectionOfRow_[i] = static_cast<std::uint32_t>(s);
        }
    }
    noContent_ = preview_.noContent();
    endResetModel();
    emit shownChanged();
    return true;
}

bool GuidePreviewModel::assign(double ticket, const QVariantList& sections) {
    GuidePreview preview;
    // Dividing milliseconds by 1000.0 keeps fractions of a second.
    const auto dateOf = [](const QVariant& value) {
        return dateFromUnixSeconds(static_cast<double>(value.toDateTime().toMSecsSinceEpoch()) / 1000.0);
    };
    for (const QVariant& sectionValue : sections) {
        const QVariantMap section = sectionValue.toMap();
        const QVariantList rows = section.value(QStringLiteral("rows")).toList();
        GuidePreview::Day day;
        day.title = section.value(QStringLiteral("title")).toString().toStdString();
        // Taken before the day's rows are appended, so it is the index the first of them will get.
        day.firstRow = preview.rows.size();
        day.rowCount = static_cast<std::size_t>(rows.size());
        for (const QVariant& rowValue : rows) {
            const QVariantMap row = rowValue.toMap();
            GuidePreview::Label label;
            label.title = row.value(QStringLiteral("title")).toString().toStdString();
            const QString subtitle = row.value(QStringLiteral("subtitle")).toString();
            // An empty or absent subtitle leaves the optional unset, which `data` reads as "no
            // subtitle".
            if (!subtitle.isEmpty()) {
                label.subtitle = subtitle.toStdString();
            }
            const QString artwork = row.value(QStringLiteral("artwork")).toString();
            if (!artwork.isEmpty()) {
                // Stored as a local path; `data` makes a file URL of it again.
                label.artworkURL = QUrl(artwork).toLocalFile().toStdString();
            }
            label.isFlex = row.value(QStringLiteral("isFlex")).toBool();
            preview.labels.push_back(std::move(label));
            // The label was pushed just before, so the last index is this row's own label.
            preview.rows.push_back({dateOf(row.value(QStringLiteral("start"))),
                                    dateOf(row.value(QStringLiteral("end"))),
                                    static_cast<std::uint32_t>(preview.labels.size() - 1)});
        }
        // A day without rows has no first start to take, and its `firstRow` may lie past the end
        // of the rows.
        if (day.rowCount > 0) {
            day.id = preview.rows[day.firstRow].start;
        }
        preview.sections.push_back(std::move(day));
    }
    return show(static_cast<std::uint64_t>(ticket), std::move(preview));
}

} // namespace ondaro
