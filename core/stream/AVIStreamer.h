#pragma once

#include "core/media/AVIDemuxer.h"
#include "core/media/AudioSilence.h"
#include "core/media/H264Encoder.h"
#include "core/media/MKVAudioTranscoder.h"
#include "core/media/MP3Reframer.h"
#include "core/media/TSMuxer.h"
#include "core/media/VideoDecoder.h"
#include "core/stream/FileStreamerFrame.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ondaro {

// Plays one AVI item of MPEG-4 Part 2 video (the XviD / DivX family) without ffmpeg: each video
// chunk is decoded and re-encoded to H.264, MP3 audio passes through frame by frame (or is encoded
// to AAC for a station that keeps AAC), and any other audio is left out: an item without MP3 carries
// silence in the tune's format instead. The output has a muxer of
// its own whose clock starts at 9000 ticks at the first key frame, and is paced to real time after
// the burst the engine allows. Timing comes from the chunks' frame numbers and the MP3 frames'
// own headers, never from where the chunks lie in the file. The file is opened, and its headers
// and index read, by open() or the first nextChunk().
//
// An OpenDML file (one that goes on past its first RIFF part) is refused, so that the engine plays
// it some other way; AVIDemuxer::isOpenDML(path) tells it apart before opening.
class AVIStreamer final : public FileStreamerFrame {
public:
    // Why an item cannot be played; what() is the text alone, e.g. "video fourCC DIV3".
    class StreamerError : public StreamError {
    public:
        enum class Kind { unsupported };
        static StreamerError unsupported(std::string text) { return {Kind::unsupported, std::move(text)}; }
        Kind kind() const { return kind_; }
        const std::string& text() const { return text_; }

    private:
        StreamerError(Kind kind, std::string text);
        Kind kind_;
        std::string text_;
    };

    struct Options : FileStreamerFrame::Options {
        // The station keeps AAC audio: MP3 is encoded to AAC instead of passing through.
        bool forceAudioTranscode = false;
        // Chunks one nextChunk() takes at most; past them it returns what it has, possibly an empty
        // chunk ("nothing yet"), so that a long stretch without output never holds the caller.
        std::size_t maxChunksPerCall = 4096;
    };

    static constexpr std::int64_t videoBitRate = 4'000'000;
    static constexpr std::uint16_t formatTagMP3 = 0x55;
    // Key frames looked at for a decoder configuration before the item is given up: a file without
    // one would otherwise be read to its end for nothing.
    static constexpr int maxKeyframesWithoutConfig = 16;
    // Video chunks in a row that fail to decode before the item is given up.
    static constexpr int maxConsecutiveDecodeFailures = 64;

    // The MPEG-4 Part 2 codes played; exact and case-sensitive.
    static bool isMPEG4Part2(std::string_view fourCC);

    AVIStreamer(std::filesystem::path url, double startOffset, Options options);
    AVIStreamer(std::filesystem::path url, double startOffset)
        : AVIStreamer(std::move(url), startOffset, Options{}) {}
    ~AVIStreamer() override;

    // Opens the file and reads its headers and index: throws StreamerError, the demuxer's errors,
    // and ItemFileError where the file does not answer.
    void open() override;
    // Throws StreamerError, the demuxer's errors (not AVI, no movi list), the encoder's creation
    // error and std::system_error when the file cannot be read.
    std::optional<Chunk> nextChunk() override;
    // MP3 encoded takes the tune's sample rate and channels (matchFormat).
    std::optional<StreamFormat> streamFormat() const override {
        return outputFormat(frameRate_, audioKind_, outputSampleRate_, audioChannels_);
    }

    // What opening decided; for tests and the slot's detail.
    TSMuxer::AudioKind audioKind() const { return audioKind_; }
    bool transcodesAudio() const { return transcodesAudio_; }
    // The rate the last MP3 frame's header gave; the stream header's until then.
    int audioSampleRate() const { return audioSampleRate_; }
    // File time of the key frame the output starts with; none before it is found.
    std::optional<double> startSeconds() const {
        return baseClock_ ? std::optional(static_cast<double>(*baseClock_) / 90000.0) : std::nullopt;
    }

private:
    void prepare();
    void chooseAudio(const AVIDemuxer::AudioStream& audio);
    // A picture at or past the end of the slot: the output ends before it.
    bool endsSlot(const AVIDemuxer::Chunk& chunk) const;
    void handleChunk(const AVIDemuxer::Chunk& chunk, Chunk& out);
    // The chunk's bytes; none when it is listed beyond the file or the cap, or reads short.
    std::optional<AVIDemuxer::Bytes> readPayload(const AVIDemuxer::Chunk& chunk);
    void handleVideo(const AVIDemuxer::Chunk& chunk, Chunk& out);
    void handleAudio(const AVIDemuxer::Chunk& chunk, Chunk& out);
    void muxMP3Frame(const AVIDemuxer::Bytes& frame, std::uint64_t time, Chunk& out);
    void muxTranscodedAudio(const std::vector<MKVAudioTranscoder::Packet>& packets, Chunk& out);
    std::uint64_t sourceTicks(std::uint32_t ordinal) const;
    void encodePicture(const VideoFrame& picture);
    void drainEncodedVideo(Chunk& out);
    void finishVideo(Chunk& out);
    // After the last chunk: carries the sound on with silence to the pictures' end; true when
    // more is left.
    bool fillSilence(Chunk& out);
    // Lets go of the file and the codecs; only on the reading thread.
    void release();

    const Options options_;

    // Touched by the reading thread only (and before it, by open()).
    std::unique_ptr<AVIDemuxer> demuxer_;
    std::optional<TSMuxer> muxer_;
    // What the audio goes out as, for streamFormat().
    int outputSampleRate_ = 48000;
    int audioChannels_ = 2;
    int videoStream_ = 0;
    std::optional<int> audioStream_;
    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
    double frameRate_ = AVIDemuxer::fallbackFrameRate;
    double frameRateNumerator_ = AVIDemuxer::fallbackFrameRate;
    double frameRateDenominator_ = 1;
    TSMuxer::AudioKind audioKind_ = TSMuxer::AudioKind::none;
    bool transcodesAudio_ = false;
    std::unique_ptr<VideoDecoder> videoDecoder_;
    std::unique_ptr<H264Encoder> videoEncoder_;
    std::shared_ptr<const MediaFormat> videoFormat_;
    std::unique_ptr<MKVAudioTranscoder> audioTranscoder_;
    MP3Reframer reframer_;
    bool sawFirstKeyframe_ = false;
    int keyframesWithoutConfig_ = 0;
    int consecutiveDecodeFailures_ = 0;
    std::optional<std::uint64_t> baseClock_; // source time of the first key frame sent
    std::optional<std::uint64_t> lastEncodedTicks_;
    std::optional<VideoFrame> firstPicture_;  // kept until the second picture is encoded
    std::uint64_t videoEnd_ = 0;              // end of the last picture sent, on the output clock
    std::optional<std::uint64_t> audioClock_; // output time of the next MP3 frame
    int audioSampleRate_ = 48000;
    bool videoFinished_ = false;
    std::unique_ptr<AudioSilence> silence_;
    std::optional<AudioSilence::Run> silenceRun_;
};

} // namespace ondaro
