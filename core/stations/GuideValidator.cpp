/*
 * Judges an XMLTV guide, given whole or fed in pieces, and turns what it finds into a sorted
 * report that can go to JSON and back. Both ways in report an encoding fault ahead of a parse
 * failure, and either one yields a report holding that single error. Otherwise the parse has
 * filled a Collector, which reportOf reads together with the optional playlist: first airing by
 * airing, then channel by channel for neighbours and for how far ahead the listings reach. A rule
 * that was broken ends as one finding with a count and, where there is one, a sample. For a
 * stream, the pieces go to feed in document order and finish comes last.
 */
#include "core/stations/GuideValidator.h"

#include <fmt/format.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace ondaro::GuideValidator {

namespace {

using Severity = Finding::Severity;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view text) {
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t value = 0;
        // The least value that needs this many bytes; a decoded value below it is an overlong
        // form.
        char32_t smallest = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
            smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
            smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
            smallest = 0x10000;
        } else {
            return false;
        }
        // A sequence cut short by the end of the text is invalid here, which is why
        // StreamValidation::feed holds such a tail back instead of passing it in.
        if (size - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            if ((byte & 0xC0) != 0x80) {
                return false;
            }
            value = (value << 6) | (byte & 0x3F);
        }
        // Catches what the bit patterns let through: C0 80 decodes to 0, below the 0x80 that two
        // bytes start at, and ED A0 80 decodes to 0xD800, a surrogate.
        if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
// below 0x80.
bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isASCIIDigit(char c) {
    return c >= '0' && c <= '9';
}

// With this deleter and the next one, unique_ptr releases the ICU handles on each early return of
// isSignAndFourNumerals.
struct BreakIteratorCloser {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};
struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

// A sign followed by four numeric characters, counted as user-perceived characters (grapheme
// clusters) with the Unicode numeric test on each one's first scalar, as the platform judges it.
bool isSignAndFourNumerals(std::string_view piece) {
    // ASCII needs no break iterator, as five bytes settle it: "+0100" passes, "+100" and "Z" do
    // not.
    if (isASCII(piece)) {
        return piece.size() == 5 && (piece[0] == '+' || piece[0] == '-') &&
               std::all_of(piece.begin() + 1, piece.end(), isASCIIDigit);
    }
    if (piece.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return false; // beyond the break iterator's offsets
    }
    UErrorCode status = U_ZERO_ERROR;
    // The text is declared before the iterator that reads it, so it is closed after it. ICU calls
    // do nothing once `status` holds a failure, so one check after both opens is enough.
    const std::unique_ptr<UText, UTextCloser> text{
        utext_openUTF8(nullptr, piece.data(), static_cast<std::int64_t>(piece.size()), &status)};
    const std::unique_ptr<UBreakIterator, BreakIteratorCloser> clusters{
        ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status)};
    if (U_FAILURE(status)) {
        return false;
    }
    ubrk_setUText(clusters.get(), text.get(), &status);
    if (U_FAILURE(status)) {
        return false;
    }
    // Byte offsets of the cluster edges, beginning with 0, so five characters give exactly six
    // entries. Collecting stops at seven, which already proves the piece too long without walking
    // the rest of it.
    std::vector<std::size_t> bounds{0};
    for (std::int32_t next = ubrk_next(clusters.get()); next != UBRK_DONE && bounds.size() <= 6;
         next = ubrk_next(clusters.get())) {
        bounds.push_back(static_cast<std::size_t>(next));
    }
    if (bounds.size() != 6) {
        return false;
    }
    // The whole first cluster is compared, so a sign that carries a combining mark is refused.
    const std::string_view sign = piece.substr(0, bounds[1]);
    if (sign != "+" && sign != "-") {
        return false;
    }
    for (std::size_t i = 1; i < 5; ++i) {
        std::int32_t offset = static_cast<std::int32_t>(bounds[i]);
        UChar32 scalar = 0;
        // U8_NEXT yields a negative scalar for ill-formed bytes, so these fail the test below
        // along with characters that are not numeric. It advances `offset`, which is why that is a
        // copy of the bound.
        U8_NEXT(piece.data(), offset, static_cast<std::int32_t>(piece.size()), scalar);
        if (scalar < 0 || u_getIntPropertyValue(scalar, UCHAR_NUMERIC_TYPE) == U_NT_NONE) {
            return false;
        }
    }
    return true;
}

// Occurrences of one rule: how many, and the sample chosen by the rule.
struct Tally {
    std::int64_t count = 0;
    std::optional<std::string> sample;

    // Counts one occurrence and calls `makeSample` for the first alone, so later occurrences build
    // no string. The sample is therefore the first one met, in the order the caller walks.
    template <typename MakeSample>
    void add(MakeSample makeSample) {
        if (count++ == 0) {
            sample = makeSample();
        }
    }
};

// The least value does not depend on the order in which a set is iterated, so the same guide gives
// the same sample each time. An empty set gives none.
template <typename Set>
std::optional<std::string> smallest(const Set& values) {
    const auto it = std::min_element(values.begin(), values.end());
    return it == values.end() ? std::nullopt : std::optional<std::string>(std::string(*it));
}

using MessageBuilder = std::string (*)(std::int64_t, Message::Sample);

// Gathers the findings of one report. A tally of zero leaves no finding behind, so callers can add
// each rule without asking first whether it was broken.
class FindingList {
public:
    void add(Severity severity, std::string_view rule, MessageBuilder message, const Tally& tally) {
        if (tally.count > 0) {
            findings_.push_back(Finding{severity, std::string(rule), message(tally.count, tally.sample),
                                        tally.count, tally.sample});
        }
    }

    // The count is the number of members, not of places where they occurred: an id declared five
    // times adds 1 when the set holds it once.
    template <typename Set>
    void addFromSet(Severity severity, std::string_view rule, MessageBuilder message, const Set& values) {
        add(severity, rule, message, Tally{static_cast<std::int64_t>(values.size()), smallest(values)});
    }

    void add(Finding finding) { findings_.push_back(std::move(finding)); }

    // Callable only on an rvalue, because it moves the list out and leaves nothing to add to.
    // Severity compares by the order of its enumerators, then the rule name decides; findings
    // equal in both stay in the order they were added.
    std::vector<Finding> sorted() && {
        std::stable_sort(findings_.begin(), findings_.end(), [](const Finding& a, const Finding& b) {
            return std::tie(a.severity, a.rule) < std::tie(b.severity, b.rule);
        });
        return std::move(findings_);
    }

private:
    std::vector<Finding> findings_;
};

std::string channelAndTitle(std::string_view channel, std::string_view title) {
    std::string sample;
    sample.reserve(channel.size() + title.size() + 3);
    sample.append(channel).append(" @ ").append(title);
    return sample;
}

// Puts no space between the parts, so `middle` and `tail` bring their own. A sample of none adds
// nothing.
std::string countedMessage(std::int64_t count, std::string_view middle, Message::Sample sample,
                           std::string_view tail) {
    std::string message = std::to_string(count);
    message.append(middle);
    if (sample) {
        message.append(*sample);
    }
    message.append(tail);
    return message;
}

} // namespace

// ---- Severity, report.

std::string_view rawValue(Finding::Severity severity) {
    // The switch has no default, so a compiler can warn when a new enumerator is left out. The
    // return after it serves values outside the enumeration.
    switch (severity) {
    case Severity::error:
        return "error";
    case Severity::warning:
        return "warning";
    case Severity::info:
        return "info";
    }
    return "error";
}

// Searches with rawValue itself, so the two directions cannot drift apart. The match is exact:
// "Error" gives none. A new severity has to join the list in this loop, or its text will not be
// read back.
std::optional<Finding::Severity> severityFromRawValue(std::string_view raw) {
    for (const auto severity : {Severity::error, Severity::warning, Severity::info}) {
        if (rawValue(severity) == raw) {
            return severity;
        }
    }
    return std::nullopt;
}

// Counts findings, not occurrences: one error finding whose count is 12 adds 1.
std::int64_t Report::errorCount() const {
    return std::count_if(findings.begin(), findings.end(),
                         [](const Finding& finding) { return finding.severity == Severity::error; });
}

std::int64_t Report::warningCount() const {
    return std::count_if(findings.begin(), findings.end(),
                         [](const Finding& finding) { return finding.severity == Severity::warning; });
}

// ---- Messages.

namespace Message {

std::string xmlEncoding() {
    return "The guide is not valid UTF-8, so no client can parse it.";
}

std::string xmlMalformed(const std::optional<std::string>& description) {
    return "The guide is not well-formed XML: " + description.value_or("unknown parse error");
}

std::string channelDuplicateID(std::int64_t count, Sample sample) {
    return countedMessage(
        count, " channel id(s) declared more than once — clients keep one and drop the rest (e.g. ", sample,
        ").");
}

// The text leaves the sample out, but the finding still carries it in its own field.
std::string channelMissingName(std::int64_t count, Sample) {
    return countedMessage(count, " channel(s) have no <display-name>; the DTD requires at least one.",
                          std::nullopt, "");
}

std::string programmeOrphanChannel(std::int64_t count, Sample sample) {
    return countedMessage(count, " programme(s) reference a channel that is not declared (e.g. \"", sample,
                          "\") — every one is discarded on import.");
}

std::string programmeMissingTitle(std::int64_t count, Sample sample) {
    return countedMessage(count, " programme(s) have no <title> (e.g. on channel ", sample, ").");
}

std::string programmeMissingTime(std::int64_t count, Sample sample) {
    return countedMessage(count, " programme(s) have a missing or unparseable start/stop (e.g. \"", sample,
                          "\").");
}

std::string programmeStopBeforeStart(std::int64_t count, Sample sample) {
    return countedMessage(count, " programme(s) end before they begin (e.g. on channel ", sample, ").");
}

std::string programmeNoTimezone(std::int64_t count, Sample sample) {
    return countedMessage(count, " timestamp(s) carry no UTC offset (e.g. \"", sample,
                          "\") — every client guesses a different zone.");
}

std::string programmeChildOrder(std::int64_t count, Sample sample) {
    return countedMessage(count, " programme(s) list children out of DTD order (e.g. ", sample,
                          ") — Plex silently discards those.");
}

std::string programmeDuplicate(std::int64_t count, Sample sample) {
    return countedMessage(count, " duplicate programme(s) — same channel, same start, same title (e.g. ",
                          sample, ").");
}

std::string programmeOverlap(std::int64_t count, Sample sample) {
    return countedMessage(count, " overlapping programme(s) (e.g. ", sample,
                          ") — guide grids render these unpredictably.");
}

std::string programmeGap(std::int64_t count, Sample sample) {
    return countedMessage(count, " gap(s) between consecutive programmes (e.g. ", sample,
                          ") — Plex shows dead air where a channel has holes.");
}

std::string channelNoProgrammes(std::int64_t count, Sample sample) {
    return countedMessage(count, " channel(s) have no listings at all (e.g. ", sample,
                          ") — they appear in the lineup and are blank in the guide.");
}

// Rounding touches the text alone, since reportOf compares the unrounded hours. A coverage of
// 47.96 against 48 is therefore reported, and reads "48.0h" with "expected 48h".
std::string guideCoverage(double minimumHours, double expectedHours) {
    // fmt, unlike printf, never takes the decimal separator from the process locale.
    return fmt::format("Thinnest channel has only {:.1f}h of listings ahead (expected {:.0f}h).",
                       minimumHours, expectedHours);
}

std::string playlistUnmatchedTvgID(std::int64_t count, Sample sample) {
    return countedMessage(count, " playlist channel(s) have a tvg-id with no matching <channel id> (e.g. \"",
                          sample, "\") — those channels import with no guide.");
}

std::string playlistGuideOnlyChannel(std::int64_t count, Sample sample) {
    return countedMessage(count, " guide channel(s) are not in the playlist (e.g. ", sample, ").");
}

std::string xmltvExtensionElement(std::int64_t count, Sample sample) {
    return countedMessage(
        count, " non-DTD element(s) present (", sample,
        "). Targets read these; tv_validate_file will not. Turn on Strict XMLTV to drop them.");
}

} // namespace Message

// ---- Helpers of the checks.

bool hasUTCOffset(std::string_view timestamp) {
    // Splits at spaces, a run of them counting as one, and wants exactly two pieces. Only the
    // second is judged: "20240101060000 +0100" passes, while the same text without the offset, or
    // with a third piece after it, does not.
    std::string_view pieces[2];
    std::size_t count = 0;
    std::size_t position = 0;
    while (position < timestamp.size()) {
        if (timestamp[position] == ' ') {
            ++position;
            continue;
        }
        const std::size_t end = std::min(timestamp.find(' ', position), timestamp.size());
        if (count == 2) {
            return false;
        }
        pieces[count++] = timestamp.substr(position, end - position);
        position = end;
    }
    return count == 2 && isSignAndFourNumerals(pieces[1]);
}

// The names must come in document order, since the walk judges each by those visited before it.
// None means that no element stood out of order.
std::optional<std::string> firstOutOfOrderElement(const std::vector<std::string>& order) {
    ChildOrderWalk walk;
    for (const auto& name : order) {
        walk.visit(name);
    }
    if (const auto index = walk.firstOutOfOrder()) {
        return std::string(childOrderName(*index));
    }
    return std::nullopt;
}

// Each #EXTINF line gives at most one id, and tvg-id goes ahead of channel-id: a line with
// tvg-id="5" and channel-id="9" gives "5" alone. Ids repeated on several lines are held once.
std::unordered_set<std::string> playlistIDs(std::string_view playlist) {
    static constexpr std::string_view attributeNames[] = {"tvg-id", "channel-id"};
    std::unordered_set<std::string> ids;
    std::size_t position = 0;
    while (position < playlist.size()) {
        const std::size_t end = std::min(playlist.find('\n', position), playlist.size());
        const std::string_view line = playlist.substr(position, end - position);
        // On a last line without a newline this steps past the size, which ends the loop.
        position = end + 1;
        if (!line.starts_with("#EXTINF")) {
            continue;
        }
        for (const auto name : attributeNames) {
            const std::string needle = std::string(name) + "=\"";
            const std::size_t at = line.find(needle);
            if (at == std::string_view::npos) {
                continue;
            }
            const std::size_t open = at + needle.size();
            const std::size_t close = line.find('"', open);
            // A quote that does not close on this line makes the attribute count as absent, so the
            // other name still gets its turn.
            if (close == std::string_view::npos) {
                continue;
            }
            // An empty value ends the line too: it does not fall back to the other attribute.
            if (close > open) {
                ids.emplace(line.substr(open, close - open));
            }
            break;
        }
    }
    return ids;
}

// ---- The validation.

namespace {

Report encodingReport() {
    return Report{
        {Finding{Severity::error, std::string(Rule::xmlEncoding), Message::xmlEncoding(), 1, std::nullopt}}};
}

Report malformedReport(const ParseFailure& failure) {
    return Report{
        {Finding{Severity::error, std::string(Rule::xmlMalformed), Message::xmlMalformed(failure.description),
                 1, "line " + std::to_string(failure.line)}}};
}

// Where a sequence begins that the text cuts short, else the text's size.
std::size_t completeUTF8Length(std::string_view text) {
    // Three bytes back are enough, because a cut sequence of at most four bytes has at most three
    // of them here. For a text ending in E2 82, the lead stands two back and promises three bytes,
    // so the result is the size less 2.
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) == 0x80) {
            continue;
        }
        const std::size_t length = (byte & 0xE0) == 0xC0   ? 2
                                   : (byte & 0xF0) == 0xE0 ? 3
                                   : (byte & 0xF8) == 0xF0 ? 4
                                                           : 1;
        // A byte that can lead nothing counts as one long, so it is not held back and isValidUTF8
        // gets to refuse it.
        return length > back ? text.size() - back : text.size();
    }
    // Only continuation bytes were in reach, or the text is empty. They either end a full
    // four-byte sequence or belong to none, and in both cases waiting for more bytes would change
    // nothing.
    return text.size();
}

// Declared ahead because validate and StreamValidation::finish both end in it, while its body
// comes after them.
Report reportOf(const Collector& collector, std::optional<std::string_view> playlist, Date now,
                double expectedCoverageHours);

} // namespace

// The encoding is judged before the parse, so bad bytes are reported as such and not as whatever
// the parser would make of them. With no playlist, the rules that compare the two are left out.
Report validate(std::string_view xmltv, std::optional<std::string_view> playlist, Date now,
                double expectedCoverageHours) {
    if (!isValidUTF8(xmltv)) {
        return encodingReport();
    }
    Collector collector;
    if (const auto failure = parseGuide(xmltv, collector)) {
        return malformedReport(*failure);
    }
    return reportOf(collector, playlist, now, expectedCoverageHours);
}

// What has to survive from one feed to the next. `parse` is built from `collector`, so `collector`
// must stay declared before it: members are built in that order and destroyed in reverse.
struct StreamValidation::State {
    Collector collector;
    GuideParse parse{collector};
    // Once false it stays false: feed then ignores further pieces, and finish reports the encoding
    // whatever the parser has seen.
    bool validUTF8 = true;
    // The end of the last piece when it stops inside a character.
    std::string unfinished;
};

StreamValidation::StreamValidation()
    : state_(std::make_unique<State>()) {}

// Defaulted here and not in the class, because unique_ptr can delete a State only where the type
// is complete.
StreamValidation::~StreamValidation() = default;

// Pieces may be cut anywhere, even inside a character. No verdict comes out of this call; an
// encoding fault is kept in the state and a parse failure is asked for in finish.
void StreamValidation::feed(std::string_view piece) {
    State& state = *state_;
    if (!state.validUTF8) {
        return;
    }
    // The parser takes the piece whole and first, since the loop below strips bytes off its front.
    state.parse.feed(piece);
    // A character cut between pieces is checked once its last byte is here.
    while (!state.unfinished.empty() && !piece.empty() &&
           completeUTF8Length(state.unfinished) < state.unfinished.size()) {
        // With E2 held from the last piece and 82 AC opening this one, the loop takes both bytes
        // and completes the euro sign. A byte that cannot continue the sequence also ends the
        // loop, and the joined bytes then fail the check.
        state.unfinished.push_back(piece.front());
        piece.remove_prefix(1);
    }
    // If the piece ran out before the character was complete, the bytes stay held for the next
    // piece and nothing is judged yet.
    if (!state.unfinished.empty() && completeUTF8Length(state.unfinished) == state.unfinished.size()) {
        state.validUTF8 = isValidUTF8(state.unfinished);
        state.unfinished.clear();
    }
    // What is left of the piece begins at a character boundary, so it can be checked alone, up to
    // a tail that is cut short. That tail, three bytes at most, becomes the new `unfinished`.
    const std::size_t complete = completeUTF8Length(piece);
    if (state.validUTF8 && !isValidUTF8(piece.substr(0, complete))) {
        state.validUTF8 = false;
    }
    state.unfinished.append(piece.substr(complete));
}

Report StreamValidation::finish(std::optional<std::string_view> playlist, Date now,
                                double expectedCoverageHours) {
    State& state = *state_;
    // Bytes still held mean that the guide ended inside a character, and isValidUTF8 refuses them;
    // an empty remainder passes.
    if (!state.validUTF8 || !isValidUTF8(state.unfinished)) {
        return encodingReport();
    }
    if (const auto failure = state.parse.finish()) {
        return malformedReport(*failure);
    }
    return reportOf(state.collector, playlist, now, expectedCoverageHours);
}

namespace {

// Expects a collector whose parse ended without failure. The views and pointers taken here lead
// into the collector and the playlist's ids and last only for this call; what goes into the report
// is copied. The checks may add findings in any order, as they are sorted at the end.
Report reportOf(const Collector& collector, std::optional<std::string_view> playlist, Date now,
                double expectedCoverageHours) {
    const auto& channelIDs = collector.channelIDs();
    const auto& airings = collector.airings();
    FindingList findings;

    findings.addFromSet(Severity::error, Rule::channelDuplicateID, Message::channelDuplicateID,
                        collector.duplicateChannelIDs());
    findings.addFromSet(Severity::error, Rule::channelMissingName, Message::channelMissingName,
                        collector.channelsMissingName());

    // The airings grouped by their channel text, each group knowing whether it is declared.
    struct Group {
        // Views the text of the channel's first airing, as the map's key does, so neither owns a
        // string.
        std::string_view channel;
        bool declared = false;
        // Used twice: first as the count that sizes the channel's run, then set back to 0 and
        // counted up again as the place to write next.
        std::size_t listed = 0; // airings with both start and stop
        std::size_t first = 0;  // where they begin in `listings`
    };
    std::vector<Group> groups;
    std::unordered_map<std::string_view, std::size_t> groupOfChannel;
    // Programmes mostly follow their channel's previous one, and share its text.
    const std::string* lastText = nullptr;
    std::size_t lastGroup = 0;
    // Comparing addresses only saves the lookup: two separate strings with the same text still
    // reach one group through the map. The reference returned is good until the next call, which
    // may grow `groups` and move its elements.
    const auto groupOf = [&](const Airing& airing) -> Group& {
        const std::string* text = &airing.channel.str();
        if (text != lastText) {
            const auto [it, added] = groupOfChannel.try_emplace(*text, groups.size());
            if (added) {
                groups.push_back({*text, channelIDs.contains(*text)});
            }
            lastText = text;
            lastGroup = it->second;
        }
        return groups[lastGroup];
    };

    // Counts programmes, not channels. Unlike the other tallies it gets its sample after the loop,
    // as the smallest undeclared channel and not the first one met.
    Tally orphans;
    Tally missingTitle, missingTime, stopBeforeStart, noTimezone, childOrder;
    for (const auto& airing : airings) {
        Group& group = groupOf(airing);
        if (!group.declared) {
            ++orphans.count;
        }
        if (!airing.title || airing.title->empty()) {
            missingTitle.add([&] { return airing.channel.str(); });
        }
        if (!airing.start || !airing.stop) {
            // The text comes from the collector, which must hold one whenever such an airing
            // exists; value() would throw otherwise.
            missingTime.add([&] { return collector.firstUntimedStart().value(); });
        } else {
            // Equal times count too, so a programme of no length is reported here. It is still
            // listed and takes part in the comparison with its neighbours.
            if (*airing.stop <= *airing.start) {
                stopBeforeStart.add([&] { return airing.channel.str(); });
            }
            ++group.listed;
        }
        if (!airing.startHasUTCOffset) {
            noTimezone.add([&] { return collector.firstStartWithoutOffset().value(); });
        }
        if (airing.outOfOrderChild) {
            childOrder.add([&] {
                return fmt::format("<{}> on channel {}", childOrderName(*airing.outOfOrderChild),
                                   airing.channel.str());
            });
        }
    }
    // One look at each group is enough here, since all airings of a channel share one.
    for (const auto& group : groups) {
        if (!group.declared && (!orphans.sample || group.channel < *orphans.sample)) {
            orphans.sample = std::string(group.channel);
        }
    }
    findings.add(Severity::error, Rule::programmeOrphanChannel, Message::programmeOrphanChannel, orphans);
    findings.add(Severity::error, Rule::programmeMissingTitle, Message::programmeMissingTitle, missingTitle);
    findings.add(Severity::error, Rule::programmeMissingTime, Message::programmeMissingTime, missingTime);
    findings.add(Severity::error, Rule::programmeStopBeforeStart, Message::programmeStopBeforeStart,
                 stopBeforeStart);
    findings.add(Severity::error, Rule::programmeNoTimezone, Message::programmeNoTimezone, noTimezone);
    findings.add(Severity::error, Rule::programmeChildOrder, Message::programmeChildOrder, childOrder);

    // The airings of the declared channels that have both start and stop, one run per channel in
    // collection order.
    std::size_t listingCount = 0;
    // Lays the runs out back to back, as a counting sort does: declared channels with 3, 2 and 4
    // listings begin at 0, 3 and 5 of nine slots. Undeclared channels get no room.
    for (auto& group : groups) {
        if (group.declared) {
            group.first = listingCount;
            listingCount += group.listed;
            group.listed = 0;
        }
    }
    std::vector<const Airing*> listings(listingCount);
    for (const auto& airing : airings) {
        Group& group = groupOf(airing);
        // The condition has to match the one that counted `listed`. If it let more through, a run
        // would spill into the next one; if fewer, null pointers would stay in `listings`.
        if (group.declared && airing.start && airing.stop) {
            listings[group.first + group.listed++] = &airing;
        }
    }
    // A missing title reads as an empty one, so two untitled airings with the same start count as
    // a repeat.
    const auto titleOf = [](const Airing* airing) {
        return airing->title ? std::string_view(*airing->title) : std::string_view();
    };

    // Per channel, in id order: repeats, neighbours and how far ahead the listings reach.
    std::vector<std::string_view> sortedIDs(channelIDs.begin(), channelIDs.end());
    // The order of the ids decides which channel supplies the first sample of each tally below, so
    // sorting keeps the samples the same from run to run.
    std::sort(sortedIDs.begin(), sortedIDs.end());

    Tally repeats, overlaps, gaps, withoutListings;
    std::int64_t channelsWithFutureListings = 0;
    // Stays at this value only while no channel has been looked at; each channel in the loop
    // lowers it to its own hours or to 0.
    double minimumCoverage = DBL_MAX;
    std::unordered_set<std::string_view> titlesAtOneStart;
    for (const auto id : sortedIDs) {
        // Stays empty for a declared channel that no airing names.
        std::span<const Airing*> channel;
        if (const auto found = groupOfChannel.find(id); found != groupOfChannel.end()) {
            const Group& group = groups[found->second];
            channel = std::span(listings).subspan(group.first, group.listed);
        }
        // Also true when a channel has airings but none with both start and stop. One such channel
        // brings the coverage of the whole guide down to 0.
        if (channel.empty()) {
            withoutListings.add([&] { return std::string(id); });
            minimumCoverage = 0.0;
            continue;
        }
        const auto byStart = [](const Airing* a, const Airing* b) { return *a->start < *b->start; };
        // Listings already in order skip the sort. It is stable, so airings with equal starts keep
        // their collection order, which the samples and the neighbour checks depend on.
        if (!std::is_sorted(channel.begin(), channel.end(), byStart)) {
            std::stable_sort(channel.begin(), channel.end(), byStart);
        }

        // The same start and title again; equal starts stand together once sorted.
        for (std::size_t i = 0, next = 0; i < channel.size(); i = next) {
            next = i + 1;
            while (next < channel.size() && *channel[next]->start == *channel[i]->start) {
                ++next;
            }
            if (next - i > 1) {
                titlesAtOneStart.clear();
                for (std::size_t k = i; k < next; ++k) {
                    // insert reports false for a title already seen at this start, so three
                    // identical airings add 2 to the count: the first one is no repeat.
                    if (!titlesAtOneStart.insert(titleOf(channel[k])).second) {
                        repeats.add([&] { return channelAndTitle(id, titleOf(channel[k])); });
                    }
                }
            }
        }
        // Each programme is compared with the one just before it. After one that runs from 10:00
        // to 11:00, a start at 10:45 is an overlap, one at 11:15 is a gap, and one at 11:00 is
        // neither.
        for (std::size_t i = 1; i < channel.size(); ++i) {
            const Airing* earlier = channel[i - 1];
            const Airing* later = channel[i];
            if (*later->start < *earlier->stop) {
                overlaps.add([&] { return channelAndTitle(id, titleOf(later)); });
            } else if (*later->start > *earlier->stop) {
                gaps.add([&] { return channelAndTitle(id, titleOf(later)); });
            }
        }
        // The stop of the latest-starting programme, which need not be the latest stop.
        const Date end = *channel.back()->stop;
        if (end > now) {
            ++channelsWithFutureListings;
            // The difference is counted in seconds: 5400 gives 1.5 hours.
            const double hours = (end - now).count() / 3600.0;
            minimumCoverage = std::min(minimumCoverage, hours);
        } else {
            // Listings that end exactly now count as over, and a single such channel sets the
            // minimum to 0 for good.
            minimumCoverage = 0.0;
        }
    }
    findings.add(Severity::warning, Rule::programmeDuplicate, Message::programmeDuplicate, repeats);
    findings.add(Severity::warning, Rule::programmeOverlap, Message::programmeOverlap, overlaps);
    findings.add(Severity::warning, Rule::programmeGap, Message::programmeGap, gaps);
    findings.add(Severity::warning, Rule::channelNoProgrammes, Message::channelNoProgrammes, withoutListings);

    if (minimumCoverage == DBL_MAX) {
        minimumCoverage = 0.0; // no channel declared
    }
    // Coverage equal to the expected hours passes. A guide that declares no channel raises nothing
    // here, although its coverage is 0.
    if (!channelIDs.empty() && minimumCoverage < expectedCoverageHours) {
        findings.add(Finding{Severity::warning, std::string(Rule::guideCoverage),
                             Message::guideCoverage(minimumCoverage, expectedCoverageHours), 1,
                             std::nullopt});
    }

    // No playlist skips both comparisons, but an empty one does not: it has no ids, so each
    // declared channel is then reported as missing from it.
    if (playlist) {
        const auto ids = playlistIDs(*playlist);
        std::vector<std::string_view> unmatched;
        for (const auto& id : ids) {
            if (!channelIDs.contains(id)) {
                unmatched.push_back(id);
            }
        }
        std::vector<std::string_view> guideOnly;
        for (const auto& id : channelIDs) {
            if (!ids.contains(id)) {
                guideOnly.push_back(id);
            }
        }
        findings.addFromSet(Severity::error, Rule::playlistUnmatchedTvgID, Message::playlistUnmatchedTvgID,
                            unmatched);
        findings.addFromSet(Severity::info, Rule::playlistGuideOnlyChannel, Message::playlistGuideOnlyChannel,
                            guideOnly);
    }

    findings.addFromSet(Severity::info, Rule::xmltvExtensionElement, Message::xmltvExtensionElement,
                        collector.extensionElements());

    Report report;
    // Moves the findings out of the list, so this has to follow the last add.
    report.findings = std::move(findings).sorted();
    report.channelCount = static_cast<std::int64_t>(channelIDs.size());
    // Includes the airings that were reported as orphaned, untitled or untimed.
    report.programmeCount = static_cast<std::int64_t>(airings.size());
    report.channelsWithFutureListings = channelsWithFutureListings;
    report.minimumForwardCoverageHours = minimumCoverage;
    return report;
}

} // namespace

// ---- JSON.

namespace {

using Json = nlohmann::ordered_json;

// An absent key and one set to null give the same nullptr. The pointer leads into `object` and is
// good only as long as that is.
const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

const Json& requiredMember(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr) {
        throw DecodingError(fmt::format("missing key \"{}\"", key));
    }
    return *value;
}

// Checking the type first lets the error name the key.
std::string stringValue(const Json& value, const char* key) {
    if (!value.is_string()) {
        throw DecodingError(fmt::format("\"{}\" is not a string", key));
    }
    return value.get<std::string>();
}

std::int64_t integerValue(const Json& value, const char* key) {
    // Has to come before the test for integers, which is also true for unsigned numbers. Without
    // the range check 9223372036854775808 would turn negative in the cast. A number written as 3.0
    // is a floating-point value and is refused.
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw DecodingError(fmt::format("\"{}\" is out of range", key));
        }
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    throw DecodingError(fmt::format("\"{}\" is not an integer", key));
}

void requireObject(const Json& json) {
    if (!json.is_object()) {
        throw DecodingError("not a JSON object");
    }
}

} // namespace

// The library finds these functions by their name and argument types, for instance when a Finding
// is pushed into an array. Keys come out in the order they are set here, because ordered_json
// keeps it.
void to_json(nlohmann::ordered_json& json, const Finding& finding) {
    json = Json::object();
    json["severity"] = rawValue(finding.severity);
    json["rule"] = finding.rule;
    json["message"] = finding.message;
    json["count"] = finding.count;
    // The key is left out when there is no sample, and from_json reads that back as none.
    if (finding.sample) {
        json["sample"] = *finding.sample;
    }
}

void to_json(nlohmann::ordered_json& json, const Report& report) {
    json = Json::object();
    json["findings"] = Json::array();
    for (const auto& finding : report.findings) {
        json["findings"].push_back(finding);
    }
    json["channelCount"] = report.channelCount;
    json["programmeCount"] = report.programmeCount;
    json["channelsWithFutureListings"] = report.channelsWithFutureListings;
    json["minimumForwardCoverageHours"] = report.minimumForwardCoverageHours;
    // This value and the two after it are derived from the findings. They are written for readers
    // of the JSON and not read back, so an edited value has no effect on a decoded report.
    json["errorCount"] = report.errorCount();
    json["warningCount"] = report.warningCount();
    json["passes"] = report.passes();
}

// Severity, rule, message and count are required; the sample may be absent. The fields are read
// into a local that is assigned last, so an exception leaves `finding` as it was.
void from_json(const nlohmann::ordered_json& json, Finding& finding) {
    requireObject(json);
    const std::string severity = stringValue(requiredMember(json, "severity"), "severity");
    const auto parsed = severityFromRawValue(severity);
    if (!parsed) {
        throw DecodingError(fmt::format("unknown severity \"{}\"", severity));
    }
    Finding result;
    result.severity = *parsed;
    result.rule = stringValue(requiredMember(json, "rule"), "rule");
    result.message = stringValue(requiredMember(json, "message"), "message");
    result.count = integerValue(requiredMember(json, "count"), "count");
    if (const Json* sample = member(json, "sample")) {
        result.sample = stringValue(*sample, "sample");
    }
    finding = std::move(result);
}

// More lenient than the decoding of a Finding: a key that is absent or null keeps the default of
// its field. A value of the wrong type still throws, as does one bad finding, and `report` then
// stays unchanged.
void from_json(const nlohmann::ordered_json& json, Report& report) {
    requireObject(json);
    Report result;
    if (const Json* findings = member(json, "findings")) {
        if (!findings->is_array()) {
            throw DecodingError("\"findings\" is not an array");
        }
        for (const auto& element : *findings) {
            Finding finding;
            from_json(element, finding);
            result.findings.push_back(std::move(finding));
        }
    }
    // Pairs each key with the field of `result` it fills, so another integer needs only a line
    // here and one in to_json.
    const std::pair<const char*, std::int64_t*> integers[] = {
        {"channelCount", &result.channelCount},
        {"programmeCount", &result.programmeCount},
        {"channelsWithFutureListings", &result.channelsWithFutureListings}};
    for (const auto& [key, field] : integers) {
        if (const Json* value = member(json, key)) {
            *field = integerValue(*value, key);
        }
    }
    if (const Json* hours = member(json, "minimumForwardCoverageHours")) {
        // Accepts whole numbers as well, so 48 and 48.0 both decode.
        if (!hours->is_number()) {
            throw DecodingError("\"minimumForwardCoverageHours\" is not a number");
        }
        result.minimumForwardCoverageHours = hours->get<double>();
    }
    report = std::move(result);
}

std::string jsonText(const Report& report) {
    // Writes one line without indentation and leaves non-ASCII characters unescaped. Ids from the
    // playlist can reach the samples without an encoding check, and with `replace` their invalid
    // bytes become U+FFFD where dump would otherwise throw.
    return Json(report).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Report reportFromJSON(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end()).get<Report>();
    } catch (const nlohmann::json::exception& error) {
        // A syntax error leaves as the type that from_json throws for wrong content, so a caller
        // has one exception to catch for both.
        throw DecodingError(error.what());
    }
}

} // namespace ondaro::GuideValidator
