#pragma once

#include "core/media/AACEncoder.h"
#include "core/media/AudioSilence.h"
#include "core/media/H264Encoder.h"
#include "core/media/TSMuxer.h"
#include "core/media/VideoFrame.h"
#include "core/stream/OutputPacer.h"
#include "core/stream/StreamChunkSource.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace ondaro {

// Colour bars and stereo silence for gaps and failures when no ffmpeg is known: one picture of
// seven vertical bars, drawn once into an NV12 frame and encoded ten times a second with x264,
// silent AAC, multiplexed into MPEG-TS with a muxer of its own (timestamps start at 9000 ticks).
// The slate ends after ⌊10 × duration⌋ frames and, when paced, keeps its output at most `burst`
// seconds (about one by default) ahead of the clock. Given a tune's format, it shows pictures of
// its size (1280x720 without one) that many frames a second instead, and its silence takes the
// tune's codec, sample rate and channels, so that a player changes nothing when the slate comes:
// AAC from the encoder, any other codec as one frame of silence sent again and again.
class NativeSlateStreamer final : public StreamChunkSource {
public:
    static constexpr std::int32_t fps = 10;
    static constexpr std::int64_t videoBitRate = 1'500'000;
    static constexpr int audioSampleRate = 48000;
    static constexpr std::uint32_t audioChannels = 2;
    static constexpr std::uint64_t startTime90k = 9000;
    static constexpr int framesPerBlock = 5;
    static constexpr double minimumDuration = 1; // seconds
    // Far beyond any slot; keeps the frame count and its timestamps within range.
    static constexpr double maximumDuration = 1e9;

    // Opens nothing; the encoders are made by the first nextChunk().
    explicit NativeSlateStreamer(double duration, bool paced = true,
                                 std::optional<StreamFormat> format = std::nullopt, double burst = 1);
    ~NativeSlateStreamer() override;
    NativeSlateStreamer(const NativeSlateStreamer&) = delete;
    NativeSlateStreamer& operator=(const NativeSlateStreamer&) = delete;

    // Throws StreamError only when the video encoder cannot be made.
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

    // Touched by the reading thread only.
    std::int64_t frameIndex_ = 0;
    bool prepared_ = false;
    std::optional<VideoFrame> picture_;
    std::unique_ptr<H264Encoder> encoder_;
    std::unique_ptr<AACEncoder> audioEncoder_;
    std::unique_ptr<AudioSilence> silence_; // a tune whose sound is not AAC
    std::optional<AudioSilence::Run> silenceRun_;
    std::optional<TSMuxer> muxer_;
    std::optional<TSMuxer::ProgramVersion> previousProgram_;
    std::optional<TSMuxer::ProgramVersion> program_;
    // Silence fed so far, and the times of the packets that came out of the encoder.
    std::optional<AACEncoder::PacketClock> audioInputClock_;
    std::optional<AACEncoder::PacketClock> audioOutputClock_;
    // The burst ahead of the clock at most.
    OutputPacer pacer_;

    std::mutex lock_;
    std::condition_variable wake_;
    std::atomic<bool> finished_{false};
};

} // namespace ondaro
