#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ondaro {

// Joins threads on a thread of its own, so that whoever lets go of a thread never waits for it to
// come back: a network thread that drops a body, a pump that hands in its own handle as it ends.
// Hand over only threads that have been told to stop (or are ending by themselves); the joiner
// waits for each in turn, and its destructor waits for every one it holds.
class DeferredJoiner {
public:
    DeferredJoiner() = default;
    DeferredJoiner(const DeferredJoiner&) = delete;
    DeferredJoiner& operator=(const DeferredJoiner&) = delete;

    ~DeferredJoiner() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (worker_.joinable()) {
            worker_.join();
        }
    }

    // Never blocks on `thread`. A thread without a handle is ignored.
    void adopt(std::thread thread) {
        if (!thread.joinable()) {
            return;
        }
        std::lock_guard guard(lock_);
        threads_.push_back(std::move(thread));
        if (!worker_.joinable()) {
            worker_ = std::thread([this] { run(); });
        }
        wake_.notify_all();
    }

    // Returns once every thread handed over so far has been joined.
    void waitUntilIdle() {
        std::unique_lock guard(lock_);
        idle_.wait(guard, [this] { return threads_.empty() && !joining_; });
    }

private:
    void run() {
        std::unique_lock guard(lock_);
        for (;;) {
            wake_.wait(guard, [this] { return stopping_ || !threads_.empty(); });
            if (threads_.empty()) {
                return; // stopping, and nothing left to join
            }
            auto thread = std::move(threads_.front());
            threads_.pop_front();
            joining_ = true;
            guard.unlock();
            thread.join();
            guard.lock();
            joining_ = false;
            idle_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::thread> threads_;
    bool joining_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace ondaro
