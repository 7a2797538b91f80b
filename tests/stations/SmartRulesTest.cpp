/*
 * Pins down how the rules of a smart station are stored, how their keywords match text, and how a
 * media item is tested and ordered by them. Rules travel through encodeSmartRules and
 * decodeSmartRules as JSON; setRules and rules tie that text to a station record. For matching,
 * keywordList splits the keyword text, TextMatch looks for whole words, and SmartStationEvaluator
 * joins kind, series, keywords and years into one verdict. The tests work on values in memory and
 * open no database.
 */
#include "core/stations/SmartRules.h"

#include "core/stations/SmartStationEvaluator.h"
#include "core/stations/TextMatch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using Kind = SmartRules::Kind;
using SortBy = SmartRules::SortBy;

// MARK: raw values and JSON

TEST(SmartRulesTest, RawValuesAreExactAndCaseSensitive) {
    // The raw values end up in stored JSON, so each must read back to the enumerator it came from.
    for (auto kind : allSmartRuleKinds) {
        EXPECT_EQ(smartRulesKindFromRaw(rawValue(kind)), kind);
    }
    for (auto sortBy : allSmartRuleSortOrders) {
        EXPECT_EQ(smartRulesSortByFromRaw(rawValue(sortBy)), sortBy);
    }
    EXPECT_EQ(rawValue(Kind::movies), "movies");
    EXPECT_EQ(rawValue(SortBy::year), "year");
    EXPECT_EQ(smartRulesKindFromRaw("TV"), std::nullopt);
    EXPECT_EQ(smartRulesKindFromRaw(" tv"), std::nullopt);
    EXPECT_EQ(smartRulesSortByFromRaw("Title"), std::nullopt);
}

// An empty expected value means that the whole text is refused, as opposed to rules with defaults
// filled in.
struct DecodeCase {
    const char* json;
    std::optional<SmartRules> expected;
};

// The defaults equal those of a default-constructed SmartRules, so a test spells out just the
// fields it is about.
SmartRules make(Kind kind, std::vector<std::string> series = {}, std::string keywords = "",
                std::optional<std::int64_t> yearFrom = std::nullopt,
                std::optional<std::int64_t> yearTo = std::nullopt, SortBy sortBy = SortBy::series) {
    return SmartRules{kind, std::move(series), std::move(keywords), yearFrom, yearTo, sortBy};
}

TEST(SmartRulesTest, DecodesLenientlyButFailsAsAWholeOnWrongTypes) {
    // A missing or null key leaves its default and an unknown key is ignored, but one value of the
    // wrong type fails the whole text, even a single element of series. Years must be whole
    // numbers: 1990.0 is taken as 1990 and 1990.5 is refused. 9223372036854775808 is one more than
    // a signed 64-bit integer holds, so it fails and does not wrap.
    const std::vector<DecodeCase> cases = {
        {"{}", SmartRules()},
        {R"({"kind":"tv","yearFrom":null})", make(Kind::tv)},
        {R"({"kind":null,"series":null,"keywords":null,"sortBy":null})", SmartRules()},
        {R"({"kind":"movies","series":["A","B"],"keywords":"x, y","yearFrom":1990,"yearTo":2000,"sortBy":"year"})",
         make(Kind::movies, {"A", "B"}, "x, y", 1990, 2000, SortBy::year)},
        {R"({"sortBy":"title","extra":[1,2,{"a":null}]})", make(Kind::any, {}, "", {}, {}, SortBy::title)},
        {R"({"yearFrom":1990.0})", make(Kind::any, {}, "", 1990)},
        {R"({"yearTo":-5})", make(Kind::any, {}, "", {}, -5)},
        // Whole-text failures.
        {R"({"kind":"TV"})", std::nullopt},
        {R"({"series":"The Office"})", std::nullopt},
        {R"({"series":["a",null]})", std::nullopt},
        {R"({"series":["a",1]})", std::nullopt},
        {R"({"keywords":5})", std::nullopt},
        {R"({"yearFrom":"1990"})", std::nullopt},
        {R"({"yearFrom":1990.5})", std::nullopt},
        {R"({"yearFrom":true})", std::nullopt},
        {R"({"yearTo":9223372036854775808})", std::nullopt},
        {R"({"sortBy":"rating"})", std::nullopt},
        {R"({"kind":1})", std::nullopt},
        {"[]", std::nullopt},
        {R"("tv")", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
        {"{", std::nullopt},
        {"not json", std::nullopt},
        {"{} trailing", std::nullopt},
        {"{\"keywords\":\"\xff\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeSmartRules(c.json), c.expected) << c.json;
    }
}

// Unset years are left out entirely, not written as null. The comparison is on text, so the order
// of the keys is fixed by this test as well.
TEST(SmartRulesTest, EncodesDefaultsWithoutYears) {
    EXPECT_EQ(encodeSmartRules(SmartRules()),
              R"({"kind":"any","series":[],"keywords":"","sortBy":"series"})");
}

TEST(SmartRulesTest, EncodingRoundTripsEveryField) {
    // The values are picked for what JSON writing can spoil: quotes, a slash, letters outside
    // ASCII and a negative year.
    const SmartRules rules =
        make(Kind::tv, {"The Office", "Zoë/Á"}, "star wars, \"alien\"", -3, 2024, SortBy::title);
    const auto text = encodeSmartRules(rules);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("\\/"), std::string::npos) << "slashes stay plain";
    EXPECT_EQ(decodeSmartRules(*text), rules);
}

// The byte C3 opens a two-byte UTF-8 sequence that never ends, so the string has no valid JSON
// form and the result is empty.
TEST(SmartRulesTest, TextThatIsNotUTF8CannotBeEncoded) {
    EXPECT_EQ(encodeSmartRules(make(Kind::any, {"bad \xc3"})), std::nullopt);
}

// The flag and the text are independent: setRules touches only the text, and rules needs both the
// flag and readable text to return anything.
TEST(SmartRulesTest, StationRulesReadOnlyWhenSmart) {
    StationRecord station;
    setRules(station, make(Kind::tv, {}, "war"));
    EXPECT_FALSE(station.isSmart) << "writing rules leaves the flag alone";
    ASSERT_TRUE(station.rulesJSON);
    EXPECT_EQ(rules(station), std::nullopt);

    station.isSmart = true;
    EXPECT_EQ(rules(station), make(Kind::tv, {}, "war"));

    // Unreadable text gives no rules, not default rules. The difference matters because default
    // rules match every item.
    for (const char* unreadable : {"not json", R"({"kind":"TV"})", "[]", ""}) {
        station.rulesJSON = unreadable;
        EXPECT_EQ(rules(station), std::nullopt) << unreadable;
    }

    station.rulesJSON.reset();
    EXPECT_EQ(rules(station), std::nullopt);

    setRules(station, make(Kind::movies));
    setRules(station, std::nullopt);
    EXPECT_EQ(station.rulesJSON, std::nullopt);
    // Clearing the rules does not turn the station back into an ordinary one.
    EXPECT_TRUE(station.isSmart);
}

TEST(SmartRulesTest, UnencodableRulesClearTheColumn) {
    StationRecord station;
    station.isSmart = true;
    // Valid rules are written first, so an empty column afterwards proves that the failed encoding
    // cleared it and did not leave the old text standing.
    setRules(station, SmartRules());
    setRules(station, make(Kind::any, {}, "\xff"));
    EXPECT_EQ(station.rulesJSON, std::nullopt);
}

TEST(SmartRulesTest, IsEmptyIgnoresOnlyTheSortOrder) {
    EXPECT_TRUE(SmartRules().isEmpty());
    EXPECT_TRUE(make(Kind::any, {}, "", {}, {}, SortBy::year).isEmpty());
    EXPECT_FALSE(make(Kind::tv).isEmpty());
    EXPECT_FALSE(make(Kind::any, {"x"}).isEmpty());
    // The raw keyword text counts here, not the parsed list: a single space makes the rules
    // non-empty although it names no keyword.
    EXPECT_FALSE(make(Kind::any, {}, " ").isEmpty());
    EXPECT_FALSE(make(Kind::any, {}, "", 2000).isEmpty());
    EXPECT_FALSE(make(Kind::any, {}, "", {}, 2000).isEmpty());
}

TEST(SmartRulesTest, KeywordList) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {" Star Wars ,, ALIEN,\t", {"star wars", "alien"}},
        {"", {}},
        {" , ,\t,", {}},
        {"\u00a0Zoë\u2003", {"zoë"}},      // no-break space and em space are space separators
        {"a\nb,\nc\n", {"a\nb", "\nc\n"}}, // line breaks are not trimmed
        {"ÉTÉ,Σ", {"été", "σ"}},           // full Unicode lower-casing
        {"x,\u0301y", {"x,\u0301y"}},      // a comma fused with a combining mark splits nothing
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(SmartRules::keywordList(text), expected) << text;
    }
}

// MARK: whole-word matching

struct WordCase {
    std::string text;
    std::vector<std::string> keywords;
    bool expected;
};

TEST(TextMatchTest, ContainsAnyWordNeedsWholeWords) {
    // A hit counts only if no word character touches it on either side, and the search goes on
    // after a failed hit: in "concat cat" the first "cat" follows an "n", the second stands free.
    // Letters and digits of any script are word characters, the underscore is not. The text is
    // lower-cased, and text and keyword are brought to one composed form, so both spellings of
    // "café" meet. An empty list means no restriction and gives true.
    const std::vector<WordCase> cases = {
        {"War Games", {"war"}, true},
        {"Films/war.mkv", {"war"}, true},
        {"Warrior", {"war"}, false},
        {"Star Wars", {"war"}, false},
        {"concat cat", {"cat"}, true}, // the first occurrence fails, the second passes
        {"concat", {"cat"}, false},
        {"catcat cat", {"cat"}, true},
        {"anything", {}, true},
        {"anything", {"zzz", ""}, true}, // an empty keyword matches at once
        {"Star Wars: A New Hope", {"star wars"}, true},
        {"Star Trek Wars", {"star wars"}, false},
        {"STAR_WAR", {"war"}, true}, // underscore separates
        {"rock'n'roll", {"n"}, true},
        {"Part 2", {"2"}, true},
        {"2001", {"2"}, false}, // digits are word characters
        {"a٣", {"a"}, false},   // so are other scripts' digits
        {"Ⅻ Monkeys", {"ⅻ monkeys"}, true},
        {"Война и мир", {"мир"}, true},
        {"мирный", {"мир"}, false},
        {"Cafe\u0301 Society", {"café"}, true}, // decomposed text, precomposed keyword
        {"Café Society", {"cafe\u0301"}, true}, // and the other way round
        {"Café", {"cafe"}, false},
        {"e\u0301", {"e"}, false}, // a match may not cut a character in two
        {"x e\u0334 y", {"e"}, false},
        {"ΣΊΣΥΦΟΣ", {"σίσυφος"}, true}, // final sigma lower-cases in context
        {"", {"a"}, false},
        {"ab", {"a", "b", "ab"}, true},
        {"bad \xff utf8 war", {"war"}, true},
    };
    for (const auto& c : cases) {
        // Asking an empty vector for its front is undefined, hence the check before printing the
        // first keyword.
        EXPECT_EQ(TextMatch::containsAnyWord(c.text, c.keywords), c.expected)
            << c.text << " / " << (c.keywords.empty() ? "(none)" : c.keywords.front());
    }
}

// The query is split into words first, and each must occur as a whole word, in any order. "don't"
// becomes "don" and "t": "Don't Look Up" has both, "Don Quixote" lacks the "t". A query of
// punctuation alone has no words and therefore matches anything.
TEST(TextMatchTest, MatchesNeedsEveryQueryWord) {
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"Don't Look Up", "don't", true},
        {"Don Quixote", "don't", false}, // needs "t" as a word as well
        {"anything", "", true},
        {"anything", "!!! ... --", true},
        {"The Office (US)", "office the", true},
        {"The Office (US)", "offic", false},
        {"Dr. Strangelove", "DR STRANGELOVE", true},
        {"Amélie", "AME\u0301LIE", true},
        {"", "x", false},
    };
    for (const auto& [text, query, expected] : cases) {
        EXPECT_EQ(TextMatch::matches(text, query), expected) << text << " / " << query;
    }
}

TEST(TextMatchTest, QueryWordsSplitAtEveryNonWordCharacter) {
    EXPECT_EQ(TextMatch::queryWords("  Hello, wörld—42 don't_x "),
              (std::vector<std::string>{"Hello", "wörld", "42", "don", "t", "x"}));
    // A combining accent belongs to its letter and splits nothing. The word comes back in its
    // original spelling, decomposed and composed letters side by side, and the case is left as
    // typed too.
    EXPECT_EQ(TextMatch::queryWords("e\u0301t\u00e9"), (std::vector<std::string>{"e\u0301t\u00e9"}));
    EXPECT_TRUE(TextMatch::queryWords(" ,.;/ ").empty());
}

// Case folding is up to the caller: this function compares as given, so both arguments must
// already be in the same case.
TEST(TextMatchTest, ContainsWholeWordDoesNotFoldCase) {
    EXPECT_TRUE(TextMatch::containsWholeWord("war games", "war"));
    EXPECT_FALSE(TextMatch::containsWholeWord("War Games", "war"));
    EXPECT_TRUE(TextMatch::containsWholeWord("whatever", ""));
}

// MARK: evaluator, pure parts

MediaItemRecord item(std::string title, std::optional<std::string> show = std::nullopt,
                     std::optional<std::int64_t> season = std::nullopt,
                     std::optional<std::int64_t> episode = std::nullopt,
                     std::optional<std::int64_t> year = std::nullopt, std::string path = "file.mkv") {
    MediaItemRecord r;
    // The evaluator functions tested here depend on the descriptive fields; the fixed id merely
    // makes the record look stored.
    r.id = 1;
    r.title = std::move(title);
    r.showTitle = std::move(show);
    r.seasonNumber = season;
    r.episodeNumber = episode;
    r.year = year;
    r.relativePath = std::move(path);
    r.probeStatus = "ok";
    return r;
}

TEST(SmartStationEvaluatorTest, MatchesEveryRule) {
    const auto office = item("Pilot", "The Office", 1, 1, 2005);
    const auto officeUS = item("Pilot", "The Office (US)", 1, 1, 2005);
    // Has a show title and an episode number but no season, which is enough to make it a movie to
    // the kind rule while the series rule still sees its show.
    const auto noSeason = item("Special", "The Office", std::nullopt, 3);
    // An empty show title is present, unlike a missing one, so this item still counts as an
    // episode.
    const auto emptyShow = item("Ep", "", 1, 1);
    const auto film = item("War Games", std::nullopt, std::nullopt, std::nullopt, 1983, "Films/WarGames.mkv");
    const auto undated = item("Undated");

    struct Case {
        const char* name;
        MediaItemRecord item;
        SmartRules rules;
        bool expected;
    };
    // Every rule that is set must hold. Series names are compared whole and without regard to
    // case, never trimmed or shortened, so "the office" does not take "The Office (US)". Both year
    // limits include their own year. An item without a year fails as soon as either limit is set,
    // even with bounds as wide as 0 or 9999.
    const std::vector<Case> cases = {
        {"any passes all", undated, SmartRules(), true},
        {"tv needs an episode", office, make(Kind::tv), true},
        {"tv refuses a film", film, make(Kind::tv), false},
        {"empty show title is an episode", emptyShow, make(Kind::tv), true},
        {"movies refuses an episode", office, make(Kind::movies), false},
        {"movies takes a film", film, make(Kind::movies), true},
        {"no season is no episode", noSeason, make(Kind::movies), true},
        {"series ignores case", office, make(Kind::any, {"the office"}), true},
        {"series is exact", officeUS, make(Kind::any, {"the office"}), false},
        {"series not trimmed", office, make(Kind::any, {"the office "}), false},
        {"series without show", film, make(Kind::any, {"War Games"}), false},
        {"series passes, tv fails", noSeason, make(Kind::tv, {"The Office"}), false},
        {"series passes without season", noSeason, make(Kind::any, {"THE OFFICE"}), true},
        {"keyword in title", film, make(Kind::any, {}, "war"), true},
        {"keyword in show title", office, make(Kind::any, {}, "office"), true},
        {"keyword in path", film, make(Kind::any, {}, "films"), true},
        {"keyword nowhere", film, make(Kind::any, {}, "peace, love"), false},
        {"only separators is no keyword", film, make(Kind::any, {}, " , "), true},
        {"year from inclusive", film, make(Kind::any, {}, "", 1983), true},
        {"year from above", film, make(Kind::any, {}, "", 1984), false},
        {"year to inclusive", film, make(Kind::any, {}, "", {}, 1983), true},
        {"year to below", film, make(Kind::any, {}, "", {}, 1982), false},
        {"no year fails year from", undated, make(Kind::any, {}, "", 0), false},
        {"no year fails year to", undated, make(Kind::any, {}, "", {}, 9999), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SmartStationEvaluator::matches(c.item, c.rules), c.expected) << c.name;
    }
}

TEST(SmartStationEvaluatorTest, SortKeys) {
    const auto episode = item("Pilot", "The Office", 2, 13, 2005, "TV/Office/S02E13.mkv");
    const auto film = item("Été", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Films/Ete.mkv");
    // Padding gives at least four characters and cuts nothing: season 12345 stays whole, and -3
    // becomes "-003", the sign counting towards the width.
    const auto wide = item("Big", "Show", 12345, -3, 12345, "b");
    EXPECT_EQ(SmartStationEvaluator::sortKey(episode, SortBy::series),
              "the office|0002|0013|TV/Office/S02E13.mkv");
    // A film has no show, so its own title takes that place, with zeros for season and episode.
    // Titles are lower-cased; the path at the end keeps its case.
    EXPECT_EQ(SmartStationEvaluator::sortKey(film, SortBy::series), "été|0000|0000|Films/Ete.mkv");
    EXPECT_EQ(SmartStationEvaluator::sortKey(wide, SortBy::series), "show|12345|-003|b");
    EXPECT_EQ(SmartStationEvaluator::sortKey(episode, SortBy::year), "2005|pilot|TV/Office/S02E13.mkv");
    // A missing year is written as 9999, which puts undated items after those with ordinary
    // four-digit years.
    EXPECT_EQ(SmartStationEvaluator::sortKey(film, SortBy::year), "9999|été|Films/Ete.mkv");
    EXPECT_EQ(SmartStationEvaluator::sortKey(wide, SortBy::year), "12345|big|b");
    EXPECT_EQ(SmartStationEvaluator::sortKey(episode, SortBy::title), "pilot|TV/Office/S02E13.mkv");
}

} // namespace
} // namespace ondaro
