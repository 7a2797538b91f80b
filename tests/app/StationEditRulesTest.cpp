/*
 * Pins down the station editor's checks on channel numbers, names and rule texts. The two text
 * checks return an optional message, where an empty optional means the input is accepted, and run
 * over tables that pair each input with its expected outcome. The rules check returns a plain bool
 * and is driven by one record whose rule text is replaced step by step.
 */
#include "app/model/StationEditRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ondaro;

namespace {

struct Case {
    std::string text;
    bool accepted;
};

} // namespace

TEST(StationEditRules, ChannelNumbersAreOneToNinetyNineThousandWithAnOptionalMinor) {
    // The rows sit on both sides of each limit: 99999 passes and 100000 fails, while a minor may
    // have five digits (12345.99999) but not six (5.100000). A lone 0 is a valid minor, yet 5.00
    // and 5.01 fail for their leading zero.
    const std::vector<Case> cases{
        {"1", true},
        {"5", true},
        {"99999", true},
        {"5.1", true},
        {"5.0", true},
        {"7.10", true},
        {"12345.99999", true},
        {"", false},
        {"0", false},
        {"00", false},
        {"05", false},
        {"100000", false},
        {"123456", false},
        {"abc", false},
        {"5a", false},
        {"5.", false},
        {".5", false},
        {"5.01", false},
        {"5.00", false},
        {"5.1.2", false},
        {"-5", false},
        {"+5", false},
        {" 5", false},
        {"5 ", false},
        {"5\n", false},
        {"5,1", false},
        {"1e3", false},
        {"5.100000", false},
        {"\xEF\xBC\x95", false} /* fullwidth 5 */,
        {"٥", false} /* Arabic-Indic 5 */,
        {"0.1", false},
    };
    for (const auto& c : cases) {
        // The added quotes keep blanks visible in a failure report, as in " 5" against "5 ".
        SCOPED_TRACE("\"" + c.text + "\"");
        const auto problem = stationEditRules::channelNumberProblem(c.text);
        EXPECT_EQ(!problem.has_value(), c.accepted);
        // Every refused input must give this same sentence, whichever part of it was broken.
        if (problem) {
            EXPECT_EQ(*problem,
                      "a channel is a number from 1 to 99999, optionally followed by a dot and a minor "
                      "number (as in 5.1), without leading zeros.");
        }
    }
}

TEST(StationEditRules, NamesAreOneNonBlankLine) {
    const std::string lineBreak = "a name cannot contain a line break.";
    // An empty second string means the name is accepted. The literals split before "b" need it: b
    // is a hex digit, so "\x85b" would be read as one escape.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"News", ""},
        {"Ünïcode · Kanal", ""},
        {"  spaced  ", ""}, // trimming is the field's business
        {"", "a name cannot be blank."},
        {"a\nb", lineBreak},
        {"a\r\nb", lineBreak},
        {"a\rb", lineBreak},
        {"trailing\n", lineBreak},
        {"a\vb", lineBreak},
        {"a\fb", lineBreak},
        {"a\xC2\x85"
         "b",
         lineBreak}, // NEL
        {"a\xE2\x80\xA8"
         "b",
         lineBreak}, // line separator
        {"a\xE2\x80\xA9"
         "b",
         lineBreak}, // paragraph separator
    };
    for (const auto& [name, why] : cases) {
        SCOPED_TRACE(name);
        // No problem turns into "", so one comparison covers both acceptance and the exact
        // message.
        EXPECT_EQ(stationEditRules::stationNameProblem(name).value_or(""), why);
    }
}

TEST(StationEditRules, OnlyRulesThatReadMakeAStationSmart) {
    StationRecord station;
    EXPECT_FALSE(stationEditRules::hasReadableRules(station)) << "no rules";
    station.rulesJSON = "not json";
    EXPECT_FALSE(stationEditRules::hasReadableRules(station));
    station.rulesJSON = R"({"kind":"nonsense"})";
    EXPECT_FALSE(stationEditRules::hasReadableRules(station)) << "an unknown kind fails the whole text";
    station.rulesJSON = R"({"kind":"tv","keywords":"news"})";
    EXPECT_TRUE(stationEditRules::hasReadableRules(station));
    // An empty object counts as rules, unlike the record at the start, which had no text set.
    station.rulesJSON = "{}";
    EXPECT_TRUE(stationEditRules::hasReadableRules(station)) << "every key is optional";
}
