#pragma once

// Where a transport stream's own clock starts again or leaps (recordings joined end to end, an
// encoder restarted part-way), as every reader of a stream or a file tells it. All values are
// ticks of the 90 kHz clock, taken across the 33-bit wrap (mpegts::timestampStep).
//
// A PCR steps back a little where a muxer's clock is rounded, never as far as 0.1 s; it steps
// ahead at most as far as a muxer leaves between PCRs, a good deal less than 5 s. A PES decodes
// ahead of the clock by its muxer's delay (ffmpeg's 0.7 s, less than a second as a rule), and one
// that decodes more than a second before it would arrive after its time: neither lies on that
// clock. Nor does a PES whose decode time does not rise past its own PID's last one.

#include "core/media/MPEGTS.h"

#include <cstdint>

namespace ondaro::clockbreak {

// The most a PCR steps back from the one before and still runs on the same clock.
inline constexpr std::int64_t longestStepBack = static_cast<std::int64_t>(mpegts::CLOCK_HZ) / 10;
// The most a PCR steps ahead of the one before, or a PES decodes ahead of the clock.
inline constexpr std::int64_t longestStepAhead = 5 * static_cast<std::int64_t>(mpegts::CLOCK_HZ);
// The most a PES decodes before the clock.
inline constexpr std::int64_t longestLag = static_cast<std::int64_t>(mpegts::CLOCK_HZ);

// A step from one PCR to the next that starts a new stretch of the clock.
constexpr bool pcrBreaks(std::int64_t step) {
    return step < -longestStepBack || step > longestStepAhead;
}

// A PES whose decode time lies `lead` after the clock (negative: before) that lies off it.
constexpr bool pesBreaks(std::int64_t lead) {
    return lead < -longestLag || lead > longestStepAhead;
}

} // namespace ondaro::clockbreak
