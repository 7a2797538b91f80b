#pragma once

#include "core/media/AudioSilence.h"
#include "core/media/Bitstream.h"
#include "core/media/DTSWindow.h"
#include "core/media/H264Encoder.h"
#include "core/media/MKVAudioTranscoder.h"
#include "core/media/MKVDemuxer.h"
#include "core/media/TSMuxer.h"
#include "core/media/VideoDecoder.h"
#include "core/stream/OutputPacer.h"
#include "core/stream/StreamChunkSource.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace ondaro {

// Plays one Matroska or WebM item without ffmpeg. H.264 and HEVC video pass through, rewritten to
// Annex B, with decode times from a reorder window (the file has none); AV1 is decoded and
// re-encoded to H.264 where the machine decodes it in hardware. AAC, MP3 and AC-3/E-AC-3 pass
// through; FLAC, Opus, integer PCM and DTS are encoded to AAC. A station that keeps one codec for
// its whole stream may force the video to H.264 and the audio to AAC. The output is multiplexed by
// a muxer of its own whose clock starts at 9000 ticks at the first video key frame, and paced to
// real time after the burst the engine allows. The file is opened by the first nextChunk().
class MKVStreamer final : public StreamChunkSource {
public:
    using Clock = OutputPacer::Clock;

    // Why an item cannot be played; shown by its case name, e.g. "unsupportedVideo(V_VP9)".
    class StreamerError : public StreamError {
    public:
        enum class Kind { unsupportedVideo, unreadable };
        StreamerError(Kind kind, std::string detail);
        Kind kind() const { return kind_; }
        const std::string& detail() const { return detail_; }

    private:
        Kind kind_;
        std::string detail_;
    };

    struct Options {
        bool paced = true;
        // How far ahead of real time the output may run: the whole startup burst for the first
        // item of a stream, less for one opened while the stream is already ahead.
        double burst = 3.0;
        // The station keeps H.264 video: other video (HEVC) is re-encoded.
        bool forceTranscode = false;
        // The station keeps AAC audio: audio that would pass through as another codec is encoded.
        bool forceAudioTranscode = false;
        // Blocks one nextChunk() reads at most; past them it returns what it has, possibly an
        // empty chunk ("nothing yet"), so that a long stretch without output (skipping to a key
        // frame, tracks that are not played) never holds the caller.
        std::size_t maxBlocksPerCall = 4096;
        // The pacing clock; steady_clock when empty. Waits are real time whatever it says.
        std::function<Clock::time_point()> now;
    };

    static constexpr std::uint64_t outputOrigin = 9000; // output time of the first key frame
    static constexpr double startupBurst = 3.0;
    static constexpr double chunkDuration = 0.35; // output seconds gathered into a chunk
    // The engine plays slate after an item that ends more than the burst before its slot does;
    // the item's end is held until it is this far inside the burst, so it is never taken for one.
    static constexpr double endMargin = 0.25;
    // An offset of this or less starts at the beginning; a key frame this far before the offset
    // may start the output.
    static constexpr double startTolerance = 1.0;
    static constexpr std::int64_t windowDepth = 8;
    static constexpr std::int64_t videoBitRate = 6'000'000;

    MKVStreamer(std::filesystem::path url, double startOffset, Options options);
    MKVStreamer(std::filesystem::path url, double startOffset)
        : MKVStreamer(std::move(url), startOffset, Options{}) {}
    ~MKVStreamer() override;
    MKVStreamer(const MKVStreamer&) = delete;
    MKVStreamer& operator=(const MKVStreamer&) = delete;

    // Throws StreamerError, the demuxer's errors (a file that is not Matroska, a malformed block)
    // and the encoder's creation error.
    std::optional<Chunk> nextChunk() override;
    // Stops a read, a seek or a pacing wait at once; the reading thread lets everything go.
    void cancel() override;
    std::optional<TSMuxer::ProgramVersion> programVersion() const override { return program_; }
    void followProgram(const TSMuxer::ProgramVersion& previous) override { previousProgram_ = previous; }
    std::optional<StreamFormat> streamFormat() const override;
    // Audio whose rate or channels differ from the tune's is transcoded to AAC in the tune's.
    void matchFormat(const StreamFormat& format) override { tuneFormat_ = format; }
    bool convertsAudioFormat() const override { return convertsAudioFormat_; }

    // What opening decided; for tests and the slot's detail.
    bool isPrepared() const { return prepared_; }
    TSMuxer::VideoKind videoKind() const { return videoKind_; }
    TSMuxer::AudioKind audioKind() const { return audioKind_; }
    std::uint64_t videoTrackNumber() const { return videoTrackNumber_; }
    std::optional<std::uint64_t> audioTrackNumber() const { return audioTrackNumber_; }
    int audioSampleRate() const { return audioSampleRate_; }
    int audioChannels() const { return audioChannels_; }
    bool transcodesVideo() const { return transcodesVideo_; }
    bool transcodesAudio() const { return transcodesAudio_; }
    // File time of the key frame the output starts with; none before it is found.
    std::optional<double> startSeconds() const {
        return baseClock_ ? std::optional(static_cast<double>(*baseClock_) / 90000.0) : std::nullopt;
    }
    // Seconds of output written so far, from the stream's origin.
    double outputSeconds() const { return static_cast<double>(maxOutputClock_ - outputOrigin) / 90000.0; }
    // How often pacing has waited so far; read from any thread.
    std::uint64_t pacingWaits() const { return pacingWaits_; }

private:
    void prepare();
    void chooseAudio(const MKVDemuxer& demuxer);
    void handleBlock(const MKVDemuxer::Block& block, Chunk& out);
    bool startsOutput(const MKVDemuxer::Block& block);
    void passVideo(const MKVDemuxer::Block& block, Chunk& out);
    void transcodeVideo(const MKVDemuxer::Block& block, Chunk& out);
    void encodePicture(const VideoFrame& picture);
    void drainEncodedVideo(Chunk& out);
    void flushTranscodedVideo(Chunk& out);
    // `taken`: the window's ascending presentation time for a passed-through frame; none for an
    // encoded one, whose decode time is its presentation time.
    void muxVideo(const DTSWindow::Emission& emission, std::optional<std::uint64_t> taken, Chunk& out);
    std::int64_t videoFrameTicks(std::uint64_t taken) const;
    void handleAudio(const MKVDemuxer::Block& block, Chunk& out);
    void finishVideo(Chunk& out);
    // After the last block: carries the sound on with silence to the pictures' end, at most
    // `maxFrames` frames a call; true when more is left.
    bool fillSilence(std::size_t maxFrames, Chunk& out);
    std::uint64_t outputClock(std::uint64_t filePTS) const;
    void raiseMaxClock(std::uint64_t clock) { maxOutputClock_ = std::max(maxOutputClock_, clock); }
    // Waits so that the output stays at most the burst ahead of real time: at most a second for an
    // ordinary chunk, and for the item's end until it is endMargin inside the burst.
    void pace(bool itemEnded);
    Clock::time_point now() const;
    // Lets go of the file and the codecs; only on the reading thread.
    void release();

    const std::filesystem::path url_;
    const double startOffset_;
    const Options options_;
    OutputPacer pacer_;

    // Touched by the reading thread only.
    std::unique_ptr<MKVDemuxer> demuxer_;
    std::optional<TSMuxer> muxer_;
    std::optional<TSMuxer::ProgramVersion> previousProgram_;
    std::optional<TSMuxer::ProgramVersion> program_;
    std::optional<StreamFormat> tuneFormat_;
    bool convertsAudioFormat_ = false; // the item's audio is encoded in the tune's format
    double videoFrameRate_ = 0;
    bool prepared_ = false;
    bool transcodesVideo_ = false;
    bool transcodesAudio_ = false;
    std::uint64_t videoTrackNumber_ = 0;
    std::optional<std::uint64_t> audioTrackNumber_;
    TSMuxer::VideoKind videoKind_ = TSMuxer::VideoKind::h264;
    TSMuxer::AudioKind audioKind_ = TSMuxer::AudioKind::none;
    std::optional<ParameterSetBundle> videoParams_;
    int audioSampleRate_ = 48000;
    int audioChannels_ = 2;
    std::unique_ptr<VideoDecoder> videoDecoder_;
    std::unique_ptr<H264Encoder> videoEncoder_;
    std::shared_ptr<const MediaFormat> videoFormat_;
    std::unique_ptr<MKVAudioTranscoder> audioTranscoder_;
    DTSWindow videoWindow_{windowDepth};
    // How far passed-through decode times run behind the ascending presentation times (90 kHz).
    std::optional<std::int64_t> reorderDelay_;
    std::optional<std::uint64_t> baseClock_; // file pts of the first key frame sent
    bool sawFirstKeyframe_ = false;
    // The last key frame passed over for lying too far before the offset; when no later one
    // comes, the output starts there instead of not at all.
    std::optional<std::uint64_t> passedKeyframe_;
    bool startFromPassedKeyframe_ = false;
    std::uint64_t maxOutputClock_ = outputOrigin;
    // Audio blocks read before the first key frame; those from its time on go out after it.
    std::deque<MKVDemuxer::Block> earlyAudio_;
    std::size_t earlyAudioBytes_ = 0;
    static constexpr std::size_t maxEarlyAudioBlocks = 64;
    static constexpr std::size_t maxEarlyAudioBytes = 4u << 20;
    std::optional<std::uint64_t> lastVideoDTS_;
    // Output clock of the end of the sound and of the pictures sent; a sound that ends first is
    // made up to the pictures with silence once the file has no more blocks.
    std::optional<std::uint64_t> audioEnd_;
    std::optional<std::uint64_t> videoStart_;
    std::uint64_t videoEnd_ = 0;
    bool blocksEnded_ = false;
    std::unique_ptr<AudioSilence> silence_;
    std::optional<AudioSilence::Run> silenceRun_;

    std::mutex lock_;
    std::condition_variable wake_;
    std::stop_source stop_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<std::uint64_t> pacingWaits_{0};
};

} // namespace ondaro
