#pragma once

#include "core/media/AACEncoder.h"
#include "core/media/TSMuxer.h"
#include "core/media/VideoFrame.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace ondaro {

using Chunk = std::vector<std::uint8_t>;

// Seconds: an item that ends no further than this before its slot is followed at once by what
// plays at the slot's end; one that ends earlier, by slate for the rest. So too an item opened
// part-way whose key frame lies further back than what is left of its slot: with no more than
// this left, it has nothing left to play and the next item comes at once; with more, it plays
// from that key frame for what is left, so that pictures fill the slot rather than bars.
inline constexpr double earlyEndThreshold = 3;

// What one tune's pictures and sound are made of: a tune keeps the format its first source put
// out, because players reopen their audio output (or restart a decoder) when the sample rate or
// the channel layout changes, and pace a slate's pictures by its frame rate. Silence (a slate's,
// or an item's without sound of its own) takes the tune's audio codec too, so that the audio PID
// and the program table stay what they were from the tune's first byte to its last.
struct StreamFormat {
    double frameRate = 25;
    int sampleRate = 48000;
    int channels = 2;
    TSMuxer::AudioKind audio = TSMuxer::AudioKind::aacADTS;
    // The pictures' size: a slate of another size than the items' makes players reopen their
    // video output.
    int width = defaultWidth;
    int height = defaultHeight;
    bool operator==(const StreamFormat&) const = default;

    static constexpr int defaultWidth = 1280;
    static constexpr int defaultHeight = 720;
    // The smallest picture side a slate is drawn at.
    static constexpr int minimumSide = 16;

    struct Size {
        int width;
        int height;
        bool operator==(const Size&) const = default;
    };
    // The size a slate of this format is drawn at: the format's, made even for 4:2:0 pictures, or
    // the default where either side lies outside what the encoders take.
    Size slateSize() const {
        const auto fits = [](int side) { return side >= minimumSide && side <= VideoFrame::maxDimension; };
        if (!fits(width) || !fits(height)) {
            return {defaultWidth, defaultHeight};
        }
        return {width / 2 * 2, height / 2 * 2};
    }

    // Whether audio of this rate and channel count must be converted to join a tune of `tune`:
    // only where the tune's own audio is one AAC carries (a tune of 5.1 AC-3 converts nothing).
    static bool convertsAudio(int sampleRate, int channels, const std::optional<StreamFormat>& tune) {
        if (!tune || tune->channels < 1 || tune->channels > 2 ||
            AACEncoder::outputSampleRateFor(tune->sampleRate) != tune->sampleRate) {
            return false;
        }
        return sampleRate != tune->sampleRate || channels != tune->channels;
    }
};

// A failure of a chunk source; the engine turns it into slate and does not look at the text.
class StreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One producer of MPEG-TS bytes for one programme item (or one stretch of slate).
//
// `nextChunk()` blocks the calling thread (never a network thread) until the next block is ready
// and paces itself: it returns an empty block when nothing is ready yet, none when the item is
// finished, and throws StreamError on failure. It is called by one thread at a time.
// `cancel()` may be called from any thread, more than once, also while `nextChunk()` or `open()`
// blocks on another thread; afterwards `nextChunk()` returns none (or throws) promptly and
// everything the source holds (a child process, a file) is released.
//
// `open()` is the one step a source may take on another thread than the reading one: the thread
// that makes it ahead of its turn, before handing it on (under a lock, so that what it did is seen
// by the reader). It is called at most once, before anything else but `cancel()`.
class StreamChunkSource {
public:
    virtual ~StreamChunkSource() = default;
    virtual std::optional<Chunk> nextChunk() = 0;
    virtual void cancel() = 0;

    // For a source made ahead of its turn: opens what it reads (its file, and its container's
    // headers), so that a file that cannot be read or does not answer fails the making, before its
    // turn, rather than stall the stream then. It blocks and throws as `nextChunk()` would. What
    // the tune decides (`followProgram`, `matchFormat`, `allowBurst`) is still set up at the first
    // chunk. A source that was not opened so opens at its first `nextChunk()`; one whose opening
    // threw is not read.
    virtual void open() {}

    // For a source that muxes in-process: the program it announced (none before its muxer exists,
    // and for sources such as ffmpeg whose PMT is not ours). Asked on the reading thread only.
    virtual std::optional<TSMuxer::ProgramVersion> programVersion() const { return std::nullopt; }
    // Before the first chunk: the program the same output carried before this source, so that a
    // change of stream types is announced with a new PMT version.
    virtual void followProgram(const TSMuxer::ProgramVersion& previous) { (void)previous; }
    // For a source that knows it: the format it put out (none before its first chunk).
    virtual std::optional<StreamFormat> streamFormat() const { return std::nullopt; }
    // Before the first chunk: the format of the tune, for a source that can convert its audio
    // (resampling, remixing and encoding it to AAC) where the item's own differs.
    virtual void matchFormat(const StreamFormat& format) { (void)format; }
    // After its first chunk: whether the source converts its item's audio to the tune's format
    // (the one `matchFormat` gave) because the item's own sample rate or channels differ.
    virtual bool convertsAudioFormat() const { return false; }
    // Before the first chunk: how far ahead of real time the source may run, for a source made
    // ahead of its turn, whose burst is known only as it starts. A source that paces itself by
    // no burst of its own ignores it.
    virtual void allowBurst(double seconds) { (void)seconds; }
    // After it returned none without a byte: true when that is because it was opened at or past
    // its item's end, so that nothing was left to send. The item ended, as one that played to
    // its end does; a source that gives nothing otherwise has failed.
    virtual bool endedWithNothingLeft() const { return false; }
};

} // namespace ondaro
