#pragma once

#include "core/common/Date.h"
#include "core/database/RemoteSourceRecords.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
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
    // How a programme's element is held in the guide's text.
    enum class Form : std::uint8_t {
        // The element as it is.
        asWritten,
        // The children only: the start tag is ` start="…" stop="…" channel="…"` in that order,
        // rebuilt from the times and the channel id when it is written.
        rebuiltStartTag,
        // The start tag as written, then the children.
        storedStartTag,
    };

    // One programme: its times, its channel among `entryChannels` and where its element lies in
    // `text`. The element is read with `xml`; its title and description are read from it when
    // asked for (`title`, `description`), so they are held once.
    struct Entry {
        Date start{};
        Date stop{};
        std::uint32_t channel = 0;
        std::uint32_t block = 0;
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
        // The UTC offsets the times were written with, for the rebuilt start tag.
        std::uint16_t startZone = 0;
        std::uint16_t stopZone = 0;
        Form form = Form::asWritten;
        // False when the element is not well-formed XML on its own.
        bool wellFormed = true;
        // Elements nest deeper than `maxProgrammeDepth` in it: parsers with a depth limit would
        // refuse the whole published guide for it.
        bool nestedTooDeep = false;

        // Whether the element may go into the published guide.
        bool usableMarkup() const { return wellFormed && !nestedTooDeep; }

        bool operator==(const Entry&) const = default;
    };

    struct ScheduleState {
        enum class Kind { airing, unguided, nothingScheduled };
        Kind kind = Kind::unguided;
        std::vector<std::string> identifiers; // airing only

        bool operator==(const ScheduleState&) const = default;
    };

    std::vector<Entry> entries;
    // The channel ids the programmes name, each once.
    std::vector<std::string> entryChannels;
    // The programmes' elements, in blocks so that the text never grows by copying.
    std::vector<std::string> text;
    std::map<std::string, std::string> displayNames; // display name → channel id
    std::set<std::string> channelIDs;
    std::map<std::string, std::string> icons; // channel id → icon address
    // Programme elements passed over for their size (`ReadLimits::maxElementBytes`): never
    // published, whatever their times.
    std::size_t overLongProgrammes = 0;

    const std::string& channelID(const Entry& entry) const { return entryChannels.at(entry.channel); }
    // The programme element in the fixed child order.
    std::string xml(const Entry& entry) const;
    // Adds a programme whose element is `xml` as it is.
    void add(std::string_view channelID, Date start, Date stop, std::string_view xml, bool wellFormed = true);
    ScheduleState scheduleState(const std::string& channelID, Date at) const;
};

struct Attribute {
    std::string value; // entities decoded
    // The range in the element text from the first letter of the name to just after the quote.
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Never fails: whatever is not recognised is skipped. Every entry's `xml` is checked once for
// well-formedness and depth.
Parsed parse(std::string_view text);

// What a reader keeps of a guide; by default everything, as `parse` does.
struct ReadLimits {
    // Programmes ending at or before `keepFrom`, or starting at or after `keepUntil`, are left out.
    std::optional<Date> keepFrom;
    std::optional<Date> keepUntil;
    // Programmes whose stop is not after their start, or that last longer than
    // `maxProgrammeSeconds`, are left out.
    bool dropImpossibleTimes = false;
    // A channel or programme element longer than this is passed over.
    std::size_t maxElementBytes = std::numeric_limits<std::size_t>::max();
    // Titles and descriptions are cut to these (at a character boundary); a longer icon address is
    // forgotten.
    std::size_t maxTitleBytes = std::numeric_limits<std::size_t>::max();
    std::size_t maxDescriptionBytes = std::numeric_limits<std::size_t>::max();
    std::size_t maxIconBytes = std::numeric_limits<std::size_t>::max();
    // Each element's invalid UTF-8 replaced by U+FFFD before it is read, as if the whole text had
    // been repaired first.
    bool repairUTF8 = false;
};
inline constexpr double maxProgrammeSeconds = 7 * 86400;
// The most levels of elements a programme may hold, itself included. XMLTV's deepest is four
// (programme, credits, actor, image); libxml2 refuses a whole document nested deeper than 256.
inline constexpr int maxProgrammeDepth = 32;

// What a reader left out or cut.
struct ReadCounts {
    std::size_t outsideWindow = 0;
    std::size_t impossibleTimes = 0;
    std::size_t overLongElements = 0;
    std::size_t textsCut = 0;
};

// `parse` a piece at a time, so that the text need never be whole in memory: the pieces may split
// the text anywhere. Elements are found by the same searches as `parse` makes.
class Reader {
public:
    explicit Reader(ReadLimits limits = {});
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Room for this many programmes, so that the list does not grow by copying.
    void reserve(std::size_t programmes);
    void feed(std::string_view text);
    Parsed finish();
    const ReadCounts& counts() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The programme's title with its entities decoded ("Untitled" when it has none), and its
// description trimmed (none when it has no text), each cut to `maxBytes` at a character boundary.
std::string title(const Parsed& guide, const Parsed::Entry& entry,
                  std::size_t maxBytes = std::numeric_limits<std::size_t>::max());
std::optional<std::string> description(const Parsed& guide, const Parsed::Entry& entry,
                                       std::size_t maxBytes = std::numeric_limits<std::size_t>::max());
// About how much memory a parsed guide holds, the allocator's own share of each block included.
std::size_t approximateBytes(const Parsed& parsed);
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
// The programmes whose markup is never published.
struct UnusableMarkup {
    std::size_t malformed = 0;
    // Well-formed, but nested too deep.
    std::size_t nestedTooDeep = 0;
    // Passed over by the reader for their size.
    std::size_t overLong = 0;

    std::size_t total() const { return malformed + nestedTooDeep + overLong; }
};
UnusableMarkup unusableMarkup(const Parsed& guide);

// The mapped programmes of usable markup relabelled with their guide numbers, one per line.
std::string programmeFragment(const Parsed& guide, const std::map<std::string, std::string>& idMap,
                              bool stripLive);
// The same, handed to `out` one programme at a time (each with its line feed), leaving out the
// entries `keep` refuses.
void writeProgrammeFragment(const Parsed& guide, const std::map<std::string, std::string>& idMap,
                            bool stripLive, const std::function<void(std::string_view)>& out,
                            const std::function<bool(const Parsed::Entry&)>& keep = {});
std::vector<std::string> episodeIdentifiers(std::string_view programmeXML);
// True when a candidate contains an identifier; none when there is nothing to judge by: no
// identifiers, no candidates, or candidates that carry no episode-like code at all (a plain live
// stream); false otherwise.
std::optional<bool> matchesAiring(std::span<const std::string> candidates,
                                  std::span<const std::string> identifiers);

} // namespace RemoteGuideSplicer

} // namespace ondaro
