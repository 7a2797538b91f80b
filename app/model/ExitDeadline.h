#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ondaro {

// A bound on the orderly end of a run. Armed when a stop is asked for, it ends the process with
// the status the run would have returned should the run not have come to its end within the
// limit, after logging which step of the stop was still going on and killing every child still
// running (ChildProcesses): a thread stuck in a call that nothing wakes (a listing of a folder on
// a hung file system, say) would otherwise hold a join, and with it the exit, without end. Letting
// the object go disarms it; a stop that comes through in time ends as it always did.
//
// Threading: arm, step and destruction on the run's thread; the countdown runs on its own.
class ExitDeadline {
public:
    // From the stop's request to the end of the run: far more than an orderly stop takes (the
    // tuner's connections get a second, its streams are cancelled, scans end early).
    static constexpr std::chrono::milliseconds defaultLimit{8000};

    ExitDeadline() = default;
    ~ExitDeadline();
    ExitDeadline(const ExitDeadline&) = delete;
    ExitDeadline& operator=(const ExitDeadline&) = delete;

    // Starts the countdown, once; `step` says what the stop does first, for the log.
    void arm(std::chrono::milliseconds limit, int status, std::string step);
    // What the stop does from now on.
    void step(std::string step);

private:
    struct State {
        std::mutex lock;
        std::condition_variable disarmed;
        bool done = false;
        std::string step;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread countdown_;
};

} // namespace ondaro
