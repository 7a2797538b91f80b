#pragma once

// The header of one frame of compressed sound as a transport stream carries it in a PES: ADTS
// (AAC), MPEG audio Layer III, AC-3 or E-AC-3. What it tells: the frame's length in bytes, header
// included, its samples and its sample rate, so that a run of frames can be walked and timed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ondaro {

struct AudioFrameHeader {
    std::size_t length = 0; // bytes, header included; never 0
    std::int64_t samples = 0;
    int sampleRate = 0;

    // Its length on the 90 kHz clock, rounded down.
    std::int64_t ticks() const;

    // The header at the start of `bytes`; none where no such header starts there, or one that
    // gives no length, samples or rate. The frame may run past the end of `bytes`.
    static std::optional<AudioFrameHeader> at(std::span<const std::uint8_t> bytes);
};

} // namespace ondaro
