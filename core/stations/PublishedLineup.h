#pragma once

#include "core/database/RemoteSourceRecords.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

// The outside channels as clients see them: duplicates that share a tvg id folded into one entry,
// no channel published under a number that one of the system's own stations holds, and no number
// published twice.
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

// A channel that would have been published but is not, for its number: a station holds it, or
// another published entry does.
struct LeftOut {
    RemoteChannelRecord channel;
    // The number as its holder has it ("5" beside a left-out "05").
    std::string heldAs;
    // The entry kept in its place; none when a station holds the number.
    std::optional<RemoteChannelRecord> keptInstead;

    bool operator==(const LeftOut&) const = default;
};

struct Resolved {
    std::vector<Entry> entries;
    std::vector<LeftOut> leftOut;
};

// Without merging, one entry per channel in input order; with merging, one entry per group of
// channels sharing a non-empty tvg id, in the order the groups first appear. A channel whose
// guide number a station holds is left out before grouping: the station keeps the number. Of
// entries whose channels share a number, the one whose channel is preferred (numbered by hand,
// then lower source, sort order and id) is kept and the others are left out with their groups.
// Numbers are compared as sameGuideNumber compares them (5, 05 and 5.0 are one).
std::vector<Entry> resolve(std::span<const RemoteChannelRecord> channels, bool merging,
                           std::span<const std::string> stationGuideNumbers = {});
// The same, moving the channels into the entries rather than copying them, and telling which
// channels were left out for their numbers.
Resolved resolveOwned(std::vector<RemoteChannelRecord>&& channels, bool merging,
                      std::span<const std::string> stationGuideNumbers = {});

} // namespace ondaro::PublishedLineup
