#include "app/model/ExitDeadline.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace ondaro {
namespace {

using namespace std::chrono_literals;

// A stop stuck in a wait that nothing ends, as a join of a thread that never returns is; the
// alarm ends a child that nothing else ends, so that the test fails rather than hangs.
[[noreturn]] void waitWithoutEnd() {
    ::alarm(60);
    std::mutex lock;
    std::condition_variable never;
    std::unique_lock guard(lock);
    never.wait(guard, [] { return false; });
    std::abort();
}

// A stop stuck past the bound ends the process with the run's own status, and the log says which
// step it was stuck in.
TEST(ExitDeadline, AStopStuckPastItsBoundEndsTheProcessWithTheRunsStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ExitDeadline deadline;
            deadline.arm(300ms, 0, "stopping the tuner server");
            waitWithoutEnd();
        },
        ::testing::ExitedWithCode(0),
        "The stop is still stopping the tuner server after 0.3 s; ending the process");
    EXPECT_EXIT(
        {
            ExitDeadline deadline;
            deadline.arm(300ms, 3, "stopping the tuner server");
            deadline.step("closing the application");
            waitWithoutEnd();
        },
        ::testing::ExitedWithCode(3), "The stop is still closing the application after 0.3 s");
}

// A stop that comes through in time ends as it always did: the deadline's end disarms it, and the
// run goes on to its own end.
TEST(ExitDeadline, AStopDoneInTimeEndsAsItAlwaysDid) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(60);
            {
                ExitDeadline deadline;
                deadline.arm(300ms, 0, "stopping the tuner server");
                std::this_thread::sleep_for(50ms);
            }
            std::this_thread::sleep_for(600ms);
            std::_Exit(7);
        },
        ::testing::ExitedWithCode(7), "^$");
}

} // namespace
} // namespace ondaro
