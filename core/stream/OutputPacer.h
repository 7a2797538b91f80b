#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace ondaro {

// Keeps a stream's output at most a burst ahead of the wall clock. The output has a time of its own,
// in seconds from zero at the anchor (when its first part went out); the part that reaches stream
// time s is due at anchor + s / rate − burst. Every paced source asks it: the native item and slate
// streamers with the stream time they have written, the ffmpeg source with the PCRs it reads.
class OutputPacer {
public:
    using Clock = std::chrono::steady_clock;

    // A rate that is not a positive number is 1; a burst that is not a positive number is 0.
    OutputPacer(double burstSeconds, double rate = 1.0);

    // Sets the anchor; later calls keep the first.
    void anchor(Clock::time_point now);
    bool anchored() const { return anchor_.has_value(); }

    // When output reaching `streamSeconds` may go out; none before the anchor.
    std::optional<Clock::time_point> dueTime(double streamSeconds) const;
    // Seconds from `now` until then; zero or less when it may go at once, and before the anchor.
    double secondsAhead(double streamSeconds, Clock::time_point now) const;

    double burstSeconds() const { return burstSeconds_; }
    // Before the anchor: the burst of a source made ahead of its turn, known only as it starts
    // (not a positive number: none). Once anchored, the schedule stays as it began.
    void allowBurst(double seconds);

    // Waits on `wake` under `lock` while output reaching `streamSeconds`, plus `marginSeconds`,
    // is not yet due: at most a second at a time, and once only unless `untilDue`. `stop` ends
    // the wait at once (it is checked under `lock`). Returns how many waits it made.
    template <typename Now, typename Stop>
    int waitUntilDue(double streamSeconds, double marginSeconds, bool untilDue, Now now, std::mutex& lock,
                     std::condition_variable& wake, Stop stop) const {
        for (int waits = 0;; ++waits) {
            const double ahead = secondsAhead(streamSeconds, now()) + marginSeconds;
            if (ahead <= 0.01 || stop()) {
                return waits;
            }
            std::unique_lock guard(lock);
            if (wake.wait_for(guard, std::chrono::duration<double>(std::min(ahead, 1.0)), stop) ||
                !untilDue) {
                return waits + 1;
            }
        }
    }

private:
    double burstSeconds_;
    double rate_;
    std::optional<Clock::time_point> anchor_;
};

} // namespace ondaro
