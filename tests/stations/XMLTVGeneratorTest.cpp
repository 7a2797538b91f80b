/*
 * Pins down the text of an XMLTV guide, from a single escaped string up to a whole document. Most
 * expectations are exact strings, so element order, indentation and line ends count as much as the
 * values. Where rounding or hostile input matters, the output goes through expat instead, and the
 * tests look up elements by name and position in what it read back. Shared builders supply a fixed
 * noon in UTC, a bare ninety-minute film and dates in the machine's own zone; tests then set the
 * fields they are about. Timestamps are expected in UTC but hour titles in local time, so
 * expectations that mix both are built at run time.
 */
#include "core/stations/XMLTVGenerator.h"

#include "core/stations/StationSchedule.h"

#include <expat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace ondaro {
namespace {

using namespace std::string_literals;

// 2024-01-01 12:00:00 UTC.
const Date noonUTC = dateFromUnixSeconds(1'704'110'400);

// Reads the fields in the machine's own time zone, so the hour tests hold wherever they run.
// std::tm counts years from 1900 and months from 0: 2024 and January become 124 and 0.
Date localTime(int year, int month, int day, int hour) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    // A negative value lets mktime work out whether daylight saving applies on that date. Zero
    // would claim standard time and move summer dates by an hour.
    tm.tm_isdst = -1;
    return dateFromUnixSeconds(static_cast<double>(std::mktime(&tm)));
}

// Runs from 12:00 to 13:30 and leaves the optional fields unset, so a test that adds one field
// sees only the output that field causes.
GuideProgramme film() {
    GuideProgramme p;
    p.channelID = "100";
    p.start = noonUTC;
    p.stop = noonUTC + Seconds(5400);
    p.title = "Film";
    return p;
}

// Element texts and attributes as a conforming XML parser reads them back.
struct ParsedElement {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string text;
};

// Elements are listed in the order of their start tags, whatever their depth. After a failed parse
// the list holds what was read before the error, so look at wellFormed first.
struct ParseResult {
    bool wellFormed = false;
    std::string error;
    std::vector<ParsedElement> elements;
};

// Feeds the whole document to expat in one call. The handlers build a flat element list and use a
// stack of open elements to decide where text belongs.
ParseResult parseXML(const std::string& document) {
    struct State {
        ParseResult result;
        // Holds indices into result.elements rather than pointers, because the vector may move its
        // elements as it grows.
        std::vector<std::size_t> open;
    } state;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &state);
    // expat takes plain C function pointers, so these lambdas capture nothing and reach the state
    // through the user data pointer set above.
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* name, const XML_Char** attributes) {
            auto* s = static_cast<State*>(data);
            ParsedElement element{name, {}, {}};
            // expat passes names and values alternately in one array that ends with a null
            // pointer, hence the step of two.
            for (int i = 0; attributes[i] != nullptr; i += 2) {
                element.attributes[attributes[i]] = attributes[i + 1];
            }
            // The size before the append is the index the new element is about to get, so this
            // must come before the push_back below.
            s->open.push_back(s->result.elements.size());
            s->result.elements.push_back(std::move(element));
        },
        [](void* data, const XML_Char*) { static_cast<State*>(data)->open.pop_back(); });
    // expat may hand over one run of text in several pieces, for instance around an entity, so the
    // pieces are appended. Text goes to the innermost open element, which gives a parent the
    // whitespace between its children.
    XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
        auto* s = static_cast<State*>(data);
        if (!s->open.empty()) {
            s->result.elements[s->open.back()].text.append(text, static_cast<std::size_t>(length));
        }
    });
    // XML_TRUE marks this as the last piece of input. Without it an element left open at the end
    // would not count as an error.
    state.result.wellFormed =
        XML_Parse(parser, document.data(), static_cast<int>(document.size()), XML_TRUE) == XML_STATUS_OK;
    if (!state.result.wellFormed) {
        // The error code and line number live in the parser, so they are copied out before it is
        // freed.
        state.result.error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                             std::to_string(XML_GetCurrentLineNumber(parser));
    }
    XML_ParserFree(parser);
    return state.result;
}

// Counts from zero among elements of that name, in document order, and gives null when there are
// too few. The pointer leads into the result, so it is valid only while the result lives.
const ParsedElement* findElement(const ParseResult& result, std::string_view name, std::size_t nth = 0) {
    for (const ParsedElement& element : result.elements) {
        // nth drops only when the name matches, because && stops early otherwise. With nth = 1 the
        // first match compares 1 and leaves 0, and the second match compares 0 and is returned.
        if (element.name == name && nth-- == 0) {
            return &element;
        }
    }
    return nullptr;
}

// The label also becomes part of the test's name, so it must be unique and use only characters
// GoogleTest accepts there.
struct EscapeCase {
    std::string label;
    std::string input;
    std::string expected;
};

// GoogleTest finds this overload by the parameter's type and prints the label in its messages, not
// the raw control characters and broken UTF-8 of the input.
void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.label;
}

class XMLTVEscape : public testing::TestWithParam<EscapeCase> {};

// Both sides are std::string, so lengths are compared as well and a NUL left in the output would
// fail the test.
TEST_P(XMLTVEscape, GivesSafeText) {
    EXPECT_EQ(XMLTVGenerator::escape(GetParam().input), GetParam().expected);
}

// The mojibake cases hold UTF-8 bytes that were read as single characters: U+00E2 U+0080 U+0099
// stands for the bytes E2 80 99, which are U+2019. A euro sign fits in no single byte, so text
// containing one cannot be turned back and only loses its C1 controls. Some literals are split
// because a hex escape takes every hex digit that follows: "\x01b" would be the single character
// 1B. The s suffix keeps an embedded NUL from ending the string.
INSTANTIATE_TEST_SUITE_P(
    Cases, XMLTVEscape,
    testing::Values(EscapeCase{"markup", "Tom & Jerry's <Show> \"Live\"",
                               "Tom &amp; Jerry&apos;s &lt;Show&gt; &quot;Live&quot;"},
                    EscapeCase{"entityEscapedAgain", "&amp;", "&amp;amp;"},
                    EscapeCase{"plainNonASCIIUntouched", "Caf\u00e9 \u6771\u4eac \U0001F3AC",
                               "Caf\u00e9 \u6771\u4eac \U0001F3AC"},
                    // Without C1 controls nothing is normalised: e + combining acute stays two scalars.
                    EscapeCase{"noNormalisationWithoutC1", "Cafe\u0301", "Cafe\u0301"},
                    EscapeCase{"mojibakeQuoteRepaired", "It\u00e2\u0080\u0099s", "It\u2019s"},
                    EscapeCase{"mojibakeLetterRepaired", "\u00c3\u0080 la carte", "\u00c0 la carte"},
                    EscapeCase{"unrepairableC1BesideEuro", "a\u0085\u20acb", "a\u20acb"},
                    EscapeCase{"unrepairableC1NotUTF8", "\u0085abc", "abc"},
                    EscapeCase{"c1RepairThenEscape", "R&D \u00e2\u0080\u0099<", "R&amp;D \u2019&lt;"},
                    EscapeCase{"allowedControlsKept", "a\tb\nc\rd", "a\tb\nc\rd"},
                    EscapeCase{"forbiddenControlsDropped",
                               "a\x01"s + "b\x08" + "c\x0b" + "d\x0c" + "e\x1f" + "f", "abcdef"},
                    EscapeCase{"nulDropped", "a\0b"s, "ab"},
                    EscapeCase{"nonCharactersDropped", "a\uFFFE"s + "b\xEF\xBF\xBF" + "c\uFFFD", "abc\uFFFD"},
                    EscapeCase{"strayContinuationDropped", "a\x80"s + "b", "ab"},
                    EscapeCase{"truncatedSequenceDropped", "a\xE2\x82"s + "b", "ab"},
                    EscapeCase{"truncatedAtEndDropped", "ab\xF0\x9F\x8E"s, "ab"},
                    EscapeCase{"overlongDropped", "a\xC0\xAF"s + "b", "ab"},
                    EscapeCase{"surrogateDropped", "a\xED\xA0\x80"s + "b", "ab"},
                    EscapeCase{"beyondUnicodeDropped", "a\xF5\x80\x80\x80"s + "b\xFF", "ab"},
                    EscapeCase{"invalidBytesBesideC1", "\xFF"s + "It\u00e2\u0080\u0099s\x80", "It\u2019s"},
                    EscapeCase{"empty", "", ""}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return info.param.label; });

TEST(XMLTVGeneratorTest, DetectsC1Controls) {
    // C1 controls are U+0080 to U+009F, written in UTF-8 as C2 80 to C2 9F. U+00A0 is the first
    // character past them, a lone C2 is no character, and U+20AC is E2 82 AC, whose byte 82 must
    // not be taken for a control.
    const std::vector<std::pair<std::string, bool>> cases{
        {"plain", false},  {"caf\u00e9", false}, {"\u0080", true},  {"x\u009f", true},
        {"\u00a0", false}, {"\xC2"s, false},     {"\u20ac", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(XMLTVGenerator::containsC1Controls(text), expected) << text;
    }
}

TEST(XMLTVGeneratorTest, FormatsTimestampsAndDaysInUTC) {
    // Half a second before midnight, 1'704'153'599.5 moves to the next day in both columns, so
    // day() has to round as timestamp() does. Below zero a half still goes up: -1.5 becomes -1,
    // which is 23:59:59, while -0.6 also becomes -1 because that is nearer than 0.
    const std::vector<std::tuple<double, std::string, std::string>> cases{
        {1'704'110'400, "20240101120000 +0000", "20240101"},
        // The nearest second, a half rounding up, before 1970 too; the day is the listed second's.
        {1'704'110'400.999, "20240101120001 +0000", "20240101"},
        {1'704'110'400.4, "20240101120000 +0000", "20240101"},
        {1'704'110'400.5, "20240101120001 +0000", "20240101"},
        {1'704'153'599.5, "20240102000000 +0000", "20240102"},
        {0, "19700101000000 +0000", "19700101"},
        {-0.5, "19700101000000 +0000", "19700101"},
        {-0.6, "19691231235959 +0000", "19691231"},
        {-1.5, "19691231235959 +0000", "19691231"},
        {1'709'208'000, "20240229120000 +0000", "20240229"},
        // Values no calendar can show are clamped, never garbled.
        {std::numeric_limits<double>::quiet_NaN(), "19700101000000 +0000", "19700101"},
        {std::numeric_limits<double>::infinity(), "99991231235959 +0000", "99991231"},
        {-1e300, "00010101000000 +0000", "00010101"},
    };
    for (const auto& [seconds, timestamp, day] : cases) {
        EXPECT_EQ(XMLTVGenerator::timestamp(dateFromUnixSeconds(seconds)), timestamp) << seconds;
        EXPECT_EQ(XMLTVGenerator::day(dateFromUnixSeconds(seconds)), day) << seconds;
    }
}

// "yyyyMMddHHmmss +0000" as seconds since 1970.
std::int64_t listedSeconds(const std::string& text) {
    using namespace std::chrono;
    // The text has fixed columns, so a field is found by its offset alone: year at 0, month at 4,
    // day at 6, then the time from 8.
    const auto field = [&](std::size_t at, std::size_t length) { return std::stoi(text.substr(at, length)); };
    // Turns the date into whole days since 1970. For "20240101120000 +0000" that is 19723, and
    // 19723 * 86400 + 12 * 3600 gives 1704110400.
    const sys_days day{year{field(0, 4)} / month{static_cast<unsigned>(field(4, 2))} /
                       std::chrono::day{static_cast<unsigned>(field(6, 2))}};
    // The sum below ignores the zone, so it is right only for a zero offset.
    EXPECT_EQ(text.substr(14), " +0000") << text;
    return std::int64_t{day.time_since_epoch().count()} * 86'400 + field(8, 2) * 3600 + field(10, 2) * 60 +
           field(12, 2);
}

// A station anchored at a fraction of a second lists every programme at the nearest second of its
// true start, so the guide is never more than half a second off, and each stop where the next
// programme starts.
TEST(XMLTVGeneratorTest, ListsAStationAnchoredWithinASecondAtTheNearestSecond) {
    // The shift follows from the anchor's fraction. An anchor ending in 14.956 is listed at 15, so
    // 0.044 late. Before 1970, -1'000'000'000.7 is nearest to -1'000'000'001 and is listed 0.3
    // early.
    const struct {
        const char* name;
        double anchor;
        double shift; // listed less true, the same for every programme of whole-second items
    } cases[] = {
        {"15:00:14.956", 1'704'121'214.956, 0.044},
        {".4", 1'704'121'214.4, -0.4},
        {".5", 1'704'121'214.5, 0.5},
        {".6", 1'704'121'214.6, 0.4},
        {"1938, .5", -1'000'000'000.5, 0.5},
        {"1938, .3 past", -1'000'000'000.7, -0.3},
        {"1938, .7 past", -1'000'000'000.3, 0.3},
    };
    for (const auto& test : cases) {
        const Date anchor = dateFromUnixSeconds(test.anchor);
        const auto schedule = StationSchedule::make(anchor, {{1, 1800}, {2, 2707}, {3, 61}, {4, 903}},
                                                    OrderingMode::shuffle, 7, false);
        ASSERT_TRUE(schedule) << test.name;
        std::vector<GuideProgramme> programmes;
        std::vector<double> trueStarts;
        // The range opens five seconds after the anchor, and the true start of a slot is kept
        // beside its programme so that index i means the same entry in both vectors.
        schedule->forEachEntry(anchor + Seconds(5), anchor + Seconds(6 * 3600),
                               [&](const SchedulePosition& at) {
                                   GuideProgramme p = film();
                                   p.start = at.slotStart;
                                   p.stop = at.slotEnd;
                                   programmes.push_back(p);
                                   trueStarts.push_back(unixSeconds(at.slotStart));
                                   return true;
                               });
        // Rounding errors that build up would show only over several programmes, and the loop
        // below would pass without checking anything if the list were empty.
        ASSERT_GT(programmes.size(), 10u) << test.name;

        const auto parsed = parseXML(XMLTVGenerator::generate({}, programmes, "http://h", false));
        ASSERT_TRUE(parsed.wellFormed) << parsed.error;
        for (std::size_t i = 0; i < programmes.size(); ++i) {
            // Matches the i-th element to the i-th programme, so the guide has to keep the order
            // it was given.
            const ParsedElement* element = findElement(parsed, "programme", i);
            ASSERT_NE(element, nullptr) << test.name;
            const std::string start = element->attributes.at("start");
            const double listed = static_cast<double>(listedSeconds(start));
            // A double near 1.7 billion resolves well under a microsecond, so a tolerance of one
            // millisecond absorbs the arithmetic but not a wrong rounding.
            EXPECT_NEAR(listed - trueStarts[i], test.shift, 1e-3) << test.name << ", programme " << i;
            // The last programme has no successor, so its stop is not compared. For the others,
            // equal strings mean the listing has neither a gap nor an overlap.
            if (const ParsedElement* next = findElement(parsed, "programme", i + 1)) {
                EXPECT_EQ(element->attributes.at("stop"), next->attributes.at("start"))
                    << test.name << ", programme " << i;
            }
        }
    }
}

TEST(XMLTVGeneratorTest, FormatsTheHourInLocalTime) {
    // Covers both ends of each half-day: hour 0 is 12AM and hour 12 is 12PM, where a plain
    // remainder by 12 would print 0.
    const std::vector<std::pair<int, std::string>> cases{{0, "12AM"},  {1, "1AM"},  {11, "11AM"},
                                                         {12, "12PM"}, {15, "3PM"}, {23, "11PM"}};
    for (const auto& [hour, expected] : cases) {
        EXPECT_EQ(XMLTVGenerator::hour(localTime(2024, 1, 10, hour)), expected) << hour;
    }
}

TEST(XMLTVGeneratorTest, WritesAnEpisodeWithEveryField) {
    GuideProgramme p;
    p.channelID = "100";
    p.start = noonUTC;
    p.stop = noonUTC + Seconds(2700);
    p.title = "Show";
    p.subtitle = "Pilot";
    p.desc = "First one";
    p.category = "Series";
    p.seasonNumber = 1;
    p.episodeNumber = 5;
    p.year = 2020;
    p.iconURL = "http://127.0.0.1:5004/art/7";
    // Half a second short of 45 minutes, so the length below is 44: part minutes are cut off, not
    // rounded.
    p.runtimeSeconds = 2699.5;
    p.width = 1920;
    p.height = 1080;
    p.audioCodec = "aac";
    // One exact string fixes the order of the elements as well as their text. Season 1, episode 5
    // becomes "0.4." because xmltv_ns counts from zero, while the onscreen form counts from one
    // and pads to two digits.
    EXPECT_EQ(XMLTVGenerator::programme(p),
              "  <programme start=\"20240101120000 +0000\" stop=\"20240101124500 +0000\" channel=\"100\">\n"
              "    <title lang=\"en\">Show</title>\n"
              "    <sub-title lang=\"en\">Pilot</sub-title>\n"
              "    <desc lang=\"en\">First one</desc>\n"
              "    <date>2020</date>\n"
              "    <category lang=\"en\">Series</category>\n"
              "    <length units=\"minutes\">44</length>\n"
              "    <icon src=\"http://127.0.0.1:5004/art/7\"/>\n"
              "    <episode-num system=\"xmltv_ns\">0.4.</episode-num>\n"
              "    <episode-num system=\"onscreen\">S01E05</episode-num>\n"
              "    <video>\n"
              "      <aspect>16:9</aspect>\n"
              "      <quality>HDTV</quality>\n"
              "    </video>\n"
              "    <audio>\n"
              "      <stereo>stereo</stereo>\n"
              "    </audio>\n"
              "    <previously-shown/>\n"
              "  </programme>\n");
}

// No season or episode is set, so the number falls back to dd_progid, and with no runtime or size
// there is no length or video block.
TEST(XMLTVGeneratorTest, WritesFlexFillerWithoutPreviouslyShown) {
    GuideProgramme p = film();
    p.title = "Station";
    p.desc = "Channel intermission";
    p.isFlex = true;
    EXPECT_EQ(XMLTVGenerator::programme(p),
              "  <programme start=\"20240101120000 +0000\" stop=\"20240101133000 +0000\" channel=\"100\">\n"
              "    <title lang=\"en\">Station</title>\n"
              "    <desc lang=\"en\">Channel intermission</desc>\n"
              "    <episode-num system=\"dd_progid\">MV00019723.0720</episode-num>\n"
              "  </programme>\n");
    // Changes only the flag on the same programme, which shows that the missing marker above came
    // from isFlex and not from another field.
    p.isFlex = false;
    EXPECT_NE(XMLTVGenerator::programme(p).find("    <previously-shown/>\n"), std::string::npos);
}

TEST(XMLTVGeneratorTest, ChoosesEpisodeNumbering) {
    struct Case {
        std::optional<std::int64_t> season, episode;
        std::string expected;
    };
    const std::string progid = "    <episode-num system=\"dd_progid\">MV00019723.0720</episode-num>\n";
    // Both numbers must be present and above zero; a zero, negative or missing one brings the
    // dd_progid form instead. Padding is a minimum width, so episode 123 is printed in full.
    const std::vector<Case> cases{
        {1, 5,
         "    <episode-num system=\"xmltv_ns\">0.4.</episode-num>\n"
         "    <episode-num system=\"onscreen\">S01E05</episode-num>\n"},
        {12, 123,
         "    <episode-num system=\"xmltv_ns\">11.122.</episode-num>\n"
         "    <episode-num system=\"onscreen\">S12E123</episode-num>\n"},
        {0, 5, progid},
        {1, 0, progid},
        {-1, 3, progid},
        {1, std::nullopt, progid},
        {std::nullopt, 4, progid},
    };
    for (const Case& c : cases) {
        GuideProgramme p = film();
        p.seasonNumber = c.season;
        p.episodeNumber = c.episode;
        const std::string text = XMLTVGenerator::programme(p);
        // Cuts out everything between the first episode number and the closing marker. This works
        // because film() has no video or audio to stand between them and is not flex, so the
        // marker is there.
        const auto first = text.find("    <episode-num");
        const auto after = text.find("    <previously-shown/>");
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(text.substr(first, after - first), c.expected)
            << c.season.value_or(-99) << "/" << c.episode.value_or(-99);
    }
}

TEST(XMLTVGeneratorTest, ProgIdCountsDaysAndMinutesSinceTheEpoch) {
    // Eight digits for days since 1970, then four for the minute of the UTC day: noon is 12 * 60 =
    // 720. The second case is 12:00:59.9, which a timestamp would list as 12:01:00, yet its minute
    // stays 0720 because this number is cut down rather than rounded.
    const std::vector<std::pair<double, std::string>> cases{
        {1'704'110'400, "MV00019723.0720"},
        {1'704'110'459.9, "MV00019723.0720"},
        {0, "MV00000000.0000"},
        {86'399, "MV00000000.1439"},
    };
    for (const auto& [seconds, expected] : cases) {
        GuideProgramme p = film();
        p.start = dateFromUnixSeconds(seconds);
        EXPECT_NE(XMLTVGenerator::programme(p).find(">" + expected + "</episode-num>"), std::string::npos)
            << seconds;
    }
}

TEST(XMLTVGeneratorTest, WritesLengthInWholeMinutesFromOneMinuteOn) {
    // 5399 / 60 is 89.98 and gives 89. Under a minute there is no element at all rather than a
    // zero, and the same goes for values that are not finite.
    const std::vector<std::pair<std::optional<double>, std::string>> cases{
        {std::nullopt, ""},
        {59.9, ""},
        {60, "    <length units=\"minutes\">1</length>\n"},
        {5399, "    <length units=\"minutes\">89</length>\n"},
        {std::numeric_limits<double>::quiet_NaN(), ""},
        {std::numeric_limits<double>::infinity(), ""},
    };
    for (const auto& [runtime, expected] : cases) {
        GuideProgramme p = film();
        p.runtimeSeconds = runtime;
        const std::string text = XMLTVGenerator::programme(p);
        const auto at = text.find("    <length");
        // The cut runs up to and including the line break, so the comparison covers the whole
        // line. No match counts as empty text, which is what the cases without a length expect.
        EXPECT_EQ(at == std::string::npos ? "" : text.substr(at, text.find('\n', at) + 1 - at), expected)
            << runtime.value_or(-1);
    }
}

TEST(XMLTVGeneratorTest, WritesTheVideoBlock) {
    struct Case {
        std::optional<std::int64_t> width, height;
        std::string expected;
    };
    // An empty aspect leaves its line out and keeps the quality, the form expected when only the
    // height is known.
    auto block = [](std::string aspect, std::string quality) {
        return "    <video>\n" + (aspect.empty() ? "" : "      <aspect>" + aspect + "</aspect>\n") +
               "      <quality>" + quality + "</quality>\n    </video>\n";
    };
    // Quality depends on height alone, with HDTV from 720 up. The aspect is the reduced ratio when
    // that is exact, as 2560x1080 gives 64:27, but 854x480 reduces to 427:240 and is still listed
    // as 16:9, and 2100x900 is 21:9 rather than 7:3. Without a usable height there is no block;
    // without a usable width only the aspect is missing.
    const std::vector<Case> cases{
        {1920, 1080, block("16:9", "HDTV")},
        {1280, 720, block("16:9", "HDTV")},
        {1280, 719, block("16:9", "SDTV")},
        {1000, 1000, block("1:1", "HDTV")},
        {1440, 1080, block("4:3", "HDTV")},
        {2100, 900, block("21:9", "HDTV")},
        {720, 480, block("3:2", "SDTV")},
        {720, 576, block("5:4", "SDTV")},
        {2560, 1080, block("64:27", "HDTV")},
        {854, 480, block("16:9", "SDTV")},
        {std::nullopt, 720, block("", "HDTV")},
        {0, 480, block("", "SDTV")},
        {1920, std::nullopt, ""},
        {1920, 0, ""},
    };
    for (const Case& c : cases) {
        GuideProgramme p = film();
        p.width = c.width;
        p.height = c.height;
        const std::string text = XMLTVGenerator::programme(p);
        const auto from = text.find("    <video>");
        const auto to = text.find("    </video>\n");
        // 13 is the length of the closing line that was searched for: four spaces, eight
        // characters of tag and the line break.
        EXPECT_EQ(from == std::string::npos ? "" : text.substr(from, to + 13 - from), c.expected)
            << c.width.value_or(-1) << "x" << c.height.value_or(-1);
    }
}

TEST(XMLTVGeneratorTest, LabelsAudioByCodecName) {
    // Names come in several spellings, with or without hyphens and in either case, and may carry a
    // suffix such as "-HD MA" or "_s16le". An empty label here means that no audio block is
    // expected.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {"E-AC-3", "dolby digital"},
        {"ac3", "dolby digital"},
        {"EC-3", "dolby digital"},
        {"DTS-HD MA", "surround"},
        {"TrueHD", "surround"},
        {"AAC", "stereo"},
        {"pcm_s16le", "stereo"},
        {"Opus", "stereo"},
        {"mp2", ""},
        {"", ""},
        {std::nullopt, ""},
    };
    for (const auto& [codec, label] : cases) {
        GuideProgramme p = film();
        p.audioCodec = codec;
        const std::string text = XMLTVGenerator::programme(p);
        const std::string block = "    <audio>\n      <stereo>" + label + "</stereo>\n    </audio>\n";
        // Looks for the opening tag alone, so a block with an empty or unexpected label fails too.
        if (label.empty()) {
            EXPECT_EQ(text.find("<audio>"), std::string::npos) << codec.value_or("(none)");
        } else {
            EXPECT_NE(text.find(block), std::string::npos) << codec.value_or("(none)");
        }
    }
}

TEST(XMLTVGeneratorTest, EmptyGuideHasDeclarationAndTvElement) {
    // The closing tag stands on its own line even with nothing inside, which leaves a place where
    // later text can be spliced in.
    EXPECT_EQ(XMLTVGenerator::generate({}, {}, "http://127.0.0.1:5004", false),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<tv source-info-name=\"Ondaro\" generator-info-name=\"Ondaro\" "
              "generator-info-url=\"http://127.0.0.1:5004\">\n"
              "</tv>\n");
}

TEST(XMLTVGeneratorTest, WritesChannelsThenProgrammes) {
    // The second channel has no logo, so its expected block has no icon line. Its number contains
    // a dot, which must come through unchanged in the id, the url and the lcn.
    const std::vector<GuideChannel> channels{
        {"100", "Movies & More", "http://h/logo/1"},
        {"7.1", "News", std::nullopt},
    };
    GuideProgramme p = film();
    p.isFlex = true;
    const std::vector<GuideProgramme> programmes{p};
    // The programme part is taken from programme() itself, so this test checks only the frame, the
    // channel blocks and the order; the programme text has its own tests.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<tv source-info-name=\"Ondaro\" generator-info-name=\"Ondaro\" generator-info-url=\"http://h\">\n"
        "  <channel id=\"100\">\n"
        "    <display-name>Movies &amp; More</display-name>\n"
        "    <display-name>100</display-name>\n"
        "    <icon src=\"http://h/logo/1\"/>\n"
        "    <url>http://h/auto/v100</url>\n"
        "    <lcn>100</lcn>\n"
        "  </channel>\n"
        "  <channel id=\"7.1\">\n"
        "    <display-name>News</display-name>\n"
        "    <display-name>7.1</display-name>\n"
        "    <url>http://h/auto/v7.1</url>\n"
        "    <lcn>7.1</lcn>\n"
        "  </channel>\n" +
        XMLTVGenerator::programme(p) + "</tv>\n";
    EXPECT_EQ(XMLTVGenerator::generate(channels, programmes, "http://h", false), expected);

    // Strict only drops the lcn lines.
    std::string withoutLcn = expected;
    // The copied strings are erased from the expected text, not from the output. If a line were
    // not found, erase would throw for the npos position, so the loop cannot quietly do nothing.
    for (const std::string line : {"    <lcn>100</lcn>\n", "    <lcn>7.1</lcn>\n"}) {
        withoutLcn.erase(withoutLcn.find(line), line.size());
    }
    EXPECT_EQ(XMLTVGenerator::generate(channels, programmes, "http://h", true), withoutLcn);
}

TEST(XMLTVGeneratorTest, WritesPlaceholderProgrammes) {
    const Date start = localTime(2024, 1, 10, 15);
    const Date stop = start + Seconds(3600);
    // The start is 3 PM local time but is listed in UTC, so the head is built with timestamp() and
    // holds in any zone.
    const std::string head = "  <programme start=\"" + XMLTVGenerator::timestamp(start) + "\" stop=\"" +
                             XMLTVGenerator::timestamp(stop) + "\" channel=\"1000\">\n";
    // The placeholder's number ends in the start as whole Unix seconds, which differs from one
    // hourly placeholder to the next on the same channel.
    const std::string seconds = std::to_string(static_cast<std::int64_t>(unixSeconds(start)));
    EXPECT_EQ(XMLTVGenerator::placeholderProgramme("1000", "News & Co", "Info", start, stop),
              head + "    <title lang=\"en\">News &amp; Co @ 3PM</title>\n" + "    <date>" +
                  XMLTVGenerator::day(start) + "</date>\n" + "    <category lang=\"en\">Info</category>\n" +
                  "    <episode-num system=\"placeholder\">placeholder/News &amp; Co/" + seconds +
                  "</episode-num>\n" + "    <previously-shown/>\n" + "  </programme>\n");
    // A missing category and an empty one must give the same result: no element rather than an
    // empty one.
    for (const std::optional<std::string>& category :
         {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        EXPECT_EQ(
            XMLTVGenerator::placeholderProgramme("1000", "News", category, start, stop).find("<category"),
            std::string::npos);
    }
}

// A placeholder starting a moment before the hour is listed at the hour, and titled and dated by it.
TEST(XMLTVGeneratorTest, APlaceholderIsTitledByTheSecondItIsListedAt) {
    const Date hour = localTime(2024, 1, 10, 15);
    // Starting 0.5 seconds early means 14:59:59.5, which is listed as 15:00:00. A title taken from
    // the unrounded start would say 2PM beside a start of 3 PM.
    for (const double early : {0.0, 0.4, 0.5}) {
        const Date start = hour - Seconds(early);
        const std::string text =
            XMLTVGenerator::placeholderProgramme("1000", "News", std::nullopt, start, hour + Seconds(3600));
        EXPECT_TRUE(text.starts_with("  <programme start=\"" + XMLTVGenerator::timestamp(hour) + "\""))
            << early << ": " << text;
        EXPECT_NE(text.find("@ 3PM</title>"), std::string::npos) << early << ": " << text;
        EXPECT_NE(text.find("<date>" + XMLTVGenerator::day(hour) + "</date>"), std::string::npos) << early;
    }
}

TEST(XMLTVGeneratorTest, WritesOutsideChannelLines) {
    const GuideChannel channel{"1000", "News", std::nullopt};
    // Unlike the channels from generate(), this form is a single line without indentation, so it
    // can be inserted between other lines.
    EXPECT_EQ(XMLTVGenerator::outsideChannel(channel, "http://h", false),
              "<channel id=\"1000\"><display-name>News</display-name><display-name>1000</display-name>"
              "<url>http://h/auto/v1000</url><lcn>1000</lcn></channel>\n");
    // An empty logo is not the same as none: it still writes an icon with an empty src, while the
    // missing logo above writes no icon.
    EXPECT_EQ(XMLTVGenerator::outsideChannel({"1000", "News", ""}, "http://h", true),
              "<channel id=\"1000\"><display-name>News</display-name><display-name>1000</display-name>"
              "<icon src=\"\" /><url>http://h/auto/v1000</url></channel>\n");
    // Outside values are escaped in full, the number and the logo included.
    EXPECT_EQ(
        XMLTVGenerator::outsideChannel({"5\"<1", "A&B", "http://x/l.png?a=1&b=\"2\""}, "http://h", false),
        "<channel id=\"5&quot;&lt;1\"><display-name>A&amp;B</display-name>"
        "<display-name>5&quot;&lt;1</display-name><icon src=\"http://x/l.png?a=1&amp;b=&quot;2&quot;\" />"
        "<url>http://h/auto/v5&quot;&lt;1</url><lcn>5&quot;&lt;1</lcn></channel>\n");
}

// Hostile text in every string field: the document must stay well-formed and read back as the
// cleaned text.
TEST(XMLTVGeneratorTest, HostileValuesCannotBreakTheDocument) {
    // The s suffix is needed because the text contains a NUL, which would otherwise end it before
    // the broken bytes. After the markup come control characters, a stray FF, an overlong
    // sequence, a surrogate, a noncharacter and a C1 control.
    const std::string hostile =
        "x\"><tv a='1'>&lt;]]><!--\x01\0\x0b\xFF\xC0\xAF\xED\xA0\x80\uFFFE\u0085\u20ac"s;
    // The euro sign rules out the C1 repair, so U+0085 is simply dropped. The literal "&lt;" must
    // survive as those four characters, since the parser undoes exactly one level of escaping.
    const std::string cleaned = "x\"><tv a='1'>&lt;]]><!--\u20ac";
    const std::vector<GuideChannel> channels{{hostile, hostile, hostile}};
    GuideProgramme p;
    p.channelID = hostile;
    p.start = noonUTC;
    p.stop = noonUTC + Seconds(60);
    // emplace returns a reference to the string it just stored, so this one line fills both the
    // subtitle and the title.
    p.title = p.subtitle.emplace(hostile);
    p.desc = p.category = p.iconURL = p.audioCodec = hostile;
    const std::vector<GuideProgramme> programmes{p};
    for (const bool strict : {false, true}) {
        std::string document = XMLTVGenerator::generate(channels, programmes, hostile, strict);
        // Escaping turns every < in the values into an entity, so the first raw match is a real
        // tag. The added "1" tells this channel apart from the one generate() wrote.
        document.insert(document.find("  <programme"),
                        XMLTVGenerator::outsideChannel({hostile + "1", hostile, hostile}, hostile, strict));
        // Goes before the closing tag and so after the generated programme, which makes it the
        // programme at index 1 below.
        document.insert(document.find("</tv>"),
                        XMLTVGenerator::placeholderProgramme(hostile, hostile, hostile, noonUTC, noonUTC));

        const ParseResult parsed = parseXML(document);
        ASSERT_TRUE(parsed.wellFormed) << parsed.error << "\n" << document;
        EXPECT_EQ(findElement(parsed, "tv")->attributes.at("generator-info-url"), cleaned);
        EXPECT_EQ(findElement(parsed, "channel")->attributes.at("id"), cleaned);
        EXPECT_EQ(findElement(parsed, "channel", 1)->attributes.at("id"), cleaned + "1");
        // Index 0 is the logo of the generated channel and 1 that of the inserted one; the
        // programme's own icon comes later.
        EXPECT_EQ(findElement(parsed, "icon", 1)->attributes.at("src"), cleaned);
        EXPECT_EQ(findElement(parsed, "url")->text, cleaned + "/auto/v" + cleaned);
        // Each lookup returns the first element of that name, which is the generated one, as the
        // inserted pieces come after it.
        for (const std::string_view name : {"display-name", "title", "sub-title", "desc", "category"}) {
            EXPECT_EQ(findElement(parsed, name)->text, cleaned) << name;
        }
        EXPECT_EQ(findElement(parsed, "programme", 1)->attributes.at("channel"), cleaned);
    }
}

} // namespace
} // namespace ondaro
