#pragma once

#include "core/common/Log.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace ondaro {

// Joins threads on a thread of its own, so that whoever lets go of a thread never waits for it to
// come back: a network thread that drops a body, a pump that hands in its own handle as it ends.
// Hand over only threads that have been told to stop (or are ending by themselves); the joiner
// waits for each in turn, and its destructor waits for every one it holds.
class DeferredJoiner {
public:
    // How long the destructor waits at most, and what it joins (for the log): the threads still
    // running then (stuck in a call that nothing wakes) are left to end with the process, with a
    // warning, rather than hold whoever destroys the joiner (the process's exit) without end.
    struct ExitBound {
        std::chrono::milliseconds limit;
        std::string what;
    };

    DeferredJoiner() = default;
    explicit DeferredJoiner(ExitBound bound)
        : bound_(std::move(bound)) {}
    DeferredJoiner(const DeferredJoiner&) = delete;
    DeferredJoiner& operator=(const DeferredJoiner&) = delete;

    ~DeferredJoiner() {
        {
            std::lock_guard guard(state_->lock);
            state_->stopping = true;
        }
        state_->wake.notify_all();
        if (!worker_.joinable()) {
            return;
        }
        if (bound_) {
            std::unique_lock guard(state_->lock);
            if (!state_->idle.wait_for(guard, bound_->limit, [this] { return state_->isIdle(); })) {
                const std::size_t left = state_->threads.size() + (state_->joining ? 1 : 0);
                // Those still queued are let go of now: behind a stuck one, a thread that ends
                // later would never be joined, and one never joined is a leak at the exit.
                for (auto& thread : state_->threads) {
                    thread.detach();
                }
                state_->threads.clear();
                guard.unlock();
                logger(logCategory::app)
                    ->warn("{} {} did not end within {} ms; left to end with the process", left, bound_->what,
                           bound_->limit.count());
                // It goes on joining the one in its hands, with the state it shares, should that
                // end after all.
                worker_.detach();
                return;
            }
        }
        worker_.join();
    }

    // Never blocks on `thread`. A thread without a handle is ignored.
    void adopt(std::thread thread) {
        if (!thread.joinable()) {
            return;
        }
        std::lock_guard guard(state_->lock);
        state_->threads.push_back(std::move(thread));
        if (!worker_.joinable()) {
            worker_ = std::thread([state = state_] { run(*state); });
        }
        state_->wake.notify_all();
    }

    // Returns once every thread handed over so far has been joined.
    void waitUntilIdle() {
        std::unique_lock guard(state_->lock);
        state_->idle.wait(guard, [this] { return state_->isIdle(); });
    }

private:
    struct State {
        bool isIdle() const { return threads.empty() && !joining; }

        std::mutex lock;
        std::condition_variable wake;
        std::condition_variable idle;
        std::deque<std::thread> threads;
        bool joining = false;
        bool stopping = false;
    };

    static void run(State& state) {
        std::unique_lock guard(state.lock);
        for (;;) {
            state.wake.wait(guard, [&] { return state.stopping || !state.threads.empty(); });
            if (state.threads.empty()) {
                return; // stopping, and nothing left to join
            }
            auto thread = std::move(state.threads.front());
            state.threads.pop_front();
            state.joining = true;
            guard.unlock();
            thread.join();
            guard.lock();
            state.joining = false;
            state.idle.notify_all();
        }
    }

    // Shared with the worker, which outlives the joiner when it is left to the process's end.
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::optional<ExitBound> bound_;
    std::thread worker_;
};

} // namespace ondaro
