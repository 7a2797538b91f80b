#pragma once

#include "core/media/AudioSilence.h"
#include "core/media/H264StillPicture.h"
#include "core/media/TSMuxer.h"
#include "core/media/VideoFrame.h"
#include "core/stream/OutputPacer.h"
#include "core/stream/StreamChunkSource.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace ondaro {

// The bars picture (NativeSlateStreamer::barsPicture) encoded as a still picture of a frame
// length, for every slate (the native one and ffmpeg's): encoded once per size and frame rate and
// kept for the slates that follow (the few sizes and rates used last). Held by whoever makes the
// slates of many streams (the engine's source factory) and by each native slate that reads it, so
// that it lives as long as any stream that uses it.
class BarsStills {
public:
    static constexpr std::size_t kept = 4;

    // None when the picture cannot be drawn; throws H264Encoder::EncoderError when it cannot be
    // encoded.
    std::shared_ptr<const H264StillPicture> still(StreamFormat::Size size, MediaTime frameDuration);

private:
    struct Kept {
        StreamFormat::Size size;
        MediaTime frameDuration;
        std::shared_ptr<const H264StillPicture> picture;
    };
    std::mutex lock_;
    std::deque<Kept> kept_; // the most recently used first
};

// Colour bars and stereo silence for gaps and failures when no ffmpeg is known: one picture of
// seven vertical bars, drawn once and encoded once as an H.264 key frame, followed ten times a
// second by frames that repeat it (H264StillPicture) and sent again every 2 s; silence encoded once
// as one AAC frame and sent again and again; multiplexed into MPEG-TS with a muxer of its own
// (timestamps start at 9000 ticks). Past its first picture a second of slate costs the muxing of a
// few kilobytes, whatever the pictures' size and rate. The slate ends after ⌊10 × duration⌋ frames and, when
// paced, keeps its output at most `burst` seconds (about one by default) ahead of the clock. Given a tune's
// format, it shows pictures of its size (1280x720 without one) that many frames a second instead, and its
// silence takes the tune's codec, sample rate and channels, so that a player changes nothing when
// the slate comes.
class NativeSlateStreamer final : public StreamChunkSource {
public:
    static constexpr std::int32_t fps = 10;
    static constexpr std::uint64_t startTime90k = 9000;
    static constexpr int framesPerBlock = 5;
    // A key frame at least this often, as every stream of ours has.
    static constexpr std::int64_t keyframeInterval90k = 2 * 90000;
    static constexpr double minimumDuration = 1; // seconds
    // Far beyond any slot; keeps the frame count and its timestamps within range.
    static constexpr double maximumDuration = 1e9;

    // Opens nothing; the encoders are made by the first nextChunk(). Without `stills` its picture
    // is encoded for it alone.
    explicit NativeSlateStreamer(double duration, bool paced = true,
                                 std::optional<StreamFormat> format = std::nullopt, double burst = 1,
                                 std::shared_ptr<BarsStills> stills = nullptr);
    ~NativeSlateStreamer() override;
    NativeSlateStreamer(const NativeSlateStreamer&) = delete;
    NativeSlateStreamer& operator=(const NativeSlateStreamer&) = delete;

    // Throws StreamError only when the picture cannot be encoded.
    std::optional<Chunk> nextChunk() override;
    // Marks the slate finished and wakes a read that is waiting for the clock.
    void cancel() override;
    std::optional<TSMuxer::ProgramVersion> programVersion() const override { return program_; }
    std::optional<StreamFormat> streamFormat() const override;
    void followProgram(const TSMuxer::ProgramVersion& previous) override { previousProgram_ = previous; }
    void allowBurst(double seconds) override { pacer_.allowBurst(seconds); }

    double duration() const { return duration_; }
    // One frame's length on the 90 kHz clock.
    std::int64_t frameTicks() const { return frameTicks_; }
    std::int64_t totalFrames() const { return totalFrames_; }
    bool isPrepared() const { return prepared_; }
    // The pictures' size (StreamFormat::slateSize of the tune's format).
    StreamFormat::Size pictureSize() const { return size_; }

    // Values below the minimum and values that are not a number become the minimum.
    static double clampedDuration(double seconds);

    // The bars picture every frame shows (video range, BT.709 colours): 75 % grey, yellow, cyan,
    // green, magenta, red, blue, each a seventh of the width wide.
    static VideoFrame barsPicture(StreamFormat::Size size = StreamFormat{}.slateSize());

private:
    using Clock = std::chrono::steady_clock;

    void prepare();
    void appendVideo(Chunk& out);
    void appendAudio(Chunk& out);
    // Waits until the output is at most the burst ahead of the clock, or until cancelled.
    void pace();
    void finish();

    const double duration_;
    const bool paced_;
    const std::optional<StreamFormat> format_;
    const StreamFormat::Size size_;
    const std::int64_t frameTicks_;
    const std::int64_t totalFrames_;
    const std::shared_ptr<BarsStills> stills_;

    // Touched by the reading thread only.
    std::int64_t frameIndex_ = 0;
    bool prepared_ = false;
    std::shared_ptr<const H264StillPicture> picture_;
    std::int64_t keyframeFrames_ = 1; // frames from one key frame to the next
    std::unique_ptr<AudioSilence> silence_;
    std::optional<AudioSilence::Run> silenceRun_;
    std::optional<StreamFormat> silenceFormat_; // the sound's codec, rate and channels
    std::optional<TSMuxer> muxer_;
    std::optional<TSMuxer::ProgramVersion> previousProgram_;
    std::optional<TSMuxer::ProgramVersion> program_;
    // The burst ahead of the clock at most.
    OutputPacer pacer_;

    std::mutex lock_;
    std::condition_variable wake_;
    std::atomic<bool> finished_{false};
};

} // namespace ondaro
