#include "core/stream/StreamEngine.h"

#include "core/common/CurrentException.h"
#include "core/common/DescriptorRoom.h"
#include "core/common/ItemFile.h"
#include "core/common/Log.h"
#include "core/media/Bitstream.h"
#include "core/media/MediaReader.h"
#include "core/stream/AVIStreamer.h"
#include "core/stream/ClockStitcher.h"
#include "core/stream/EnginePicker.h"
#include "core/stream/FFmpegChunkSource.h"
#include "core/stream/MKVStreamer.h"
#include "core/stream/NativeItemStreamer.h"
#include "core/stream/NativeSlateStreamer.h"
#include "core/stream/SlateStreamer.h"
#include "core/stream/StreamThreads.h"
#include "core/stream/TSStreamer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>

namespace ondaro {

namespace {

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The kind a codec (by ffprobe's name) passes into the stream as.
TSMuxer::AudioKind audioKindOf(const std::string& codec) {
    if (codec == "mp3" || codec == "mp2" || codec == "libmp3lame") {
        return TSMuxer::AudioKind::mp3;
    }
    if (codec == "ac3") {
        return TSMuxer::AudioKind::ac3;
    }
    if (codec == "eac3") {
        return TSMuxer::AudioKind::eac3;
    }
    return TSMuxer::AudioKind::aacADTS;
}

// An item opened where nothing of it is left to play: it ends at once, as one that played to its
// end does.
class NothingLeftSource final : public StreamChunkSource {
public:
    std::optional<Chunk> nextChunk() override { return std::nullopt; }
    void cancel() override {}
    bool endedWithNothingLeft() const override { return true; }
};

void runEndAction(const StreamEngine::EndAction& onEnd) {
    if (!onEnd) {
        return;
    }
    try {
        onEnd();
    } catch (const std::exception& e) {
        logger(logCategory::http)->error("A stream engine's end action failed: {}", e.what());
    } catch (...) {
        logger(logCategory::http)->error("A stream engine's end action failed");
    }
}

} // namespace

// ---- Sources

StreamEngine::SourceFactory::SourceFactory()
    : stills_(std::make_shared<BarsStills>()) {}

StreamEngine::SourceFactory::~SourceFactory() = default;

std::unique_ptr<StreamChunkSource>
StreamEngine::SourceFactory::ffmpeg(const std::filesystem::path& executable,
                                    std::vector<std::string> arguments) {
    return std::make_unique<FFmpegChunkSource>(executable, std::move(arguments));
}

std::unique_ptr<StreamChunkSource>
StreamEngine::SourceFactory::slate(const std::optional<std::filesystem::path>& ffmpeg, double seconds,
                                   const StreamFormat& format, double burst) {
    if (!ffmpeg) {
        return std::make_unique<NativeSlateStreamer>(seconds, true, format, burst, stills_);
    }
    return std::make_unique<SlateStreamer>(*ffmpeg, seconds, format, burst, stills_.get());
}

std::unique_ptr<StreamChunkSource>
StreamEngine::SourceFactory::native(NativeStreamerKind kind, const std::filesystem::path& mediaURL,
                                    double startOffset, bool forceTranscode, bool forceAudioTranscode,
                                    double burst, std::optional<double> slotLeft) {
    if (kind == NativeStreamerKind::transportStream) {
        // The file's packets pass as they are: nothing to re-encode, whatever is forced.
        TSStreamer::Options options;
        options.burst = burst;
        options.slotLeft = slotLeft;
        return std::make_unique<TSStreamer>(mediaURL, startOffset, std::move(options));
    }
    if (kind == NativeStreamerKind::avi) {
        AVIStreamer::Options options;
        options.burst = burst;
        options.slotLeft = slotLeft;
        options.forceAudioTranscode = forceAudioTranscode;
        return std::make_unique<AVIStreamer>(mediaURL, startOffset, std::move(options));
    }
    if (kind == NativeStreamerKind::matroska) {
        MKVStreamer::Options options;
        options.burst = burst;
        options.slotLeft = slotLeft;
        options.forceTranscode = forceTranscode;
        options.forceAudioTranscode = forceAudioTranscode;
        return std::make_unique<MKVStreamer>(mediaURL, startOffset, std::move(options));
    }
    return std::make_unique<NativeItemStreamer>(mediaURL, startOffset, forceTranscode, true, burst,
                                                forceAudioTranscode, slotLeft);
}

std::optional<StreamEngine::ItemFormat>
StreamEngine::SourceFactory::itemFormat(const std::filesystem::path& mediaURL) {
    std::shared_ptr<const MediaAsset> asset;
    try {
        asset = sharedMediaAsset(mediaURL);
    } catch (const MediaReaderError&) {
        return std::nullopt;
    }
    ItemFormat format;
    bool seenVideo = false;
    for (const MediaTrack& track : asset->tracks()) {
        if (track.mediaType == MediaFormat::MediaType::video && !seenVideo) {
            seenVideo = true;
            format.frameRate = track.nominalFrameRate > 0 ? track.nominalFrameRate : 0;
            if (track.naturalWidth >= 1 && track.naturalWidth <= VideoFrame::maxDimension &&
                track.naturalHeight >= 1 && track.naturalHeight <= VideoFrame::maxDimension) {
                format.width = static_cast<int>(track.naturalWidth);
                format.height = static_cast<int>(track.naturalHeight);
            }
        }
        if (track.mediaType != MediaFormat::MediaType::audio || format.audioCodec) {
            continue;
        }
        static const std::map<std::uint32_t, std::string> names = {
            {fourCC("aac "), "aac"}, {fourCC(".mp3"), "mp3"},  {fourCC(".mp2"), "mp2"},
            {fourCC("ac-3"), "ac3"}, {fourCC("ec-3"), "eac3"},
        };
        const auto name = names.find(track.mediaSubtype);
        format.audioCodec = name != names.end() ? name->second : std::string("other");
        if (track.format && track.format->sampleRate > 0 && track.format->sampleRate < 1e7) {
            format.sampleRate = static_cast<int>(track.format->sampleRate);
            format.channels = static_cast<int>(std::min<std::uint32_t>(track.format->channelCount, 255));
        }
    }
    return format;
}

std::optional<StreamEngine::KeyFrame>
StreamEngine::SourceFactory::keyFrameAtOrBefore(const std::filesystem::path& mediaURL, double seconds) {
    try {
        const auto asset = sharedMediaAsset(mediaURL);
        // Times as ffmpeg's seek counts them, from the file's start (an MPEG-TS file's clock
        // rarely starts at 0); the reader's are the file's own.
        const double start = asset->startTime().seconds();
        for (const MediaTrack& track : asset->tracks()) {
            if (track.mediaType != MediaFormat::MediaType::video) {
                continue;
            }
            MediaTrackOutput output(*asset, track.trackIndex, {MediaTrackOutput::Kind::compressed},
                                    seconds + start);
            const auto sample = output.copyNextSample();
            if (!sample || !sample->timing.isSync || !sample->timing.presentationTime.isNumeric()) {
                return std::nullopt;
            }
            const double time = sample->timing.presentationTime.seconds() - start;
            const MediaTime decoded = sample->timing.decodeTime;
            return KeyFrame{time, decoded.isNumeric() ? std::min(decoded.seconds() - start, time) : time};
        }
    } catch (const MediaReaderError&) {
        // Told as unknown.
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> StreamEngine::convertedAudioArguments(const std::string& codec,
                                                                              const StreamFormat& format) {
    static const std::map<std::string, std::string, std::less<>> encoders = {
        {"aac", "aac"}, {"mp3", "libmp3lame"}, {"mp2", "mp2"}, {"ac3", "ac3"}, {"eac3", "eac3"}};
    const auto encoder = encoders.find(codec);
    if (encoder == encoders.end()) {
        return std::nullopt;
    }
    return std::vector<std::string>{"-c:a", encoder->second,
                                    "-b:a", "192k",
                                    "-ar",  std::to_string(format.sampleRate),
                                    "-ac",  std::to_string(format.channels)};
}

StreamEngine::NativeStreamerKind StreamEngine::nativeStreamerKind(const std::filesystem::path& mediaURL) {
    std::string extension = lowerCased(mediaURL.extension().string());
    if (!extension.empty()) {
        extension.erase(0, 1);
    }
    if (EnginePicker::transportStreamContainers().contains(extension)) {
        return NativeStreamerKind::transportStream;
    }
    if (EnginePicker::matroskaContainers().contains(extension)) {
        return NativeStreamerKind::matroska;
    }
    if (extension == "avi") {
        return NativeStreamerKind::avi;
    }
    return NativeStreamerKind::item;
}

std::vector<std::string> StreamEngine::itemArguments(const std::filesystem::path& mediaURL, double offset,
                                                     const TranscodeDecider::Args& args, double burstSeconds,
                                                     const std::optional<StreamFormat>& format,
                                                     const std::optional<StreamFormat>& silence,
                                                     std::optional<double> duration) {
    std::vector<std::string> arguments{"-hide_banner", "-loglevel", "error", "-nostdin"};
    // Pictures encoded anew are decoded from a little before the offset and cut at it (a
    // millisecond early, for the rounding): ffmpeg's seek may land on any picture where the file
    // has no index (MPEG-TS), and those decoded without the pictures they refer to come out broken.
    // Copied pictures start at the first key frame the seek lands on.
    const bool encodesPictures = std::find(args.video.begin(), args.video.end(), "copy") == args.video.end();
    std::optional<double> cut;
    if (offset > seekThreshold) {
        double seek = offset;
        if (encodesPictures) {
            seek = std::max(std::floor((offset - seekPreroll) * 1000) / 1000, 0.0);
            cut = offset - seek - 0.001;
        }
        if (seek > 0) {
            arguments.push_back("-ss");
            arguments.push_back(fmt::format("{:.3f}", seek));
        }
    }
    const double burst =
        std::isfinite(burstSeconds) ? std::clamp(burstSeconds, 0.0, initialBurst) : initialBurst;
    for (std::string argument :
         {std::string("-readrate"), std::string("1.0"), std::string("-readrate_initial_burst"),
          fmt::format("{:.1f}", burst), std::string("-i"), mediaURL.string()}) {
        arguments.push_back(std::move(argument));
    }
    if (silence) {
        const auto input = SlateStreamer::silenceInput(*silence);
        arguments.insert(arguments.end(), input.begin(), input.end());
    }
    if (cut) {
        arguments.emplace_back("-ss");
        arguments.push_back(fmt::format("{:.3f}", *cut));
    }
    if (duration && std::isfinite(*duration) && *duration > 0) {
        arguments.emplace_back("-t");
        arguments.push_back(fmt::format("{:.3f}", *duration));
    }
    arguments.insert(arguments.end(), args.video.begin(), args.video.end());
    const std::size_t audioAt = arguments.size();
    arguments.insert(arguments.end(), args.audio.begin(), args.audio.end());
    if (format) {
        for (std::size_t i = audioAt; i + 1 < arguments.size(); ++i) {
            if (arguments[i] == "-ar") {
                arguments[i + 1] = std::to_string(format->sampleRate);
            } else if (arguments[i] == "-ac") {
                arguments[i + 1] = std::to_string(format->channels);
            }
        }
    }
    if (silence) {
        arguments.emplace_back("-shortest"); // the silence ends with the pictures
    }
    const auto pinned = SlateStreamer::pinnedStreamIDs();
    arguments.insert(arguments.end(), pinned.begin(), pinned.end());
    // The PCR leads the decode times by a tenth of a second, as the slate's and the native
    // sources' do: a player given no such lead has no time to decode and delays the stream.
    for (const char* argument : {"-f", "mpegts", "-mpegts_flags", "+initial_discontinuity", "-muxdelay",
                                 "0.1", "-flush_packets", "1", "pipe:1"}) {
        arguments.emplace_back(argument);
    }
    return arguments;
}

// ---- Engine

StreamEngine::StreamEngine(StationSchedule schedule, std::optional<std::filesystem::path> ffmpegURL,
                           Resolver resolver, EndAction onEnd, std::shared_ptr<SourceFactory> sources)
    : StreamEngine(std::move(schedule), std::move(ffmpegURL), std::move(resolver), std::move(onEnd),
                   std::move(sources), Options{}) {}

StreamEngine::StreamEngine(StationSchedule schedule, std::optional<std::filesystem::path> ffmpegURL,
                           Resolver resolver, EndAction onEnd, std::shared_ptr<SourceFactory> sources,
                           Options options)
    : fixed_(std::make_shared<const Fixed>(
          Fixed{std::move(schedule), std::move(ffmpegURL), std::move(resolver),
                sources ? std::move(sources) : std::make_shared<SourceFactory>()}))
    , schedule_(fixed_->schedule)
    , resolver_(fixed_->resolver)
    , onEnd_(std::move(onEnd))
    , options_(std::move(options))
    , prepareAhead_(options_.prepareAhead.value_or(
          std::chrono::duration<double>(ItemFile::limits().deadline).count() + prepareMargin)) {}

StreamEngine::Opener::Opener(std::shared_ptr<const Fixed> fixed, std::optional<StreamFormat> format,
                             std::optional<StreamFormat::Size> pictureSize, double burst)
    : fixed_(std::move(fixed))
    , schedule_(fixed_->schedule)
    , ffmpegURL_(fixed_->ffmpegURL)
    , resolver_(fixed_->resolver)
    , sources_(fixed_->sources)
    , format_(std::move(format))
    , pictureSize_(pictureSize)
    , burst_(burst) {}

StreamEngine::Opener StreamEngine::opener() const {
    return Opener(fixed_, format_, pictureSize_, burstLeft());
}

StreamEngine::~StreamEngine() {
    stop();
}

bool StreamEngine::isStopped() const {
    std::lock_guard guard(lock_);
    return ended_;
}

std::optional<std::string> StreamEngine::refusal() const {
    std::lock_guard guard(lock_);
    return refusal_;
}

bool StreamEngine::refuseForShortage(std::uint64_t shortagesBefore, const std::string& error) {
    if (sentAny_ || DescriptorRoom::shortagesOnThisThread() == shortagesBefore) {
        return false;
    }
    // Nothing has gone out, so the tune can still be refused: slate in its item's place, behind
    // an answer that promised the channel, would tell the viewer nothing. The refusal's report
    // says why (shortages come in floods, and are reported once a minute).
    std::lock_guard guard(lock_);
    refusal_ = fmt::format("{} ({})", DescriptorRoom::streamShortage, error);
    return true;
}

void StreamEngine::stop() {
    std::shared_ptr<StreamChunkSource> source;
    std::shared_ptr<Preparation> prepared;
    bool report = false;
    {
        std::lock_guard guard(lock_);
        ended_ = true;
        source = std::move(currentSource_);
        currentSource_.reset();
        prepared = std::move(preparation_);
        preparation_.reset();
        report = !endReported_;
        endReported_ = true;
    }
    wake_.notify_all();
    // Openings under way stop waiting for their files.
    stopSource_.request_stop();
    if (source) {
        source->cancel();
    }
    discard(prepared);
    if (report) {
        runEndAction(onEnd_);
    }
}

void StreamEngine::noteOutputSeconds(double seconds) {
    if (std::isfinite(seconds)) {
        outputSeconds_ = std::max(outputSeconds_, seconds);
    }
}

double StreamEngine::outputLead() const {
    if (!outputAnchor_) {
        return 0;
    }
    return outputSeconds_ - std::chrono::duration<double>(Steady::now() - *outputAnchor_).count();
}

bool StreamEngine::holdOutput() {
    if (!outputAnchor_) {
        return !isStopped();
    }
    const auto due = *outputAnchor_ + std::chrono::duration_cast<Steady::duration>(
                                          std::chrono::duration<double>(outputSeconds_ - initialBurst));
    std::unique_lock guard(lock_);
    return !wake_.wait_until(guard, due, [this] { return ended_; });
}

double StreamEngine::burstLeft() const {
    return std::clamp(initialBurst - outputLead(), 0.0, initialBurst);
}

std::optional<Chunk> StreamEngine::nextChunk() {
    const LibavItemLog::Scope libavScope(libavLog_);
    // The openings made here (and the reads of the files they open) end their waits at a stop.
    const ItemFile::CancelScope cancelScope(stopSource_.get_token());
    for (;;) {
        std::shared_ptr<StreamChunkSource> source;
        {
            std::lock_guard guard(lock_);
            if (ended_) {
                break;
            }
            source = currentSource_;
        }
        if (!source) {
            if (!openNext()) {
                break;
            }
            continue;
        }
        if (covering_ && takeCovered()) {
            continue;
        }
        prepareNext();

        std::optional<Chunk> chunk;
        bool failed = false;
        const auto shortages = DescriptorRoom::shortagesOnThisThread();
        try {
            // A source whose output reached its slot's end is done, as one that ended.
            if (!std::exchange(sourcePastSlot_, false)) {
                chunk = source->nextChunk();
            }
        } catch (...) {
            if (isStopped()) {
                break; // the read was cut short by the stop
            }
            const std::string error = currentExceptionText();
            if (refuseForShortage(shortages, error)) {
                break;
            }
            // Whatever the source's error, slate plays instead; the reason goes to the log.
            logger(logCategory::http)->warn("A stream source failed: {}", error);
            failed = true;
        }
        if (!failed && chunk && !chunk->empty()) {
            if (currentBytes_ == 0 && options_.audioConversion) {
                try {
                    options_.audioConversion(source->convertsAudioFormat() || openedConverts_);
                } catch (...) {
                    // Only decorates the tune's label: the stream goes on.
                    logger(logCategory::http)
                        ->warn("Noting a stream's audio conversion failed: {}", currentExceptionText());
                }
            }
            if (currentBytes_ == 0 && !currentIsSlate_) {
                if (const auto own = source->streamFormat()) {
                    pictureSize_ = StreamFormat::Size{own->width, own->height};
                } else if (openedPictureSize_) {
                    pictureSize_ = openedPictureSize_;
                }
            }
            if (!outputAnchor_) {
                // The burst is counted from the first byte the client gets, not from when its
                // source was opened: a slow start-up is no burst spent. The stream's clock starts
                // where that source's output does on the timeline.
                outputAnchor_ = Steady::now();
                tuneStart_ = sourceTimelineStart_ - Seconds(currentLeadIn_);
            }
            currentBytes_ += chunk->size();
            if (!format_) {
                format_ = source->streamFormat();
            }
            if (!format_) {
                format_ = openedFormat_;
            }
            sentAny_ = true;
            return chunk;
        }
        if (!failed && chunk) {
            continue; // nothing ready yet: the same source is asked again
        }
        if (isStopped()) {
            break; // the read ended because stop() cancelled its source
        }
        retire(source);
        noteProgram(*source);
        if (std::exchange(covering_, false)) {
            discardPrepared(); // the slot it was made for is over
        }

        // Where the output reached on the timeline, by the stream's own clock.
        const double sent = std::max(outputSeconds_ - sourceOutputStart_, 0.0);
        const Date reached = sourceTimelineStart_ + Seconds(sent);
        const std::optional<Date> slotEnd = std::exchange(currentSlotEnd_, std::nullopt);

        // A source that ends without a single byte has failed as surely as one that throws (unless
        // it was opened at its item's end, with nothing left to send: the item ended), and so has
        // a slate that ends well before its length: only a file may be shorter than its slot.
        const bool nothingLeft = !failed && currentBytes_ == 0 && source->endedWithNothingLeft();
        const bool noOutput = currentBytes_ == 0 && !nothingLeft;
        if (nothingLeft) {
            logger(logCategory::http)->debug("An item opened at its end had nothing left to send");
        }
        const bool endedEarly = slotEnd && (*slotEnd - reached).count() > earlyEndThreshold;
        if (failed || noOutput || (currentIsSlate_ && endedEarly)) {
            if (currentIsSlate_ && noOutput) {
                // Not even the slate can be made: end the stream rather than spin.
                logger(logCategory::http)->warn("The slate produced nothing; ending the stream");
                break;
            }
            if (!failed && !noOutput) {
                logger(logCategory::http)
                    ->warn("A slate ended {:.1f} s before its slot did", (*slotEnd - reached).count());
            } else if (!failed) {
                logger(logCategory::http)->warn("A stream source ended without output");
            }
            planFailureSlate(reached, slotEnd);
            spacing_ = Spacing{currentOpenedAt_, sourceOutputStart_};
            // A failed slate's replacement is itself a respawn; a failed item's slate is not.
            spacingSkipsOne_ = !currentIsSlate_;
            continue;
        }
        if (endedEarly) {
            // The file is shorter than its slot: slate for the rest.
            pendingSlateDuration_ = (*slotEnd - reached).count();
            pendingSlateSlotEnd_ = slotEnd;
            cursor_ = reached;
            continue;
        }
        // An item or slate that played to its end (or within the threshold of it) is followed by
        // what plays at its slot's end, however long its output ran.
        advanceCursor(slotEnd ? *slotEnd : reached);
    }
    stop();
    return std::nullopt;
}

void StreamEngine::advanceCursor(Date next) {
    cursor_ = next;
    if (!tuneStart_) {
        return;
    }
    // How far the output's edge lies behind the guide: what files ran longer (or shorter) than
    // their slots, and what a source that started before its offset put out past its slot. Ahead,
    // it may run as far as an item that ends early is followed at once.
    const double drift = (*tuneStart_ + Seconds(outputSeconds_) - next).count();
    if (drift > maximumDrift) {
        // Behind: the next opening starts that much further on.
        cursor_ = next + Seconds(drift);
    } else if (drift < -earlyEndThreshold) {
        // Ahead: slate holds the timeline back, ending where it stands now.
        pendingSlateDuration_ = -drift;
        pendingSlateSlotEnd_ = next;
        cursor_ = next - Seconds(-drift);
    }
}

void StreamEngine::retire(const std::shared_ptr<StreamChunkSource>& source) {
    source->cancel();
    std::lock_guard guard(lock_);
    if (currentSource_ == source) {
        currentSource_.reset();
    }
}

void StreamEngine::noteProgram(const StreamChunkSource& source) {
    if (const auto program = source.programVersion()) {
        lastProgram_ = program;
    } else if (currentBytes_ > 0) {
        // ffmpeg's muxer announces its own program, always as version 0.
        lastProgram_ = TSMuxer::ProgramVersion{.pmtVersion = 0, .foreign = true};
    }
}

void StreamEngine::planFailureSlate(Date reached, std::optional<Date> slotEnd) {
    cursor_ = reached;
    if (!slotEnd) {
        pendingSlateDuration_ = unknownSlotFailureSlate;
        pendingSlateSlotEnd_.reset();
        return;
    }
    // To the slot's end, so that the next item starts on time; at least as long as any slate, and
    // a slot longer than the longest is looked up again where that slate ends.
    const double rest = std::clamp((*slotEnd - reached).count(), minimumGapSlate, maximumFailureSlate);
    pendingSlateDuration_ = rest;
    pendingSlateSlotEnd_ = std::min(*slotEnd, reached + Seconds(maximumFailureSlate));
}

std::optional<StreamEngine::Steady::time_point> StreamEngine::spacingEnds() const {
    if (!spacing_ || spacingSkipsOne_) {
        return std::nullopt;
    }
    // The programme the output covered since the failed source opened counts as spacing: the
    // slate that played meanwhile was paced, however far ahead of the wall clock it ran.
    const double covered = std::max(outputSeconds_ - spacing_->outputSeconds, 0.0);
    return spacing_->failedOpenedAt + options_.failureSpacing -
           std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(
               std::min(covered, std::chrono::duration<double>(options_.failureSpacing).count())));
}

bool StreamEngine::waitForSpacing() {
    if (!spacing_) {
        return true;
    }
    if (std::exchange(spacingSkipsOne_, false)) {
        return true;
    }
    const auto notBefore = *spacingEnds();
    spacing_.reset();
    std::unique_lock guard(lock_);
    return !wake_.wait_until(guard, notBefore, [this] { return ended_; });
}

bool StreamEngine::openNext() {
    if (!waitForSpacing()) {
        return false;
    }
    const auto shortages = DescriptorRoom::shortagesOnThisThread();
    try {
        openItemSource();
    } catch (...) {
        if (isStopped()) {
            return false; // the opening was cut short by the stop
        }
        const std::string error = currentExceptionText();
        if (refuseForShortage(shortages, error)) {
            return false;
        }
        logger(logCategory::http)->warn("Opening the next stream source failed: {}", error);
        // Slate in its place to its slot's end, opened at once; what follows waits out the spacing.
        planFailureSlate(sourceTimelineStart_, std::exchange(currentSlotEnd_, std::nullopt));
        spacing_ = Spacing{Steady::now(), outputSeconds_};
        spacingSkipsOne_ = false;
        try {
            openItemSource();
        } catch (...) {
            // Without a source the stream ends below, as it must when not even slate can be made.
            const std::string slateError = currentExceptionText();
            if (!refuseForShortage(shortages, slateError)) {
                logger(logCategory::http)->error("Opening the slate failed: {}", slateError);
            }
        }
    }
    std::lock_guard guard(lock_);
    return !ended_ && currentSource_ != nullptr;
}

void StreamEngine::prepareNext() {
    if (prepareAhead_ <= 0 || preparedAfter_ == sourceSerial_ || currentBytes_ == 0 || !currentSlotEnd_ ||
        covering_) {
        return;
    }
    // Where the output reached on the timeline, by the stream's own clock.
    const Date reached = sourceTimelineStart_ + Seconds(std::max(outputSeconds_ - sourceOutputStart_, 0.0));
    if ((*currentSlotEnd_ - reached).count() > prepareAhead_) {
        return;
    }
    if (const auto notBefore = spacingEnds(); notBefore && Steady::now() < *notBefore) {
        return; // a source that failed at once is not respawned before its spacing
    }
    preparedAfter_ = sourceSerial_;
    discardPrepared();
    // What follows an item that plays to its slot's end: what plays there. The burst it may take
    // is known only when it starts. It is made on a thread of its own, so that the item playing
    // never waits on the next one's file.
    auto preparation = std::make_shared<Preparation>();
    preparation->lookup = *currentSlotEnd_;
    preparation->followsEngine.emplace(stopSource_.get_token(),
                                       [stop = preparation->stop]() mutable { stop.request_stop(); });
    {
        std::lock_guard guard(lock_);
        if (ended_) {
            return;
        }
        preparation_ = preparation;
    }
    std::thread making;
    try {
        making = std::thread([preparation, maker = opener()] {
            const ItemFile::CancelScope scope(preparation->stop.get_token());
            std::optional<Opening> opening;
            std::exception_ptr error;
            try {
                opening = maker.openAt(preparation->lookup, maker.burstLeft(), false);
                try {
                    // Its file and headers too: one that does not answer is known before its turn.
                    opening->source->open();
                } catch (...) {
                    opening->source->cancel();
                    opening.reset();
                    throw;
                }
            } catch (...) {
                error = std::current_exception();
                if (!preparation->stop.stop_requested()) {
                    // Tried again at its turn, where a failure is covered as every failed opening is.
                    logger(logCategory::http)
                        ->info("Making the next stream source ahead failed: {}", currentExceptionText());
                }
            }
            std::shared_ptr<StreamChunkSource> unwanted;
            {
                std::lock_guard guard(preparation->lock);
                if (preparation->discarded && opening) {
                    unwanted = opening->source;
                } else {
                    preparation->opening = std::move(opening);
                }
                preparation->error = error;
                preparation->done = true;
            }
            preparation->made.notify_all();
            if (unwanted) {
                unwanted->cancel(); // kills and reaps an ffmpeg that was started for nothing
            }
        });
    } catch (const std::system_error& error) {
        // Made at its turn instead.
        logger(logCategory::http)->warn("No thread to make the next stream source ahead: {}", error.what());
        std::lock_guard guard(lock_);
        preparation_.reset();
        return;
    }
    StreamThreads::adopt(std::move(making));
}

std::optional<StreamEngine::Opening> StreamEngine::takePrepared(Date lookup, bool& underWay) {
    underWay = false;
    std::shared_ptr<Preparation> preparation;
    {
        std::lock_guard guard(lock_);
        preparation = preparation_;
    }
    if (!preparation || preparation->lookup != lookup) {
        discardPrepared();
        return std::nullopt;
    }
    std::optional<Opening> taken;
    std::exception_ptr error;
    {
        // Its turn has come: a making still under way is given a moment, not its files' deadline,
        // which the stream's lead may not cover.
        std::unique_lock guard(preparation->lock);
        if (!preparation->made.wait_for(guard, std::chrono::duration<double>(preparationWait),
                                        [&] { return preparation->done; })) {
            underWay = true;
            return std::nullopt;
        }
        taken = std::move(preparation->opening);
        preparation->opening.reset();
        error = preparation->error;
    }
    {
        std::lock_guard guard(lock_);
        if (preparation_ == preparation) {
            preparation_.reset();
        }
    }
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const ItemFileError& failure) {
            if (failure.noAnswer()) {
                throw; // its file did not answer: it would not at its turn either
            }
        } catch (...) {
            // Made again at its turn, below.
        }
    }
    if (taken) {
        taken->madeBy = std::move(preparation);
    }
    return taken;
}

bool StreamEngine::takeCovered() {
    std::shared_ptr<Preparation> preparation;
    {
        std::lock_guard guard(lock_);
        preparation = preparation_;
    }
    std::optional<Opening> taken;
    std::exception_ptr error;
    if (preparation) {
        std::lock_guard guard(preparation->lock);
        if (!preparation->done) {
            return false;
        }
        taken = std::move(preparation->opening);
        preparation->opening.reset();
        error = preparation->error;
    }
    covering_ = false;
    {
        std::lock_guard guard(lock_);
        if (preparation_ == preparation) {
            preparation_.reset();
        }
    }
    if (!taken) {
        // The slate was made as the failure's: it plays on to the slot's end.
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (...) {
                logger(logCategory::http)
                    ->warn("Opening the next stream source failed: {}", currentExceptionText());
            }
        }
        return false;
    }
    // The slate gives way; what it played is taken up as drift at the next opening.
    std::shared_ptr<StreamChunkSource> slate;
    {
        std::lock_guard guard(lock_);
        slate = currentSource_;
    }
    if (slate) {
        retire(slate);
        noteProgram(*slate);
    }
    taken->madeBy = std::move(preparation);
    install(std::move(*taken), true);
    return true;
}

void StreamEngine::discardPrepared() {
    std::shared_ptr<Preparation> preparation;
    {
        std::lock_guard guard(lock_);
        preparation = std::move(preparation_);
        preparation_.reset();
    }
    discard(preparation);
}

void StreamEngine::discard(const std::shared_ptr<Preparation>& preparation) {
    if (!preparation) {
        return;
    }
    preparation->stop.request_stop();
    std::shared_ptr<StreamChunkSource> source;
    {
        std::lock_guard guard(preparation->lock);
        preparation->discarded = true;
        if (preparation->opening) {
            source = preparation->opening->source;
            preparation->opening.reset();
        }
    }
    if (source) {
        // Kills and reaps an ffmpeg that was started for nothing.
        source->cancel();
    }
}

void StreamEngine::install(Opening opening, bool madeAhead) {
    StreamChunkSource& source = *opening.source;
    if (lastProgram_) {
        source.followProgram(*lastProgram_);
    }
    if (format_) {
        source.matchFormat(*format_);
    }
    if (madeAhead) {
        source.allowBurst(burstLeft());
    }
    if (opening.item) {
        logger(logCategory::http)
            ->debug("Item {} opens {:.3f} s in{}, with {:.3f} s of output sent, {:.3f} s ahead of the clock",
                    *opening.item, opening.offset, madeAhead ? " (made ahead)" : "", outputSeconds_,
                    outputLead());
    }
    if (options_.itemStarted && !opening.label.empty()) {
        try {
            options_.itemStarted(opening.label);
        } catch (...) {
            // Only the tune's label: the stream goes on.
            logger(logCategory::http)->warn("Labelling a stream's item failed: {}", currentExceptionText());
        }
    }
    libavLog_.begin(opening.mediaPath);
    currentMadeBy_ = std::move(opening.madeBy);
    openedFormat_ = opening.format;
    openedPictureSize_ = opening.pictureSize;
    openedConverts_ = opening.converts;
    currentSlotEnd_ = opening.slotEnd;
    sourceTimelineStart_ = opening.timelineStart;
    currentLeadIn_ = opening.leadIn;
    currentEndsItself_ = opening.slotLeft.has_value();
    {
        std::lock_guard guard(lock_);
        if (!ended_) {
            currentSource_ = opening.source;
            ++sourceSerial_;
            currentIsSlate_ = opening.isSlate;
            currentBytes_ = 0;
            currentOpenedAt_ = Steady::now();
            sourceOutputStart_ = outputSeconds_;
            return;
        }
    }
    source.cancel();
}

std::unique_ptr<StreamChunkSource>
StreamEngine::Opener::openSlate(double seconds, bool inProcess,
                                std::optional<StreamFormat::Size> size) const {
    // Pictures of the item before it, so that a player keeps its video output.
    StreamFormat format = format_.value_or(StreamFormat{});
    if (const auto taken = pictureSize_ ? pictureSize_ : size) {
        format.width = taken->width;
        format.height = taken->height;
    }
    auto source = sources_->slate(inProcess ? std::nullopt : ffmpegURL_, seconds, format, burstLeft());
    if (!source) {
        throw StreamError("no slate");
    }
    return source;
}

void StreamEngine::openItemSource() {
    // Only the first lookup is made at the wall clock; every later one where the output reached.
    const Date lookup = cursor_.value_or(options_.clock());
    sourceTimelineStart_ = lookup;
    // Once the stream has output, a slate made on the spot would cost it the lead ffmpeg takes to
    // start: it is drawn in-process instead.
    const bool slateInProcess = outputSeconds_ > 0;
    if (pendingSlateDuration_) {
        discardPrepared();
        openPendingSlate(slateInProcess);
        return;
    }
    // Known before the prepared source is taken: a making that failed is slate for this slot.
    currentSlotEnd_ = schedule_.position(lookup).slotEnd;
    bool underWay = false;
    if (auto prepared = takePrepared(lookup, underWay)) {
        install(std::move(*prepared), true);
        return;
    }
    if (underWay) {
        // Slate covers its slot, as a failed opening's would, until the source being made is there.
        planFailureSlate(lookup, *currentSlotEnd_);
        openPendingSlate(true);
        covering_ = true;
        return;
    }
    const Opener making = opener();
    install(making.openAt(lookup, making.burstLeft(), slateInProcess), false);
}

std::optional<ClockStitcher::Slot> StreamEngine::sourceSlot() const {
    if (!tuneStart_ || !currentSlotEnd_) {
        return std::nullopt;
    }
    return ClockStitcher::Slot{(sourceTimelineStart_ - *tuneStart_).count(),
                               (*currentSlotEnd_ - *tuneStart_).count(), currentEndsItself_};
}

std::optional<StreamFormat::Size> StreamEngine::Opener::pictureSizeAt(Date when) const {
    // Gaps and gone files on the way are passed over, a few at most.
    for (int entries = 0; entries < 16; ++entries) {
        const SchedulePosition position = schedule_.position(when);
        const auto mediaItemID = position.entry.mediaItemID();
        if (const auto plan = mediaItemID && resolver_ ? resolver_(*mediaItemID) : std::nullopt) {
            const auto* native = std::get_if<ResolvedItemEngine::Native>(&plan->value);
            const auto& mediaURL =
                native ? native->mediaURL : std::get<ResolvedItemEngine::FFmpeg>(plan->value).mediaURL;
            try {
                const auto own = sources_->itemFormat(mediaURL);
                if (own && own->width > 0 && own->height > 0) {
                    return StreamFormat::Size{own->width, own->height};
                }
                if (ItemFile::status(mediaURL).exists) {
                    return std::nullopt; // it plays, without saying its size: what follows it does not count
                }
            } catch (const ItemFileError&) {
                return std::nullopt; // a file that does not answer says nothing of its size either
            }
        }
        if (position.slotEnd <= when) {
            break;
        }
        when = position.slotEnd;
    }
    return std::nullopt;
}

void StreamEngine::openPendingSlate(bool inProcess) {
    const double seconds = *pendingSlateDuration_;
    pendingSlateDuration_.reset();
    currentSlotEnd_ = std::exchange(pendingSlateSlotEnd_, std::nullopt);
    if (currentSlotEnd_) {
        sourceTimelineStart_ = *currentSlotEnd_ - Seconds(seconds);
    }
    // A tune that opens on it (its first item failed) takes the size of the item after it, as
    // one that opens on a gap does.
    const Opener making = opener();
    std::optional<StreamFormat::Size> size;
    if (!sentAny_) {
        size = making.pictureSizeAt(currentSlotEnd_.value_or(sourceTimelineStart_ + Seconds(seconds)));
    }
    Opening opening;
    opening.source = making.openSlate(seconds, inProcess, size);
    opening.isSlate = true;
    opening.timelineStart = sourceTimelineStart_;
    opening.slotEnd = currentSlotEnd_;
    install(std::move(opening), false);
}

StreamEngine::Opening StreamEngine::Opener::openAt(Date lookup, double burst, bool slateInProcess) const {
    const SchedulePosition position = schedule_.position(lookup);
    Opening opening;
    opening.timelineStart = lookup;
    opening.slotEnd = position.slotEnd;
    const auto slate = [&] {
        // A tune that opens on a slate has no item before it: the slate takes the size of the item
        // after it, so that the player's video output stays as it is when that item starts.
        const auto size = pictureSize_ ? std::nullopt : pictureSizeAt(position.slotEnd);
        opening.source =
            openSlate(std::max((position.slotEnd - lookup).count(), minimumGapSlate), slateInProcess, size);
        opening.isSlate = true;
        return std::move(opening);
    };

    const auto mediaItemID = position.entry.mediaItemID();
    if (!mediaItemID) {
        return slate();
    }
    const auto plan = resolver_ ? resolver_(*mediaItemID) : std::nullopt;
    if (!plan) {
        return slate();
    }
    opening.item = mediaItemID;
    opening.offset = position.offsetIntoEntry;
    opening.label = plan->label;
    if (position.offsetIntoEntry > FileStreamerFrame::startTolerance) {
        // Opened part-way: the source ends with the slot however far before the offset its first
        // picture lies, so that what follows starts on the guide's time. Within the tolerance the
        // item starts at its beginning, and the second it runs over is not worth a cut: the
        // tune's clock starts that much before the lookup.
        opening.slotLeft = std::max((position.slotEnd - lookup).count(), 0.0);
    } else {
        opening.leadIn = position.offsetIntoEntry;
    }

    if (const auto* native = std::get_if<ResolvedItemEngine::Native>(&plan->value)) {
        opening.mediaPath = native->mediaURL.string();
        const auto kind = nativeStreamerKind(native->mediaURL);
        if (kind == NativeStreamerKind::transportStream && ffmpegURL_) {
            // Its packets carry no sound to pass: ffmpeg joins silence in the tune's format to its
            // pictures, which it copies.
            const auto own = sources_->itemFormat(native->mediaURL);
            if (own && !own->audioCodec) {
                openFFmpegItem(opening, native->mediaURL, TranscodeDecider::Args{{"-c:v", "copy"}, {}},
                               burst);
                return opening;
            }
        }
        if (kind == NativeStreamerKind::transportStream && !format_) {
            // Its packets pass as they are and say nothing of their format: the file tells the
            // tune's, which every later item takes. Without sound of its own it carries silence
            // in the default format, which the tune keeps.
            const auto own = sources_->itemFormat(native->mediaURL);
            if (own && (!own->audioCodec || (own->sampleRate > 0 && own->channels > 0))) {
                StreamFormat opened;
                opened.frameRate = own->frameRate > 0 ? own->frameRate : opened.frameRate;
                if (own->audioCodec) {
                    opened.sampleRate = own->sampleRate;
                    opened.channels = own->channels;
                    opened.audio = audioKindOf(*own->audioCodec);
                }
                opening.format = opened;
            }
        } else if (kind == NativeStreamerKind::transportStream && ffmpegURL_) {
            // Its packets pass as they are, and sound of another rate or layout than the tune's is
            // converted in-process, AAC to AAC and MP3 to MP3; MP2, AC-3 and E-AC-3, which only
            // ffmpeg encodes again as they were, are converted by ffmpeg, which copies the pictures.
            const auto own = sources_->itemFormat(native->mediaURL);
            if (own && own->audioCodec && *own->audioCodec != "aac" && *own->audioCodec != "mp3" &&
                StreamFormat::convertsAudio(own->sampleRate, own->channels, format_) &&
                convertedAudioArguments(*own->audioCodec, *format_)) {
                openFFmpegItem(opening, native->mediaURL,
                               TranscodeDecider::Args{{"-c:v", "copy"}, {"-c:a", "copy"}}, burst);
                return opening;
            }
        }
        if (kind == NativeStreamerKind::transportStream) {
            // Its packets say nothing of their pictures' size either: the file does (its
            // description is kept once read).
            if (const auto own = sources_->itemFormat(native->mediaURL);
                own && own->width > 0 && own->height > 0) {
                opening.pictureSize = StreamFormat::Size{own->width, own->height};
            }
        }
        auto source =
            sources_->native(kind, native->mediaURL, position.offsetIntoEntry, native->forceTranscode,
                             native->forceAudioTranscode, burst, opening.slotLeft);
        if (!source) {
            return slate();
        }
        opening.source = std::move(source);
        return opening;
    }

    const auto& ffmpegPlan = std::get<ResolvedItemEngine::FFmpeg>(plan->value);
    if (!ffmpegURL_) {
        return slate();
    }
    openFFmpegItem(opening, ffmpegPlan.mediaURL, ffmpegPlan.args, burst);
    return opening;
}

void StreamEngine::Opener::openFFmpegItem(Opening& opening, const std::filesystem::path& mediaURL,
                                          TranscodeDecider::Args args, double burst) const {
    opening.mediaPath = mediaURL.string();
    // ffmpeg's own opening of a FIFO would wait for a writer without end: refused as the native
    // streamers refuse a file they cannot read. A file that does not answer fails below, where its
    // format is read with ItemFile's deadline, before ffmpeg is given it.
    if (const auto file = ItemFile::status(mediaURL); file.exists && !file.regular) {
        throw StreamError("unreadable(" + mediaURL.filename().string() + ")");
    }
    // ffmpeg's output does not say what it carries, and the library keeps no sample rate: the
    // file is asked once, here.
    const auto own = sources_->itemFormat(mediaURL);
    const auto option = [&](const std::string& name) -> std::optional<std::string> {
        const auto at = std::find(args.audio.begin(), args.audio.end(), name);
        return at != args.audio.end() && at + 1 != args.audio.end() ? std::optional(*(at + 1)) : std::nullopt;
    };
    StreamFormat opened = format_.value_or(StreamFormat{});
    if (!format_ && own && own->frameRate > 0) {
        opened.frameRate = own->frameRate;
    }
    if (own && own->width > 0 && own->height > 0) {
        // Copied or encoded, the pictures keep their size.
        opening.pictureSize = StreamFormat::Size{own->width, own->height};
    }
    bool known = false;
    bool converts = false;
    std::optional<StreamFormat> silence;
    double offset = opening.offset;
    std::optional<double> duration = opening.slotLeft;
    if (offset > seekThreshold) {
        // The pictures start at the key frame before the offset, copied or encoded anew: copied
        // ones cannot start elsewhere, and encoded ones started elsewhere lack the pictures they
        // refer to (ffmpeg's seek in a file without an index, MPEG-TS, lands on any picture). The
        // sound and silence start with them, and the output ends with the slot. Where that key
        // frame lies further back than the slot has left and only moments are left, nothing of
        // the item is left to play. Within the start tolerance it plays from there to its end.
        opening.leadIn = 0;
        if (const auto keyFrame = sources_->keyFrameAtOrBefore(mediaURL, offset);
            keyFrame && keyFrame->time >= 0 && keyFrame->time <= offset) {
            if (opening.slotLeft && *opening.slotLeft <= earlyEndThreshold &&
                offset - keyFrame->time > *opening.slotLeft) {
                opening.source = std::make_unique<NothingLeftSource>();
                return;
            }
            if (!opening.slotLeft) {
                opening.leadIn = offset - keyFrame->time;
            }
            const bool copiesPictures =
                std::find(args.video.begin(), args.video.end(), "copy") != args.video.end();
            if (!copiesPictures) {
                offset = keyFrame->time; // cut there (itemArguments)
            } else if (nativeStreamerKind(mediaURL) == NativeStreamerKind::transportStream) {
                // Copied pictures start at the first key frame from where the seek lands, which
                // without an index is the last picture decoded before its target: just before the
                // key frame's decode time. The output runs that much longer, to the slot's end.
                offset = keyFrame->decodeTime - 0.001;
                if (duration && offset > seekThreshold) {
                    *duration += keyFrame->time - offset;
                }
            } else {
                // An index lands the seek on the key frame at or before its target: a millisecond
                // on, so that its rounding never lands on the one before.
                offset = keyFrame->time + 0.001;
            }
        }
    }
    if (own && !own->audioCodec) {
        // No sound of its own: silence in the tune's format (the default one for a tune's first
        // item) keeps the tune's audio PID and program table.
        silence = SlateStreamer::silenceFormat(opened);
        args.audio = SlateStreamer::silenceEncoding(*silence);
        opened.sampleRate = silence->sampleRate;
        opened.channels = silence->channels;
        opened.audio = silence->audio;
        known = true;
    } else if (option("-c:a") == "copy") {
        if (own && own->audioCodec && own->sampleRate > 0 && own->channels > 0) {
            known = true;
            if (StreamFormat::convertsAudio(own->sampleRate, own->channels, format_)) {
                if (auto converted = convertedAudioArguments(*own->audioCodec, *format_)) {
                    args.audio = std::move(*converted);
                    converts = true;
                }
            }
            if (!converts) {
                opened.sampleRate = own->sampleRate;
                opened.channels = own->channels;
                opened.audio = audioKindOf(*own->audioCodec);
            }
        }
    } else if (const auto codec = option("-c:a")) {
        // Encoded sound takes the tune's rate and channels (itemArguments); the first item's are
        // its own options'.
        known = true;
        if (!format_) {
            const auto rate = option("-ar");
            const auto channels = option("-ac");
            opened.sampleRate = rate ? std::atoi(rate->c_str()) : opened.sampleRate;
            opened.channels = channels ? std::atoi(channels->c_str()) : opened.channels;
            opened.audio = audioKindOf(*codec);
        }
        converts = own && own->sampleRate > 0 &&
                   StreamFormat::convertsAudio(own->sampleRate, own->channels, format_);
    }
    opening.source = sources_->ffmpeg(
        *ffmpegURL_, itemArguments(mediaURL, offset, args, burst, format_, silence, duration));
    opening.converts = converts;
    if (known) {
        opening.format = opened;
    }
}

// ---- Bodies

StreamBodySequence::ChunkProvider engineChunkProvider(std::shared_ptr<StreamEngine> engine) {
    struct Stitching {
        ClockStitcher stitcher;
        std::optional<std::uint64_t> source;
    };
    return [engine = std::move(engine), state = std::make_shared<Stitching>()]() -> std::optional<Chunk> {
        for (;;) {
            auto chunk = engine->nextChunk();
            if (!chunk) {
                if (auto reason = engine->refusal()) {
                    throw StreamError(*reason); // the tune is refused with it
                }
                return std::nullopt;
            }
            Chunk out;
            if (state->source != engine->sourceSerial()) {
                if (state->source) {
                    state->stitcher.endSource(out);
                }
                state->stitcher.beginSource(engine->sourceSlot());
                state->source = engine->sourceSerial();
            }
            if (out.empty()) {
                state->stitcher.process(*chunk);
                out = std::move(*chunk);
            } else {
                state->stitcher.process(*chunk, out);
            }
            if (const auto seconds = state->stitcher.outputSeconds()) {
                engine->noteOutputSeconds(*seconds);
            }
            if (state->stitcher.sourceOver()) {
                engine->endSourceAtSlot();
            }
            if (!out.empty()) {
                if (!engine->holdOutput()) {
                    return std::nullopt;
                }
                return out;
            }
            // Held while the new source shows its first timestamps.
        }
    };
}

std::function<void()> stopEngineOnDeinit(std::shared_ptr<StreamEngine> engine) {
    return [engine = std::move(engine)] { engine->stop(); };
}

ChannelStreamSession::ChannelStreamSession(StationSchedule schedule,
                                           std::optional<std::filesystem::path> ffmpegURL,
                                           StreamEngine::Resolver resolver, StreamEngine::EndAction onEnd)
    : engine(std::make_shared<StreamEngine>(std::move(schedule), std::move(ffmpegURL), std::move(resolver),
                                            std::move(onEnd))) {}

StreamBodySequence ChannelStreamSession::body() const {
    return StreamBodySequence(engineChunkProvider(engine), SessionToken::make(stopEngineOnDeinit(engine)));
}

} // namespace ondaro
