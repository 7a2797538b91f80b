// The smart-station operations of the library store: keep a smart station's stored playlist in
// step with its rules and exclusions.

#include "core/database/LibraryStore.h"
#include "core/stations/SmartRules.h"
#include "core/stations/SmartStationEvaluator.h"

#include <algorithm>

namespace ondaro {

namespace {

// Rewrites the excluded set of a station in one write; no station, no write.
template <typename Change>
void changeExclusions(DatabasePool& dbQueue, std::int64_t stationID, Change change) {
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
    const auto stationRules = rules(*station);
    if (!stationRules) {
        return false;
    }
    const auto excluded = station->excludedItemIDs();
    auto wanted = SmartStationEvaluator::matchingItemIDs(*stationRules, *dbQueue_);
    std::erase_if(wanted, [&](std::int64_t itemID) { return excluded.contains(itemID); });

    const auto current = playlist(id);
    const bool unchanged = std::equal(
        wanted.begin(), wanted.end(), current.begin(), current.end(),
        [](std::int64_t itemID, const StationPlaylistEntry& entry) { return entry.mediaItem.id == itemID; });
    if (unchanged) {
        return false;
    }
    setStationItems(id, wanted, /*preserveAnchor=*/true);
    return true;
}

bool LibraryStore::excludeFromSmartStation(std::int64_t stationID, std::int64_t mediaItemID) {
    changeExclusions(*dbQueue_, stationID,
                     [&](std::set<std::int64_t>& excluded) { excluded.insert(mediaItemID); });
    return refreshSmartStation(stationID);
}

bool LibraryStore::clearSmartExclusions(std::int64_t stationID) {
    changeExclusions(*dbQueue_, stationID, [](std::set<std::int64_t>& excluded) { excluded.clear(); });
    return refreshSmartStation(stationID);
}

void LibraryStore::refreshAllSmartStations() noexcept {
    std::vector<std::int64_t> ids;
    try {
        ids = dbQueue_->read([](Connection& db) {
            return db.fetchColumn<std::int64_t>("SELECT id FROM station WHERE isSmart = 1");
        });
    } catch (...) {
        return; // nothing to report to: the next scan tries again
    }
    for (const auto id : ids) {
        try {
            refreshSmartStation(id);
        } catch (...) {
            // The station keeps its previous playlist; the others still follow.
        }
    }
}

} // namespace ondaro
