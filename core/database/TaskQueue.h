/*
 * Runs posted jobs on worker threads that share one deque guarded by a mutex. post() appends a job
 * and wakes one worker, which takes the front job and runs it with the mutex released. The
 * destructor sets stopping_, wakes all workers and joins them.
 */
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ondaro {

// A fixed set of threads running jobs in submission order; drains its queue before it is
// destroyed.
class TaskQueue {
public:
    explicit TaskQueue(int threads) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { loop(); });
        }
    }
    ~TaskQueue() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) {
            t.join();
        }
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                // An empty deque gets past the wait only when stopping_ is set, so jobs already
                // queued still run.
                if (jobs_.empty()) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs unlocked, so jobs can overlap and may call post() themselves.
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace ondaro
