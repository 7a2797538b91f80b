/*
 * Converts stored text to typed values and back, for the probe status and a station's excluded
 * ids, answering unreadable text with an empty result.
 */
#include "core/database/LibraryRecords.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace ondaro {

std::string_view rawValue(ProbeStatus status) {
    switch (status) {
    case ProbeStatus::pending:
        return "pending";
    case ProbeStatus::ok:
        return "ok";
    case ProbeStatus::failed:
        return "failed";
    }
    return "pending";
}

// Searches by rawValue, so both directions share one spelling; a new status must join this list
// too.
std::optional<ProbeStatus> probeStatusFromRaw(std::string_view raw) {
    for (auto status : {ProbeStatus::pending, ProbeStatus::ok, ProbeStatus::failed}) {
        if (rawValue(status) == raw) {
            return status;
        }
    }
    return std::nullopt;
}

std::set<std::int64_t> StationRecord::excludedItemIDs() const {
    if (!excludedJSON) {
        return {};
    }
    // With exceptions turned off, a parse failure yields a discarded value, which is no array and
    // so gives the empty set.
    const auto json = nlohmann::json::parse(*excludedJSON, nullptr, false);
    if (!json.is_array()) {
        return {};
    }
    std::set<std::int64_t> ids;
    for (const auto& element : json) {
        // Only whole numbers that fit a signed 64-bit id; anything else spoils the whole array.
        if (element.is_number_integer() &&
            (element.is_number_unsigned() ? element.get<std::uint64_t>() <= INT64_MAX : true)) {
            ids.insert(element.get<std::int64_t>());
        } else {
            return {};
        }
    }
    return ids;
}

void StationRecord::setExcludedItemIDs(const std::set<std::int64_t>& ids) {
    if (ids.empty()) {
        excludedJSON.reset();
        return;
    }
    // The set iterates in ascending order, so 9 and 3 are stored as [3,9].
    excludedJSON = nlohmann::json(std::vector<std::int64_t>(ids.begin(), ids.end())).dump();
}

} // namespace ondaro
