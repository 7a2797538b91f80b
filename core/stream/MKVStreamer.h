#pragma once

#include "core/media/AudioSilence.h"
#include "core/media/Bitstream.h"
#include "core/media/DTSWindow.h"
#include "core/media/H264Encoder.h"
#include "core/media/MKVAudioTranscoder.h"
#include "core/media/MKVDemuxer.h"
#include "core/media/TSMuxer.h"
#include "core/media/VideoDecoder.h"
#include "core/stream/FileStreamerFrame.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace ondaro {

// Plays one Matroska or WebM item without ffmpeg. H.264 and HEVC video pass through, rewritten to
// Annex B, with decode times from a reorder window (the file has none); AV1 is decoded and
// re-encoded to H.264 where the machine decodes it in hardware. AAC, MP3 and AC-3/E-AC-3 pass
// through; FLAC, Opus, integer PCM and DTS are encoded to AAC; an item without any of them carries
// silence in the tune's format. A station that keeps one codec for its whole stream may force the
// video to H.264 and the audio to AAC. The output is multiplexed by
// a muxer of its own whose clock starts at 9000 ticks at the first video key frame, and paced to
// real time after the burst the engine allows. The file is opened, and its headers read, by open()
// or the first nextChunk().
class MKVStreamer final : public FileStreamerFrame {
public:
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

    struct Options : FileStreamerFrame::Options {
        // The station keeps H.264 video: other video (HEVC) is re-encoded.
        bool forceTranscode = false;
        // The station keeps AAC audio: audio that would pass through as another codec is encoded.
        bool forceAudioTranscode = false;
        // Blocks one nextChunk() reads at most; past them it returns what it has, possibly an
        // empty chunk ("nothing yet"), so that a long stretch without output (skipping to a key
        // frame, tracks that are not played) never holds the caller.
        std::size_t maxBlocksPerCall = 4096;
    };

    static constexpr std::int64_t windowDepth = 8;
    static constexpr std::int64_t videoBitRate = 6'000'000;

    MKVStreamer(std::filesystem::path url, double startOffset, Options options);
    MKVStreamer(std::filesystem::path url, double startOffset)
        : MKVStreamer(std::move(url), startOffset, Options{}) {}
    ~MKVStreamer() override;

    // Opens the file and reads its headers: throws the demuxer's errors, and ItemFileError where
    // the file does not answer.
    void open() override;
    // Throws StreamerError, the demuxer's errors (a file that is not Matroska, a malformed block)
    // and the encoder's creation error.
    std::optional<Chunk> nextChunk() override;
    // Audio whose rate or channels differ from the tune's (matchFormat) is transcoded to AAC in
    // the tune's.
    std::optional<StreamFormat> streamFormat() const override {
        return outputFormat(videoFrameRate_, audioKind_, audioSampleRate_, audioChannels_);
    }

    // What opening decided; for tests and the slot's detail.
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

private:
    void prepare();
    void chooseAudio(const MKVDemuxer& demuxer);
    void handleBlock(const MKVDemuxer::Block& block, Chunk& out);
    bool startsOutput(const MKVDemuxer::Block& block);
    // Where the output of a slot ends: at the first sound past the slot's end once the pictures
    // reached it (no picture at or past it goes out), or a second later.
    bool endsSlot(const MKVDemuxer::Block& block);
    // Sound whose first frame lies mostly at or past the pictures' end.
    bool soundPastSlot(const MKVDemuxer::Block& block) const;
    // One picture's length (90 kHz): by the track's frame rate, else 25 a second.
    std::uint64_t pictureTicks() const;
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
    // Cuts a block read or a seek short; the reading thread sees it between elements and lets
    // everything go.
    void cancelReads() override { stop_.request_stop(); }
    // Lets go of the file and the codecs; only on the reading thread.
    void release();

    const Options options_;

    // Touched by the reading thread only (and before it, by open()).
    std::unique_ptr<MKVDemuxer> demuxer_;
    std::optional<TSMuxer> muxer_;
    double videoFrameRate_ = 0;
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
    // The slot's end: no picture more goes out; where the pictures sent end (output clock), and
    // the file time of the latest one.
    bool picturesEnded_ = false;
    std::uint64_t picturesEnd_ = 0;
    std::uint64_t latestPicture_ = 0;
    // File pts of the key frame at or before the offset that the output starts with.
    std::optional<std::uint64_t> startKeyframe_;
    // Audio blocks read before the first key frame; those from its time on go out after it.
    std::deque<MKVDemuxer::Block> earlyAudio_;
    std::size_t earlyAudioBytes_ = 0;
    // Sound this far (90 kHz) past the latest picture read finds the pictures over: a file
    // interleaves its blocks by time, closer than this; and the pictures the window holds go out
    // before the clock passes them.
    static constexpr std::uint64_t picturesOverAfter = 13500;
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

    std::stop_source stop_;
};

} // namespace ondaro
