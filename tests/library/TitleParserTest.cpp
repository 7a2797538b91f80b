/*
 * Checks the file name parser by comparing its results with literal expectations and with ICU. One
 * shared table of names drives both the single-threaded test and the concurrent one, so a new row
 * is exercised by both. Separate tests call the title cleaning and the trailing-year matching
 * directly, which pins down rules that a whole-name result could hide. The trailing-year matcher
 * is also compared with ICU running the parser's own pattern over random texts, and long
 * repetitive names are parsed to show that the searches finish.
 */
#include "core/library/TitleParser.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ondaro {
namespace {

using TitleParser::Parsed;

struct ParseCase {
    std::string name;
    Parsed expected;
};

// A film has no show, season or episode, so those three stay empty. The values fill the members of
// Parsed by position, so their order here must follow its declaration.
Parsed film(std::string title, std::optional<std::int64_t> year = std::nullopt) {
    return Parsed{std::move(title), std::nullopt, std::nullopt, std::nullopt, year};
}

// Season and episode share one type, so swapping them would still compile and would only show up
// as failing rows. The show is optional because a name like "S01E01.mkv" has an episode code but
// no show in front of it.
Parsed episode(std::string title, std::optional<std::string> show, std::int64_t season, std::int64_t number,
               std::optional<std::int64_t> year = std::nullopt) {
    return Parsed{std::move(title), std::move(show), season, number, year};
}

// Absent values print as a bare "-", which keeps a missing number apart from 0 and a missing show
// apart from an empty one, printed as "".
std::string describe(const Parsed& parsed) {
    auto number = [](const std::optional<std::int64_t>& value) {
        return value ? std::to_string(*value) : std::string("-");
    };
    return "title \"" + parsed.title + "\", show " +
           (parsed.showTitle ? "\"" + *parsed.showTitle + "\"" : "-") + ", season " +
           number(parsed.seasonNumber) + ", episode " + number(parsed.episodeNumber) + ", year " +
           number(parsed.year);
}

// The table is built on the first call and then only read. Initialisation of a local static is
// thread-safe, so the threads of the last test may all call this at once. The rows also fix how an
// episode without its own title is named: show plus code, padded to at least two digits, so "s1e2"
// gives "S01E02" while "S01E100" keeps its three. For films the first year wins and ends the
// title: "Harbor Lights 2049 (2017)" gives "Harbor Lights" and 2049.
const std::vector<ParseCase>& parseCases() {
    static const std::vector<ParseCase> cases = {
        // Episodes.
        {"Show.Name.S01E02.Episode.Title.1080p.mkv", episode("Episode Title", "Show Name", 1, 2)},
        {"Show.Name.S01E02.720p.HDTV.x264.mkv", episode("Show Name S01E02", "Show Name", 1, 2)},
        {"show.name.s1e2.mkv", episode("show name S01E02", "show name", 1, 2)},
        {"Show Name - 1x05.mkv", episode("Show Name S01E05", "Show Name", 1, 5)},
        {"Show.S01E100.mkv", episode("Show S01E100", "Show", 1, 100)},
        {"Show S01-E02 Title.mkv", episode("Title", "Show", 1, 2)},
        {"Show.Name.S01.E02.mkv", episode("Show Name S01E02", "Show Name", 1, 2)},
        {"Show 12x105 Finale.avi", episode("Finale", "Show", 12, 105)},
        // A name that is only the code: the cleaned stem stands in for the show, code and all.
        {"S01E01.mkv", episode("S01E01 S01E01", std::nullopt, 1, 1)},
        // The trailing year comes off the show; the year pattern found it first.
        {"Night.Shift.2005.S01E01.Pilot.mkv", episode("Pilot", "Night Shift", 1, 1, 2005)},
        // A tab is no year delimiter, so only the trailing-year pattern finds this one.
        {"Show\t2005 S01E01.mkv", episode("Show S01E01", "Show", 1, 1, 2005)},
        {"Show (2005) - S02E03 - The Return.mkv", episode("The Return", "Show", 2, 3, 2005)},
        // Only a lower-case "x" makes a cross code.
        {"Show Name 1X05.mkv", film("Show Name 1X05")},
        // Underscores are word characters, so "\b" finds no code start after one.
        {"Show_Name_S02E03_Title.mkv", film("Show Name S02E03 Title")},
        // A season-episode match with other decimal digits gives no numbers and keeps the cross
        // pattern from being tried at all.
        {"Show S\u0660\u0661E\u0660\u0662 1x05.mkv", film("Show S\u0660\u0661E\u0660\u0662 1x05")},

        // Films.
        {"The Long Road (1999).mkv", film("The Long Road", 1999)},
        {"Movie.2012.1080p.BluRay.x264.mkv", film("Movie", 2012)},
        {"Harbor Lights 2049 (2017).mkv", film("Harbor Lights", 2049)},
        {"(1999) Something.mkv", film("1999) Something", 1999)},
        // A release tag is cut only where it stands as a word: not inside "Improper", "Property",
        // "Remuxed" or "x2645", but after a dot, a dash or a bracket.
        {"Improper Conduct (2010).mkv", film("Improper Conduct", 2010)},
        {"Improper Conduct (2010).mp4", film("Improper Conduct", 2010)},
        {"Property Brothers S01E01.mkv", episode("Property Brothers S01E01", "Property Brothers", 1, 1)},
        {"The Remuxed Tapes (2019).mkv", film("The Remuxed Tapes", 2019)},
        {"Film.x2645.mkv", film("Film x2645")},
        {"Film.PROPER.720p.mkv", film("Film")},
        {"Film-REPACK.mkv", film("Film")},
        {"Film [Remux].mkv", film("Film")},
        {"Show.S01E02.Title.REPACK.mkv", episode("Title", "Show", 1, 2)},
        {"Old.Reel.1927.mkv", film("Old Reel", 1927)},
        {"Film.1899.mkv", film("Film 1899")},
        {"Far.Future.2099.mkv", film("Far Future", 2099)},
        {"Film.2100.mkv", film("Film 2100")},
        {"Film [1984].mkv", film("Film", 1984)},
        {"Film.1080P.WEB-DL.mkv", film("Film")},
        // The year needs a delimiter before it; a name starting with one has none.
        {"1984.mkv", film("1984")},
        // Only the first year-like match counts, even when it carries no ASCII year.
        {"Film.19\u0668\u0668.2001.mkv", film("Film 19\u0668\u0668 2001")},

        // Names outside ASCII.
        {"Am\u00e9lie.2001.mkv", film("Am\u00e9lie", 2001)},
        {"\u5343\u3068\u5343\u5c0b\u306e\u795e\u96a0\u3057 (2001).mkv",
         film("\u5343\u3068\u5343\u5c0b\u306e\u795e\u96a0\u3057", 2001)},
        {"\u9032\u6483\u306e\u5de8\u4eba.S01E05.mkv",
         episode("\u9032\u6483\u306e\u5de8\u4eba S01E05", "\u9032\u6483\u306e\u5de8\u4eba", 1, 5)},
        {"\u00c9t\u00e9 \u2013 S01E02 \u2014 L\u2019orage.mkv",
         episode("L\u2019orage", "\u00c9t\u00e9", 1, 2)},
        {"Film.\u017fdtv.mkv", film("Film")},

        // Nothing but tags and punctuation.
        {"1080p.mkv", film("")},
        {"x264.HDTV.720p.mkv", film("")},
        {"...mkv", film("")},
        {"[]()-\u2013\u2014.mkv", film("")},
        {"_ _ _.avi", film("")},
        {".mkv", film("")},
        {"", film("")},
        {"No Extension", film("No Extension")},

        // Invalid UTF-8 reads as replacement characters.
        {"Bad\xff\xfeName.2001.mkv", film("Bad\ufffd\ufffdName", 2001)},
        {"Caf\xc3.mkv", film("Caf\ufffd")},
        {std::string("Nul\0Byte.mkv", 12), film(std::string("Nul\0Byte", 8))},
    };
    return cases;
}

TEST(TitleParserTest, ParsesTheTableOfNames) {
    for (const auto& [name, expected] : parseCases()) {
        const Parsed parsed = TitleParser::parse(name);
        // A non-fatal check, so one run reports every row that differs.
        EXPECT_EQ(parsed, expected) << "name \"" << name << "\"\n  got      " << describe(parsed)
                                    << "\n  expected " << describe(expected);
    }
}

TEST(TitleParserTest, CleansTitles) {
    // Dots, underscores and runs of white space, the ideographic space included, each become one
    // space, and punctuation goes from the ends but not from the middle, as in "Mid - Dash". A
    // release tag takes everything after it along: "Goods_PROPER_Cut" leaves "Goods", and "web.dl"
    // leaves nothing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.b_c", "a b c"},
        {"Name.WEB-DL.x264", "Name"},
        {"web.dl", ""},
        {"  \u2013Name\u2014  ", "Name"},
        {"(Name)", "Name"},
        {"Name\t\t\n\u3000Two", "Name Two"},
        {"IMPROPER", "IMPROPER"},
        {"Repacked Goods", "Repacked Goods"},
        {"Goods REPACK", "Goods"},
        {"Goods_PROPER_Cut", "Goods"},
        {"Mid - Dash", "Mid - Dash"},
        {"\u00dcn\u00efcode.\u00d1ame", "\u00dcn\u00efcode \u00d1ame"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(TitleParser::cleanTitle(text), expected) << "text \"" << text << "\"";
    }
}

TEST(TitleParserTest, MatchesTrailingYears) {
    using Trailing = TitleParser::TrailingYear;
    // The year comes back as text, so it can hold digits outside ASCII after the leading "19".
    // Several opening brackets may precede it, but at most one closing bracket may follow, of
    // either kind and directly after the digits; white space is allowed only after that. A line
    // break may be part of the gap before the year but not of the name, which separates the last
    // two rows. " 1999" still matches, with an empty name.
    const std::vector<std::pair<std::string, std::optional<Trailing>>> cases = {
        {"Night Shift 2005", Trailing{"Night Shift", "2005"}},
        {"Show (1999)  ", Trailing{"Show", "1999"}},
        {"Show [(2010]", Trailing{"Show", "2010"}},
        {"Show 2010))", std::nullopt},
        {"Show 2010 )", std::nullopt},
        {"Show2010", std::nullopt},
        {" 1999", Trailing{"", "1999"}},
        {"Show 1899", std::nullopt},
        {"Show 19\u0663\u0663", Trailing{"Show", "19\u0663\u0663"}},
        {"Line\nBreak 2001", std::nullopt},
        {"Line \n2001", Trailing{"Line", "2001"}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(TitleParser::matchTrailingYear(text), expected) << "text \"" << text << "\"";
    }
}

// The hand-written trailing-year matcher against ICU running the pattern itself, over random short
// texts made of the characters that matter to it.
TEST(TitleParserTest, TrailingYearMatcherAgreesWithTheRegularExpression) {
    // ICU calls return without working when the status already holds a failure, so it has to start
    // at U_ZERO_ERROR, and one check can cover several calls in a row.
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    // The pattern is taken from the parser's own constant, so changing it there without changing
    // the matcher makes this test fail.
    const std::string patternText(TitleParser::trailingYearRegex);
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(patternText), 0, parseError, status));
    ASSERT_TRUE(U_SUCCESS(status));

    // Each entry is a complete UTF-8 sequence, so any concatenation stays valid UTF-8. The last
    // one takes four bytes, and therefore two UTF-16 units in ICU's string, which would expose a
    // matcher that counts units instead of characters.
    const std::vector<std::string> alphabet = {"a",
                                               "\u00e9",
                                               " ",
                                               "(",
                                               "[",
                                               ")",
                                               "]",
                                               "1",
                                               "9",
                                               "2",
                                               "0",
                                               "x",
                                               "\t",
                                               "\n",
                                               "\u0085",
                                               "\u2028",
                                               "\u3000",
                                               "\u0663",
                                               "\xf0\x9d\x9f\x99"};
    // The fixed seed makes a failure repeatable with the same standard library; the distributions
    // may map the same engine output differently in another one.
    std::mt19937 random(20240611);
    // Both bounds are inclusive, hence the minus one.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(0, 12);
    int matched = 0;
    for (int round = 0; round < 30000; ++round) {
        std::string text;
        const int count = length(random);
        for (int i = 0; i < count; ++i) {
            text += alphabet[pick(random)];
        }
        // Bias towards texts that end in a year, or nearly all of them would fail at once.
        if (round % 2 == 0) {
            // One more random character goes in front of the digits, since it decides whether they
            // have a delimiter. Round 0 appends "1999", a closing bracket and trailing white
            // space; round 4 appends only "1999".
            text += alphabet[pick(random)] + std::string(round % 4 == 0 ? "1999" : "20\u0663") +
                    (round % 3 == 0 ? ")" : "") + (round % 5 == 0 ? " \n" : "");
        }
        // The matcher keeps a reference to this string instead of a copy, so it needs a named
        // variable that outlives the matcher.
        const icu::UnicodeString unicodeText = icu::UnicodeString::fromUTF8(text);
        std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(unicodeText, status));
        ASSERT_TRUE(U_SUCCESS(status));
        std::optional<TitleParser::TrailingYear> expected;
        if (matcher->find(status)) {
            // toUTF8String appends to its target, so both fields must start out empty.
            expected.emplace();
            matcher->group(1, status).toUTF8String(expected->name);
            matcher->group(2, status).toUTF8String(expected->year);
            ++matched;
        }
        ASSERT_TRUE(U_SUCCESS(status));
        ASSERT_EQ(TitleParser::matchTrailingYear(text), expected) << "text \"" << text << "\"";
    }
    // Agreement on texts that never match would prove little, so a minimum number of matches is
    // required as well.
    EXPECT_GT(matched, 1000) << "the sample hardly exercises a match";
}

// Runs that a backtracking search would take quadratic time over; each must simply complete.
TEST(TitleParserTest, LongNamesComplete) {
    // Adds whole units only and never exceeds `bytes`: "1x05 " fits 819 times into 4096, giving
    // 4095 bytes. The unit must not be empty, or the loop would not end.
    auto repeat = [](const std::string& unit, std::size_t bytes) {
        std::string text;
        while (text.size() + unit.size() <= bytes) {
            text += unit;
        }
        return text;
    };
    constexpr std::size_t size = 4096;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {repeat("(", size) + ".mkv", ""},
        {std::string("a").append(repeat("(", size)) + "b S01E01.mkv",
         std::string("a").append(repeat("(", size)) + "b S01E01"},
        {std::string("Show").append(repeat(" [", size)) + "1999.S01E01.mkv", "Show S01E01"},
        {repeat("S1E1", size) + ".mkv", "S1E1"},
        {repeat("1x05 ", size) + ".mkv", "1x05 1x05 1x05 1x05"},
        {repeat(".", size), ""},
        {repeat("1920", size) + ".mkv", repeat("1920", size)},
        {std::string("e").append(repeat("\u0301", size)) + ".mkv",
         std::string("e").append(repeat("\u0301", size))},
        {repeat("\xff", size) + ".mkv", repeat("\ufffd", size * 3)},
        {repeat("proper", size) + ".mkv", "properproper"},
        {repeat("proper ", size) + ".mkv", ""},
    };
    for (const auto& [name, expectedPrefix] : cases) {
        const Parsed parsed = TitleParser::parse(name);
        // Only the start of the title is compared, because the full result can be thousands of
        // bytes long. An empty prefix fits whatever title comes back, so those rows rest on parse
        // returning at all.
        EXPECT_EQ(parsed.title.substr(0, expectedPrefix.size()), expectedPrefix)
            << "name of " << name.size() << " bytes starting \"" << name.substr(0, 16) << "\"";
    }
    // All 4096 brackets count as the gap before the year, leaving "a" as the name. The parentheses
    // around the expected value keep the macro from splitting it at its comma.
    EXPECT_EQ(TitleParser::matchTrailingYear(std::string("a").append(repeat("(", size)) + "1999"),
              (TitleParser::TrailingYear{"a", "1999"}));
    EXPECT_EQ(TitleParser::matchTrailingYear(repeat(" (", size) + "x"), std::nullopt);
}

TEST(TitleParserTest, ParsesFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    // One slot per thread, sized before any thread starts and not resized afterwards, so the
    // threads write to separate elements without a lock.
    std::vector<int> mismatches(8, 0);
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        // `t` is captured by value because the loop goes on changing it; the references stay valid
        // since the threads are joined before the function ends.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (const auto& [name, expected] : parseCases()) {
                    mismatches[t] += TitleParser::parse(name) == expected ? 0 : 1;
                }
            }
        });
    }
    for (auto& thread : threads) {
        // Joining comes before the counts are read, which makes the threads' writes visible here.
        // A thread object destroyed while still joinable would end the process.
        thread.join();
    }
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    }
}

} // namespace
} // namespace ondaro
