/*
 * Exercises the guide splicer from its smallest parts up to a published guide. Text helpers for
 * entities, attributes and dates come first, then parsing into channels and programme entries,
 * then the rebuilding of a programme with its children in a fixed order. On top of these stand the
 * map from guide ids to guide numbers, the fragment that relabels programmes through that map, and
 * the questions about what is airing. Most tests run a table of inputs and expected results, with
 * programmes built by the helpers below and times set around sixPM. Expat, and at the end an
 * outside validator, judge the output independently of the splicer.
 */
#include "core/sources/RemoteGuideSplicer.h"

#include "tests/support/TempDir.h"

#include <expat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace ondaro {
namespace {

using namespace std::string_literals;
namespace Splicer = RemoteGuideSplicer;
using Kind = Splicer::Parsed::ScheduleState::Kind;

// 2026-12-12 18:00:00 UTC
constexpr double sixPM = 1797098400;

Date at(double unix) {
    return dateFromUnixSeconds(unix);
}

// Expat accepts exactly one root element, so a fragment of several programmes must be wrapped in a
// tv element before it is passed here.
bool wellFormed(const std::string& xml) {
    // XML_Parser is itself a pointer type, so the pointer is taken off for unique_ptr, which then
    // frees the parser on return.
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreate("UTF-8"), &XML_ParserFree);
    // The final flag tells expat that no more text follows; without it an element left open would
    // not count as an error.
    return XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
}

std::string programme(const std::string& attributes, const std::string& children) {
    // Nothing is escaped and the attributes are taken as they stand, so a test can pass broken
    // markup or an attribute text that begins with a tab.
    return "<programme " + attributes + ">" + children + "</programme>";
}

// Writes start, stop and channel in this order with single spaces, the usual form of the tag. The
// times are plain text, so malformed ones can be passed too.
std::string timed(const std::string& channel, const std::string& start, const std::string& stop,
                  const std::string& children = "<title>T</title>") {
    return programme("start=\"" + start + "\" stop=\"" + stop + "\" channel=\"" + channel + "\"", children);
}

// The tvg-id is optional because a missing one and an empty one are separate inputs for the
// channel map; the other fields keep their defaults.
RemoteChannelRecord channel(std::string number, std::optional<std::string> tvgID, std::string name) {
    RemoteChannelRecord c;
    c.guideNumber = std::move(number);
    c.tvgId = std::move(tvgID);
    c.name = std::move(name);
    return c;
}

// Entity decoding --------------------------------------------------------------------------------

TEST(RemoteGuideSplicerTest, DecodesTheFourEntitiesInOnePassEach) {
    // The ampersand has to be decoded last. From "&amp;lt;" it would otherwise first make "&lt;"
    // and then "<", where the text really says "&lt;". One pass also means that "&amp;amp;" loses
    // one level and not two. The apostrophe, numeric references and an entity without its
    // semicolon stay as written.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain", "plain"},
        {"&quot;&lt;&gt;&amp;", "\"<>&"},
        {"&amp;lt;", "&lt;"},
        {"&amp;amp;", "&amp;"},
        {"&apos;&#39;&#x27;&nbsp;", "&apos;&#39;&#x27;&nbsp;"},
        {"Tom &amp; Jerry", "Tom & Jerry"},
        {"&amp", "&amp"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(Splicer::decodeEntities(input), expected) << input;
    }
}

// Attributes -------------------------------------------------------------------------------------

TEST(RemoteGuideSplicerTest, ReadsAttributesOnlyInTheirPlainForm) {
    // An empty value and a missing one differ: id="" is found with the value "", while nullopt
    // means that no attribute was recognised.
    struct Case {
        std::string name;
        std::string element;
        std::optional<std::string> value;
        std::string range; // the element text the range covers
    };
    // The name must follow a space or a tab and be followed directly by an equals sign and a
    // double quote, so a line break before it, single quotes or spaces around the sign make it
    // unreadable. The name is looked for up to the first ">", which keeps a child's id from being
    // taken for the channel's.
    const std::vector<Case> cases = {
        {"id", R"(<channel id="a.b">x</channel>)", "a.b", R"(id="a.b")"},
        {"id", "<channel\tid=\"tab\">", "tab", "id=\"tab\""},
        {"id", "<channel\nid=\"nl\">", std::nullopt, ""},
        {"id", "<channel id='single'>", std::nullopt, ""},
        {"id", R"(<channel id = "spaced">)", std::nullopt, ""},
        {"id", R"(<channel id="open)", std::nullopt, ""},
        {"id", R"(<channel xid="no">)", std::nullopt, ""},
        {"id", R"(<channel><x id="child"/></channel>)", std::nullopt, ""},
        {"id", R"(<channel id="">)", "", R"(id="")"},
        {"id", R"(<channel id="A &amp;lt; B">)", "A &lt; B", R"(id="A &amp;lt; B")"},
        // The closing quote is looked for past the start tag's first ">".
        {"id", R"(<channel id="a>b">)", "a>b", R"(id="a>b")"},
        {"src", R"(<icon x="1" src="http://h/l.png" />)", "http://h/l.png", R"(src="http://h/l.png")"},
    };
    for (const auto& c : cases) {
        const auto found = Splicer::attribute(c.name, c.element);
        // Stops the test on a mismatch, so the expected value below is read only when there is
        // one.
        ASSERT_EQ(found.has_value(), c.value.has_value()) << c.element;
        if (found) {
            EXPECT_EQ(found->value, *c.value) << c.element;
            // The range counts bytes of the raw element and covers name, quotes and undecoded
            // value, without the blank before it. In <channel id="a.b"> it runs from 9 to 17.
            // Relabelling replaces such a range, so an offset that is off by one would damage the
            // tag.
            EXPECT_EQ(c.element.substr(found->begin, found->end - found->begin), c.range) << c.element;
        }
    }
}

// Dates ------------------------------------------------------------------------------------------

TEST(RemoteGuideSplicerTest, ReadsOnlyTheExactDateForm) {
    // Fourteen digits, one space, a sign and four digits are required, with nothing before or
    // after. The offset is subtracted: 18:30 +0100 is 17:30 UTC, half an hour before sixPM, and
    // 18:30 -0530 is midnight UTC, six hours after it. A result of -1 is a real time, one second
    // before 1970, and no sign of failure. Days that the month lacks, hour 24, second 60 and an
    // offset of 24 hours or 60 minutes are refused.
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"20261212183000 +0100", 1797096600},
        {"20261212183000 +0000", 1797100200},
        {"20261212183000 -0530", 1797120000},
        {"20240229120000 +0000", 1709208000},
        {"19700101000000 +0000", 0},
        {"19700101005959 +0100", -1},
        {"20261212183000", std::nullopt},
        {"202612121830 +0000", std::nullopt},
        {"20261212183000+0000", std::nullopt},
        {"20261212183000  +0000", std::nullopt},
        {"20261212183000 +00:00", std::nullopt},
        {"20261212183000 0000", std::nullopt},
        {"20261212183000 +000", std::nullopt},
        {"20261212183000 +0000 ", std::nullopt},
        {" 20261212183000 +0000", std::nullopt},
        {"2026121218300a +0000", std::nullopt},
        {"20261312183000 +0000", std::nullopt},
        {"20261200183000 +0000", std::nullopt},
        {"20230229120000 +0000", std::nullopt},
        {"20260431120000 +0000", std::nullopt},
        {"20261212243000 +0000", std::nullopt},
        {"20261212186000 +0000", std::nullopt},
        {"20261212183060 +0000", std::nullopt},
        {"20261212183000 +2400", std::nullopt},
        {"20261212183000 +0060", std::nullopt},
        {"２０２６１２１２１８３０００ +0000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const auto date = Splicer::parseGuideDate(text);
        ASSERT_EQ(date.has_value(), expected.has_value()) << text;
        if (date) {
            // Whole seconds of this size are exact in a double, so the values can be compared
            // without a tolerance.
            EXPECT_EQ(unixSeconds(*date), *expected) << text;
        }
    }
}

// Channels ---------------------------------------------------------------------------------------

TEST(RemoteGuideSplicerTest, IndexesChannelIDsNamesAndIcons) {
    // The channels are chosen to clash: two share a name, one id comes twice, and others have no
    // id, an empty one or one in single quotes.
    const auto parsed = Splicer::parse(R"(<?xml version="1.0"?><tv>
  <channel id="one"><display-name> One &amp; Only
  </display-name><display-name>Shared</display-name><icon src="http://h/one.png"/></channel>
  <channel id="two"><display-name>Shared</display-name><display-name>  </display-name>
    <icon src=""/></channel>
  <channel id="one"><icon src="http://h/one-later.png"/></channel>
  <channel><display-name>Nameless</display-name><icon src="http://h/x.png"/></channel>
  <channel id=""><display-name>Empty id</display-name></channel>
  <channel id='quoted'><display-name>Single</display-name></channel>
</tv>)");
    // A channel without a readable id is left out with its names and icon. An empty id is still an
    // id and is kept.
    EXPECT_EQ(parsed.channelIDs, (std::set<std::string>{"one", "two", ""}));
    // Names are decoded and trimmed, and blank ones skipped. The first channel to use a name keeps
    // it, so "Shared" stays with "one" though "two" uses it too.
    EXPECT_EQ(parsed.displayNames, (std::map<std::string, std::string>{
                                       {"One & Only", "one"}, {"Shared", "one"}, {"Empty id", ""}}));
    // For icons it is the other way round: the later one replaces the earlier. The empty src of
    // "two" leaves no entry.
    EXPECT_EQ(parsed.icons, (std::map<std::string, std::string>{{"one", "http://h/one-later.png"}}));
    EXPECT_TRUE(parsed.entries.empty());
}

TEST(RemoteGuideSplicerTest, SelfClosingChannelRunsToTheNextChannelEnd) {
    // An element is cut from its opening to the next closing channel tag. The first one has none
    // of its own, so its text runs on over the second channel.
    const auto parsed = Splicer::parse(
        R"(<channel id="short"/><channel id="next"><display-name>Next</display-name></channel>)");
    EXPECT_EQ(parsed.channelIDs, (std::set<std::string>{"short"}));
    // The name found in the joined text is credited to the first id, and "next" is not recorded as
    // a channel.
    EXPECT_EQ(parsed.displayNames, (std::map<std::string, std::string>{{"Next", "short"}}));
}

// The text of a small guide with a bit of everything: channels, duplicates, an unclosed element
// at the end, broken UTF-8.
std::string mixedGuide() {
    // Two of the four programmes count: the second repeats the times and channel of the first, and
    // the last has no closing tag.
    return "<?xml version=\"1.0\"?>\n<tv>\n"
           "<channel id=\"a\"><display-name>A &amp; B</display-name><icon src=\"http://l/a.png\"/></channel>\n"s +
           timed("a", "20261212180000 +0000", "20261212190000 +0000",
                 "<title>Caf\xE9</title><desc> d </desc>") +
           "\n" + timed("a", "20261212180000 +0000", "20261212190000 +0000") + "\n" +
           "<channel id=\"b\"><display-name>B</display-name></channel>\n" +
           timed("b", "20261212190000 +0000", "20261212200000 +0000", "<sub-title>S</sub-title>") +
           "\n<programme start=\"20261212200000 +0000\" channel=\"b\"><title>never closed</title>\n</tv>\n";
}

TEST(RemoteGuideSplicerTest, AReaderFedInPiecesReadsWhatParseReads) {
    const std::string text = mixedGuide();
    const auto whole = Splicer::parse(text);
    // Pins down the reference result, as comparing two empty guides would prove nothing.
    ASSERT_EQ(whole.entries.size(), 2u);
    // A piece of one byte puts a boundary inside each tag, entity and multi-byte sequence, and the
    // odd sizes shift the boundaries about. The last size feeds the whole text at once.
    for (const std::size_t pieceBytes :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, text.size()}) {
        // A reader gathers state over its pieces, so each size needs a new one.
        Splicer::Reader reader;
        for (std::size_t at = 0; at < text.size(); at += pieceBytes) {
            // For the last piece substr stops at the end of the text, so the size need not divide
            // the length.
            reader.feed(std::string_view(text).substr(at, pieceBytes));
        }
        const auto parsed = reader.finish();
        EXPECT_EQ(parsed.entries, whole.entries) << pieceBytes;
        EXPECT_EQ(parsed.displayNames, whole.displayNames) << pieceBytes;
        EXPECT_EQ(parsed.channelIDs, whole.channelIDs) << pieceBytes;
        EXPECT_EQ(parsed.icons, whole.icons) << pieceBytes;
    }
}

TEST(RemoteGuideSplicerTest, AReaderKeepsOnlyWhatItsLimitsAllow) {
    // The counts are read after finish, when the reader has dealt with all of the text it was fed.
    const auto read = [](const std::string& text, const Splicer::ReadLimits& limits) {
        Splicer::Reader reader(limits);
        reader.feed(text);
        auto parsed = reader.finish();
        return std::pair(std::move(parsed), reader.counts());
    };
    // The window runs from 18:00 to 20:00. A programme is kept if it overlaps it; touching an edge
    // from outside is not enough.
    Splicer::ReadLimits window;
    window.keepFrom = at(sixPM);
    window.keepUntil = at(sixPM + 7200);
    window.dropImpossibleTimes = true;
    const std::string guide =
        timed("a", "20261212170000 +0000", "20261212180000 +0000") + // ends as the window starts
        timed("a", "20261212173000 +0000", "20261212183000 +0000") + // overlaps its start
        timed("a", "20261212200000 +0000", "20261212210000 +0000") + // starts as it ends
        timed("a", "20261212190000 +0000", "20261212180000 +0000") + // stop before start
        timed("a", "20261212190000 +0000", "20261212190000 +0000") + // zero length
        timed("a", "20261201000000 +0000", "20261231000000 +0000") + // longer than a week
        timed("a", "99991231220000 +0000", "99991231230000 +0000");  // far beyond
    const auto [kept, counts] = read(guide, window);
    ASSERT_EQ(kept.entries.size(), 1u);
    // The survivor is the one from 17:30 to 18:30. Its start lies before the window and is not
    // moved to the window's edge.
    EXPECT_EQ(kept.entries[0].start, at(sixPM - 1800));
    // These are the ones that end at 18:00, start at 20:00 and lie in the year 9999. The last is
    // an ordinary hour, so its distance is all that rules it out.
    EXPECT_EQ(counts.outsideWindow, 3u);
    // These are the ones with a stop before the start, with no length and with thirty days. The
    // thirty days do overlap the window, but such a programme is counted under its times and not
    // twice.
    EXPECT_EQ(counts.impossibleTimes, 3u);

    // A new set of limits with no window, so that sizes alone decide what is kept here.
    Splicer::ReadLimits small;
    small.maxElementBytes = 300;
    small.maxTitleBytes = 4;
    small.maxIconBytes = 10;
    // The description alone has 400 bytes, so the element passes the bound of 300 and is dropped
    // as a whole, not shortened.
    const std::string big = timed("a", "20261212180000 +0000", "20261212190000 +0000",
                                  "<title>T</title><desc>" + std::string(400, 'x') + "</desc>");
    const auto [bounded, cut] =
        read("<channel id=\"a\"><icon src=\"http://l/a-long-address.png\"/></channel>" + big +
                 timed("a", "20261212190000 +0000", "20261212200000 +0000",
                       "<title>\xC3\xA9\xC3\xA9\xC3\xA9</title>"),
             small);
    ASSERT_EQ(bounded.entries.size(), 1u);
    // The title has three characters of two bytes each, and the limit of four bytes leaves room
    // for two of them.
    EXPECT_EQ(Splicer::title(bounded, bounded.entries[0], small.maxTitleBytes),
              "\xC3\xA9\xC3\xA9"); // cut at a character boundary
    // An icon address over the limit is left out altogether, since a shortened address would lead
    // somewhere else.
    EXPECT_TRUE(bounded.icons.empty());
    EXPECT_EQ(cut.overLongElements, 1u);
    // The two are the icon and the title. The over-long element is counted by itself above and
    // adds nothing here.
    EXPECT_EQ(cut.textsCut, 2u);
}

TEST(RemoteGuideSplicerTest, AParsedProgrammeHoldsItsTextsOnceAndCountsWhatItHolds) {
    // A thousand programmes with long descriptions: the parsed form is the guide's shared text and
    // a fixed record per programme, and the count says at least that much.
    std::string guide;
    for (int i = 0; i < 1000; ++i) {
        // Ten channels, each with a hundred programmes a second apart.
        char start[32];
        // The channel is i % 10 and the second is i / 10, so no two programmes share both and none
        // is dropped as a repeat. For i = 999 this gives channel 9 at 18:01:39.
        std::snprintf(start, sizeof start, "2026121218%02d%02d +0000", i / 10 / 60, i / 10 % 60);
        guide += timed("channel-" + std::to_string(i % 10), start, "20261212190000 +0000",
                       "<title>The title of programme " + std::to_string(i) + "</title><desc>" +
                           std::string(400, 'd') + "</desc>");
    }
    const auto parsed = Splicer::parse(guide);
    ASSERT_EQ(parsed.entries.size(), 1000u);
    std::size_t textBytes = 0;
    for (const auto& block : parsed.text) {
        // Capacity is summed rather than size, because the count is about memory held and a block
        // may have room to spare.
        textBytes += block.capacity();
    }
    std::size_t elementBytes = 0;
    for (const auto& entry : parsed.entries) {
        // Measures the programmes as they are written out, with start tags and made children, to
        // compare with what is held.
        elementBytes += parsed.xml(entry).size();
    }
    const std::size_t perEntry = sizeof(Splicer::Parsed::Entry);
    const std::size_t bytes = Splicer::approximateBytes(parsed);
    EXPECT_GE(bytes, textBytes + parsed.entries.size() * perEntry);
    // The blocks, the channel ids and the allocator's share take a little more, but no second copy
    // of a text.
    EXPECT_LE(bytes, textBytes + parsed.entries.size() * (perEntry + 16));
    // Each channel id is held once, not once per programme.
    EXPECT_EQ(parsed.entryChannels.size(), 10u);
    // The start tag and the made date are rebuilt when written, not held.
    EXPECT_LE(textBytes, elementBytes - parsed.entries.size() * 80);
    // Leaving things out must not cost content: title and description are still read back in full
    // from the shared text.
    EXPECT_EQ(Splicer::title(parsed, parsed.entries[7]), "The title of programme 7");
    EXPECT_EQ(Splicer::description(parsed, parsed.entries[7]), std::string(400, 'd'));
}

TEST(RemoteGuideSplicerTest, AnUnclosedElementHoldsNoMoreThanItsBound) {
    // The open element is fed about a million bytes against a bound of 1024, in pieces that are
    // each smaller than the bound. The limit must therefore apply to the sum and not to a single
    // piece.
    Splicer::ReadLimits limits;
    limits.maxElementBytes = 1024;
    Splicer::Reader reader(limits);
    reader.feed("<programme start=\"20261212180000 +0000\" stop=\"20261212190000 +0000\" channel=\"a\">");
    for (int i = 0; i < 1000; ++i) {
        reader.feed(std::string(1000, 'x'));
    }
    // A sound programme follows without the open one being closed. The reader has to give up the
    // long element and find this start tag, or the two would be lost together.
    reader.feed(timed("a", "20261212190000 +0000", "20261212200000 +0000"));
    const auto parsed = reader.finish();
    ASSERT_EQ(parsed.entries.size(), 1u);
    EXPECT_EQ(reader.counts().overLongElements, 1u);
}

TEST(RemoteGuideSplicerTest, EmptyOrForeignTextGivesAnEmptyGuide) {
    // The cut-off tags show that an element counts once it is closed: the open channel does not
    // even leave its id. The s suffix matters for the last text, as it keeps the bytes after the
    // embedded zero.
    for (const std::string& text : {""s, "not xml at all"s, "<tv></tv>"s, "<programme channel=\"a\""s,
                                    "<channel id=\"x\">"s, "\xff\xfe<\x00>"s}) {
        const auto parsed = Splicer::parse(text);
        EXPECT_TRUE(parsed.entries.empty() && parsed.displayNames.empty() && parsed.channelIDs.empty() &&
                    parsed.icons.empty())
            << text;
    }
}

// Programmes -------------------------------------------------------------------------------------

TEST(RemoteGuideSplicerTest, ReadsProgrammesWhereverTheyStand) {
    // Programmes are found before, between and after channels. An empty channel id is accepted,
    // while a time without zone or seconds, or a missing stop, drops the programme.
    const auto parsed = Splicer::parse(
        timed("early", "20261212180000 +0000", "20261212190000 +0000") + "<channel id=\"c\"></channel>" +
        timed("", "20261212180000 +0000", "20261212190000 +0000") +
        timed("no-zone", "20261212180000", "20261212190000 +0000") +
        timed("no-seconds", "202612121800 +0000", "202612121900 +0000") +
        programme(R"(channel="no-stop" start="20261212180000 +0000")", "<title>x</title>") +
        timed("late", "20261212200000 +0100", "20261212190000 +0000"));
    std::vector<std::string> channels;
    for (const auto& e : parsed.entries) {
        channels.push_back(parsed.channelID(e));
    }
    EXPECT_EQ(channels, (std::vector<std::string>{"early", "", "late"}));
    EXPECT_EQ(unixSeconds(parsed.entries[0].start), sixPM);
    EXPECT_EQ(unixSeconds(parsed.entries[0].stop), sixPM + 3600);
    // A stop that is not after the start is kept as written.
    EXPECT_EQ(parsed.entries[2].start, parsed.entries[2].stop);
}

TEST(RemoteGuideSplicerTest, DuplicatesAreJudgedByTheAttributeTexts) {
    // The first two have the same start, stop and channel texts, so the second is dropped though
    // its title differs. The third names the same instants with another offset, and its different
    // text is enough to keep it.
    const auto parsed =
        Splicer::parse(timed("a", "20261212180000 +0000", "20261212190000 +0000", "<title>1</title>") +
                       timed("a", "20261212180000 +0000", "20261212190000 +0000", "<title>2</title>") +
                       timed("a", "20261212190000 +0100", "20261212200000 +0100", "<title>3</title>") +
                       timed("b", "20261212180000 +0000", "20261212190000 +0000", "<title>4</title>"));
    std::vector<std::string> titles;
    for (const auto& e : parsed.entries) {
        titles.push_back(Splicer::title(parsed, e));
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"1", "3", "4"}));
    // Shows that the times really are equal, so the kept programme can't owe its place to a
    // different instant.
    EXPECT_EQ(parsed.entries[0].start, parsed.entries[1].start);
}

TEST(RemoteGuideSplicerTest, TakesTitleAndDescriptionFromTheFirstElements) {
    // The title always has a value, with "Untitled" standing in for a missing one, while a missing
    // description is nullopt.
    struct Case {
        std::string children;
        std::string title;
        std::optional<std::string> desc;
    };
    // The two texts are treated differently: a title keeps its blanks and may be empty, but a
    // description is trimmed, and one of blanks counts as none. Trimming takes the wide space
    // U+3000 as well. Of several elements the first counts whatever its language, and a title that
    // is never closed is no title.
    const std::vector<Case> cases = {
        {R"(<title lang="en">Fish &amp; Chips</title>)", "Fish & Chips", std::nullopt},
        {"<title>Fish &amp; Chips</title>", "Fish & Chips", std::nullopt},
        {"<title></title>", "", std::nullopt},
        {"<desc>only</desc>", "Untitled", "only"},
        {"<title>  spaced  </title>", "  spaced  ", std::nullopt},
        {R"(<title lang="de">Erst</title><title lang="en">First</title>)", "Erst", std::nullopt},
        {"<title>open", "Untitled", std::nullopt},
        {"<title>T</title><desc> \n\t </desc>", "T", std::nullopt},
        {"<title>T</title><desc>\n  Two &amp;lt; three.\n</desc><desc>second</desc>", "T", "Two &lt; three."},
        {"<title>T</title><desc>\u3000wide\u3000</desc>", "T", "wide"},
    };
    for (const auto& c : cases) {
        const auto parsed =
            Splicer::parse(timed("c", "20261212180000 +0000", "20261212190000 +0000", c.children));
        ASSERT_EQ(parsed.entries.size(), 1U) << c.children;
        EXPECT_EQ(Splicer::title(parsed, parsed.entries[0]), c.title) << c.children;
        EXPECT_EQ(Splicer::description(parsed, parsed.entries[0]), c.desc) << c.children;
    }
}

TEST(RemoteGuideSplicerTest, BlankDescriptionLeavesNoDescChild) {
    const auto parsed = Splicer::parse(
        timed("c", "20261212180000 +0000", "20261212190000 +0000", "<title>T</title><desc>   </desc>"));
    ASSERT_EQ(parsed.entries.size(), 1U);
    // Searching without the closing bracket also catches a desc that has attributes or closes
    // itself.
    EXPECT_EQ(parsed.xml(parsed.entries[0]).find("<desc"), std::string::npos);
}

// Rebuilding a programme -------------------------------------------------------------------------

TEST(RemoteGuideSplicerTest, RebuildsProgrammesInTheFixedOrder) {
    // The children come back sorted by rank, each on a new line after six spaces, with the closing
    // tag after four. Equal ranks keep their order, so category B stays before A. Text between the
    // children is dropped, but what a child holds is copied as it stands, line breaks included.
    const std::string head =
        R"(<programme start="20261212183000 +0000" stop="20261212193000 +0000" channel="c">)";
    // Ten digits before the blank reach the hour and no further. They yield neither a date nor a
    // number, although eight would be enough for the day.
    const std::string noDigits = R"(<programme start="2026121218 +0000" channel="c">)";
    // The input is a whole element and the expected text is exact, blanks included, as the output
    // is compared byte for byte.
    struct Case {
        std::string name;
        std::string input;
        std::string expected;
    };
    // Without a date child the first eight start digits make one, but only if some listed child is
    // there to write. A sub-title without an onscreen code also brings a made number: start
    // 202612121830 gives EP20261212.1830. It comes from the start and not from the date, as the
    // case with 1999 shows. An air date is cut to ten characters unless it begins with a month's
    // name. An element that lacks its closing tag or the end of its start tag is returned
    // unchanged.
    const std::vector<Case> cases = {
        {"the stated example", head + R"(
        <title>Show</title><episode-num system="onscreen">S01E02</episode-num>
        <desc>About it.</desc><sub-title>Part</sub-title><star x="1"/></programme>)",
         head + "\n      <title>Show</title>\n      <sub-title>Part</sub-title>\n      <desc>About it.</desc>"
                "\n      <date>20261212</date>"
                "\n      <episode-num system=\"onscreen\">S01E02</episode-num>\n    </programme>"},
        {"an air date is cut to the day and a dd_progid number follows it",
         head +
             R"(<sub-title>S</sub-title><episode-num system="original-air-date"> 2024-03-05 20:00:00	</episode-num></programme>)",
         head + "\n      <sub-title>S</sub-title>\n      <date>20261212</date>"
                "\n      <episode-num system=\"original-air-date\">2024-03-05</episode-num>"
                "\n      <episode-num system=\"dd_progid\">EP20261212.1830</episode-num>\n    </programme>"},
        {"an air date of exactly ten characters stays",
         head +
             R"(<date>2024</date><episode-num system="original-air-date">2024-03-05</episode-num></programme>)",
         head +
             "\n      <date>2024</date>"
             "\n      <episode-num system=\"original-air-date\">2024-03-05</episode-num>\n    </programme>"},
        {"an air date that begins with a month stays",
         head +
             R"(<date>2024</date><episode-num system="original-air-date">March 5, 2024</episode-num></programme>)",
         head + "\n      <date>2024</date>"
                "\n      <episode-num system=\"original-air-date\">March 5, 2024</episode-num>\n    "
                "</programme>"},
        {"another system does not stop the dd_progid number",
         head +
             R"(<sub-title>S</sub-title><episode-num system='xmltv_ns'>0.1.</episode-num><date>1999</date></programme>)",
         head + "\n      <sub-title>S</sub-title>\n      <date>1999</date>"
                "\n      <episode-num system='xmltv_ns'>0.1.</episode-num>"
                "\n      <episode-num system=\"dd_progid\">EP20261212.1830</episode-num>\n    </programme>"},
        {"no sub-title, no synthesized number", head + "<title>T</title></programme>",
         head + "\n      <title>T</title>\n      <date>20261212</date>\n    </programme>"},
        {"too few start digits add nothing", noDigits + "<sub-title>S</sub-title></programme>",
         noDigits + "\n      <sub-title>S</sub-title>\n    </programme>"},
        {"only unlisted children", head + "<star/><Title>x</Title><!-- c --><?pi x?></programme>",
         head + "</programme>"},
        {"equal ranks keep their order",
         head + "<category>B</category><title>T</title><category>A</category><date>1</date></programme>",
         head + "\n      <title>T</title>\n      <date>1</date>\n      <category>B</category>"
                "\n      <category>A</category>\n    </programme>"},
        {"nested text and indentation are kept",
         head + "<credits>\n  <actor>A</actor>\n</credits><date>1</date>stray<title>T</title></programme>",
         head +
             "\n      <title>T</title>\n      <credits>\n  <actor>A</actor>\n</credits>\n      <date>1</date>"
             "\n    </programme>"},
        {"an unclosed child keeps its start tag and later children still close",
         head + "<new><title>T</title><url>u</url><date>1</date></programme>",
         head + "\n      <title>T</title>\n      <date>1</date>\n      <url>u</url>\n      <new>\n    "
                "</programme>"},
        {"an unlisted element hides what it holds",
         head + "<x><title>T</title></x><date>1</date></programme>",
         head + "\n      <date>1</date>\n    </programme>"},
        {"a desc of blanks is dropped", head + "<date>1</date><desc> </desc><desc/></programme>",
         head + "\n      <date>1</date>\n    </programme>"},
        {"no closing tag", head + "<title>T</title>", head + "<title>T</title>"},
        {"no start tag end", "<programme start=\"x\"", "<programme start=\"x\""},
        {"an open start tag", "<programme start=\"x\"</programme>", "<programme start=\"x\"</programme>"},
        // Start digits are counted as characters: eight full-width digits make the day.
        {"numeric characters beyond ASCII",
         "<programme start=\"２０２６１２１２１８３０\"><sub-title>S</sub-title></programme>",
         "<programme start=\"２０２６１２１２１８３０\">\n      <sub-title>S</sub-title>"
         "\n      <date>２０２６１２１２</date>"
         "\n      <episode-num system=\"dd_progid\">EP２０２６１２１２.１８３０</episode-num>\n    "
         "</programme>"},
    };
    for (const auto& c : cases) {
        // Blanks of the output are part of the comparison, so a change of indentation breaks most
        // of the cases here.
        EXPECT_EQ(Splicer::normalizedProgrammeXML(c.input), c.expected) << c.name;
    }
}

TEST(RemoteGuideSplicerTest, ChildOrderHasTheTwentySixNames) {
    const auto& order = Splicer::programmeChildOrder();
    // Ranks count from 0, so with 26 names the last, "image", has rank 25. Adding or moving a name
    // shifts the ranks checked below and changes the order of written programmes.
    EXPECT_EQ(order.size(), 26U);
    const std::vector<std::pair<std::string, int>> ranks = {{"title", 0},        {"desc", 2}, {"date", 4},
                                                            {"episode-num", 13}, {"new", 19}, {"live", 20},
                                                            {"image", 25}};
    for (const auto& [name, rank] : ranks) {
        // The lookup throws for a name that is missing, which fails the test instead of inserting
        // a rank of 0.
        EXPECT_EQ(order.at(name), rank) << name;
    }
}

TEST(RemoteGuideSplicerTest, AParsedProgrammeIsWrittenAsItsRebuiltElement) {
    // The parsed form holds less than the element (its start tag and made children are rebuilt),
    // so every shape of start tag and child must come back byte for byte: as `xml`, and relabelled
    // in a fragment.
    const std::string children = "<title>T</title><sub-title>S</sub-title><desc>D</desc>";
    struct Case {
        std::string name;
        std::string attributes;
        std::string children;
    };
    // Each shape carries something that the two instants alone would not give back. An offset of
    // -0000 means the same time as +0000 but must return with its minus; 18:30 +0530 is 13:00 UTC
    // but must return as 18:30. The order of attributes, an extra one and a tab have to survive as
    // well. The case whose children read like made ones checks that they are neither lost nor
    // doubled.
    const std::vector<Case> cases = {
        {"the usual tag", R"(start="20261212180000 +0000" stop="20261212190000 +0000" channel="c")",
         children},
        {"offsets east and west", R"(start="20261212183000 +0530" stop="20261212110000 -0800" channel="c")",
         children},
        {"a minus zero offset", R"(start="20261212180000 -0000" stop="20261212190000 +0000" channel="c")",
         children},
        {"the largest offsets", R"(start="20261212180000 +2359" stop="20261213180000 -2359" channel="c")",
         children},
        {"the first and last years",
         R"(start="00000101000000 +0100" stop="99991231235959 -0100" channel="c")", children},
        {"a leap day", R"(start="20280229235959 +0000" stop="20280301000000 +0000" channel="c")", children},
        {"an escaped channel id",
         R"(start="20261212180000 +0000" stop="20261212190000 +0000" channel="a&amp;b")", children},
        {"a channel id with a bracket",
         R"(start="20261212180000 +0000" stop="20261212190000 +0000" channel="a>b")", children},
        {"the channel first", R"(channel="c" start="20261212180000 +0000" stop="20261212190000 +0000")",
         children},
        {"another attribute", R"(start="20261212180000 +0000" stop="20261212190000 +0000" channel="c" x="1")",
         children},
        {"a tab", "start=\"20261212180000 +0000\" stop=\"20261212190000 +0000\"\tchannel=\"c\"", children},
        {"no children", R"(start="20261212180000 +0000" stop="20261212190000 +0000" channel="c")", ""},
        {"only dropped children", R"(start="20261212180000 +0000" stop="20261212190000 +0000" channel="c")",
         "<unknown>x</unknown><desc> </desc>"},
        {"children as the made ones read",
         R"(start="20261212180000 +0000" stop="20261212190000 +0000" channel="c")",
         R"(<sub-title>S</sub-title><date>20261212</date><episode-num system="dd_progid">EP20261212.1800</episode-num>)"},
        {"long children", R"(start="20261212180000 +0000" stop="20261212190000 +0000" channel="c")",
         "<title>" + std::string(200, 't') + "</title><desc>" + std::string(20'000, 'd') + "</desc>"},
    };
    // Enough copies that the held text runs over several blocks.
    std::string guide;
    // Kept beside the guide so that each parsed entry can be compared with the text it came from.
    std::vector<std::string> elements;
    for (std::size_t copy = 0; copy < 40; ++copy) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            // Each programme on a channel of its own, so that none is a repeat.
            std::string attributes = c.attributes;
            // The number goes in right after the opening quote, nine characters past the start of
            // the attribute's name. With fifteen cases, copy 2 of case 3 gets 2 * 15 + 3 = 33, and
            // "c" becomes "33c".
            attributes.replace(attributes.find("channel=\"") + 9, 0, std::to_string(copy * cases.size() + i));
            elements.push_back(programme(attributes, c.children));
            guide += elements.back() + "\n";
        }
    }
    const auto parsed = Splicer::parse(guide);
    // A dropped or repeated programme would shift all later pairs, so the counts have to agree
    // before entries and elements are matched by index.
    ASSERT_EQ(parsed.entries.size(), elements.size());
    // Makes sure the guide is large enough to test entries in later blocks; with a single block a
    // wrong block lookup could go unnoticed.
    EXPECT_GT(parsed.text.size(), 3u);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const auto& name = cases[i % cases.size()].name;
        const auto& entry = parsed.entries[i];
        const std::string expected = Splicer::normalizedProgrammeXML(elements[i]);
        EXPECT_EQ(parsed.xml(entry), expected) << name;

        // A second guide takes in the finished element whole, so its fragment is made from full
        // text. The fragment from the compact form must be equal to it, which tests relabelling
        // apart from reading.
        Splicer::Parsed one;
        one.add(parsed.channelID(entry), entry.start, entry.stop, expected, entry.wellFormed);
        // The key is the decoded id, as entries are looked up by it, and the number has an
        // ampersand so that escaping takes part.
        const std::map<std::string, std::string> idMap = {{parsed.channelID(entry), "5&1"}};
        const auto held = Splicer::programmeFragment(parsed, idMap, false);
        EXPECT_EQ(held, Splicer::programmeFragment(one, idMap, false)) << name;
        // A programme that is not well formed is left out of a fragment, so the new channel must
        // appear exactly when the flag is set.
        EXPECT_EQ(held.find(R"(channel="5&amp;1")") != std::string::npos, entry.wellFormed) << name << held;
    }
}

// Well-formedness --------------------------------------------------------------------------------

TEST(RemoteGuideSplicerTest, MarksProgrammesThatAreNotWellFormed) {
    // Without a DTD, XML knows five named entities, so &nbsp; breaks a document while the numeric
    // &#233; does not. The other failures are a bare "<", tags that cross, a control character and
    // a byte that is not UTF-8.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"<title>Fish &amp; Chips &#233;</title>", true},
        {"<title>Caf\xc3\xa9</title>", true},
        {"<title>A&nbsp;B</title>", false},
        {"<title>a < b</title>", false},
        {"<title>bad \xff byte</title>", false},
        {"<title>T</title><desc>x</title></desc>", false},
        {"<title>control \x01</title>", false},
    };
    for (const auto& [children, expected] : cases) {
        const auto parsed =
            Splicer::parse(timed("c", "20261212180000 +0000", "20261212190000 +0000", children));
        // Broken markup does not remove a programme from the parsed guide; it stays and carries
        // the flag.
        ASSERT_EQ(parsed.entries.size(), 1U) << children;
        EXPECT_EQ(parsed.entries[0].wellFormed, expected) << children;
        // Expat judges the written text separately, so the flag has to hold for what is put out
        // and not just for what was read.
        EXPECT_EQ(wellFormed(parsed.xml(parsed.entries[0])), expected) << children;
    }
}

// Markup nested deeper than parsers with a depth limit take would make the whole published guide
// unreadable to them: such a programme is kept for its times and title but never published.
TEST(RemoteGuideSplicerTest, MarksProgrammesNestedTooDeep) {
    // `levels` elements inside a description, inside the programme.
    const auto nested = [](int levels, bool closed = true) {
        // The programme is level 1 and the description level 2, so the depth is levels + 2. That
        // is why maxProgrammeDepth - 2 lies exactly at the bound and one level more lies past it.
        std::string text = "<title>T</title><desc>";
        for (int i = 0; i < levels; ++i) {
            text += "<b>";
        }
        text += "x";
        // Leaving out one end tag is enough: the closing desc then meets an open element, and the
        // markup is broken.
        for (int i = 0; i < (closed ? levels : levels - 1); ++i) {
            text += "</b>";
        }
        return text + "</desc>";
    };
    // Depth and broken markup are separate flags, since a programme may be perfectly well formed
    // and still be too deep to publish.
    const struct {
        const char* name;
        std::string children;
        bool wellFormed;
        bool nestedTooDeep;
    } cases[] = {
        {"credits as XMLTV nests them", "<title>T</title><credits><actor>A<image>i</image></actor></credits>",
         true, false},
        {"at the bound", nested(Splicer::maxProgrammeDepth - 2), true, false},
        {"one past the bound", nested(Splicer::maxProgrammeDepth - 1), true, true},
        {"three thousand deep", nested(3000), true, true},
        {"deep and never closed", nested(3000, false), false, true},
    };
    std::string guide;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The hours 10 to 14 give each case a start of its own. On a shared channel, equal times
        // would make the later ones repeats.
        const auto hour = std::to_string(10 + i);
        guide +=
            timed("c", "20261212" + hour + "0000 +0000", "20261212" + hour + "3000 +0000", cases[i].children);
    }
    const auto parsed = Splicer::parse(guide);
    ASSERT_EQ(parsed.entries.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& entry = parsed.entries[i];
        EXPECT_EQ(entry.wellFormed, cases[i].wellFormed) << cases[i].name;
        // For broken markup the depth flag is not compared: the programme is unusable already, and
        // this test does not fix how far its depth was measured.
        if (entry.wellFormed) {
            EXPECT_EQ(entry.nestedTooDeep, cases[i].nestedTooDeep) << cases[i].name;
        }
        EXPECT_EQ(entry.usableMarkup(), cases[i].wellFormed && !cases[i].nestedTooDeep) << cases[i].name;
        EXPECT_EQ(Splicer::title(parsed, entry), "T") << cases[i].name;
    }
    const auto unusable = Splicer::unusableMarkup(parsed);
    // The programme that is both deep and unclosed counts as malformed and not here as well, so
    // the two numbers add up to the three that can't be used.
    EXPECT_EQ(unusable.nestedTooDeep, 2u);
    EXPECT_EQ(unusable.malformed, 1u);

    const auto fragment = Splicer::programmeFragment(parsed, {{"c", "5"}}, false);
    std::size_t published = 0;
    // Closing tags are counted, one for each programme written. Searching again from at + 1 is
    // enough to get past the one just found.
    for (auto at = fragment.find("</programme>"); at != std::string::npos;
         at = fragment.find("</programme>", at + 1)) {
        ++published;
    }
    // The two are the credits case and the one exactly at the bound, which shows that the bound
    // itself is still allowed.
    EXPECT_EQ(published, 2u) << fragment;
    // An image is also a listed child of a programme, but this one stands inside an actor and must
    // stay there, neither moved nor dropped.
    EXPECT_NE(fragment.find("<image>i</image>"), std::string::npos);
    EXPECT_TRUE(wellFormed("<tv>" + fragment + "</tv>"));
}

TEST(RemoteGuideSplicerTest, FragmentLeavesOutProgrammesThatWouldBreakTheGuide) {
    // The third programme is well formed as it stands. Its channel is read from inside the title's
    // value, so the id comes out as c' channel= and the range to replace crosses the title's
    // closing quote. Writing a new number there leaves that quote open, so the element has to be
    // checked after relabelling, not just before.
    const auto parsed = Splicer::parse(
        timed("c", "20261212180000 +0000", "20261212190000 +0000", "<title>good</title>") +
        timed("c", "20261212190000 +0000", "20261212200000 +0000", "<title>A&nbsp;B</title>") +
        // The first match of the channel attribute stands inside another attribute's value.
        programme(
            R"(title=' channel="c' channel="c" start="20261212200000 +0000" stop="20261212210000 +0000")",
            "<title>hidden</title>") +
        timed("c", "20261212210000 +0000", "20261212220000 +0000", "<title>also good</title>"));
    ASSERT_EQ(parsed.entries.size(), 4U);
    // Maps the odd id too; otherwise the third programme would be left out for having no number,
    // and the check would prove nothing.
    const std::map<std::string, std::string> idMap = {{"c", "5"}, {"c' channel=", "6"}};
    const auto fragment = Splicer::programmeFragment(parsed, idMap, false);
    EXPECT_TRUE(wellFormed("<tv>" + fragment + "</tv>")) << fragment;
    EXPECT_NE(fragment.find(">good<"), std::string::npos);
    EXPECT_NE(fragment.find(">also good<"), std::string::npos);
    EXPECT_EQ(fragment.find("nbsp"), std::string::npos);
    EXPECT_EQ(fragment.find("hidden"), std::string::npos);
}

// Splicing ---------------------------------------------------------------------------------------

TEST(RemoteGuideSplicerTest, MapsGuideIDsByTvgIDThenByName) {
    // Display names may also be numbers or look like ids, since a channel's guide number and parts
    // of its tvg-id are tried against them as well.
    const auto guide = Splicer::parse(R"(
        <channel id="alpha.tv"><display-name>Alpha</display-name><display-name>101</display-name></channel>
        <channel id="beta.tv"><display-name>Beta</display-name><display-name>Beta HD</display-name></channel>
        <channel id="gamma.tv"><display-name>7.1</display-name></channel>
        <channel id="delta.tv"><display-name>dev.tv</display-name></channel>
        <channel id="eps.tv"><display-name>Epsilon</display-name></channel>)");
    // Knows a channel id but has no display name, so nothing can be matched by name.
    const auto noNames = Splicer::parse(R"(<channel id="alpha.tv"></channel>)");
    using Map = std::map<std::string, std::string>;
    struct Case {
        std::string name;
        std::vector<RemoteChannelRecord> channels;
        // Null stands for a channel map made without any guide. The others point at the two guides
        // above, which outlive the table.
        const Splicer::Parsed* guide;
        Map expected;
    };
    // All tvg-ids are entered before names are tried, whatever the order of the channels. So
    // alpha.tv goes to channel 2, which names it, though channel 1 comes first and is called
    // Alpha. Among equal tvg-ids the later channel wins, but by name the first does. A channel
    // matched by name keeps its own tvg-id in the map beside the guide's id. From 1234ABCD.7.1 the
    // part 7.1 is looked up, and that finds gamma.tv.
    const std::vector<Case> cases = {
        {"the later channel of a shared tvg-id wins",
         {channel("1", "x", "A"), channel("2", "x", "B"), channel("3", "", "C"),
          channel("4", std::nullopt, "D")},
         nullptr,
         {{"x", "2"}}},
        {"no display names: only tvg-ids", {channel("1", "unknown", "Alpha")}, &noNames, {{"unknown", "1"}}},
        {"a name maps once; the second channel of that name stays unmapped",
         {channel("1", "nope", "Beta"), channel("2", std::nullopt, "Beta")},
         &guide,
         {{"nope", "1"}, {"beta.tv", "1"}}},
        {"a used id falls through to the next candidate",
         {channel("1", std::nullopt, "Alpha"), channel("101", std::nullopt, "Epsilon"),
          channel("2", std::nullopt, "Alpha")},
         &guide,
         {{"alpha.tv", "1"}, {"eps.tv", "101"}}},
        {"a tuner's tvg-id tries its guide number first",
         {channel("9", "1234ABCD.7.1", "Other")},
         &guide,
         {{"1234ABCD.7.1", "9"}, {"gamma.tv", "9"}}},
        {"the whole tvg-id follows the part after the dot",
         {channel("9", "dev.tv", "Other")},
         &guide,
         {{"dev.tv", "9"}, {"delta.tv", "9"}}},
        {"a tvg-id the guide knows is not matched by name again",
         {channel("1", "alpha.tv", "Beta")},
         &guide,
         {{"alpha.tv", "1"}}},
        {"an id taken by a tvg-id is never taken by name",
         {channel("1", std::nullopt, "Alpha"), channel("2", "alpha.tv", "Z")},
         &guide,
         {{"alpha.tv", "2"}}},
        {"matching is case-sensitive", {channel("1", std::nullopt, "alpha")}, &guide, {}},
    };
    for (const auto& c : cases) {
        // The whole map is compared, so an extra entry for a channel that should stay unmapped
        // fails too.
        EXPECT_EQ(Splicer::channelMap(c.channels, c.guide), c.expected) << c.name;
    }
}

TEST(RemoteGuideSplicerTest, FragmentRelabelsMappedProgrammesInGuideOrder) {
    // The third programme puts its channel first, after a tab. That tag is not in the usual form,
    // so relabelling has to work within the tag as written.
    const auto parsed = Splicer::parse(
        timed("a", "20261212180000 +0000", "20261212190000 +0000", "<title>A1</title>") +
        timed("skip", "20261212180000 +0000", "20261212190000 +0000", "<title>S</title>") +
        programme("\tchannel=\"b\" start=\"20261212180000 +0000\" stop=\"20261212190000 +0000\"",
                  "<title>B1</title>"));
    // With no mapped channel the result is an empty text, without so much as a line break.
    EXPECT_EQ(Splicer::programmeFragment(parsed, {}, false), "");
    const auto fragment = Splicer::programmeFragment(parsed, {{"a", "5.1"}, {"b", "7"}}, false);
    // A programme without a number is left out and the others keep their order. In the last tag
    // just the channel's value has changed: the tab and the place of the attributes remain. Each
    // programme ends with a line break, so fragments can be joined directly.
    EXPECT_EQ(fragment,
              "<programme start=\"20261212180000 +0000\" stop=\"20261212190000 +0000\" channel=\"5.1\">\n"
              "      <title>A1</title>\n      <date>20261212</date>\n    </programme>\n"
              "<programme \tchannel=\"7\" start=\"20261212180000 +0000\" stop=\"20261212190000 +0000\">\n"
              "      <title>B1</title>\n      <date>20261212</date>\n    </programme>\n");
}

TEST(RemoteGuideSplicerTest, FragmentEscapesTheGuideNumber) {
    const auto parsed = Splicer::parse(timed("a", "20261212180000 +0000", "20261212190000 +0000"));
    // Ampersand, double quote and "<" must be escaped inside a double-quoted attribute; ">" and
    // the apostrophe may stand. The number is plain text, so one that reads "&quot;" has its
    // ampersand escaped rather than being taken as an entity.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"5&1", R"(channel="5&amp;1")"},
        {"5\"1", R"(channel="5&quot;1")"},
        {"<5>'", R"(channel="&lt;5>'")"},
        {"&quot;", R"(channel="&amp;quot;")"},
    };
    for (const auto& [number, attribute] : cases) {
        const auto fragment = Splicer::programmeFragment(parsed, {{"a", number}}, false);
        EXPECT_NE(fragment.find(attribute), std::string::npos) << fragment;
        // A fragment of one programme has a single root, so it can be checked without a tv element
        // around it.
        EXPECT_TRUE(wellFormed(fragment)) << fragment;
    }
    // A number no escaping makes fit for an attribute keeps its programmes out.
    for (const std::string& number : {"5\x01"s, "5\xff"s}) {
        // XML 1.0 allows no control character of value 1, not even as a reference, and the byte FF
        // can't occur in UTF-8. Leaving the programmes out keeps the rest of a guide readable.
        EXPECT_EQ(Splicer::programmeFragment(parsed, {{"a", number}}, false), "");
    }
}

TEST(RemoteGuideSplicerTest, StripLiveRemovesOnlyTheThreeEmptyForms) {
    // Covers the three forms both as children and inside a description, next to near misses that
    // have content, an attribute or a second blank.
    const auto parsed = Splicer::parse(timed("a", "20261212180000 +0000", "20261212190000 +0000",
                                             "<title>T</title><live/><live /><live></live>"
                                             "<live>yes</live><live x=\"1\"/><live  />"
                                             "<desc>a<live/>b<live/><live/>c<live />d</desc>"));
    const auto stripped = Splicer::programmeFragment(parsed, {{"a", "1"}}, true);
    // The tags are taken out of the finished text, wherever they stand. The indentation written
    // for the three children therefore stays behind as lines of blanks, and "a<live/>b" in the
    // description closes up to "ab".
    EXPECT_EQ(stripped,
              "<programme start=\"20261212180000 +0000\" stop=\"20261212190000 +0000\" channel=\"1\">\n"
              "      <title>T</title>\n      <desc>abcd</desc>\n      <date>20261212</date>\n      \n      "
              "\n      \n"
              "      <live>yes</live>\n      <live x=\"1\"/>\n      <live  />\n    </programme>\n");
    const auto kept = Splicer::programmeFragment(parsed, {{"a", "1"}}, false);
    for (const char* live : {"<live/>", "<live />", "<live></live>"}) {
        // With stripping off, each form is passed on in its own spelling and not rewritten to a
        // common one.
        EXPECT_NE(kept.find(live), std::string::npos) << live;
    }
}

TEST(RemoteGuideSplicerTest, AnswersWhatTheGuideSaysIsOn) {
    // Gives two identifiers: the air date cut to its day, and a number made from the start because
    // there is a sub-title and no onscreen code.
    const std::string show = timed("c", "20261212180000 +0000", "20261212190000 +0000",
                                   R"(<title>T</title><sub-title>S</sub-title>
                                   <episode-num system="original-air-date">2024-03-05 20:00</episode-num>)");
    // Leaves a gap from 19:00 to 19:30, so there is a moment with nothing on but something still
    // to come.
    const std::string later = timed("c", "20261212193000 +0000", "20261212200000 +0000");
    // The code holds a blank, so it is no usable identifier, and without a sub-title none is made.
    // The programme is airing all the same, with an empty list.
    const std::string blankCode =
        timed("c", "20261212180000 +0000", "20261212190000 +0000",
              R"(<title>T</title><episode-num system="onscreen">S1 E2</episode-num>)");
    // Runs from 18:30 to 19:30, so it shares half an hour with the show and then has half an hour
    // to itself.
    const std::string overlapping = timed("c", "20261212183000 +0000", "20261212193000 +0000",
                                          R"(<title>T</title><episode-num system="x">second</episode-num>)");
    const std::string backwards = timed("c", "20261212190000 +0000", "20261212180000 +0000");
    struct Case {
        std::string name;
        std::string guide;
        std::string channel;
        double time;
        Splicer::Parsed::ScheduleState expected;
    };
    // The start belongs to a programme and the stop does not: 18:59:59 is airing, 19:00:00 is not.
    // When nothing is on, a later programme on the channel gives nothingScheduled and none gives
    // unguided. At 18:31:40 two programmes overlap and the first in the guide answers; at 19:01:40
    // the second is left. The backwards one starts at 19:00, yet at 18:30 it does not count as a
    // later programme either.
    const std::vector<Case> cases = {
        {"at its start", show, "c", sixPM, {Kind::airing, {"2024-03-05", "EP20261212.1800"}}},
        {"a second before its end",
         show,
         "c",
         sixPM + 3599,
         {Kind::airing, {"2024-03-05", "EP20261212.1800"}}},
        {"at its end with nothing later", show, "c", sixPM + 3600, {Kind::unguided, {}}},
        {"at its end with a later programme", show + later, "c", sixPM + 3600, {Kind::nothingScheduled, {}}},
        {"before the first programme", show, "c", sixPM - 1, {Kind::nothingScheduled, {}}},
        {"another channel", show, "d", sixPM, {Kind::unguided, {}}},
        {"an onscreen code with a blank", blankCode, "c", sixPM, {Kind::airing, {}}},
        {"the first of overlapping programmes",
         show + overlapping,
         "c",
         sixPM + 1900,
         {Kind::airing, {"2024-03-05", "EP20261212.1800"}}},
        {"the overlap's later programme", show + overlapping, "c", sixPM + 3700, {Kind::airing, {"second"}}},
        {"a stop before its start never airs", backwards, "c", sixPM + 1800, {Kind::unguided, {}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Splicer::parse(c.guide).scheduleState(c.channel, at(c.time)), c.expected) << c.name;
    }
}

TEST(RemoteGuideSplicerTest, ReadsEpisodeIdentifiersOfEverySystem) {
    // The texts are trimmed and decoded once before they are judged, so the one with &amp;amp;
    // becomes five characters and passes. "abc" is too short, "S2 E5" holds a blank, and the last
    // element is never closed.
    const std::string xml = R"(<programme start="20261212183000 +0000">
      <episode-num system="onscreen">S02E05</episode-num>
      <episode-num system="xmltv_ns">1.4.0/1</episode-num>
      <episode-num system="dd_progid">EP01234567.0005</episode-num>
      <episode-num system="original-air-date">2024-03-05</episode-num>
      <episode-num system="onscreen">S2 E5</episode-num>
      <episode-num>abc</episode-num>
      <episode-num>  &amp;amp;  </episode-num>
      <episode-num>ÄÖÜ</episode-num>
      <episode-num>ÄÖÜß</episode-num>
      <episode-num system="onscreen">S02E05</episode-num>
      <episode-num>unclosed
    </programme>)";
    // The shortest accepted text has four characters, counted as characters and not bytes: three
    // umlauts take six bytes and are still refused. The order is that of the document, and a
    // repeated code is listed again.
    EXPECT_EQ(Splicer::episodeIdentifiers(xml),
              (std::vector<std::string>{"S02E05", "1.4.0/1", "EP01234567.0005", "2024-03-05", "&amp;", "ÄÖÜß",
                                        "S02E05"}));
}

TEST(RemoteGuideSplicerTest, MatchesAiringOnlyWhenTheAddressesCanTell) {
    using Strings = std::vector<std::string>;
    const Strings identifiers = {"S01E02", "EP20261212.1830"};
    struct Case {
        std::string name;
        Strings candidates;
        Strings identifiers;
        // Three answers are needed: true for a match, false for an address that names another
        // episode, and nullopt when the addresses or the guide give nothing to compare.
        std::optional<bool> expected;
    };
    // One address that contains an identifier is enough, even if others say nothing. Identifiers
    // are matched with their letter case, but an episode code is recognised in either case, so
    // s01e02 counts as a different episode and gives false. In "bus12e3" a letter stands before
    // the s, so it is no code and the answer stays open. Dates and resolutions in an address are
    // no codes either.
    const std::vector<Case> cases = {
        {"no identifiers", {"http://h/Show.S01E02.ts"}, {}, std::nullopt},
        {"no candidates", {}, identifiers, std::nullopt},
        {"a code within a path", {"http://h/a.m3u8", "http://h/vod/Show/S01E02/seg1.ts"}, identifiers, true},
        {"a dd_progid number", {"http://h/EP20261212.1830/seg.ts"}, identifiers, true},
        {"another episode", {"http://h/vod/Show/S01E03/seg1.ts"}, identifiers, false},
        {"the code in other letter case", {"http://h/vod/show/s01e02/seg1.ts"}, identifiers, false},
        {"another programme id", {"http://h/EP99887766.0001/seg.ts"}, identifiers, false},
        {"a live stream without episode codes",
         {"http://127.0.0.1:8080/live/stream.m3u8", "http://127.0.0.1:8080/live/seg_20261212183000_1.ts",
          "http://h/hls/1080p/chunk-2026-12-12-S1.ts"},
         identifiers,
         std::nullopt},
        {"letters glued before the S are no code", {"http://h/bus12e3/x.ts"}, identifiers, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Splicer::matchesAiring(c.candidates, c.identifiers), c.expected) << c.name;
    }
}

// The published guide with spliced programmes, checked by the XMLTV project's own validator against
// the DTD on disk, never the network.
TEST(RemoteGuideSplicerTest, SplicedProgrammesOfAMessyGuidePassTheXMLTVValidator) {
    constexpr const char* validator = "/usr/bin/tv_validate_file";
    constexpr const char* dtd = "/usr/share/xmltv/xmltv.dtd";
    // Both the program and the DTD are needed; where either is missing the test is skipped rather
    // than failed.
    if (!std::filesystem::exists(validator) || !std::filesystem::exists(dtd)) {
        GTEST_SKIP() << "tv_validate_file (xmltv-util) is not installed";
    }
    const std::string messy = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE tv SYSTEM "xmltv.dtd">
<tv generator-info-name="elsewhere">
<channel id="news.example"><display-name>News &amp; Weather</display-name></channel>
<channel id="films.example"><display-name>Films</display-name></channel>
<programme start="20261212180000 +0100" stop="20261212190000 +0100" channel="news.example">
  <star-rating><value>3/5</value></star-rating>
  <desc lang="en">  Headlines &amp; weather.  </desc>
  <unknown-thing>dropped</unknown-thing>
  <sub-title>Evening</sub-title>
  <live/>
  <title lang="en">News &amp; Weather</title>
  <episode-num system="original-air-date">2026-12-12 18:00:00</episode-num>
</programme>
<programme start="20261212190000 +0100" stop="20261212210000 +0100" channel="films.example">
  <category>Film</category><title>A &lt;Film&gt;</title><category>Drama</category><new/>
  <credits><director>D</director></credits>
</programme>
<programme start="20261212210000 +0100" stop="20261212220000 +0100" channel="films.example">
  <title>Broken&nbsp;entity</title>
</programme>
<programme start="20261212220000 +0100" stop="20261212230000 +0100" channel="films.example">
  <title>Caf&#233; 1 &lt; 2</title><desc>   </desc><live></live>
</programme>
<programme start="20261212230000" stop="20261213000000 +0100" channel="films.example"><title>No zone</title></programme>
</tv>)";
    const auto parsed = Splicer::parse(messy);
    // The fifth programme has a start without a zone and is gone. The one with the broken entity
    // is still here and is left out later, when the fragment is written.
    ASSERT_EQ(parsed.entries.size(), 4U);
    // The first channel is found by its tvg-id, the second by its display name, so both ways of
    // mapping feed the document. The number with an ampersand tests escaping on the way.
    std::vector<RemoteChannelRecord> channels = {channel("101", "news.example", "News"),
                                                 channel("7&1", std::nullopt, "Films")};
    const auto idMap = Splicer::channelMap(channels, &parsed);
    ASSERT_EQ(idMap.size(), 2U);
    const auto fragment = Splicer::programmeFragment(parsed, idMap, true);
    // Its channel is mapped, so broken markup is the sole reason for leaving this programme out.
    EXPECT_EQ(fragment.find("Broken"), std::string::npos);

    // The channel ids have to be the guide numbers that the fragment uses. The second is escaped
    // by hand here and must come out the same as the one the splicer writes.
    const std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n"
                                 "<tv generator-info-name=\"Ondaro\">\n"
                                 "  <channel id=\"101\"><display-name>News</display-name></channel>\n"
                                 "  <channel id=\"7&amp;1\"><display-name>Films</display-name></channel>\n" +
                                 fragment + "</tv>\n";
    testing::TempDir dir;
    const auto file = dir / "guide.xml";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // validator opens it.
    std::ofstream(file) << document;

    // The proxy settings lead to a local port, so an attempt to fetch something doesn't leave the
    // machine. Error output is joined to standard output because the pipe carries just the latter.
    const std::string command = "env XMLTV_SUPPLEMENT=/usr/share/xmltv http_proxy=http://127.0.0.1:9 "
                                "https_proxy=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 no_proxy= "s +
                                validator + " --dtd-file " + dtd + " '" + file.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        // The buffer has no terminating zero, so the number of bytes read has to be passed along.
        output.append(buffer, n);
    }
    // Called after the output has been read to its end, so the validator can't be stuck on a full
    // pipe while this waits for it. The result is a wait status, from which the exit code is taken
    // below.
    const int status = pclose(pipe);
    // Guide numbers stay the channel ids, as clients match them against the lineup, so the
    // validator's wish for ids like bbc1.bbc.co.uk is the one finding accepted.
    static const std::regex invalidChannelID(R"(^Line \d+ Invalid channel-id '[^']*'$)");
    std::vector<std::string> rest;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // The pattern has to cover the whole line, so a finding that merely mentions a channel id
        // is kept as a real one.
        if (!std::regex_match(line, invalidChannelID)) {
            rest.push_back(line);
        }
    }
    // There are two ways to pass: exit code 0 with nothing but the success line, or exit code 1
    // with nothing but the total. In the second case the findings behind the total were all about
    // channel ids and have been filtered out; any other finding would leave a second line and fail
    // the test.
    const bool accepted = (WEXITSTATUS(status) == 0 && rest == std::vector<std::string>{"Validated ok."}) ||
                          (WEXITSTATUS(status) == 1 && rest.size() == 1 &&
                           std::regex_match(rest[0], std::regex(R"(\d+ errors? found\.)")));
    EXPECT_TRUE(accepted) << output << "\n" << document;
}

} // namespace
} // namespace ondaro
