/*
 * Checks what a refresh does to the stored channels of one source: which rows continue, which are
 * new or removed, and which guide number each one gets. A test stores a source, merges a fetched
 * list into it, often changes something, merges again and reads the rows back in list order.
 * Stations and channels of other sources have to be stored before the merge they should influence,
 * because numbers are chosen against what is stored at that moment. The table tests at the end
 * vary the form of the proposed numbers and what already holds them.
 */
#include "tests/sources/RemoteSourceTesting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ondaro {
namespace {

using ::testing::ElementsAre;
using testing::fetchedChannel;
using ::testing::IsEmpty;

class RemoteChannelMergeTest : public testing::RemoteSourceFixture {};

TEST_F(RemoteChannelMergeTest, anUnchangedListKeepsEveryRowAndSetting) {
    const auto source = addSourceRow();
    // One channel has an id and a number, one has neither, and one has only an id, so rows are
    // found again both with and without a tvg id.
    const std::vector fetched{fetchedChannel("A", "http://s/a", "a", "7"), fetchedChannel("B", "http://s/b"),
                              fetchedChannel("C", "http://s/c", "c")};
    merge(source, fetched);
    const auto first = rows(source);
    ASSERT_EQ(first.size(), 3u);
    store->setChannelEnabled(*first[1].id, false);
    // Changes the number by hand, which also sets numberIsManual; the second merge must keep both.
    ASSERT_TRUE(store->renumberChannel(*first[2].id, "42"));

    merge(source, fetched);
    const auto second = rows(source);
    ASSERT_EQ(second.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(second[i].id, first[i].id);
        // The sort order is the position in the fetched list, counted from 0.
        EXPECT_EQ(second[i].sortOrder, static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(second[0].guideNumber, "7");
    EXPECT_FALSE(second[1].isEnabled);
    EXPECT_EQ(second[2].guideNumber, "42");
    EXPECT_TRUE(second[2].numberIsManual);
}

// The address is the same in both lists, but a row stored without an id is not continued by a
// channel that has one.
TEST_F(RemoteChannelMergeTest, aChannelThatGainsATvgIdIsANewRow) {
    const auto source = addSourceRow();
    merge(source, {fetchedChannel("A", "http://s/a")});
    const auto before = rows(source);
    // Disabled here so that the enabled state after the merge proves the row was made afresh and
    // did not inherit the setting.
    store->setChannelEnabled(*before[0].id, false);

    merge(source, {fetchedChannel("A", "http://s/a", "a")});
    const auto after = rows(source);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0].id, before[0].id);
    EXPECT_TRUE(after[0].isEnabled);
}

// The shared id alone cannot tell the two apart, so rows could swap or merge from one refresh to
// the next. Comparing whole rows over three refreshes would show that.
TEST_F(RemoteChannelMergeTest, channelsSharingATvgIdStayDistinctAcrossRefreshes) {
    const auto source = addSourceRow();
    const std::vector fetched{fetchedChannel("HD", "http://s/hd", "news"),
                              fetchedChannel("SD", "http://s/sd", "news")};
    merge(source, fetched);
    const auto first = rows(source);
    ASSERT_EQ(first.size(), 2u);
    for (int refresh = 0; refresh < 3; ++refresh) {
        merge(source, fetched);
        const auto again = rows(source);
        ASSERT_EQ(again.size(), 2u);
        EXPECT_EQ(again, first);
    }
}

// With an id that only one channel uses, the id decides and the address may change: the row keeps
// its id and its disabled state and takes over the new address.
TEST_F(RemoteChannelMergeTest, aRotatedStreamAddressContinuesTheRowOfItsTvgId) {
    const auto source = addSourceRow();
    merge(source, {fetchedChannel("A", "http://s/a?token=1", "a")});
    const auto before = rows(source);
    store->setChannelEnabled(*before[0].id, false);

    merge(source, {fetchedChannel("A", "http://s/a?token=2", "a")});
    const auto after = rows(source);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].id, before[0].id);
    EXPECT_EQ(after[0].streamURL, "http://s/a?token=2");
    EXPECT_FALSE(after[0].isEnabled);
}

TEST_F(RemoteChannelMergeTest, aNewChannelNeverTakesTheNumberOfAContinuingOne) {
    const auto source = addSourceRow();
    // "A" proposes nothing and gets 1000, where generated numbers begin; "B" gets the 7 it
    // proposes.
    merge(source, {fetchedChannel("A", "http://s/a"), fetchedChannel("B", "http://s/b", std::nullopt, "7")});
    ASSERT_THAT(numbers(source), ElementsAre("1000", "7"));

    // Listed first, the new channels would be numbered before the old ones kept
    // theirs.
    merge(source, {fetchedChannel("X", "http://s/x"), fetchedChannel("Y", "http://s/y", std::nullopt, "7"),
                   fetchedChannel("A", "http://s/a"), fetchedChannel("B", "http://s/b", std::nullopt, "7")});
    // "X" cannot have 1000, which "A" keeps, so it gets 1001. "Y" proposes 7, but that stays with
    // "B", so it gets the next generated number, 1002.
    EXPECT_THAT(numbers(source), ElementsAre("1001", "1002", "1000", "7"));
}

TEST_F(RemoteChannelMergeTest, withANumberBaseAnInsertedChannelLeavesTheOthersAlone) {
    const auto source = addSourceRow("http://127.0.0.1:9/l", 500);
    merge(source, {fetchedChannel("A", "http://s/a"), fetchedChannel("B", "http://s/b")});
    ASSERT_THAT(numbers(source), ElementsAre("500", "501"));

    merge(source, {fetchedChannel("A", "http://s/a"), fetchedChannel("X", "http://s/x"),
                   fetchedChannel("B", "http://s/b")});
    // "X" is listed second but takes 502, the first number free from 500 on. Numbering by position
    // would have moved "B" from 501 to 502.
    EXPECT_THAT(numbers(source), ElementsAre("500", "502", "501"));
}

TEST_F(RemoteChannelMergeTest, aChangedNumberBaseRenumbersTheSource) {
    const auto source = addSourceRow("http://127.0.0.1:9/l", 500);
    const std::vector fetched{fetchedChannel("A", "http://s/a"), fetchedChannel("B", "http://s/b")};
    merge(source, fetched);
    // Moves the base once up and once down. Stored numbers that are still free would normally
    // stay, so this shows that a new base overrides them in both directions.
    for (const std::int64_t base : {2000, 100}) {
        // The local variable hides the fixture's method of the same name, hence this->. The record
        // is read again in each round so that the update starts from what is stored.
        auto record = this->source(source);
        record.numberBase = base;
        pool().write([&](Connection& db) { updateRecord(db, record); });
        merge(source, fetched);
        EXPECT_THAT(numbers(source), ElementsAre(std::to_string(base), std::to_string(base + 1)));
    }
}

TEST_F(RemoteChannelMergeTest, aNumberBaseSkipsStationsOtherSourcesAndHandSetNumbers) {
    const auto source = addSourceRow("http://127.0.0.1:9/l", 500);
    addStation("501");
    addChannelRow(addSourceRow(), "504", std::nullopt, "http://o/1");
    // Stored as set by hand under the id "manual", so the merge below continues this row as "M"
    // and keeps its 503.
    addChannelRow(source, "503", "manual", "http://s/m", true, true);
    merge(source,
          {fetchedChannel("A", "http://s/a", std::nullopt, "9"), fetchedChannel("M", "http://s/m", "manual"),
           fetchedChannel("B", "http://s/b"), fetchedChannel("C", "http://s/c")});
    // With a base the proposed 9 is ignored and "A" gets 500. "B" skips the station's 501 and gets
    // 502. "C" skips 502, the hand-set 503 and the other source's 504, and gets 505.
    EXPECT_THAT(numbers(source), ElementsAre("500", "503", "502", "505"));
}

TEST_F(RemoteChannelMergeTest, aStoredNumberAStationTookMovesOn) {
    const auto source = addSourceRow();
    merge(source, {fetchedChannel("A", "http://s/a", "a", "7"), fetchedChannel("B", "http://s/b", "b")});
    ASSERT_THAT(numbers(source), ElementsAre("7", "1000"));
    // Both stations come after the first merge, so they take numbers the channels already hold.
    addStation("7");
    addStation("1000");
    merge(source, {fetchedChannel("A", "http://s/a", "a", "8"), fetchedChannel("B", "http://s/b", "b")});
    // "A" loses 7 and takes its new proposal 8, which is free. "B" proposes nothing, so it moves
    // from 1000 to the next generated number.
    EXPECT_THAT(numbers(source), ElementsAre("8", "1001"));
}

// A proposal counts only when a channel needs a number. The stored 7 is still free, so the later 9
// changes nothing and viewers keep the number they know.
TEST_F(RemoteChannelMergeTest, aFreeStoredNumberStaysWhenTheSourceProposesAnother) {
    const auto source = addSourceRow();
    merge(source, {fetchedChannel("A", "http://s/a", "a", "7")});
    merge(source, {fetchedChannel("A", "http://s/a", "a", "9")});
    EXPECT_THAT(numbers(source), ElementsAre("7"));
}

TEST_F(RemoteChannelMergeTest, droppedChannelsGoAndALostLogoIsCleared) {
    const auto source = addSourceRow();
    auto withLogo = fetchedChannel("A", "http://s/a", "a");
    withLogo.logoURL = "http://l/a.png";
    merge(source, {withLogo, fetchedChannel("B", "http://s/b", "b")});
    // The setting does not protect the row: once "B" is missing from the list it is removed,
    // disabled or not.
    store->setChannelEnabled(*rows(source)[1].id, false);

    merge(source, {fetchedChannel("A", "http://s/a", "a")});
    const auto after = rows(source);
    ASSERT_EQ(after.size(), 1u);
    // A logo missing from the fetched channel clears the stored one; the old address is not kept
    // as a fallback.
    EXPECT_EQ(after[0].logoURL, std::nullopt);
}

TEST_F(RemoteChannelMergeTest, otherSourcesAreUntouched) {
    const auto other = addSourceRow();
    // Has the same id and address as the channel merged below, so only the source tells the two
    // apart. It also holds 1000, which pushes the new channel to 1001.
    const auto kept = addChannelRow(other, "1000", "a", "http://s/a");
    const auto source = addSourceRow();
    merge(source, {fetchedChannel("A", "http://s/a", "a")});
    EXPECT_THAT(rows(other), ElementsAre(kept));
    EXPECT_THAT(numbers(source), ElementsAre("1001"));
}

struct NumberCase {
    const char* label;
    std::string kind;
    std::vector<std::string> stations;
    std::vector<std::string> otherChannels;
    std::optional<std::string> proposed;
    std::string expected;
};

void PrintTo(const NumberCase& c, std::ostream* out) {
    *out << c.label;
}

// The fixture is already a test class, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second ::testing::Test base.
class RemoteChannelNumberTest : public testing::RemoteSourceFixture,
                                public ::testing::WithParamInterface<NumberCase> {};

TEST_P(RemoteChannelNumberTest, aNewChannelGetsItsNumber) {
    const auto& c = GetParam();
    for (const auto& number : c.stations) {
        // Stored as disabled, since a disabled station still holds its number.
        addStation(number, false);
    }
    if (!c.otherChannels.empty()) {
        const auto other = addSourceRow("http://127.0.0.1:9/o", std::nullopt, "m3u", false);
        for (const auto& number : c.otherChannels) {
            addChannelRow(other, number, std::nullopt, "http://o/" + number, false);
        }
    }
    const auto source = addSourceRow("http://127.0.0.1:9/l", std::nullopt, c.kind);
    merge(source, {fetchedChannel("F", "http://s/f", std::nullopt, c.proposed)});
    EXPECT_THAT(numbers(source), ElementsAre(c.expected));
}

// A playlist may propose only plain digits, while a tuner may also propose digits, one dot and
// digits. A tuner's 5.1 is refused if another dotted 5 exists, such as 5.2, but a plain 5 does not
// stand in its way. A refused or missing proposal leads to the first free number from 1000 on:
// with 1000, 1001 and 1002 taken, that is 1003.
INSTANTIATE_TEST_SUITE_P(
    Numbers, RemoteChannelNumberTest,
    ::testing::Values(NumberCase{"proposedFree", "m3u", {}, {}, "7", "7"},
                      NumberCase{"proposedTakenByDisabledStation", "m3u", {"7"}, {}, "7", "1000"},
                      NumberCase{"proposedTakenByHiddenChannel", "m3u", {}, {"7"}, "7", "1000"},
                      NumberCase{"noneProposed", "m3u", {}, {}, std::nullopt, "1000"},
                      NumberCase{
                          "generatedSkipsTaken", "m3u", {"1000", "1001"}, {"1002"}, std::nullopt, "1003"},
                      NumberCase{"dottedFromPlaylist", "m3u", {}, {}, "5.1", "1000"},
                      NumberCase{"letters", "m3u", {}, {}, "ESPN", "1000"},
                      NumberCase{"underscore", "m3u", {}, {}, "5_1", "1000"},
                      NumberCase{"signed", "m3u", {}, {}, "-3", "1000"},
                      NumberCase{"spaces", "m3u", {}, {}, " 7", "1000"},
                      NumberCase{"tunerDotted", "hdhr", {}, {}, "5.1", "5.1"},
                      NumberCase{"tunerDottedTaken", "hdhr", {}, {"5.1"}, "5.1", "1000"},
                      NumberCase{"tunerSameMajorDotted", "hdhr", {"5.2"}, {}, "5.1", "1000"},
                      NumberCase{"tunerUndottedMajorFree", "hdhr", {"5"}, {}, "5.1", "5.1"},
                      NumberCase{"tunerMalformedDotted", "hdhr", {}, {}, "5.1.2", "1000"},
                      NumberCase{"tunerEmptyMinor", "hdhr", {}, {}, "5.", "1000"}),
    [](const auto& info) { return std::string(info.param.label); });

// A number is taken in any of its forms, as the lineup counts it: "05" is station 5's, "7.01" is
// another channel's 7.1. A channel whose proposed number is taken so is given a generated one.
struct ByValueCase {
    const char* label;
    std::string kind;
    std::vector<std::string> stations;
    std::vector<std::string> otherChannels; // of another source, hidden
    std::vector<std::string> proposed;
    // Holds one number for each entry of proposed, in the same order.
    std::vector<std::string> expected;
};

void PrintTo(const ByValueCase& c, std::ostream* out) {
    *out << c.label;
}

class RemoteChannelByValueTest : public testing::RemoteSourceFixture,
                                 public ::testing::WithParamInterface<ByValueCase> {};

TEST_P(RemoteChannelByValueTest, aNumberTakenInAnotherFormIsNotKept) {
    const auto& c = GetParam();
    for (const auto& number : c.stations) {
        addStation(number);
    }
    const auto other = addSourceRow("http://127.0.0.1:9/o");
    for (const auto& number : c.otherChannels) {
        addChannelRow(other, number, std::nullopt, "http://o/" + number, false);
    }
    const auto source = addSourceRow("http://127.0.0.1:9/l", std::nullopt, c.kind);
    std::vector<M3UParser::Channel> fetched;
    for (const auto& number : c.proposed) {
        // Name and address are built from the number as written, so "05" and "0005" are two
        // distinct channels although their values are equal.
        fetched.push_back(fetchedChannel("F" + number, "http://s/" + number, std::nullopt, number));
    }
    merge(source, fetched);
    EXPECT_EQ(numbers(source), c.expected);
    // A second refresh of the same list keeps every number.
    merge(source, fetched);
    EXPECT_EQ(numbers(source), c.expected);
}

// In the first row "05" and "0005" equal station 5 and get 1000 and 1001; "01002" equals station
// 1002, which generation skips as well, so it gets 1003. "7" is kept, and "007", now a duplicate
// of it, gets 1004. In the second row the hidden "1000.0" counts as 1000, so generation starts at
// 1001. For a tuner 5.0 equals 5, and 7.01 equals the 7.1 listed before it.
INSTANTIATE_TEST_SUITE_P(
    Numbers, RemoteChannelByValueTest,
    ::testing::Values(
        ByValueCase{"playlistBesideStations",
                    "m3u",
                    {"5", "1002"},
                    {},
                    {"05", "0005", "01002", "7", "007"},
                    {"1000", "1001", "1003", "7", "1004"}},
        ByValueCase{"playlistBesideAHiddenChannel", "m3u", {}, {"0007", "1000.0"}, {"7", "8"}, {"1001", "8"}},
        ByValueCase{"tunerBesideAStation",
                    "hdhr",
                    {"5"},
                    {},
                    {"5.0", "5.00", "7.1", "7.01"},
                    {"1000", "1001", "7.1", "1002"}},
        // Another source's 07.1 takes 7.01, and its major takes every dotted 7.
        ByValueCase{"tunerBesideAnotherChannel", "hdhr", {}, {"07.1"}, {"7.01", "7.2"}, {"1000", "1001"}},
        ByValueCase{"tunerBesideADottedMajorInAnotherForm", "hdhr", {"05.2"}, {}, {"5.1"}, {"1000"}},
        ByValueCase{"fullWidthDigit", "m3u", {}, {}, {"\xEF\xBC\x99"}, {"1000"}}),
    [](const auto& info) { return std::string(info.param.label); });

// A number stored before numbers were compared by value, now a station's in another form, moves
// on at the next refresh; a hand-set one stays (the lineup then leaves it out, and says so).
TEST_F(RemoteChannelMergeTest, aStoredNumberTakenInAnotherFormMovesOn) {
    addStation("5");
    const auto source = addSourceRow();
    // Not set by hand, so it has to give way to station 5. The list proposes "05" again, which is
    // just as taken, and the channel ends up at 1000.
    addChannelRow(source, "05", "a", "http://s/a", true, false, 0);
    addChannelRow(source, "5.0", "b", "http://s/b", true, true, 1);
    merge(source, {fetchedChannel("A", "http://s/a", "a", "05"), fetchedChannel("B", "http://s/b", "b")});
    EXPECT_THAT(numbers(source), ElementsAre("1000", "5.0"));
}

} // namespace
} // namespace ondaro
