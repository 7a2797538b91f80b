#pragma once

// A failure that can come many times a second while its cause lasts (no descriptor free, every
// connection busy, tunes refused one after the other) is logged at once, then at most once in an
// interval, with the count of those that went unlogged meanwhile: the log says what happens and how
// often, without a line for each.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace ondaro {

class ThrottledReport {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds defaultInterval{60};

    explicit ThrottledReport(Clock::duration interval = defaultInterval)
        : interval_(interval) {}

    // Counts `count` more failures. When they are to be logged now: how many went unlogged since
    // the last report (those are counted in the report's line); else nothing, and they are
    // counted for the next one. Any thread.
    std::optional<std::size_t> due(std::size_t count = 1) {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        if (last_ && now - *last_ < interval_) {
            unreported_ += count;
            return std::nullopt;
        }
        last_ = now;
        const std::size_t earlier = unreported_;
        unreported_ = 0;
        return earlier;
    }

private:
    const Clock::duration interval_;
    std::mutex mutex_;
    std::optional<Clock::time_point> last_;
    std::size_t unreported_ = 0;
};

} // namespace ondaro
