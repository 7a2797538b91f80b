#pragma once

#include "core/common/Date.h"
#include "core/database/RemoteSourceRecords.h"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro {

// Reads an outside XMLTV guide by text scanning, and splices its programmes under the published
// guide numbers.
namespace RemoteGuideSplicer {

struct Parsed {
    struct Entry {
        std::string channelID;
        Date start{};
        Date stop{};
        std::string title;
        std::optional<std::string> desc;
        // The programme element in the fixed child order.
        std::string xml;
        // False when `xml` is not well-formed XML on its own; such a programme is never published.
        bool wellFormed = true;

        bool operator==(const Entry&) const = default;
    };

    struct ScheduleState {
        enum class Kind { airing, unguided, nothingScheduled };
        Kind kind = Kind::unguided;
        std::vector<std::string> identifiers; // airing only

        bool operator==(const ScheduleState&) const = default;
    };

    std::vector<Entry> entries;
    std::map<std::string, std::string> displayNames; // display name → channel id
    std::set<std::string> channelIDs;
    std::map<std::string, std::string> icons; // channel id → icon address

    ScheduleState scheduleState(const std::string& channelID, Date at) const;
};

struct Attribute {
    std::string value; // entities decoded
    // The range in the element text from the first letter of the name to just after the quote.
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Never fails: whatever is not recognised is skipped. Every entry's `xml` is checked once for
// well-formedness.
Parsed parse(std::string_view text);
// Reads an attribute written as ` name="value"` (a tab may stand for the blank) in the start tag.
std::optional<Attribute> attribute(std::string_view name, std::string_view element);
std::string decodeEntities(std::string_view text);
std::string normalizedProgrammeXML(std::string_view programme);
// Exactly "yyyyMMddHHmmss" in ASCII digits, one blank and a signed four-digit offset; anything
// else, an impossible day or time included, is refused.
std::optional<Date> parseGuideDate(std::string_view text);
// Programme child element name → rank in the rebuilt element; names not listed are dropped.
const std::map<std::string, int, std::less<>>& programmeChildOrder();

// Outside-guide channel id → published guide number.
std::map<std::string, std::string> channelMap(std::span<const RemoteChannelRecord> channels,
                                              const Parsed* guide);
// The mapped, well-formed programmes relabelled with their guide numbers, one per line.
std::string programmeFragment(std::span<const Parsed::Entry> entries,
                              const std::map<std::string, std::string>& idMap, bool stripLive);
std::vector<std::string> episodeIdentifiers(std::string_view programmeXML);
// True when a candidate contains an identifier; none when there is nothing to judge by: no
// identifiers, no candidates, or candidates that carry no episode-like code at all (a plain live
// stream); false otherwise.
std::optional<bool> matchesAiring(std::span<const std::string> candidates,
                                  std::span<const std::string> identifiers);

} // namespace RemoteGuideSplicer

} // namespace ondaro
