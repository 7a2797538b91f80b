/*
 * Checks the texts, the row order and the tile counts of the on-air screen against fixed
 * expectations. Small builders make stations, tuner slots and guide blocks, with times given in
 * minutes from one fixed evening, and the tests hand these to the functions and compare what comes
 * back. The date texts depend on process-wide state: the time zone and the default locale are set
 * once, before the first test runs. The tests themselves change nothing shared, so their order
 * does not matter.
 */
#include "app/shell/OnAirText.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

using namespace ondaro;
using namespace ondaro::onair;

namespace {

// Every date text of these tests is English, in New York time.
class FixedLocale : public ::testing::Environment {
public:
    // Runs once before the first test. tzset makes the C library read TZ again; without it, a zone
    // loaded earlier could stay in use.
    void SetUp() override {
        ::setenv("TZ", "America/New_York", 1);
        ::tzset();
        // A QLocale made without arguments takes this default, so the AM/PM marks and month names
        // do not depend on the machine.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
};
// Registered while globals are initialized, which is before the tests run, so no main of its own
// is needed. GoogleTest owns the object and deletes it; deleting it here would free it twice.
[[maybe_unused]] const auto* const fixedLocale = ::testing::AddGlobalTestEnvironment(new FixedLocale);

// 2026-12-09 20:00 in New York.
const Date evening = dateFromUnixSeconds(1'796'864'400);

// Takes fractions and negative values: at(5.15) is 309 seconds after eight, 20:05:09, and at(-475)
// is 12:05 PM on the same day.
Date at(double minutesAfterEvening) {
    return evening + Seconds(minutesAfterEvening * 60);
}

StationRecord station(std::int64_t id, const std::string& number, bool enabled = true, bool smart = false) {
    StationRecord s;
    s.id = id;
    s.guideNumber = number;
    s.name = "Station " + number;
    s.isEnabled = enabled;
    s.isSmart = smart;
    return s;
}

// Only the first byte of the id is set, and shapes() reads that byte back. Use ids from 1 up,
// since 0 stands there for a row without a slot.
TunerSlotManager::Slot slot(std::uint8_t id, const std::string& number,
                            const std::string& detail = "Direct Play",
                            std::optional<double> mbps = std::nullopt) {
    TunerSlotManager::Slot s;
    s.id.bytes[0] = id;
    s.guideNumber = number;
    s.stationName = "Channel " + number;
    s.clientAddress = "192.168.1.30";
    s.detail = detail;
    s.mbps = mbps;
    return s;
}

// Start and end are minutes from the fixed evening, so block(65, 200, ...) runs from 9:05 PM to
// 11:20 PM. `flex` marks filler.
LiveGuideBlock block(double fromMinutes, double toMinutes, const std::string& title,
                     std::optional<std::string> subtitle = std::nullopt,
                     std::optional<std::string> episodeTitle = std::nullopt, bool flex = false) {
    LiveGuideBlock b;
    b.start = at(fromMinutes);
    b.end = at(toMinutes);
    b.title = title;
    b.subtitle = std::move(subtitle);
    b.episodeTitle = std::move(episodeTitle);
    b.isFlex = flex;
    return b;
}

std::vector<std::string> numbersOf(const std::vector<StationRecord>& stations) {
    std::vector<std::string> numbers;
    for (const auto& s : stations) {
        numbers.push_back(s.guideNumber);
    }
    return numbers;
}

TEST(SortStationsByChannelNumber, MajorThenMinorAndStable) {
    struct Case {
        std::vector<std::string> numbers;
        std::vector<std::string> expected;
    };
    // The parts are compared as whole numbers, so 2.9 comes before 2.10, which a decimal reading
    // would turn round. Text without a leading number goes last. In the fifth row a sign or a bare
    // point does not make a number: the order stays as given, although by value .5 would come
    // before +2.
    const std::vector<Case> cases{
        {{"10", "9", "9.1", "abc", "2.10", "2.9"}, {"2.9", "2.10", "9", "9.1", "10", "abc"}},
        {{"7.0", "7.1", "7"}, {"7", "7.0", "7.1"}},     // a missing minor is not 0
        {{"abc", "", "x", "5"}, {"5", "abc", "", "x"}}, // equal keys keep their order
        {{"7.x", "7.0"}, {"7.x", "7.0"}},               // both (7, 0)
        {{"-3", "+2", ".5"}, {"-3", "+2", ".5"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<StationRecord> stations;
        // The ids follow the input order, but only the guide numbers are compared afterwards;
        // entries with equal keys are told apart by their text.
        for (std::size_t i = 0; i < c.numbers.size(); ++i) {
            stations.push_back(station(static_cast<std::int64_t>(i + 1), c.numbers[i]));
        }
        sortStationsByChannelNumber(stations);
        EXPECT_EQ(numbersOf(stations), c.expected) << (c.numbers.empty() ? "" : c.numbers.front());
    }
}

// A row as (station number or "-", slot id or 0, guide row id or "-").
struct RowShape {
    std::string station;
    int slot;
    std::string row;
    // Lets EXPECT_EQ compare whole vectors of shapes.
    bool operator==(const RowShape&) const = default;
};

// GoogleTest prints values with this operator, so a failure shows readable triples instead of raw
// bytes.
std::ostream& operator<<(std::ostream& out, const RowShape& shape) {
    return out << "(" << shape.station << ", " << shape.slot << ", " << shape.row << ")";
}

// Turns the pointers in the rows into plain values that can be written in a table, with "-" or 0
// for a null pointer.
std::vector<RowShape> shapes(const std::vector<OnAirRow>& rows) {
    std::vector<RowShape> result;
    for (const auto& r : rows) {
        result.push_back({r.station ? r.station->guideNumber : "-", r.slot ? r.slot->id.bytes[0] : 0,
                          r.row ? r.row->id : "-"});
    }
    return result;
}

TEST(OnAirRows, StationsInChannelOrderThenWatchedOutsideChannels) {
    struct Case {
        std::string name;
        std::vector<StationRecord> stations;
        std::vector<std::string> guideRows;
        std::vector<TunerSlotManager::Slot> inUse;
        std::vector<RowShape> expected;
    };
    // Take the sixth case. Stations 104 and 101 are sorted to 101 and 104, and slot 2 is attached
    // to 104. Slots 1, 3 and 4 match no station, so they follow in slot order with a card for each
    // client; the two on 1003 share one guide row, and 1200 has none. In the last case a disabled
    // station counts as an outside channel, so its viewer still gets a card.
    const std::vector<Case> cases{
        {"nothing", {}, {}, {}, {}},
        {"only disabled stations", {station(1, "5", false), station(2, "6", false)}, {"5", "6"}, {}, {}},
        {"enabled in channel order with their rows",
         {station(1, "10"), station(2, "9"), station(3, "9.1", false)},
         {"9", "10"},
         {},
         {{"9", 0, "9"}, {"10", 0, "10"}}},
        {"a station without a guide row", {station(1, "4")}, {}, {}, {{"4", 0, "-"}}},
        {"two clients on one station: one card with the first",
         {station(1, "4")},
         {"4"},
         {slot(1, "4"), slot(2, "4")},
         {{"4", 1, "4"}}},
        {"outside channels after the stations, one card per client",
         {station(1, "104"), station(2, "101")},
         {"101", "104", "1003"},
         {slot(1, "1003"), slot(2, "104"), slot(3, "1003"), slot(4, "1200")},
         {{"101", 0, "101"}, {"104", 2, "104"}, {"-", 1, "1003"}, {"-", 3, "1003"}, {"-", 4, "-"}}},
        {"a station disabled while watched",
         {station(1, "7", false), station(2, "8")},
         {"8"},
         {slot(1, "7")},
         {{"8", 0, "8"}, {"-", 1, "-"}}},
    };
    for (const auto& c : cases) {
        std::vector<LiveGuideRow> rows;
        for (const auto& id : c.guideRows) {
            // The rows carry no programmes: matching needs only their id, which is compared with
            // the guide number.
            rows.push_back({id, "Row " + id, {}});
        }
        EXPECT_EQ(shapes(onAirRows(c.stations, rows, c.inUse)), c.expected) << c.name;
    }
}

// The rows hold addresses of the caller's elements, not copies. The three lists must therefore
// outlive the result and must not be resized while it is in use.
TEST(OnAirRows, PointIntoTheListsHandedIn) {
    const std::vector<StationRecord> stations{station(1, "2"), station(2, "1")};
    const std::vector<LiveGuideRow> rows{{"1", "One", {}}};
    const std::vector<TunerSlotManager::Slot> inUse{slot(1, "2")};
    const auto result = onAirRows(stations, rows, inUse);
    ASSERT_EQ(result.size(), 2u);
    // Station "1" is second in the list but first in channel order. The address shows that the
    // caller's list was not reordered for it.
    EXPECT_EQ(result[0].station, &stations[1]);
    EXPECT_EQ(result[0].row, &rows[0]);
    // A row is idle when no tuner slot is attached to it; the second row has one.
    EXPECT_TRUE(result[0].idle());
    EXPECT_EQ(result[1].slot, &inUse[0]);
    EXPECT_FALSE(result[1].idle());
}

TEST(AiringBlock, TheFirstProgrammeThatIsNotFillerAtTheMoment) {
    // The filler comes first and covers the same half hour as the film, so a search that stopped
    // at the first block in time would give the wrong answer.
    const LiveGuideRow row{"5",
                           "Five",
                           {block(0, 30, "Filler", std::nullopt, std::nullopt, true), block(0, 30, "Film"),
                            block(30, 60, "Next"), block(60, 90, "Gap", std::nullopt, std::nullopt, true)}};
    struct Case {
        double minutes;
        std::string title; // empty: none
    };
    // A block includes its start but not its end: minute 30 already gives "Next", and minute 60
    // gives nothing. Minute 75 falls inside filler, which counts as nothing airing.
    const std::vector<Case> cases{
        {-1, ""}, {0, "Film"}, {29.99, "Film"}, {30, "Next"}, {59.99, "Next"}, {60, ""}, {75, ""}, {90, ""},
    };
    for (const auto& c : cases) {
        const auto* found = airingBlock(&row, at(c.minutes));
        EXPECT_EQ(found ? found->title : "", c.title) << c.minutes;
    }
    // A station without a guide row passes null here and gets null back.
    EXPECT_EQ(airingBlock(nullptr, at(0)), nullptr);
}

TEST(CardDetailText, WhatAirsAndWhenOrWhatKindOfStation) {
    const StationRecord classics = [] {
        auto s = station(1, "9");
        s.name = "Classics";
        return s;
    }();
    const StationRecord smart = station(2, "10", true, true);
    struct Case {
        std::string name;
        std::optional<LiveGuideBlock> block;
        // Points at the stations declared above, which outlive the table; null stands for an
        // outside channel.
        const StationRecord* station;
        std::string expected;
    };
    // With an episode title, the programme's title and subtitle lead. Without one, the station's
    // name takes the title's place, because the card shows the film title elsewhere or has it as
    // its heading. A title equal to the station's name is left out, so it is not shown twice.
    // Without a block the text tells only the kind of station, or nothing for an outside channel.
    const std::vector<Case> cases{
        {"episode", block(0, 30, "Night Shift", "S02E03", "The Long Night"), &classics,
         "Night Shift  ·  S02E03  ·  8:00 PM – 8:30 PM"},
        {"film", block(65, 200, "Bullitt", "1968"), &classics, "Classics  ·  1968  ·  9:05 PM – 11:20 PM"},
        {"title is the station's name", block(0, 30, "Classics", "Late show"), &classics,
         "Late show  ·  8:00 PM – 8:30 PM"},
        {"title is the station's name, no subtitle", block(0, 30, "Classics"), &classics,
         "8:00 PM – 8:30 PM"},
        {"film without a year", block(0, 30, "Bullitt"), &classics, "Classics  ·  8:00 PM – 8:30 PM"},
        {"outside programme", block(240, 300, "News", "IPTV"), nullptr, "IPTV  ·  12:00 AM – 1:00 AM"},
        {"no programme on a smart station", std::nullopt, &smart, "smart station"},
        {"no programme on a playlist station", std::nullopt, &classics, "manual playlist"},
        {"no programme on an outside channel", std::nullopt, nullptr, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cardDetailText(c.block ? &*c.block : nullptr, c.station), c.expected) << c.name;
        // The times are the part a narrow card keeps whole.
        const auto parts = cardDetailParts(c.block ? &*c.block : nullptr, c.station);
        // The two parts must join to the full text with nothing between them, so the separator
        // before the times belongs to the lead.
        EXPECT_EQ(parts.lead + parts.time, c.expected) << c.name;
        EXPECT_EQ(parts.time.empty(), !c.block) << c.name;
    }
    const auto episode = block(0, 30, "Night Shift", "S02E03", "The Long Night");
    // The lead keeps its closing separator; with nothing to lead, as in the next check, no stray
    // separator is left.
    EXPECT_EQ(cardDetailParts(&episode, &classics),
              (CardDetail{"Night Shift  ·  S02E03  ·  ", "8:00 PM – 8:30 PM"}));
    const auto named = block(0, 30, "Classics");
    EXPECT_EQ(cardDetailParts(&named, &classics), (CardDetail{"", "8:00 PM – 8:30 PM"}));
    EXPECT_EQ(cardDetailParts(nullptr, &smart), (CardDetail{"smart station", ""}));
}

TEST(SlotModeText, EngineLabelThenTheRate) {
    struct Case {
        std::string detail;
        std::optional<double> mbps;
        std::string expected;
    };
    // The part in brackets and the notes after it are dropped, and the rate is rounded to one
    // decimal, so 12.46 becomes 12.5. An empty detail means that no engine is known yet, hence
    // TUNING. The match on "Remote proxy" minds capitals: with a small r the text reads DIRECT
    // PLAY.
    const std::vector<Case> cases{
        {"Direct Play", 4.2, "DIRECT PLAY · 4.2 Mb/s"},
        {"Direct Play", std::nullopt, "DIRECT PLAY"},
        {"Transcode (x264)", std::nullopt, "TRANSCODE"}, // the software encoder is still a transcode
        {"Transcode (x264) · audio to AAC", 3.0, "TRANSCODE · 3.0 Mb/s"},
        {"Transcode (ffmpeg)", 12.46, "TRANSCODE · 12.5 Mb/s"},
        {"HLS relay", 1.5, "HLS RELAY · 1.5 Mb/s"},
        {"Remote proxy of http://example", std::nullopt, "PASSTHROUGH"},
        {"remote proxy", std::nullopt, "DIRECT PLAY"},
        {"", std::nullopt, "TUNING"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slotModeText(slot(1, "5", c.detail, c.mbps)), c.expected) << c.detail;
    }
}

TEST(StatusText, ServingOrStoppedWithTheAddressWithoutItsScheme) {
    struct Case {
        bool serving;
        std::optional<std::string> baseURL;
        std::string expected;
    };
    const std::vector<Case> cases{
        {true, "http://192.168.1.20:5004", "TUNER SERVING · 192.168.1.20:5004"},
        {false, "http://192.168.1.20:5004", "TUNER STOPPED · 192.168.1.20:5004"},
        {true, std::nullopt, "TUNER SERVING · "},
        {false, std::nullopt, "TUNER STOPPED · "},
        {true, "https://tv.example", "TUNER SERVING · https://tv.example"},
        {true, "https://proxy/http://tv:5004", "TUNER SERVING · https://proxy/tv:5004"},
        {true, "http://http://x", "TUNER SERVING · x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(statusText(c.serving, c.baseURL), c.expected) << c.baseURL.value_or("none");
    }
}

TEST(OnAirKPIs, CaptionsAndValues) {
    // The arguments are the tuners in use, the tuner count and whether the server runs: 4 - 1 = 3.
    // The result does not go below zero when more are in use than exist.
    EXPECT_EQ(freeCaption(1, 4, true), "3 free");
    EXPECT_EQ(freeCaption(5, 4, true), "0 free"); // after the tuner count was lowered
    EXPECT_EQ(freeCaption(0, 0, true), "0 free");
    // A stopped server has no tuner free for anyone.
    EXPECT_EQ(freeCaption(0, 4, false), "off the air");
    EXPECT_EQ(freeTileText(true), "AVAILABLE");
    EXPECT_EQ(freeTileText(false), "OFF THE AIR");
    // No measurement stays no value, which is different from a measured rate that rounds to "0.0"
    // two lines on.
    EXPECT_EQ(outputValue(std::nullopt), std::nullopt);
    EXPECT_EQ(outputValue(5.7), "5.7");
    EXPECT_EQ(outputValue(0.04), "0.0");
    // The second number is taken from the first, 3 - 1 = 2, and a negative difference is shown as
    // 0.
    EXPECT_EQ(directPlayCaption(3, 1), "2 direct play");
    EXPECT_EQ(directPlayCaption(1, 3), "0 direct play");
    // Hours are cut to whole days, not rounded: 36 / 24 gives 1, and 23 hours give 0.
    EXPECT_EQ(scheduleValue(336), "14d");
    EXPECT_EQ(scheduleValue(36), "1d");
    EXPECT_EQ(scheduleValue(23), "0d");
    // The hours are added to the moment first and the date is read from the sum, so 36 hours reach
    // Dec 11 although the value above says "1d".
    EXPECT_EQ(scheduleCaption(evening, 336), "rolls to Dec 23");
    EXPECT_EQ(scheduleCaption(evening, 36), "rolls to Dec 11"); // 36 hours on: 8 AM two days later
    // Only a count of exactly one takes the singular; zero is plural.
    EXPECT_EQ(broadcastingText(3, 1, true), "BROADCASTING · 3 STATIONS · 1 TUNED IN");
    EXPECT_EQ(broadcastingText(1, 0, true), "BROADCASTING · 1 STATION · 0 TUNED IN");
    EXPECT_EQ(broadcastingText(0, 0, true), "BROADCASTING · 0 STATIONS · 0 TUNED IN");
    // A stopped server broadcasts nothing, whatever the stations.
    EXPECT_EQ(broadcastingText(3, 0, false), "OFF THE AIR · 3 STATIONS · 0 TUNED IN");
    // Unlike the free count, the number in use is not limited to the total, so an overfull state
    // stays visible.
    EXPECT_EQ(tunersText(5, 4), "TUNERS · 5 OF 4 IN USE");
}

TEST(TunerTiles, OnePerTunerAtLeastOneInAtMostFourColumns) {
    struct Case {
        int tuners;
        int tiles;
        int columns;
    };
    // No tuners still give one tile, so the grid is not empty. Beyond four the tiles wrap: six
    // tuners make six tiles in four columns, on two rows.
    const std::vector<Case> cases{{0, 1, 1}, {1, 1, 1}, {3, 3, 3}, {4, 4, 4}, {6, 6, 4}, {8, 8, 4}};
    for (const auto& c : cases) {
        EXPECT_EQ(tileCount(c.tuners), c.tiles) << c.tuners;
        EXPECT_EQ(tileColumns(c.tuners), c.columns) << c.tuners;
    }
}

TEST(OnAirDates, FixedPatternsInTheLocaleAndTimeZone) {
    EXPECT_EQ(programmeTime(evening), "8:00 PM");
    EXPECT_EQ(programmeTime(at(65)), "9:05 PM");
    EXPECT_EQ(programmeTime(at(240)), "12:00 AM");
    // Noon and midnight are both written as 12 and differ only in the AM/PM mark.
    EXPECT_EQ(programmeTime(at(-8 * 60 + 5)), "12:05 PM");
    EXPECT_EQ(shortDate(evening), "Dec 9");
    // clockTime uses 24 hours with seconds, so midnight is 00:00:00 here and 12:00 AM in
    // programmeTime.
    EXPECT_EQ(clockTime(at(5.15)), "20:05:09");
    EXPECT_EQ(clockTime(at(240)), "00:00:00");
}

} // namespace
