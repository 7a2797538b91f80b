#include "app/model/GuidePreview.h"

#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace ondaro;

namespace {

Date at(double unix) {
    return dateFromUnixSeconds(unix);
}

StationSchedule schedule(Date anchor, std::vector<PlaylistItem> items, bool pad = false) {
    return *StationSchedule::make(anchor, std::move(items), OrderingMode::ordered, 1, pad);
}

StationRecord station() {
    StationRecord s;
    s.id = 7;
    s.name = "Night Shift";
    return s;
}

struct Heading {
    std::string title;
    std::size_t rows;
    bool operator==(const Heading&) const = default;
};

std::vector<Heading> headings(const GuidePreview& preview, std::size_t first) {
    std::vector<Heading> shown;
    for (std::size_t i = 0; i < preview.sections.size() && i < first; ++i) {
        shown.push_back({preview.sections[i].title, preview.sections[i].rowCount});
    }
    return shown;
}

void PrintTo(const Heading& h, std::ostream* out) {
    *out << "{" << h.title << ", " << h.rows << "}";
}

} // namespace

// One-hour items from `now` on: each row starts a whole number of hours after now, so a day's
// count of rows is its length in hours. Days across a change of clocks are 23 or 25 hours long,
// and a midnight that a change skips starts its day at the first moment that exists.
TEST(GuidePreview, RowsGoToTheDayTheyStartOnInTheUsersZone) {
    struct Case {
        std::string label;
        std::string zone;
        double now; // Unix seconds
        std::vector<Heading> expected;
    };
    const std::vector<Case> cases{
        // 2026-03-07 22:30 EST; clocks go forward on Sunday 8 March at 2:00.
        {"spring forward",
         "America/New_York",
         1'772'940'600,
         {{"Today", 2}, {"Tomorrow", 23}, {"Monday, Mar 9", 24}, {"Tuesday, Mar 10", 24}}},
        // 2026-10-31 22:30 EDT; clocks go back on Sunday 1 November at 2:00.
        {"fall back",
         "America/New_York",
         1'793'500'200,
         {{"Today", 2}, {"Tomorrow", 25}, {"Monday, Nov 2", 24}}},
        // 2026-12-09 21:40 UTC: no change of clocks.
        {"plain days", "UTC", 1'796'852'400, {{"Today", 3}, {"Tomorrow", 24}, {"Friday, Dec 11", 24}}},
        // 2026-09-05 22:30 in Santiago (-4); at midnight the clocks jump to 1:00 (-3).
        {"midnight skipped",
         "America/Santiago",
         1'788'661'800,
         {{"Today", 2}, {"Tomorrow", 23}, {"Monday, Sep 7", 24}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<icu::TimeZone> zone(
            icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(c.zone)));
        const Date now = at(c.now);
        auto preview = GuidePreview::build(schedule(now, {{1, 3600}}), {}, station(), "/art", now);
        EXPECT_EQ(preview.rows.size(), 14u * 24u);
        preview.groupByDay(now, *zone, icu::Locale("en", "US"));
        EXPECT_EQ(headings(preview, c.expected.size()), c.expected);
        std::size_t next = 0;
        for (const auto& day : preview.sections) {
            EXPECT_EQ(day.firstRow, next) << "the days cover the rows in order";
            next += day.rowCount;
        }
        EXPECT_EQ(next, preview.rows.size());
    }
}

// The first row is the slot on the air now: when it began before midnight it heads a section of
// its own day, named by its date, not "Today".
TEST(GuidePreview, ASlotStartedYesterdayHeadsYesterdaysSection) {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone("UTC"));
    const Date now = at(1'796'860'800 + 600); // 2026-12-10 00:10 UTC
    auto preview =
        GuidePreview::build(schedule(at(1'796'860'800 - 1800), {{1, 3600}}), {}, station(), "/art", now);
    preview.groupByDay(now, *zone, icu::Locale("en", "US"));
    ASSERT_GE(preview.sections.size(), 3u);
    EXPECT_EQ(preview.sections[0].title, "Wednesday, Dec 9");
    EXPECT_EQ(preview.sections[0].rowCount, 1u);
    EXPECT_LT(preview.rows[0].start, now);
    EXPECT_EQ(preview.sections[1].title, "Today");
    EXPECT_EQ(preview.sections[2].title, "Tomorrow");
    // The last slot covers the end of the window and ends after it.
    EXPECT_GE(preview.rows.back().end, now + Seconds(GuidePreview::window));
    EXPECT_LT(preview.rows.back().start, now + Seconds(GuidePreview::window));
}

TEST(GuidePreview, DayHeadingsFollowTheLocale) {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone("Europe/Berlin"));
    const Date now = at(1'796'852'400); // Wednesday 2026-12-09
    auto preview = GuidePreview::build(schedule(now, {{1, 3600}}), {}, station(), "/art", now);
    preview.groupByDay(now, *zone, icu::Locale("de", "DE"));
    ASSERT_GE(preview.sections.size(), 3u);
    EXPECT_EQ(preview.sections[0].title, "Today");
    EXPECT_EQ(preview.sections[2].title, "Freitag, 11. Dez.");
}

TEST(GuidePreview, RowsAreLabelledFromTheirItems) {
    using Label = GuidePreview::Label;
    MediaItemRecord episode;
    episode.id = 1;
    episode.title = "Pilot";
    episode.showTitle = "Night Shift";
    episode.seasonNumber = 1;
    episode.episodeNumber = 5;
    episode.year = 2019;
    episode.artworkPath = "1.jpg";
    MediaItemRecord noEpisodeNumber = episode;
    noEpisodeNumber.episodeNumber.reset();
    noEpisodeNumber.artworkPath = "";
    MediaItemRecord film;
    film.title = "Bullitt";
    MediaItemRecord dated = film;
    dated.year = 1968;
    struct Case {
        std::string label;
        const MediaItemRecord* item;
        Label expected;
    };
    const std::vector<Case> cases{
        {"episode", &episode, {"Night Shift", "S01E05 · Pilot", "/art/1.jpg", false}},
        {"no episode number", &noEpisodeNumber, {"Pilot", "2019", std::nullopt, false}},
        {"film without year", &film, {"Bullitt", std::nullopt, std::nullopt, false}},
        {"film", &dated, {"Bullitt", "1968", std::nullopt, false}},
        {"item not found", nullptr, {"Night Shift", std::nullopt, std::nullopt, false}},
    };
    auto s = station();
    s.name = "Night Shift";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(GuidePreview::mediaLabel(c.item, s, "/art"), c.expected);
    }
}

// With half-hour padding each item whose length is not a multiple of 30 minutes is followed by
// a flex row titled with the station's name; without it there is none.
TEST(GuidePreview, PaddingAddsFlexRowsTitledWithTheStation) {
    const Date now = at(1'796'852'400);
    MediaItemRecord item;
    item.id = 1;
    item.title = "Short";
    const std::map<std::int64_t, MediaItemRecord> items{{1, item}};
    for (const bool pad : {false, true}) {
        SCOPED_TRACE(pad);
        const auto preview =
            GuidePreview::build(schedule(now, {{1, 1200}}, pad), items, station(), "/art", now);
        ASSERT_GE(preview.rows.size(), 2u);
        EXPECT_EQ(preview.labelOf(preview.rows[0]).title, "Short");
        const auto& second = preview.labelOf(preview.rows[1]);
        EXPECT_EQ(second.isFlex, pad);
        EXPECT_EQ(second.title, pad ? "Night Shift" : "Short");
        EXPECT_EQ(second.artworkURL, std::nullopt);
        EXPECT_EQ(preview.rows.size(), pad ? 2u * 14 * 48 : 14u * 72);
    }
}

// Five-second clips fill the window with more rows than one schedule look-up lists: the rows still
// reach its end, back to back, sharing one label per item.
TEST(GuidePreview, ShortClipsFillTheWholeWindow) {
    const Date now = at(1'796'852'400);
    std::map<std::int64_t, MediaItemRecord> items;
    std::vector<PlaylistItem> playlist;
    for (std::int64_t id = 1; id <= 40; ++id) {
        items[id].id = id;
        items[id].title = "Clip " + std::to_string(id);
        playlist.push_back({id, 5});
    }
    const auto preview = GuidePreview::build(schedule(now, playlist), items, station(), "/art", now);
    EXPECT_EQ(preview.rows.size(), 241'920u);
    EXPECT_EQ(preview.labels.size(), 40u);
    for (std::size_t i = 1; i < preview.rows.size(); ++i) {
        ASSERT_EQ(preview.rows[i].start, preview.rows[i - 1].end) << i;
    }
    EXPECT_EQ(preview.rows.back().end, now + Seconds(GuidePreview::window));
    EXPECT_DOUBLE_EQ(preview.rows.front().id(), 1'796'852'400 - 978'307'200);
}
