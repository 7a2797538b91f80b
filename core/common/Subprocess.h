#pragma once

// Runs a helper program (ffprobe, ffmpeg) to completion: its standard output captured up to a cap,
// its standard error and input on the null device, and a deadline after which it is stopped. The
// child always runs in a process group of its own, so a stop reaches whatever it started too,
// and it is always reaped before the call returns.
//
// Threading: any number of calls may run at once, on any threads; each blocks its caller.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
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

// Starts `executable` (a path, not searched on PATH) with `arguments` (without the program name)
// and waits for it as `options` say. Never throws for the child's sake; a child that cannot be
// started gives a result that is not `started`.
SubprocessResult runSubprocess(const std::filesystem::path& executable,
                               const std::vector<std::string>& arguments,
                               const SubprocessOptions& options = {});

} // namespace ondaro
