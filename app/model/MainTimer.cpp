#include "app/model/MainTimer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace ondaro {

// Shared with the posted jobs, which may run after the timer itself is gone.
struct MainTimer::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false; // guarded by mutex
    bool queued = false;  // a post is waiting to run; guarded by mutex
    std::function<void()> job;
};

MainTimer::MainTimer(MainExecutor& main, Interval interval, std::function<void()> job)
    : state_(std::make_shared<State>()) {
    state_->job = std::move(job);
    // A zero or negative interval would spin the timer thread.
    const auto period = std::max(std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval),
                                 std::chrono::steady_clock::duration(std::chrono::milliseconds(1)));
    thread_ = std::thread([&main, state = state_, period] {
        auto next = std::chrono::steady_clock::now() + period;
        std::unique_lock lock(state->mutex);
        while (!state->wake.wait_until(lock, next, [&] { return state->stopped; })) {
            // Fixed steps, so the rate does not drift with the time each post takes.
            next += period;
            if (const auto now = std::chrono::steady_clock::now(); next < now) {
                next = now + period;
            }
            if (state->queued) {
                continue;
            }
            state->queued = true;
            // Posted without the lock: an executor may take its own locks in `post`.
            lock.unlock();
            main.post([state] {
                {
                    std::lock_guard guard(state->mutex);
                    state->queued = false;
                    if (state->stopped) {
                        return;
                    }
                }
                state->job();
            });
            lock.lock();
        }
    });
}

MainTimer::~MainTimer() {
    stop();
}

void MainTimer::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
    }
    state_->wake.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool MainTimer::isRunning() const {
    std::lock_guard lock(state_->mutex);
    return !state_->stopped;
}

} // namespace ondaro
