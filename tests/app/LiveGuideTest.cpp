#include "app/model/LiveGuide.h"

#include "app/model/AppModel.h"
#include "core/database/DatabaseManager.h"
#include "core/database/Record.h"
#include "tests/support/HTTPClient.h"
#include "tests/support/PumpedExecutor.h"
#include "tests/support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

using namespace ondaro;
using namespace ondaro::testing;

namespace {

// 2027-01-15 08:00:00 UTC.
const Date now = dateFromUnixSeconds(1'800'000'000);

Date at(double secondsFromNow) {
    return now + Seconds(secondsFromNow);
}

std::vector<std::string> ids(const std::vector<LiveGuideRow>& rows) {
    std::vector<std::string> result;
    for (const auto& row : rows) {
        result.push_back(row.id);
    }
    return result;
}

StationRecord station(std::int64_t id, const std::string& number, const std::string& name) {
    StationRecord record;
    record.id = id;
    record.guideNumber = number;
    record.name = name;
    record.anchorDate = at(-3600);
    return record;
}

RemoteChannelRecord channel(const std::string& number, const std::string& name,
                            const std::optional<std::string>& tvgID, bool enabled = true) {
    RemoteChannelRecord record;
    record.guideNumber = number;
    record.name = name;
    record.tvgId = tvgID;
    record.isEnabled = enabled;
    return record;
}

void addEntry(RemoteGuideSplicer::Parsed& guide, const std::string& channelID, double start, double stop,
              const std::string& title, const std::string& desc = {}) {
    guide.add(channelID, at(start), at(stop),
              "<programme>\n      <title>" + title + "</title>" +
                  (desc.empty() ? std::string() : "\n      <desc>" + desc + "</desc>") +
                  "\n    </programme>");
}

// One item of a single-item station, so that each station's schedule is one block after another.
LiveGuide::Sources stationSources(double duration = 1800) {
    LiveGuide::Sources sources;
    sources.schedule = [duration](const StationRecord& s) {
        return StationSchedule::make(s.anchorDate, {{*s.id * 100, duration}}, OrderingMode::ordered, 0,
                                     false);
    };
    sources.mediaItems = [](std::int64_t) { return std::map<std::int64_t, MediaItemRecord>{}; };
    return sources;
}

} // namespace

TEST(LiveGuide, WindowRunsFromHalfAnHourAgoToTwelveHoursAhead) {
    const auto window = LiveGuide::window(now);
    EXPECT_EQ(window.start, at(-1800));
    EXPECT_EQ(window.end, at(12 * 3600));
    // Block ids count seconds from 2001-01-01 00:00:00 UTC.
    EXPECT_DOUBLE_EQ(LiveGuide::blockID(dateFromUnixSeconds(978'307'200 + 42)), 42);
}

TEST(LiveGuide, RowsSortByChannelNumberAndKeepTheBuildOrderForEqualKeys) {
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases{
        {{"10", "9.1", "abc", "9"}, {"9", "9.1", "10", "abc"}},
        {{"5.0", "5"}, {"5", "5.0"}},
        {{"7.x", "7", "7.1"}, {"7", "7.x", "7.1"}},
        {{"99999999999999999999", "3", ".4"}, {"3", ".4", "99999999999999999999"}},
    };
    for (const auto& [numbers, expected] : cases) {
        LiveGuide::Snapshot snapshot;
        snapshot.window = LiveGuide::window(now);
        std::int64_t id = 0;
        for (const auto& number : numbers) {
            snapshot.stations.push_back(station(++id, number, "S" + number));
        }
        EXPECT_EQ(ids(LiveGuide::buildRows(snapshot, stationSources())), expected) << numbers.front();
    }
    EXPECT_EQ(LiveGuide::channelNumberSortKey("+12.3"), std::make_pair(std::int64_t{12}, std::int64_t{3}));
    EXPECT_EQ(LiveGuide::channelNumberSortKey("12."), std::make_pair(std::int64_t{12}, std::int64_t{-1}));

    // A station and an outside channel with the same number: the station comes first.
    LiveGuide::Snapshot snapshot;
    snapshot.window = LiveGuide::window(now);
    snapshot.stations = {station(1, "500", "Station")};
    auto sources = stationSources();
    RemoteSourceRecord source;
    source.id = 1;
    source.name = "iptv";
    sources.outsideSources = [source] { return std::vector{source}; };
    sources.outsideChannels = [](std::int64_t) {
        return std::vector{channel("500", "Outside", std::nullopt), channel("499", "Before", std::nullopt)};
    };
    sources.outsideGuide = [](std::int64_t) { return nullptr; };
    const auto rows = LiveGuide::buildRows(snapshot, sources);
    ASSERT_EQ(ids(rows), (std::vector<std::string>{"499", "500", "500"}));
    EXPECT_EQ(rows[1].name, "Station");
    EXPECT_EQ(rows[2].name, "Outside");
}

TEST(LiveGuide, StationBlocksFollowTheItemTheyPlay) {
    MediaItemRecord episode;
    episode.id = 1;
    episode.folderId = 7;
    episode.title = "Pilot";
    episode.showTitle = "Show";
    episode.seasonNumber = 1;
    episode.episodeNumber = 2;
    episode.year = 2001;
    episode.videoCodec = "h264";
    episode.height = 1080;
    episode.audioCodec = "aac";
    MediaItemRecord unfinished = episode; // a season without an episode number is no episode
    unfinished.id = 2;
    unfinished.episodeNumber.reset();
    unfinished.folderId = 8;
    MediaItemRecord longRun = episode;
    longRun.id = 3;
    longRun.showTitle = "";
    longRun.seasonNumber = 2;
    longRun.episodeNumber = 123;
    const std::map<std::int64_t, MediaItemRecord> items{{1, episode}, {2, unfinished}, {3, longRun}};
    const std::map<std::int64_t, std::string> folders{{7, "Movies"}};
    const StationRecord s = station(1, "5", "Five");

    struct Case {
        ScheduleEntry::Content content;
        std::string title;
        std::optional<std::string> subtitle, episodeTitle, codec, origin;
        std::optional<std::int64_t> mediaItemID;
        bool isFlex;
    };
    const std::vector<Case> cases{
        {ScheduleEntry::Media{1}, "Show", "S01E02", "Pilot", "H264 · 1080P · AAC", "Movies", 1, false},
        {ScheduleEntry::Media{2}, "Pilot", "2001", std::nullopt, "H264 · 1080P · AAC", std::nullopt, 2,
         false},
        {ScheduleEntry::Media{3}, "", "S02E123", "Pilot", "H264 · 1080P · AAC", "Movies", 3, false},
        {ScheduleEntry::Media{9}, "Five", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 9, false},
        {ScheduleEntry::Flex{}, "Five", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         true},
    };
    for (const auto& c : cases) {
        const SchedulePosition position{{c.content, 600}, at(0), at(600), 0};
        const auto block = LiveGuide::stationBlock(position, s, items, folders);
        EXPECT_EQ(block.title, c.title);
        EXPECT_EQ(block.subtitle, c.subtitle) << c.title;
        EXPECT_EQ(block.episodeTitle, c.episodeTitle) << c.title;
        EXPECT_EQ(block.codecLine, c.codec) << c.title;
        EXPECT_EQ(block.originLabel, c.origin) << c.title;
        EXPECT_EQ(block.mediaItemID, c.mediaItemID) << c.title;
        EXPECT_EQ(block.isFlex, c.isFlex) << c.title;
        EXPECT_EQ(block.start, at(0));
        EXPECT_EQ(block.end, at(600));
        EXPECT_DOUBLE_EQ(block.id, LiveGuide::blockID(at(0)));
        EXPECT_FALSE(block.desc);
    }
}

TEST(LiveGuide, CodecLineHasOnlyTheKnownParts) {
    struct Case {
        std::optional<std::string> video;
        std::optional<std::int64_t> height;
        std::optional<std::string> audio;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"h264", 1080, "aac", "H264 · 1080P · AAC"},
        {"hevc", 0, "ac3", "HEVC · AC3"},
        {"hevc", std::nullopt, std::nullopt, "HEVC"},
        {"", 720, "", "720P"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"", -1, "", std::nullopt},
    };
    for (const auto& c : cases) {
        MediaItemRecord item;
        item.videoCodec = c.video;
        item.height = c.height;
        item.audioCodec = c.audio;
        EXPECT_EQ(LiveGuide::codecLine(item), c.expected) << c.expected.value_or("none");
    }
}

TEST(LiveGuide, OutsideBlocksAreTheGuideEntriesThatOverlapTheWindow) {
    RemoteGuideSplicer::Parsed guide;
    guide.channelIDs = {"news", "other"};
    addEntry(guide, "news", 11 * 3600, 12 * 3600, "Late");
    addEntry(guide, "news", -3600, -1800, "Ends at the start");
    addEntry(guide, "news", 12 * 3600, 13 * 3600, "Starts at the end");
    addEntry(guide, "news", -5400, -1200, "Early", "About it");
    addEntry(guide, "other", 0, 600, "Not ours");
    addEntry(guide, "news", 11 * 3600, 11 * 3600 + 60, "Late too");
    RemoteSourceRecord source;
    source.name = "iptv";
    const std::vector<RemoteChannelRecord> channels{channel("1001", "News", "news"),
                                                    channel("1002", "Sports", "sports")};
    const auto rows = LiveGuide::outsideRows(source, channels, &guide, LiveGuide::window(now));
    ASSERT_EQ(ids(rows), (std::vector<std::string>{"1001", "1002"}));
    EXPECT_EQ(rows[0].name, "News");
    ASSERT_EQ(rows[0].blocks.size(), 3u);
    const auto& early = rows[0].blocks[0];
    EXPECT_EQ(early.title, "Early");
    // Whole, even where it reaches past the window start.
    EXPECT_EQ(early.start, at(-5400));
    EXPECT_EQ(early.end, at(-1200));
    EXPECT_EQ(early.subtitle, "iptv");
    EXPECT_EQ(early.desc, "About it");
    EXPECT_FALSE(early.isFlex);
    EXPECT_FALSE(early.mediaItemID);
    // Equal starts keep the guide's order.
    EXPECT_EQ(rows[0].blocks[1].title, "Late");
    EXPECT_EQ(rows[0].blocks[2].title, "Late too");
    EXPECT_TRUE(rows[1].blocks.empty());

    // Without a guide every channel still has its row.
    const auto bare = LiveGuide::outsideRows(source, channels, nullptr, LiveGuide::window(now));
    ASSERT_EQ(bare.size(), 2u);
    EXPECT_TRUE(bare[0].blocks.empty());
}

TEST(LiveGuide, FailedReadsOnlyNarrowTheRows) {
    LiveGuide::Snapshot snapshot;
    snapshot.window = LiveGuide::window(now);
    snapshot.stations = {station(1, "1", "Broken"), station(2, "2", "No items"), station(3, "3", "Nothing"),
                         station(4, "4", "Fine")};
    snapshot.stations.push_back(station(5, "5", "No id"));
    snapshot.stations.back().id.reset();
    auto sources = stationSources();
    auto schedule = sources.schedule;
    sources.schedule = [schedule](const StationRecord& s) -> std::optional<StationSchedule> {
        if (*s.id == 1) {
            throw std::runtime_error("locked");
        }
        if (*s.id == 3) {
            return std::nullopt;
        }
        return schedule(s);
    };
    sources.mediaItems = [](std::int64_t id) {
        if (id == 2) {
            throw std::runtime_error("locked");
        }
        MediaItemRecord item;
        item.id = id * 100;
        item.title = "Item";
        return std::map<std::int64_t, MediaItemRecord>{{id * 100, item}};
    };
    RemoteSourceRecord good, bad, off;
    good.id = 1;
    good.name = "good";
    bad.id = 2;
    off.id = 3;
    off.isEnabled = false;
    sources.outsideSources = [&] { return std::vector{good, bad, off}; };
    sources.outsideChannels = [](std::int64_t id) {
        if (id == 2) {
            throw std::runtime_error("locked");
        }
        return std::vector{channel(std::to_string(id * 1000), "C", "c"),
                           channel(std::to_string(id * 1000 + 1), "Off", "c", false)};
    };
    sources.outsideGuide = [](std::int64_t) -> std::shared_ptr<const RemoteGuideSplicer::Parsed> {
        throw std::runtime_error("unreadable");
    };
    auto rows = LiveGuide::buildRows(snapshot, sources);
    ASSERT_EQ(ids(rows), (std::vector<std::string>{"2", "4", "1000"}));
    ASSERT_FALSE(rows[0].blocks.empty());
    EXPECT_EQ(rows[0].blocks[0].title, "No items");
    EXPECT_EQ(rows[0].blocks[0].mediaItemID, 200);
    EXPECT_EQ(rows[1].blocks[0].title, "Item");
    // The first block is the one in progress at the window start.
    EXPECT_LE(rows[1].blocks.front().start, snapshot.window.start);
    EXPECT_GE(rows[1].blocks.back().end, snapshot.window.end);

    sources.outsideSources = []() -> std::vector<RemoteSourceRecord> { throw std::runtime_error("locked"); };
    EXPECT_EQ(ids(LiveGuide::buildRows(snapshot, sources)), (std::vector<std::string>{"2", "4"}));
}

TEST(LiveGuide, CurrentAndUpcomingBlocks) {
    const auto block = [](double start, double end, const std::string& title, bool flex = false) {
        LiveGuideBlock b;
        b.id = LiveGuide::blockID(at(start));
        b.start = at(start);
        b.end = at(end);
        b.title = title;
        b.isFlex = flex;
        return b;
    };
    const std::vector<LiveGuideRow> rows{
        {"1", "One", {block(0, 600, "A"), block(600, 900, "pad", true), block(900, 1500, "B")}},
        {"1", "Shadow", {block(0, 3000, "never")}},
        {"2", "Two", {block(-300, 900, "C"), block(900, 1200, "D"), block(1200, 1800, "E")}},
        {"1000", "Outside", {block(0, 100, "X"), block(100, 200, "Y")}},
        // An outside guide may overlap: the first block airing wins.
        {"1001",
         "Overlapping",
         {block(0, 3000, "Long"), block(100, 200, "Short"), block(2900, 3100, "Late")}},
    };
    const std::vector<std::tuple<std::string, double, std::optional<std::string>>> current{
        {"1", 0, "A"},
        {"1", 599, "A"},
        {"1", 600, std::nullopt},
        {"1", 750, std::nullopt},
        {"1", 900, "B"},
        {"1", 1500, std::nullopt},
        {"2", 900, "D"},
        {"3", 0, std::nullopt},
        {"1001", 150, "Long"},
        {"1001", 2950, "Long"},
        {"1001", 3050, "Late"},
        {"1001", -1, std::nullopt},
    };
    for (const auto& [row, offset, title] : current) {
        const auto found = LiveGuide::currentBlock(rows, row, at(offset));
        EXPECT_EQ(found ? std::optional(found->title) : std::nullopt, title) << row << " at " << offset;
    }

    const std::set<std::string> stations{"1", "2"};
    const auto titles = [&](std::size_t limit, double offset) {
        std::vector<std::string> result;
        for (const auto& [row, b] : LiveGuide::upcomingBlocks(rows, stations, limit, at(offset))) {
            result.push_back(row->name + ":" + b->title);
        }
        return result;
    };
    // Ties keep the row order; the flex, the outside row and a block starting at the instant stay out.
    EXPECT_EQ(titles(10, 0), (std::vector<std::string>{"One:B", "Two:D", "Two:E"}));
    EXPECT_EQ(titles(2, 0), (std::vector<std::string>{"One:B", "Two:D"}));
    EXPECT_EQ(titles(1, -600), (std::vector<std::string>{"Two:C"}));
    EXPECT_EQ(titles(2, -600), (std::vector<std::string>{"Two:C", "One:A"}));
    EXPECT_EQ(titles(2, 900), (std::vector<std::string>{"Two:E"}));
    EXPECT_TRUE(titles(0, 0).empty());
}

TEST(LiveGuide, OnlyTheNewestResultIsTaken) {
    NewestResult order;
    const auto first = order.begin();
    const auto second = order.begin();
    EXPECT_TRUE(order.accept(second));
    EXPECT_FALSE(order.accept(first));
    const auto third = order.begin();
    EXPECT_TRUE(order.accept(third));
    EXPECT_FALSE(order.accept(third));
}

namespace {

// A data folder with a station on a folder of two items, two outside sources and a cached guide,
// and an app model over it whose guide clock the test sets.
class GuideModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto data = dir / "Ondaro";
        std::filesystem::create_directories(data / "RemoteGuides");
        DatabaseManager manager(data / "db.sqlite");
        manager.dbQueue()->write([&](Connection& db) {
            MediaFolderRecord folder;
            folder.displayPath = "/srv/Media/Movies";
            folder.bookmarkData = Bytes(folder.displayPath.begin(), folder.displayPath.end());
            insertRecord(db, folder);
            const auto item = [&](const std::string& title, double duration,
                                  const std::function<void(MediaItemRecord&)>& edit) {
                MediaItemRecord record;
                record.folderId = *folder.id;
                record.relativePath = title + ".mkv";
                record.title = title;
                record.duration = duration;
                record.probeStatus = "ok";
                edit(record);
                insertRecord(db, record);
                return *record.id;
            };
            episodeID = item("Pilot", 1500, [](MediaItemRecord& i) {
                i.showTitle = "Show";
                i.seasonNumber = 1;
                i.episodeNumber = 2;
                i.videoCodec = "h264";
                i.height = 1080;
                i.audioCodec = "aac";
            });
            filmID = item("Film", 1200, [](MediaItemRecord& i) {
                i.year = 1999;
                i.artworkPath = "film.jpg";
            });
            StationRecord movies;
            movies.guideNumber = "500";
            movies.name = "Movie Night";
            movies.logoPath = "station-x.png";
            movies.anchorDate = at(-3600);
            movies.padToHalfHour = true;
            insertRecord(db, movies);
            stationID = *movies.id;
            std::int64_t order = 0;
            for (const auto id : {episodeID, filmID}) {
                StationItemRecord row;
                row.stationId = stationID;
                row.mediaItemId = id;
                row.sortOrder = order++;
                insertRecord(db, row);
            }
            StationRecord off = movies;
            off.id.reset();
            off.guideNumber = "9";
            off.isEnabled = false;
            insertRecord(db, off);

            const auto source = [&](const std::string& name, bool enabled) {
                RemoteSourceRecord record;
                record.name = name;
                record.m3uURL = "http://127.0.0.1:9/" + name + ".m3u";
                record.isEnabled = enabled;
                insertRecord(db, record);
                return *record.id;
            };
            const auto add = [&](std::int64_t sourceID, const std::string& number, const std::string& tvg,
                                 bool enabled) {
                RemoteChannelRecord record = channel(number, "Ch " + number, tvg, enabled);
                record.sourceId = sourceID;
                record.streamURL = "http://127.0.0.1:9/" + number + ".ts";
                record.sortOrder = std::stoll(number);
                insertRecord(db, record);
            };
            guidedSource = source("iptv", true);
            add(guidedSource, "1001", "news.example", true);
            add(guidedSource, "1002", "sports.example", true);
            add(guidedSource, "1003", "news.example", false);
            add(source("off", false), "1500", "news.example", true);
            add(source("bare", true), "1600", "news.example", true);
        });
        std::ofstream(data / "RemoteGuides" / ("remote-guide-" + std::to_string(guidedSource) + ".xml"))
            << "<?xml version=\"1.0\"?>\n<tv>\n"
               "<channel id=\"news.example\"><display-name>News</display-name></channel>\n"
               "<programme start=\"20270115070000 +0000\" stop=\"20270115073000 +0000\" "
               "channel=\"news.example\">"
               "<title>Gone</title></programme>\n"
               "<programme start=\"20270115063000 +0000\" stop=\"20270115074000 +0000\" "
               "channel=\"news.example\">"
               "<title>Early</title><desc>First</desc></programme>\n"
               "<programme start=\"20270115200000 +0000\" stop=\"20270115210000 +0000\" "
               "channel=\"news.example\">"
               "<title>Tomorrow</title></programme>\n"
               "</tv>\n";

        AppModelOptions options{data, freeTCPPort(), 0};
        // Outside guides keep the programmes around this now.
        options.clock = [] { return now; };
        model = std::make_unique<AppModel>(main, std::move(options));
        model->guideClock = [this] { return clock; };
        model->guideRows.observe([this](const std::vector<LiveGuideRow>&) { ++builds; });
        bool loaded = false;
        model->reloadFolders([&] { model->reloadStations([&] { loaded = true; }); });
        ASSERT_TRUE(main.runUntil([&] { return loaded; }));
    }

    // Runs a refresh to its end.
    void refresh(bool force) {
        bool done = false;
        model->refreshGuide(force, [&] { done = true; });
        ASSERT_TRUE(main.runUntil([&] { return done; }));
    }

    TempDir dir;
    PumpedExecutor main;
    std::unique_ptr<AppModel> model;
    Date clock = now;
    int builds = 0;
    std::int64_t episodeID = 0, filmID = 0, stationID = 0, guidedSource = 0;
};

} // namespace

TEST_F(GuideModelTest, BuildsRowsForStationsAndOutsideChannels) {
    refresh(true);
    const auto& rows = model->guideRows.get();
    ASSERT_EQ(ids(rows), (std::vector<std::string>{"500", "1001", "1002", "1600"}));
    EXPECT_EQ(model->guideWindow.get(), LiveGuide::window(now));
    EXPECT_FALSE(model->guideComputing.get());
    EXPECT_EQ(model->guideComputedAt(), now);

    // Padded to the half hour from 07:00, the film then the episode: the episode from 07:30, flex
    // from 07:55, the film at 08:00.
    const auto& station = rows[0];
    EXPECT_EQ(station.name, "Movie Night");
    ASSERT_GE(station.blocks.size(), 3u);
    EXPECT_EQ(station.blocks[0].start, at(-1800));
    EXPECT_EQ(station.blocks[0].title, "Show");
    EXPECT_EQ(station.blocks[0].subtitle, "S01E02");
    EXPECT_EQ(station.blocks[0].episodeTitle, "Pilot");
    EXPECT_EQ(station.blocks[0].codecLine, "H264 · 1080P · AAC");
    EXPECT_EQ(station.blocks[0].originLabel, "Movies");
    EXPECT_EQ(station.blocks[0].mediaItemID, episodeID);
    EXPECT_TRUE(station.blocks[1].isFlex);
    EXPECT_EQ(station.blocks[1].title, "Movie Night");
    EXPECT_EQ(station.blocks[2].start, at(0));
    EXPECT_EQ(station.blocks[2].title, "Film");
    EXPECT_EQ(station.blocks[2].subtitle, "1999");
    EXPECT_FALSE(station.blocks[2].codecLine);

    ASSERT_EQ(rows[1].blocks.size(), 1u);
    EXPECT_EQ(rows[1].blocks[0].title, "Early");
    EXPECT_EQ(rows[1].blocks[0].start, at(-5400));
    EXPECT_EQ(rows[1].blocks[0].desc, "First");
    EXPECT_EQ(rows[1].blocks[0].subtitle, "iptv");
    EXPECT_TRUE(rows[2].blocks.empty());
    EXPECT_TRUE(rows[3].blocks.empty());

    EXPECT_EQ(model->currentBlock("500", at(0))->title, "Film");
    EXPECT_FALSE(model->currentBlock("500", at(-300)));
    const auto next = model->upcomingBlocks(2, at(0));
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0].second->title, "Show");
    EXPECT_EQ(next[0].second->start, at(1800));
    EXPECT_EQ(next[1].second->title, "Film");
    EXPECT_EQ(next[1].first->id, "500");

    // The artwork of what airs now, else the station's face.
    EXPECT_EQ(model->artworkPathsByItem.get(), (std::map<std::int64_t, std::string>{{filmID, "film.jpg"}}));
    clock = at(300);
    EXPECT_EQ(model->artworkURL("500", stationID), model->artworkDirectory / "film.jpg");
    clock = at(-300);
    EXPECT_EQ(model->artworkURL("500", stationID), model->logoDirectory / "station-x.png");
    clock = at(-1500);
    EXPECT_EQ(model->artworkURL("500", stationID), model->logoDirectory / "station-x.png");
    EXPECT_FALSE(model->artworkURL("500", std::nullopt));
}

TEST_F(GuideModelTest, NonForcedRefreshesWaitFiveMinutes) {
    refresh(true);
    ASSERT_EQ(builds, 1);
    const std::vector<std::tuple<double, bool, int>> steps{
        {100, false, 1}, // fresh: nothing happens
        {100, true, 2},  // forced: at once
        {399, false, 2}, // 299 s after the last build
        {401, false, 3}, // 301 s after it
    };
    for (const auto& [offset, force, expected] : steps) {
        clock = at(offset);
        refresh(force);
        EXPECT_EQ(builds, expected) << offset << (force ? " forced" : "");
    }
    EXPECT_EQ(model->guideWindow.get(), LiveGuide::window(at(401)));

    // A new station changes the timelines, and an enabled station without a playable item has no
    // row, so no build counts as fresh while it exists.
    {
        DatabaseManager manager(dir / "Ondaro/db.sqlite");
        manager.dbQueue()->write([](Connection& db) {
            StationRecord empty = station(0, "600", "Empty");
            empty.id.reset();
            insertRecord(db, empty);
        });
    }
    bool reloaded = false;
    model->reloadStations([&] { reloaded = true; });
    ASSERT_TRUE(main.runUntil([&] { return reloaded; }));
    EXPECT_FALSE(model->guideComputedAt());
    // The change brings a build of its own.
    ASSERT_TRUE(main.runUntil([&] { return builds == 4 && !model->guideComputing.get(); }));
    for (const int expected : {5, 6, 7}) {
        clock += Seconds(10);
        refresh(false);
        EXPECT_EQ(builds, expected);
    }
    EXPECT_EQ(ids(model->guideRows.get()), (std::vector<std::string>{"500", "1001", "1002", "1600"}));
}

TEST_F(GuideModelTest, ForcedRefreshDuringABuildRunsAfterIt) {
    std::vector<std::string> finished;
    model->refreshGuide(true, [&] { finished.push_back("first"); });
    ASSERT_TRUE(model->guideComputing.get());
    model->refreshGuide(true, [&] { finished.push_back("forced"); });
    model->refreshGuide(true, [&] { finished.push_back("forced again"); });
    // A non-forced one is served by the running build and returns at once.
    model->refreshGuide(false, [&] { finished.push_back("plain"); });
    EXPECT_EQ(finished, (std::vector<std::string>{"plain"}));
    ASSERT_TRUE(main.runUntil([&] { return finished.size() == 4; }));
    EXPECT_EQ(finished, (std::vector<std::string>{"plain", "first", "forced", "forced again"}));
    EXPECT_EQ(builds, 2);
    EXPECT_FALSE(model->guideComputing.get());
}

TEST_F(GuideModelTest, ABuildOlderThanTheLastChangeIsNotFresh) {
    bool done = false;
    model->refreshGuide(true, [&] { done = true; });
    // A timeline changes while the build runs.
    model->invalidateGuide();
    ASSERT_TRUE(main.runUntil([&] { return done; }));
    EXPECT_EQ(builds, 1);
    EXPECT_FALSE(model->guideRows.get().empty());
    EXPECT_FALSE(model->guideComputedAt());

    clock = at(10);
    refresh(false);
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(model->guideComputedAt(), at(10));
    refresh(false);
    EXPECT_EQ(builds, 2);
}
