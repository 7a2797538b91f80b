#include "app/model/AppModel.h"
#include "app/model/ProcessStatsSampler.h"
#include "core/tuner/TunerService.h"
#include "tests/support/HTTPClient.h"
#include "tests/support/PumpedExecutor.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace ondaro;
using namespace ondaro::testing;
using namespace std::chrono_literals;

namespace {

// Observed state can be read and observed from outside its owner, never written.
template <typename P, typename V>
concept Writable = requires(P& property, V value) {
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
    Date now() const {
        std::lock_guard lock(mutex_);
        return now_;
    }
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
    LogSince()
        : marker_(ActivityLog::shared().entries().empty() ? "" : ActivityLog::shared().entries().front().id) {
    }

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

class SlotWatching : public ::testing::Test {
protected:
    TempDir dir;
    PumpedExecutor main;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::unique_ptr<AppModel> model;
    std::shared_ptr<TunerSlotManager> slots;

    void SetUp() override {
        AppModelOptions options{dir / "Ondaro", freeTCPPort(), 0};
        options.clock = [clock = clock] { return clock->now(); };
        model = std::make_unique<AppModel>(main, options);
        ASSERT_FALSE(model->isDegraded());
        slots = model->tunerService()->slotManager();
        model->startSlotWatcher();
    }

    // Pumps until the model shows what the slot manager holds now.
    void settle() {
        const auto expected = slots->active();
        ASSERT_TRUE(main.runUntil([&] { return model->activeSlots.get() == expected; }));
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
    model->activeSlots.observe([&](const auto&) { ++told; });
    slots->updateDetail(slot->id, "Direct Play");
    settle();
    EXPECT_EQ(told, 1);
    EXPECT_EQ(model->activeSlots.get().at(0).detail, "Direct Play");
    EXPECT_EQ(log.lines().size(), 1u);

    clock->advance(Seconds(425.7));
    slots->release(slot->id);
    settle();
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1].kind, ActivityLog::Kind::end);
    EXPECT_EQ(log.lines()[1].message, "192.0.2.10 released 101 after 7m 05s");
    EXPECT_TRUE(model->activeSlots.get().empty());
}

TEST_F(SlotWatching, TimeHeldIsMinutesAndSecondsBelowAnHourThenHoursAndMinutes) {
    const std::vector<std::pair<double, std::string>> cases{
        {0, "0m 00s"},     {59, "0m 59s"},   {59.99, "0m 59s"}, {425, "7m 05s"},
        {3599, "59m 59s"}, {3600, "1h 00m"}, {3725, "1h 02m"},  {36000 + 59 * 60 + 59, "10h 59m"},
        {-30, "0m 00s"}, // the clock was set back while the tune was held
    };
    settle();
    for (const auto& [held, text] : cases) {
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

TEST_F(SlotWatching, OverlappingTunesAreLoggedEachOnce) {
    const LogSince log;
    settle();
    const auto first = slots->acquire(1, "100", "Comedy", "192.0.2.1");
    const auto second = slots->acquire(2, "200", "Drama", "192.0.2.2");
    ASSERT_TRUE(first && second);
    clock->advance(90s);
    slots->release(first->id);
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
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "TUNE 192.0.2.1 tuned 100 Comedy",
                            "TUNE 192.0.2.2 tuned 200 Drama",
                            "END 192.0.2.1 released 100 after 1m 30s",
                            "TUNE 192.0.2.3 tuned 100 Comedy",
                            "END 192.0.2.2 released 200 after 2m 00s",
                        }));
}

TEST(OnAirEngineLabel, NamesTheEngineFromTheDetail) {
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
        {"Direct Play", "DIRECT PLAY"},
    };
    for (const auto& [detail, label] : cases) {
        EXPECT_EQ(AppModel::onAirEngineLabel(detail), label) << detail;
    }
}
