#pragma once

#include <chrono>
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

private:
    double burstSeconds_;
    double rate_;
    std::optional<Clock::time_point> anchor_;
};

} // namespace ondaro
