#pragma once

// Encoded frames of silence in one audio format, for the stretch where an item's sound ends
// before its pictures: players take a hole in the audio PID for a break in the clock, so the
// sound is carried on to the pictures' end. One frame is encoded once and sent again and again:
// a frame of digital silence from an encoder past its priming decodes alike wherever it stands,
// and MP3 is encoded without a bit reservoir, so that no frame leans on the one before it.
//
// Times are on the 90 kHz clock, counted in samples from where the sound ended, so that 44.1 kHz
// does not drift.

#include "core/media/MediaFormat.h"
#include "core/media/TSMuxer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace ondaro {

class AudioSilence {
public:
    // No silence for a kind it cannot encode (DTS, none), a rate the codec does not take, or
    // channels outside 1 … 6.
    static std::unique_ptr<AudioSilence> make(TSMuxer::AudioKind kind, int sampleRate, int channels);

    // One frame, ready for the muxer (AAC with its ADTS header).
    std::span<const std::uint8_t> frame() const { return frame_; }
    int samplesPerFrame() const { return samplesPerFrame_; }
    int sampleRate() const { return sampleRate_; }

    // Frames of silence from `start90k` (where the sound ended) on, one call at a time.
    class Run {
    public:
        Run(const AudioSilence& silence, std::uint64_t start90k);
        // Hands `mux` each frame and its time until the sound ends within a frame before
        // `until90k`, at most `maxFrames` of them; true when it stopped at `maxFrames` with more
        // to go.
        bool fill(std::uint64_t until90k, std::size_t maxFrames,
                  const std::function<void(std::span<const std::uint8_t>, std::uint64_t)>& mux);
        // The time of the next frame: the end of the sound so far.
        std::uint64_t time() const;

    private:
        const AudioSilence& silence_;
        std::uint64_t start_;
        std::uint64_t frames_ = 0;
    };

    struct Token {};
    AudioSilence(Token, Bytes frame, int samplesPerFrame, int sampleRate);

private:
    Bytes frame_;
    int samplesPerFrame_;
    int sampleRate_;
};

} // namespace ondaro
