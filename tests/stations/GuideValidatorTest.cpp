/*
 * Exercises the guide validator from single timestamps up to whole reports. The helpers build
 * small XMLTV documents around a fixed instant; the tests send them through parseGuide into a
 * Collector, through validate in one call, or through StreamValidation piece by piece, and the
 * last two must give equal reports. A table of small guides pins which rules fire with what count,
 * sample and figures, while one larger guide pins every message and the order of the findings. The
 * remaining tests cover input that cannot be parsed, limits on nesting and entities, and the JSON
 * form of a report.
 */
#include "core/stations/GuideValidator.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ondaro::GuideValidator {
namespace {

using namespace std::string_literals;

using Severity = Finding::Severity;

// 2024-01-01 12:00:00 UTC.
constexpr double nowSeconds = 1704110400.0;
// Handed to the validator as the current time, so coverage and future listings do not depend on
// when the tests run.
const Date now = dateFromUnixSeconds(nowSeconds);
constexpr double hour = 3600.0;

// An XMLTV timestamp `offset` seconds from now, in UTC with its offset written.
std::string stamp(double offset, std::string_view zone = " +0000") {
    using namespace std::chrono;
    // The cast drops any fraction of a second, so offsets should be whole seconds for the text to
    // name the exact instant.
    const sys_seconds instant{seconds{static_cast<std::int64_t>(nowSeconds + offset)}};
    // Rounding down to midnight leaves a time of day between 0 and 24 hours even for an instant
    // before 1970, where truncation would leave a negative one. For an offset of one hour the
    // result is "20240101130000 +0000". The zone is only appended as text and does not shift the
    // digits.
    const auto day = floor<days>(instant);
    const year_month_day date{day};
    const hh_mm_ss time{instant - day};
    return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}{}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count(), zone);
}

std::string tv(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv generator-info-name=\"test\">\n" + body + "</tv>";
}

// The id also serves as the display name, so a channel built here does not trigger the
// missing-name rule.
std::string channel(const std::string& id) {
    return "<channel id=\"" + id + "\"><display-name>" + id + "</display-name></channel>\n";
}

std::string programme(const std::string& channelID, const std::string& start, const std::string& stop,
                      const std::string& title) {
    return "<programme start=\"" + start + "\" stop=\"" + stop + "\" channel=\"" + channelID + "\"><title>" +
           title + "</title></programme>\n";
}

// A programme from `from` to `to` seconds after now.
std::string airing(const std::string& channelID, double from, double to, const std::string& title) {
    return programme(channelID, stamp(from), stamp(to), title);
}

// A programme from `from` to `to` seconds after now, with the elements of `body` inside.
std::string airingWith(const std::string& channelID, double from, double to, const std::string& body) {
    return "<programme start=\"" + stamp(from) + "\" stop=\"" + stamp(to) + "\" channel=\"" + channelID +
           "\">" + body + "</programme>\n";
}

std::string repeated(const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

// ---- Collection.

std::optional<ParseFailure> collect(std::string_view document, Collector& collector) {
    // An empty optional means the whole document was parsed; otherwise the value describes the
    // failure.
    return parseGuide(document, collector);
}

// The three programmes cover a full entry, one with hardly any attributes, and one whose title is
// only CDATA and blanks. A missing attribute stays distinguishable from a present one in the times
// and the title, where nullopt and an empty string mean different things.
TEST(GuideCollectorTest, RecordsEveryProgrammeWithItsFirstTitleAndChildOrder) {
    const std::string document =
        tv(R"(<programme start="20240101120000 +0100" stop="20240101130000 +0100" channel="7">
  <title lang="fr">  Tom &amp; Jerry
  </title>
  <title lang="en">Second</title>
  <credits><actor>A</actor></credits>
  <live/>
</programme>
<programme channel="8"><desc>no title</desc></programme>
<programme channel="9" start=" 20240101120000 "><title><![CDATA[hidden]]>
</title></programme>
)");
    Collector collector;
    ASSERT_FALSE(collect(document, collector).has_value());
    ASSERT_EQ(collector.airings().size(), 3u);

    const Airing& first = collector.airings()[0];
    EXPECT_EQ(first.channel, "7");
    // 12:00 at +0100 is 11:00 UTC, one hour before now.
    EXPECT_EQ(first.start, dateFromUnixSeconds(nowSeconds - hour));
    EXPECT_EQ(first.stop, dateFromUnixSeconds(nowSeconds));
    EXPECT_TRUE(first.startHasUTCOffset);
    // The entity is decoded, the blanks and the line break around the text are trimmed, and the
    // second title is ignored.
    EXPECT_EQ(first.title, "Tom & Jerry");
    EXPECT_EQ(first.outOfOrderChild, std::nullopt); // title twice, then credits with its actor

    const Airing& second = collector.airings()[1];
    EXPECT_EQ(second.channel, "8");
    EXPECT_EQ(second.start, std::nullopt);
    EXPECT_EQ(second.stop, std::nullopt);
    EXPECT_FALSE(second.startHasUTCOffset);
    // No title element at all gives nullopt, unlike the third programme, whose title is present
    // but empty.
    EXPECT_EQ(second.title, std::nullopt);
    EXPECT_EQ(second.outOfOrderChild, std::nullopt);

    // CDATA text is never part of a title; the blanks that remain trim away to an empty title.
    const Airing& third = collector.airings()[2];
    EXPECT_FALSE(third.startHasUTCOffset);
    EXPECT_EQ(third.start, now);
    EXPECT_EQ(third.title, "");

    // Of the start as written, only the first without a time and the first without an offset.
    EXPECT_EQ(collector.firstUntimedStart(), "");
    EXPECT_EQ(collector.firstStartWithoutOffset(), "");
}

TEST(GuideCollectorTest, CollectsChannelIDsDuplicatesAndMissingNames) {
    const std::string document = tv(R"(<channel><display-name>No id</display-name></channel>
<channel id="x"><display-name>X</display-name></channel>
<channel id="x"><display-name>X</display-name></channel>
<channel id="x"><display-name>X</display-name></channel>
<channel id="nested"><icon src="a"><display-name>inside icon</display-name></icon></channel>
<channel id="nameless"><url>http://u/</url></channel>
<display-name>outside any channel</display-name>
<channel id="after-stray-name"></channel>
)");
    Collector collector;
    ASSERT_FALSE(collect(document, collector).has_value());
    // A channel without an id is kept under the empty id, so it still counts as a channel.
    EXPECT_EQ(collector.channelIDs(),
              (std::unordered_set<std::string>{"", "x", "nested", "nameless", "after-stray-name"}));
    // Declared three times, x is still listed once, because the collector gathers ids here and not
    // the number of repeats.
    EXPECT_EQ(collector.duplicateChannelIDs(), std::unordered_set<std::string>{"x"});
    // A display-name counts at any depth inside its channel, so "nested" is not listed although
    // the name sits in its icon. One outside every channel does not carry over to the next, so
    // "after-stray-name" is.
    EXPECT_EQ(collector.channelsMissingName(),
              (std::unordered_set<std::string>{"nameless", "after-stray-name"}));
    EXPECT_TRUE(collector.airings().empty());
}

TEST(GuideCollectorTest, NamesExtensionElementsOnceEachExactlyAsWritten) {
    const std::string document =
        tv(R"(<channel id="1"><display-name>A</display-name><lcn>1</lcn><lcn>1</lcn></channel>
<channel id="2"><display-name>B</display-name><lcn>2</lcn></channel>
<programme channel="1"><title>T</title><live/><Title>x</Title><xmltv:rating/></programme>
)");
    Collector collector;
    ASSERT_FALSE(collect(document, collector).has_value());
    // Names are compared with their case and prefix intact: <Title> is an extension although
    // <title> is not, and <xmltv:rating> is not taken for <rating>. Being a set, it holds <lcn>
    // once for three uses.
    EXPECT_EQ(collector.extensionElements(),
              (std::unordered_set<std::string>{"<lcn>", "<live>", "<Title>", "<xmltv:rating>"}));
    EXPECT_EQ(collector.airings().at(0).outOfOrderChild, std::nullopt); // none of them is in the child order
}

// Calls the handlers directly, because an XML parser may deliver one run of text in several calls
// and a document gives no control over where the cuts fall. Text counts only between the start and
// end of the title, so " ignored" is dropped.
TEST(GuideCollectorTest, TitleTextArrivingInPiecesIsJoined) {
    Collector collector;
    collector.elementStarted("programme", std::vector<XMLAttribute>{{"channel", "c"}});
    collector.elementStarted("title", {});
    collector.characters("Part");
    collector.characters(" one");
    collector.elementEnded("title");
    collector.characters(" ignored");
    collector.elementEnded("programme");
    collector.elementEnded("programme"); // no programme open: nothing
    ASSERT_EQ(collector.airings().size(), 1u);
    EXPECT_EQ(collector.airings()[0].title, "Part one");
}

// An airing is added when its programme element ends, so a document that stops earlier contributes
// nothing for it, even with the title complete.
TEST(GuideCollectorTest, UnclosedProgrammeLeavesNoAiring) {
    Collector collector;
    const auto failure = collect("<tv><programme channel=\"c\"><title>T</title>", collector);
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(collector.airings().empty());
}

struct TimeCase {
    std::string text;
    // Left empty when the text has to be refused.
    std::optional<double> unixSeconds;
};

// An offset is subtracted to reach UTC: 12:00 at -0530 is 17:30 UTC, hence now plus 5.5 hours.
// Spaces and tabs around the text are tolerated, a leading line feed is not. The fallback to 14
// characters still needs a real date and time, so month 13, 29 February 2023, hour 24, minute 60
// and year 0000 are refused, and so is a text of 13 digits.
TEST(GuideCollectorTest, ParsesXMLTVTimestamps) {
    const std::vector<TimeCase> cases{
        {"20240101120000 +0000", nowSeconds},
        {"20240101120000 +0100", nowSeconds - hour},
        {"20240101120000 -0530", nowSeconds + 5.5 * hour},
        {"20240101120000", nowSeconds},
        {" \t20240101120000 +0000\t ", nowSeconds},
        {"20240101120000 +01:00", nowSeconds - hour},
        {"20240101120000 Z", nowSeconds},
        // Offsets the first pattern refuses fall back to the first 14 characters, read as UTC.
        {"20240101120000+0100", nowSeconds},
        {"20240101120000 +0100 trailing", nowSeconds},
        {"20240101120000 +2400", nowSeconds},
        {"19700101000000 +0000", 0.0},
        {"20240229235959 +0000", 1709251199.0},
        {"2024-01-01 12:00:00", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\n20240101120000 +0000", std::nullopt},
        {"2024010112000", std::nullopt},
        {"20241301120000 +0000", std::nullopt},
        {"20230229120000 +0000", std::nullopt},
        {"20240101240000 +0000", std::nullopt},
        {"20240101126000 +0000", std::nullopt},
        {"00000101000000 +0000", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parseTime(c.text);
        if (c.unixSeconds) {
            ASSERT_TRUE(parsed.has_value()) << c.text;
            // Exact comparison of doubles works here because the values are whole seconds, which a
            // double holds exactly at this size.
            EXPECT_EQ(unixSeconds(*parsed), *c.unixSeconds) << c.text;
        } else {
            EXPECT_FALSE(parsed.has_value()) << c.text;
        }
    }
}

// ---- Helpers of the checks.

TEST(GuideValidatorTest, UTCOffsetTestJudgesOnlyTheShapeOfTheSecondPiece) {
    // The text is split at spaces, with runs of spaces counting as one, and must give exactly two
    // pieces, the second a sign and four digits. The first piece is not examined, so "anything
    // +1234" passes. A tab does not separate, and "+00:00" fails although parseTime accepts
    // offsets with a colon. Length is counted in characters and not bytes, or the Arabic-Indic
    // digits could not pass.
    const std::vector<std::pair<std::string, bool>> cases{
        {"20240101120000 +0000", true},
        {"  20240101120000   -0530  ", true},
        {"anything +1234", true},
        {"20240101120000 +٠١٠٠", true}, // Arabic-Indic digits are numbers too
        {"20240101120000", false},
        {"20240101120000+0000", false},
        {"20240101120000 +00:00", false},
        {"20240101120000 Z", false},
        {"20240101120000 +000", false},
        {"20240101120000 0000+", false},
        {"20240101120000\t+0000", false},
        {"20240101120000 +0000 x", false},
        {"20240101120000 +00٠١٠", false},
        {"20240101120000 +0é00", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(hasUTCOffset(text), expected) << text;
    }
}

TEST(GuideValidatorTest, FindsTheFirstElementOutOfChildOrder) {
    using Order = std::vector<std::string>;
    // The element reported is the one that comes too late, not the one it should have preceded:
    // desc before title yields "title". Repeats are allowed, and names without a place in the
    // order, such as live and lcn, are passed over. With several offenders the first wins, so
    // "episode-num, date, category" yields "date".
    const std::vector<std::pair<Order, std::optional<std::string>>> cases{
        {{}, std::nullopt},
        {{"title", "sub-title", "desc", "date", "category", "episode-num", "previously-shown"}, std::nullopt},
        {{"title", "title", "desc", "desc"}, std::nullopt},
        {{"desc", "title"}, "title"},
        {{"title", "rating", "icon"}, "icon"},
        {{"title", "credits", "actor", "director", "date"}, std::nullopt},
        {{"title", "live", "lcn", "desc"}, std::nullopt},
        {{"episode-num", "date", "category"}, "date"},
    };
    for (const auto& [order, expected] : cases) {
        EXPECT_EQ(firstOutOfOrderElement(order), expected) << fmt::format("{}", fmt::join(order, ","));
    }
}

TEST(GuideValidatorTest, ReadsPlaylistIDsFromEXTINFLines) {
    using IDs = std::unordered_set<std::string>;
    // Only lines starting with #EXTINF in capitals are read, which leaves out the header and its
    // url-tvg. A tvg-id wins over a channel-id even when empty, and then the line gives no id;
    // channel-id is used only if tvg-id is absent. A value runs to its closing quote, commas
    // included, so "5,Unclosed" is an id, while a value with no closing quote gives nothing.
    const std::vector<std::pair<std::string, IDs>> cases{
        {"#EXTM3U url-tvg=\"http://h/xmltv.xml\"\n"
         "#EXTINF:-1 channel-id=\"100\" tvg-id=\"100\" tvg-name=\"A\",A\nhttp://h/auto/v100\n"
         "#EXTINF:-1 channel-id=\"5\",B\nhttp://h/auto/v5\n",
         {"100", "5"}},
        {"#EXTINF:-1 tvg-id=\"\" channel-id=\"5\",Empty tvg-id\n", {}},
        {"#EXTINF:-1 channel-id=\"5\",No tvg-id\n", {"5"}},
        {"#extinf:-1 tvg-id=\"5\",Lower case\n", {}},
        {"#EXTINF:-1 tvg-id=\"5,No closing quote\n", {}},
        {"#EXTINF:-1 tvg-id=\"5,Unclosed\" channel-id=\"6\"\n", {"5,Unclosed"}},
        {"#EXTINF:-1 tvg-id=\"7\",CRLF\r\nhttp://h/\r\n", {"7"}},
        {"http://h/auto/v1 tvg-id=\"1\"\n\n\n", {}},
        {"", {}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(playlistIDs(text), expected) << text;
    }
}

// ---- The rules, over small guides.

struct Expected {
    std::string rule;
    // How many times the rule was broken. For overlaps this counts neighbours: programmes X, Y, X
    // at hour 0 followed by Z, X at hour 1, each an hour long, give 3, for Y, the second X and the
    // last X. Z starts exactly where its predecessor stops and is not counted.
    std::int64_t count;
    // Missing for guide.coverage, which names no example. Where channel ids are sampled, the
    // lowest is expected: with b declared before a and neither having listings, the sample is "a".
    // For overlaps, gaps and repeats it is the channel and the title of the later programme, as in
    // "c @ B".
    std::optional<std::string> sample;
};

struct Figures {
    // Distinct declared ids, the empty one included: a channel without id, three declarations of x
    // and one of m make 3.
    std::int64_t channels = 0;
    // Counts programmes of undeclared channels and those without usable times as well.
    std::int64_t programmes = 0;
    // Channels whose listings reach beyond now. A last programme that ends exactly at now does not
    // count.
    std::int64_t withFutureListings = 0;
    // The smallest forward coverage among the declared channels, and 0 as soon as one of them has
    // no listings. A channel's coverage ends with the programme that starts last, not the one that
    // stops last: with one programme from hour 0 to 30 and another from hour 1 to 2, it is 2.0.
    double minimumHours = 0.0;
};

struct GuideCase {
    // Becomes part of the test name, so it must be unique and use only letters, digits and
    // underscores.
    std::string name;
    std::string guide;
    // No playlist and an empty one differ: without one the playlist rules are skipped, while an
    // empty one leaves every guide channel reported as guide-only.
    std::optional<std::string> playlist;
    // Coverage below this raises guide.coverage, and meeting it exactly does not. Cases that are
    // about other rules pass 0, which coverage cannot fall below. A guide without channels raises
    // no coverage finding even at 24.
    double expectedHours;
    std::vector<Expected> findings;
    Figures figures;
};

// Found by googletest through the argument's namespace; without it a failing case would be printed
// as raw bytes.
void PrintTo(const GuideCase& c, std::ostream* out) {
    *out << c.name;
}

class GuideRulesTest : public testing::TestWithParam<GuideCase> {};

// The report of the guide fed a piece of `pieceBytes` at a time.
Report streamed(std::string_view guide, std::size_t pieceBytes, std::optional<std::string_view> playlist,
                double expectedHours) {
    // The piece size must not be 0, or the loop would never advance. The last substr is cut to
    // what remains. For an empty guide feed is never called, and finish alone has to report that
    // no element was found.
    StreamValidation validation;
    for (std::size_t at = 0; at < guide.size(); at += pieceBytes) {
        validation.feed(guide.substr(at, pieceBytes));
    }
    return validation.finish(playlist, now, expectedHours);
}

// Checks that a guide fed in pieces, however cut, is judged as the whole document is.
void expectStreamedLikeWhole(std::string_view guide, std::optional<std::string_view> playlist,
                             double expectedHours) {
    const Report whole = validate(guide, playlist, now, expectedHours);
    // Pieces of one byte cut inside tags, entities, line breaks and multi-byte characters; 2 and 7
    // move the cuts around, and 4096 takes a small guide in one go.
    for (const std::size_t pieceBytes : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}}) {
        EXPECT_EQ(streamed(guide, pieceBytes, playlist, expectedHours), whole) << "pieces of " << pieceBytes;
    }
}

TEST_P(GuideRulesTest, AGuideFedInPiecesIsJudgedAsTheWholeDocument) {
    const GuideCase& c = GetParam();
    // The views borrow from the parameter, which outlives the test body.
    expectStreamedLikeWhole(c.guide, c.playlist ? std::optional<std::string_view>(*c.playlist) : std::nullopt,
                            c.expectedHours);
}

// Flattens each finding to one line so that a failure shows the two lists side by side. Severity
// and message are left out here and pinned by EveryRuleFiringGivesEveryMessageInOrder. The lists
// are compared in order, so each case must name its findings as the report sorts them.
TEST_P(GuideRulesTest, ReportsTheExpectedFindingsAndFigures) {
    const GuideCase& c = GetParam();
    const Report report =
        validate(c.guide, c.playlist ? std::optional<std::string_view>(*c.playlist) : std::nullopt, now,
                 c.expectedHours);
    std::vector<std::string> actual;
    for (const auto& finding : report.findings) {
        actual.push_back(
            fmt::format("{} {} {}", finding.rule, finding.count, finding.sample.value_or("<none>")));
    }
    std::vector<std::string> expected;
    for (const auto& finding : c.findings) {
        expected.push_back(
            fmt::format("{} {} {}", finding.rule, finding.count, finding.sample.value_or("<none>")));
    }
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(report.channelCount, c.figures.channels);
    EXPECT_EQ(report.programmeCount, c.figures.programmes);
    EXPECT_EQ(report.channelsWithFutureListings, c.figures.withFutureListings);
    EXPECT_DOUBLE_EQ(report.minimumForwardCoverageHours, c.figures.minimumHours);
}

// Findings are listed by severity, errors first, and by rule name within a severity. One cause may
// fire several rules: a programme with stop equal to start raises stop-before-start, yet still
// takes part in the overlap check and sets the coverage. Programmes without a usable start and
// stop stay out of those checks, as do undeclared channels. Only start times are judged for a
// missing offset: two programmes whose stops also lack one give a count of 2. Missing and blank
// titles count as the same title when looking for repeats.
const std::vector<GuideCase> guideCases{
    {"EmptyGuide", "", std::nullopt, 24, {{"xml.malformed", 1, "line 1"}}, {}},
    {"EmptyTvElement", "<tv/>", std::nullopt, 24, {}, {}},
    {"EmptyTvElementWithPlaylist",
     "<tv></tv>",
     "#EXTM3U\n#EXTINF:-1 tvg-id=\"7\",Seven\nhttp://h/auto/v7\n",
     24,
     {{"playlist.unmatched-tvg-id", 1, "7"}},
     {}},
    {"ProgrammesOfUndeclaredChannels",
     tv(repeated(airing("b", 0, hour, "B"), 2) + repeated(airing("a", 0, hour, "A"), 5)),
     std::nullopt,
     24,
     {{"programme.orphan-channel", 7, "a"}},
     {0, 7, 0, 0.0}},
    {"StopEqualToStartStillEntersTheTimeline",
     tv(channel("c") + airing("c", 0, 30 * hour, "A") + airing("c", 10 * hour, 10 * hour, "B")),
     std::nullopt,
     24,
     {{"programme.stop-before-start", 1, "c"},
      {"guide.coverage", 1, std::nullopt},
      {"programme.overlap", 1, "c @ B"}},
     {1, 2, 1, 10.0}},
    {"NeighboursThatMeetExactly",
     tv(channel("c") + airing("c", 0, hour, "A") + airing("c", hour, 2 * hour, "B")),
     std::nullopt,
     0,
     {},
     {1, 2, 1, 2.0}},
    {"NeighboursOneSecondApart",
     tv(channel("c") + airing("c", 0, hour, "A") + airing("c", hour + 1, 2 * hour, "B")),
     std::nullopt,
     0,
     {{"programme.gap", 1, "c @ B"}},
     {1, 2, 1, 2.0}},
    {"NeighboursOverlappingByOneSecond",
     tv(channel("c") + airing("c", 0, hour, "A") + airing("c", hour - 1, 2 * hour, "B")),
     std::nullopt,
     0,
     {{"programme.overlap", 1, "c @ B"}},
     {1, 2, 1, 2.0}},
    {"NeighboursSortedByStartNotByDocumentOrder",
     tv(channel("c") + airing("c", hour, 2 * hour, "B") + airing("c", 0, hour, "A")),
     std::nullopt,
     0,
     {},
     {1, 2, 1, 2.0}},
    {"ThreeRepeatsOfOneProgramme",
     tv(channel("c") + repeated(airing("c", 0, hour, "Same"), 3)),
     std::nullopt,
     0,
     {{"programme.duplicate", 2, "c @ Same"}, {"programme.overlap", 2, "c @ Same"}},
     {1, 3, 1, 1.0}},
    {"SameStartDifferentTitleIsNoRepeat",
     tv(channel("c") + airing("c", 0, hour, "One") + airing("c", 0, hour, "Two")),
     std::nullopt,
     0,
     {{"programme.overlap", 1, "c @ Two"}},
     {1, 2, 1, 1.0}},
    {"ListingsEndingExactlyNow",
     tv(channel("c") + airing("c", -2 * hour, -hour, "A") + airing("c", -hour, 0, "B")),
     std::nullopt,
     24,
     {{"guide.coverage", 1, std::nullopt}},
     {1, 2, 0, 0.0}},
    {"ProgrammesWithoutStop",
     tv(channel("c") + "<programme start=\"" + stamp(0) + "\" channel=\"c\"><title>A</title></programme>" +
        "<programme start=\"" + stamp(hour) + "\" channel=\"c\"><title>B</title></programme>"),
     std::nullopt,
     24,
     {{"programme.missing-time", 2, stamp(0)},
      {"channel.no-programmes", 1, "c"},
      {"guide.coverage", 1, std::nullopt}},
     {1, 2, 0, 0.0}},
    {"ProgrammeWithoutStartAttribute",
     tv(channel("c") + "<programme stop=\"" + stamp(hour) + "\" channel=\"c\"><title>A</title></programme>"),
     std::nullopt,
     0,
     {{"programme.missing-time", 1, ""}, {"programme.no-timezone", 1, ""}, {"channel.no-programmes", 1, "c"}},
     {1, 1, 0, 0.0}},
    {"ThinnestOfTwoChannels",
     tv(channel("x") + channel("y") + airing("x", 0, 30 * hour, "Long") + airing("y", 0, 10 * hour, "Short")),
     std::nullopt,
     24,
     {{"guide.coverage", 1, std::nullopt}},
     {2, 2, 2, 10.0}},
    {"CoverageMeetingTheExpectation",
     tv(channel("x") + airing("x", 0, 24 * hour, "Day")),
     std::nullopt,
     24,
     {},
     {1, 1, 1, 24.0}},
    {"CoverageEndsWithTheLatestStartingProgramme",
     tv(channel("c") + airing("c", 0, 30 * hour, "Long") + airing("c", hour, 2 * hour, "Inside")),
     std::nullopt,
     24,
     {{"guide.coverage", 1, std::nullopt}, {"programme.overlap", 1, "c @ Inside"}},
     {1, 2, 1, 2.0}},
    {"ExtensionElementsAreAdviceOnly",
     tv("<channel id=\"1\"><display-name>A</display-name><lcn>1</lcn></channel>\n"
        "<channel id=\"2\"><display-name>B</display-name><lcn>2</lcn></channel>\n" +
        airing("1", 0, hour, "A") + airing("2", 0, hour, "B")),
     std::nullopt,
     0,
     {{"xmltv.extension-element", 1, "<lcn>"}},
     {2, 2, 2, 1.0}},
    {"ChannelsWithoutIDOrRepeatedOrNameless",
     tv("<channel><display-name>No id</display-name></channel>\n" + repeated(channel("x"), 3) +
        "<channel id=\"m\"/>\n"),
     std::nullopt,
     0,
     {{"channel.duplicate-id", 1, "x"}, {"channel.missing-name", 1, "m"}, {"channel.no-programmes", 3, ""}},
     {3, 0, 0, 0.0}},
    {"ChannelsWithoutListingsSampleTheLowestID",
     tv(channel("b") + channel("a") + channel("c") + airing("c", 0, hour, "C")),
     std::nullopt,
     0,
     {{"channel.no-programmes", 2, "a"}},
     {3, 1, 1, 0.0}},
    {"UndeclaredChannelsStayOutOfTheTimelineChecks",
     tv(channel("c") + airing("c", 0, hour, "C") + repeated(airing("u", 0, hour, "Same"), 2)),
     std::nullopt,
     0,
     {{"programme.orphan-channel", 2, "u"}},
     {1, 3, 1, 1.0}},
    {"BlankTitle",
     tv(channel("c") + airing("c", 0, hour, "A") + airing("c", hour, 2 * hour, " \n\t ")),
     std::nullopt,
     0,
     {{"programme.missing-title", 1, "c"}},
     {1, 2, 1, 2.0}},
    {"TimestampsWithoutOffsetAreReadAsUTC",
     tv(channel("c") + programme("c", "20240101120000", "20240101130000", "A") +
        programme("c", "20240101130000 +00:00", "20240101140000", "B")),
     std::nullopt,
     0,
     {{"programme.no-timezone", 2, "20240101120000"}},
     {1, 2, 1, 2.0}},
    {"IconNestedInRatingBreaksChildOrder",
     tv(channel("c") + "<programme start=\"" + stamp(0) + "\" stop=\"" + stamp(hour) +
        "\" channel=\"c\"><title>A</title><rating><value>PG</value><icon src=\"i\"/></rating></programme>"),
     std::nullopt,
     0,
     {{"programme.child-order", 1, "<icon> on channel c"}},
     {1, 1, 1, 1.0}},
    {"ChildOrderIsJudgedAfreshInEachProgramme",
     tv(channel("c") + channel("d") +
        airingWith("c", 0, hour, "<title>A</title><rating><value>PG</value></rating>") +
        airingWith("d", hour, 2 * hour, "<title>B</title><desc>x</desc>") +
        airingWith("d", 2 * hour, 3 * hour, "<desc>y</desc><title>C</title><icon src=\"i\"/>") +
        airingWith("c", hour, 2 * hour, "<title>D</title><category>k</category><date>2020</date>")),
     std::nullopt,
     0,
     {{"programme.child-order", 2, "<title> on channel d"}},
     {2, 4, 2, 2.0}},
    {"ProgrammeOpenedInsideATitleTakesTheTextThatFollows",
     tv(channel("b") + "<programme channel=\"a\"><title>A<programme start=\"" + stamp(0) + "\" stop=\"" +
        stamp(hour) + "\" channel=\"b\">B</programme></title></programme>\n"),
     std::nullopt,
     0,
     {},
     {1, 1, 1, 1.0}},
    {"ChannelsInterleavedProgrammeByProgramme",
     tv(channel("a") + channel("b") + airing("a", 0, hour, "b") + airing("ghost", 0, hour, "G") +
        airing("b", 0, 2 * hour, "a") + airing("a", hour, 2 * hour, "A") +
        airing("b", 2 * hour, 3 * hour, "B") + airing("ghost", hour, 2 * hour, "G")),
     std::nullopt,
     0,
     {{"programme.orphan-channel", 2, "ghost"}},
     {2, 6, 2, 2.0}},
    {"RepeatAtOneStartAmongOtherTitles",
     tv(channel("c") + airing("c", 0, hour, "X") + airing("c", 0, hour, "Y") +
        airing("c", hour, 2 * hour, "Z") + airing("c", 0, hour, "X") + airing("c", hour, 2 * hour, "X")),
     std::nullopt,
     0,
     {{"programme.duplicate", 1, "c @ X"}, {"programme.overlap", 3, "c @ Y"}},
     {1, 5, 1, 2.0}},
    {"MissingAndEmptyTitlesAtOneStartAreRepeats",
     tv(channel("c") + airingWith("c", 0, hour, "") + airing("c", 0, hour, " ")),
     std::nullopt,
     0,
     {{"programme.missing-title", 2, "c"},
      {"programme.duplicate", 1, "c @ "},
      {"programme.overlap", 1, "c @ "}},
     {1, 2, 1, 1.0}},
    {"StartSamplesAreTheFirstOfEachKindAsWritten",
     tv(channel("c") + programme("c", " 20240101120000 ", stamp(hour), "A") + "<programme start=\"" +
        stamp(hour) + "\" channel=\"c\"><title>B</title></programme>\n" +
        "<programme start=\"20240101140000\" channel=\"c\"><title>C</title></programme>\n"),
     std::nullopt,
     0,
     {{"programme.missing-time", 2, stamp(hour)}, {"programme.no-timezone", 2, " 20240101120000 "}},
     {1, 3, 1, 1.0}},
    {"PlaylistMissingAGuideChannel",
     tv(channel("a") + channel("b") + airing("a", 0, hour, "A") + airing("b", 0, hour, "B")),
     "#EXTM3U\n#EXTINF:-1 channel-id=\"b\",B\nhttp://h/auto/vb\n",
     0,
     {{"playlist.guide-only-channel", 1, "a"}},
     {2, 2, 2, 1.0}},
    {"PlaylistWithoutEntries",
     tv(channel("b") + channel("a") + airing("a", 0, hour, "A") + airing("b", 0, hour, "B")),
     "",
     0,
     {{"playlist.guide-only-channel", 2, "a"}},
     {2, 2, 2, 1.0}},
    {"PlaylistIDsWithoutGuideChannel",
     tv(channel("a") + airing("a", 0, hour, "A")),
     "#EXTM3U\n#EXTINF:-1 tvg-id=\"a\",A\nu\n#EXTINF:-1 tvg-id=\"z\",Z\nu\n#EXTINF:-1 tvg-id=\"q\",Q\nu\n",
     0,
     {{"playlist.unmatched-tvg-id", 2, "q"}},
     {1, 1, 1, 1.0}},
};

INSTANTIATE_TEST_SUITE_P(Guides, GuideRulesTest, testing::ValuesIn(guideCases),
                         [](const testing::TestParamInfo<GuideCase>& info) { return info.param.name; });

// One guide that breaks every rule after the parse: the order of the findings and every message.
TEST(GuideValidatorTest, EveryRuleFiringGivesEveryMessageInOrder) {
    // Each part is there for a rule. The two News programmes are a repeat and an overlap, and Film
    // starts an hour after they end, which is the gap. Late starts exactly when Film stops and
    // adds only the child order. On channel d, Still ends where it begins, Naive has no offset,
    // the empty element has no title and Open end no stop. Channel n has neither name nor
    // listings.
    const std::string guide = tv(
        "<channel id=\"a\"><display-name>A</display-name><lcn>1</lcn></channel>\n" + channel("d") +
        channel("d") + "<channel id=\"n\"></channel>\n" + airing("a", 0, hour, "News") +
        airing("a", 0, hour, "News") + airing("a", 2 * hour, 3 * hour, "Film") +
        airing("ghost", 0, hour, "Ghost") + airing("d", 0, 0, "Still") +
        programme("d", "20240101120000", stamp(hour), "Naive") + "<programme start=\"" + stamp(hour) +
        "\" stop=\"" + stamp(2 * hour) + "\" channel=\"d\"/>\n" + "<programme start=\"" + stamp(3 * hour) +
        "\" channel=\"d\"><title>Open end</title></programme>\n" + "<programme start=\"" + stamp(3 * hour) +
        "\" stop=\"" + stamp(4 * hour) + "\" channel=\"a\"><desc>D</desc><title>Late</title></programme>\n");
    // Lists d and n but not a, which makes a the guide-only channel, and zz, which the guide does
    // not declare.
    const std::string playlist = "#EXTM3U\n#EXTINF:-1 tvg-id=\"d\",D\nhttp://h/auto/vd\n"
                                 "#EXTINF:-1 tvg-id=\"n\",N\nhttp://h/auto/vn\n"
                                 "#EXTINF:-1 tvg-id=\"zz\",Z\nhttp://h/auto/vzz\n";

    const Report report = validate(guide, std::optional<std::string_view>(playlist), now, 24);

    // The nine errors come first, then the five warnings, then the two infos, each group sorted by
    // rule name. All counts are 1, so this test cannot show whether a total adds up counts or
    // findings; the JSON test does.
    const std::vector<Finding> expected{
        {Severity::error, "channel.duplicate-id",
         "1 channel id(s) declared more than once — clients keep one and drop the rest (e.g. d).", 1, "d"},
        {Severity::error, "channel.missing-name",
         "1 channel(s) have no <display-name>; the DTD requires at least one.", 1, "n"},
        {Severity::error, "playlist.unmatched-tvg-id",
         "1 playlist channel(s) have a tvg-id with no matching <channel id> (e.g. \"zz\") — those channels "
         "import "
         "with no guide.",
         1, "zz"},
        {Severity::error, "programme.child-order",
         "1 programme(s) list children out of DTD order (e.g. <title> on channel a) — Plex silently discards "
         "those.",
         1, "<title> on channel a"},
        {Severity::error, "programme.missing-time",
         "1 programme(s) have a missing or unparseable start/stop (e.g. \"20240101150000 +0000\").", 1,
         "20240101150000 +0000"},
        {Severity::error, "programme.missing-title", "1 programme(s) have no <title> (e.g. on channel d).", 1,
         "d"},
        {Severity::error, "programme.no-timezone",
         "1 timestamp(s) carry no UTC offset (e.g. \"20240101120000\") — every client guesses a different "
         "zone.",
         1, "20240101120000"},
        {Severity::error, "programme.orphan-channel",
         "1 programme(s) reference a channel that is not declared (e.g. \"ghost\") — every one is discarded "
         "on "
         "import.",
         1, "ghost"},
        {Severity::error, "programme.stop-before-start",
         "1 programme(s) end before they begin (e.g. on channel d).", 1, "d"},
        {Severity::warning, "channel.no-programmes",
         "1 channel(s) have no listings at all (e.g. n) — they appear in the lineup and are blank in the "
         "guide.",
         1, "n"},
        {Severity::warning, "guide.coverage",
         "Thinnest channel has only 0.0h of listings ahead (expected 24h).", 1, std::nullopt},
        {Severity::warning, "programme.duplicate",
         "1 duplicate programme(s) — same channel, same start, same title (e.g. a @ News).", 1, "a @ News"},
        {Severity::warning, "programme.gap",
         "1 gap(s) between consecutive programmes (e.g. a @ Film) — Plex shows dead air where a channel has "
         "holes.",
         1, "a @ Film"},
        {Severity::warning, "programme.overlap",
         "1 overlapping programme(s) (e.g. a @ News) — guide grids render these unpredictably.", 1,
         "a @ News"},
        {Severity::info, "playlist.guide-only-channel",
         "1 guide channel(s) are not in the playlist (e.g. a).", 1, "a"},
        {Severity::info, "xmltv.extension-element",
         "1 non-DTD element(s) present (<lcn>). Targets read these; tv_validate_file will not. Turn on "
         "Strict "
         "XMLTV to drop them.",
         1, "<lcn>"},
    };
    // Stops the test on a length mismatch, since the loop below indexes both lists.
    ASSERT_EQ(report.findings.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(report.findings[i], expected[i]) << i << ": " << report.findings[i].message;
    }
    // Three distinct ids: a, d and n, with the repeated d counted once.
    EXPECT_EQ(report.channelCount, 3);
    EXPECT_EQ(report.programmeCount, 9);
    // Channels a and d; n has no listings, which is also why the minimum below is 0.
    EXPECT_EQ(report.channelsWithFutureListings, 2);
    EXPECT_EQ(report.minimumForwardCoverageHours, 0.0);
    EXPECT_EQ(report.errorCount(), 9);
    EXPECT_EQ(report.warningCount(), 5);
    EXPECT_FALSE(report.passes());
}

// A missing sample leaves "(e.g. )" with nothing filled in, and a message without a place for a
// sample ignores the one it is given. Counts are written without digit grouping. Actual coverage
// is rounded to one decimal and the expectation to a whole number, so 9.96 and 23.5 read 10.0h and
// 24h, and 0.04 against 0.4 reads 0.0h and 0h.
TEST(GuideValidatorTest, MessagesFillInCountAndSample) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {Message::programmeGap(12, std::nullopt),
         "12 gap(s) between consecutive programmes (e.g. ) — Plex shows dead air where a channel has holes."},
        {Message::channelMissingName(3, "ignored"),
         "3 channel(s) have no <display-name>; the DTD requires at least one."},
        {Message::playlistGuideOnlyChannel(1234567, "100"),
         "1234567 guide channel(s) are not in the playlist (e.g. 100)."},
        {Message::xmlMalformed(std::nullopt), "The guide is not well-formed XML: unknown parse error"},
        {Message::xmlEncoding(), "The guide is not valid UTF-8, so no client can parse it."},
        {Message::guideCoverage(10.0, 24.0),
         "Thinnest channel has only 10.0h of listings ahead (expected 24h)."},
        {Message::guideCoverage(9.96, 23.5),
         "Thinnest channel has only 10.0h of listings ahead (expected 24h)."},
        {Message::guideCoverage(0.04, 0.4),
         "Thinnest channel has only 0.0h of listings ahead (expected 0h)."},
    };
    for (const auto& [actual, expected] : cases) {
        EXPECT_EQ(actual, expected);
    }
}

// ---- Guides that are not XML, or hostile.

// Judged whole, and in pieces to the same effect.
Report check(std::string_view guide) {
    // Small guides are streamed at all four piece sizes. From 100,000 bytes on, one streamed run
    // with pieces of 64 KiB is made instead, because feeding millions of single bytes would slow
    // the tests down. The report returned comes from the whole document, judged without a playlist
    // and against 24 hours.
    if (guide.size() < 100'000) {
        expectStreamedLikeWhole(guide, std::nullopt, 24);
    } else {
        EXPECT_EQ(streamed(guide, 64 * 1024, std::nullopt, 24), validate(guide, std::nullopt, now, 24));
    }
    return validate(guide, std::nullopt, now, 24);
}

void expectOnlyMalformed(const Report& report, std::string_view description, std::string_view line) {
    // Inside a helper this only returns from the helper; the calling test goes on, but the index
    // below is never reached with an empty list.
    ASSERT_EQ(report.findings.size(), 1u);
    const Finding& finding = report.findings[0];
    EXPECT_EQ(finding.severity, Severity::error);
    EXPECT_EQ(finding.rule, "xml.malformed");
    EXPECT_EQ(finding.message, "The guide is not well-formed XML: " + std::string(description));
    EXPECT_EQ(finding.count, 1);
    EXPECT_EQ(finding.sample, std::string(line));
    // All figures must be zero: whatever was parsed ahead of the failure is discarded and does not
    // show up in the report.
    EXPECT_EQ(report, (Report{report.findings, 0, 0, 0, 0.0}));
    EXPECT_FALSE(report.passes());
}

TEST(GuideValidatorTest, EmptyGuideIsNotWellFormed) {
    expectOnlyMalformed(check(""), "no element found", "line 1");
}

TEST(GuideValidatorTest, ReportsTheLineWhereParsingStopped) {
    expectOnlyMalformed(check("<tv>\n<channel id=\"a\">\n<display-name>A</display-name>\n</tv>"),
                        "mismatched tag", "line 4");
    expectOnlyMalformed(check("<tv/>\n<tv/>"), "junk after document element", "line 2");
    // The length of 10 is needed because the text holds a NUL byte, at which a plain literal would
    // end.
    expectOnlyMalformed(check(std::string("<tv>\0</tv>", 10)), "not well-formed (invalid token)", "line 1");
}

TEST(GuideValidatorTest, EveryTruncationOfAGuideIsReportedMalformed) {
    // Holds an entity, a comment, a CDATA section and attributes, so that the cuts land inside
    // each kind of markup.
    const std::string guide =
        tv(channel("c") + airing("c", 0, hour, "Tom &amp; Jerry") + "<!-- note -->\n<programme start=\"" +
           stamp(hour) + "\" stop=\"" + stamp(2 * hour) +
           "\" channel=\"c\"><title><![CDATA[x]]></title></programme>\n");
    // The uncut guide may have findings of its own, but must not be malformed; otherwise the loop
    // below would prove nothing about truncation.
    ASSERT_TRUE(check(guide).findings.empty() || check(guide).findings[0].rule != "xml.malformed");
    // Runs up to one byte short of the full size, so even a missing final ">" has to be noticed.
    for (std::size_t length = 0; length < guide.size(); ++length) {
        const Report report = check(std::string_view(guide).substr(0, length));
        ASSERT_EQ(report.findings.size(), 1u) << length;
        EXPECT_EQ(report.findings[0].rule, "xml.malformed") << length;
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix "line ".
        EXPECT_EQ(report.findings[0].sample.value_or("").rfind("line ", 0), 0u) << length;
        EXPECT_EQ(report.programmeCount, 0) << length;
    }
}

TEST(GuideValidatorTest, GuideThatIsNotUTF8IsReportedOnce) {
    const std::vector<std::string> broken{
        "\xff",
        "\xc0\xaf",         // overlong "/"
        "\xed\xa0\x80",     // surrogate
        "\xe2\x82",         // cut short
        "\xf4\x90\x80\x80", // above U+10FFFF
        "\x80",
    };
    for (const auto& bytes : broken) {
        // The bytes stand inside a title of an otherwise sound guide, so the encoding is the only
        // possible cause. "A" and "B" around them make sure a sequence cut short meets an ordinary
        // character and not the end of the input.
        const Report report = check(tv(channel("c") + airing("c", 0, hour, "A" + bytes + "B")));
        ASSERT_EQ(report.findings.size(), 1u);
        EXPECT_EQ(report.findings[0],
                  (Finding{Severity::error, "xml.encoding",
                           "The guide is not valid UTF-8, so no client can parse it.", 1, std::nullopt}));
        EXPECT_EQ(report, (Report{report.findings, 0, 0, 0, 0.0}));
    }
    // Broken text wins over a malformed document, wherever each stands.
    for (const std::string& guide : {"<tv></x>\xff"s, "<tv/>\xe2\x82"s, "\xff<tv></x>"s}) {
        const Report report = check(guide);
        ASSERT_EQ(report.findings.size(), 1u) << guide;
        EXPECT_EQ(report.findings[0].rule, "xml.encoding") << guide;
    }
    // Sequences of two, three and four bytes must pass, including when a piece ends in the middle
    // of one. The 30 hours are above the expected 24, so no coverage finding gets in the way.
    const Report valid = check(tv(channel("c") + airing("c", 0, 30 * hour, "Café ☕ 😀")));
    EXPECT_TRUE(valid.findings.empty());
}

TEST(GuideValidatorTest, HugeAttributeIsJudgedLikeAnyOther) {
    // 16,777,216 digits, which the streamed run spreads over more than 250 pieces. The first 14 of
    // them name no real month, so the start is unreadable as a time.
    const std::string huge(16 << 20, '9');
    const Report report = check(tv(channel("c") + programme("c", huge, stamp(hour), "A")));
    ASSERT_EQ(report.programmeCount, 1);
    ASSERT_EQ(report.findings.size(), 4u);
    EXPECT_EQ(report.findings[0].rule, "programme.missing-time");
    // The sample carries the attribute in full, without shortening it.
    EXPECT_EQ(report.findings[0].sample->size(), huge.size());
    EXPECT_EQ(report.findings[1].rule, "programme.no-timezone");
    // The only programme has no usable start, so the channel counts as having no listings, and its
    // coverage is 0 hours.
    EXPECT_EQ(report.findings[2].rule, "channel.no-programmes");
    EXPECT_EQ(report.findings[3].rule, "guide.coverage");
}

TEST(GuideValidatorTest, NestingIsLimitedTo256Levels) {
    // The tv element and 255 levels below it are accepted.
    const std::string deepest = "<tv>" + repeated("<x>", 255) + repeated("</x>", 255) + "</tv>";
    // One finding for 255 elements, as the rule counts distinct names. There is no channel, so
    // coverage adds nothing.
    EXPECT_EQ(check(deepest).findings.size(), 1u);
    EXPECT_EQ(check(deepest).findings[0].rule, "xmltv.extension-element");

    // One level more, the 257th counting tv, crosses the limit, although every tag is properly
    // closed.
    const std::string tooDeep = "<tv>" + repeated("<x>", 256) + repeated("</x>", 256) + "</tv>";
    expectOnlyMalformed(check(tooDeep), "elements nested deeper than 256 levels", "line 1");

    const std::string hostile = "<tv>\n" + repeated("<x>", 1'000'000) + repeated("</x>", 1'000'000) + "</tv>";
    expectOnlyMalformed(check(hostile), "elements nested deeper than 256 levels", "line 2");
}

std::string laughs(const std::string& innermost, const std::string& use) {
    std::string dtd = "<!DOCTYPE tv [\n<!ENTITY l0 \"" + innermost + "\">\n";
    for (int level = 1; level <= 9; ++level) {
        dtd += "<!ENTITY l" + std::to_string(level) + " \"" +
               repeated("&l" + std::to_string(level - 1) + ";", 10) + "\">\n";
    }
    return dtd + "]>\n" + use;
}

TEST(GuideValidatorTest, EntityExpansionBombsAreStopped) {
    // The wording is that of the XML parser, so another parser or a change in its texts would
    // alter this expectation.
    const std::string breached = "limit on input amplification factor (from DTD and entities) breached";
    // Text, elements inside a programme, and an attribute value.
    expectOnlyMalformed(
        check(laughs("lol", "<tv><programme channel=\"c\"><title>&l9;</title></programme></tv>")), breached,
        "line 13");
    expectOnlyMalformed(check(laughs("<x/>", "<tv><programme channel=\"c\">&l9;</programme></tv>")), breached,
                        "line 13");
    expectOnlyMalformed(check(laughs("lol", "<tv><channel id=\"&l9;\"/></tv>")), breached, "line 13");
}

TEST(GuideValidatorTest, DeeplyChainedEntitiesAreRefused) {
    // Each entity refers to the next; expanding them recurses once per level in the parser.
    std::string dtd = "<!DOCTYPE tv [\n";
    // Far above the accepted 1000 declarations, so the refusal comes while the declarations are
    // being read and the chain is never expanded.
    constexpr int levels = 50'000;
    for (int i = 0; i < levels; ++i) {
        // The last entity holds plain text, which ends the chain without a cycle, so a check for
        // recursive entities would not catch it.
        dtd += "<!ENTITY e" + std::to_string(i) + " \"" +
               (i + 1 < levels ? "&e" + std::to_string(i + 1) + ";" : std::string("x")) + "\">\n";
    }
    const Report report =
        check(dtd + "]>\n<tv><channel id=\"&e0;\"><display-name>&e0;</display-name></channel></tv>");
    expectOnlyMalformed(report, "more than 1000 entity declarations", "line 1002");
}

TEST(GuideValidatorTest, DeclaredEntitiesAreExpandedAndExternalOnesNeverRead) {
    // The XML declaration may only stand at the very start of a document, so it is cut from the
    // text tv returns and the DOCTYPE goes first. The first airing lasts 30 hours and the second
    // follows on directly, which keeps coverage, gaps and overlaps out of the findings.
    const std::string guide =
        "<!DOCTYPE tv [\n<!ENTITY show \"Tom &amp; Jerry\">\n"
        "<!ENTITY secret SYSTEM \"file:///etc/passwd\">\n]>\n" +
        tv(channel("c") + airing("c", 0, 30 * hour, "&show;") + airing("c", 30 * hour, 31 * hour, "&secret;"))
            .substr(std::string_view("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n").size());
    const Report report = check(guide);
    ASSERT_EQ(report.findings.size(), 1u);
    // The reference to the external entity adds no text, so the second title is empty and counts
    // as missing. The document itself is still accepted.
    EXPECT_EQ(report.findings[0].rule, "programme.missing-title");
    EXPECT_EQ(report.programmeCount, 2);

    // Parsed a second time into a collector, because a report gives counts and samples but not the
    // titles themselves.
    Collector collector;
    ASSERT_FALSE(parseGuide(guide, collector).has_value());
    EXPECT_EQ(collector.airings().at(0).title, "Tom & Jerry");
    EXPECT_EQ(collector.airings().at(1).title, "");
}

// ---- Report, findings and their JSON form.

TEST(GuideValidatorTest, SeverityRawValuesAndOrder) {
    EXPECT_EQ(severityFromRawValue("error"), Severity::error);
    EXPECT_EQ(severityFromRawValue("warning"), Severity::warning);
    EXPECT_EQ(severityFromRawValue("info"), Severity::info);
    // Names must match exactly: another case or a trailing space is refused and not corrected.
    for (const auto* raw : {"Error", "", "fatal", "info "}) {
        EXPECT_EQ(severityFromRawValue(raw), std::nullopt) << raw;
    }
    EXPECT_EQ(rawValue(Severity::warning), "warning");
    // The declaration order of the severities carries meaning, as a report lists its findings from
    // errors to infos.
    EXPECT_LT(Severity::error, Severity::warning);
    EXPECT_LT(Severity::warning, Severity::info);
}

TEST(GuideValidatorTest, OnlyErrorsFailAGuide) {
    const Finding warning{Severity::warning, "guide.coverage", "m", 1, std::nullopt};
    const Finding info{Severity::info, "xmltv.extension-element", "m", 1, "<lcn>"};
    // An error under a rule that the validator reports as a warning: the verdict follows the
    // severity of the finding, not the name of its rule.
    const Finding error{Severity::error, "programme.gap", "m", 1, "x"};
    EXPECT_TRUE(Report{}.passes());
    EXPECT_TRUE((Report{{warning, info}, 0, 0, 0, 0}).passes());
    const Report failing{{error, warning, info}, 0, 0, 0, 0};
    EXPECT_FALSE(failing.passes());
    EXPECT_EQ(failing.errorCount(), 1);
    EXPECT_EQ(failing.warningCount(), 1);
}

TEST(GuideValidatorTest, EncodesTheReportCompactlyInItsKeyOrder) {
    const Report report{{{Severity::error, "playlist.unmatched-tvg-id", "m/x", 2, "http://h/a"},
                         {Severity::warning, "guide.coverage", "c", 1, std::nullopt}},
                        3,
                        4,
                        1,
                        10.5};
    // A missing sample leaves its key out, slashes are not escaped, and the last three keys are
    // computed from the findings. The errorCount is 1 although the error has a count of 2, so it
    // counts findings and not occurrences.
    EXPECT_EQ(
        jsonText(report),
        R"({"findings":[{"severity":"error","rule":"playlist.unmatched-tvg-id","message":"m/x","count":2,)"
        R"("sample":"http://h/a"},{"severity":"warning","rule":"guide.coverage","message":"c","count":1}],)"
        R"("channelCount":3,"programmeCount":4,"channelsWithFutureListings":1,)"
        R"("minimumForwardCoverageHours":10.5,"errorCount":1,"warningCount":1,"passes":false})");
    // Even an empty report writes all its keys, and the hours keep a decimal part.
    EXPECT_EQ(jsonText(Report{}),
              R"({"findings":[],"channelCount":0,"programmeCount":0,"channelsWithFutureListings":0,)"
              R"("minimumForwardCoverageHours":0.0,"errorCount":0,"warningCount":0,"passes":true})");
}

TEST(GuideValidatorTest, DecodesWhatItEncodes) {
    // Raises many rules at once, so the round trip covers findings with and without a sample, all
    // three severities, and an id with a slash.
    const Report report = validate(tv("<channel id=\"a/b\"><lcn>1</lcn></channel>" +
                                      airing("a/b", 0, hour, "Ça — va") + airing("q", 0, 0, "")),
                                   std::optional<std::string_view>("#EXTINF:-1 tvg-id=\"z\",Z\n"), now, 24);
    ASSERT_GE(report.findings.size(), 5u);
    EXPECT_EQ(reportFromJSON(jsonText(report)), report);

    EXPECT_EQ(reportFromJSON("{}"), Report{});
    // The computed keys are ignored on the way in: five claimed errors and no findings still
    // decode to an empty report. A null list of findings reads as an empty one.
    EXPECT_EQ(reportFromJSON(R"({"errorCount":5,"warningCount":2,"passes":false,"findings":null})"),
              Report{});
    // A null sample is the same as an absent one, and a whole number is accepted for the hours.
    EXPECT_EQ(reportFromJSON(
                  R"({"findings":[{"severity":"info","rule":"r","message":"m","count":3,"sample":null}],)"
                  R"("minimumForwardCoverageHours":7})"),
              (Report{{{Severity::info, "r", "m", 3, std::nullopt}}, 0, 0, 0, 7.0}));
}

// A report may lack any of its own keys, but a finding needs its severity, rule, message and
// count. Types are not converted, so "3" is no count of channels and 1.5 no count of findings, and
// 18446744073709551615 does not fit a signed 64-bit integer. A root that is no object, cut-off
// text and empty text fail with the same exception type.
TEST(GuideValidatorTest, RefusesToDecodeMalformedReports) {
    const std::vector<std::string> cases{
        R"({"findings":[{"severity":"fatal","rule":"r","message":"m","count":1}]})",
        R"({"findings":[{"severity":"Error","rule":"r","message":"m","count":1}]})",
        R"({"findings":[{"rule":"r","message":"m","count":1}]})",
        R"({"findings":[{"severity":"error","message":"m","count":1}]})",
        R"({"findings":[{"severity":"error","rule":"r","count":1}]})",
        R"({"findings":[{"severity":"error","rule":"r","message":"m"}]})",
        R"({"findings":[{"severity":"error","rule":"r","message":"m","count":1.5}]})",
        R"({"findings":[{"severity":"error","rule":"r","message":"m","count":1,"sample":7}]})",
        R"({"findings":{}})",
        R"({"channelCount":"3"})",
        R"({"programmeCount":18446744073709551615})",
        R"({"minimumForwardCoverageHours":"1"})",
        R"([])",
        R"({"findings":[)",
        "",
    };
    for (const auto& text : cases) {
        EXPECT_THROW(reportFromJSON(text), DecodingError) << text;
    }
}

TEST(GuideValidatorTest, PlaylistBytesThatAreNotUTF8StillEncode) {
    // Only the guide is tested for UTF-8, so the playlist raises no encoding finding and its id is
    // reported as unmatched.
    const Report report =
        validate(tv(""), std::optional<std::string_view>("#EXTINF:-1 tvg-id=\"\xff\",X\n"), now, 24);
    ASSERT_EQ(report.findings.size(), 1u);
    // The finding keeps the byte as it was read; it is replaced only when the report is written as
    // JSON.
    EXPECT_EQ(report.findings[0].sample, "\xff");
    // The byte becomes U+FFFD, written here as its three UTF-8 bytes. The search includes the
    // backslashes because the quotes around the id are escaped inside a JSON string.
    EXPECT_NE(jsonText(report).find("(e.g. \\\"\xef\xbf\xbd\\\")"), std::string::npos);
}

} // namespace
} // namespace ondaro::GuideValidator
