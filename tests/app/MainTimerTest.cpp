#include "app/model/MainTimer.h"

#include "tests/support/PumpedExecutor.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

using namespace ondaro;
using namespace ondaro::testing;
using namespace std::chrono_literals;

TEST(MainTimer, RunsItsJobRepeatedlyOnTheMainThread) {
    PumpedExecutor main;
    int fired = 0;
    bool elsewhere = false;
    const auto self = std::this_thread::get_id();
    MainTimer timer(main, 10ms, [&] {
        ++fired;
        elsewhere = elsewhere || std::this_thread::get_id() != self;
    });
    EXPECT_TRUE(timer.isRunning());
    ASSERT_TRUE(main.runUntil([&] { return fired >= 3; }));
    EXPECT_FALSE(elsewhere);
}

// Stopping and destroying end the timer alike: nothing is posted afterwards, and a post already
// queued does not call the job.
TEST(MainTimer, NothingRunsOrIsPostedAfterItStops) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "stopped");
        PumpedExecutor main;
        int fired = 0;
        std::optional<MainTimer> timer;
        timer.emplace(main, 5ms, [&] { ++fired; });
        ASSERT_TRUE(main.runUntil([&] { return fired >= 2; }));
        // Leave one firing queued.
        for (int i = 0; i < 1000 && main.queued() == 0; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        const int before = fired;
        if (destroy) {
            timer.reset();
        } else {
            timer->stop();
            EXPECT_FALSE(timer->isRunning());
        }
        const auto queuedAtStop = main.queued();
        EXPECT_GE(queuedAtStop, 1u);
        std::this_thread::sleep_for(60ms);
        EXPECT_EQ(main.queued(), queuedAtStop) << "posted after the stop";
        main.runPending();
        EXPECT_EQ(fired, before) << "the job ran after the stop";
    }
}

TEST(MainTimer, ABusyMainThreadGetsOneFiringNotABacklog) {
    PumpedExecutor main;
    int fired = 0;
    MainTimer timer(main, 2ms, [&] { ++fired; });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(main.queued(), 1u);
    main.runPending();
    EXPECT_EQ(fired, 1);
    // Having run, the timer posts again.
    ASSERT_TRUE(main.runUntil([&] { return fired >= 2; }));
}
