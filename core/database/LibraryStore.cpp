/*
 * Keeps stations, playlists, media folders and media items in SQLite, through read and write
 * accesses on the shared dbQueue_. The playlist setters end in writeStationItems, which replaces a
 * station's stationItem rows and, unless told to preserve it, moves the station's anchor to now.
 * Edits that build on stored values mostly read and write inside one write access, so nothing
 * changes in between. A smart station is refreshed in steps instead: its rules are evaluated,
 * excluded items removed, the result compared with the stored playlist, and setStationItems called
 * only on a difference.
 */
#include "core/database/LibraryStore.h"

#include "core/common/Log.h"
#include "core/common/SystemRandom.h"
#include "core/database/SettingsStore.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <unordered_map>

namespace ondaro {

namespace {

constexpr double slotUnit = 1800.0;

// Uses the same keys in the same sequence as naturalOrder, with absent numbers counted as 0, so a
// change to one belongs in the other too.
constexpr std::string_view episodeOrderClause =
    "ORDER BY LOWER(COALESCE(mediaItem.showTitle, mediaItem.title)),\n"
    "         COALESCE(mediaItem.seasonNumber, 0),\n"
    "         COALESCE(mediaItem.episodeNumber, 0),\n"
    "         COALESCE(mediaItem.year, 0),\n"
    "         LOWER(mediaItem.title)";
constexpr std::string_view sortOrderClause = "ORDER BY stationItem.sortOrder";

// {3, 7, 9} becomes "3,7,9" for an IN (...) list. An empty vector gives an empty string, so both
// callers test for that before they build the query.
std::string idList(const std::vector<std::int64_t>& ids) {
    return fmt::format("{}", fmt::join(ids, ","));
}

// The root locale: the order must not change with the user's language (Turkish dotless i).
std::string unicodeLower(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

} // namespace

// MARK: stations and playlists

std::vector<std::int64_t> LibraryStore::guideNumberComponents(std::string_view guideNumber) {
    // Numeric components make the order numeric: "10.2" becomes {10, 2} and sorts after "9", where
    // plain text would put it first. A piece that settingText::decimal does not accept is dropped,
    // so the result can be empty.
    std::vector<std::int64_t> components;
    std::size_t start = 0;
    while (start <= guideNumber.size()) {
        const std::size_t dot = guideNumber.find('.', start);
        const auto piece =
            guideNumber.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (auto value = settingText::decimal(piece)) {
            components.push_back(*value);
        }
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    return components;
}

// Sorted in memory by guide number components, which gives "2", "5", "5.1", "10". Stations with
// equal components keep the order in which they were fetched.
std::vector<StationRecord> LibraryStore::stations() {
    auto stations = dbQueue_->read([](Connection& db) { return fetchRecords<StationRecord>(db); });
    std::vector<std::pair<std::vector<std::int64_t>, StationRecord>> keyed;
    keyed.reserve(stations.size());
    for (auto& station : stations) {
        // The key is a finished temporary before emplace_back moves the station, so it is built
        // from the intact record.
        keyed.emplace_back(guideNumberComponents(station.guideNumber), std::move(station));
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<StationRecord> ordered;
    ordered.reserve(keyed.size());
    for (auto& [key, station] : keyed) {
        ordered.push_back(std::move(station));
    }
    return ordered;
}

// Finds the smallest whole number from 1 up that no station holds: with 1, 2 and 4 taken the
// answer is "3", and without stations it is "1".
std::string LibraryStore::nextFreeGuideNumber() {
    const auto numbers = dbQueue_->read(
        [](Connection& db) { return db.fetchColumn<std::string>("SELECT guideNumber FROM station"); });
    std::set<std::int64_t> taken;
    for (const auto& number : numbers) {
        if (auto value = settingText::decimal(number)) {
            taken.insert(*value);
        }
    }
    std::int64_t candidate = 1;
    while (taken.contains(candidate)) {
        ++candidate;
    }
    return std::to_string(candidate);
}

StationRecord LibraryStore::createStation(const std::string& guideNumber, const std::string& name) {
    StationRecord station;
    station.guideNumber = guideNumber;
    station.name = name;
    station.orderingMode = "ordered";
    station.shuffleSeed = randomInt64();
    station.anchorDate = currentDate();
    dbQueue_->write([&](Connection& db) { insertRecord(db, station); });
    return station;
}

// Writes the caller's record without reading the row first. An edit that must build on the stored
// values belongs in changeStation.
void LibraryStore::updateStation(const StationRecord& station, bool resetAnchor) {
    StationRecord copy = station;
    if (resetAnchor) {
        copy.anchorDate = currentDate();
    }
    dbQueue_->write([&](Connection& db) { updateRecord(db, copy); });
}

bool LibraryStore::deleteStation(std::int64_t id) {
    return dbQueue_->write([&](Connection& db) { return deleteRecord<StationRecord>(db, id); });
}

// The rows give the order, the items the content. The IN query promises no order, so items go into
// a map by id and are picked out along sortOrder.
std::vector<StationPlaylistEntry> LibraryStore::playlist(std::int64_t stationID) {
    return dbQueue_->read([&](Connection& db) {
        const auto rows =
            fetchRecords<StationItemRecord>(db, "WHERE stationId = ? ORDER BY sortOrder", stationID);
        std::vector<std::int64_t> ids;
        ids.reserve(rows.size());
        for (const auto& row : rows) {
            ids.push_back(row.mediaItemId);
        }
        std::unordered_map<std::int64_t, MediaItemRecord> items;
        if (!ids.empty()) {
            for (auto& item :
                 fetchRecords<MediaItemRecord>(db, fmt::format("WHERE id IN ({})", idList(ids)))) {
                items.emplace(*item.id, std::move(item));
            }
        }
        std::vector<StationPlaylistEntry> entries;
        for (const auto& row : rows) {
            const auto it = items.find(row.mediaItemId);
            // A row whose item was not found is left out. The item is copied, not moved, because
            // another row may name the same one.
            if (row.id && it != items.end()) {
                entries.push_back({*row.id, it->second});
            }
        }
        return entries;
    });
}

bool LibraryStore::changeStation(std::int64_t id, const std::function<void(StationRecord&)>& change,
                                 bool resetAnchor) {
    return dbQueue_->write([&](Connection& db) {
        auto station = fetchRecord<StationRecord>(db, id);
        if (!station) {
            return false;
        }
        change(*station);
        // The id is put back in case the callback replaced the whole record, so the update goes to
        // the row that was read. A requested anchor reset likewise wins over the callback's value.
        station->id = id;
        if (resetAnchor) {
            station->anchorDate = currentDate();
        }
        updateRecord(db, *station);
        return true;
    });
}

namespace {

// The playlist as the given ids, in order; with a new anchor unless it is preserved.
void writeStationItems(Connection& db, std::int64_t stationID, const std::vector<std::int64_t>& mediaItemIDs,
                       bool preserveAnchor) {
    // Needs the caller's write access, since the playlist is incomplete until the last insert. The
    // new rows are inserted without an id, so entry ids read earlier must not be relied on
    // afterwards.
    db.execute("DELETE FROM stationItem WHERE stationId = ?", stationID);
    for (std::size_t i = 0; i < mediaItemIDs.size(); ++i) {
        // sortOrder is the position in the list, counted from 0: ids {12, 5, 30} are stored with
        // 0, 1 and 2.
        StationItemRecord row{std::nullopt, stationID, mediaItemIDs[i], static_cast<std::int64_t>(i)};
        insertRecord(db, row);
    }
    if (!preserveAnchor) {
        if (auto station = fetchRecord<StationRecord>(db, stationID)) {
            station->anchorDate = currentDate();
            updateRecord(db, *station);
        }
    }
}

} // namespace

void LibraryStore::setStationItems(std::int64_t stationID, const std::vector<std::int64_t>& mediaItemIDs,
                                   bool preserveAnchor) {
    dbQueue_->write([&](Connection& db) { writeStationItems(db, stationID, mediaItemIDs, preserveAnchor); });
}

// The rows are read in the access that replaces them, so the callback sees the current list. It
// runs before the delete, and an empty result empties the playlist.
void LibraryStore::changeStationItems(std::int64_t stationID, const PlaylistChange& change,
                                      bool preserveAnchor) {
    dbQueue_->write([&](Connection& db) {
        const auto rows =
            fetchRecords<StationItemRecord>(db, "WHERE stationId = ? ORDER BY sortOrder", stationID);
        writeStationItems(db, stationID, change(rows), preserveAnchor);
    });
}

// Follows the stored sortOrder whatever the station's ordering mode. Code already inside an access
// passes its connection here; the other overload opens a read of its own.
std::optional<std::string> LibraryStore::firstArtworkPath(Connection& db, std::int64_t stationID) {
    return db.fetchValue<std::string>(
        "SELECT mediaItem.artworkPath\n"
        "FROM stationItem\n"
        "JOIN mediaItem ON mediaItem.id = stationItem.mediaItemId\n"
        "WHERE stationItem.stationId = ?\n"
        "  AND mediaItem.artworkPath IS NOT NULL AND mediaItem.artworkPath != ''\n"
        "ORDER BY stationItem.sortOrder\n"
        "LIMIT 1",
        stationID);
}

std::optional<std::string> LibraryStore::firstArtworkPath(std::int64_t stationID) {
    return dbQueue_->read([&](Connection& db) { return firstArtworkPath(db, stationID); });
}

// Only "ordered" selects the episode order; "shuffle" and any other text use the stored sortOrder.
// The returned view points at a constant, so it does not expire.
std::string_view LibraryStore::playOrderClause(std::string_view orderingMode) {
    return orderingMode == "ordered" ? episodeOrderClause : sortOrderClause;
}

void LibraryStore::reshuffleStation(std::int64_t id) {
    reshuffleStation(id, [](std::uint64_t upper) { return randomInRange(0, upper); });
}

// Leaves the row untouched when the station is missing or no item has a usable duration. A fixed
// draw makes the choice of slot repeatable.
void LibraryStore::reshuffleStation(std::int64_t id, const Draw& draw) {
    // Read and write in one access, and only the two timeline fields: an edit of another field
    // made meanwhile (a rename, a new logo) must not be undone by a stale copy of the row.
    dbQueue_->write([&](Connection& db) {
        const auto station = fetchRecord<StationRecord>(db, id);
        if (!station) {
            return;
        }
        const auto durations =
            db.fetchColumn<double>(fmt::format("SELECT mediaItem.duration\n"
                                               "FROM stationItem\n"
                                               "JOIN mediaItem ON mediaItem.id = stationItem.mediaItemId\n"
                                               "WHERE stationItem.stationId = ?\n"
                                               "  AND mediaItem.probeStatus = 'ok'\n"
                                               "  AND mediaItem.duration IS NOT NULL\n"
                                               "{}",
                                               playOrderClause(station->orderingMode)),
                                   id);
        std::vector<double> slots;
        // Zero, negative and non-finite durations take no slot. With padding, a duration is
        // rounded up to whole half hours: 1500 seconds become 1800, 1900 become 3600, and 1800
        // stay as they are.
        for (double d : durations) {
            if (d > 0 && std::isfinite(d)) {
                slots.push_back(
                    station->padToHalfHour ? std::max(std::ceil(d / slotUnit) * slotUnit, slotUnit) : d);
            }
        }
        // Returning here keeps the old seed and anchor, and it ensures that slots.size() - 1 below
        // cannot wrap around.
        if (slots.empty()) {
            return;
        }
        const Date now = currentDate();
        std::int64_t seed = station->shuffleSeed;
        Date anchor = now;
        if (station->orderingMode == "shuffle") {
            seed = randomInt64();
        } else {
            // Moves the anchor back so that the drawn slot starts now. With slots of 1800, 3600
            // and 1800 seconds and a draw of 2, elapsed is 5400: the anchor lies 90 minutes back
            // and the third slot begins at the present.
            const auto skipped = static_cast<std::size_t>(draw(slots.size() - 1));
            double elapsed = 0;
            for (std::size_t i = 0; i < skipped && i < slots.size(); ++i) {
                elapsed += slots[i];
            }
            anchor = now - Seconds(elapsed);
        }
        db.execute("UPDATE station SET shuffleSeed = ?, anchorDate = ? WHERE id = ?", seed, anchor, id);
    });
}

// Lower-cases the titles once per item instead of in each comparison. An item without a show title
// is placed among the series by its own title.
std::vector<MediaItemRecord> LibraryStore::naturalOrder(std::vector<MediaItemRecord> items) {
    struct Keyed {
        std::string series;
        std::string title;
        // Points into items, which must therefore stay unchanged until the sorted copies are made.
        const MediaItemRecord* item;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(items.size());
    for (const auto& item : items) {
        // Lower-cased UTF-8 compares byte-wise in the order of its Unicode scalar values.
        keyed.push_back({unicodeLower(item.showTitle.value_or(item.title)), unicodeLower(item.title), &item});
    }
    // A key counts only when those before it are equal. Episode 2 precedes episode 10, and a
    // missing number counts as 0. Full ties keep their given order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.series != b.series) {
            return a.series < b.series;
        }
        const auto number = [](const std::optional<std::int64_t>& n) { return n.value_or(0); };
        if (number(a.item->seasonNumber) != number(b.item->seasonNumber)) {
            return number(a.item->seasonNumber) < number(b.item->seasonNumber);
        }
        if (number(a.item->episodeNumber) != number(b.item->episodeNumber)) {
            return number(a.item->episodeNumber) < number(b.item->episodeNumber);
        }
        if (number(a.item->year) != number(b.item->year)) {
            return number(a.item->year) < number(b.item->year);
        }
        return a.title < b.title;
    });
    std::vector<MediaItemRecord> sorted;
    sorted.reserve(items.size());
    for (const auto& k : keyed) {
        sorted.push_back(*k.item);
    }
    return sorted;
}

// MARK: folders, items and artwork

std::vector<MediaFolderRecord> LibraryStore::folders() {
    return dbQueue_->read(
        [](Connection& db) { return fetchRecords<MediaFolderRecord>(db, "ORDER BY displayPath"); });
}

MediaFolderRecord LibraryStore::addFolder(const Bytes& bookmarkData, const std::string& displayPath) {
    MediaFolderRecord folder{std::nullopt, bookmarkData, displayPath, std::nullopt, false};
    dbQueue_->write([&](Connection& db) { insertRecord(db, folder); });
    return folder;
}

bool LibraryStore::removeFolder(std::int64_t id) {
    return dbQueue_->write([&](Connection& db) { return deleteRecord<MediaFolderRecord>(db, id); });
}

// Leaves displayPath alone and does nothing, without telling the caller, when the folder does not
// exist. repointFolder also replaces the path and reports a missing folder.
void LibraryStore::updateFolderBookmark(std::int64_t id, const Bytes& bookmarkData, bool isStale) {
    dbQueue_->write([&](Connection& db) {
        if (auto folder = fetchRecord<MediaFolderRecord>(db, id)) {
            folder->bookmarkData = bookmarkData;
            folder->isStale = isStale;
            updateRecord(db, *folder);
        }
    });
}

bool LibraryStore::repointFolder(std::int64_t id, const Bytes& bookmarkData, const std::string& displayPath) {
    return dbQueue_->write([&](Connection& db) {
        auto folder = fetchRecord<MediaFolderRecord>(db, id);
        if (!folder) {
            return false;
        }
        folder->bookmarkData = bookmarkData;
        folder->displayPath = displayPath;
        folder->isStale = false;
        updateRecord(db, *folder);
        return true;
    });
}

// A folder without items forms no group and has no key in the map, so callers must read a missing
// key as 0.
std::map<std::int64_t, std::int64_t> LibraryStore::itemCountsByFolder() {
    return dbQueue_->read([](Connection& db) {
        std::map<std::int64_t, std::int64_t> counts;
        db.forEachRow(
            "SELECT folderId, COUNT(*) AS count FROM mediaItem GROUP BY folderId", [&](const Row& row) {
                counts[readColumn<std::int64_t>(row, "folderId")] = readColumn<std::int64_t>(row, "count");
            });
        return counts;
    });
}

// Counts stations, not playlist entries: a station with ten items from one folder adds 1 there,
// and one with items from two folders adds 1 to each.
std::map<std::int64_t, std::int64_t> LibraryStore::stationCountsByFolder() {
    return dbQueue_->read([](Connection& db) {
        std::map<std::int64_t, std::int64_t> counts;
        db.forEachRow("SELECT mediaItem.folderId AS folderId,\n"
                      "       COUNT(DISTINCT stationItem.stationId) AS stationCount\n"
                      "FROM stationItem\n"
                      "JOIN mediaItem ON mediaItem.id = stationItem.mediaItemId\n"
                      "GROUP BY mediaItem.folderId",
                      [&](const Row& row) {
                          counts[readColumn<std::int64_t>(row, "folderId")] =
                              readColumn<std::int64_t>(row, "stationCount");
                      });
        return counts;
    });
}

std::vector<MediaItemRecord> LibraryStore::searchItems(const std::optional<std::string>& matching) {
    return dbQueue_->read([&](Connection& db) {
        if (!matching || matching->empty()) {
            return fetchRecords<MediaItemRecord>(db, "ORDER BY title");
        }
        // The text may stand anywhere in a column: "ark" becomes "%ark%" and finds "Dark Sea". A
        // NULL showTitle does not prevent a match on the other two.
        const std::string pattern = "%" + *matching + "%";
        return fetchRecords<MediaItemRecord>(
            db, "WHERE title LIKE ? OR showTitle LIKE ? OR relativePath LIKE ? ORDER BY title", pattern,
            pattern, pattern);
    });
}

std::vector<std::string> LibraryStore::fetchShowTitles() {
    return dbQueue_->read([](Connection& db) {
        return db.fetchColumn<std::string>("SELECT DISTINCT showTitle FROM mediaItem\n"
                                           "WHERE showTitle IS NOT NULL AND probeStatus = 'ok'\n"
                                           "ORDER BY showTitle COLLATE NOCASE");
    });
}

std::vector<std::int64_t> LibraryStore::foldersWithItemsMissingSince(Date before) {
    return dbQueue_->read([&](Connection& db) {
        return db.fetchColumn<std::int64_t>(
            "SELECT DISTINCT folderId FROM mediaItem WHERE missingSince IS NOT NULL AND missingSince <= ?",
            before);
    });
}

// The result does not follow the order of the ids. Unknown ids are absent and repeated ones come
// back once, so {7, 3, 7} yields at most two records.
std::vector<MediaItemRecord> LibraryStore::fetchItems(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) {
        return {};
    }
    return dbQueue_->read([&](Connection& db) {
        return fetchRecords<MediaItemRecord>(db, fmt::format("WHERE id IN ({})", idList(ids)));
    });
}

// The keys are media item ids, not station ids. DISTINCT folds an item shared by several enabled
// stations into one row.
std::map<std::int64_t, std::string> LibraryStore::artworkPathsForEnabledStations() {
    return dbQueue_->read([](Connection& db) {
        std::map<std::int64_t, std::string> paths;
        db.forEachRow("SELECT DISTINCT mediaItem.id AS id, mediaItem.artworkPath AS path\n"
                      "FROM stationItem\n"
                      "JOIN mediaItem ON mediaItem.id = stationItem.mediaItemId\n"
                      "JOIN station ON station.id = stationItem.stationId\n"
                      "WHERE station.isEnabled = 1\n"
                      "  AND mediaItem.artworkPath IS NOT NULL\n"
                      "  AND mediaItem.artworkPath != ''",
                      [&](const Row& row) {
                          paths[readColumn<std::int64_t>(row, "id")] = readColumn<std::string>(row, "path");
                      });
        return paths;
    });
}

void LibraryStore::resetFailedArtwork() {
    dbQueue_->write(
        [](Connection& db) { db.execute("UPDATE mediaItem SET artworkPath = NULL WHERE artworkPath = ''"); });
}

// ---- Smart stations: keep a smart station's stored playlist in step with its rules and exclusions.

namespace {

// Rewrites the excluded set of a station in one write; no station, no write.
template <typename Change>
void changeExclusions(DatabasePool& dbQueue, std::int64_t stationID, Change change) {
    // The callback edits the set in place between read and write, so an exclusion added meanwhile
    // by another caller is not lost.
    dbQueue.write([&](Connection& db) {
        auto station = fetchRecord<StationRecord>(db, stationID);
        if (!station) {
            return;
        }
        auto excluded = station->excludedItemIDs();
        change(excluded);
        station->setExcludedItemIDs(excluded);
        updateRecord(db, *station);
    });
}

} // namespace

// Separate accesses on purpose: the evaluator's read can be long and must not hold the writer.
bool LibraryStore::refreshSmartStation(std::int64_t id) {
    const auto station = dbQueue_->read([&](Connection& db) { return fetchRecord<StationRecord>(db, id); });
    if (!station) {
        return false;
    }
    // Without a selection function, or with rules that cannot be read, the playlist stays as it
    // is. An empty selection is a real answer and empties it.
    auto selected = smartSelection_ ? smartSelection_(*station, *dbQueue_) : std::nullopt;
    if (!selected) {
        return false;
    }
    const auto excluded = station->excludedItemIDs();
    auto wanted = std::move(*selected);
    // A selection of {4, 8, 15} with 8 excluded leaves {4, 15}; the remaining ids keep their
    // order.
    std::erase_if(wanted, [&](std::int64_t itemID) { return excluded.contains(itemID); });

    const auto current = playlist(id);
    // Order and length count as well as content, so {4, 15} against {15, 4} is a change. An equal
    // list is not rewritten, which also keeps its row ids.
    const bool unchanged = std::equal(
        wanted.begin(), wanted.end(), current.begin(), current.end(),
        [](std::int64_t itemID, const StationPlaylistEntry& entry) { return entry.mediaItem.id == itemID; });
    if (unchanged) {
        return false;
    }
    // New content does not restart the station's timeline, so the anchor is kept.
    setStationItems(id, wanted, /*preserveAnchor=*/true);
    return true;
}

// The exclusion is stored first because the refresh reads the station anew. The result tells
// whether the playlist was rewritten, not whether the exclusion was saved: an item that was not in
// the playlist can give false.
bool LibraryStore::excludeFromSmartStation(std::int64_t stationID, std::int64_t mediaItemID) {
    changeExclusions(*dbQueue_, stationID,
                     [&](std::set<std::int64_t>& excluded) { excluded.insert(mediaItemID); });
    return refreshSmartStation(stationID);
}

// Items held back by the exclusions return only if the rules still select them.
bool LibraryStore::clearSmartExclusions(std::int64_t stationID) {
    changeExclusions(*dbQueue_, stationID, [](std::set<std::int64_t>& excluded) { excluded.clear(); });
    return refreshSmartStation(stationID);
}

// An exception leaving a noexcept function ends the program, so the listing and each single
// refresh have a try block of their own.
void LibraryStore::refreshAllSmartStations() noexcept {
    std::vector<std::int64_t> ids;
    try {
        ids = dbQueue_->read([](Connection& db) {
            return db.fetchColumn<std::int64_t>("SELECT id FROM station WHERE isSmart = 1");
        });
    } catch (const std::exception& e) {
        // Nobody waits on this refresh: the next scan tries again.
        logger(logCategory::database)->warn("Could not list the smart stations to refresh: {}", e.what());
        return;
    }
    for (const auto id : ids) {
        try {
            refreshSmartStation(id);
        } catch (const std::exception& e) {
            // The station keeps its previous playlist; the others still follow.
            logger(logCategory::database)->warn("Could not refresh smart station {}: {}", id, e.what());
        }
    }
}

} // namespace ondaro
