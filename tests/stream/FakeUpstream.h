#pragma once

// An upstream the tests feed by hand, for the shared hub and the bodies of its viewers.

#include "core/stream/SharedUpstreamHub.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace ondaro {

// An upstream relay fed by the test: blocks come out in order; `end()` ends it, `fail()` makes
// its next read throw, and `cancel` ends a pending read.
class FakeUpstream : public std::enable_shared_from_this<FakeUpstream> {
public:
    void push(Chunk block) { add(Item{std::move(block), false}); }
    void end() { add(Item{std::nullopt, false}); }
    void fail() { add(Item{std::nullopt, true}); }

    SharedUpstreamHub::Upstream upstream() {
        auto self = shared_from_this();
        return {[self] { return self->next(); },
                [self] {
                    ++self->cancels;
                    {
                        std::lock_guard guard(self->lock);
                        self->cancelled = true;
                    }
                    self->wake.notify_all();
                }};
    }

    std::atomic<int> cancels{0};
    std::atomic<int> reads{0};

private:
    struct Item {
        std::optional<Chunk> block;
        bool fails;
    };

    void add(Item item) {
        {
            std::lock_guard guard(lock);
            items.push_back(std::move(item));
        }
        wake.notify_all();
    }

    std::optional<Chunk> next() {
        ++reads;
        std::unique_lock guard(lock);
        wake.wait(guard, [this] { return cancelled || !items.empty(); });
        if (cancelled) {
            return std::nullopt;
        }
        Item item = std::move(items.front());
        items.pop_front();
        if (item.fails) {
            throw std::runtime_error("boom");
        }
        return item.block;
    }

    std::mutex lock;
    std::condition_variable wake;
    std::deque<Item> items;
    bool cancelled = false;
};

// A TS packet of `pid` whose fifth byte is `marker`.
inline Chunk packet(std::uint16_t pid, std::uint8_t marker) {
    Chunk p(188, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<std::uint8_t>(0x40 | (pid >> 8));
    p[2] = static_cast<std::uint8_t>(pid & 0xFF);
    p[3] = 0x10;
    p[4] = marker;
    return p;
}

// Polls until `predicate` holds; false when it did not within `limit`.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

} // namespace ondaro
