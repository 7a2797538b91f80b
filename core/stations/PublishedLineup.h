#pragma once

#include "core/database/RemoteSourceRecords.h"

#include <span>
#include <string>
#include <vector>

// The outside channels as clients see them: duplicates that share a tvg id folded into one entry,
// and no channel published under a number that one of the system's own stations holds.
namespace ondaro::PublishedLineup {

struct Entry {
    // The preferred channel of its group: the one published.
    RemoteChannelRecord channel;
    // The other channels of the group, in preference order.
    std::vector<RemoteChannelRecord> alternates;

    // `channel` followed by `alternates`.
    std::vector<RemoteChannelRecord> allChannels() const;

    bool operator==(const Entry&) const = default;
};

// Without merging, one entry per channel in input order; with merging, one entry per group of
// channels sharing a non-empty tvg id, in the order the groups first appear. A channel whose
// guide number a station holds is left out before grouping: the station keeps the number. Two
// numbers are the same when their texts are equal or both have a readable major number and
// their ordering keys are equal (5 and 5.0).
std::vector<Entry> resolve(std::span<const RemoteChannelRecord> channels, bool merging,
                           std::span<const std::string> stationGuideNumbers = {});
// The same, moving the channels into the entries rather than copying them.
std::vector<Entry> resolveOwned(std::vector<RemoteChannelRecord>&& channels, bool merging,
                                std::span<const std::string> stationGuideNumbers = {});

} // namespace ondaro::PublishedLineup
