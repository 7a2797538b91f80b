/*
 * Checks how PublishedLineup turns remote channels into the list of entries that gets published.
 * With merging on, channels sharing a tvg id become one entry with a preferred channel and
 * alternates; then numbers held by stations, or by a preferred entry, are kept from appearing
 * twice. The resolve call copies its input and returns entries, while resolveOwned consumes the
 * input and also reports what was left out, and both must agree on the entries. Results are
 * compared as rows of guide numbers, the preferred channel first, which keeps the expected values
 * short.
 */
#include "core/stations/PublishedLineup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondaro {
namespace {

RemoteChannelRecord channel(std::optional<std::int64_t> id, std::int64_t sourceId, std::string guideNumber,
                            std::optional<std::string> tvgId, std::int64_t sortOrder = 0,
                            bool numberIsManual = false) {
    RemoteChannelRecord c;
    c.id = id;
    c.sourceId = sourceId;
    c.guideNumber = std::move(guideNumber);
    c.tvgId = std::move(tvgId);
    // The parameter has been moved from by now, so the name and the URL are built from the stored
    // field.
    c.name = "Channel " + c.guideNumber;
    c.streamURL = "http://upstream/" + c.guideNumber;
    c.sortOrder = sortOrder;
    c.numberIsManual = numberIsManual;
    return c;
}

// Each entry as the guide numbers of its channel and then of its alternates.
std::vector<std::vector<std::string>> numbers(const std::vector<PublishedLineup::Entry>& entries) {
    std::vector<std::vector<std::string>> result;
    for (const auto& entry : entries) {
        std::vector<std::string> row;
        for (const auto& c : entry.allChannels()) {
            row.push_back(c.guideNumber);
        }
        result.push_back(row);
    }
    return result;
}

using Rows = std::vector<std::vector<std::string>>;

TEST(PublishedLineupTest, EmptyInputGivesNoEntries) {
    EXPECT_TRUE(PublishedLineup::resolve({}, false).empty());
    EXPECT_TRUE(PublishedLineup::resolve({}, true).empty());
}

// The first two channels share a tvg id and the second comes from a lower source, yet with merging
// off neither fact matters: the entries follow the input order.
TEST(PublishedLineupTest, WithoutMergingEveryChannelStandsAlone) {
    const std::vector<RemoteChannelRecord> channels{channel(1, 2, "1001", "a"), channel(2, 1, "1000", "a"),
                                                    channel(3, 1, "1002", std::nullopt)};
    const auto entries = PublishedLineup::resolve(channels, false);
    EXPECT_EQ(numbers(entries), (Rows{{"1001"}, {"1000"}, {"1002"}}));
    EXPECT_EQ(entries[0].channel, channels[0]);
}

struct MergeCase {
    std::string label;
    std::vector<RemoteChannelRecord> channels;
    Rows expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the label in place of
// the channel records.
void PrintTo(const MergeCase& c, std::ostream* os) {
    *os << c.label;
}

class PublishedLineupMerge : public testing::TestWithParam<MergeCase> {};

TEST_P(PublishedLineupMerge, GroupsAndPrefers) {
    EXPECT_EQ(numbers(PublishedLineup::resolve(GetParam().channels, true)), GetParam().expected);
}

// Station number 5 is passed so that the comparison also covers removal by a station, as in the
// cases that hold a channel numbered "5". The parameter is copied first because resolveOwned takes
// its channels by move and the original is needed for the second call.
TEST_P(PublishedLineupMerge, TakingTheChannelsGivesWhatCopyingThemGives) {
    const std::vector<std::string> stations{"5"};
    for (const bool merging : {false, true}) {
        auto channels = GetParam().channels;
        EXPECT_EQ(PublishedLineup::resolveOwned(std::move(channels), merging, stations).entries,
                  PublishedLineup::resolve(GetParam().channels, merging, stations))
            << merging;
    }
}

// Preference goes by hand-set number, then lower source, then sort order, then id, with a missing
// id last. In sameSourceBySortOrderThenId, the channels with sort order 1 have ids 8, 7 and none,
// giving a, b, d, and c with sort order 2 follows. A channel without a tvg id is grouped by its
// own id or, lacking that, by source and number, which is why two records of source 4 numbered "5"
// merge. Labels become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PublishedLineupMerge,
    testing::Values(
        MergeCase{
            "lowerSourcePreferred",
            {channel(1, 3, "900", std::nullopt), channel(2, 2, "1001", "a"), channel(3, 1, "1000", "a")},
            {{"900"}, {"1000", "1001"}}},
        MergeCase{"manualNumberPreferred",
                  {channel(2, 2, "1001", "a", 0, true), channel(3, 1, "1000", "a")},
                  {{"1001", "1000"}}},
        MergeCase{"emptyTvgIdNeverMerges", {channel(1, 1, "1", ""), channel(2, 1, "2", "")}, {{"1"}, {"2"}}},
        MergeCase{"tvgIdComparedExactly",
                  {channel(1, 1, "1", "News"), channel(2, 1, "2", "news"), channel(3, 1, "3", " News")},
                  {{"1"}, {"2"}, {"3"}}},
        MergeCase{"sameSourceBySortOrderThenId",
                  {channel(9, 1, "c", "a", 2), channel(8, 1, "b", "a", 1), channel(7, 1, "a", "a", 1),
                   channel(std::nullopt, 1, "d", "a", 1)},
                  {{"a", "b", "d", "c"}}},
        MergeCase{"withoutIdSameSourceAndNumberMerge",
                  {channel(std::nullopt, 4, "5", std::nullopt, 1),
                   channel(std::nullopt, 4, "5", std::nullopt, 0),
                   channel(std::nullopt, 4, "6", std::nullopt)},
                  {{"5", "5"}, {"6"}}},
        // row:17 (an id), row:17/5 (source 17, number 5) and id:row:17 (a tvg id) are three keys.
        MergeCase{"keysNeverCollide",
                  {channel(17, 1, "x", std::nullopt), channel(std::nullopt, 17, "5", std::nullopt),
                   channel(2, 1, "y", "row:17"), channel(3, 1, "z", "row:17/5")},
                  {{"x"}, {"5"}, {"y"}, {"z"}}}),
    [](const testing::TestParamInfo<MergeCase>& info) { return info.param.label; });

TEST(PublishedLineupTest, MergedEntryStandsWhereItsTvgIdFirstAppeared) {
    const std::vector<RemoteChannelRecord> channels{channel(1, 2, "1001", "a"), channel(2, 1, "1", "b"),
                                                    channel(3, 1, "1000", "a")};
    const auto entries = PublishedLineup::resolve(channels, true);
    ASSERT_EQ(entries.size(), 2u);
    // Channel 3 is preferred for its lower source, but the entry keeps the first position, where
    // channel 1 brought in tvg id "a".
    EXPECT_EQ(entries[0].channel, channels[2]);
    EXPECT_EQ(entries[0].alternates, std::vector<RemoteChannelRecord>{channels[0]});
    EXPECT_EQ(entries[1], (PublishedLineup::Entry{channels[1], {}}));
}

// A station keeps its number: an outside channel with the same number (the same text, or the same
// ordering key with a readable major) is not published, merged or not.
TEST(PublishedLineupTest, StationNumbersAreNotPublishedTwice) {
    const std::vector<std::string> stations{"100", "5", "abc", "7.1"};
    const std::vector<RemoteChannelRecord> channels{
        channel(1, 1, "100", std::nullopt),  channel(2, 1, "100.0", std::nullopt),
        channel(3, 1, "0100", std::nullopt), channel(4, 1, "abc", std::nullopt),
        channel(5, 1, "xyz", std::nullopt),  channel(6, 1, "5.1", std::nullopt),
        channel(7, 1, "7.01", std::nullopt), channel(8, 1, "1000", std::nullopt),
        channel(9, 1, "100 ", std::nullopt),
    };
    // Station 100 removes "100", "100.0" and "0100", and station 7.1 removes "7.01", as the parts
    // compare as numbers. "abc" goes because the text is identical, while "xyz" stays: two numbers
    // without a readable major are not equal on that account. "100 " with its trailing space is a
    // different number here.
    const Rows expected{{"xyz"}, {"5.1"}, {"1000"}, {"100 "}};
    EXPECT_EQ(numbers(PublishedLineup::resolve(channels, false, stations)), expected);
    EXPECT_EQ(numbers(PublishedLineup::resolve(channels, true, stations)), expected);
}

// A station removes single channels before the preferred one is chosen. Channel 1 would lead group
// "a" by its hand-set number, but station 100 holds that number, so the group goes on with 1001
// and 1002; group "b" has no other channel and vanishes. Without stations channel 1 leads again,
// and channel 4 then loses "100" to it.
TEST(PublishedLineupTest, DuplicateOfAStationNumberGivesWayToItsGroup) {
    const std::vector<std::string> stations{"100"};
    const std::vector<RemoteChannelRecord> channels{channel(1, 1, "100", "a", 0, true),
                                                    channel(2, 2, "1001", "a"), channel(3, 3, "1002", "a"),
                                                    channel(4, 1, "100", "b")};
    EXPECT_EQ(numbers(PublishedLineup::resolve(channels, true, stations)), (Rows{{"1001", "1002"}}));
    EXPECT_EQ(numbers(PublishedLineup::resolve(channels, true)), (Rows{{"100", "1001", "1002"}}));
}

// The numbers of the channels left out, each with the number as its holder has it and whether a
// station holds it ("" for a station, else the kept channel's id).
std::vector<std::string> leftOut(const PublishedLineup::Resolved& resolved) {
    std::vector<std::string> out;
    for (const auto& l : resolved.leftOut) {
        // Builds text such as "7>007@2": number 7 was left out because channel 2 publishes it as
        // 007. Nothing after the @ means that a station holds it, and -1 would stand for a kept
        // channel without an id.
        out.push_back(l.channel.guideNumber + ">" + l.heldAs + "@" +
                      (l.keptInstead ? std::to_string(l.keptInstead->id.value_or(-1)) : std::string()));
    }
    return out;
}

// No number is published twice, in any form: of entries sharing one, the preferred channel's is
// kept where it stood, and every other is told of, never dropped without a word.
TEST(PublishedLineupTest, ANumberIsPublishedOnceAndWhatIsLeftOutIsTold) {
    struct Case {
        const char* label;
        std::vector<RemoteChannelRecord> channels;
        bool merging;
        Rows published;
        std::vector<std::string> leftOut;
    };
    const std::vector<std::string> stations{"5", "1002"};
    // In sortOrderThenId three spellings of 9 compete: sort order 0 beats 1, then id 1 beats id 2,
    // so "09" stays and the others are reported in input order. In
    // mergedGroupsCompareTheirChannels the preferred channels 7 and 07 collide, and the losing
    // group goes as a whole: 1003 is not published in its place, and the report names just 07. A
    // number repeated inside one group, as with 7 and 7.0, is no collision.
    const std::vector<Case> cases{
        {"stations",
         {channel(1, 1, "05", std::nullopt), channel(2, 1, "0005", std::nullopt), channel(3, 1, "01002", "x"),
          channel(4, 1, "1003", std::nullopt)},
         true,
         {{"1003"}},
         {"05>5@", "0005>5@", "01002>1002@"}},
        {"lowerSourceKept",
         {channel(1, 2, "7", std::nullopt), channel(2, 1, "007", std::nullopt),
          channel(3, 1, "8", std::nullopt)},
         false,
         {{"007"}, {"8"}},
         {"7>007@2"}},
        {"handSetKept",
         {channel(1, 1, "7.1", std::nullopt), channel(2, 2, "7.01", std::nullopt, 0, true)},
         false,
         {{"7.01"}},
         {"7.1>7.01@2"}},
        {"sortOrderThenId",
         {channel(3, 1, "9", std::nullopt, 1), channel(2, 1, "9.0", std::nullopt, 0),
          channel(1, 1, "09", std::nullopt, 0)},
         false,
         {{"09"}},
         {"9>09@1", "9.0>09@1"}},
        {"mergedGroupsCompareTheirChannels",
         {channel(1, 1, "7", "a"), channel(2, 2, "1001", "a"), channel(3, 2, "07", "b"),
          channel(4, 3, "1003", "b")},
         true,
         {{"7", "1001"}},
         {"07>7@1"}},
        {"aGroupIsNoCollisionWithItself",
         {channel(1, 1, "7", "a"), channel(2, 2, "7.0", "a")},
         true,
         {{"7", "7.0"}},
         {}},
        {"otherNumbers",
         {channel(1, 1, "7", std::nullopt), channel(2, 1, "7.1", std::nullopt),
          channel(3, 1, "70", std::nullopt), channel(4, 1, "abc", std::nullopt),
          channel(5, 1, "ABC", std::nullopt)},
         false,
         {{"7"}, {"7.1"}, {"70"}, {"abc"}, {"ABC"}},
         {}},
    };
    for (const auto& c : cases) {
        auto copied = PublishedLineup::resolve(c.channels, c.merging, stations);
        // The copy is made on the spot so that resolveOwned can consume it while the table row
        // stays intact for the messages and comparisons.
        auto owned = PublishedLineup::resolveOwned(std::vector(c.channels), c.merging, stations);
        EXPECT_EQ(numbers(owned.entries), c.published) << c.label;
        EXPECT_EQ(copied, owned.entries) << c.label;
        EXPECT_EQ(leftOut(owned), c.leftOut) << c.label;
    }
}

} // namespace
} // namespace ondaro
