#pragma once

#include "core/media/AACEncoder.h"
#include "core/media/AudioSilence.h"
#include "core/media/Bitstream.h"
#include "core/media/DTSWindow.h"
#include "core/media/H264Encoder.h"
#include "core/media/MediaReader.h"
#include "core/media/TSMuxer.h"
#include "core/media/VideoDecoder.h"
#include "core/stream/FileStreamerFrame.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondaro {

// Plays one media item (MP4, M4V, MOV and anything else the media reader opens) without ffmpeg:
// H.264 and HEVC video pass through, other video is re-encoded to H.264 with x264; MP3, AAC, AC-3
// and E-AC-3 audio pass through, other audio is encoded to AAC, and an item without audio carries
// silence in the tune's format. Both are multiplexed into MPEG-TS
// by a muxer of its own whose output clock starts at 9000 ticks, and paced to real time after a
// 3 s burst. The item is opened (its description, and its pictures' reader at the start) by open()
// or the first nextChunk(); its sound, which the tune's format decides, by the first nextChunk().
class NativeItemStreamer final : public FileStreamerFrame {
public:
    enum class VideoMode {
        passthroughH264,
        passthroughHEVC,
        transcode,       // the reader decodes, x264 encodes
        transcodeManual, // compressed samples through VideoDecoder, then x264
    };

    // Why an item cannot be opened; shown by its case name, e.g. "unreadable(film.mp4)".
    class StreamerError : public StreamError {
    public:
        enum class Kind { unreadable, noVideoTrack };
        StreamerError(Kind kind, std::string detail = {});
        Kind kind() const { return kind_; }
        const std::string& detail() const { return detail_; }

    private:
        Kind kind_;
        std::string detail_;
    };

    static constexpr std::int64_t videoBitRate = 6'000'000;
    static constexpr double minimumStartOffset = 0.1; // seconds; below it the item starts at 0
    static constexpr std::int64_t maxInFlight = 12;   // frames inside the encoder
    static constexpr std::size_t maxBacklog = 60;     // encoded frames waiting to be muxed
    static constexpr std::int64_t reorderDepth = 8;   // of the decode-timestamp window
    static constexpr std::int64_t debugLineInterval = 500;

    // `burst` is how far ahead of real time this item's output may run: the whole startup burst
    // for the first item of a stream, less for one opened while the stream is already ahead.
    // `forceAudioTranscode` encodes audio that would pass through to AAC. `slotLeft`: for an item
    // opened part-way, what is left of its slot (FileStreamerFrame::Options).
    NativeItemStreamer(std::filesystem::path url, double startOffset, bool forceTranscode, bool paced = true,
                       double burst = startupBurst, bool forceAudioTranscode = false,
                       std::optional<double> slotLeft = std::nullopt);
    ~NativeItemStreamer() override;

    // Throws StreamerError or the reader's error when the item cannot be opened, and
    // ItemFileError where its file does not answer.
    void open() override;
    // Throws as open() does, and the decoder's or encoder's errors while transcoding.
    std::optional<Chunk> nextChunk() override;
    // Audio whose rate or channels differ from the tune's (matchFormat) is encoded to AAC in the
    // tune's.
    std::optional<StreamFormat> streamFormat() const override {
        return outputFormat(videoFrameRate_, audioPassthroughKind_, audioSampleRate_, audioChannels_);
    }

    // The modes tried, in order, for a video track of this subtype (0: no format).
    static std::vector<VideoMode> videoModes(std::uint32_t videoSubtype, bool forceTranscode);
    // Of an audio track's subtype: the kind it passes through as, or none when it is encoded.
    static std::optional<TSMuxer::AudioKind> passthroughAudioKind(std::uint32_t audioSubtype);

    // What opening decided; for tests and the debug line.
    std::optional<VideoMode> videoMode() const { return mode_; }
    TSMuxer::VideoKind videoKind() const { return videoKind_; }
    TSMuxer::AudioKind audioKind() const { return muxer_ ? muxer_->audioKind() : TSMuxer::AudioKind::none; }
    int audioSampleRate() const { return audioSampleRate_; }
    int audioChannels() const { return audioChannels_; }
    bool hasVideoEncoder() const { return videoEncoder_ != nullptr; }
    bool hasAudioEncoder() const { return audioEncoder_ != nullptr; }
    std::optional<std::int32_t> encoderWidth() const;
    std::optional<std::int32_t> encoderHeight() const;

    // The per-user directory of the debug file: private (0700) and not a symbolic link.
    static std::filesystem::path debugDirectory();
    static bool debugEnabled();

private:
    enum class Step { produced, worked, idle };

    void prepare();
    // The pictures' side of opening, for one way of playing them: the reader's output (opened at
    // the key frame before the start), its encoder and decoder, and a passed-through item's first
    // picture. Decides nothing the tune's format does.
    void openVideo(const MediaAsset& asset, const MediaTrack& video, VideoMode mode);
    // The rest, at the first chunk: the sound in the tune's format (or silence), and the muxer.
    void openAudio(const MediaAsset& asset, const MediaTrack& video, const MediaTrack* audio);
    void installOutputs(std::unique_ptr<MediaTrackOutput> video, std::unique_ptr<MediaTrackOutput> audio);
    Step pumpOnce(Chunk& out);
    // Whether a picture read from the item goes out: not one at or past the end of the slot. The
    // first one starts the output; where it lies further back than the slot has left, nothing of
    // the item is left to play.
    bool admitsVideo(const ReaderSample& sample);
    // Sound whose sample lies mostly at or past the slot's end: the sound ends before it.
    bool soundPastSlot(const ReaderSample& sample) const;
    void flushEndOfVideo();
    void feedEncoder(const ReaderSample& sample);
    void muxEncodedFrame(const H264Encoder::EncodedFrame& frame, Chunk& out);
    void muxPassthroughVideo(const ReaderSample& sample, Chunk& out);
    void muxEmission(const DTSWindow::Emission& emission, Chunk& out);
    // Source times are signed: decode times of a B-frame stream start below zero.
    void muxVideoFrame(const Bytes& payload, std::int64_t pts, std::int64_t dts, bool isKeyframe, Chunk& out);
    void muxAudioSample(const ReaderSample& sample, Chunk& out);
    // Once the item's sound has ended (for an item without sound, from its first picture), carries
    // it on with silence to `until` (output clock), at most `maxFrames` frames; true when more is
    // left. The audio PID then has no hole where the pictures run on, and the next item's sound
    // follows the pictures' end.
    bool fillSilence(std::uint64_t until, std::size_t maxFrames, Chunk& out);
    void noteVideoEnd(std::uint64_t presented);
    std::uint64_t outputClock(std::int64_t sourceClock) const;
    // Stops the reader's outputs; the reading thread lets everything go.
    void cancelReads() override;
    void writeDebugLine() const;
    // Lets go of the reader, encoders and muxer; only on the reading thread.
    void release();

    const bool forceTranscode_;
    const bool forceAudioTranscode_;

    // Touched by the reading thread only (and before it, by open()).
    std::shared_ptr<const MediaAsset> asset_;
    const MediaTrack* videoTrack_ = nullptr; // of asset_
    const MediaTrack* audioTrack_ = nullptr;
    // The pictures' reader as open() made it, until the first chunk sets up the sound beside it,
    // and where that sound starts.
    std::unique_ptr<MediaTrackOutput> openedVideo_;
    std::optional<double> audioStart_;
    std::optional<VideoMode> mode_;
    std::optional<TSMuxer> muxer_;
    double videoFrameRate_ = 0;
    std::unique_ptr<H264Encoder> videoEncoder_;
    std::unique_ptr<VideoDecoder> videoDecoder_;
    std::unique_ptr<AACEncoder> audioEncoder_;
    TSMuxer::VideoKind videoKind_ = TSMuxer::VideoKind::h264;
    std::optional<ParameterSetBundle> videoPassthroughParams_;
    TSMuxer::AudioKind audioPassthroughKind_ = TSMuxer::AudioKind::none;
    int audioSampleRate_ = 48000;
    int audioChannels_ = 2;
    bool videoDone_ = false;
    bool audioDone_ = false;
    std::optional<ReaderSample> pendingVideo_;
    std::optional<ReaderSample> pendingAudio_;
    std::deque<H264Encoder::EncodedFrame> encodedBacklog_;
    // Signed: it may lie below zero so that the first key frame's decode time maps above the origin.
    std::optional<std::int64_t> sourceBaseClock_;
    std::optional<DTSWindow> dtsSynthesis_;
    std::deque<Chunk> pendingFlushData_;
    std::optional<AACEncoder::PacketClock> transcodeAudioClock_;
    std::size_t lastChunkBytes_ = 0; // the next chunk's room is taken at once, not grown packet by packet
    std::int64_t statFed_ = 0;
    std::int64_t statEncodedMuxed_ = 0;
    std::int64_t statAudioMuxed_ = 0;
    std::int64_t statNilCalls_ = 0;
    bool sawFirstKeyframe_ = false;
    // In the file's seconds: the first picture read; whether the pictures reached the slot's end,
    // and where those sent end.
    std::optional<double> firstPictureTime_;
    bool picturesEnded_ = false;
    double picturesEnd_ = 0;
    std::uint64_t lastVideoDTS_ = 0;
    // Output clock of the end of the sound and of the pictures sent so far; the sound is made up
    // to the pictures with silence.
    std::optional<std::uint64_t> audioEnd_;
    std::optional<std::uint64_t> videoStart_;
    std::uint64_t videoEnd_ = 0;
    std::unique_ptr<AudioSilence> silence_;
    std::optional<AudioSilence::Run> silenceRun_;
    bool silenceUnavailable_ = false;

    // The outputs are read by the reading thread and cancelled by cancel(): swapped under lock_.
    std::shared_ptr<MediaTrackOutput> videoOutput_;
    std::shared_ptr<MediaTrackOutput> audioOutput_;
};

} // namespace ondaro
