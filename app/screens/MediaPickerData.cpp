/*
 * Turns a library of media items into the flat rows of a list model, filtered by a search that
 * runs off the GUI thread. recompute hands a numbered snapshot to the thread pool, takePass
 * accepts or drops the answer back on the GUI thread, and rebuildRows lays out the rows of the
 * current tab. A row stores just an index, into the pass's series for a group or into the library
 * for an item, and data resolves it when a view asks. The selection is a set of media item ids,
 * not rows, so it outlives changes of tab, search and expansion.
 */
#include "app/screens/MediaPickerData.h"

#include "app/screens/StationMaps.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

namespace ondaro {

namespace {

constexpr int settleMilliseconds = 250;

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

// items_ starts as an empty vector, not a null pointer, because data and recompute dereference it
// without a check and a pass may run before a library arrives.
MediaPickerData::MediaPickerData(QObject* parent)
    : QAbstractListModel(parent)
    , items_(std::make_shared<const std::vector<MediaItemRecord>>()) {
    settle_.setSingleShot(true);
    settle_.setInterval(settleMilliseconds);
    connect(&settle_, &QTimer::timeout, this, &MediaPickerData::recompute);
}

// Groups and their episodes are siblings in one flat list, so a valid parent has no children.
int MediaPickerData::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant MediaPickerData::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= rows_.size()) {
        return {};
    }
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    if (row.group) {
        const auto& group = pass_.series[row.index];
        const QString show = qtext(group.show);
        switch (role) {
        case KindRole:
            return QStringLiteral("group");
        case KeyRole:
        case TitleRole:
            return show;
        case PathRole:
            // A group has no path of its own, so this role carries its episode count instead.
            return qtext(stations::episodeCountText(group.items.size()));
        case ArtworkRole:
            // The group borrows the artwork of its first item that has one; without any, or
            // without a folder, the URL is empty.
            for (const std::size_t i : group.items) {
                const auto& path = (*items_)[i].artworkPath;
                if (path && !path->empty() && !artworkFolder_.isEmpty()) {
                    return QUrl(artworkFolder_.toString() + QLatin1Char('/') + qtext(*path));
                }
            }
            return QUrl();
        case SelectedRole:
            return false;
        case ExpandedRole:
            return expanded_.contains(show);
        default:
            return {};
        }
    }
    const auto& item = (*items_)[row.index];
    switch (role) {
    case KindRole:
        return QStringLiteral("item");
    case KeyRole:
        // Ids reach QML as doubles, which are exact for whole numbers up to 2^53; an item without
        // an id gives -1. A group's key is its show title, the same string toggleGroup takes.
        return static_cast<double>(item.id.value_or(-1));
    case TitleRole:
        return qtext(tab_ == QLatin1String("series") ? stations::seriesRowTitle(item)
                                                     : stations::pickerRowTitle(item));
    case PathRole:
        return qtext(item.relativePath);
    case ArtworkRole:
        if (!item.artworkPath || item.artworkPath->empty() || artworkFolder_.isEmpty()) {
            return QUrl();
        }
        return QUrl(artworkFolder_.toString() + QLatin1Char('/') + qtext(*item.artworkPath));
    case SelectedRole:
        return item.id && selection_.contains(*item.id);
    case ExpandedRole:
        return false;
    default:
        return {};
    }
}

QHash<int, QByteArray> MediaPickerData::roleNames() const {
    return {{KindRole, "kind"},        {KeyRole, "key"},         {TitleRole, "title"},
            {PathRole, "path"},        {ArtworkRole, "artwork"}, {SelectedRole, "selected"},
            {ExpandedRole, "expanded"}};
}

// Ignores names other than the three tabs. No new pass is needed: one pass holds the series,
// movies and flat lists together, so a change of tab only lays out rows again.
void MediaPickerData::setTab(const QString& tab) {
    if (tab == tab_ ||
        (tab != QLatin1String("series") && tab != QLatin1String("movies") && tab != QLatin1String("all"))) {
        return;
    }
    tab_ = tab;
    // Moving to another tab ends the automatic choice in takePass, and the anchor goes because it
    // was set by a click in the list being left.
    openingTab_ = false;
    anchor_.reset();
    emit tabChanged();
    rebuildRows();
}

void MediaPickerData::setQuery(const QString& query) {
    if (query == query_) {
        return;
    }
    query_ = query;
    emit queryChanged();
    // Starting a running timer restarts it, so each keystroke puts the pass off again: changes at
    // 0, 100 and 200 ms give one pass at about 450 ms. The query property itself changes at once,
    // ahead of the rows.
    settle_.start();
}

void MediaPickerData::setArtworkFolder(const QUrl& folder) {
    if (folder == artworkFolder_) {
        return;
    }
    artworkFolder_ = folder;
    emit artworkFolderChanged();
    // With no rows the last index would be -1, so there is no valid range to announce.
    if (!rows_.empty()) {
        emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), {ArtworkRole});
    }
}

// passesShown_ stays 0 until the first answer is taken, which keeps a list still being read from
// being described as empty.
QString MediaPickerData::emptyText() const {
    if (passesShown_ == 0) {
        return {};
    }
    return qtext(
        stations::emptyListText(tab_.toStdString(), rows_.size(), libraryCount(), !query_.isEmpty()));
}

QString MediaPickerData::footerText() const {
    return tab_ == QLatin1String("all") ? qtext(stations::flatFooter(pass_.matches)) : QString();
}

// Gives no id for a row out of range, a group row, or an item that has no id; click and
// selectAllShown rely on this to pass over such rows.
std::optional<std::int64_t> MediaPickerData::itemIDAt(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size() ||
        rows_[static_cast<std::size_t>(row)].group) {
        return std::nullopt;
    }
    return (*items_)[rows_[static_cast<std::size_t>(row)].index].id;
}

void MediaPickerData::click(int row, int modifiers) {
    const auto id = itemIDAt(row);
    if (!id) {
        return;
    }
    // The item ids in the order of the rows, which a range click needs to know what lies between
    // two items. Episodes of a collapsed show have no row and so take no part.
    std::vector<std::int64_t> shown;
    for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
        if (const auto other = itemIDAt(r)) {
            shown.push_back(*other);
        }
    }
    const auto kind = modifiers == 1   ? stations::ClickKind::toggle
                      : modifiers == 2 ? stations::ClickKind::range
                                       : stations::ClickKind::only;
    if (kind == stations::ClickKind::range) {
        // A range adds to what other lists hold selected; within this list it replaces.
        auto kept = selection_;
        for (const std::int64_t other : shown) {
            kept.erase(other);
        }
        // The range is worked out from the full selection and then merged into what was kept.
        // anchor_ is left alone, so a further range click still starts from the last plain or
        // toggle click.
        const auto range = stations::clicked(selection_, *id, kind, anchor_, shown);
        kept.insert(range.begin(), range.end());
        setSelection(std::move(kept));
        return;
    }
    anchor_ = id;
    setSelection(stations::clicked(selection_, *id, kind, anchor_, shown));
}

// Adds to the selection and removes nothing, so picks made in other tabs stay. Collapsed episodes
// are not rows and are not added; selectAllEpisodes reaches those.
void MediaPickerData::selectAllShown() {
    auto selection = selection_;
    for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
        if (const auto id = itemIDAt(r)) {
            selection.insert(*id);
        }
    }
    setSelection(std::move(selection));
}

void MediaPickerData::toggleGroup(const QString& show) {
    // erase returns the number of titles removed: 1 means the show was open and is now closed, 0
    // means it was closed and must be inserted.
    if (!expanded_.erase(show)) {
        expanded_.insert(show);
    }
    rebuildRows();
}

void MediaPickerData::selectAllEpisodes(const QString& show) {
    const std::string title = show.toStdString();
    auto selection = selection_;
    for (const auto& item : *items_) {
        // isEpisode is tested first because showTitle is dereferenced right after it.
        if (item.isEpisode() && *item.showTitle == title && item.id) {
            selection.insert(*item.id);
        }
    }
    setSelection(std::move(selection));
}

QVariantList MediaPickerData::selectedIDsInLibraryOrder() const {
    QVariantList ids;
    for (const std::int64_t id : stations::selectedIDsInLibraryOrder(*items_, selection_)) {
        ids.push_back(static_cast<double>(id));
    }
    return ids;
}

void MediaPickerData::showItems(const QVariantList& items) {
    std::vector<MediaItemRecord> made;
    made.reserve(static_cast<std::size_t>(items.size()));
    for (const QVariant& value : items) {
        made.push_back(stations::mediaItemFromMap(value.toMap()));
    }
    setItems(std::move(made));
}

void MediaPickerData::setItems(std::vector<MediaItemRecord> items) {
    // Puts a new vector in place instead of editing the old one. Workers can keep reading theirs
    // without a lock, and the changed pointer lets takePass recognise answers about the previous
    // library.
    items_ = std::make_shared<const std::vector<MediaItemRecord>>(std::move(items));
    recompute();
}

void MediaPickerData::recompute() {
    // This pass already reads the latest query, so a pending timer would only repeat it.
    settle_.stop();
    const int number = ++passesStarted_;
    auto items = items_;
    const std::string query = query_.toStdString();
    QPointer<MediaPickerData> self(this);
    // The pass works on its own snapshot; its answer is posted to the GUI thread, where the
    // picker may be gone by then.
    QThreadPool::globalInstance()->start([self, number, items, query] {
        auto pass = stations::searchPass(*items, query);
        // The application object is the context, not the picker, because the picker may be
        // destroyed while the worker runs. The weak pointer is tested only inside the posted call.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, number, items, pass = std::move(pass)]() mutable {
                if (self) {
                    self->takePass(number, items, std::move(pass));
                }
            },
            Qt::QueuedConnection);
    });
}

// Suppose passes 1 and 2 are running. If 2 answers first, passesShown_ becomes 2 and 1 is dropped
// since 1 < 2; if 1 answers first it is shown and then replaced by 2. The second test compares
// pointers, not contents, so an answer about a replaced library is dropped whatever its number.
void MediaPickerData::takePass(int number, std::shared_ptr<const std::vector<MediaItemRecord>> items,
                               stations::PickerPass pass) {
    // An older pass that ends after a newer one has nothing left to say.
    if (number < passesShown_ || items != items_) {
        return;
    }
    passesShown_ = number;
    pass_ = std::move(pass);
    // The opening tab is chosen once, from a pass over a library with items and while the query is
    // empty, since a search would count only its matches. tab_ must be settled before rebuildRows
    // reads it.
    if (openingTab_ && query_.isEmpty() && !items_->empty()) {
        openingTab_ = false;
        const QString opening =
            qtext(std::string(stations::openingTab(pass_.series.size(), pass_.movies.size())));
        if (opening != tab_) {
            tab_ = opening;
            emit tabChanged();
        }
    }
    rebuildRows();
    emit resultsChanged();
}

// Two shows of 3 and 2 episodes with only the first expanded give 5 rows: group, three items,
// group. Expansion is kept by title, so a show that a search hides comes back open when it matches
// again.
void MediaPickerData::rebuildRows() {
    beginResetModel();
    rows_.clear();
    if (tab_ == QLatin1String("series")) {
        for (std::size_t g = 0; g < pass_.series.size(); ++g) {
            rows_.push_back({true, g});
            if (expanded_.contains(qtext(pass_.series[g].show))) {
                for (const std::size_t i : pass_.series[g].items) {
                    rows_.push_back({false, i});
                }
            }
        }
    } else {
        for (const std::size_t i : tab_ == QLatin1String("movies") ? pass_.movies : pass_.flat) {
            rows_.push_back({false, i});
        }
    }
    endResetModel();
    emit resultsChanged();
}

// Every change of the selection goes through here, so an unchanged set emits nothing. The rows
// stay the same, so the views are told to read one role again instead of being reset.
void MediaPickerData::setSelection(std::set<std::int64_t> selection) {
    if (selection == selection_) {
        return;
    }
    selection_ = std::move(selection);
    emit selectionChanged();
    if (!rows_.empty()) {
        emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), {SelectedRole});
    }
}

} // namespace ondaro
