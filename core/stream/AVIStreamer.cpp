#include "core/stream/AVIStreamer.h"

#include "core/common/Log.h"
#include "core/media/ADTS.h"
#include "core/media/Bitstream.h"
#include "core/media/EBMLReader.h"
#include "core/stream/AudioBoost.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace ondaro {

namespace {

constexpr double ticksPerSecond = 90000;
// An MP3 frame's length in ticks is samples × 90000 ÷ rate; a rate below this is taken as this.
constexpr int minimumStepRate = 8000;
// Source times stay far below where later additions could overflow.
constexpr double maxSourceTicks = 9.0e15;
// The transcoder is made before the first frame is seen; a stream header without a usable rate
// opens it at this one (the decoder follows the frames' own rate).
constexpr double fallbackAudioRate = 44100;
constexpr std::uint16_t fallbackAudioChannels = 2;
// Only the bytes before the first VOP are looked at for a configuration.
constexpr std::size_t minExtradataSize = 5;
// Frames of silence one chunk carries at most (about a second and a half of MP3 at 44.1 kHz).
constexpr std::size_t silenceFramesPerChunk = 56;

constexpr std::array<std::string_view, 12> mpeg4Part2FourCCs = {
    "XVID", "xvid", "DIVX", "divx", "DX50", "dx50", "MP4V", "mp4v", "FMP4", "fmp4", "M4S2", "3IV2",
};

} // namespace

AVIStreamer::StreamerError::StreamerError(Kind kind, std::string text)
    : StreamError(text)
    , kind_(kind)
    , text_(std::move(text)) {}

bool AVIStreamer::isMPEG4Part2(std::string_view fourCC) {
    return std::find(mpeg4Part2FourCCs.begin(), mpeg4Part2FourCCs.end(), fourCC) != mpeg4Part2FourCCs.end();
}

AVIStreamer::AVIStreamer(std::filesystem::path url, double startOffset, Options options)
    : FileStreamerFrame(std::move(url), startOffset, options)
    , options_(std::move(options)) {}

AVIStreamer::~AVIStreamer() {
    cancel();
    release();
}

// ---- Opening

void AVIStreamer::open() {
    if (opened_) {
        return;
    }
    try {
        demuxer_ = std::make_unique<AVIDemuxer>(url_);
    } catch (const AVIDemuxer::DemuxerError& error) {
        // The demuxer names a missing video stream in its own words; the engine hears ours.
        if (error.kind() == AVIDemuxer::DemuxerError::Kind::unsupported &&
            std::string_view(error.what()) == "no video stream") {
            throw StreamerError::unsupported("no video stream");
        }
        throw;
    }
    opened_ = true;
}

void AVIStreamer::prepare() {
    open();
    auto demuxer = std::move(demuxer_);
    if (demuxer->isOpenDML()) {
        // Only the first part would play, and the item would end about a gigabyte in.
        throw StreamerError::unsupported("OpenDML");
    }
    if (!demuxer->video()) {
        throw StreamerError::unsupported("no video stream");
    }
    const AVIDemuxer::VideoStream& video = *demuxer->video();
    if (!isMPEG4Part2(video.fourCC)) {
        throw StreamerError::unsupported("video fourCC " + video.fourCC);
    }
    videoStream_ = video.streamIndex;
    width_ = video.width;
    height_ = video.height;
    frameRate_ = video.frameRate();
    // The header's own fraction where it stands, so that times are exact (frame 34 at 25 fps is
    // 122400 ticks, not 122399.99…).
    if (video.rate > 0 && video.scale > 0 && frameRate_ == video.rate / video.scale) {
        frameRateNumerator_ = video.rate;
        frameRateDenominator_ = video.scale;
    } else {
        frameRateNumerator_ = frameRate_;
        frameRateDenominator_ = 1;
    }
    if (video.extradata && video.extradata->size() >= minExtradataSize) {
        if (auto format = mpeg4VisualFormatDescription(*video.extradata, width_, height_)) {
            videoFormat_ = std::make_shared<const MediaFormat>(std::move(*format));
        }
    }
    // An offset at or past the item's last frame has nothing left to play: the item ends rather
    // than start over from its last key frame.
    std::optional<std::uint32_t> lastFrame;
    for (const auto& chunk : demuxer->chunks()) {
        if (chunk.isVideo && chunk.streamIndex == videoStream_) {
            lastFrame = std::max(lastFrame.value_or(0), chunk.ordinal);
        }
    }
    nothingLeft_ = lastFrame && startOffset_ > startTolerance &&
                   startOffset_ >= static_cast<double>(sourceTicks(*lastFrame)) / ticksPerSecond;
    if (!lastFrame || nothingLeft_) {
        return; // nothing is opened, nor a program announced
    }
    videoDecoder_ = std::make_unique<VideoDecoder>();
    videoEncoder_ = std::make_unique<H264Encoder>(width_, height_, videoBitRate);
    notePictureSize(videoEncoder_->codedWidth(), videoEncoder_->codedHeight());
    if (demuxer->audio() && demuxer->audio()->formatTag == formatTagMP3) {
        chooseAudio(*demuxer->audio());
    }
    if (!audioStream_) {
        if (const auto silence = makeSoundless()) {
            audioKind_ = silence->audio;
            outputSampleRate_ = silence->sampleRate;
            audioChannels_ = silence->channels;
        }
    }
    if (startOffset_ > startTolerance) {
        demuxer->seek(startOffset_);
        // The pictures start at the key frame the seek found, and lead in up to the offset.
        const auto& chunks = demuxer->chunks();
        if (demuxer->cursor < chunks.size() && chunks[demuxer->cursor].isVideo &&
            chunks[demuxer->cursor].streamIndex == videoStream_ &&
            leadInPassesSlot(static_cast<double>(sourceTicks(chunks[demuxer->cursor].ordinal)) /
                             ticksPerSecond)) {
            nothingLeft_ = true;
            return; // nothing is opened, nor a program announced
        }
    }
    muxer_.emplace(TSMuxer::VideoKind::h264, audioKind_, previousProgram_);
    program_ = muxer_->programVersion();
    demuxer_ = std::move(demuxer);
    anchorPacing();
}

void AVIStreamer::chooseAudio(const AVIDemuxer::AudioStream& audio) {
    audioStream_ = audio.streamIndex;
    if (audio.sampleRate > 0) {
        audioSampleRate_ = static_cast<int>(std::min<std::uint32_t>(audio.sampleRate, 1'000'000));
    }
    reframer_ = MP3Reframer(1152, audioSampleRate_);
    outputSampleRate_ = audioSampleRate_;
    audioChannels_ = audio.channels >= 1 && audio.channels <= 2 ? audio.channels : 2;
    // MP3 of another sample rate or layout than the tune's is encoded to MP3 in the tune's.
    const bool keepsMP3 = !options_.forceAudioTranscode;
    if (keepsMP3 && !StreamFormat::convertsAudio(audioSampleRate_, audioChannels_, tuneFormat_)) {
        audioKind_ = TSMuxer::AudioKind::mp3;
        return;
    }
    const double rate = audio.sampleRate >= MKVAudioTranscoder::minSampleRate &&
                                audio.sampleRate <= MKVAudioTranscoder::maxSampleRate
                            ? audio.sampleRate
                            : fallbackAudioRate;
    const std::uint16_t channels =
        audio.channels >= MKVAudioTranscoder::minChannels && audio.channels <= MKVAudioTranscoder::maxChannels
            ? audio.channels
            : fallbackAudioChannels;
    audioChannels_ = channels;
    const bool converts = StreamFormat::convertsAudio(static_cast<int>(rate), channels, tuneFormat_);
    std::optional<AACEncoder::Output> output;
    if (converts) {
        output = AACEncoder::Output{tuneFormat_->sampleRate, tuneFormat_->channels,
                                    keepsMP3 ? AACEncoder::Codec::mp3 : AACEncoder::Codec::aac};
    }
    auto made = MKVAudioTranscoder::make({"A_MPEG/L3", {}, rate, channels, 0, output});
    if (auto* transcoder = std::get_if<std::unique_ptr<MKVAudioTranscoder>>(&made)) {
        audioTranscoder_ = std::move(*transcoder);
        audioKind_ = keepsMP3 ? TSMuxer::AudioKind::mp3 : TSMuxer::AudioKind::aacADTS;
        transcodesAudio_ = true;
        convertsAudioFormat_ = converts;
        outputSampleRate_ = audioTranscoder_->outputSampleRate();
        audioChannels_ = audioTranscoder_->outputChannels();
        return;
    }
    if (keepsMP3) {
        // Passed through in its own format, the sound is still better than none.
        audioKind_ = TSMuxer::AudioKind::mp3;
        return;
    }
    // The station keeps AAC: MP3 passed through would put a second audio codec into its stream.
    audioStream_.reset();
    logger(logCategory::http)
        ->info("{}: MP3 audio left out ({})", url_.filename().string(),
               MKVAudioTranscoder::refusalText(std::get<MKVAudioTranscoder::Refusal>(made)));
}

// ---- Chunks

std::optional<Chunk> AVIStreamer::nextChunk() {
    if (finished_) {
        release();
        return std::nullopt;
    }
    if (!prepared_) {
        prepare();
        prepared_ = true;
    }
    if (!demuxer_ || !muxer_) {
        finished_ = true;
        release();
        return std::nullopt;
    }

    Chunk out;
    const std::uint64_t start = maxOutputClock_;
    for (std::size_t chunksRead = 0;; ++chunksRead) {
        if (cancelled_) {
            release();
            return std::nullopt;
        }
        if (demuxer_->cursor >= demuxer_->chunks().size()) {
            if (!videoFinished_) {
                videoFinished_ = true;
                finishVideo(out);
            }
            if (fillSilence(out)) {
                pace(false);
                return out;
            }
            finished_ = true;
            release();
            // The end waits too: an item that ended far ahead of the clock would leave the engine
            // a gap to fill with slate.
            pace(true);
            if (out.empty()) {
                return std::nullopt;
            }
            return out;
        }
        if (chunksRead >= options_.maxChunksPerCall) {
            return out;
        }
        const AVIDemuxer::Chunk chunk = demuxer_->chunks()[demuxer_->cursor];
        if (endsSlot(chunk)) {
            // The item ends here as at the file's end: the pictures the codecs hold go out, and
            // the sound is made up to them.
            demuxer_->cursor = demuxer_->chunks().size();
            continue;
        }
        ++demuxer_->cursor;
        handleChunk(chunk, out);
        if (!out.empty() && static_cast<double>(maxOutputClock_ - start) / ticksPerSecond >= chunkDuration) {
            pace(false);
            return out;
        }
    }
}

bool AVIStreamer::endsSlot(const AVIDemuxer::Chunk& chunk) const {
    const auto slotEnd = slotEndClock();
    if (!slotEnd || !baseClock_ || !chunk.isVideo || chunk.streamIndex != videoStream_) {
        return false;
    }
    const std::uint64_t time = sourceTicks(chunk.ordinal);
    return time >= *baseClock_ && time - *baseClock_ + outputOrigin >= *slotEnd;
}

// Chunks are routed by their stream number: a second video or audio stream (another language)
// is never mixed into the chosen one's decoder or reframer.
void AVIStreamer::handleChunk(const AVIDemuxer::Chunk& chunk, Chunk& out) {
    if (chunk.isVideo) {
        if (chunk.streamIndex == videoStream_) {
            handleVideo(chunk, out);
        }
    } else if (audioStream_ && chunk.streamIndex == *audioStream_ && sawFirstKeyframe_) {
        handleAudio(chunk, out);
    }
}

std::optional<AVIDemuxer::Bytes> AVIStreamer::readPayload(const AVIDemuxer::Chunk& chunk) {
    // The demuxer lists only chunks inside the file and under its cap; checked again here because
    // this is where the allocation happens.
    const std::uint64_t fileSize = demuxer_->fileSize();
    if (chunk.size > AVIDemuxer::maxChunkSize || chunk.fileOffset > fileSize ||
        chunk.size > fileSize - chunk.fileOffset) {
        return std::nullopt;
    }
    try {
        return demuxer_->readChunk(chunk);
    } catch (const EBMLReader::ReaderError&) {
        return std::nullopt; // the file shrank: the chunk reads short and is skipped
    }
}

std::uint64_t AVIStreamer::sourceTicks(std::uint32_t ordinal) const {
    const double ticks =
        static_cast<double>(ordinal) * ticksPerSecond * frameRateDenominator_ / frameRateNumerator_;
    return static_cast<std::uint64_t>(std::clamp(ticks, 0.0, maxSourceTicks));
}

void AVIStreamer::handleVideo(const AVIDemuxer::Chunk& chunk, Chunk& out) {
    // An empty chunk is a dropped frame: nothing to decode, and later frames keep their own
    // numbers.
    if (chunk.size == 0 || (!sawFirstKeyframe_ && !chunk.isKeyframe)) {
        return;
    }
    const auto payload = readPayload(chunk);
    if (!payload) {
        return;
    }
    const std::uint64_t time = sourceTicks(chunk.ordinal);
    if (!sawFirstKeyframe_) {
        if (!videoFormat_) {
            const auto config = mpeg4VisualConfig(*payload);
            auto format = config ? mpeg4VisualFormatDescription(*config, width_, height_) : std::nullopt;
            if (!format) {
                if (++keyframesWithoutConfig_ >= maxKeyframesWithoutConfig) {
                    throw StreamerError::unsupported("no MPEG-4 configuration");
                }
                return;
            }
            videoFormat_ = std::make_shared<const MediaFormat>(std::move(*format));
        }
        sawFirstKeyframe_ = true;
        baseClock_ = time;
    }
    const auto sample = makeSampleBuffer(*payload, videoFormat_, time);
    if (!sample) {
        return;
    }
    std::vector<VideoFrame> pictures;
    try {
        pictures = videoDecoder_->decode(*sample);
        consecutiveDecodeFailures_ = 0;
    } catch (const VideoDecoder::DecoderError& error) {
        if (error.kind() == VideoDecoder::DecoderError::Kind::creationFailed ||
            ++consecutiveDecodeFailures_ >= maxConsecutiveDecodeFailures) {
            throw StreamerError::unsupported("undecodable video");
        }
        return;
    }
    for (const VideoFrame& picture : pictures) {
        encodePicture(picture);
    }
    drainEncodedVideo(out);
}

void AVIStreamer::encodePicture(const VideoFrame& picture) {
    // Pictures shown before the first key frame would all land on the origin, and a picture out of
    // order (a B-frame stream timed by decode order) would run the clock backwards: both are left
    // out.
    const std::uint64_t ticks = ticks90k(picture.pts);
    if (ticks < baseClock_.value_or(0) || (lastEncodedTicks_ && ticks <= *lastEncodedTicks_)) {
        return;
    }
    const auto frameTicks = static_cast<std::int64_t>(std::max(1.0, std::round(ticksPerSecond / frameRate_)));
    const MediaTime duration{frameTicks, static_cast<std::int32_t>(ticksPerSecond)};
    if (firstPicture_ && lastEncodedTicks_) {
        // ffmpeg's files hold an empty chunk after the first picture (it moved the later ones a
        // frame on to keep the sound's start at zero): the first picture lasts until the second,
        // as a player shows it, rather than leave the item's start a picture short. A second at
        // most: a longer stretch is the file's own.
        const auto step = static_cast<std::uint64_t>(frameTicks);
        const std::uint64_t last =
            std::min(ticks, *lastEncodedTicks_ + static_cast<std::uint64_t>(ticksPerSecond));
        for (std::uint64_t at = *lastEncodedTicks_ + step; at + step / 2 < last; at += step) {
            try {
                videoEncoder_->encode(*firstPicture_, {static_cast<std::int64_t>(at), duration.timescale},
                                      duration);
            } catch (const H264Encoder::EncoderError&) {
                break;
            }
        }
        firstPicture_.reset();
    }
    try {
        videoEncoder_->encode(picture, picture.pts, duration);
        if (!lastEncodedTicks_) {
            firstPicture_ = picture;
        }
        lastEncodedTicks_ = ticks;
    } catch (const H264Encoder::EncoderError&) {
        // A refused picture is dropped.
    }
}

void AVIStreamer::drainEncodedVideo(Chunk& out) {
    for (const auto& frame : videoEncoder_->drain()) {
        const std::uint64_t t = ticks90k(frame.pts);
        const std::uint64_t base = baseClock_.value_or(0);
        // The encoder does not reorder: decode time is presentation time.
        const std::uint64_t time = !baseClock_ || t < base ? outputOrigin : t - base + outputOrigin;
        raiseMaxClock(time);
        muxer_->muxVideo(frame.annexB, time, time, frame.isKeyframe, out);
        const auto frameTicks =
            static_cast<std::uint64_t>(std::max(1.0, std::round(ticksPerSecond / frameRate_)));
        videoEnd_ = std::max(videoEnd_, time + frameTicks);
        // The first picture lands on the origin: an item without sound carries silence from there.
        fillSoundless(outputOrigin, time, silenceFramesPerChunk, *muxer_, out);
    }
}

void AVIStreamer::finishVideo(Chunk& out) {
    if (!videoDecoder_ || !videoEncoder_ || !muxer_) {
        return;
    }
    for (const VideoFrame& picture : videoDecoder_->drainReorderBuffer()) {
        encodePicture(picture);
    }
    videoEncoder_->flush();
    drainEncodedVideo(out);
    // An incomplete MP3 frame left in the reframer is dropped.
}

// Sound that ends before the pictures is made up to them with silence, a second at most a call:
// the next item's sound follows the pictures' end.
bool AVIStreamer::fillSilence(Chunk& out) {
    if (muxer_ && soundless()) {
        return fillSoundless(outputOrigin, videoEnd_, silenceFramesPerChunk, *muxer_, out);
    }
    if (!muxer_ || !audioStream_ || videoEnd_ == 0) {
        return false;
    }
    if (audioTranscoder_) {
        const auto packets = audioTranscoder_->padWithSilence(videoEnd_, AudioBoost::level());
        muxTranscodedAudio(packets, out);
        return !packets.empty();
    }
    if (audioKind_ != TSMuxer::AudioKind::mp3 || !audioClock_) {
        return false;
    }
    if (!silenceRun_) {
        silence_ = AudioSilence::make(TSMuxer::AudioKind::mp3, audioSampleRate_, audioChannels_);
        if (!silence_) {
            audioStream_.reset();
            return false;
        }
        silenceRun_.emplace(*silence_, *audioClock_);
    }
    return silenceRun_->fill(videoEnd_, silenceFramesPerChunk,
                             [&](std::span<const std::uint8_t> frame, std::uint64_t time) {
                                 muxer_->muxAudio(frame, time, out);
                                 raiseMaxClock(time);
                             });
}

void AVIStreamer::handleAudio(const AVIDemuxer::Chunk& chunk, Chunk& out) {
    const auto payload = readPayload(chunk);
    if (!payload) {
        return;
    }
    reframer_.append(*payload);
    while (const auto frame = reframer_.nextFrame()) {
        const std::uint64_t time = audioClock_.value_or(outputOrigin);
        muxMP3Frame(*frame, time, out);
        if (!audioStream_) {
            return; // the transcoder gave up
        }
        // Each frame's own header gives its length: a stream header's rate may be wrong, and the
        // rate may change within the stream.
        audioSampleRate_ = reframer_.sampleRate();
        const auto samples = static_cast<std::uint64_t>(std::max(reframer_.samplesPerFrame(), 0));
        audioClock_ =
            time + samples * 90000 / static_cast<std::uint64_t>(std::max(audioSampleRate_, minimumStepRate));
    }
}

void AVIStreamer::muxMP3Frame(const AVIDemuxer::Bytes& frame, std::uint64_t time, Chunk& out) {
    if (!audioTranscoder_) {
        muxer_->muxAudio(frame, time, out);
        raiseMaxClock(time);
        return;
    }
    std::vector<MKVAudioTranscoder::Packet> packets;
    try {
        packets = audioTranscoder_->transcode(frame, time, AudioBoost::level());
    } catch (const MKVAudioTranscoder::TranscodeError& error) {
        // The pictures are still good: the item carries on without sound rather than fail into
        // slate.
        logger(logCategory::http)
            ->info("{} goes on without audio: {}", url_.filename().string(), error.what());
        audioTranscoder_.reset();
        audioStream_.reset();
        return;
    }
    muxTranscodedAudio(packets, out);
}

void AVIStreamer::muxTranscodedAudio(const std::vector<MKVAudioTranscoder::Packet>& packets, Chunk& out) {
    for (const auto& packet : packets) {
        if (const auto framed = audioTranscoder_->encoder().framed(packet.data)) {
            muxer_->muxAudio(*framed, packet.pts90k, out);
            raiseMaxClock(packet.pts90k);
        }
    }
}

void AVIStreamer::release() {
    demuxer_.reset();
    videoDecoder_.reset();
    videoEncoder_.reset();
    firstPicture_.reset();
    audioTranscoder_.reset();
    silenceRun_.reset();
    silence_.reset();
}

} // namespace ondaro
