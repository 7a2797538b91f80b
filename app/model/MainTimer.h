#pragma once

#include "app/model/MainExecutor.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace ondaro {

// Runs a job on the main executor every interval, from construction until `stop` or destruction.
// Its own thread only posts: the job always runs on the main thread. Once `stop` returns, the job
// is never called again, not even by a post already queued. A firing that finds the previous one
// still queued is skipped, so a busy main thread does not pile up work.
//
// Threading: construct, stop and destroy on the main thread (stop waits for the timer thread).
class MainTimer {
public:
    using Interval = std::chrono::duration<double>;

    MainTimer(MainExecutor& main, Interval interval, std::function<void()> job);
    ~MainTimer();
    MainTimer(const MainTimer&) = delete;
    MainTimer& operator=(const MainTimer&) = delete;

    void stop();
    bool isRunning() const;

private:
    struct State;

    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace ondaro
