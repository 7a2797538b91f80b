/*
 * Pins down how a station schedule turns instants into playing entries: a list of items repeats
 * from an anchor date in both directions, optionally shuffled per cycle and optionally padded with
 * flex to half-hour slots. The helpers at the top build schedules and expected positions, so that
 * most tests compare whole values with exact equality. The tests go from the random generator and
 * the plain value types to construction, then single lookups through position(), then listings
 * through entries() and forEachEntry(), which walk from one entry to the next. Several later tests
 * use extreme durations and dates on purpose, to fix what happens when double precision or the
 * 64-bit cycle index runs out.
 */
#include "core/stations/StationSchedule.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>

namespace ondaro {
namespace {

using Content = ScheduleEntry::Content;

// The two ends of the cycle index range, used both as direct arguments to items() and as the
// values that far instants clamp to.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
constexpr double infinity = std::numeric_limits<double>::infinity();
// Comparisons with this value are false, so it shows which way a range check falls when its
// operand is undefined.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// An anchor of a realistic size, so that the sums below are the ones a station really does.
const Date A = dateFromUnixSeconds(1'700'000'000);

Date plus(Date date, double seconds) {
    return date + Seconds(seconds);
}

ScheduleEntry media(std::int64_t id, double duration) {
    return {ScheduleEntry::Media{id}, duration};
}
ScheduleEntry flex(double duration) {
    return {ScheduleEntry::Flex{}, duration};
}

// Takes the bounds of the entry itself, not of its padded slot: media of 1500 s in an 1800 s slot
// ends at 1500, and the flex after it is an entry of its own.
SchedulePosition at(ScheduleEntry entry, Date start, Date end, double offset) {
    return {entry, start, end, offset};
}

// Goes through the same factory as other callers. The items must include a positive finite
// duration, because the result is dereferenced; lists meant to be refused call make() directly.
StationSchedule schedule(std::vector<PlaylistItem> items, bool padded = false,
                         OrderingMode mode = OrderingMode::ordered, std::uint64_t seed = 0, Date anchor = A) {
    auto made = StationSchedule::make(anchor, std::move(items), mode, seed, padded);
    EXPECT_TRUE(made.has_value());
    return *made;
}

// The three items of the worked example: 1500 s, 2000 s and 3600 s.
StationSchedule example(bool padded) {
    return schedule({{1, 1500}, {2, 2000}, {3, 3600}}, padded);
}

// Spells an order of items as text, with id 0 as A and id 3 as D. It suits only small ids that
// start at zero.
std::string letters(const std::vector<PlaylistItem>& items) {
    std::string text;
    for (const auto& item : items) {
        text += static_cast<char>('A' + item.mediaItemID);
    }
    return text;
}

// Every entry after the first starts where the previous one ended.
void expectContiguous(const std::vector<SchedulePosition>& positions) {
    // Compares exactly, without a tolerance, so a listing has to copy the previous end rather than
    // compute the same instant again. Lists of no or one entry pass.
    for (std::size_t i = 1; i < positions.size(); ++i) {
        ASSERT_EQ(positions[i].slotStart, positions[i - 1].slotEnd) << "entry " << i;
    }
}

TEST(SplitMix64Test, FirstOutputFromZeroAndStateAdvance) {
    // Checked at compile time: the concept asks for unsigned results and constant min() and max(),
    // which standard algorithms rely on.
    static_assert(std::uniform_random_bit_generator<SplitMix64>);
    SplitMix64 generator{0};
    EXPECT_EQ(generator.next(), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(generator.state, 0x9E3779B97F4A7C15ULL);
    // The state wraps instead of overflowing.
    SplitMix64 wrapping{~0ULL};
    // Starting one below zero must end one below the state reached from zero, hence ...14 here
    // against ...15 above.
    wrapping.next();
    EXPECT_EQ(wrapping.state, 0x9E3779B97F4A7C14ULL);
}

TEST(OrderingModeTest, RawValuesAndJSON) {
    EXPECT_EQ(allOrderingModes, (std::array{OrderingMode::ordered, OrderingMode::shuffle}));
    for (auto mode : allOrderingModes) {
        EXPECT_EQ(orderingModeFromRaw(rawValue(mode)), mode);
        const nlohmann::json json = mode;
        EXPECT_EQ(json, std::string(rawValue(mode)));
        EXPECT_EQ(json.get<OrderingMode>(), mode);
    }
    EXPECT_EQ(rawValue(OrderingMode::ordered), "ordered");
    EXPECT_EQ(rawValue(OrderingMode::shuffle), "shuffle");
    // Parsing is exact: neither case nor surrounding spaces are forgiven, and an unknown name
    // gives nullopt instead of a default mode.
    for (std::string_view raw : {"", "Ordered", "SHUFFLE", " shuffle", "shuffle ", "random"}) {
        EXPECT_EQ(orderingModeFromRaw(raw), std::nullopt) << raw;
    }
    // From JSON there is no optional to return, so an unknown name and a value of the wrong type
    // both throw.
    EXPECT_THROW(nlohmann::json("random").get<OrderingMode>(), nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json(1).get<OrderingMode>(), nlohmann::json::exception);
}

TEST(ScheduleEntryTest, FlexEqualsFlexAndMediaComparesIDs) {
    // Callers keep positions in containers and members.
    static_assert(std::is_default_constructible_v<SchedulePosition>);
    // A default entry is media with id 0, not flex, so it can't be told from real media by its id
    // alone.
    EXPECT_EQ(ScheduleEntry{}.mediaItemID(), 0);
    EXPECT_EQ(Content{ScheduleEntry::Flex{}}, Content{ScheduleEntry::Flex{}});
    EXPECT_EQ(Content{ScheduleEntry::Media{7}}, Content{ScheduleEntry::Media{7}});
    EXPECT_NE(Content{ScheduleEntry::Media{7}}, Content{ScheduleEntry::Media{8}});
    // Id 0 is a valid id, and flex is recognised by having no id at all, not by a zero.
    EXPECT_NE(Content{ScheduleEntry::Media{0}}, Content{ScheduleEntry::Flex{}});
    // The duration takes part in equality. The position checks further down depend on this to
    // notice a wrong length.
    EXPECT_NE(media(7, 10), media(7, 11));
    EXPECT_EQ(media(7, 10).mediaItemID(), 7);
    EXPECT_EQ(flex(10).mediaItemID(), std::nullopt);
}

// Zero, negative, undefined and infinite durations are dropped one by one, and the rest of the
// list still makes a schedule.
TEST(StationScheduleTest, ConstructionKeepsOnlyPositiveFiniteItemsInOrder) {
    const auto made =
        StationSchedule::make(A, {{1, 0}, {2, 60}, {3, -5}, {4, nan}, {5, infinity}, {6, 30}, {7, -infinity}},
                              OrderingMode::shuffle, 99, true);
    ASSERT_TRUE(made);
    // The base list keeps the given order even in shuffle mode; shuffled orders come from
    // items(cycle).
    EXPECT_EQ(made->baseItems(), (std::vector<PlaylistItem>{{2, 60}, {6, 30}}));
    EXPECT_EQ(made->anchor(), A);
    EXPECT_EQ(made->orderingMode(), OrderingMode::shuffle);
    EXPECT_EQ(made->seed(), 99u);
    EXPECT_TRUE(made->padToHalfHour());
}

TEST(StationScheduleTest, ConstructionRefusesUnplayableLists) {
    // A schedule needs a positive, finite cycle to divide by. In the last list 1e308 + 1e308
    // exceeds the largest double, about 1.8e308, and becomes infinite.
    const std::vector<std::vector<PlaylistItem>> lists{
        {},
        {{1, 0}, {2, -1}, {3, nan}},
        {{1, infinity}},
        // Each item is finite, but one cycle of them is not.
        {{1, 1e308}, {2, 1e308}},
    };
    for (const auto& list : lists) {
        for (bool padded : {false, true}) {
            EXPECT_FALSE(StationSchedule::make(A, list, OrderingMode::ordered, 0, padded)) << list.size();
        }
    }
}

TEST(StationScheduleTest, SlotDuration) {
    const auto padded = example(true);
    const auto unpadded = example(false);
    // A padded slot is the smallest multiple of 1800 s that holds the item: 1800 stays 1800,
    // 1800.5 needs two half hours and 5400.1 needs four.
    const std::vector<std::pair<double, double>> cases{
        {0.01, 1800}, {1, 1800}, {1799.99, 1800}, {1800, 1800}, {1800.5, 3600}, {3600, 3600}, {5400.1, 7200},
    };
    for (const auto& [duration, slot] : cases) {
        EXPECT_EQ(padded.slotDuration(duration), slot) << duration;
        EXPECT_EQ(unpadded.slotDuration(duration), duration) << duration;
    }
    // Padded slots are 1800 + 3600 + 3600 = 9000 s; without padding the cycle is 1500 + 2000 +
    // 3600 = 7100 s.
    EXPECT_EQ(padded.cycleDuration(), 9000);
    EXPECT_EQ(unpadded.cycleDuration(), 7100);
}

struct ShuffleCase {
    std::uint64_t seed;
    std::int64_t cycle;
    std::string order;
};

// The fixed letters make the shuffle a contract: a change to the generator, to how the seed and
// cycle combine or to the order of swaps would alter what existing seeds play.
TEST(StationScheduleTest, ShuffleOrders) {
    // This order is computed by the schedule itself, so the two cases that use it prove only that
    // both sums wrap to the same state.
    const std::string pattern63 = letters(
        schedule({{0, 1}, {1, 1}, {2, 1}, {3, 1}}, false, OrderingMode::shuffle, 0x8000000000000000ULL)
            .items(0));
    const std::vector<ShuffleCase> cases{
        {42, 0, "CADB"},
        {42, 1, "DCBA"},
        {42, -1, "ADCB"},
        {0, 0, "CBAD"},
        // Cycle -1 of seed 42 starts from state 41, and the sum wraps below zero.
        {41, 0, "ADCB"},
        {~0ULL, 1, "CBAD"},
        // Seed 1 at the last cycle and seed 0 at the first both start from state 2^63.
        {1, int64Max, pattern63},
        {0, int64Min, pattern63},
    };
    for (const auto& c : cases) {
        // The starting state is seed plus cycle modulo 2^64. The largest seed at cycle 1 therefore
        // wraps to 0 and gives the order of seed 0 at cycle 0.
        const auto shuffled =
            schedule({{0, 1}, {1, 1}, {2, 1}, {3, 1}}, false, OrderingMode::shuffle, c.seed);
        EXPECT_EQ(letters(shuffled.items(c.cycle)), c.order) << "seed " << c.seed << " cycle " << c.cycle;
    }
}

// Ordered mode ignores the seed, and one item has only one order. The extreme cycles show that the
// index itself causes no trouble here.
TEST(StationScheduleTest, OrderedAndSingleItemCyclesNeverShuffle) {
    const auto ordered = schedule({{0, 1}, {1, 1}, {2, 1}, {3, 1}}, false, OrderingMode::ordered, 42);
    const auto single = schedule({{7, 1}}, false, OrderingMode::shuffle, 42);
    for (std::int64_t cycle : {int64Min, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, int64Max}) {
        EXPECT_EQ(letters(ordered.items(cycle)), "ABCD") << cycle;
        EXPECT_EQ(single.items(cycle), (std::vector<PlaylistItem>{{7, 1}})) << cycle;
    }
}

TEST(StationScheduleTest, WorkedExamplePositions) {
    const auto padded = example(true);
    EXPECT_EQ(padded.position(plus(A, 1000)), at(media(1, 1500), A, plus(A, 1500), 1000));
    // Media 1 ends at 1500 but its slot runs to 1800, so 1600 falls 100 s into a flex of 300 s.
    EXPECT_EQ(padded.position(plus(A, 1600)), at(flex(300), plus(A, 1500), plus(A, 1800), 100));
    // 10900 is 1900 s into cycle 1, which starts at 9000. The first slot takes 1800 s of that,
    // leaving 100 s into media 2.
    EXPECT_EQ(padded.position(plus(A, 10900)), at(media(2, 2000), plus(A, 10800), plus(A, 12800), 100));
    // Before the anchor the cycle index rounds down, not toward zero: -100 lies in cycle -1, 8900
    // s after its start at -9000. Media 3 starts 5400 s into the cycle, which leaves an offset of
    // 3500.
    EXPECT_EQ(padded.position(plus(A, -100)), at(media(3, 3600), plus(A, -3600), A, 3500));

    const auto unpadded = example(false);
    EXPECT_EQ(unpadded.position(plus(A, 1600)), at(media(2, 2000), plus(A, 1500), plus(A, 3500), 100));
}

// Entries are half-open, start included and end excluded. The last two cases apply this to whole
// cycles: 9000 opens cycle 1, and -9000 opens cycle -1 at offset 0.
TEST(StationScheduleTest, BoundariesBelongToTheLaterSlot) {
    const auto padded = example(true);
    struct Case {
        double instant;
        SchedulePosition expected;
    };
    const std::vector<Case> cases{
        {0, at(media(1, 1500), A, plus(A, 1500), 0)},
        {1500, at(flex(300), plus(A, 1500), plus(A, 1800), 0)},
        {1800, at(media(2, 2000), plus(A, 1800), plus(A, 3800), 0)},
        {5400, at(media(3, 3600), plus(A, 5400), plus(A, 9000), 0)},
        {9000, at(media(1, 1500), plus(A, 9000), plus(A, 10500), 0)},
        {-9000, at(media(1, 1500), plus(A, -9000), plus(A, -7500), 0)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(padded.position(plus(A, c.instant)), c.expected) << c.instant;
    }
}

// The engine asks for the position at the end of the slot it just played. Built as anchor +
// cycles + start + duration, that instant can come back a rounding error short of the boundary,
// which must not hand back the item that just ended at an offset equal to its duration.
TEST(StationScheduleTest, EverySlotEndStartsTheNextEntry) {
    // Most of these lengths have no exact binary form, so sums of them round differently depending
    // on the order and the cycle.
    const std::vector<std::vector<double>> durationSets{
        {6.021},
        {1320.416},
        {6.021, 1320.416, 0.7},
        {29.97, 1.0 / 3.0, 2.2, 1799.999},
        {45.045, 2.002, 600.1},
    };
    for (const auto& durations : durationSets) {
        std::vector<PlaylistItem> items;
        for (std::size_t i = 0; i < durations.size(); ++i) {
            items.push_back({static_cast<std::int64_t>(i + 1), durations[i]});
        }
        for (const bool padded : {false, true}) {
            for (const auto mode : allOrderingModes) {
                const auto schedule = StationSchedule::make(A, items, mode, 7, padded);
                ASSERT_TRUE(schedule);
                // Cycles far out and before the anchor change the size of the numbers being added,
                // and with it the size of the rounding error.
                for (const double cycle : {0.0, 3.0, 1000.0, 123457.0, -5.0}) {
                    // Starts 0.01 s into the cycle, clear of the boundary and still inside the
                    // first entry, as the shortest item lasts a third of a second.
                    SchedulePosition position =
                        schedule->position(plus(A, schedule->cycleDuration() * cycle + 0.01));
                    // With at most four items, each with a possible flex, a cycle has no more than
                    // eight entries, so forty steps also cross several cycle ends.
                    for (int step = 0; step < 40; ++step) {
                        const SchedulePosition next = schedule->position(position.slotEnd);
                        const auto where = testing::Message()
                                           << "durations[0]=" << durations[0] << " padded=" << padded
                                           << " cycle=" << cycle << " step=" << step;
                        // The tolerance forgives rounding but not a repeated item: the shortest
                        // entry here is the 0.001 s flex after 1799.999, a thousand times longer
                        // than 1e-6.
                        ASSERT_LT(next.offsetIntoEntry, 1e-6) << where;
                        ASSERT_LT(std::abs((next.slotStart - position.slotEnd).count()), 1e-6) << where;
                        // The end must move forward strictly; otherwise a caller stepping from end
                        // to end would stay on the same entry forever.
                        ASSERT_GT(next.slotEnd, position.slotEnd) << where;
                        position = next;
                    }
                }
            }
        }
    }
}

TEST(StationScheduleTest, ShuffledCyclesBeforeAndAfterTheAnchorFollowTheirOrder) {
    const std::vector<PlaylistItem> items{{0, 100}, {1, 200}, {2, 300}, {3, 400}};
    const auto shuffled = schedule(items, false, OrderingMode::shuffle, 42);
    const auto again = schedule(items, false, OrderingMode::shuffle, 42);
    for (std::int64_t cycle :
         {std::int64_t{-3}, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, std::int64_t{5}}) {
        // The four items add up to 1000 s, so cycle -3 starts 3000 s before the anchor.
        const Date start = plus(A, 1000.0 * static_cast<double>(cycle));
        double into = 0;
        for (const auto& item : shuffled.items(cycle)) {
            const auto position = shuffled.position(plus(start, into + 10));
            EXPECT_EQ(position, at(media(item.mediaItemID, item.duration), plus(start, into),
                                   plus(plus(start, into), item.duration), 10))
                << "cycle " << cycle;
            // An equal schedule built separately must agree, and so must a repeated call on the
            // same one: a position depends on the inputs alone, not on earlier lookups.
            EXPECT_EQ(position, again.position(plus(start, into + 10)));
            EXPECT_EQ(position, shuffled.position(plus(start, into + 10)));
            into += item.duration;
        }
    }
}

TEST(StationScheduleTest, FarInstantsAreComputedDirectly) {
    // Ten years of 45-minute items, shuffled: the answer must be the walk of that one cycle.
    std::vector<PlaylistItem> items;
    // Lengths of 2700 to 2719 s all pad to 3600 s, so a cycle is 20 * 3600 = 72000 s although
    // every item differs.
    for (std::int64_t id = 0; id < 20; ++id) {
        items.push_back({id, 2700 + static_cast<double>(id)});
    }
    const auto shuffled = schedule(items, true, OrderingMode::shuffle, 7);
    const double cycle = shuffled.cycleDuration();
    // Ten years are 315576000 s, which is 4383 cycles of 72000 s.
    const std::int64_t k = static_cast<std::int64_t>(std::floor(10 * 365.25 * 86400 / cycle));
    const auto order = shuffled.items(k);
    const Date cycleStart = plus(A, cycle * static_cast<double>(k));
    // Five seconds into the fourth slot. Equal slots let the expected start be written down
    // without walking the list.
    const auto position = shuffled.position(plus(cycleStart, 3 * 3600 + 5));
    EXPECT_EQ(position, at(media(order[3].mediaItemID, order[3].duration), plus(cycleStart, 3 * 3600),
                           plus(plus(cycleStart, 3 * 3600), order[3].duration), 5));
}

TEST(StationScheduleTest, CycleIndicesBeyondSixtyFourBitsSaturate) {
    // Cycles of a nanosecond: a few centuries from the anchor no longer have a 64-bit index.
    const auto tiny = schedule({{0, 1e-9}, {1, 1e-9}, {2, 1e-9}}, false, OrderingMode::shuffle, 5);
    // The cycle is 3e-9 s, so 1e11 s away would be index 3.3e19, above the 64-bit limit of about
    // 9.2e18.
    const double cycle = tiny.cycleDuration();
    // The expected answer once the index is clamped: the first entry of that cycle at offset 0,
    // placed where the cycle itself starts and not at the instant asked for.
    const auto firstOf = [&](std::int64_t k) {
        const auto item = tiny.items(k).front();
        const Date start = plus(A, cycle * static_cast<double>(k));
        return at(media(item.mediaItemID, item.duration), start, plus(start, item.duration), 0);
    };
    EXPECT_EQ(tiny.position(plus(A, 1e11)), firstOf(int64Max));
    EXPECT_EQ(tiny.position(dateFromUnixSeconds(infinity)), firstOf(int64Max));
    EXPECT_EQ(tiny.position(plus(A, -1e11)), firstOf(int64Min));
    EXPECT_EQ(tiny.position(dateFromUnixSeconds(-infinity)), firstOf(int64Min));
    // An undefined instant has no direction to clamp to, so it falls back to cycle 0, which starts
    // at the anchor.
    EXPECT_EQ(tiny.position(dateFromUnixSeconds(nan)), firstOf(0));
    EXPECT_EQ(tiny.position(dateFromUnixSeconds(nan)).slotStart, A);

    // Just inside the range the index is still computed, whatever precision is left.
    const auto inside = tiny.position(plus(A, 9e9));
    ASSERT_TRUE(inside.entry.mediaItemID());
    EXPECT_GE(*inside.entry.mediaItemID(), 0);
    EXPECT_LE(*inside.entry.mediaItemID(), 2);
    EXPECT_GE(inside.offsetIntoEntry, 0);

    // A far anchor makes every instant of ours a huge negative distance.
    const auto farAnchor = schedule({{0, 60}}, false, OrderingMode::ordered, 0, dateFromUnixSeconds(1e300));
    // Only the entry is compared, because at 1e300 neighbouring doubles lie much further apart
    // than the 60 s of the item.
    EXPECT_EQ(farAnchor.position(A).entry, media(0, 60));
    EXPECT_EQ(farAnchor.position(dateFromUnixSeconds(-1.7e308)).entry, media(0, 60));
}

TEST(StationScheduleTest, OffsetPastAShuffledCycleGoesToTheNextCycle) {
    // In base order the two ones survive the sum (1 + 1 + 1e16 = 1e16 + 2), but walked after the
    // large item they vanish, so the last two seconds of such a cycle belong to no slot.
    const std::vector<PlaylistItem> items{{1, 1}, {2, 1}, {3, 1e16}};
    // Searches for a seed that puts the large item first in cycle 0, rather than fixing a number.
    // The limit of 100 makes a failed search fail the test instead of looping on.
    std::uint64_t seed = 0;
    while (seed < 100 &&
           schedule(items, false, OrderingMode::shuffle, seed).items(0).front().mediaItemID != 3) {
        ++seed;
    }
    ASSERT_LT(seed, 100u);
    // The anchor is zero so that no further sum rounds away the 2 s this test is about.
    const auto shuffled = schedule(items, false, OrderingMode::shuffle, seed, dateFromUnixSeconds(0));
    // Doubles near 1e16 are 2 apart: 2 + 1e16 is exact, while 1e16 + 1 rounds back to 1e16 both
    // times it is added.
    ASSERT_EQ(shuffled.cycleDuration(), 1e16 + 2);
    const auto next = shuffled.items(1).front();
    const Date nextStart = dateFromUnixSeconds(1e16 + 2);
    // The instant 1e16 is still below the cycle length, yet past the end of the last walked item.
    // The lookup then answers with the start of cycle 1, which lies 2 s after the instant.
    EXPECT_EQ(shuffled.position(dateFromUnixSeconds(1e16)),
              at(media(next.mediaItemID, next.duration), nextStart, plus(nextStart, next.duration), 0));
}

TEST(StationScheduleTest, WorkedExampleEntries) {
    const auto padded = example(true);
    // The window ends exactly where media 3 starts, so that item is left out.
    const auto entries = padded.entries(plus(A, 1000), plus(A, 5400));
    ASSERT_EQ(entries.size(), 4u);
    // The first entry is reported whole, with its true start before the window and the offset at
    // which the window enters it.
    EXPECT_EQ(entries[0], at(media(1, 1500), A, plus(A, 1500), 1000));
    const std::vector<std::tuple<ScheduleEntry, double, double>> rest{
        {flex(300), 1500, 1800}, {media(2, 2000), 1800, 3800}, {flex(1600), 3800, 5400}};
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const auto& [entry, start, end] = rest[i];
        EXPECT_EQ(entries[i + 1].entry, entry) << i;
        EXPECT_EQ(entries[i + 1].slotStart, plus(A, start)) << i;
        EXPECT_EQ(entries[i + 1].slotEnd, plus(A, end)) << i;
        // Later entries are looked up 0.05 s past the previous end, clear of rounding at the
        // boundary, and keep that probe as their offset.
        EXPECT_NEAR(entries[i + 1].offsetIntoEntry, 0.05, 1e-6) << i;
    }
}

TEST(StationScheduleTest, EntriesIntervalEdges) {
    const auto padded = example(true);
    struct Case {
        double start, end;
        std::vector<ScheduleEntry> expected;
    };
    // One rule explains these cases: an entry is listed only if its start lies before the end of
    // the interval. In the second inverted case the entry at 2000 began at 1800, before 1900, so
    // it is listed; against an undefined end the comparison is false and nothing is.
    const std::vector<Case> cases{
        {1000, 1000, {media(1, 1500)}}, // empty, strictly inside an entry
        {1500, 1500, {}},               // empty, on an entry's start
        {1000, 1500, {media(1, 1500)}}, // end on the next entry's start
        {1000, 1500.001, {media(1, 1500), flex(300)}},
        {2000, 1000, {}},               // inverted
        {2000, 1900, {media(2, 2000)}}, // inverted, but the entry began before the end
        {1000, nan, {}},
    };
    for (const auto& c : cases) {
        std::vector<ScheduleEntry> got;
        for (const auto& position : padded.entries(plus(A, c.start), plus(A, c.end))) {
            got.push_back(position.entry);
        }
        EXPECT_EQ(got, c.expected) << c.start << " .. " << c.end;
    }
}

TEST(StationScheduleTest, ExactSlotItemsHaveNoFlexAndSliversAreAbsorbed) {
    const auto exact = schedule({{1, 1800}, {2, 3600}}, true);
    // The window spans three cycles of 1800 + 3600 s, so a flex of zero length would show up if
    // one were produced.
    for (const auto& position : exact.entries(A, plus(A, 3 * 5400))) {
        EXPECT_FALSE(position.entry.isFlex());
    }

    const auto sliver = schedule({{1, 1799.99}, {2, 1800}}, true);
    // A direct lookup still finds the 0.01 s flex; only the listing passes over it.
    const auto inside = sliver.position(plus(A, 1799.995));
    EXPECT_TRUE(inside.entry.isFlex());
    EXPECT_NEAR(inside.entry.duration, 0.01, 1e-9);
    EXPECT_EQ(inside.slotStart, plus(A, 1799.99));

    // After media 1 ends at 1799.99 the next lookup is at 1800.04, already inside media 2. Its
    // start is then pulled back by 0.01 s so that no gap remains.
    const auto entries = sliver.entries(A, plus(A, 3600));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].entry, media(1, 1799.99));
    EXPECT_EQ(entries[1].entry, media(2, 1800));
    EXPECT_EQ(entries[1].slotStart, plus(A, 1799.99)) << "snapped to the media's end";
    EXPECT_EQ(entries[1].slotEnd, plus(A, 3600));
}

TEST(StationScheduleTest, EntriesSkipEntriesShorterThanTheProbe) {
    const auto shortOne = schedule({{1, 100}, {2, 0.01}, {3, 100}});
    // Media 1 ends at 100 and the probe at 100.05 lands in item 3, past item 2, which ends at
    // 100.01. The second cycle starts at 200.01 and skips it the same way, and its last item ends
    // at 400.02, which closes the list.
    const auto entries = shortOne.entries(A, plus(A, 400));
    std::vector<std::optional<std::int64_t>> ids;
    for (const auto& position : entries) {
        ids.push_back(position.entry.mediaItemID());
    }
    EXPECT_EQ(ids, (std::vector<std::optional<std::int64_t>>{1, 3, 1, 3}));
    EXPECT_EQ(entries[1].slotStart, plus(A, 100));
    expectContiguous(entries);
}

TEST(StationScheduleTest, EntriesCoverAGuideWindow) {
    std::vector<PlaylistItem> items;
    for (std::int64_t id = 0; id < 30; ++id) {
        items.push_back({id, 2700});
    }
    // Items of equal length keep the count and the boundaries independent of the shuffled order.
    const auto station = schedule(items, false, OrderingMode::shuffle, 3);
    const Date end = plus(A, 336 * 3600);
    const auto entries = station.entries(A, end);
    // 336 hours are 1209600 s, or 448 items of 2700 s.
    EXPECT_EQ(entries.size(), 448u);
    EXPECT_EQ(entries.front().slotStart, A);
    EXPECT_EQ(entries.back().slotEnd, end);
    expectContiguous(entries);
}

// Clips of two seconds fill a whole published guide window (an hour back, 336 hours ahead): the
// listing reaches its end, handed over one entry at a time.
TEST(StationScheduleTest, ShortClipsAreListedToTheEndOfAGuideWindow) {
    const auto clips = schedule({{1, 2}, {2, 2}, {3, 2}}, false, OrderingMode::shuffle, 5);
    const Date start = plus(A, -3600);
    const Date end = plus(A, 336 * 3600);
    std::size_t listed = 0;
    std::optional<SchedulePosition> last;
    bool contiguous = true;
    clips.forEachEntry(start, end, [&](const SchedulePosition& position) {
        // Checked inside the visitor, with only the previous entry kept, so that hundreds of
        // thousands of positions need not be stored.
        contiguous = contiguous && (!last || position.slotStart == last->slotEnd);
        last = position;
        ++listed;
        return true;
    });
    // 337 hours in clips of 2 s make 606600 entries, about half the bound of one per second, so
    // the bound does not cut the listing short.
    EXPECT_EQ(listed, 337u * 3600 / 2);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->slotEnd, end);
    EXPECT_TRUE(contiguous);

    // A visitor that has enough ends the listing.
    listed = 0;
    // Returning false stops the listing after the entry just delivered: the tenth call counts
    // itself and then ends it.
    clips.forEachEntry(start, end, [&](const SchedulePosition&) { return ++listed < 10; });
    EXPECT_EQ(listed, 10u);
}

// The bound is one entry per second of the interval (plus the one the start falls in and one
// for rounding), counting at most fifteen days of it: nothing for an empty or reversed one,
// and an endless or undefined end still gives a finite listing.
TEST(StationScheduleTest, TheListingBoundFollowsTheIntervalsLength) {
    struct Case {
        const char* name;
        double from;
        double to;
        std::size_t limit;
    };
    const double fifteenDays = 15 * 86400;
    // Whole seconds count, rounded down, plus 2: 3600.5 gives 3602, just as 3600 does. A reversed
    // or undefined length counts as zero, and 15 days cap the rest at 1296002.
    const std::vector<Case> cases{
        {"an hour", 0, 3600, 3602},
        {"an hour and a half second", 0, 3600.5, 3602},
        {"the published guide's window", -3600, 336 * 3600, 337 * 3600 + 2},
        {"empty", 10, 10, 2},
        {"reversed", 10, 0, 2},
        {"thirty years", 0, 30 * 365.25 * 86400, static_cast<std::size_t>(fifteenDays) + 2},
        {"endless", 0, infinity, static_cast<std::size_t>(fifteenDays) + 2},
        {"undefined", 0, nan, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StationSchedule::entryLimit(plus(A, c.from), plus(A, c.to)), c.limit) << c.name;
    }
}

// Clips of a fraction of a second stop at the bound, short of the end, without a gap.
TEST(StationScheduleTest, ItemsOfAlmostNoLengthStopAtTheBound) {
    // Both lengths exceed the 0.05 s probe, so neither item is skipped. The hour would take about
    // 55000 entries, while the bound is 3602, which covers only some 234 s.
    const auto tiny = schedule({{1, 0.06}, {2, 0.07}});
    const Date end = plus(A, 3600);
    const auto entries = tiny.entries(A, end);
    EXPECT_EQ(entries.size(), StationSchedule::entryLimit(A, end));
    EXPECT_LT(entries.back().slotEnd, end);
    expectContiguous(entries);
    // Microsecond items vanish in the rounding of the instants; the list then ends by itself
    // for want of progress, and never past the bound.
    const auto vanishing = schedule({{1, 1e-6}, {2, 2e-6}}, false, OrderingMode::shuffle, 1);
    // Either the lack of progress or the bound may end this list, so only the upper limit is
    // asserted, not a count.
    EXPECT_LE(vanishing.entries(A, end).size(), StationSchedule::entryLimit(A, end));
}

} // namespace
} // namespace ondaro
