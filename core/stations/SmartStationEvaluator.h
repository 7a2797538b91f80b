#pragma once

#include "core/database/DatabasePool.h"
#include "core/database/LibraryRecords.h"
#include "core/database/LibraryStore.h"
#include "core/stations/SmartRules.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ondaro {

// Turns smart-station rules into the ordered list of media items a playlist should hold.
namespace SmartStationEvaluator {

// The ids of the probed items ("ok") that satisfy the rules, in playlist order. One read
// access; its errors reach the caller unchanged.
std::vector<std::int64_t> matchingItemIDs(const SmartRules& rules, DatabasePool& dbQueue);

// Whether one item passes every rule.
bool matches(const MediaItemRecord& item, const SmartRules& rules);

// The text items are ordered by, compared by Unicode scalars of its composed form.
std::string sortKey(const MediaItemRecord& item, SmartRules::SortBy sortBy);

} // namespace SmartStationEvaluator

// The library store's smart selection: the station's rules, evaluated over the store's database.
LibraryStore::SmartSelection smartStationSelection();

} // namespace ondaro
