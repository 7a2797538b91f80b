#include "core/stream/MKVStreamer.h"

#include "core/common/Log.h"
#include "core/media/ADTS.h"
#include "core/stream/AudioBoost.h"
#include "core/stream/NativeCapabilities.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <set>
#include <string_view>

namespace ondaro {

namespace {

constexpr std::string_view codecH264 = "V_MPEG4/ISO/AVC";
constexpr std::string_view codecHEVC = "V_MPEGH/ISO/HEVC";
constexpr std::string_view codecAV1 = "V_AV1";
constexpr std::uint64_t trackTypeVideo = 1;
constexpr std::uint64_t trackTypeAudio = 2;
constexpr double fallbackSampleRate = 48000;
constexpr std::int64_t fallbackChannels = 2;
constexpr std::int64_t fallbackPCMBitDepth = 16;
constexpr int minimumStepRate = 8000;
constexpr double ticksPerSecond = 90000;
// Frames of silence one chunk carries at most (about a second of AAC at 48 kHz).
constexpr std::size_t silenceFramesPerChunk = 48;

// Samples per frame × 90000, so that one frame lasts ⌊N ÷ rate⌋ ticks.
constexpr std::uint64_t aacFrameTicks = 1024 * 90000;
constexpr std::uint64_t dtsFrameTicks = 512 * 90000;
constexpr std::uint64_t mp3FrameTicks = 1152 * 90000;
constexpr std::uint64_t ac3FrameTicks = 1536 * 90000;

const char* kindName(MKVStreamer::StreamerError::Kind kind) {
    return kind == MKVStreamer::StreamerError::Kind::unsupportedVideo ? "unsupportedVideo" : "unreadable";
}

// The kind an audio codec passes through as; none for the codecs that are always encoded.
std::optional<TSMuxer::AudioKind> passthroughKind(std::string_view codecID) {
    if (codecID.starts_with("A_AAC")) {
        return TSMuxer::AudioKind::aacADTS;
    }
    if (codecID == "A_AC3") {
        return TSMuxer::AudioKind::ac3;
    }
    if (codecID == "A_EAC3") {
        return TSMuxer::AudioKind::eac3;
    }
    if (codecID == "A_MPEG/L3") {
        return TSMuxer::AudioKind::mp3;
    }
    if (codecID == "A_DTS") {
        return TSMuxer::AudioKind::dts;
    }
    return std::nullopt;
}

bool isTranscodedOnly(std::string_view codecID) {
    return codecID == "A_FLAC" || codecID == "A_OPUS" || codecID == "A_PCM/INT/LIT";
}

std::uint64_t frameTicks(TSMuxer::AudioKind kind) {
    switch (kind) {
    case TSMuxer::AudioKind::dts:
        return dtsFrameTicks;
    case TSMuxer::AudioKind::mp3:
        return mp3FrameTicks;
    case TSMuxer::AudioKind::ac3:
    case TSMuxer::AudioKind::eac3:
        return ac3FrameTicks;
    case TSMuxer::AudioKind::aacADTS:
    case TSMuxer::AudioKind::none:
        break;
    }
    return aacFrameTicks;
}

std::optional<ParameterSetBundle> parameterSets(const MKVDemuxer::Track& track) {
    if (!track.codecPrivate) {
        return std::nullopt;
    }
    return track.codecID == codecHEVC ? annexBParameterSetsFromHVCC(*track.codecPrivate)
                                      : annexBParameterSetsFromAVCC(*track.codecPrivate);
}

// The source format for decoding an H.264 or HEVC track; none without its configuration record.
std::optional<MediaFormat> decodableFormat(const MKVDemuxer::Track& track) {
    if (!track.codecPrivate || !track.width || !track.height || *track.width <= 0 || *track.height <= 0 ||
        *track.width > VideoFrame::maxDimension || *track.height > VideoFrame::maxDimension) {
        return std::nullopt;
    }
    const bool hevc = track.codecID == codecHEVC;
    MediaFormat format;
    format.mediaType = MediaFormat::MediaType::video;
    format.codecType = fourCC(hevc ? "hvc1" : "avc1");
    format.width = static_cast<std::int32_t>(*track.width);
    format.height = static_cast<std::int32_t>(*track.height);
    format.extensionAtoms.emplace(hevc ? "hvcC" : "avcC", *track.codecPrivate);
    return format;
}

} // namespace

MKVStreamer::StreamerError::StreamerError(Kind kind, std::string detail)
    : StreamError(std::string(kindName(kind)) + "(" + detail + ")")
    , kind_(kind)
    , detail_(std::move(detail)) {}

MKVStreamer::MKVStreamer(std::filesystem::path url, double startOffset, Options options)
    : FileStreamerFrame(std::move(url), startOffset, options)
    , options_(std::move(options)) {}

MKVStreamer::~MKVStreamer() {
    cancel();
    release();
}

// ---- Opening

void MKVStreamer::open() {
    if (opened_) {
        return;
    }
    demuxer_ = std::make_unique<MKVDemuxer>(url_);
    demuxer_->setStopToken(stop_.get_token());
    opened_ = true;
}

void MKVStreamer::prepare() {
    open();
    auto demuxer = std::move(demuxer_);
    // An offset at or past the item's end leaves nothing to play: the item ends as one that
    // played to its end does, rather than with its last key frame's pictures over again.
    if (const auto duration = demuxer->durationSeconds();
        duration && startOffset_ > startTolerance && startOffset_ >= *duration) {
        nothingLeft_ = true;
        finished_ = true;
        return;
    }

    const auto& tracks = demuxer->tracks();
    const auto video = std::find_if(tracks.begin(), tracks.end(),
                                    [](const MKVDemuxer::Track& t) { return t.type == trackTypeVideo; });
    if (video == tracks.end()) {
        throw StreamerError(StreamerError::Kind::unreadable, "no video track");
    }

    const bool h264 = video->codecID == codecH264;
    const bool hevc = video->codecID == codecHEVC;
    std::optional<MediaFormat> decodeFormat;
    if (h264 || hevc) {
        videoKind_ = hevc ? TSMuxer::VideoKind::hevc : TSMuxer::VideoKind::h264;
        videoParams_ = parameterSets(*video);
        if (options_.forceTranscode) {
            decodeFormat = decodableFormat(*video);
            if (!decodeFormat) {
                // Passing it through would put a second video codec into a stream that keeps one.
                throw StreamerError(StreamerError::Kind::unsupportedVideo, video->codecID);
            }
        }
    } else if (video->codecID == codecAV1 && NativeCapabilities::hardwareAV1Decode() && video->codecPrivate &&
               video->width && video->height) {
        decodeFormat = av1FormatDescription(*video->codecPrivate, *video->width, *video->height);
        if (!decodeFormat) {
            throw StreamerError(StreamerError::Kind::unsupportedVideo, video->codecID);
        }
    } else {
        throw StreamerError(StreamerError::Kind::unsupportedVideo, video->codecID);
    }
    if (decodeFormat) {
        videoKind_ = TSMuxer::VideoKind::h264;
        videoFormat_ = std::make_shared<const MediaFormat>(std::move(*decodeFormat));
        videoDecoder_ = std::make_unique<VideoDecoder>();
        videoEncoder_ = std::make_unique<H264Encoder>(*video->width, *video->height, videoBitRate);
        transcodesVideo_ = true;
    }
    videoTrackNumber_ = video->number;
    if (videoEncoder_) {
        notePictureSize(videoEncoder_->codedWidth(), videoEncoder_->codedHeight());
    } else if (video->width && video->height) {
        notePictureSize(static_cast<double>(*video->width), static_cast<double>(*video->height));
    }
    if (video->defaultDurationNs && *video->defaultDurationNs > 0) {
        videoFrameRate_ = 1e9 / static_cast<double>(*video->defaultDurationNs);
    }

    chooseAudio(*demuxer);
    if (!audioTrackNumber_) {
        if (const auto silence = makeSoundless()) {
            audioKind_ = silence->audio;
            audioSampleRate_ = silence->sampleRate;
            audioChannels_ = silence->channels;
        }
    }
    std::set<std::uint64_t> selected{videoTrackNumber_};
    if (audioTrackNumber_) {
        selected.insert(*audioTrackNumber_);
    }
    // A compressed or encrypted video track throws here: the item is played some other way.
    demuxer->selectTracks(selected);

    if (startOffset_ > startTolerance) {
        // As every file streamer does: the output starts at the last key frame at or before the
        // offset, the pictures up to the offset lead in, and the output ends with the slot.
        startKeyframe_ = demuxer->seekKeyframe(videoTrackNumber_, startOffset_);
        if (startKeyframe_ && leadInPassesSlot(static_cast<double>(*startKeyframe_) / ticksPerSecond)) {
            nothingLeft_ = true;
            finished_ = true;
            return;
        }
    }
    muxer_.emplace(videoKind_, audioKind_, previousProgram_);
    program_ = muxer_->programVersion();
    demuxer_ = std::move(demuxer);
    anchorPacing();
}

void MKVStreamer::chooseAudio(const MKVDemuxer& demuxer) {
    // Tracks whose codec may pass through come first, in file order; then those always encoded.
    std::vector<const MKVDemuxer::Track*> candidates;
    for (const bool transcodedOnly : {false, true}) {
        for (const auto& track : demuxer.tracks()) {
            if (track.type != trackTypeAudio || track.unsupportedEncoding) {
                continue;
            }
            if (transcodedOnly ? isTranscodedOnly(track.codecID)
                               : passthroughKind(track.codecID).has_value()) {
                candidates.push_back(&track);
            }
        }
    }

    for (const MKVDemuxer::Track* track : candidates) {
        const double rate = track->sampleRate.value_or(fallbackSampleRate);
        const std::int64_t channels = track->channels.value_or(fallbackChannels);
        const auto kind = passthroughKind(track->codecID);
        // DTS is encoded always: the station's plan counts it as AAC, and few players decode it.
        // So does audio of another sample rate or channel layout than the tune's.
        const bool converts =
            StreamFormat::convertsAudio(static_cast<int>(rate), static_cast<int>(channels), tuneFormat_);
        const bool passes = kind && *kind != TSMuxer::AudioKind::dts && !converts &&
                            (!options_.forceAudioTranscode || *kind == TSMuxer::AudioKind::aacADTS);
        // MP3 of another format than the tune's stays MP3, so that the stream keeps one codec.
        const bool keepsMP3 = converts && kind == TSMuxer::AudioKind::mp3 && !options_.forceAudioTranscode;
        if (passes) {
            audioKind_ = *kind;
            audioTrackNumber_ = track->number;
            audioSampleRate_ = static_cast<int>(std::clamp(rate, 1.0, static_cast<double>(INT_MAX)));
            audioChannels_ = static_cast<int>(std::clamp<std::int64_t>(channels, 1, 255));
            return;
        }
        const std::int64_t bitDepth =
            track->codecID == "A_PCM/INT/LIT" ? track->bitDepth.value_or(fallbackPCMBitDepth) : 0;
        const MKVAudioTranscoder::SourceTrack source{
            track->codecID,
            track->codecPrivate ? std::span<const std::uint8_t>(*track->codecPrivate)
                                : std::span<const std::uint8_t>(),
            rate,
            static_cast<std::uint64_t>(std::max<std::int64_t>(channels, 0)),
            static_cast<std::uint64_t>(std::max<std::int64_t>(bitDepth, 0)),
            converts ? std::optional(
                           AACEncoder::Output{tuneFormat_->sampleRate, tuneFormat_->channels,
                                              keepsMP3 ? AACEncoder::Codec::mp3 : AACEncoder::Codec::aac})
                     : std::nullopt,
        };
        auto made = MKVAudioTranscoder::make(source);
        if (auto* transcoder = std::get_if<std::unique_ptr<MKVAudioTranscoder>>(&made)) {
            audioTranscoder_ = std::move(*transcoder);
            transcodesAudio_ = true;
            convertsAudioFormat_ = converts;
            audioKind_ = keepsMP3 ? TSMuxer::AudioKind::mp3 : TSMuxer::AudioKind::aacADTS;
            audioTrackNumber_ = track->number;
            audioSampleRate_ = audioTranscoder_->outputSampleRate();
            audioChannels_ = audioTranscoder_->outputChannels();
            return;
        }
        logger(logCategory::http)
            ->info("{}: audio track {} passed over ({})", url_.filename().string(), track->number,
                   MKVAudioTranscoder::refusalText(std::get<MKVAudioTranscoder::Refusal>(made)));
    }
}

// ---- Chunks

std::optional<Chunk> MKVStreamer::nextChunk() {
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
        return std::nullopt;
    }

    Chunk out;
    const std::uint64_t start = maxOutputClock_;
    for (std::size_t blocksRead = 0;; ++blocksRead) {
        if (cancelled_) {
            release();
            return std::nullopt;
        }
        if (blocksRead >= options_.maxBlocksPerCall) {
            return out;
        }
        std::optional<MKVDemuxer::Block> block;
        try {
            if (!blocksEnded_) {
                block = demuxer_->nextBlock();
            }
        } catch (const MKVDemuxer::DemuxError& error) {
            if (error.kind() == MKVDemuxer::DemuxError::Kind::cancelled) {
                release();
                return std::nullopt;
            }
            throw;
        }
        if (block && endsSlot(*block)) {
            // The item ends here as at the file's end: what the window holds goes out, and the
            // sound is made up to the pictures.
            block.reset();
        }
        if (!block) {
            if (!blocksEnded_) {
                blocksEnded_ = true;
                finishVideo(out);
            }
            if (fillSilence(silenceFramesPerChunk, out)) {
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
        handleBlock(*block, out);
        if (!out.empty() && static_cast<double>(maxOutputClock_ - start) / ticksPerSecond >= chunkDuration) {
            pace(false);
            return out;
        }
    }
}

bool MKVStreamer::endsSlot(const MKVDemuxer::Block& block) {
    const auto slotEnd = slotEndClock();
    if (!slotEnd || !baseClock_ || block.pts < *baseClock_) {
        return false;
    }
    if (block.track == videoTrackNumber_) {
        // Blocks come in decode order: the first picture at or past the slot's end is one that
        // every picture sent is shown before, and those decode without it. The sound stored after
        // them still goes out, up to where they end; a second past it, it is not waited for.
        const std::uint64_t time = outputClock(block.pts);
        if (time >= *slotEnd && !picturesEnded_) {
            picturesEnded_ = true;
            picturesEnd_ = std::max(videoEnd_, outputClock(latestPicture_) + pictureTicks());
        }
        return picturesEnded_ &&
               (!audioTrackNumber_ || time >= picturesEnd_ + static_cast<std::uint64_t>(ticksPerSecond));
    }
    return picturesEnded_ && audioTrackNumber_ && block.track == *audioTrackNumber_ && soundPastSlot(block);
}

bool MKVStreamer::soundPastSlot(const MKVDemuxer::Block& block) const {
    // The sound ends on the frame boundary nearest the pictures' end (the slot's, until the
    // pictures reached it): with them, give or take half a frame.
    const auto slotEnd = slotEndClock();
    if (!slotEnd) {
        return false;
    }
    const std::uint64_t frame =
        frameTicks(audioKind_) / static_cast<std::uint64_t>(std::max(audioSampleRate_, minimumStepRate));
    return outputClock(block.pts) + frame / 2 >= (picturesEnded_ ? picturesEnd_ : *slotEnd);
}

std::uint64_t MKVStreamer::pictureTicks() const {
    constexpr std::uint64_t fallbackTicks = 3600; // 25 frames a second
    return videoFrameRate_ > 0
               ? static_cast<std::uint64_t>(std::max(1.0, std::round(ticksPerSecond / videoFrameRate_)))
               : fallbackTicks;
}

void MKVStreamer::handleBlock(const MKVDemuxer::Block& block, Chunk& out) {
    if (block.track == videoTrackNumber_) {
        if (picturesEnded_ || !startsOutput(block)) {
            return;
        }
        latestPicture_ = std::max(latestPicture_, block.pts);
        muxer_->setClockFollowsSound(false);
        if (videoEncoder_) {
            transcodeVideo(block, out);
        } else {
            passVideo(block, out);
        }
        // Audio stored ahead of the key frame it plays with (a muxer interleaving large FLAC or
        // Opus blocks puts them first) belongs to the output from that key frame on.
        while (!earlyAudio_.empty()) {
            handleAudio(earlyAudio_.front(), out);
            earlyAudio_.pop_front();
        }
        earlyAudioBytes_ = 0;
    } else if (audioTrackNumber_ && block.track == *audioTrackNumber_) {
        if (sawFirstKeyframe_) {
            if (!videoEncoder_ && block.pts > latestPicture_ + picturesOverAfter) {
                // The pictures are over while the sound runs on: the last ones the window holds
                // go out now, not at the file's end, and the clock goes on with the sound.
                while (const auto emission = videoWindow_.releaseOldest()) {
                    muxVideo(*emission, videoWindow_.lastTaken(), out);
                }
                muxer_->setClockFollowsSound(true);
            }
            handleAudio(block, out);
            return;
        }
        std::size_t bytes = 0;
        for (const auto& frame : block.frames) {
            bytes += frame.size();
        }
        earlyAudio_.push_back(block);
        earlyAudioBytes_ += bytes;
        // Only what lies just ahead of the key frame matters: the oldest goes first.
        while (earlyAudio_.size() > maxEarlyAudioBlocks || earlyAudioBytes_ > maxEarlyAudioBytes) {
            for (const auto& frame : earlyAudio_.front().frames) {
                earlyAudioBytes_ -= frame.size();
            }
            earlyAudio_.pop_front();
        }
    }
}

// The output starts at a key frame: the first of the file, or after a seek the one the demuxer
// found at or before the offset (the key frames before it in its cluster are passed over). When
// it found none, the first one from where it landed.
bool MKVStreamer::startsOutput(const MKVDemuxer::Block& block) {
    if (sawFirstKeyframe_) {
        return true;
    }
    if (!block.isKeyframe || (startKeyframe_ && block.pts < *startKeyframe_)) {
        return false;
    }
    sawFirstKeyframe_ = true;
    baseClock_ = block.pts;
    return true;
}

std::uint64_t MKVStreamer::outputClock(std::uint64_t filePTS) const {
    const std::uint64_t base = baseClock_.value_or(0);
    return filePTS < base ? outputOrigin : filePTS - base + outputOrigin;
}

void MKVStreamer::passVideo(const MKVDemuxer::Block& block, Chunk& out) {
    const int lengthSize = videoParams_ ? videoParams_->nalLengthSize : 4;
    for (const auto& frame : block.frames) {
        std::optional<std::span<const std::uint8_t>> sets;
        if (videoParams_ && block.isKeyframe) {
            sets = std::span<const std::uint8_t>(videoParams_->annexB);
        }
        Bytes payload = annexB(frame, lengthSize, sets, videoKind_ == TSMuxer::VideoKind::h264);
        if (payload.empty()) {
            continue;
        }
        if (auto emission = videoWindow_.synthesizeDTS(std::move(payload), block.pts, block.isKeyframe)) {
            muxVideo(*emission, videoWindow_.lastTaken(), out);
        }
    }
}

// Passed-through frames decode a constant delay behind the ascending presentation times. The
// window's own rule (the smaller of a frame's presentation time and the smallest pending one)
// runs backwards on a B-pyramid, where a frame decodes after frames presented later than it; the
// delay starts at two frames, which covers the usual pyramids, and widens for good if a deeper
// one needs it.
void MKVStreamer::muxVideo(const DTSWindow::Emission& emission, std::optional<std::uint64_t> taken,
                           Chunk& out) {
    const auto presentation = static_cast<std::int64_t>(outputClock(emission.pts));
    std::int64_t decode = presentation;
    if (taken) {
        if (!reorderDelay_) {
            reorderDelay_ = 2 * videoFrameTicks(*taken);
        }
        const std::int64_t base = static_cast<std::int64_t>(baseClock_.value_or(0));
        decode = static_cast<std::int64_t>(*taken) - base + static_cast<std::int64_t>(outputOrigin) -
                 *reorderDelay_;
        if (decode > presentation) {
            *reorderDelay_ += decode - presentation;
            decode = presentation;
        }
    }
    // Decode times strictly increase, also for the frames of one laced block.
    if (lastVideoDTS_ && decode <= static_cast<std::int64_t>(*lastVideoDTS_)) {
        decode = static_cast<std::int64_t>(*lastVideoDTS_) + 1;
    }
    decode = std::max<std::int64_t>(decode, 0);
    lastVideoDTS_ = static_cast<std::uint64_t>(decode);
    const auto presented = static_cast<std::uint64_t>(std::max(presentation, decode));
    raiseMaxClock(presented);
    if (!videoStart_) {
        videoStart_ = presented;
    }
    const auto frameLength =
        videoFrameRate_ > 0
            ? static_cast<std::uint64_t>(std::max(1.0, std::round(ticksPerSecond / videoFrameRate_)))
            : static_cast<std::uint64_t>(videoFrameTicks(videoWindow_.lastTaken()));
    videoEnd_ = std::max(videoEnd_, presented + frameLength);
    muxer_->muxVideo(emission.payload, presented, static_cast<std::uint64_t>(decode), emission.isKeyframe,
                     out);
    fillSoundless(*videoStart_, static_cast<std::uint64_t>(decode), silenceFramesPerChunk, *muxer_, out);
}

// One frame's length from the presentation times still pending: their smallest step, or a frame
// at 25 fps when they show none.
std::int64_t MKVStreamer::videoFrameTicks(std::uint64_t taken) const {
    std::uint64_t previous = taken;
    std::int64_t step = 0;
    for (const std::uint64_t pts : videoWindow_.pendingPTS()) {
        if (pts > previous && (step == 0 || static_cast<std::int64_t>(pts - previous) < step)) {
            step = static_cast<std::int64_t>(pts - previous);
        }
        previous = pts;
    }
    constexpr std::int64_t fallbackFrameTicks = 3600;
    return step > 0 ? step : fallbackFrameTicks;
}

void MKVStreamer::transcodeVideo(const MKVDemuxer::Block& block, Chunk& out) {
    for (const auto& frame : block.frames) {
        const auto sample = makeSampleBuffer(frame, videoFormat_, block.pts);
        if (!sample) {
            continue;
        }
        std::vector<VideoFrame> pictures;
        try {
            pictures = videoDecoder_->decode(*sample);
        } catch (const VideoDecoder::DecoderError& error) {
            if (error.kind() == VideoDecoder::DecoderError::Kind::creationFailed) {
                throw; // no frame of the item will decode
            }
            continue;
        }
        for (const VideoFrame& picture : pictures) {
            encodePicture(picture);
        }
    }
    drainEncodedVideo(out);
}

void MKVStreamer::encodePicture(const VideoFrame& picture) {
    // Pictures shown before the first key frame (an open GOP after a seek) would all land on the
    // origin; they are left out.
    if (ticks90k(picture.pts) < baseClock_.value_or(0)) {
        return;
    }
    try {
        videoEncoder_->encode(picture, picture.pts, MediaTime::invalid());
    } catch (const H264Encoder::EncoderError&) {
        // A refused picture is dropped.
    }
}

void MKVStreamer::drainEncodedVideo(Chunk& out) {
    for (const auto& frame : videoEncoder_->drain()) {
        // The encoder does not reorder: decode time is presentation time.
        const DTSWindow::Emission emission{frame.annexB, ticks90k(frame.pts), ticks90k(frame.pts),
                                           frame.isKeyframe};
        muxVideo(emission, std::nullopt, out);
    }
}

void MKVStreamer::flushTranscodedVideo(Chunk& out) {
    if (!videoDecoder_ || !videoEncoder_) {
        return;
    }
    for (const VideoFrame& picture : videoDecoder_->drainReorderBuffer()) {
        encodePicture(picture);
    }
    videoEncoder_->flush();
    drainEncodedVideo(out);
}

void MKVStreamer::finishVideo(Chunk& out) {
    while (const auto emission = videoWindow_.releaseOldest()) {
        muxVideo(*emission, videoWindow_.lastTaken(), out);
    }
    flushTranscodedVideo(out);
}

void MKVStreamer::handleAudio(const MKVDemuxer::Block& block, Chunk& out) {
    if (!baseClock_ || block.pts < *baseClock_ || soundPastSlot(block)) {
        return;
    }
    const std::uint64_t start = outputClock(block.pts);
    if (audioTranscoder_) {
        // The encoder's delay early, so that the sound plays where the file has it (and its end,
        // padded out at the item's end, meets the pictures').
        const auto& encoder = audioTranscoder_->encoder();
        const std::uint64_t delay = static_cast<std::uint64_t>(encoder.primingSamples()) * 90000 /
                                    static_cast<std::uint64_t>(encoder.outputSampleRate());
        const std::uint64_t soundStart = start > delay ? start - delay : 0;
        for (const auto& frame : block.frames) {
            std::vector<MKVAudioTranscoder::Packet> packets;
            try {
                packets = audioTranscoder_->transcode(frame, soundStart, AudioBoost::level());
            } catch (const MKVAudioTranscoder::TranscodeError& error) {
                // The track stopped decoding; the pictures are still good, so the item carries
                // on without sound rather than failing into slate.
                logger(logCategory::http)
                    ->info("{} goes on without audio: {}", url_.filename().string(), error.what());
                audioTranscoder_.reset();
                audioTrackNumber_.reset();
                return;
            }
            for (const auto& packet : packets) {
                if (const auto framed = audioTranscoder_->encoder().framed(packet.data)) {
                    muxer_->muxAudio(*framed, packet.pts90k, out);
                    raiseMaxClock(packet.pts90k);
                }
                audioEnd_ = packet.pts90k +
                            static_cast<std::uint64_t>(audioTranscoder_->encoder().samplesPerFrame()) *
                                90000 / static_cast<std::uint64_t>(audioSampleRate_);
            }
        }
        return;
    }

    const std::uint64_t step =
        frameTicks(audioKind_) / static_cast<std::uint64_t>(std::max(audioSampleRate_, minimumStepRate));
    std::uint64_t time = start;
    for (const auto& frame : block.frames) {
        if (audioKind_ == TSMuxer::AudioKind::aacADTS) {
            if (const auto framed = adtsFramed(frame, audioSampleRate_, audioChannels_)) {
                muxer_->muxAudio(*framed, time, out);
            }
        } else {
            muxer_->muxAudio(frame, time, out);
        }
        raiseMaxClock(time);
        time += step;
        audioEnd_ = std::max(audioEnd_.value_or(0), time);
    }
}

bool MKVStreamer::fillSilence(std::size_t maxFrames, Chunk& out) {
    if (muxer_ && soundless()) {
        return fillSoundless(videoStart_.value_or(outputOrigin), videoEnd_, maxFrames, *muxer_, out);
    }
    if (!muxer_ || audioKind_ == TSMuxer::AudioKind::none || !audioTrackNumber_ || videoEnd_ == 0) {
        return false;
    }
    if (audioTranscoder_) {
        // The transcoder's own clock runs on, a second at most a call; nothing before its first
        // frame.
        const auto packets = audioTranscoder_->padWithSilence(videoEnd_, AudioBoost::level());
        for (const auto& packet : packets) {
            if (const auto framed = audioTranscoder_->encoder().framed(packet.data)) {
                muxer_->muxAudio(*framed, packet.pts90k, out);
                raiseMaxClock(packet.pts90k);
            }
        }
        return !packets.empty();
    }
    if (!silenceRun_) {
        silence_ = AudioSilence::make(audioKind_, audioSampleRate_, audioChannels_);
        if (!silence_) {
            audioTrackNumber_.reset();
            return false;
        }
        // An item opened past the end of its sound has none to follow: silence starts with the
        // pictures.
        silenceRun_.emplace(*silence_, audioEnd_.value_or(videoStart_.value_or(outputOrigin)));
    }
    return silenceRun_->fill(videoEnd_, maxFrames,
                             [&](std::span<const std::uint8_t> frame, std::uint64_t time) {
                                 muxer_->muxAudio(frame, time, out);
                                 raiseMaxClock(time);
                             });
}

void MKVStreamer::release() {
    demuxer_.reset();
    videoDecoder_.reset();
    videoEncoder_.reset();
    audioTranscoder_.reset();
    videoWindow_.flush();
    silenceRun_.reset();
    silence_.reset();
}

} // namespace ondaro
