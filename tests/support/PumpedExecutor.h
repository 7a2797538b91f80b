#pragma once

#include "app/model/MainExecutor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace ondaro::testing {

// A main executor that the test drives: jobs run only inside `runUntil`, `runPending` and `drain`,
// on the test's thread.
class PumpedExecutor final : public MainExecutor {
public:
    void post(std::function<void()> job) override {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

    // Runs jobs until `done` holds; false when `limit` passed first.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                if (!wake_.wait_until(lock, deadline, [&] { return !jobs_.empty(); })) {
                    return false;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
        return true;
    }

    // Runs the jobs queued now, and none that they post.
    void runPending() {
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lock(mutex_);
            jobs.swap(jobs_);
        }
        for (auto& job : jobs) {
            job();
        }
    }

    // Puts the queued jobs in the opposite order: results that arrive out of order.
    void reverseQueued() {
        std::lock_guard lock(mutex_);
        std::reverse(jobs_.begin(), jobs_.end());
    }

    std::size_t queued() {
        std::lock_guard lock(mutex_);
        return jobs_.size();
    }

    // Runs what is queued now and what that queues, until nothing is left for `quiet`.
    void drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                if (!wake_.wait_for(lock, quiet, [&] { return !jobs_.empty(); })) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
};

} // namespace ondaro::testing
