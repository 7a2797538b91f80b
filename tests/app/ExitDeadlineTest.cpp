#include "app/model/ExitDeadline.h"

#include "core/common/Subprocess.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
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

// An ffprobe stuck on a file that does not answer outlived the process that the deadline ended:
// every child still running (and what it started) is killed first.
TEST(ExitDeadline, AStopStuckPastItsBoundLeavesNoChildBehind) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Named after this process, which the death test's own (run afresh) knows as its parent.
    const auto pidFileOf = [](pid_t test) {
        return ::testing::TempDir() + "/exit-deadline-grandchild-" + std::to_string(test);
    };
    const std::string pidFile = pidFileOf(::getpid());
    std::remove(pidFile.c_str());
    EXPECT_EXIT(
        {
            const std::string pidFile = pidFileOf(::getppid());
            std::thread([pidFile] {
                SubprocessOptions options;
                options.timeLimit = std::chrono::minutes(5);
                runSubprocess("/bin/sh", {"-c", "sleep 120 & echo $! > '" + pidFile + "'; wait"}, options);
            }).detach();
            for (pid_t pid = 0; pid == 0; std::this_thread::sleep_for(10ms)) {
                std::ifstream(pidFile) >> pid;
            }
            ExitDeadline deadline;
            deadline.arm(300ms, 0, "stopping the tuner server");
            waitWithoutEnd();
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream in(pidFile);
    pid_t grandchild = 0;
    ASSERT_TRUE(in >> grandchild) << "the child never started";
    std::remove(pidFile.c_str());
    // Killed by the exit, it is reaped by whoever adopted it; give that a moment.
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string line;
        gone = !std::getline(stat, line) || line.find(") Z") != std::string::npos;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "a child outlived the process";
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
