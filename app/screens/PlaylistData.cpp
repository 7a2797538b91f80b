/*
 * Keeps a station's playlist entries in memory and presents those that pass the filters as a list
 * model. An answer enters through finishLoad, setEntries derives the per-entry data from it, and
 * refilter fills shown_ with the positions that pass; the search and the chips change filter_ and
 * run refilter again. entries_, skipped_ and folded_ run in parallel, with one element per entry
 * at the same position, so they must be filled together. Selection and edits work on entry ids,
 * which do not depend on the filter.
 */
#include "app/screens/PlaylistData.h"

#include "app/screens/StationMaps.h"
#include "app/viewkit/TextFormats.h"

#include <algorithm>
#include <unordered_map>

namespace ondaro {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

PlaylistData::PlaylistData(QObject* parent)
    : QAbstractListModel(parent) {}

int PlaylistData::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

QVariant PlaylistData::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= shown_.size()) {
        return {};
    }
    // Maps the view's row to a position in the whole playlist. With shown_ holding 0 and 4, row 1
    // reads entry 4 and its position role gives 5, so numbers keep their gaps while a filter is
    // on.
    const std::size_t at = shown_[static_cast<std::size_t>(index.row())];
    const auto& entry = entries_[at];
    const auto& item = entry.mediaItem;
    const bool skipped = skipped_[at];
    switch (role) {
    case EntryIDRole:
        return static_cast<double>(entry.id);
    case PositionRole:
        return static_cast<int>(at + 1);
    case TitleRole:
        return qtext(stations::entryTitle(item));
    case DetailRole:
        return qtext(stations::entryDetail(item, skipped));
    case DurationRole:
        // A skipped entry shows a dash instead of a time; a playable one without a duration is
        // formatted as 0.
        return qtext(skipped ? std::string("\u2014") : stations::durationText(item.duration.value_or(0)));
    case SkippedRole:
        return skipped;
    case SelectedRole:
        return selection_.contains(entry.id);
    case AiringRole:
        // airing_ is tested first because two empty optionals compare equal: without it, an item
        // with no id would count as airing when nothing is.
        return airing_ && item.id == airing_;
    case ArtworkRole:
        if (!item.artworkPath || item.artworkPath->empty() || artworkFolder_.isEmpty()) {
            return QUrl();
        }
        return QUrl(artworkFolder_.toString() + QLatin1Char('/') + qtext(*item.artworkPath));
    default:
        return {};
    }
}

QHash<int, QByteArray> PlaylistData::roleNames() const {
    return {{EntryIDRole, "entryID"},   {PositionRole, "position"}, {TitleRole, "title"},
            {DetailRole, "detail"},     {DurationRole, "duration"}, {SkippedRole, "skipped"},
            {SelectedRole, "selected"}, {AiringRole, "airing"},     {ArtworkRole, "artwork"}};
}

void PlaylistData::setStation(const QVariantMap& station) {
    if (station == station_) {
        return;
    }
    station_ = station;
    record_ = stations::stationFromMap(station);
    // The status and summary texts read record_, so they are announced along with the station,
    // after the record has been renewed.
    emit stationChanged();
    emit textsChanged();
}

void PlaylistData::setArtworkFolder(const QUrl& folder) {
    if (folder == artworkFolder_) {
        return;
    }
    artworkFolder_ = folder;
    emit artworkFolderChanged();
    refreshRows(ArtworkRole);
}

QVariant PlaylistData::airingItemID() const {
    return airing_ ? QVariant(static_cast<double>(*airing_)) : QVariant();
}

void PlaylistData::setAiringItemID(const QVariant& id) {
    std::optional<std::int64_t> airing;
    // An invalid, null or negative value means that nothing is airing; 0 is accepted as an id.
    if (id.isValid() && !id.isNull() && id.toLongLong() >= 0) {
        airing = id.toLongLong();
    }
    if (airing == airing_) {
        return;
    }
    airing_ = airing;
    emit airingItemIDChanged();
    refreshRows(AiringRole);
}

// Filters at once, without a delay, since it only scans text that setEntries has already folded.
void PlaylistData::setSearch(const QString& search) {
    const std::string text = search.toStdString();
    if (text == filter_.search) {
        return;
    }
    filter_.search = text;
    emit filterChanged();
    refilter();
}

QVariantList PlaylistData::seasons() const {
    QVariantList list;
    for (const std::int64_t season : stations::seasonNumbers(entries_)) {
        // A plain number, so that QML compares it with the filter by value.
        list.push_back(static_cast<double>(season));
    }
    return list;
}

// The first number counts the rows that pass the filters, the second the whole playlist.
QString PlaylistData::footerText() const {
    return QString::number(shown_.size()) + QStringLiteral(" OF ") +
           qtext(viewkit::countText(static_cast<std::int64_t>(entries_.size()), "ITEM", "ITEMS"));
}

QString PlaylistData::searchPlaceholder() const {
    return QStringLiteral("Search ") +
           qtext(viewkit::countText(static_cast<std::int64_t>(entries_.size()), "item", "items"));
}

void PlaylistData::setCycleLengthText(const QString& text) {
    if (text != cycleLengthText_) {
        cycleLengthText_ = text;
        emit textsChanged();
    }
}

void PlaylistData::setTunedIn(int tunedIn) {
    if (tunedIn != tunedIn_) {
        tunedIn_ = tunedIn;
        emit textsChanged();
    }
}

void PlaylistData::setServing(bool serving) {
    if (serving != serving_) {
        serving_ = serving;
        emit textsChanged();
    }
}

// Five entries with five skipped are not playable, five with four skipped are. A loaded playlist
// with no entries is not playable either, since 0 < 0 is false. After a failed load the state is
// not "loaded", so the station still counts as playable.
QString PlaylistData::statusText() const {
    // Until the entries are read the station is taken to have something to play.
    const bool playable =
        state_ != QLatin1String("loaded") || static_cast<std::size_t>(skippedCount_) < entries_.size();
    return qtext(stations::statusText(record_.isEnabled, tunedIn_, serving_, playable));
}

QString PlaylistData::summaryText() const {
    return qtext(stations::summaryLine(entries_.size(), record_, cycleLengthText_.toStdString()));
}

QString PlaylistData::removalTitle(int count) const {
    // A negative count is raised to 0 first, because converting it to an unsigned size would wrap
    // to a huge number.
    return qtext(stations::removalTitle(static_cast<std::size_t>(std::max(0, count)), record_.name));
}

// The search text is left in place, so the list may still be narrowed afterwards.
void PlaylistData::showAll() {
    filter_.season.reset();
    filter_.skippedOnly = false;
    emit filterChanged();
    refilter();
}

void PlaylistData::pressSeason(int season) {
    // With season 2 set, pressing 2 clears the filter and pressing 3 moves it to 3.
    filter_.season = filter_.season == season ? std::nullopt : std::optional<std::int64_t>(season);
    filter_.skippedOnly = false;
    emit filterChanged();
    refilter();
}

void PlaylistData::pressSkipped() {
    filter_.skippedOnly = !filter_.skippedOnly;
    filter_.season.reset();
    emit filterChanged();
    refilter();
}

void PlaylistData::click(qint64 entryID, bool toggle) {
    // No anchor and no row order are passed, since this list offers just plain and toggle clicks
    // and no ranges.
    selection_ = stations::clicked(selection_, entryID,
                                   toggle ? stations::ClickKind::toggle : stations::ClickKind::plain,
                                   std::nullopt, {});
    emit selectionChanged();
    refreshRows(SelectedRole);
}

void PlaylistData::deselect() {
    if (selection_.empty()) {
        return;
    }
    selection_.clear();
    emit selectionChanged();
    refreshRows(SelectedRole);
}

// The ids come in ascending order, as the set keeps them, not in playlist order; keysOf and
// mediaItemIDsOf put them in playlist order themselves.
QVariantList PlaylistData::selectedIDs() const {
    QVariantList ids;
    for (const std::int64_t id : selection_) {
        ids.push_back(static_cast<double>(id));
    }
    return ids;
}

void PlaylistData::showEntries(const QVariantList& entries) {
    std::vector<StationPlaylistEntry> made;
    for (const QVariant& value : entries) {
        const QVariantMap map = value.toMap();
        made.push_back({map.value(QStringLiteral("id")).toLongLong(),
                        stations::mediaItemFromMap(map.value(QStringLiteral("mediaItem")).toMap())});
    }
    // Taking a new token makes this the newest load, so an answer still on its way for an earlier
    // one is dropped when it arrives.
    finishLoad(beginLoad(), std::move(made));
}

void PlaylistData::showFailure() {
    finishLoad(beginLoad(), std::nullopt);
}

// For example, after beginLoad has returned 1 and then 2, an answer with token 1 changes nothing.
// A failed load is taken as an empty playlist, which also clears the selection.
void PlaylistData::finishLoad(int token, std::optional<std::vector<StationPlaylistEntry>> entries) {
    if (token != loads_) {
        return;
    }
    const QString state = entries ? QStringLiteral("loaded") : QStringLiteral("failed");
    // The entries go in before the state changes, so a listener to stateChanged already finds the
    // new rows and counts.
    setEntries(entries ? std::move(*entries) : std::vector<StationPlaylistEntry>());
    if (state != state_) {
        state_ = state;
        emit stateChanged();
        // The status reads the entries only once they are loaded.
        emit textsChanged();
    }
}

void PlaylistData::setEntries(std::vector<StationPlaylistEntry> entries) {
    entries_ = std::move(entries);
    // Both vectors are rebuilt to the length of entries_ before refilter runs, because refilter
    // and data index them by entry position without a check.
    skipped_.assign(entries_.size(), false);
    folded_.clear();
    folded_.reserve(entries_.size());
    skippedCount_ = 0;
    std::set<std::int64_t> present;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        skipped_[i] = !stations::isPlayable(entries_[i].mediaItem);
        folded_.push_back(stations::foldedSearchText(entries_[i].mediaItem));
        skippedCount_ += skipped_[i] ? 1 : 0;
        present.insert(entries_[i].id);
    }
    // Entries that are gone are no longer selected.
    std::set<std::int64_t> kept;
    // set_intersection needs both inputs sorted, which sets are. With 3 and 7 selected and 1 and 3
    // present, only 3 is kept. The comparison is with all loaded entries, so one hidden by a
    // filter stays selected.
    std::set_intersection(selection_.begin(), selection_.end(), present.begin(), present.end(),
                          std::inserter(kept, kept.end()));
    const bool selectionMoved = kept != selection_;
    selection_ = std::move(kept);
    // The reset inside makes the views read every role again, so a changed selection needs no
    // refreshRows here, only its own signal.
    refilter();
    emit seasonsChanged();
    if (selectionMoved) {
        emit selectionChanged();
    }
}

// Rows are added and removed as a whole, so shown_ is changed between the begin and end of a model
// reset. The search is split into words once for the run, not once per entry. The signals follow
// the reset, when the counts they announce are final.
void PlaylistData::refilter() {
    beginResetModel();
    shown_.clear();
    const auto words = stations::searchWords(filter_.search);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (stations::passes(entries_[i], filter_, folded_[i], words)) {
            shown_.push_back(i);
        }
    }
    endResetModel();
    emit derivedChanged();
    emit textsChanged();
}

// For a role whose values changed while the rows stayed the same: views keep their rows and read
// only that role again. With no rows the last index would be -1, so nothing is sent.
void PlaylistData::refreshRows(int role) {
    if (!shown_.empty()) {
        emit dataChanged(index(0), index(static_cast<int>(shown_.size()) - 1), {role});
    }
}

// Walks the playlist, not the request, so the result is in playlist order whatever order was asked
// for. With entry ids 10, 20 and 30, asking for 30 and 10 gives positions 0 and 2. Ids not in the
// playlist are ignored, and repeated ones count once.
std::vector<std::size_t> PlaylistData::positionsOf(const QVariantList& entryIDs) const {
    std::set<std::int64_t> wanted;
    for (const QVariant& id : entryIDs) {
        wanted.insert(id.toLongLong());
    }
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (wanted.contains(entries_[i].id)) {
            positions.push_back(i);
        }
    }
    return positions;
}

std::vector<PlaylistEdits::EntryKey> PlaylistData::keysOf(const QVariantList& entryIDs) const {
    std::vector<std::int64_t> mediaIDs;
    mediaIDs.reserve(entries_.size());
    for (const auto& entry : entries_) {
        // An entry whose item has no id still takes a slot, as -1, so that the list lines up with
        // the positions from positionsOf. Leaving it out would shift every later entry by one.
        mediaIDs.push_back(entry.mediaItem.id.value_or(-1));
    }
    auto keys = PlaylistEdits::keysAt(mediaIDs, positionsOf(entryIDs));
    // The -1 slots have done their work once the keys are made; a key without a real media item is
    // not handed to an edit.
    std::erase_if(keys, [](const PlaylistEdits::EntryKey& key) { return key.mediaItemID < 0; });
    return keys;
}

// Entries whose item has no id are left out, so the result can be shorter than the request. An
// item that sits in two of the requested entries is listed twice.
std::vector<std::int64_t> PlaylistData::mediaItemIDsOf(const QVariantList& entryIDs) const {
    std::vector<std::int64_t> ids;
    for (const std::size_t p : positionsOf(entryIDs)) {
        if (entries_[p].mediaItem.id) {
            ids.push_back(*entries_[p].mediaItem.id);
        }
    }
    return ids;
}

} // namespace ondaro
