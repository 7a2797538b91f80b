#pragma once

// Cuts a byte stream of MPEG audio Layer III (MPEG-1, MPEG-2 and MPEG-2.5) into whole frames,
// whatever the boundaries of the pieces it is given. A frame opens with a 4-byte header:
//   frame sync (11 one-bits), version (2: 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5, 1 reserved),
//   layer (2: 1 is Layer III), protection bit, bit-rate index (4), sampling-rate index (2),
//   padding bit, private bit, then channel mode and the rest, not read here.
// Bytes that do not decode as Layer III (Layer I and II included) are dropped as noise.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ondaro {

class MP3Reframer {
public:
    using Bytes = std::vector<std::uint8_t>;

    struct FrameHeader {
        int samplesPerFrame = 0;     // 1152 for MPEG-1, 576 for MPEG-2 and MPEG-2.5
        int sampleRate = 0;          // Hz
        int bitRate = 0;             // bit/s
        std::size_t frameLength = 0; // bytes, header included

        // The Layer III header in the first four bytes; absent when fewer are given or it is
        // not a valid Layer III header (free-format and bad bit rates included).
        static std::optional<FrameHeader> decode(std::span<const std::uint8_t> bytes);
    };

    explicit MP3Reframer(int samplesPerFrame = 1152, int sampleRate = 0)
        : samplesPerFrame_(samplesPerFrame)
        , sampleRate_(sampleRate) {}

    void append(std::span<const std::uint8_t> bytes);

    // The next complete frame, header included, or absent until more bytes arrive. Call it again
    // after each append until it gives nothing.
    std::optional<Bytes> nextFrame();

    // The sample count of the frame returned last (the constructor's value before the first).
    int samplesPerFrame() const { return samplesPerFrame_; }
    // The sample rate in the header of the frame returned last (the constructor's value before the
    // first): a frame's duration comes from its own header, whatever a container says.
    int sampleRate() const { return sampleRate_; }

    // Bytes received and not yet returned or dropped.
    std::span<const std::uint8_t> buffered() const { return std::span(buffer_).subspan(start_); }

private:
    void discard(std::size_t n) { start_ += n; }

    // Consumed bytes stay in front of start_ until the next append moves the rest down, so that
    // taking a frame out copies only the frame.
    Bytes buffer_;
    std::size_t start_ = 0;
    int samplesPerFrame_;
    int sampleRate_;
};

} // namespace ondaro
