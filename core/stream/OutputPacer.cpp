/*
 * Maps a stream position to a moment on the steady clock, counted from an anchor that is set once
 * and also freezes the burst.
 */
#include "core/stream/OutputPacer.h"

#include <cmath>

namespace ondaro {

OutputPacer::OutputPacer(double burstSeconds, double rate)
    : burstSeconds_(std::isfinite(burstSeconds) && burstSeconds > 0 ? burstSeconds : 0)
    , rate_(std::isfinite(rate) && rate > 0 ? rate : 1.0) {}

void OutputPacer::allowBurst(double seconds) {
    if (!anchor_) {
        burstSeconds_ = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
    }
}

void OutputPacer::anchor(Clock::time_point now) {
    if (!anchor_) {
        anchor_ = now;
    }
}

std::optional<OutputPacer::Clock::time_point> OutputPacer::dueTime(double streamSeconds) const {
    if (!anchor_) {
        return std::nullopt;
    }
    // At rate 1 with a burst of 1, second 5 is due 4 s after the anchor, and second 0 is due 1 s
    // before it.
    const auto offset = std::chrono::duration<double>(streamSeconds / rate_ - burstSeconds_);
    return *anchor_ + std::chrono::duration_cast<Clock::duration>(offset);
}

double OutputPacer::secondsAhead(double streamSeconds, Clock::time_point now) const {
    const auto due = dueTime(streamSeconds);
    return due ? std::chrono::duration<double>(*due - now).count() : 0.0;
}

} // namespace ondaro
