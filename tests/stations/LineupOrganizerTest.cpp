/*
 * Exercises the numbering pass that gives stations, tuner channels and outside channels their
 * guide numbers, against a fresh in-memory database. The fixture inserts rows, a test runs apply
 * with a layout, then reads the numbers back by row id and compares the returned counts. Kept and
 * hand-set numbers are reserved first, stations then count up from the virtual base, and outside
 * channels follow from the external base, skipping whatever is taken. Two smaller groups check the
 * layout's JSON form and the search for the next free number without a database. Update triggers
 * record rewritten rows, which lets tests show that a repeated or failed pass leaves no trace.
 */
#include "core/stations/LineupOrganizer.h"

#include "core/database/DatabaseError.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryRecords.h"
#include "core/database/RemoteSourceRecords.h"
#include "core/stations/GuideNumber.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using Summary = LineupOrganizer::Summary;

// Gives each test its own database, an organizer working on it, and helpers that insert one row
// and return its id. Tests hold on to ids because the guide number is the very thing the pass
// changes.
class LineupOrganizerTest : public ::testing::Test {
protected:
    LineupOrganizerTest()
        : manager_(DatabaseManager::inMemory())
        , organizer_(manager_.dbQueue()) {
        // Every row the pass writes leaves a mark, so tests can tell "unchanged" from "rewritten".
        db().write([](Connection& c) {
            // SQLite fires an update trigger for each updated row even when the new value equals
            // the old one, so a needless rewrite is counted too. Inserts leave no mark, so the
            // rows a test sets up don't disturb the count.
            c.execute("CREATE TABLE writes (tableName TEXT NOT NULL)");
            c.execute("CREATE TRIGGER stationWritten AFTER UPDATE ON station BEGIN "
                      "INSERT INTO writes VALUES ('station'); END");
            c.execute("CREATE TRIGGER channelWritten AFTER UPDATE ON remoteChannel BEGIN "
                      "INSERT INTO writes VALUES ('remoteChannel'); END");
        });
    }

    DatabasePool& db() { return *manager_.dbQueue(); }

    // Counts marks from both tables together. The fallback of -1 keeps a missing result from
    // passing as "nothing was written".
    std::int64_t writes() {
        return db()
            .read([](Connection& c) { return c.fetchValue<std::int64_t>("SELECT COUNT(*) FROM writes"); })
            .value_or(-1);
    }

    // The record is captured by reference because the insert fills in its id, which is read
    // afterwards. Guide numbers are unique among stations, so a test can't add the same text
    // twice.
    std::int64_t addStation(const std::string& number) {
        StationRecord station;
        station.guideNumber = number;
        station.name = "Station " + number;
        station.anchorDate = dateFromUnixSeconds(0);
        db().write([&](Connection& c) { insertRecord(c, station); });
        return *station.id;
    }

    // The kind decides how the pass treats the source's channels: "hdhr" makes them tuner
    // channels, while "m3u" and kinds it doesn't know make them outside channels.
    std::int64_t addSource(const std::string& kind) {
        RemoteSourceRecord source;
        source.name = kind;
        source.m3uURL = "http://127.0.0.1/" + kind;
        source.kind = kind;
        db().write([&](Connection& c) { insertRecord(c, source); });
        return *source.id;
    }

    // Unlike stations, channels may share a guide number. Passing true for manual marks the number
    // as set by hand, which the pass must then leave alone and keep others away from.
    std::int64_t addChannel(std::int64_t sourceId, const std::string& number, std::int64_t sortOrder,
                            bool manual = false) {
        RemoteChannelRecord channel;
        channel.sourceId = sourceId;
        channel.guideNumber = number;
        channel.name = "Channel " + number;
        channel.streamURL = "http://127.0.0.1/stream";
        channel.sortOrder = sortOrder;
        channel.numberIsManual = manual;
        db().write([&](Connection& c) { insertRecord(c, channel); });
        return *channel.id;
    }

    // Reads the row afresh, so it shows what was stored and not what a record in memory holds. A
    // missing row throws from value() and fails the test.
    std::string stationNumber(std::int64_t id) {
        return db()
            .read([&](Connection& c) { return fetchRecord<StationRecord>(c, id); })
            .value()
            .guideNumber;
    }

    std::string channelNumber(std::int64_t id) {
        return db()
            .read([&](Connection& c) { return fetchRecord<RemoteChannelRecord>(c, id); })
            .value()
            .guideNumber;
    }

    // The bases equal the defaults, so expected numbers below start at 100 for stations and 1000
    // for outside channels unless a test passes its own.
    static LineupLayout layout(bool keep = true, std::int64_t virtualBase = 100,
                               std::int64_t externalBase = 1000) {
        return {keep, virtualBase, externalBase};
    }

    // Must stay declared before the organizer: members are built in this order, and the organizer
    // is constructed from this manager's queue.
    DatabaseManager manager_;
    LineupOrganizer organizer_;
};

// MARK: values

TEST(LineupLayoutTest, DefaultsSettingsAndJSON) {
    EXPECT_EQ(LineupLayout::defaults(), (LineupLayout{true, 100, 1000}));
    AppSettings settings;
    settings.lineupVirtualBase = 7;
    settings.lineupExternalBase = 70;
    EXPECT_EQ(lineupLayout(settings), (LineupLayout{true, 7, 70}));

    // A negative base is legal and survives the round trip. The exact text is compared, so the key
    // names and their order are part of what is checked.
    const LineupLayout layout{false, -5, 2000};
    EXPECT_EQ(encodeLineupLayout(layout),
              R"({"tunersKeepBroadcastNumbers":false,"virtualBase":-5,"externalBase":2000})");
    EXPECT_EQ(decodeLineupLayout(encodeLineupLayout(layout)), layout);
    // Decoding is strict: a missing key, a 1 in place of a boolean, a quoted or fractional number,
    // or null rejects the whole layout instead of falling back to a default. The last number,
    // 9223372036854775808, is one more than a signed 64-bit integer can hold and must be refused,
    // not wrapped.
    for (const char* bad :
         {R"({"virtualBase":1,"externalBase":2})",
          R"({"tunersKeepBroadcastNumbers":1,"virtualBase":1,"externalBase":2})",
          R"({"tunersKeepBroadcastNumbers":true,"virtualBase":"1","externalBase":2})",
          R"({"tunersKeepBroadcastNumbers":true,"virtualBase":1.5,"externalBase":2})",
          R"({"tunersKeepBroadcastNumbers":true,"virtualBase":1,"externalBase":null})",
          R"({"tunersKeepBroadcastNumbers":true,"virtualBase":1,"externalBase":9223372036854775808})", "[]",
          "", "nonsense"}) {
        EXPECT_EQ(decodeLineupLayout(bad), std::nullopt) << bad;
    }
}

// The cursor is both input and output. With 100 and 101 reserved, a search from 100 steps to 102,
// returns it, reserves it and leaves the cursor there; the next call finds 102 taken and moves on
// by itself.
TEST(LineupOrganizerNumberTest, NextFreeNumberSkipsReservedNumbersInAnyForm) {
    struct Case {
        std::int64_t cursor;
        std::vector<std::string> reserved;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {100, {}, "100"},
        {100, {"100", "101"}, "102"},
        {100, {"0100", "100.0", "+100"}, "101"}, // one number in three forms
        {100, {"100.1", " 100", "abc"}, "100"},  // other numbers, or none
        {-2, {"-2", "-1"}, "0"},
    };
    for (const auto& c : cases) {
        std::int64_t cursor = c.cursor;
        GuideNumberSet reserved;
        for (const auto& number : c.reserved) {
            reserved.insert(number);
        }
        EXPECT_EQ(LineupOrganizer::nextFreeNumber(cursor, reserved), c.expected);
        EXPECT_EQ(std::to_string(cursor), c.expected) << "the cursor stays on the number handed out";
        EXPECT_TRUE(reserved.contains(c.expected));
    }
}

// The first call may hand out the largest value itself. The second finds it reserved and has
// nowhere to go, so it must throw before incrementing, since signed overflow is undefined in C++.
TEST(LineupOrganizerNumberTest, NextFreeNumberNeverWrapsPastTheLargestValue) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    std::int64_t cursor = max;
    GuideNumberSet reserved;
    EXPECT_EQ(LineupOrganizer::nextFreeNumber(cursor, reserved), std::to_string(max));
    EXPECT_THROW(LineupOrganizer::nextFreeNumber(cursor, reserved), LineupOrganizerError);
    EXPECT_EQ(cursor, max);
}

// MARK: the pass

TEST_F(LineupOrganizerTest, EmptyDatabaseWritesNothing) {
    EXPECT_EQ(organizer_.apply(layout()), (Summary{0, 0, 0, 0}));
    EXPECT_EQ(writes(), 0);
}

// Numbers sort by value, with the minor part after its whole number and text that isn't a number
// last: 5, 5.1, abc. The rows are inserted in the opposite order, so insertion order can't produce
// the expected result.
TEST_F(LineupOrganizerTest, StationsAreNumberedByGuideNumberKey) {
    const auto abc = addStation("abc");
    const auto minor = addStation("5.1");
    const auto five = addStation("5");
    EXPECT_EQ(organizer_.apply(layout()), (Summary{0, 3, 0, 0}));
    EXPECT_EQ(stationNumber(five), "100");
    EXPECT_EQ(stationNumber(minor), "101");
    EXPECT_EQ(stationNumber(abc), "102");
}

// "05", "5" and "5.0" are the same number, so the tie is settled by comparing the texts, which
// puts "05" first and "5.0" last. Without a fixed tie-break, the outcome could depend on the order
// rows happen to be read.
TEST_F(LineupOrganizerTest, EqualKeysKeepTheTextOrderOfTheirOldNumbers) {
    const auto fiveZero = addStation("5.0");
    const auto five = addStation("5");
    const auto zeroFive = addStation("05");
    organizer_.apply(layout());
    EXPECT_EQ(stationNumber(zeroFive), "100");
    EXPECT_EQ(stationNumber(five), "101");
    EXPECT_EQ(stationNumber(fiveZero), "102");
}

// The summary counts stations that were given a number, not rows that changed: both count here
// although neither is written.
TEST_F(LineupOrganizerTest, NumbersAlreadyRightAreNotWritten) {
    addStation("101");
    addStation("100");
    EXPECT_EQ(organizer_.apply(layout()), (Summary{0, 2, 0, 0}));
    EXPECT_EQ(writes(), 0);
}

// A new number still held by another station: one-row-at-a-time writes would hit the unique
// guide number; the pass must go through whole.
TEST_F(LineupOrganizerTest, StationsShiftOntoNumbersOthersStillHold) {
    const auto one = addStation("1");
    const auto hundred = addStation("100");
    const auto next = addStation("101");
    EXPECT_EQ(organizer_.apply(layout()), (Summary{0, 3, 0, 0}));
    EXPECT_EQ(stationNumber(one), "100");
    EXPECT_EQ(stationNumber(hundred), "101");
    EXPECT_EQ(stationNumber(next), "102");
}

// Numeric texts come first, so "1" and "100" take 100 and 101, and the two tilde texts follow in
// text order with 102 and 103.
TEST_F(LineupOrganizerTest, TemporaryNumbersCannotCollideWithHeldOnes) {
    // Texts that look like temporary numbers are held already.
    const auto a = addStation("1");
    const auto b = addStation("~1");
    const auto c = addStation("~~2");
    const auto d = addStation("100");
    organizer_.apply(layout());
    EXPECT_EQ(stationNumber(a), "100");
    EXPECT_EQ(stationNumber(d), "101");
    EXPECT_EQ(stationNumber(b), "102");
    EXPECT_EQ(stationNumber(c), "103");
}

struct PermutationCase {
    const char* name;
    std::vector<std::string> before;
    std::vector<std::string> after;
};

// Calls the writing step directly, because the pass numbers stations in sorted order and so
// wouldn't produce a swap. The cases share one database and earlier rows stay, so their numbers
// must not overlap between cases.
TEST_F(LineupOrganizerTest, StationNumbersCanBeSwappedAndRotated) {
    const std::vector<PermutationCase> cases = {
        {"swap", {"1", "2", "9"}, {"2", "1", "9"}},
        {"rotation", {"10", "11", "12"}, {"11", "12", "10"}},
        {"rotation onto new numbers", {"20", "21", "22"}, {"21", "22", "23"}},
    };
    for (const auto& c : cases) {
        std::vector<StationRecord> stations;
        db().write([&](Connection& conn) {
            for (const auto& number : c.before) {
                StationRecord station;
                station.guideNumber = number;
                station.name = number;
                insertRecord(conn, station);
                stations.push_back(station);
            }
        });
        db().write([&](Connection& conn) { LineupOrganizer::writeStationNumbers(conn, stations, c.after); });
        for (std::size_t i = 0; i < stations.size(); ++i) {
            EXPECT_EQ(stationNumber(*stations[i].id), c.after[i]) << c.name;
            // The caller's records are updated along with the rows, so they can be used afterwards
            // without reading them again.
            EXPECT_EQ(stations[i].guideNumber, c.after[i]) << c.name;
        }
    }
}

// Both tuner channels count as kept, but only the one on 100 is in a station's way; it pushes the
// first station to 101.
TEST_F(LineupOrganizerTest, KeptTunerNumbersAreReserved) {
    const auto tuner = addSource("hdhr");
    const auto kept = addChannel(tuner, "100", 0);
    addChannel(tuner, "7.1", 1);
    const auto station = addStation("1");
    EXPECT_EQ(organizer_.apply(layout()), (Summary{2, 1, 0, 0}));
    EXPECT_EQ(stationNumber(station), "101");
    EXPECT_EQ(channelNumber(kept), "100");
}

// Hand-set numbers are reserved before stations are numbered, even though outside channels get
// theirs later. That is why "0100" on a channel moves the station to 101, and why the channel on
// "5" skips 1000 and gets 1001.
TEST_F(LineupOrganizerTest, HandSetOutsideNumbersArePreservedAndReserved) {
    const auto playlist = addSource("m3u");
    const auto manual = addChannel(playlist, "1000", 0, true);
    const auto other = addChannel(playlist, "5", 1);
    const auto oddText = addChannel(playlist, "0100", 2, true);
    const auto station = addStation("1");
    EXPECT_EQ(organizer_.apply(layout()), (Summary{0, 1, 1, 2}));
    EXPECT_EQ(channelNumber(manual), "1000");
    EXPECT_EQ(channelNumber(other), "1001");
    EXPECT_EQ(channelNumber(oddText), "0100");
    EXPECT_EQ(stationNumber(station), "101") << "0100 is 100 in the lineup";
}

// A number kept by hand or by a tuner holds the number in whatever form it is written: the pass
// never hands out one the lineup would count as the same, which would leave one of the two out.
struct KeptFormCase {
    const char* label;
    std::vector<std::string> handSet;      // outside channels numbered by hand
    std::vector<std::string> tunerNumbers; // kept broadcast numbers
    std::string station;                   // what the one station is given from 7
    std::string outside;                   // what the one other outside channel is given from 1000
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// KeptFormCase. Without it, a failure would print the parameter's raw bytes.
void PrintTo(const KeptFormCase& c, std::ostream* out) {
    *out << c.label;
}

class LineupOrganizerKeptFormTest : public LineupOrganizerTest,
                                    public ::testing::WithParamInterface<KeptFormCase> {};

TEST_P(LineupOrganizerKeptFormTest, NothingHandedOutMeetsAKeptNumber) {
    const auto& c = GetParam();
    const auto playlist = addSource("m3u");
    std::int64_t order = 0;
    for (const auto& number : c.handSet) {
        addChannel(playlist, number, order++, true);
    }
    // This channel's own "1" isn't set by hand, so it reserves nothing and is simply replaced.
    const auto other = addChannel(playlist, "1", order);
    const auto tuner = addSource("hdhr");
    for (const auto& number : c.tunerNumbers) {
        addChannel(tuner, number, order++);
    }
    const auto station = addStation("1");
    const auto summary = organizer_.apply(layout(true, 7, 1000));
    EXPECT_EQ(summary.preserved, static_cast<std::int64_t>(c.handSet.size()));
    EXPECT_EQ(stationNumber(station), c.station);
    EXPECT_EQ(channelNumber(other), c.outside);
}

// Forms that equal 7, such as "007" or "7.00", move the station to 8, while "7.1" and "7.01" are
// different numbers and leave 7 free. "01000.0" equals the external base and moves the outside
// channel to 1001 instead. The labels become test names, so they must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(Forms, LineupOrganizerKeptFormTest,
                         ::testing::Values(KeptFormCase{"leadingZero", {"07"}, {}, "8", "1000"},
                                           KeptFormCase{"zeroMinor", {"7.0"}, {}, "8", "1000"},
                                           KeptFormCase{"sign", {"+7"}, {}, "8", "1000"},
                                           KeptFormCase{
                                               "twoFormsOfOneNumber", {"007", "7.00"}, {}, "8", "1000"},
                                           KeptFormCase{"anotherMinor", {"7.1"}, {}, "7", "1000"},
                                           KeptFormCase{"letters", {"abc"}, {}, "7", "1000"},
                                           KeptFormCase{"theExternalBase", {"01000.0"}, {}, "7", "1001"},
                                           KeptFormCase{"tunerNumber", {}, {"07"}, "8", "1000"},
                                           KeptFormCase{"tunerMinor", {}, {"7.01"}, "7", "1000"}),
                         [](const auto& info) { return std::string(info.param.label); });

// 950 stations from 100 upward end at 1049, which is 50 numbers into the outside range. The
// external base is therefore a starting point and not a limit: the outside channel begins there,
// finds those numbers taken and gets 1050.
TEST_F(LineupOrganizerTest, StationsPastTheExternalBasePushOutsideChannelsOn) {
    db().write([](Connection& c) {
        for (int i = 0; i < 950; ++i) {
            StationRecord station;
            station.guideNumber = std::string("s").append(std::to_string(i));
            station.name = station.guideNumber;
            insertRecord(c, station);
        }
    });
    const auto channel = addChannel(addSource("m3u"), "1", 0);
    EXPECT_EQ(organizer_.apply(layout()), (Summary{0, 950, 1, 0}));
    // The cast makes the sort numeric. As text, "999" would come after "1049" and the last element
    // would be wrong.
    const auto numbers = db().read([](Connection& c) {
        return c.fetchColumn<std::int64_t>("SELECT CAST(guideNumber AS INTEGER) FROM station ORDER BY 1");
    });
    ASSERT_EQ(numbers.size(), 950u);
    EXPECT_EQ(numbers.front(), 100);
    EXPECT_EQ(numbers.back(), 1049);
    EXPECT_EQ(channelNumber(channel), "1050");
}

TEST_F(LineupOrganizerTest, OutsideChannelsGoBySourceThenSortOrder) {
    const auto first = addSource("m3u");
    const auto second = addSource("tuner"); // a kind no case names is a playlist source
    // The second source's channel is inserted first in each round, so row ids alternate between
    // the sources and can't give the expected order by accident.
    std::map<std::string, std::int64_t> ids;
    for (std::int64_t order = 0; order < 3; ++order) {
        ids["second" + std::to_string(order)] = addChannel(second, "x", order);
        ids["first" + std::to_string(order)] = addChannel(first, "x", order);
    }
    EXPECT_EQ(organizer_.apply(layout()), (Summary{0, 0, 6, 0}));
    EXPECT_EQ(channelNumber(ids["first0"]), "1000");
    EXPECT_EQ(channelNumber(ids["first1"]), "1001");
    EXPECT_EQ(channelNumber(ids["first2"]), "1002");
    EXPECT_EQ(channelNumber(ids["second0"]), "1003");
    EXPECT_EQ(channelNumber(ids["second2"]), "1005");
}

TEST_F(LineupOrganizerTest, ChannelWithoutSourceRowIsAnOutsideChannel) {
    // Only a database without foreign-key checks can hold such a row, and write it back.
    db().writeWithoutTransaction([](Connection& c) { c.execute("PRAGMA foreign_keys = OFF"); });
    const auto orphan = addChannel(77, "3", 0);
    EXPECT_EQ(organizer_.apply(layout()), (Summary{0, 0, 1, 0}));
    EXPECT_EQ(channelNumber(orphan), "1000");
}

// Renumbered tuner channels carry on from where the stations stopped: three stations take 100 to
// 102, so the channel on 8.1 gets 103. The hand-set tuner channel keeps 7 and appears in none of
// the counts, because the preserved count covers outside channels.
TEST_F(LineupOrganizerTest, TunersRenumberedAfterStationsWhenAsked) {
    for (const char* number : {"1", "2", "3"}) {
        addStation(number);
    }
    const auto tuner = addSource("hdhr");
    const auto manual = addChannel(tuner, "7", 0, true);
    const auto other = addChannel(tuner, "8.1", 1);
    EXPECT_EQ(organizer_.apply(layout(false)), (Summary{1, 3, 0, 0}));
    EXPECT_EQ(channelNumber(manual), "7");
    EXPECT_EQ(channelNumber(other), "103");
}

TEST_F(LineupOrganizerTest, HandSetTunerNumberIsReservedWhenTunersAreRenumbered) {
    addChannel(addSource("hdhr"), "100", 0, true);
    const auto station = addStation("1");
    organizer_.apply(layout(false));
    EXPECT_EQ(stationNumber(station), "101");
}

// The marks are read after the first pass and compared after the second, so only the repeat has to
// be silent. Switching the layout does cause a write: 2.1 is kept in the first round and becomes
// 102 in the second.
TEST_F(LineupOrganizerTest, SecondPassWritesNothing) {
    addStation("5");
    addStation("abc");
    const auto playlist = addSource("m3u");
    addChannel(playlist, "1", 0);
    addChannel(playlist, "1000", 1, true);
    const auto tuner = addSource("hdhr");
    addChannel(tuner, "2.1", 0);
    for (bool keep : {true, false}) {
        const auto first = organizer_.apply(layout(keep));
        const auto marks = writes();
        EXPECT_EQ(organizer_.apply(layout(keep)), first);
        EXPECT_EQ(writes(), marks);
    }
}

// The trigger refuses the channel's update, which comes after the station's. The station still
// reading "1" shows that both belong to one transaction that is rolled back as a whole.
TEST_F(LineupOrganizerTest, FailedPassLeavesEverythingAsItWas) {
    const auto station = addStation("1");
    const auto channel = addChannel(addSource("m3u"), "1", 0);
    db().write([](Connection& c) {
        c.execute(
            "CREATE TRIGGER refuse BEFORE UPDATE ON remoteChannel BEGIN SELECT RAISE(ABORT, 'no'); END");
    });
    EXPECT_THROW(organizer_.apply(layout()), DatabaseError);
    EXPECT_EQ(stationNumber(station), "1");
    EXPECT_EQ(channelNumber(channel), "1");
}

// With the largest value as external base, the first outside channel takes the last number there
// is and the second finds none.
TEST_F(LineupOrganizerTest, PassThatRunsOutOfNumbersFailsWholly) {
    const auto station = addStation("1");
    const auto playlist = addSource("m3u");
    const auto last = addChannel(playlist, "1", 0);
    const auto beyond = addChannel(playlist, "2", 1);
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    // The station and the first channel are written before the second channel finds no number.
    EXPECT_THROW(organizer_.apply(layout(true, 100, max)), LineupOrganizerError);
    EXPECT_EQ(stationNumber(station), "1");
    EXPECT_EQ(channelNumber(last), "1");
    EXPECT_EQ(channelNumber(beyond), "2");
    // The marks are inserted by triggers inside the pass's own transaction, so the rollback
    // removes them together with the updates that caused them.
    EXPECT_EQ(writes(), 0);
}

} // namespace
} // namespace ondaro
