/*
 * Checks the functions that turn guide rows, blocks and moments into texts, cell positions and
 * selections, and then the item model that offers the cells in view. Rows are built by small
 * helpers from local New York times, so the expected texts and numbers can be worked out by hand.
 * In the model tests, data goes from GuideData.take through a GuideView to GuideCellsInView, and
 * the tests read it back through the model's roles. A global environment fixes the time zone and
 * the locale before the first test; the date texts depend on it.
 */
#include "app/screens/GuideText.h"

#include "app/screens/GuideModels.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QLocale>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <numeric>

using namespace ondaro;
using namespace ondaro::guide;

namespace {

// Every date text here is written for New York in US English, whatever the machine says.
class FixedLocale : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("TZ", "America/New_York", 1);
        // The C library may keep the zone it read earlier; tzset makes it read TZ again.
        tzset();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
};
// Initialising this variable registers the environment before main runs the tests. GoogleTest
// takes ownership of the object, so nothing here deletes it.
const auto* const fixedLocale = ::testing::AddGlobalTestEnvironment(new FixedLocale);

// A local time in New York in December (UTC-5).
Date at(int day, int hour, int minute, double second = 0) {
    // 2026-12-01 00:00 EST is 05:00 UTC.
    constexpr double december1 = 1'796'101'200;
    // Plain arithmetic is enough because New York has no clock change in December. For 21:40 on
    // the 9th it adds 8 * 86400 + 21 * 3600 + 40 * 60 = 769200 seconds.
    return dateFromUnixSeconds(december1 + (day - 1) * 86'400.0 + hour * 3600.0 + minute * 60.0 + second);
}

std::string str(const QString& text) {
    return text.toStdString();
}

// The id comes from the start time alone, so idAt can name a block without searching for it. Two
// blocks of one row that start together would share an id. Fields that are not parameters stay
// unset until a test fills them in.
LiveGuideBlock block(Date start, Date end, std::string title, bool flex = false,
                     std::optional<std::string> subtitle = std::nullopt) {
    LiveGuideBlock b;
    b.id = LiveGuide::blockID(start);
    b.start = start;
    b.end = end;
    b.title = std::move(title);
    b.isFlex = flex;
    b.subtitle = std::move(subtitle);
    return b;
}

// The major part given to text that is not a number, which puts such channels after the numbered
// ones.
constexpr auto largest = std::numeric_limits<std::int64_t>::max();

} // namespace

TEST(GuideText, ChannelNumberSortKey) {
    struct Case {
        const char* number;
        std::int64_t major;
        std::int64_t minor;
    };
    // The second value is -1 without a minor part and 0 when there is one that is not a number. In
    // "7.1.2" the rest after the first dot is "1.2", which is no number, hence 0. A dot at the
    // front is dropped, so ".5" is channel 5. A major part too large or too small for 64 bits
    // counts as text, but its minor part is still read, as the last case shows.
    const Case cases[] = {
        {"12", 12, -1},
        {"12.1", 12, 1},
        {"12.x", 12, 0},
        {"abc", largest, -1},
        {"", largest, -1},
        {".", largest, -1},
        {".5", 5, -1},
        {"-3", -3, -1},
        {"7.", 7, -1},
        {"7..1", 7, 0},
        {"7.1.2", 7, 0},
        {"+12.3", 12, 3},
        {"7.0", 7, 0},
        {"5.-2", 5, -2},
        {"1 2", largest, -1},
        {"9223372036854775807", largest, -1},
        {"9223372036854775808", largest, -1},
        {"-9223372036854775809.4", largest, 4},
    };
    for (const Case& c : cases) {
        // Pairs compare by their first value and then by their second, which is the order the
        // checks below rely on.
        EXPECT_EQ(LiveGuide::channelNumberSortKey(c.number), std::make_pair(c.major, c.minor)) << c.number;
    }
    // 7 before 7.0 before 7.1, and every number before every word.
    EXPECT_LT(LiveGuide::channelNumberSortKey("7"), LiveGuide::channelNumberSortKey("7.0"));
    EXPECT_LT(LiveGuide::channelNumberSortKey("7.0"), LiveGuide::channelNumberSortKey("7.1"));
    EXPECT_LT(LiveGuide::channelNumberSortKey("7.1"), LiveGuide::channelNumberSortKey("8"));
    EXPECT_LT(LiveGuide::channelNumberSortKey("99999"), LiveGuide::channelNumberSortKey("abc"));
}

TEST(GuideText, CountdownText) {
    const Date now = at(9, 21, 40);
    struct Case {
        double seconds;
        const char* text;
    };
    // The rest is rounded to the nearest second, with halves going up, before it is split: 59.5
    // becomes 60 and shows as 01:00, while 3599.4 stays below the hour. A moment already past
    // shows 00:00. Hours appear from 3600 seconds on, are not padded and do not turn into days: 26
    // * 3600 + 189 gives 26:03:09.
    const Case cases[] = {
        {59.5, "01:00"},   {3599.4, "59:59"},
        {3600, "1:00:00"}, {-10, "00:00"},
        {0, "00:00"},      {0.4, "00:00"},
        {0.5, "00:01"},    {245, "04:05"},
        {3723, "1:02:03"}, {26 * 3600 + 189, "26:03:09"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(str(countdownText(now + Seconds(c.seconds), now)), c.text) << c.seconds;
    }
}

TEST(GuideText, EpisodeLine) {
    struct Case {
        std::optional<std::string> subtitle;
        const char* line;
    };
    // A subtitle of six characters, a capital S, two digits, one character of any kind and two
    // digits, is spelled out after the show's title and loses its leading zeros. Any other
    // subtitle follows the channel's name unchanged, even an empty one, which leaves the separator
    // at the end. Without a subtitle the channel's name stands alone.
    const Case cases[] = {
        {std::nullopt, "Movies"},
        {"S01E02", "Show · Season 1, Episode 2"},
        {"S02E07", "Show · Season 2, Episode 7"},
        {"S10x99", "Show · Season 10, Episode 99"}, // the fourth character is not looked at
        {"S1E2", "Movies · S1E2"},
        {"SxxE02", "Movies · SxxE02"},
        {"S01E0x", "Movies · S01E0x"},
        {"s01e02", "Movies · s01e02"},
        {"S100E01", "Movies · S100E01"},
        {"1999", "Movies · 1999"},
        {"", "Movies · "},
    };
    for (const Case& c : cases) {
        auto b = block(at(9, 21, 0), at(9, 21, 30), "Show", false, c.subtitle);
        EXPECT_EQ(str(episodeLine(b, "Movies")), c.line) << c.subtitle.value_or("(none)");
    }
}

TEST(GuideText, DateTextsFollowTheLocaleAndZone) {
    EXPECT_EQ(str(guideTime(at(9, 21, 30))), "9:30 PM");
    EXPECT_EQ(str(guideTime(at(9, 9, 5))), "9:05 AM");
    EXPECT_EQ(str(guideShortTime(at(9, 21, 30))), "9:30");
    // Compared in capitals, so the case in which guideDay returns its text is left open.
    EXPECT_EQ(str(guideDay(at(9, 21, 30)).toUpper()), "WED 9 DEC");
    EXPECT_EQ(str(guideMonthDay(at(23, 1, 0))), "Dec 23");

    EXPECT_EQ(str(cellTimeLine(block(at(9, 21, 0), at(9, 21, 30), "Show", false, "S01E02"))),
              "9:00–9:30 PM · S01E02");
    // The cell writes AM or PM once, after the end time, even if the start lies in the other half
    // of the day. The tooltip below writes it for both.
    EXPECT_EQ(str(cellTimeLine(block(at(9, 11, 30), at(9, 12, 15), "Film"))), "11:30–12:15 PM");
    EXPECT_EQ(str(cellToolTip(block(at(9, 20, 45), at(9, 21, 30), "Film"))), "Film · 8:45 PM–9:30 PM");
}

TEST(GuideText, ScheduleHorizonText) {
    struct Case {
        int hours;
        const char* text;
    };
    // The date is that of now plus the hours, while the day count is the hours divided by 24 and
    // cut off. From 21:40 on the 9th, 36 hours lead to 9:40 on the 11th but make one full day; 23
    // hours reach the 10th with none.
    const Case cases[] = {
        {336, "SCHEDULE THROUGH DEC 23 · 14 DAYS PUBLISHED"},
        {36, "SCHEDULE THROUGH DEC 11 · 1 DAY PUBLISHED"},
        {24, "SCHEDULE THROUGH DEC 10 · 1 DAY PUBLISHED"},
        {23, "SCHEDULE THROUGH DEC 10 · 0 DAYS PUBLISHED"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(str(scheduleHorizonText(at(9, 21, 40), c.hours)), c.text) << c.hours;
    }
    // The singular is for exactly 1; zero takes the plural, as with the days above.
    EXPECT_EQ(str(captionText(1)), "SCHEDULE · 1 CHANNEL");
    EXPECT_EQ(str(captionText(0)), "SCHEDULE · 0 CHANNELS");
    EXPECT_EQ(str(captionText(2100)), "SCHEDULE · 2100 CHANNELS");
}

TEST(GuideText, CellGeometry) {
    const LiveGuideWindow window = LiveGuide::window(at(9, 21, 30));
    const Date start = window.start;
    struct Case {
        const char* name;
        Date from;
        Date to;
        CellFrame frame;
    };
    // A minute is 4.6 points wide, a cell is 4 points narrower than its time and at least 24. Five
    // minutes give 23 - 4 = 19, raised to 24; thirty give 138 - 4 = 134. Starts and ends are first
    // cut to the window, so a block that ended before it sits at 0 with the minimum width.
    const Case cases[] = {
        {"5 minutes, raised to the minimum", start + Seconds(600), start + Seconds(900), {46, 24}},
        {"30 minutes", start + Seconds(1800), start + Seconds(3600), {138, 134}},
        {"60 minutes", start, start + Seconds(3600), {0, 272}},
        {"begun before the window: only the visible part",
         start - Seconds(1800),
         start + Seconds(1800),
         {0, 134}},
        {"ended before the window", start - Seconds(3600), start - Seconds(600), {0, 24}},
        {"empty", start + Seconds(60), start + Seconds(60), {4.6, 24}},
    };
    for (const Case& c : cases) {
        const CellFrame frame = cellFrame(block(c.from, c.to, "T"), window);
        EXPECT_NEAR(frame.x, c.frame.x, 1e-9) << c.name;
        EXPECT_NEAR(frame.width, c.frame.width, 1e-9) << c.name;
    }
    // 3450 points at 4.6 a minute are 750 minutes, or twelve and a half hours. Hourly ticks from 0
    // to 12 make 13, the last at 43200 seconds.
    EXPECT_NEAR(timelineWidth(window), 3450, 1e-9);
    const auto ticks = rulerOffsets(window);
    ASSERT_EQ(ticks.size(), 13u);
    EXPECT_EQ(ticks.back(), 43'200);
    EXPECT_EQ(rulerOffsets({start, start + Seconds(7200)}).size(), 3u) << "the window's end is included";
    // Positions are not cut to the window, unlike cell frames: a minute before the start is at
    // -4.6.
    EXPECT_NEAR(xPosition(start - Seconds(60), window), -4.6, 1e-9);
}

namespace {

// Row 101: flex, two programmes (the second airs at 21:45), flex, a programme. Row 102: one
// programme. Row 103: no guide data.
std::vector<LiveGuideRow> fixtureRows() {
    return {
        {"101",
         "Movies",
         {block(at(9, 21, 0), at(9, 21, 10), "Movies", true), block(at(9, 21, 10), at(9, 21, 40), "One"),
          block(at(9, 21, 40), at(9, 22, 10), "Two"), block(at(9, 22, 10), at(9, 22, 20), "Movies", true),
          block(at(9, 22, 20), at(9, 22, 50), "Three")}},
        {"102", "News", {block(at(9, 21, 30), at(9, 22, 30), "Bulletin")}},
        {"103", "Outside", {}},
    };
}

// Goes through the same function as block, so the id matches the fixture's block with that start.
double idAt(int day, int hour, int minute) {
    return LiveGuide::blockID(at(day, hour, minute));
}

} // namespace

TEST(GuideText, KeyboardMovesAndSelectionRules) {
    const auto rows = fixtureRows();
    // At 21:45 the block "Two" airs on row 101 and "Bulletin" on row 102, while row 103 has
    // nothing.
    const Date now = at(9, 21, 45);
    const double one = idAt(9, 21, 10);
    const double two = idAt(9, 21, 40);
    const double three = idAt(9, 22, 20);
    const double flex = idAt(9, 22, 10);
    const double bulletin = idAt(9, 21, 30);
    using S = GuideSelection;
    using Move = GuideSelection (*)(const std::vector<LiveGuideRow>&, const GuideSelection&, int, Date);
    struct Case {
        const char* name;
        Move move;
        int delta;
        S from;
        S to;
    };
    // A move between rows forgets the picked block and takes what airs on the row it lands on. A
    // move in time steps through the row's programmes without flex blocks. A picked flex block is
    // not among these, so either direction lands on the first programme. If the picked id is unset
    // or gone, the step starts from what airs: from "Two", one step right is "Three". At either
    // end the selection stays.
    const Case cases[] = {
        {"↑ with nothing selected picks the first row and what it airs", moveRow, -1, {}, {"101", two}},
        {"↓ from a row that is gone picks the first row", moveRow, 1, {"999", 5.0}, {"101", two}},
        {"↓ to the next row and what it airs", moveRow, 1, {"101", one}, {"102", bulletin}},
        {"↑ on the first row keeps it and goes back to now", moveRow, -1, {"101", three}, {"101", two}},
        {"↓ on the last row keeps it; nothing airs there",
         moveRow,
         1,
         {"103", std::nullopt},
         {"103", std::nullopt}},
        {"→ skips the flex block", moveTime, 1, {"101", two}, {"101", three}},
        {"→ on the last programme keeps it", moveTime, 1, {"101", three}, {"101", three}},
        {"← on the first programme keeps it", moveTime, -1, {"101", one}, {"101", one}},
        {"← from a flex block picks the first programme", moveTime, -1, {"101", flex}, {"101", one}},
        {"→ from a flex block picks the first programme", moveTime, 1, {"101", flex}, {"101", one}},
        {"→ from what airs now (no block picked)", moveTime, 1, {"101", std::nullopt}, {"101", three}},
        {"→ from a picked block that is gone starts at what airs", moveTime, 1, {"101", 1.0}, {"101", three}},
        {"← on a row without blocks changes nothing",
         moveTime,
         -1,
         {"103", std::nullopt},
         {"103", std::nullopt}},
        {"→ without a selected row changes nothing", moveTime, 1, {}, {}},
        {"→ with a row that is gone changes nothing", moveTime, 1, {"999", 1.0}, {"999", 1.0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.move(rows, c.from, c.delta, now), c.to) << c.name;
    }
    // With nothing airing on the row, ← → start from its first programme.
    EXPECT_EQ(moveTime(rows, {"101", std::nullopt}, 1, at(9, 22, 15)), (S{"101", one}));
    // Moves on no rows change nothing.
    EXPECT_EQ(moveRow({}, {}, 1, now), S{});

    // Return: what airs now on the selected row; in filler time, nothing.
    EXPECT_EQ(returnKey(rows, {"101", three}, now), (S{"101", two}));
    // 22:15 falls in the flex block from 22:10 to 22:20. The picked block is cleared, but the row
    // stays selected.
    EXPECT_EQ(returnKey(rows, {"101", three}, at(9, 22, 15)), (S{"101", std::nullopt}));
    EXPECT_EQ(returnKey(rows, {"103", std::nullopt}, now), (S{"103", std::nullopt}));
    EXPECT_EQ(returnKey(rows, {}, now), S{});

    // The default selection: kept while its row exists; else the first row.
    EXPECT_EQ(ensureSelection(rows, {"102", std::nullopt}, now), (S{"102", std::nullopt}));
    // The row decides, not the block: the id of "Bulletin" exists on row 102, yet with row 555
    // gone the first row is taken.
    EXPECT_EQ(ensureSelection(rows, {"555", bulletin}, now), (S{"101", two}));
    EXPECT_EQ(ensureSelection(rows, {}, at(9, 21, 5)), (S{"101", std::nullopt})) << "filler time";
    // With no rows at all the old selection is kept as it is.
    EXPECT_EQ(ensureSelection({}, {"555", 1.0}, now), (S{"555", 1.0}));

    // A picked block that went away falls back to what airs, without being forgotten.
    const S gone{"101", 1.0};
    // Fatal, because the next line reads through the pointer.
    ASSERT_NE(selectedBlock(rows, gone, now), nullptr);
    EXPECT_EQ(selectedBlock(rows, gone, now)->title, "Two");
    EXPECT_EQ(selectedBlock(rows, {"101", three}, now)->title, "Three");
    // The block is looked for on the selected row alone, so an id that exists on another row does
    // not help.
    EXPECT_EQ(selectedBlock(rows, {"999", three}, now), nullptr);
    // The flex block airing is not "airing".
    EXPECT_EQ(airingBlock(rows[0], at(9, 22, 15)), nullptr);
    // 21:40 is both the end of "One" and the start of "Two". A block covers its start but not its
    // end, so exactly one of them airs.
    EXPECT_EQ(airingBlock(rows[0], at(9, 21, 40))->title, "Two") << "a block airs from its start";
    EXPECT_EQ(airingBlock(rows[0], at(9, 22, 10)), nullptr) << "and not at its end";
}

TEST(GuideText, DetailCard) {
    LiveGuideRow movies{"101", "Movies", {}};
    LiveGuideBlock episode = block(at(9, 21, 30), at(9, 22, 15), "The Show", false, "S01E02");
    episode.episodeTitle = "Pilot";
    episode.codecLine = "H264 · 1080P · AAC";
    episode.originLabel = "Series";
    const Date airing = at(9, 21, 40);

    // The row needs no blocks of its own here, as the card takes the programme from the second
    // argument.
    auto card = guideCard(&movies, &episode, airing);
    EXPECT_TRUE(card.hasProgramme);
    EXPECT_EQ(card.badge, GuideCard::Badge::onAir);
    EXPECT_EQ(str(card.title), "Pilot");
    // With an episode title the headline is the episode, and the show's name moves to the second
    // line. Without one, as for the film below, the block's title is the headline.
    EXPECT_EQ(str(card.secondLine), "The Show · Season 1, Episode 2");
    EXPECT_EQ(str(card.timeLine), "9:30 PM – 10:15 PM · 45 MIN · CH 101");
    EXPECT_EQ(card.synopsis, GuideCard::Synopsis::missing);
    EXPECT_EQ(str(card.synopsisText), "NO SYNOPSIS IN THIS GUIDE");
    // The origin label wins over the subtitle, and is put in capitals.
    EXPECT_EQ(str(card.footerLeft), "SERIES");
    EXPECT_EQ(str(card.footerRight), "H264 · 1080P · AAC");
    EXPECT_EQ(str(card.tuneLabel), "Tune to 101");

    struct Badge {
        Date now;
        GuideCard::Badge badge;
        const char* text;
    };
    // From 21:25:55 to the start at 21:30 are 245 seconds, so 04:05. At the very start the card is
    // on air and at the very end it has ended, the same limits as for airingBlock. The on-air
    // badge carries no text.
    const Badge badges[] = {
        {at(9, 21, 25, 55), GuideCard::Badge::countdown, "STARTS IN 04:05"},
        {at(9, 20, 27, 57), GuideCard::Badge::countdown, "STARTS IN 1:02:03"},
        {at(9, 21, 30), GuideCard::Badge::onAir, ""},
        {at(9, 22, 15), GuideCard::Badge::ended, "ENDED"},
    };
    for (const Badge& b : badges) {
        card = guideCard(&movies, &episode, b.now);
        EXPECT_EQ(card.badge, b.badge) << b.text;
        EXPECT_EQ(str(card.badgeText), b.text);
    }

    // A film of 1999, one without a year, and 44 min 50 s counted as 44.
    LiveGuideBlock film = block(at(9, 21, 0), at(9, 21, 44, 50), "Heat", false, "1999");
    card = guideCard(&movies, &film, airing);
    EXPECT_EQ(str(card.title), "Heat");
    EXPECT_EQ(str(card.secondLine), "Movies · 1999");
    EXPECT_EQ(str(card.timeLine), "9:00 PM – 9:44 PM · 44 MIN · CH 101");
    EXPECT_EQ(str(card.footerLeft), "1999") << "the subtitle comes before the channel's name";
    EXPECT_EQ(str(card.footerRight), "");
    // With neither an origin label nor a subtitle left, both lines fall back to the channel's
    // name.
    film.subtitle.reset();
    EXPECT_EQ(str(guideCard(&movies, &film, airing).secondLine), "Movies");
    EXPECT_EQ(str(guideCard(&movies, &film, airing).footerLeft), "MOVIES");

    // Filler: the station's name, no synopsis line at all, the pill while it airs.
    const LiveGuideBlock flex = block(at(9, 21, 35), at(9, 21, 45), "Movies", true);
    card = guideCard(&movies, &flex, airing);
    EXPECT_EQ(card.badge, GuideCard::Badge::onAir);
    EXPECT_EQ(str(card.title), "Movies");
    // Hidden differs from missing: filler shows no synopsis line, while a programme without a
    // description shows the notice that there is none.
    EXPECT_EQ(card.synopsis, GuideCard::Synopsis::hidden);
    EXPECT_EQ(str(card.footerLeft), "MOVIES");

    // An outside programme with a description, and one with an empty one.
    LiveGuideRow outside{"1003", "World News", {}};
    LiveGuideBlock news = block(at(9, 21, 30), at(9, 22, 0), "Evening News", false, "IPTV Box");
    news.desc = "Headlines.";
    card = guideCard(&outside, &news, airing);
    EXPECT_EQ(card.synopsis, GuideCard::Synopsis::text);
    EXPECT_EQ(str(card.synopsisText), "Headlines.");
    EXPECT_EQ(str(card.secondLine), "World News · IPTV Box");
    EXPECT_EQ(str(card.footerLeft), "IPTV BOX");
    // An empty description counts as none.
    news.desc = "";
    EXPECT_EQ(guideCard(&outside, &news, airing).synopsis, GuideCard::Synopsis::missing);

    // Nothing selected: no badge, the empty form.
    card = guideCard(&movies, nullptr, airing);
    EXPECT_FALSE(card.hasProgramme);
    EXPECT_EQ(card.badge, GuideCard::Badge::none);
    card = guideCard(nullptr, nullptr, airing);
    EXPECT_FALSE(card.hasProgramme);
}

namespace {

// Rows of back-to-back programmes of `minutes` over the window.
std::vector<LiveGuideRow> denseRows(int count, int minutes, const LiveGuideWindow& window) {
    std::vector<LiveGuideRow> rows;
    for (int r = 0; r < count; ++r) {
        LiveGuideRow row{std::to_string(1000 + r), "Channel", {}};
        // A block is added for each start before the window's end, so the last one may run past
        // it. In a window of 750 minutes, 30-minute programmes fit 25 times; hour-long ones give
        // 13, the last ending half an hour late.
        for (Date t = window.start; t < window.end; t += Seconds(minutes * 60.0)) {
            row.blocks.push_back(block(t, t + Seconds(minutes * 60.0), "Programme"));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The (row, block) pairs a model shows, in order.
std::vector<std::pair<int, int>> shown(const QAbstractItemModel& model) {
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < model.rowCount(); ++i) {
        // Reads through the public roles, so the result is what a view would get, including the
        // order of the items.
        const auto index = model.index(i, 0);
        pairs.emplace_back(model.data(index, GuideCellsInView::rowIndexRole).toInt(),
                           model.data(index, GuideCellsInView::blockIndexRole).toInt());
    }
    return pairs;
}

} // namespace

namespace {

// Programmes of `seconds` each from `from`, back to back, up to `to`.
void appendRun(LiveGuideRow& row, Date from, Date to, double seconds, const std::string& title) {
    // The last programme may end after the limit if the time is not a multiple of its length.
    for (Date t = from; t < to; t += Seconds(seconds)) {
        row.blocks.push_back(block(t, t + Seconds(seconds), title));
    }
}

// The points of [left, right] that the cells of `blocks` cover, as merged intervals.
std::vector<std::pair<double, double>> covered(const LiveGuideRow& row,
                                               const std::vector<std::size_t>& blocks,
                                               const LiveGuideWindow& window, double left, double right) {
    // Each cell is cut to the range first. A cell that just touches an edge is kept as a single
    // point, so touching counts as being in view.
    std::vector<std::pair<double, double>> spans;
    for (const std::size_t i : blocks) {
        const CellFrame frame = cellFrame(row.blocks[i], window);
        const double from = std::max(left, frame.x);
        const double to = std::min(right, frame.x + frame.width);
        if (from <= to) {
            spans.emplace_back(from, to);
        }
    }
    // Sorting by left edge lets one pass merge the spans, since a span can then join only the last
    // merged one. The spans 0 to 24, 20 to 44 and 60 to 84 become 0 to 44 and 60 to 84.
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<double, double>> merged;
    for (const auto& span : spans) {
        if (!merged.empty() && span.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, span.second);
        } else {
            merged.push_back(span);
        }
    }
    return merged;
}

} // namespace

// Short programmes pile up under the minimum cell width: only the cells that show are made, they
// cover every point all the cells would, a block's being made does not depend on the view, and
// programmes of a few minutes or more are all made.
TEST(GuideText, OnlyTheCellsThatShowAreMade) {
    const LiveGuideWindow window = LiveGuide::window(at(9, 21, 30));
    const Date start = window.start;
    const auto minutes = [&](double m) { return start + Seconds(m * 60); };
    struct Case {
        std::string note;
        LiveGuideRow row;
        bool allMade; // every block is made
    };
    std::vector<Case> cases;
    {
        LiveGuideRow row{"1", "Stings", {}};
        // Two seconds are about 0.15 points, yet the cell is 24 wide, so about 156 programmes
        // start in each column. Beginning a second early makes the first one straddle the window's
        // edge.
        appendRun(row, start - Seconds(1), window.end, 2, "A sting of two seconds");
        cases.push_back({"2-s programmes over the whole window", std::move(row), false});
    }
    {
        LiveGuideRow row{"2", "Films", {}};
        // Each round takes 5430 seconds: a film of an hour and a half, then 30 seconds of flex.
        // The flex covers just 2.3 points, but so few blocks start near it that its cell must
        // still be made.
        for (Date t = start - Seconds(3000); t < window.end; t += Seconds(5430)) {
            row.blocks.push_back(block(t, t + Seconds(5400), "Film"));
            row.blocks.push_back(block(t + Seconds(5400), t + Seconds(5430), "Films", true));
        }
        cases.push_back({"films with 30-s flex", std::move(row), true});
    }
    {
        LiveGuideRow row{"3", "Videos", {}};
        // Three minutes are 13.8 points, so no column of 24 sees more than two starts, and none
        // may be left out.
        appendRun(row, start, window.end, 180, "Video");
        cases.push_back({"3-min programmes", std::move(row), true});
    }
    {
        LiveGuideRow row{"4", "Mixed", {}};
        appendRun(row, start, minutes(60), 2, "Sting");
        row.blocks.push_back(block(minutes(60), minutes(150), "Film"));
        // Both films start in crowded columns. The second begins at about 694.8 points, in the
        // column from 672 to 696, behind sixty blips and a flex block.
        appendRun(row, minutes(150), minutes(151), 1, "Blip");
        row.blocks.push_back(block(minutes(151), minutes(151) + Seconds(3), "Pad", true));
        row.blocks.push_back(block(minutes(151) + Seconds(3), minutes(240), "Second film"));
        cases.push_back({"stings, a film, blips, flex and a film", std::move(row), false});
    }
    {
        // An outside guide may overlap: a long entry among short ones in one column.
        LiveGuideRow row{"1001", "Outside", {}};
        // All four of the early entries start between 138 and 141 points, in one column, but the
        // long one reaches to 916.
        row.blocks.push_back(block(minutes(30), minutes(30.5), "Short"));
        row.blocks.push_back(block(minutes(30.2), minutes(200), "Long"));
        row.blocks.push_back(block(minutes(30.4), minutes(31), "Short"));
        row.blocks.push_back(block(minutes(30.6), minutes(31), "Short"));
        row.blocks.push_back(block(minutes(300), minutes(301), "Later"));
        cases.push_back({"overlapping entries", std::move(row), false});
    }
    {
        // Blocks that began before the window all start at its edge.
        LiveGuideRow row{"1002", "Before", {}};
        // Cut to the window, all four cells start at 0, so their lengths alone tell which of them
        // show; "Two" reaches furthest.
        row.blocks.push_back(block(start - Seconds(600), start + Seconds(60), "One"));
        row.blocks.push_back(block(start - Seconds(500), start + Seconds(3000), "Two"));
        row.blocks.push_back(block(start - Seconds(400), start + Seconds(120), "Three"));
        row.blocks.push_back(block(start - Seconds(300), start + Seconds(30), "Four"));
        cases.push_back({"blocks from before the window", std::move(row), false});
    }

    const double width = timelineWidth(window);
    for (const Case& c : cases) {
        const auto& blocks = c.row.blocks;
        std::vector<std::size_t> all(blocks.size());
        std::iota(all.begin(), all.end(), 0);
        // The whole timeline with 100 points to spare on both sides is the reference against which
        // the narrower views are checked.
        const auto whole = drawnBlocks(c.row, window, -100, width + 100, blocksOverlap(c.row));
        if (c.allMade) {
            EXPECT_EQ(whole, all) << c.note;
        }
        EXPECT_TRUE(std::is_sorted(whole.begin(), whole.end())) << c.note;
        // At most three a column.
        std::map<double, int> perColumn;
        for (const std::size_t i : whole) {
            // The increment counts the block before the comparison, so the message names the first
            // one over the limit.
            EXPECT_LE(++perColumn[std::floor(cellFrame(blocks[i], window).x / minimumCellWidth)], 3)
                << c.note << ": block " << i;
        }
        const bool overlapping = blocksOverlap(c.row);
        // The last range is 13 points wide, less than a column, and lies across the column border
        // at 1008.
        for (const auto& [left, right] : {std::pair(-100.0, width + 100), std::pair(0.0, 700.0),
                                          std::pair(270.0, 970.0), std::pair(1000.0, 1013.0)}) {
            const auto made = drawnBlocks(c.row, window, left, right, overlapping);
            // Exact comparison of the doubles works because both sides take their edges from the
            // same cellFrame calculation.
            EXPECT_EQ(covered(c.row, made, window, left, right), covered(c.row, all, window, left, right))
                << c.note << " in [" << left << ", " << right << "]";
            // A block in view is made or not whatever the view.
            std::vector<std::size_t> expected;
            for (const std::size_t i : whole) {
                const CellFrame frame = cellFrame(blocks[i], window);
                // Touching an edge counts as in view, as in covered. If the choice depended on the
                // view, cells would come and go while scrolling.
                if (frame.x <= right && frame.x + frame.width >= left) {
                    expected.push_back(i);
                }
            }
            EXPECT_EQ(made, expected) << c.note << " in [" << left << ", " << right << "]";
        }
    }

    // A 1,000-pt view of 2-s programmes makes about as many cells as it has columns, not the 6,500
    // programmes that start in it; the picked one among them is made too.
    const LiveGuideRow& stings = cases[0].row;
    const auto inView = drawnBlocks(stings, window, 2000, 3000);
    // Two for each of about 42 columns, with two columns to spare for the edges: about 87 cells.
    EXPECT_LE(inView.size(), 2 * (1000 / minimumCellWidth + 2));
    // A programme seven places after a made one, still in the same crowd. The size check below
    // shows that it was not made without being picked.
    const std::size_t picked = inView[4] + 7;
    const auto withPicked = drawnBlocks(stings, window, 2000, 3000, false, picked);
    EXPECT_TRUE(std::binary_search(withPicked.begin(), withPicked.end(), picked));
    EXPECT_EQ(withPicked.size(), inView.size() + 1);
    // The mixed row's films are made whatever crowds their columns.
    const LiveGuideRow& mixed = cases[3].row;
    const auto mixedMade = drawnBlocks(mixed, window, -100, width + 100);
    for (std::size_t i = 0; i < mixed.blocks.size(); ++i) {
        if (mixed.blocks[i].title == "Film" || mixed.blocks[i].title == "Second film") {
            EXPECT_TRUE(std::binary_search(mixedMade.begin(), mixedMade.end(), i)) << mixed.blocks[i].title;
        }
    }
    // The long overlapping entry too.
    // The long overlapping entry too, also in a view that begins past its neighbours' cells.
    const LiveGuideRow& outside = cases[4].row;
    EXPECT_TRUE(blocksOverlap(outside));
    for (const auto& [left, right] : {std::pair(-100.0, width + 100), std::pair(400.0, 700.0)}) {
        const auto made = drawnBlocks(outside, window, left, right, true);
        EXPECT_TRUE(std::binary_search(made.begin(), made.end(), 1u)) << left;
    }
    for (const Case& c : cases) {
        // The index of the case decides the expected value. Blocks that merely meet, one ending as
        // the next begins, do not overlap.
        EXPECT_EQ(blocksOverlap(c.row), &c == &cases[4] || &c == &cases[5]) << c.note;
    }
}

TEST(GuideText, BlockIndexFindsABlockByItsID) {
    LiveGuideRow row{"1", "One", {}};
    appendRun(row, at(9, 20, 0), at(9, 22, 0), 600, "P");
    // Ids must match exactly: neither one past the last block nor one half a unit off finds a
    // neighbour. An empty row gives no index.
    EXPECT_EQ(blockIndex(row, row.blocks[3].id), 3u);
    EXPECT_EQ(blockIndex(row, row.blocks[0].id), 0u);
    EXPECT_EQ(blockIndex(row, row.blocks.back().id + 1), std::nullopt);
    EXPECT_EQ(blockIndex(row, row.blocks[3].id + 0.5), std::nullopt);
    EXPECT_EQ(blockIndex(LiveGuideRow{}, 0), std::nullopt);
}

// The models are QObjects, with signals and queued work: each test runs under an application.
class GuideModels : public ::testing::Test {
    // The order of these members matters. QCoreApplication keeps a reference to the argument count
    // and uses the argument array for as long as it lives, so both must be built before it and
    // destroyed after it. The array ends in a null pointer, as for main.
    int argc_ = 1;
    char name_[6] = "guide";
    char* argv_[2] = {name_, nullptr};
    QCoreApplication app_{argc_, argv_};
};

// The cells in view follow the view step by step exactly as a model made afresh for each place
// would, and never hold more than the view shows.
TEST_F(GuideModels, CellsInViewFollowTheViewIncrementally) {
    const LiveGuideWindow window = LiveGuide::window(at(9, 21, 30));
    GuideData data;
    data.take(denseRows(2000, 30, window), window);
    GuideView view;
    view.setGuide(&data);

    GuideCellsInView cells;
    // Watches the signals from here on and aborts if they contradict the model's contents, so it
    // is attached before the first change.
    QAbstractItemModelTester tester(&cells, QAbstractItemModelTester::FailureReportingMode::Fatal);
    cells.setView(&view);
    cells.setViewWidth(700);
    cells.setViewHeight(300);
    cells.setMargin(50);
    struct Place {
        double x;
        double y;
    };
    // Short steps, along which most cells stay, mix with jumps that replace them all. Rows are 48
    // points high, so 2000 of them end at 96000, exactly where the view from 95700 ends. The last
    // place begins before the top left corner.
    const Place places[] = {{0, 0},      {30, 10},       {500, 200}, {2800, 5000}, {2750, 5030},
                            {0, 95'000}, {3000, 95'700}, {100, 0},   {-50, -40}};
    for (const Place& p : places) {
        // The two coordinates change one after the other, so the model passes through a place
        // between them. The result must depend on the final one alone.
        cells.setViewX(p.x);
        cells.setViewY(p.y);
        GuideCellsInView fresh;
        fresh.setView(&view);
        fresh.setViewWidth(700);
        fresh.setViewHeight(300);
        fresh.setMargin(50);
        fresh.setViewX(p.x);
        fresh.setViewY(p.y);
        EXPECT_EQ(shown(cells), shown(fresh)) << p.x << "," << p.y;
        // 400 pt of rows over 48-pt rows, 800 pt of 138-pt cells: a handful of each.
        EXPECT_LE(cells.rowCount(), 10 * 8) << p.x << "," << p.y;
        for (const auto& [row, index] : shown(cells)) {
            const CellFrame frame = cellFrame(
                data.rows()[static_cast<std::size_t>(row)].blocks[static_cast<std::size_t>(index)], window);
            // Cells may lie up to the margin of 50 outside the view, hence 700 + 50 to the right
            // and 300 + 50 below.
            EXPECT_GE(frame.x + frame.width, p.x - 50);
            EXPECT_LE(frame.x, p.x + 750);
            EXPECT_GE((row + 1) * rowHeight, p.y - 50);
            EXPECT_LE(row * rowHeight, p.y + 350);
        }
    }
    EXPECT_GT(cells.rowCount(), 0);

    // A rebuild shows the new rows; fewer rows than the view reaches leave no cells behind.
    cells.setViewY(95'000);
    // The view is not set again: the model has to notice the new data through the guide it already
    // has.
    data.take(denseRows(3, 60, window), window);
    EXPECT_EQ(shown(cells), (std::vector<std::pair<int, int>>{})) << "the view is far below the last row";
    cells.setViewX(0);
    cells.setViewY(0);
    // With the margin the range ends at 750, and a fourth hour-long cell would start at 828.
    EXPECT_EQ(cells.rowCount(), 9) << "cells at 0, 276 and 552 pt in each of the three rows";
    data.take({}, window);
    EXPECT_EQ(cells.rowCount(), 0);
}

// A station of 2-s programmes makes a guide view of about one cell per column; picking one of
// its programmes with the keys makes that one's cell, and a click finds a cell that is made.
TEST_F(GuideModels, AStationOfShortProgrammesMakesOnlyTheCellsThatShow) {
    const LiveGuideWindow window = LiveGuide::window(at(9, 21, 30));
    std::vector<LiveGuideRow> rows = denseRows(1, 90, window);
    rows.push_back({"2000", "Stings", {}});
    // This row has index 1, after the single row of 90-minute programmes, and stingCells picks it
    // out by that.
    appendRun(rows.back(), window.start, window.end, 2, "A sting of two seconds");
    GuideData data;
    data.take(std::move(rows), window);
    GuideView view;
    view.setGuide(&data);
    view.setNow(qtDate(window.start + Seconds(1800)));
    GuideCellsInView cells;
    QAbstractItemModelTester tester(&cells, QAbstractItemModelTester::FailureReportingMode::Fatal);
    cells.setView(&view);
    cells.setViewWidth(1000);
    cells.setViewHeight(300);
    cells.setMargin(96);
    cells.setViewX(view.nowX() - 300);
    // Asks the model afresh on each call, so it can be used again after each key press.
    const auto stingCells = [&] {
        std::vector<int> blocks;
        for (const auto& [row, block] : shown(cells)) {
            if (row == 1) {
                blocks.push_back(block);
            }
        }
        return blocks;
    };
    // 1,192 pt hold about 7,800 of its programmes and 50 columns.
    EXPECT_LE(stingCells().size(), 100u);
    // The lower bound shows that the row is thinned out and not left nearly empty.
    EXPECT_GE(stingCells().size(), 40u);

    // Selecting the row picks the programme that airs, the starting point for the steps below.
    view.selectRow(1);
    const auto airing = blockIndex(data.rows()[1], *view.selection().blockID);
    ASSERT_TRUE(airing);
    for (int step = 0; step < 5; ++step) {
        // One step is one programme of two seconds, far less than a point on screen. Most such
        // programmes have no cell of their own until they are picked.
        view.moveTime(1);
        const auto picked = static_cast<int>(*blockIndex(data.rows()[1], *view.selection().blockID));
        EXPECT_EQ(picked, static_cast<int>(*airing) + step + 1);
        const auto made = stingCells();
        EXPECT_TRUE(std::binary_search(made.begin(), made.end(), picked)) << step;
        // One point inside the top left corner of the picked cell, on the second row.
        const QVariantMap under =
            view.cellAt(cellFrame(data.rows()[1].blocks[static_cast<std::size_t>(picked)], window).x + 1,
                        rowHeight + cellTop + 1);
        ASSERT_FALSE(under.isEmpty());
        // Cells of 24 points overlap here, so the click may find a neighbour; what counts is that
        // the block found has a cell.
        EXPECT_TRUE(std::binary_search(made.begin(), made.end(), under["blockIndex"].toInt()));
    }

    // An outside guide's long entry over shorter ones keeps its cell once the view has passed
    // theirs, and a click in it finds it.
    LiveGuideRow outside{"3000", "Outside", {}};
    // This cell runs from 46 to 824 points, while the short one ends near 72. With a margin of 96
    // the view at 500 begins at 404, past the short cell.
    outside.blocks.push_back(block(window.start + Seconds(600), window.start + Seconds(3 * 3600), "Long"));
    outside.blocks.push_back(block(window.start + Seconds(620), window.start + Seconds(700), "Short"));
    data.take({outside}, window);
    cells.setViewY(0);
    cells.setViewX(500);
    EXPECT_EQ(shown(cells), (std::vector<std::pair<int, int>>{{0, 0}}));
    EXPECT_EQ(view.cellAt(600, cellTop + 1)["blockIndex"], QVariant(0));
}

// A new selection or moment changes the state of the cells in place; a rebuild keeps the items
// that stay in view and tells them their new values.
TEST_F(GuideModels, StateAndRebuildsChangeItemsInPlace) {
    const LiveGuideWindow window = LiveGuide::window(at(9, 21, 30));
    GuideData data;
    data.take(denseRows(20, 30, window), window);
    GuideView view;
    view.setGuide(&data);
    view.setNow(qtDate(at(9, 21, 30)));
    GuideCellsInView cells;
    QAbstractItemModelTester tester(&cells, QAbstractItemModelTester::FailureReportingMode::Fatal);
    cells.setView(&view);
    cells.setViewWidth(700);
    cells.setViewHeight(300);
    ASSERT_GT(cells.rowCount(), 0);
    int inserted = 0;
    int removed = 0;
    int changed = 0;
    // Connected after the first fill, so the counters hold only what the later steps cause.
    QObject::connect(&cells, &QAbstractItemModel::rowsInserted, [&] { ++inserted; });
    QObject::connect(&cells, &QAbstractItemModel::rowsRemoved, [&] { ++removed; });
    QObject::connect(&cells, &QAbstractItemModel::dataChanged, [&] { ++changed; });
    const auto role = [&](int row, int r) { return cells.data(cells.index(row), r); };

    // Item 1 of the model is the second block of the first row, as items run through a row before
    // the next begins.
    view.selectCell(0, 1);
    EXPECT_TRUE(role(1, GuideCellsInView::selectedRole).toBool());
    EXPECT_FALSE(role(0, GuideCellsInView::selectedRole).toBool());
    // The window starts at 21:00: the second cell (21:30) airs at 21:40, a third of the way in.
    view.setNow(qtDate(at(9, 21, 40)));
    EXPECT_TRUE(role(1, GuideCellsInView::airingRole).toBool());
    EXPECT_FALSE(role(2, GuideCellsInView::airingRole).toBool());
    EXPECT_NEAR(role(1, GuideCellsInView::progressRole).toDouble(), 1.0 / 3, 1e-9);
    // Neither the selection nor the clock may add or remove items; they are told through
    // dataChanged instead, at least once each.
    EXPECT_EQ(inserted + removed, 0);
    EXPECT_GE(changed, 2);

    int resets = 0;
    QObject::connect(&cells, &QAbstractItemModel::modelReset, [&] { ++resets; });
    // Remembered so that the rebuild's own changes can be told from those of the selection and the
    // clock.
    const int changesBefore = changed;
    data.take(denseRows(20, 60, window), window);
    // A reset would make an attached view throw away its items and build them again.
    EXPECT_EQ(resets, 0);
    EXPECT_GT(removed, 0) << "hour-long cells: fewer in view";
    EXPECT_GT(changed, changesBefore);
    // An hour of 276 points less the gap of 4 gives 272, where the same item was 134 wide before
    // the rebuild.
    EXPECT_NEAR(role(1, GuideCellsInView::widthRole).toDouble(), 60 * pointsPerMinute - cellGap, 1e-9)
        << "the items that stayed show the new rows";
}
