/*
 * Drives a real AppModel over a temporary database and checks how tunes taken and released in the
 * slot manager reach its observed slot list and the activity log. The fixture tests call the slot
 * manager directly under a clock they set, then pump the main executor until the model has caught
 * up; nothing reaches the model while the executor is not being pumped. The later tests start the
 * whole app and tune over HTTP, once through a station of mixed audio rates and once to an address
 * that refuses connections. Log checks count from a marker, because the activity log is shared by
 * the whole process.
 */
#include "app/model/AppModel.h"
#include "app/model/ProcessStatsSampler.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryRecords.h"
#include "core/database/RemoteSourceRecords.h"
#include "core/database/SettingsStore.h"
#include "core/library/BookmarkStore.h"
#include "core/tuner/TunerService.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HTTPClient.h"
#include "tests/support/LibraryFixture.h"
#include "tests/support/PumpedExecutor.h"
#include "tests/support/SharedClip.h"
#include "tests/support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

using namespace ondaro;
using namespace ondaro::testing;
using namespace std::chrono_literals;

namespace {

// Observed state can be read and observed from outside its owner, never written.
template <typename P, typename V>
concept Writable = requires(P& property, V value) {
    // The alternatives are joined with ||, so a type offering just one of set, setAlways or plain
    // assignment already counts as writable. A negated assertion therefore rules out all three
    // ways in.
    property.set(value);
}
|| requires(P& property, V value) {
    property.setAlways(value);
}
|| requires(P& property, V value) {
    property = value;
};
template <typename P>
concept Readable = requires(P& property) {
    property.get();
    property.observe([](const auto&) {});
};

// These checks run at compile time. Readable is asserted next to the negated Writable because a
// type with no usable interface at all would pass the negated check too.
static_assert(Readable<decltype(AppModel::activeSlots)>);
static_assert(!Writable<decltype(AppModel::activeSlots), std::vector<TunerSlotManager::Slot>>);
static_assert(!Writable<decltype(AppModel::settings), AppSettings>);
static_assert(!Writable<decltype(AppModel::startupError), std::optional<std::string>>);
static_assert(Readable<decltype(ProcessStatsSampler::cpuPercent)>);
static_assert(!Writable<decltype(ProcessStatsSampler::cpuPercent), double>);
static_assert(!Writable<decltype(ProcessStatsSampler::memoryBytes), std::uint64_t>);
static_assert(
    !Writable<Observed<std::vector<ActivityLog::Entry>, ActivityLog>, std::vector<ActivityLog::Entry>>);

// A clock the test sets; the slot manager reads it on whichever thread takes a slot.
class SettableClock {
public:
    // Locks even for a read, since advance() may run on the test thread while another thread takes
    // a slot. The mutex is mutable so that this const method can lock it.
    Date now() const {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // A negative step moves the clock back, which the held-time table uses for its -30 case.
    void advance(Seconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }

private:
    mutable std::mutex mutex_;
    Date now_ = dateFromUnixSeconds(1'700'000'000);
};

// The activity lines written since the marker, oldest first.
class LogSince {
public:
    // The log lists its newest entry first, so front() is the last line written before this point.
    // With an empty log the marker matches no entry and lines() returns everything written later.
    LogSince()
        : marker_(ActivityLog::shared().entries().empty() ? "" : ActivityLog::shared().entries().front().id) {
    }

    // Walks from the newest entry back to the marker and inserts each one at the front, which
    // turns the order round to oldest first. If the marker is no longer in the log, the walk does
    // not stop early and every entry is returned.
    std::vector<ActivityLog::Entry> lines() const {
        std::vector<ActivityLog::Entry> since;
        for (const auto& entry : ActivityLog::shared().entries()) {
            if (entry.id == marker_) {
                break;
            }
            since.insert(since.begin(), entry);
        }
        return since;
    }

private:
    std::string marker_;
};

// Members are destroyed in reverse order, so the slot manager reference and the model go before
// the executor they post to, and the directory holding the database goes last. Keep that order
// when adding members.
class SlotWatching : public ::testing::Test {
protected:
    TempDir dir;
    PumpedExecutor main;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::unique_ptr<AppModel> model;
    std::shared_ptr<TunerSlotManager> slots;

    void SetUp() override {
        AppModelOptions options{dir / "Ondaro", freeTCPPort(), 0};
        // The lambda holds its own copy of the shared pointer, so the clock lives as long as
        // anything that still keeps the callback.
        options.clock = [clock = clock] { return clock->now(); };
        model = std::make_unique<AppModel>(main, options);
        // A fatal failure in SetUp keeps the test body from running, so the tests may use slots
        // without checking it.
        ASSERT_FALSE(model->isDegraded());
        slots = model->tunerService()->slotManager();
        model->startSlotWatcher();
    }

    // Pumps until the model shows what the slot manager holds now.
    void settle() {
        // The expected list is read once, before pumping, so a test must finish its changes to the
        // slots before it calls this. A failed ASSERT here leaves only this helper; the calling
        // test carries on.
        const auto expected = slots->active();
        ASSERT_TRUE(main.runUntil([&] { return model->activeSlots.get() == expected; }));
        // The list may match while other tasks are still queued. Running them now keeps a late
        // update from being counted in the test's next step.
        main.runPending();
    }
};

} // namespace

TEST_F(SlotWatching, ATuneAndItsEndAreLoggedWithTheTimeHeld) {
    const LogSince log;
    settle();
    EXPECT_TRUE(log.lines().empty()) << "the first, empty list logs nothing";

    const auto slot = slots->acquire(7, "101", "Movies", "192.0.2.10");
    ASSERT_TRUE(slot);
    settle();
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].kind, ActivityLog::Kind::tune);
    EXPECT_EQ(log.lines()[0].message, "192.0.2.10 tuned 101 Movies");

    // A changed detail is a new list for the screens, but no new line.
    int told = 0;
    // The expected count of 1 covers the detail change alone, so registering an observer must not
    // itself call it with the current list.
    model->activeSlots.observe([&](const auto&) { ++told; });
    slots->updateDetail(slot->id, "Direct Play");
    settle();
    EXPECT_EQ(told, 1);
    EXPECT_EQ(model->activeSlots.get().at(0).detail, "Direct Play");
    EXPECT_EQ(log.lines().size(), 1u);

    // 425.7 s is 7 minutes (420 s) and 5.7 s. The fraction is dropped and the seconds are padded
    // to two digits, giving 7m 05s.
    clock->advance(Seconds(425.7));
    slots->release(slot->id);
    settle();
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1].kind, ActivityLog::Kind::end);
    EXPECT_EQ(log.lines()[1].message, "192.0.2.10 released 101 after 7m 05s");
    EXPECT_TRUE(model->activeSlots.get().empty());
}

TEST_F(SlotWatching, TimeHeldIsMinutesAndSecondsBelowAnHourThenHoursAndMinutes) {
    // Values are cut, never rounded up: 59.99 stays 0m 59s, and 3725 s, which is 1 h 2 min 5 s,
    // loses its 5 s. The last long case is 36000 + 3540 + 59 s, one second short of eleven hours,
    // and must still read 10h 59m.
    const std::vector<std::pair<double, std::string>> cases{
        {0, "0m 00s"},     {59, "0m 59s"},   {59.99, "0m 59s"}, {425, "7m 05s"},
        {3599, "59m 59s"}, {3600, "1h 00m"}, {3725, "1h 02m"},  {36000 + 59 * 60 + 59, "10h 59m"},
        {-30, "0m 00s"}, // the clock was set back while the tune was held
    };
    settle();
    for (const auto& [held, text] : cases) {
        // A new marker for each case means that indexes 0 and 1 are this case's own TUNE and END
        // lines, whatever the earlier cases logged.
        const LogSince log;
        const auto slot = slots->acquire(1, "5.1", "News", "127.0.0.1");
        ASSERT_TRUE(slot);
        settle();
        clock->advance(Seconds(held));
        slots->release(slot->id);
        settle();
        ASSERT_EQ(log.lines().size(), 2u) << held;
        EXPECT_EQ(log.lines()[1].message, "127.0.0.1 released 5.1 after " + text) << held;
    }
}

// Each stream's rate comes in a list of its own once a second; the screens get every change, in
// the slot it belongs to, and nothing when a list brings none.
TEST_F(SlotWatching, EachNewRateReachesTheScreensInItsOwnSlot) {
    settle();
    std::vector<std::optional<double>> seen; // the middle slot's rate, each time the screens were told
    model->activeSlots.observe([&](const std::vector<TunerSlotManager::Slot>& shown) {
        // Lists without exactly three slots are noted as nullopt, so index 1 is read only when a
        // middle slot exists.
        seen.push_back(shown.size() == 3 ? shown[1].mbps : std::nullopt);
    });
    const auto first = slots->acquire(1, "100", "Comedy", "192.0.2.1");
    const auto second = slots->acquire(2, "200", "Drama", "192.0.2.2");
    const auto third = slots->acquire(3, "300", "News", "192.0.2.3");
    ASSERT_TRUE(first && second && third);
    settle();
    // Drops what the three tunes themselves caused, so only the rate updates below are counted.
    seen.clear();

    // The second slot reports twice at the same instant. Its first 125,000 bytes over 1 s are
    // 1,000,000 bits, or 1.0 Mbps, and close its window; the 250,000 that follow must not count
    // towards that rate, which would otherwise be 3.0.
    const std::vector<std::pair<const std::optional<TunerSlotManager::Slot>*, std::int64_t>> reports{
        {&second, 125'000}, {&first, 250'000}, {&third, 375'000}, {&second, 250'000}};
    // Zero-byte reports go in before the clock moves, so the real ones land exactly one second
    // after a report for the same slot.
    for (const auto& [slot, bytes] : reports) {
        slots->recordBytes((*slot)->id, 0);
    }
    clock->advance(1s);
    for (const auto& [slot, bytes] : reports) {
        slots->recordBytes((*slot)->id, bytes);
    }
    settle();
    ASSERT_EQ(model->activeSlots.get().size(), 3u);
    EXPECT_EQ(model->activeSlots.get()[0].mbps, 2.0);
    EXPECT_EQ(model->activeSlots.get()[1].mbps, 1.0);
    EXPECT_EQ(model->activeSlots.get()[2].mbps, 3.0);
    // Three windows closed: three lists, the middle slot's rate set by the first of them.
    EXPECT_EQ(seen, (std::vector<std::optional<double>>{1.0, 1.0, 1.0}));

    // A list with nothing new tells the screens nothing.
    slots->release(TunerSlotManager::UUID::random());
    settle();
    EXPECT_EQ(seen.size(), 3u);
}

// There is no settle() between the steps, so the lists pile up and are handled together at the
// end. A watcher that looked only at the newest list would miss the first tune, which is gone by
// then.
TEST_F(SlotWatching, OverlappingTunesAreLoggedEachOnce) {
    const LogSince log;
    settle();
    const auto first = slots->acquire(1, "100", "Comedy", "192.0.2.1");
    const auto second = slots->acquire(2, "200", "Drama", "192.0.2.2");
    ASSERT_TRUE(first && second);
    clock->advance(90s);
    slots->release(first->id);
    // Repeats the number and channel of the tune just released, from another address, and must
    // still get a TUNE line of its own.
    const auto third = slots->acquire(1, "100", "Comedy", "192.0.2.3");
    ASSERT_TRUE(third);
    clock->advance(30s);
    slots->release(second->id);
    // Every list is handled in the order it was published, however late the main thread runs.
    settle();
    std::vector<std::string> messages;
    for (const auto& line : log.lines()) {
        messages.push_back(std::string(ActivityLog::rawValue(line.kind)) + " " + line.message);
    }
    // By the time these lines are written the clock stands at 120 s. The first tune still reads 1m
    // 30s, so its time held must end at its release at 90 s and not when the main thread gets to
    // the list.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "TUNE 192.0.2.1 tuned 100 Comedy",
                            "TUNE 192.0.2.2 tuned 200 Drama",
                            "END 192.0.2.1 released 100 after 1m 30s",
                            "TUNE 192.0.2.3 tuned 100 Comedy",
                            "END 192.0.2.2 released 200 after 2m 00s",
                        }));
}

// A real tune of a 48 kHz station: the 44.1 kHz item between two 48 kHz ones is converted to the
// tune's rate, and the slot the screens show says so while it plays, and only then.
TEST(SlotLabel, SaysWhileAnItemsAudioIsConvertedToTheTunesFormat) {
    TempDir dir;
    const auto media = dir / "media";
    std::filesystem::create_directories(media);
    const std::vector<std::pair<std::string, int>> items = {
        {"Item A", 48000}, {"Item B", 44100}, {"Item C", 48000}};
    for (const auto& [title, rate] : items) {
        std::string error;
        // The clip's name depends on the rate alone, so Items A and C are copies of the same 48
        // kHz clip. Each copy gets its own file name because the library rows below refer to files
        // by title.
        const auto made = sharedClip(
            "rate-" + std::to_string(rate) + ".mp4",
            "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=" +
                std::to_string(rate) +
                " -t 4 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -ac 2 -b:a 96k",
            &error);
        ASSERT_EQ(error, "");
        std::filesystem::copy_file(made, media / (title + ".mp4"));
    }
    // Only ffmpeg plays MPEG-2 pictures; its sound is copied, so ffmpeg's own format would stay.
    {
        std::string error;
        const auto made =
            sharedClip("mpeg2-44100.mkv",
                       "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                       "sine=frequency=440:sample_rate=44100 -t 4 -c:v mpeg2video -c:a aac -ac 2",
                       &error);
        ASSERT_EQ(error, "");
        std::filesystem::copy_file(made, media / "Item D.mkv");
    }
    {
        // The block closes this database manager before the model opens the same file. The
        // settings and rows have to be stored by then, as the model is created and started from
        // them.
        DatabaseManager manager(dir / "Ondaro" / "db.sqlite");
        SettingsStore store(manager.dbQueue());
        AppSettings settings = store.load();
        settings.udpDiscoveryEnabled = false;
        store.save(settings);
        manager.dbQueue()->write([&](Connection& db) {
            // Inserting fills in the record's id, which the item and station rows dereference
            // below, so the folder and the station must be inserted before them.
            MediaFolderRecord folder{std::nullopt, BookmarkStore::makeBookmark(media), media.string(),
                                     std::nullopt, false};
            insertRecord(db, folder);
            StationRecord station;
            station.guideNumber = "300";
            station.name = "Mixed rates";
            station.anchorDate = currentDate() - Seconds(0.2);
            insertRecord(db, station);
            for (std::size_t i = 0; i < items.size(); ++i) {
                const std::string& title = items[i].first;
                MediaItemRecord item;
                item.folderId = *folder.id;
                item.relativePath = title + ".mp4";
                matchFile(item, media / item.relativePath);
                item.title = title;
                // Must agree with the -t 4 the clips are made with, as it sets the timeline: Item
                // A runs from 0 to 4 s after the anchor, B to 8, C to 12 and D to 16.
                item.duration = 4;
                item.container = "mp4";
                item.videoCodec = "h264";
                item.audioCodec = "aac";
                item.probeStatus = "ok";
                insertRecord(db, item);
                StationItemRecord entry{std::nullopt, *station.id, *item.id, static_cast<std::int64_t>(i)};
                insertRecord(db, entry);
            }
            MediaItemRecord item;
            item.folderId = *folder.id;
            item.relativePath = "Item D.mkv";
            matchFile(item, media / item.relativePath);
            item.title = "Item D";
            item.duration = 4;
            item.container = "mkv";
            item.videoCodec = "mpeg2";
            item.audioCodec = "aac";
            item.probeStatus = "ok";
            insertRecord(db, item);
            // The loop above used positions 0 to 2, so items.size(), which is 3, puts Item D last.
            StationItemRecord entry{std::nullopt, *station.id, *item.id,
                                    static_cast<std::int64_t>(items.size())};
            insertRecord(db, entry);
        });
    }

    PumpedExecutor main;
    const auto port = freeTCPPort();
    AppModel model(main, AppModelOptions{dir / "Ondaro", port, 0});
    ASSERT_FALSE(model.isDegraded());
    std::vector<std::string> details; // each detail the screens were shown, in order
    model.activeSlots.observe([&](const std::vector<TunerSlotManager::Slot>& slots) {
        // Lists also change for other reasons, such as a new rate, so a detail is kept only when
        // it differs from the last one. Empty lists are skipped because front() needs a slot.
        if (!slots.empty() && (details.empty() || details.back() != slots.front().detail)) {
            details.push_back(slots.front().detail);
        }
    });
    // Restores the folder's access, watches the slots and serves.
    bool started = false;
    model.start([&] { started = true; });
    ASSERT_TRUE(main.runUntil([&] { return started; }, 60s));

    const std::string converted(TunerSlotManager::audioConvertedNote);
    const std::string one = "Direct Play — Item A (h264+aac)";
    const std::string two = "Direct Play — Item B (h264+aac)";
    const std::string three = "Direct Play — Item C (h264+aac)";
    const std::string four = "Transcode (ffmpeg) — Item D (mpeg2+aac)";
    // The tune lands in Item A's slot, whose sound sets the tune's format: the timeline is anchored
    // just before the request, and again when the tune opened on another item after that slot may
    // have ended (a busy machine is slow to start the reader). Three tries at most.
    std::unique_ptr<ChildProcess> reader;
    for (int attempt = 1;; ++attempt) {
        // Anchoring 0.2 s in the past puts the request just inside Item A, with about 3.8 s left
        // for the reader to start and the tune to open.
        const Date anchor = currentDate() - Seconds(0.2);
        DatabaseManager(dir / "Ondaro" / "db.sqlite").dbQueue()->write([&](Connection& db) {
            db.execute("UPDATE station SET anchorDate = ? WHERE guideNumber = '300'", anchor);
        });
        // Forgets the details of an earlier attempt, so that the ordering checks below see a
        // single tune.
        details.clear();
        reader = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/curl", "-s", "-o", "/dev/null", "--max-time", "120",
                                     "http://127.0.0.1:" + std::to_string(port) + "/auto/v300"},
            (dir / "curl.txt").string());
        ASSERT_TRUE(reader->started());
        // A slot can be shown before its detail is set, so the first non-empty detail is the one
        // that tells which item the tune opened on.
        const auto opened = [&] {
            return std::find_if(details.begin(), details.end(), [](const auto& d) { return !d.empty(); });
        };
        ASSERT_TRUE(main.runUntil([&] { return opened() != details.end(); }, 60s));
        const bool mayHaveComeLate = (currentDate() - anchor).count() > 4.0;
        // Only lateness earns another try. Opening on Item B 4.6 s after the anchor repeats the
        // attempt, while opening on it after 2 s leaves the loop and lets the checks below fail.
        if (*opened() == one || !mayHaveComeLate || attempt == 3) {
            break;
        }
        reader->signal(SIGTERM);
        reader->wait(60s);
        // The old slot must be gone before details is cleared again, or its last updates would be
        // taken for the next attempt's.
        ASSERT_TRUE(main.runUntil([&] { return model.activeSlots.get().empty(); }, 60s));
    }
    // Item D comes last on the timeline, so once its converted label is seen the earlier items
    // have had their turn. EXPECT is used so that the reader is still stopped when this times out.
    EXPECT_TRUE(main.runUntil(
        [&] { return std::find(details.begin(), details.end(), four + converted) != details.end(); }, 60s))
        << ::testing::PrintToString(details);
    reader->signal(SIGTERM);
    reader->wait(60s);
    // A detail that was never shown yields details.size(), the largest position. A missing
    // left-hand detail therefore fails its EXPECT_LT, and the chain of comparisons checks presence
    // as well as order.
    const auto firstOf = [&](const std::string& detail) {
        return std::find(details.begin(), details.end(), detail) - details.begin();
    };
    EXPECT_THAT(details, ::testing::Contains(two + converted));
    EXPECT_LT(firstOf(one), firstOf(two + converted));
    EXPECT_LT(firstOf(two + converted), firstOf(three));
    EXPECT_THAT(details, ::testing::Not(::testing::Contains(one + converted)))
        << "the first item sets the tune's format";
    EXPECT_THAT(details, ::testing::Not(::testing::Contains(three + converted)));
    EXPECT_LT(firstOf(three), firstOf(four + converted)) << "an item ffmpeg plays says so too";
}

// An outside channel whose stream cannot be had is refused (806): its TUNE and END lines are
// followed by an ERROR line that says why.
TEST(TuneFailure, IsLoggedWithItsReason) {
    TempDir dir;
    // The port was found free and nothing here listens on it, so a connection to it is refused and
    // the channel's stream cannot be opened.
    const std::string closed = "http://127.0.0.1:" + std::to_string(freeTCPPort());
    {
        DatabaseManager manager(dir / "Ondaro" / "db.sqlite");
        SettingsStore store(manager.dbQueue());
        AppSettings settings = store.load();
        settings.udpDiscoveryEnabled = false;
        store.save(settings);
        manager.dbQueue()->write([&](Connection& db) {
            RemoteSourceRecord source;
            source.name = "Nowhere TV";
            source.m3uURL = closed + "/list.m3u";
            insertRecord(db, source);
            RemoteChannelRecord channel;
            channel.sourceId = *source.id;
            channel.guideNumber = "1000";
            channel.name = "News";
            channel.streamURL = closed + "/live.ts";
            insertRecord(db, channel);
        });
    }
    PumpedExecutor main;
    const auto port = freeTCPPort();
    AppModel model(main, AppModelOptions{dir / "Ondaro", port, 0});
    bool started = false;
    model.start([&] { started = true; });
    ASSERT_TRUE(main.runUntil([&] { return started; }, 60s));
    // Taken after start-up has finished, so only lines from the tune onwards are searched.
    const LogSince log;
    // The request blocks until it is answered, so it runs on its own thread while this one keeps
    // pumping the main executor. Waiting for it here without pumping would hold up whatever the
    // server posts to the main thread.
    auto tune = std::async(std::launch::async, [&] { return httpRequest(port, "GET", "/auto/v1000", 60s); });
    while (tune.wait_for(10ms) != std::future_status::ready) {
        main.runPending();
    }
    const auto answer = tune.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    // Compares only the start of the message, since the channel name or the details of the failure
    // may follow it.
    const auto has = [&](ActivityLog::Kind kind, const std::string& start) {
        const auto lines = log.lines();
        return std::any_of(lines.begin(), lines.end(), [&](const ActivityLog::Entry& line) {
            return line.kind == kind && line.message.starts_with(start);
        });
    };
    // The ERROR line may be written after the client has its 503, so the executor is pumped until
    // the line appears. The TUNE line comes earlier and needs no wait of its own.
    ASSERT_TRUE(main.runUntil(
        [&] {
            return has(ActivityLog::Kind::error,
                       "127.0.0.1 could not tune 1000: No provider could serve News");
        },
        20s))
        << ::testing::PrintToString(log.lines().size());
    EXPECT_TRUE(has(ActivityLog::Kind::tune, "127.0.0.1 tuned 1000"));
}

TEST(OnAirEngineLabel, NamesTheEngineFromTheDetail) {
    // Letter case matters in some places only: FFMPEG and hls are recognised in either case, while
    // a lower-case "remote proxy" is not taken for a proxy and falls to DIRECT PLAY. A shared feed
    // is labelled by what follows its prefix, and the audio note at the end changes nothing.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "TUNING"},
        {"Transcode (ffmpeg)", "TRANSCODE"},
        {"Transcode (x264)", "TRANSCODE"},
        {"via FFMPEG remux", "TRANSCODE"},
        {"HLS relay", "HLS RELAY"},
        {"Remote proxy — stream.example", "PASSTHROUGH"},
        {"Remote proxy — HLS", "HLS RELAY"},
        {"remote proxy — lower case", "DIRECT PLAY"},
        {"Shared feed — Direct Play", "DIRECT PLAY"},
        {"Shared feed — Transcode (x264)", "TRANSCODE"},
        {"Shared feed — hls", "HLS RELAY"},
        {"Direct Play — Pilot (h264+aac) · audio converted", "DIRECT PLAY"},
        {"Transcode (x264) — Pilot (mpeg4+mp3, audio to AAC) · audio converted", "TRANSCODE"},
        {"Direct Play", "DIRECT PLAY"},
    };
    for (const auto& [detail, label] : cases) {
        EXPECT_EQ(AppModel::onAirEngineLabel(detail), label) << detail;
    }
}
