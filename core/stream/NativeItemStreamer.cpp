#include "core/stream/NativeItemStreamer.h"

#include "core/common/ItemFile.h"
#include "core/common/Log.h"
#include "core/media/ADTS.h"
#include "core/stream/AudioBoost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace ondaro {

namespace {

constexpr std::uint32_t subtypeAVC1 = fourCC("avc1");
constexpr std::uint32_t subtypeMP3 = fourCC(".mp3");
constexpr std::uint32_t subtypeAAC = fourCC("aac ");
constexpr std::uint32_t subtypeAC3 = fourCC("ac-3");
constexpr std::uint32_t subtypeAC3IEC = fourCC("cac3");
constexpr std::uint32_t subtypeEAC3 = fourCC("ec-3");

constexpr double fallbackWidth = 1280;
constexpr double fallbackHeight = 720;
constexpr int fallbackSampleRate = 48000;
constexpr int fallbackChannels = 2;
constexpr auto idleSleep = std::chrono::milliseconds(2);
// Frames of silence one chunk carries at most (about a second of AAC at 48 kHz).
constexpr std::size_t silenceFramesPerChunk = 48;
// Without a frame rate, a picture is taken to last one frame at 25 fps.
constexpr std::uint64_t fallbackFrameTicks = 3600;

// How long one passed-through frame of sound lasts, in 90 kHz ticks.
std::uint64_t audioFrameTicks(TSMuxer::AudioKind kind, int sampleRate) {
    std::uint64_t samples = 1024;
    if (kind == TSMuxer::AudioKind::mp3) {
        samples = sampleRate < 32000 ? 576 : 1152;
    } else if (kind == TSMuxer::AudioKind::ac3 || kind == TSMuxer::AudioKind::eac3) {
        samples = 1536;
    }
    return samples * 90000 / static_cast<std::uint64_t>(std::max(sampleRate, 8000));
}

const char* kindName(NativeItemStreamer::StreamerError::Kind kind) {
    return kind == NativeItemStreamer::StreamerError::Kind::unreadable ? "unreadable" : "noVideoTrack";
}

std::string errorText(NativeItemStreamer::StreamerError::Kind kind, const std::string& detail) {
    if (kind == NativeItemStreamer::StreamerError::Kind::noVideoTrack) {
        return kindName(kind);
    }
    return std::string(kindName(kind)) + "(" + detail + ")";
}

// A source time on the 90 kHz clock, negative where it lies before the item's zero (the priming
// frame of AAC in MP4 lies 1024 samples before it): clamped to zero, it would sort after the
// first picture and share its time.
std::int64_t sourceTicks(MediaTime time) {
    return signedTicks90k(time).value_or(0);
}

std::int64_t asSigned(std::uint64_t ticks) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(ticks, std::numeric_limits<std::int64_t>::max()));
}

// Halves away from zero, within the encoder's accepted range.
std::int64_t roundedDimension(double value) {
    if (!std::isfinite(value)) {
        return 0;
    }
    return static_cast<std::int64_t>(std::round(std::clamp(value, -1e9, 1e9)));
}

} // namespace

NativeItemStreamer::StreamerError::StreamerError(Kind kind, std::string detail)
    : StreamError(errorText(kind, detail))
    , kind_(kind)
    , detail_(std::move(detail)) {}

NativeItemStreamer::NativeItemStreamer(std::filesystem::path url, double startOffset, bool forceTranscode,
                                       bool paced, double burst, bool forceAudioTranscode,
                                       std::optional<double> slotLeft)
    : FileStreamerFrame(std::move(url), startOffset,
                        {.paced = paced, .burst = burst, .now = {}, .slotLeft = slotLeft})
    , forceTranscode_(forceTranscode)
    , forceAudioTranscode_(forceAudioTranscode) {}

NativeItemStreamer::~NativeItemStreamer() {
    cancel();
    release();
}

std::vector<NativeItemStreamer::VideoMode> NativeItemStreamer::videoModes(std::uint32_t videoSubtype,
                                                                          bool forceTranscode) {
    std::optional<VideoMode> passthrough;
    if (videoSubtype == subtypeAVC1) {
        passthrough = VideoMode::passthroughH264;
    } else if (isHEVCCodecTag(videoSubtype)) {
        passthrough = VideoMode::passthroughHEVC;
    }
    if (!passthrough) {
        return {VideoMode::transcode};
    }
    if (!forceTranscode) {
        return {*passthrough};
    }
    // A forced transcode falls back to passing through when neither encoder path can be set up.
    return {VideoMode::transcode, VideoMode::transcodeManual, *passthrough};
}

std::optional<TSMuxer::AudioKind> NativeItemStreamer::passthroughAudioKind(std::uint32_t audioSubtype) {
    switch (audioSubtype) {
    case subtypeMP3:
        return TSMuxer::AudioKind::mp3;
    case subtypeAAC:
        return TSMuxer::AudioKind::aacADTS;
    case subtypeAC3:
    case subtypeAC3IEC:
        return TSMuxer::AudioKind::ac3;
    case subtypeEAC3:
        return TSMuxer::AudioKind::eac3;
    default:
        return std::nullopt;
    }
}

std::optional<std::int32_t> NativeItemStreamer::encoderWidth() const {
    return videoEncoder_ ? std::optional(videoEncoder_->codedWidth()) : std::nullopt;
}

std::optional<std::int32_t> NativeItemStreamer::encoderHeight() const {
    return videoEncoder_ ? std::optional(videoEncoder_->codedHeight()) : std::nullopt;
}

// ---- Opening

void NativeItemStreamer::open() {
    if (opened_) {
        return;
    }
    std::shared_ptr<const MediaAsset> asset;
    try {
        asset = sharedMediaAsset(url_);
    } catch (const MediaReaderError&) {
        throw StreamerError(StreamerError::Kind::unreadable, url_.filename().string());
    }

    // An offset at or past the item's end leaves nothing to play: the item ends as one that
    // played to its end does, rather than over again from its start.
    const MediaTime duration = asset->duration();
    if (startOffset_ > minimumStartOffset && duration.isNumeric() && startOffset_ >= duration.seconds()) {
        nothingLeft_ = true;
        finished_ = true;
        opened_ = true;
        return;
    }

    const auto& tracks = asset->tracks();
    const auto isVideo = [](const MediaTrack& t) { return t.mediaType == MediaFormat::MediaType::video; };
    const auto isAudio = [](const MediaTrack& t) { return t.mediaType == MediaFormat::MediaType::audio; };
    const auto video = std::find_if(tracks.begin(), tracks.end(), isVideo);
    if (video == tracks.end()) {
        throw StreamerError(StreamerError::Kind::noVideoTrack);
    }

    // The first audio track that passes through, else the first audio track.
    const MediaTrack* audio = nullptr;
    for (const auto& track : tracks) {
        if (isAudio(track) && track.format && passthroughAudioKind(track.mediaSubtype)) {
            audio = &track;
            break;
        }
    }
    if (!audio) {
        const auto first = std::find_if(tracks.begin(), tracks.end(), isAudio);
        audio = first == tracks.end() ? nullptr : &*first;
    }

    // The pictures are opened here, in the first way that works; the sound, which the tune's
    // format decides, with the first chunk.
    const std::uint32_t videoSubtype = video->format ? video->mediaSubtype : 0;
    const auto modes = videoModes(videoSubtype, forceTranscode_);
    for (std::size_t i = 0; i < modes.size(); ++i) {
        try {
            openVideo(*asset, *video, modes[i]);
            mode_ = modes[i];
            break;
        } catch (const ItemFileError&) {
            throw; // no other way reads a file that does not answer
        } catch (const std::exception& error) {
            if (i + 1 == modes.size()) {
                throw;
            }
            logger(logCategory::http)
                ->info("Cannot play {} this way ({}); trying the next", url_.filename().string(),
                       error.what());
        }
    }
    asset_ = std::move(asset);
    videoTrack_ = &*video;
    audioTrack_ = audio;
    opened_ = true;
}

void NativeItemStreamer::prepare() {
    open();
    if (nothingLeft_) {
        return; // nothing more is opened
    }
    openAudio(*asset_, *videoTrack_, audioTrack_);
    anchorPacing();
}

void NativeItemStreamer::openVideo(const MediaAsset& asset, const MediaTrack& video, VideoMode mode) {
    videoEncoder_.reset();
    videoDecoder_.reset();
    videoPassthroughParams_.reset();
    openedVideo_.reset();
    pendingVideo_.reset();
    firstPictureTime_.reset();
    picturesEnded_ = false;
    picturesEnd_ = 0;

    std::optional<double> start;
    if (startOffset_ > minimumStartOffset) {
        start = startOffset_;
    }

    const auto openOutput = [&](const MediaTrack& track, MediaTrackOutput::Settings settings) {
        try {
            return std::make_unique<MediaTrackOutput>(asset, track.trackIndex, settings, start);
        } catch (const MediaReaderError& error) {
            const std::string text = error.what();
            throw StreamerError(StreamerError::Kind::unreadable,
                                text.empty() ? url_.filename().string() : text);
        }
    };
    const auto makeEncoder = [&] {
        const double width = video.naturalWidth > 0 ? video.naturalWidth : fallbackWidth;
        const double height = video.naturalHeight > 0 ? video.naturalHeight : fallbackHeight;
        videoEncoder_ =
            std::make_unique<H264Encoder>(roundedDimension(width), roundedDimension(height), videoBitRate);
    };

    std::unique_ptr<MediaTrackOutput> videoOutput;
    switch (mode) {
    case VideoMode::transcode:
        videoKind_ = TSMuxer::VideoKind::h264;
        makeEncoder();
        videoOutput = openOutput(video, {MediaTrackOutput::Kind::decodedVideo});
        break;
    case VideoMode::transcodeManual:
        videoKind_ = TSMuxer::VideoKind::h264;
        videoDecoder_ = std::make_unique<VideoDecoder>();
        makeEncoder();
        videoOutput = openOutput(video, {MediaTrackOutput::Kind::compressed});
        break;
    case VideoMode::passthroughH264:
    case VideoMode::passthroughHEVC:
        videoKind_ = mode == VideoMode::passthroughHEVC ? TSMuxer::VideoKind::hevc : TSMuxer::VideoKind::h264;
        videoOutput = openOutput(video, {MediaTrackOutput::Kind::compressed});
        if (video.format) {
            videoPassthroughParams_ = isHEVCCodecTag(video.format->codecType)
                                          ? hevcAnnexBParameterSets(*video.format)
                                          : h264AnnexBParameterSets(*video.format);
        }
        break;
    }

    // Passed-through video of an item opened part-way starts at the key frame before the offset;
    // its audio starts there too, so that the stream carries no stretch of pictures without
    // sound, which players take for a break in the clock.
    std::optional<ReaderSample> firstVideo;
    audioStart_ = start;
    if (start && videoOutput && (mode == VideoMode::passthroughH264 || mode == VideoMode::passthroughHEVC)) {
        firstVideo = videoOutput->copyNextSample();
        if (firstVideo && firstVideo->timing.presentationTime.isNumeric()) {
            audioStart_ = std::clamp(firstVideo->timing.presentationTime.seconds(), 0.0, *start);
        }
        if (firstVideo && !admitsVideo(*firstVideo)) {
            return; // nothing of the item is left: nothing more is opened
        }
    }
    openedVideo_ = std::move(videoOutput);
    pendingVideo_ = std::move(firstVideo);
}

void NativeItemStreamer::openAudio(const MediaAsset& asset, const MediaTrack& video,
                                   const MediaTrack* audio) {
    audioEncoder_.reset();
    audioPassthroughKind_ = TSMuxer::AudioKind::none;
    std::unique_ptr<MediaTrackOutput> audioOutput;
    if (audio) {
        double rate = fallbackSampleRate;
        std::uint32_t channels = fallbackChannels;
        if (audio->format && audio->format->sampleRate > 0 && audio->format->channelCount > 0) {
            rate = audio->format->sampleRate;
            channels = audio->format->channelCount;
        }
        audioSampleRate_ = static_cast<int>(std::clamp(rate, 0.0, 1e9));
        audioChannels_ = static_cast<int>(std::min<std::uint32_t>(channels, 255));

        // How the sound passes through; none when it is encoded. A plain value, not an optional,
        // which gcc 12 at -O2 takes for read uninitialised.
        TSMuxer::AudioKind kind = TSMuxer::AudioKind::none;
        if (audio->format) {
            kind = passthroughAudioKind(audio->mediaSubtype).value_or(TSMuxer::AudioKind::none);
        }
        if (forceAudioTranscode_ && kind != TSMuxer::AudioKind::aacADTS) {
            kind = TSMuxer::AudioKind::none;
        }
        // One sample rate and channel layout for the whole tune; MP3 stays MP3, so that the
        // stream keeps one codec.
        const bool converts = StreamFormat::convertsAudio(audioSampleRate_, audioChannels_, tuneFormat_);
        const bool keepsMP3 = converts && kind == TSMuxer::AudioKind::mp3;
        if (converts) {
            kind = TSMuxer::AudioKind::none;
        }
        std::optional<AACEncoder::Output> output;
        if (converts) {
            output = AACEncoder::Output{tuneFormat_->sampleRate, tuneFormat_->channels,
                                        keepsMP3 ? AACEncoder::Codec::mp3 : AACEncoder::Codec::aac};
        }
        try {
            if (kind != TSMuxer::AudioKind::none) {
                audioOutput = std::make_unique<MediaTrackOutput>(
                    asset, audio->trackIndex, MediaTrackOutput::Settings{MediaTrackOutput::Kind::compressed},
                    audioStart_);
                audioPassthroughKind_ = kind;
            } else if (auto encoder = AACEncoder::make(audioSampleRate_, channels < 2 ? 1 : 2, output)) {
                audioOutput = std::make_unique<MediaTrackOutput>(
                    asset, audio->trackIndex,
                    MediaTrackOutput::Settings{MediaTrackOutput::Kind::decodedAudio, channels < 2 ? 1 : 2},
                    audioStart_);
                audioEncoder_ = std::move(encoder);
                audioSampleRate_ = audioEncoder_->outputSampleRate();
                audioChannels_ = audioEncoder_->outputChannels();
                audioPassthroughKind_ = keepsMP3 ? TSMuxer::AudioKind::mp3 : TSMuxer::AudioKind::aacADTS;
                convertsAudioFormat_ = converts;
            }
        } catch (const MediaReaderError& error) {
            // No descriptor for the sound, even after room was made: the item fails as a whole
            // rather than play without it.
            if (error.descriptorShortage()) {
                throw StreamerError(StreamerError::Kind::unreadable, error.what());
            }
            logger(logCategory::http)
                ->warn("{} plays without audio: {}", url_.filename().string(), error.what());
            audioOutput.reset();
            audioPassthroughKind_ = TSMuxer::AudioKind::none;
            convertsAudioFormat_ = false;
        }
    }

    const bool hasAudio = audioOutput != nullptr;
    if (!hasAudio) {
        audioPassthroughKind_ = TSMuxer::AudioKind::none;
        if (const auto silence = makeSoundless()) {
            audioPassthroughKind_ = silence->audio;
            audioSampleRate_ = silence->sampleRate;
            audioChannels_ = silence->channels;
        }
    }
    videoFrameRate_ = video.nominalFrameRate;
    if (videoEncoder_) {
        notePictureSize(videoEncoder_->codedWidth(), videoEncoder_->codedHeight());
    } else {
        notePictureSize(video.naturalWidth, video.naturalHeight);
    }
    installOutputs(std::move(openedVideo_), std::move(audioOutput));
    videoDone_ = false;
    audioDone_ = !hasAudio;
    muxer_.emplace(videoKind_, audioPassthroughKind_, previousProgram_);
    program_ = muxer_->programVersion();
}

void NativeItemStreamer::installOutputs(std::unique_ptr<MediaTrackOutput> video,
                                        std::unique_ptr<MediaTrackOutput> audio) {
    std::shared_ptr<MediaTrackOutput> oldVideo;
    std::shared_ptr<MediaTrackOutput> oldAudio;
    {
        std::lock_guard guard(lock_);
        oldVideo = std::exchange(videoOutput_, std::move(video));
        oldAudio = std::exchange(audioOutput_, std::move(audio));
        if (finished_) {
            // cancel() came while the outputs were being made.
            for (const auto& output : {videoOutput_, audioOutput_}) {
                if (output) {
                    output->cancelReading();
                }
            }
        }
    }
}

// ---- Chunks

std::optional<Chunk> NativeItemStreamer::nextChunk() {
    if (finished_) {
        release();
        return std::nullopt;
    }
    if (!prepared_) {
        prepare();
        prepared_ = true;
    }

    Chunk out;
    out.reserve(lastChunkBytes_ + lastChunkBytes_ / 4);
    const std::uint64_t startClock = maxOutputClock_;
    for (;;) {
        const bool drained = videoDone_ && audioDone_ && encodedBacklog_.empty() && pendingFlushData_.empty();
        if (!finished_ && drained && fillSilence(videoEnd_, silenceFramesPerChunk, out)) {
            pace();
            return out;
        }
        if (finished_ || drained) {
            finished_ = true;
            release();
            // The end of the item waits too, whether or not a last piece of output comes with
            // it: an item that ended far ahead of the clock would leave the engine a gap to fill
            // with slate.
            pace(true);
            if (out.empty()) {
                return std::nullopt;
            }
            return out;
        }
        const Step step = pumpOnce(out);
        if (step == Step::idle) {
            std::unique_lock guard(lock_);
            wake_.wait_for(guard, idleSleep, [this] { return finished_.load(); });
            continue;
        }
        if (!out.empty() && static_cast<double>(maxOutputClock_ - startClock) / 90000.0 >= chunkDuration) {
            lastChunkBytes_ = out.size();
            pace();
            return out;
        }
    }
}

// One step of reading, encoding and muxing; appends at most one piece of output to `out`.
// x264 hands its frames back within the call that takes a picture, so feeding the encoder is
// work done, not a wait: only a step that found nothing to do sleeps.
NativeItemStreamer::Step NativeItemStreamer::pumpOnce(Chunk& out) {
    const std::size_t before = out.size();
    const auto result = [&] { return out.size() > before ? Step::produced : Step::worked; };

    if (!pendingVideo_ && !videoDone_) {
        std::shared_ptr<MediaTrackOutput> output;
        {
            std::lock_guard guard(lock_);
            output = videoOutput_;
        }
        if (output) {
            pendingVideo_ = output->copyNextSample();
        }
        if (pendingVideo_ && !admitsVideo(*pendingVideo_)) {
            pendingVideo_.reset();
            if (nothingLeft_) {
                return Step::worked;
            }
        }
        if (!pendingVideo_) {
            // The file's end or the slot's: the pictures held go out, and the sound is made up to
            // them.
            videoDone_ = true;
            flushEndOfVideo();
        }
    }
    if (!pendingFlushData_.empty()) {
        Chunk& piece = pendingFlushData_.front();
        out.insert(out.end(), piece.begin(), piece.end());
        pendingFlushData_.pop_front();
        return result();
    }
    if (!pendingAudio_ && !audioDone_) {
        std::shared_ptr<MediaTrackOutput> output;
        {
            std::lock_guard guard(lock_);
            output = audioOutput_;
        }
        if (output) {
            pendingAudio_ = output->copyNextSample();
        }
        if (pendingAudio_ && soundPastSlot(*pendingAudio_)) {
            pendingAudio_.reset(); // the slot's end
        }
        if (!pendingAudio_) {
            audioDone_ = true;
        }
    }

    const auto audioClock = [this] { return sourceTicks(pendingAudio_->timing.presentationTime); };
    const auto takeAudio = [&] {
        ReaderSample sample = std::move(*pendingAudio_);
        pendingAudio_.reset();
        // Once no picture is left to carry the PCR (the pictures ended before the sound, or the
        // item shows none), the sound carries it on.
        if (muxer_) {
            muxer_->setClockFollowsSound(videoDone_ && !pendingVideo_ && encodedBacklog_.empty() &&
                                         pendingFlushData_.empty() &&
                                         (!videoEncoder_ || videoEncoder_->inFlightCount() == 0));
        }
        muxAudioSample(sample, out);
    };

    if (videoEncoder_) {
        for (auto& frame : videoEncoder_->drain()) {
            encodedBacklog_.push_back(std::move(frame));
        }
    }
    if (!encodedBacklog_.empty()) {
        if (pendingAudio_ && !audioDone_ && audioClock() < sourceTicks(encodedBacklog_.front().pts)) {
            ++statAudioMuxed_;
            writeDebugLine();
            takeAudio();
            return result();
        }
        H264Encoder::EncodedFrame frame = std::move(encodedBacklog_.front());
        encodedBacklog_.pop_front();
        ++statEncodedMuxed_;
        writeDebugLine();
        muxEncodedFrame(frame, out);
        return result();
    }

    const bool backPressure = videoEncoder_ && (videoEncoder_->inFlightCount() >= maxInFlight ||
                                                encodedBacklog_.size() >= maxBacklog);
    const auto feed = [&] {
        ReaderSample sample = std::move(*pendingVideo_);
        pendingVideo_.reset();
        feedEncoder(sample);
        ++statFed_;
        writeDebugLine();
    };

    if (videoEncoder_ || !pendingVideo_) {
        if (!pendingAudio_) {
            if (pendingVideo_ && videoEncoder_ && !backPressure) {
                feed();
                return Step::worked;
            }
            ++statNilCalls_;
            writeDebugLine();
            return Step::idle;
        }
        if (!pendingVideo_ || !videoEncoder_ || backPressure) {
            ++statAudioMuxed_;
            writeDebugLine();
            takeAudio();
            return result();
        }
        feed();
        return Step::worked;
    }

    // Passing through: interleave by source time.
    if (pendingAudio_ && audioClock() < sourceTicks(pendingVideo_->timing.presentationTime)) {
        takeAudio();
        return result();
    }
    ReaderSample sample = std::move(*pendingVideo_);
    pendingVideo_.reset();
    muxPassthroughVideo(sample, out);
    return result();
}

bool NativeItemStreamer::admitsVideo(const ReaderSample& sample) {
    if (!slotLeft_ || !sample.timing.presentationTime.isNumeric()) {
        return true;
    }
    const double time = sample.timing.presentationTime.seconds();
    if (!firstPictureTime_) {
        firstPictureTime_ = time;
        if (leadInPassesSlot(time)) {
            nothingLeft_ = true;
            finished_ = true;
            program_.reset(); // nothing went out under it
            return false;
        }
    } else if (time >= *firstPictureTime_ + *slotLeft_) {
        // Samples come in decode order: the first one past the slot's end is one that every
        // picture sent is shown before, and those decode without it.
        picturesEnded_ = true;
        return false;
    }
    const double length = sample.timing.duration.isNumeric() && sample.timing.duration.seconds() > 0
                              ? sample.timing.duration.seconds()
                              : (videoFrameRate_ > 0 ? 1.0 / videoFrameRate_ : fallbackFrameTicks / 90000.0);
    picturesEnd_ = std::max(picturesEnd_, time + length);
    return true;
}

bool NativeItemStreamer::soundPastSlot(const ReaderSample& sample) const {
    if (!slotLeft_ || !firstPictureTime_ || !sample.timing.presentationTime.isNumeric()) {
        return false;
    }
    // The sound ends on the frame boundary nearest the pictures' end (the slot's, until the
    // pictures reached it): with them, give or take half a frame.
    const double length = sample.timing.duration.isNumeric() ? sample.timing.duration.seconds() : 0;
    const double end = picturesEnded_ ? picturesEnd_ : *firstPictureTime_ + *slotLeft_;
    return sample.timing.presentationTime.seconds() + length / 2 >= end;
}

void NativeItemStreamer::flushEndOfVideo() {
    if (videoDecoder_ && videoEncoder_) {
        for (const VideoFrame& frame : videoDecoder_->drainReorderBuffer()) {
            try {
                videoEncoder_->encode(frame, frame.pts, MediaTime::invalid());
            } catch (const H264Encoder::EncoderError&) {
                // A refused frame at the end is left out.
            }
        }
    }
    if (videoEncoder_) {
        videoEncoder_->flush();
        for (auto& frame : videoEncoder_->drain()) {
            encodedBacklog_.push_back(std::move(frame));
        }
    }
    if (dtsSynthesis_ && muxer_) {
        Chunk bytes;
        for (const auto& emission : dtsSynthesis_->flush()) {
            muxEmission(emission, bytes);
        }
        dtsSynthesis_.emplace(reorderDepth);
        if (!bytes.empty()) {
            pendingFlushData_.push_back(std::move(bytes));
        }
    }
}

void NativeItemStreamer::feedEncoder(const ReaderSample& sample) {
    if (videoDecoder_) {
        for (const VideoFrame& frame : videoDecoder_->decode(sample.timing)) {
            videoEncoder_->encode(frame, frame.pts, sample.timing.duration);
        }
        return;
    }
    if (sample.picture) {
        videoEncoder_->encode(*sample.picture, sample.timing.presentationTime, sample.timing.duration);
    }
}

std::uint64_t NativeItemStreamer::outputClock(std::int64_t sourceClock) const {
    const std::int64_t base = sourceBaseClock_.value_or(0);
    if (sourceClock < base) {
        return outputOrigin;
    }
    // Both lie within the signed range, so the difference fits the unsigned one.
    return static_cast<std::uint64_t>(sourceClock) - static_cast<std::uint64_t>(base) + outputOrigin;
}

void NativeItemStreamer::muxEncodedFrame(const H264Encoder::EncodedFrame& frame, Chunk& out) {
    if (!muxer_) {
        return;
    }
    const std::int64_t sourceClock = sourceTicks(frame.pts);
    if (!sourceBaseClock_) {
        sourceBaseClock_ = sourceClock;
    }
    const std::uint64_t presentation = outputClock(sourceClock);
    raiseMaxClock(presentation);
    // No B-frames: decode order is presentation order.
    muxer_->muxVideo(frame.annexB, presentation, presentation, frame.isKeyframe, out);
    noteVideoEnd(presentation);
    if (audioDone_) {
        fillSilence(presentation, silenceFramesPerChunk, out);
    }
}

void NativeItemStreamer::noteVideoEnd(std::uint64_t presented) {
    if (!videoStart_) {
        videoStart_ = presented;
    }
    const std::uint64_t frameTicks =
        videoFrameRate_ > 0 ? static_cast<std::uint64_t>(std::max(1.0, std::round(90000.0 / videoFrameRate_)))
                            : fallbackFrameTicks;
    videoEnd_ = std::max(videoEnd_, presented + frameTicks);
}

bool NativeItemStreamer::fillSilence(std::uint64_t until, std::size_t maxFrames, Chunk& out) {
    if (!muxer_ || muxer_->audioKind() == TSMuxer::AudioKind::none || !audioDone_ || silenceUnavailable_) {
        return false;
    }
    if (soundless()) {
        return fillSoundless(videoStart_.value_or(outputOrigin), until, maxFrames, *muxer_, out);
    }
    // An item opened past the end of its sound has none to follow: silence starts with the pictures.
    const std::uint64_t from = audioEnd_.value_or(videoStart_.value_or(outputOrigin));
    if (audioEncoder_) {
        // The item's own encoder carries on with zeros: its clock runs on, and the sound it still
        // holds comes out first.
        if (!transcodeAudioClock_) {
            transcodeAudioClock_.emplace(from, audioEncoder_->outputSampleRate(),
                                         audioEncoder_->samplesPerFrame());
        }
        const std::vector<std::int16_t> zeros(
            static_cast<std::size_t>(AACEncoder::samplesPerPacket * audioEncoder_->inputChannels()), 0);
        // The sound ends on the last frame boundary at or before `until`, never past the pictures.
        const auto frame = static_cast<std::uint64_t>(audioEncoder_->samplesPerFrame()) * 90000 /
                           static_cast<std::uint64_t>(audioEncoder_->outputSampleRate());
        for (std::size_t blocks = 0; transcodeAudioClock_->time() + frame <= until; ++blocks) {
            if (blocks >= maxFrames) {
                return true;
            }
            for (const Bytes& packet : audioEncoder_->encode(zeros, 0)) {
                if (const auto frame = audioEncoder_->framed(packet)) {
                    muxer_->muxAudio(*frame, transcodeAudioClock_->time(), out);
                }
                raiseMaxClock(transcodeAudioClock_->advance());
            }
        }
        return false;
    }
    if (!silenceRun_) {
        silence_ = AudioSilence::make(muxer_->audioKind(), audioSampleRate_, audioChannels_);
        if (!silence_) {
            silenceUnavailable_ = true;
            return false;
        }
        silenceRun_.emplace(*silence_, from);
    }
    return silenceRun_->fill(until, maxFrames, [&](std::span<const std::uint8_t> frame, std::uint64_t time) {
        muxer_->muxAudio(frame, time, out);
        raiseMaxClock(time);
    });
}

void NativeItemStreamer::muxPassthroughVideo(const ReaderSample& sample, Chunk& out) {
    if (!muxer_) {
        return;
    }
    const auto bytes = sampleData(sample.timing);
    if (bytes.empty()) {
        return;
    }
    const std::int64_t sourcePresentation = signedTicks90k(sample.timing.presentationTime).value_or(0);
    // The reader's own decode time where it has one: a B-pyramid reorders further than any
    // window over presentation times can undo.
    const std::optional<std::int64_t> sourceDecode = signedTicks90k(sample.timing.decodeTime);
    const bool notSync = !sample.timing.isSync;
    if (!sawFirstKeyframe_) {
        if (notSync) {
            return;
        }
        sawFirstKeyframe_ = true;
        // The first key frame lands half a second after the origin, so that decode times up to
        // half a second before it still map above the origin; a decode time further back (a
        // B-frame stream's first frames decode before zero) moves the origin to it.
        std::int64_t base = sourcePresentation < 45000 ? 0 : sourcePresentation - 45000;
        if (sourceDecode && *sourceDecode < base) {
            base = *sourceDecode;
        }
        sourceBaseClock_ = base;
    }

    std::optional<ParameterSetBundle> params;
    if (sample.timing.format) {
        params = isHEVCCodecTag(sample.timing.format->codecType)
                     ? hevcAnnexBParameterSets(*sample.timing.format)
                     : h264AnnexBParameterSets(*sample.timing.format);
    }
    if (!params) {
        params = videoPassthroughParams_;
    }
    if (!params && videoKind_ == TSMuxer::VideoKind::hevc) {
        if (auto inBand = inBandHEVCParameterSets(bytes, 4)) {
            videoPassthroughParams_ = ParameterSetBundle{std::move(*inBand), 4};
            params = videoPassthroughParams_;
        }
    }
    const int lengthSize = params ? params->nalLengthSize : 4;
    std::optional<std::span<const std::uint8_t>> sets;
    if (params && !notSync) {
        sets = std::span<const std::uint8_t>(params->annexB);
    }
    Bytes payload = annexB(bytes, lengthSize, sets, videoKind_ == TSMuxer::VideoKind::h264);

    if (sourceDecode) {
        // Frames held by the window (a reader that gave no decode times so far) go first.
        if (dtsSynthesis_ && dtsSynthesis_->size() > 0) {
            for (const auto& emission : dtsSynthesis_->flush()) {
                muxEmission(emission, out);
            }
        }
        muxVideoFrame(payload, sourcePresentation, *sourceDecode, !notSync, out);
        return;
    }
    if (!dtsSynthesis_) {
        dtsSynthesis_.emplace(reorderDepth);
    }
    if (auto emission = dtsSynthesis_->synthesizeDTS(
            std::move(payload), static_cast<std::uint64_t>(std::max<std::int64_t>(sourcePresentation, 0)),
            !notSync)) {
        muxEmission(*emission, out);
    }
}

void NativeItemStreamer::muxEmission(const DTSWindow::Emission& emission, Chunk& out) {
    muxVideoFrame(emission.payload, asSigned(emission.pts), asSigned(emission.dts), emission.isKeyframe, out);
}

void NativeItemStreamer::muxVideoFrame(const Bytes& payload, std::int64_t pts, std::int64_t dts,
                                       bool isKeyframe, Chunk& out) {
    if (!sourceBaseClock_) {
        sourceBaseClock_ = dts;
    }
    std::uint64_t decodeClock = outputClock(dts);
    const std::uint64_t presentationClock = outputClock(pts);
    raiseMaxClock(presentationClock);
    // Output decode times strictly increase. With the reader's decode times they already do; a
    // presentation time is never moved to make room, except for a broken file whose decode times
    // run past its presentation times, where the frame would otherwise be undecodable.
    if (lastVideoDTS_ >= decodeClock) {
        decodeClock = lastVideoDTS_ + 1;
    }
    lastVideoDTS_ = decodeClock;
    raiseMaxClock(decodeClock);
    const std::uint64_t presented = std::max(decodeClock, presentationClock);
    raiseMaxClock(presented);
    muxer_->muxVideo(payload, presented, decodeClock, isKeyframe, out);
    noteVideoEnd(presented);
    if (audioDone_) {
        fillSilence(decodeClock, silenceFramesPerChunk, out);
    }
}

void NativeItemStreamer::muxAudioSample(const ReaderSample& sample, Chunk& out) {
    if (!muxer_) {
        return;
    }
    if (!videoEncoder_ && videoOutput_ && !sawFirstKeyframe_) {
        return; // no audio ahead of the first passed-through key frame
    }

    if (audioEncoder_) {
        if (!transcodeAudioClock_) {
            const std::int64_t sourceTime = signedTicks90k(sample.timing.presentationTime).value_or(0);
            if (!sourceBaseClock_) {
                sourceBaseClock_ = sourceTime;
            }
            // Anchored once; afterwards the clock follows the packets actually encoded, counted
            // in samples so that 44.1 kHz does not drift.
            transcodeAudioClock_.emplace(outputClock(sourceTime), audioEncoder_->outputSampleRate(),
                                         audioEncoder_->samplesPerFrame());
            raiseMaxClock(transcodeAudioClock_->time());
        }
        for (const Bytes& packet : audioEncoder_->encode(sample.pcm, AudioBoost::level())) {
            if (const auto frame = audioEncoder_->framed(packet)) {
                muxer_->muxAudio(*frame, transcodeAudioClock_->time(), out);
            }
            raiseMaxClock(transcodeAudioClock_->advance());
        }
        audioEnd_ = transcodeAudioClock_->time();
        return;
    }

    const auto bytes = sampleData(sample.timing);
    if (bytes.empty()) {
        return;
    }
    const std::int64_t sourceTime = signedTicks90k(sample.timing.presentationTime).value_or(0);
    if (!sourceBaseClock_) {
        sourceBaseClock_ = sourceTime;
    }
    if (sourceTime < *sourceBaseClock_) {
        return; // sound from before the item's start would share its first frame's time
    }
    std::uint64_t frameClock = outputClock(sourceTime);
    raiseMaxClock(frameClock);

    // The reader hands over one frame per sample, each with its own time.
    if (audioPassthroughKind_ == TSMuxer::AudioKind::aacADTS) {
        if (const auto frame = adtsFramed(bytes, audioSampleRate_, audioChannels_)) {
            muxer_->muxAudio(*frame, frameClock, out);
        }
    } else {
        muxer_->muxAudio(bytes, frameClock, out);
    }
    audioEnd_ = std::max(audioEnd_.value_or(0),
                         frameClock + audioFrameTicks(audioPassthroughKind_, audioSampleRate_));
}

// ---- Cancelling, debug output

void NativeItemStreamer::cancelReads() {
    for (const auto& output : {videoOutput_, audioOutput_}) {
        if (output) {
            output->cancelReading();
        }
    }
}

void NativeItemStreamer::release() {
    installOutputs(nullptr, nullptr);
    openedVideo_.reset();
    videoEncoder_.reset();
    videoDecoder_.reset();
    audioEncoder_.reset();
    pendingVideo_.reset();
    pendingAudio_.reset();
    encodedBacklog_.clear();
    pendingFlushData_.clear();
    dtsSynthesis_.reset();
    silenceRun_.reset();
    silence_.reset();
}

bool NativeItemStreamer::debugEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("OD_DEBUG_STREAMER");
        return value && std::string_view(value) == "1";
    }();
    return enabled;
}

std::filesystem::path NativeItemStreamer::debugDirectory() {
    return std::filesystem::path("/tmp") / ("ondaro-" + std::to_string(getuid()));
}

void NativeItemStreamer::writeDebugLine() const {
    if (!debugEnabled()) {
        return;
    }
    if ((statFed_ + statEncodedMuxed_ + statAudioMuxed_ + statNilCalls_) % debugLineInterval != 0) {
        return;
    }
    std::string line =
        "STREAMER fed=" + std::to_string(statFed_) + " encMux=" + std::to_string(statEncodedMuxed_) +
        " audMux=" + std::to_string(statAudioMuxed_) + " nil=" + std::to_string(statNilCalls_) +
        " inFlight=" + std::to_string(videoEncoder_ ? videoEncoder_->inFlightCount() : -1) +
        " backlog=" + std::to_string(encodedBacklog_.size()) + " " +
        (videoEncoder_ ? videoEncoder_->statusText() : std::string()) +
        " vDone=" + (videoDone_ ? "true" : "false") + " aDone=" + (audioDone_ ? "true" : "false") + "\n";

    // A directory of our own that nobody else can write into or swap for a link; every failure
    // just skips the line.
    const auto directory = debugDirectory();
    ::mkdir(directory.c_str(), 0700);
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
        (info.st_mode & 0077) != 0) {
        return;
    }
    const auto file = directory / "streamer-debug.txt";
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const char* at = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, at, left);
        if (written <= 0) {
            break;
        }
        at += written;
        left -= static_cast<std::size_t>(written);
    }
    ::close(fd);
}

} // namespace ondaro
