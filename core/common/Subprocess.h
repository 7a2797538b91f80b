#pragma once

// Runs a helper program (ffprobe, ffmpeg) to completion: its standard output captured up to a cap,
// its standard error and input on the null device, and a deadline after which it is stopped. The
// child always runs in a process group of its own, so a stop reaches whatever it started too,
// and it is always reaped before the call returns.
//
// Threading: any number of calls may run at once, on any threads; each blocks its caller.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace ondaro {

struct SubprocessOptions {
    // From the start; the child is then asked to stop (SIGTERM) and, after `stopGrace`, killed.
    std::chrono::milliseconds timeLimit{30000};
    std::chrono::milliseconds stopGrace{1000};
    // Standard output is read into the result when set, and goes to the null device otherwise.
    bool captureOutput = true;
    // More output than this stops the child: its output is then incomplete and of no use.
    std::size_t maxOutputBytes = 4u << 20;
    // A stop kills the child at once (its whole group), as a shutdown asks.
    std::stop_token stop;
};

struct SubprocessResult {
    bool started = false;
    // The exit code of a child that ended by itself; absent when a signal ended it.
    std::optional<int> exitCode;
    bool timedOut = false;
    bool outputOverflowed = false;
    std::string output;

    // Started, ended by itself with code 0, in time and with all its output.
    bool succeeded() const { return started && exitCode == 0 && !timedOut && !outputOverflowed; }
};

// Every child of this process (ffprobe, ffmpeg) is listed from its start until it is reaped, so
// that none outlives the process however the process ends: a run that stops kills what is left,
// and so does an exit that cannot wait for the run's end (ExitDeadline). Whoever starts a child
// adds it, and reaps it through reap(), never with waitpid() of its own: a child is signalled only
// while it is unreaped, so its number can never be another process's by then.
class ChildProcesses {
public:
    // `ownGroup`: the child leads a process group of its own, which a kill reaches as a whole.
    static void add(pid_t pid, bool ownGroup);
    // waitpid(pid, status, options), the child's listing ending with its reaping.
    static pid_t reap(pid_t pid, int* status, int options);
    // SIGKILL to every child listed (to its group, where it leads one); how many. Never blocks.
    static std::size_t killAll() noexcept;
};

// Starts `executable` (a path, not searched on PATH) with `arguments` (without the program name)
// and waits for it as `options` say. Never throws for the child's sake; a child that cannot be
// started gives a result that is not `started`.
SubprocessResult runSubprocess(const std::filesystem::path& executable,
                               const std::vector<std::string>& arguments,
                               const SubprocessOptions& options = {});

} // namespace ondaro
