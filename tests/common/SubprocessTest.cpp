/*
 * Runs real children through runSubprocess, mostly short shell scripts, and checks what the result
 * says of how each one ended: by itself, at the time limit, by a stop, at the output cap, or
 * without having started. Where a script starts a process of its own, it writes that grandchild's
 * pid to a temporary file, and the test then polls /proc until the process is gone. The scripts
 * that must be stopped would otherwise run for a minute or without end, so one that ends early was
 * ended from outside.
 */
#include "core/common/Subprocess.h"

#include "tests/support/ChildProcess.h"

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace ondaro {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path shell = "/bin/sh";

SubprocessResult runShell(const std::string& script, SubprocessOptions options = {}) {
    return runSubprocess(shell, {"-c", script}, options);
}

// Whether a process is still running: gone, or a zombie nobody has reaped yet, counts as ended.
bool isRunning(pid_t pid) {
    // No such file means that the process is gone and reaped.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one is looked for; the state letter comes two characters on. In "42 (a) b) S 1" the
    // last ')' is at 8 and the 'S' at 10.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
           line[close + 2] != 'X';
}

struct ExitCase {
    // Becomes part of the test's name, so it holds only letters, digits and underscores.
    const char* name;
    std::string script;
    // Empty when a signal ended the child, which then has no exit code.
    std::optional<int> exitCode;
    std::string output;
};

class SubprocessExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(SubprocessExitTest, CapturesStandardOutputAndTheExitCode) {
    const ExitCase& c = GetParam();
    const SubprocessResult result = runShell(c.script);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(result.outputOverflowed);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.output, c.output);
    // An empty exit code does not equal 0, so a child killed by a signal has not succeeded.
    EXPECT_EQ(result.succeeded(), c.exitCode == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubprocessExitTest,
    ::testing::Values(ExitCase{"success", "printf 'a\\nb'", 0, "a\nb"},
                      ExitCase{"failure", "echo partial; exit 3", 3, "partial\n"},
                      // Standard error is not mixed into the output.
                      ExitCase{"stderrDiscarded", "echo noise >&2; echo out", 0, "out\n"},
                      // Standard input is the null device: a reader of it ends at once.
                      ExitCase{"stdinEmpty", "cat; echo done", 0, "done\n"},
                      ExitCase{"killedBySignal", "echo x; kill -9 $$", std::nullopt, "x\n"},
                      // Output larger than one pipe buffer and one read arrives whole.
                      ExitCase{"largeOutput", "head -c 200000 /dev/zero | tr '\\0' y", 0,
                               std::string(200000, 'y')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SubprocessTest, AMissingExecutableIsNotStarted) {
    const SubprocessResult result = runSubprocess("/nonexistent/ffprobe", {"-version"});
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.succeeded());
}

TEST(SubprocessTest, PassesEachArgumentUnsplit) {
    // The "sh" after the script becomes $0, so "$@" holds the three arguments behind it. printf
    // repeats its format for each, and the empty one leaves just its bar: "a b|", "|", "'q'|".
    const SubprocessResult result =
        runSubprocess(shell, {"-c", "printf '%s|' \"$@\"", "sh", "a b", "", "'q'"});
    EXPECT_EQ(result.output, "a b||'q'|");
}

// A child that hangs is stopped at the deadline together with what it started, and reaped.
TEST(SubprocessTest, AHangingChildAndItsChildrenAreStoppedAtTheDeadline) {
    for (const bool capture : {true, false}) {
        SCOPED_TRACE(capture);
        // The pid of this process and the suffix keep parallel runs and the two rounds from
        // reading each other's file.
        const std::string pidFile = ::testing::TempDir() + "/subprocess-grandchild-" +
                                    std::to_string(getpid()) + (capture ? "-c" : "-n");
        SubprocessOptions options;
        options.timeLimit = 300ms;
        options.captureOutput = capture;
        // The shell notes the pid of its background sleep and waits for it, so both would outlast
        // the 300 ms by far.
        const SubprocessResult result = runShell("sleep 60 & echo $! > '" + pidFile + "'; wait", options);
        EXPECT_TRUE(result.started);
        EXPECT_TRUE(result.timedOut);
        EXPECT_FALSE(result.succeeded());
        EXPECT_FALSE(result.exitCode.has_value());
        std::ifstream in(pidFile);
        pid_t grandchild = 0;
        // The script must have written the pid before the deadline stopped it.
        ASSERT_TRUE(in >> grandchild);
        std::remove(pidFile.c_str());
        // The orphan is reaped by whoever adopts it; give that a moment.
        for (int i = 0; i < 200 && isRunning(grandchild); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(isRunning(grandchild));
    }
}

// The grandchild that a script started (its number in `pidFile`), once the script has it.
pid_t grandchildOf(const std::string& pidFile) {
    // Some 5 s of tries. The file is opened anew each time, as it may be absent or still empty:
    // the shell creates it before echo writes. 0 means that no pid came.
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(pidFile);
        pid_t pid = 0;
        if (in >> pid && pid > 0) {
            return pid;
        }
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

// A shutdown neither waits for a child's deadline nor leaves it running: a stop kills the child
// and what it started at once, and so does killing every child of the process (the exit's last
// word, however the process ends).
TEST(SubprocessTest, AStopOrTheProcessEndKillsAChildAndItsChildrenAtOnce) {
    for (const bool byStop : {true, false}) {
        SCOPED_TRACE(byStop ? "a stop" : "every child killed");
        const std::string pidFile =
            ::testing::TempDir() + "/subprocess-stopped-" + std::to_string(getpid()) + (byStop ? "-s" : "-k");
        // The file is polled while the script starts, so one left by an earlier run would give the
        // wrong pid.
        std::remove(pidFile.c_str());
        std::stop_source stop;
        SubprocessOptions options;
        // Well above the 30 s checked below, so a stop without effect cannot pass for one that
        // worked.
        options.timeLimit = 60s;
        options.stop = stop.get_token();
        const auto start = std::chrono::steady_clock::now();
        std::optional<SubprocessResult> result;
        // runShell returns only when the child has ended, so it needs a thread of its own; the
        // result is read after the join.
        std::thread running(
            [&] { result = runShell("sleep 60 & echo $! > '" + pidFile + "'; wait", options); });
        // Waiting for the pid makes sure there is a grandchild to kill. A 0 is asserted only after
        // the join, because leaving the test with the thread still joinable would terminate the
        // process.
        const pid_t grandchild = grandchildOf(pidFile);
        if (byStop) {
            stop.request_stop();
        } else {
            EXPECT_GE(ChildProcesses::killAll(), 1u);
        }
        running.join();
        std::remove(pidFile.c_str());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the child's deadline was waited for";
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->succeeded());
        ASSERT_GT(grandchild, 0);
        for (int i = 0; i < 200 && isRunning(grandchild); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(isRunning(grandchild));
    }
    EXPECT_EQ(ChildProcesses::killAll(), 0u) << "every child was reaped, and let go of";
}

TEST(SubprocessTest, AChildThatClosesItsOutputButLingersIsStoppedToo) {
    SubprocessOptions options;
    options.timeLimit = 300ms;
    // "exec >&-" closes the shell's output, so the end of the output comes long before the end of
    // the child. The time limit must still hold then, and what was read before is kept.
    const SubprocessResult result = runShell("echo early; exec >&-; sleep 60", options);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.output, "early\n");
    EXPECT_FALSE(result.succeeded());
}

TEST(SubprocessTest, AChildThatIgnoresTheStopRequestIsKilled) {
    SubprocessOptions options;
    options.timeLimit = 200ms;
    options.stopGrace = 200ms;
    // The shell ignores TERM, and so do the sleeps it starts. The grace of 200 ms therefore runs
    // out after the limit of 200 ms, and only a kill ends the loop.
    const SubprocessResult result = runShell("trap '' TERM; while :; do sleep 0.05; done", options);
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.exitCode.has_value());
}

TEST(SubprocessTest, EndlessOutputStopsTheChildAtTheCap) {
    SubprocessOptions options;
    options.maxOutputBytes = 100000;
    const SubprocessResult result = runSubprocess("/usr/bin/yes", {}, options);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.outputOverflowed);
    // Tells the two reasons for stopping a child apart: here it was the cap, not the time.
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
    EXPECT_LE(result.output.size(), options.maxOutputBytes);
}

TEST(SubprocessTest, OutputOfExactlyTheCapIsWhole) {
    SubprocessOptions options;
    // Five bytes against a cap of five: only a sixth would overflow.
    options.maxOutputBytes = 5;
    const SubprocessResult result = runShell("printf 12345", options);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, "12345");
}

TEST(SubprocessTest, ManyChildrenAtOnceEachGetTheirOwnOutput) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes to an element of its own that never moves,
    // and no lock is needed.
    std::vector<SubprocessResult> results(8);
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The number is both output and exit code, so a mix-up between children shows in either:
        // child 3 must give "3\n" and 3. It is captured by value because the loop goes on changing
        // it.
        threads.emplace_back(
            [&, i] { results[i] = runShell("echo " + std::to_string(i) + "; exit " + std::to_string(i)); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].output, std::to_string(i) + "\n");
        EXPECT_EQ(results[i].exitCode, static_cast<int>(i));
    }
}

// A child holds none of the descriptors this process opened without close-on-exec, whether its
// output is captured or not (then its exit code tells).
TEST(SubprocessTest, AChildHoldsNoneOfOurDescriptors) {
    const testing::InheritableDescriptors ours;
    ASSERT_TRUE(ours.opened());
    std::vector<std::string> arguments{"-c", testing::heldDescriptorsScript, "sh"};
    // The numbers follow "sh", which is $0, so the script finds them from $1 on.
    for (const auto& number : ours.numbers()) {
        arguments.push_back(number);
    }
    for (const bool capture : {true, false}) {
        SubprocessOptions options;
        options.captureOutput = capture;
        const SubprocessResult result = runSubprocess(shell, arguments, options);
        EXPECT_EQ(result.exitCode, 0) << (capture ? "captured: " : "not captured") << result.output;
        EXPECT_EQ(result.output, capture ? "end\n" : "");
    }
}

} // namespace
} // namespace ondaro
