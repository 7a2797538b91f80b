#include "core/stream/StreamEngine.h"

#include "core/common/CurrentException.h"
#include "core/common/Log.h"
#include "core/stream/AVIStreamer.h"
#include "core/stream/ClockStitcher.h"
#include "core/stream/EnginePicker.h"
#include "core/stream/FFmpegChunkSource.h"
#include "core/stream/MKVStreamer.h"
#include "core/stream/NativeItemStreamer.h"
#include "core/stream/NativeSlateStreamer.h"
#include "core/stream/SlateStreamer.h"
#include "core/stream/TSStreamer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace ondaro {

namespace {

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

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

std::unique_ptr<StreamChunkSource>
StreamEngine::SourceFactory::ffmpeg(const std::filesystem::path& executable,
                                    std::vector<std::string> arguments) {
    return std::make_unique<FFmpegChunkSource>(executable, std::move(arguments));
}

std::unique_ptr<StreamChunkSource>
StreamEngine::SourceFactory::slate(const std::optional<std::filesystem::path>& ffmpeg, double seconds) {
    if (!ffmpeg) {
        return std::make_unique<NativeSlateStreamer>(seconds, true);
    }
    return std::make_unique<SlateStreamer>(*ffmpeg, seconds);
}

std::unique_ptr<StreamChunkSource>
StreamEngine::SourceFactory::native(NativeStreamerKind kind, const std::filesystem::path& mediaURL,
                                    double startOffset, bool forceTranscode, bool forceAudioTranscode,
                                    double burst) {
    if (kind == NativeStreamerKind::transportStream) {
        // The file's packets pass as they are: nothing to re-encode, whatever is forced.
        TSStreamer::Options options;
        options.burst = burst;
        return std::make_unique<TSStreamer>(mediaURL, startOffset, std::move(options));
    }
    if (kind == NativeStreamerKind::avi) {
        AVIStreamer::Options options;
        options.burst = burst;
        options.forceAudioTranscode = forceAudioTranscode;
        return std::make_unique<AVIStreamer>(mediaURL, startOffset, std::move(options));
    }
    if (kind == NativeStreamerKind::matroska) {
        MKVStreamer::Options options;
        options.burst = burst;
        options.forceTranscode = forceTranscode;
        options.forceAudioTranscode = forceAudioTranscode;
        return std::make_unique<MKVStreamer>(mediaURL, startOffset, std::move(options));
    }
    return std::make_unique<NativeItemStreamer>(mediaURL, startOffset, forceTranscode, true, burst,
                                                forceAudioTranscode);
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
                                                     const TranscodeDecider::Args& args,
                                                     double burstSeconds) {
    std::vector<std::string> arguments{"-hide_banner", "-loglevel", "error", "-nostdin"};
    if (offset > seekThreshold) {
        arguments.push_back("-ss");
        arguments.push_back(fmt::format("{:.3f}", offset));
    }
    const double burst =
        std::isfinite(burstSeconds) ? std::clamp(burstSeconds, 0.0, initialBurst) : initialBurst;
    for (std::string argument :
         {std::string("-readrate"), std::string("1.0"), std::string("-readrate_initial_burst"),
          fmt::format("{:.1f}", burst), std::string("-i"), mediaURL.string()}) {
        arguments.push_back(std::move(argument));
    }
    arguments.insert(arguments.end(), args.video.begin(), args.video.end());
    arguments.insert(arguments.end(), args.audio.begin(), args.audio.end());
    for (const char* argument : {"-f", "mpegts", "-mpegts_flags", "+initial_discontinuity", "-muxdelay", "0",
                                 "-flush_packets", "1", "pipe:1"}) {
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
    : schedule_(std::move(schedule))
    , ffmpegURL_(std::move(ffmpegURL))
    , resolver_(std::move(resolver))
    , onEnd_(std::move(onEnd))
    , sources_(sources ? std::move(sources) : std::make_shared<SourceFactory>())
    , options_(std::move(options)) {}

StreamEngine::~StreamEngine() {
    stop();
}

bool StreamEngine::isStopped() const {
    std::lock_guard guard(lock_);
    return ended_;
}

void StreamEngine::stop() {
    std::shared_ptr<StreamChunkSource> source;
    bool report = false;
    {
        std::lock_guard guard(lock_);
        ended_ = true;
        source = std::move(currentSource_);
        currentSource_.reset();
        report = !endReported_;
        endReported_ = true;
    }
    wake_.notify_all();
    if (source) {
        source->cancel();
    }
    if (report) {
        runEndAction(onEnd_);
    }
}

double StreamEngine::secondsUntil(Date date) const {
    return (date - options_.clock()).count();
}

std::optional<Chunk> StreamEngine::nextChunk() {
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

        std::optional<Chunk> chunk;
        bool failed = false;
        try {
            chunk = source->nextChunk();
        } catch (...) {
            // Whatever the source's error, slate plays instead; the reason goes to the log.
            logger(logCategory::http)->warn("A stream source failed: {}", currentExceptionText());
            failed = true;
        }
        if (!failed && chunk && !chunk->empty()) {
            currentBytes_ += chunk->size();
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

        // A source that ends without a single byte has failed as surely as one that throws.
        const bool noOutput = currentBytes_ == 0;
        if (failed || noOutput) {
            if (currentIsSlate_ && noOutput) {
                // Not even the slate can be made: end the stream rather than spin.
                logger(logCategory::http)->warn("The slate produced nothing; ending the stream");
                break;
            }
            const double remaining =
                currentSlotEnd_ ? secondsUntil(*currentSlotEnd_) : unknownSlotFailureSlate;
            pendingSlateDuration_ = std::max(std::min(remaining, maximumFailureSlate), minimumFailureSlate);
            currentSlotEnd_.reset();
            nextOpeningNotBefore_ = currentOpenedAt_ + options_.failureSpacing;
            continue;
        }
        if (currentSlotEnd_) {
            const double remaining = secondsUntil(*currentSlotEnd_);
            if (remaining > earlyEndThreshold) {
                pendingSlateDuration_ = remaining;
            } else if (remaining > 0) {
                resolveOverride_ = currentSlotEnd_;
            }
        }
        currentSlotEnd_.reset();
    }
    stop();
    return std::nullopt;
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

bool StreamEngine::openNext() {
    if (nextOpeningNotBefore_) {
        const auto notBefore = *nextOpeningNotBefore_;
        nextOpeningNotBefore_.reset();
        std::unique_lock guard(lock_);
        if (wake_.wait_until(guard, notBefore, [this] { return ended_; })) {
            return false;
        }
    }
    try {
        openItemSource();
    } catch (...) {
        logger(logCategory::http)->warn("Opening the next stream source failed: {}", currentExceptionText());
        try {
            install(openSlate(openingFailureSlate), true);
        } catch (...) {
            // Without a source the stream ends below, as it must when not even slate can be made.
            logger(logCategory::http)->error("Opening the slate failed: {}", currentExceptionText());
        }
    }
    std::lock_guard guard(lock_);
    return !ended_ && currentSource_ != nullptr;
}

void StreamEngine::install(std::unique_ptr<StreamChunkSource> source, bool isSlate) {
    if (lastProgram_) {
        source->followProgram(*lastProgram_);
    }
    std::shared_ptr<StreamChunkSource> shared(std::move(source));
    {
        std::lock_guard guard(lock_);
        if (!ended_) {
            currentSource_ = shared;
            ++sourceSerial_;
            currentIsSlate_ = isSlate;
            currentBytes_ = 0;
            currentOpenedAt_ = Steady::now();
            return;
        }
    }
    shared->cancel();
}

std::unique_ptr<StreamChunkSource> StreamEngine::openSlate(double seconds) {
    auto source = sources_->slate(ffmpegURL_, seconds);
    if (!source) {
        throw StreamError("no slate");
    }
    return source;
}

void StreamEngine::openItemSource() {
    if (pendingSlateDuration_) {
        const double seconds = *pendingSlateDuration_;
        pendingSlateDuration_.reset();
        install(openSlate(seconds), true);
        return;
    }

    const Date now = options_.clock();
    Date lookupTime = now;
    if (resolveOverride_) {
        lookupTime = std::max(now, *resolveOverride_);
        resolveOverride_.reset();
    }
    const SchedulePosition position = schedule_.position(lookupTime);
    currentSlotEnd_ = position.slotEnd;
    const double rest = std::max((position.slotEnd - lookupTime).count(), minimumGapSlate);

    const auto mediaItemID = position.entry.mediaItemID();
    if (!mediaItemID) {
        install(openSlate(rest), true);
        return;
    }
    const auto plan = resolver_ ? resolver_(*mediaItemID) : std::nullopt;
    if (!plan) {
        install(openSlate(rest), true);
        return;
    }

    // Only the first item of a stream gets the whole burst: an item looked up ahead of the clock
    // (the previous one ended early) starts with the stream already that far ahead, and bursting
    // again would push the stream ever further ahead until slate has to fill the difference.
    const double lead = std::max((lookupTime - now).count(), 0.0);
    const double burst = std::max(initialBurst - lead, 0.0);
    if (const auto* native = std::get_if<ResolvedItemEngine::Native>(&plan->value)) {
        auto source =
            sources_->native(nativeStreamerKind(native->mediaURL), native->mediaURL, position.offsetIntoEntry,
                             native->forceTranscode, native->forceAudioTranscode, burst);
        if (!source) {
            install(openSlate(rest), true);
            return;
        }
        install(std::move(source), false);
        return;
    }

    const auto& ffmpegPlan = std::get<ResolvedItemEngine::FFmpeg>(plan->value);
    if (!ffmpegURL_) {
        install(openSlate(rest), true);
        return;
    }
    install(sources_->ffmpeg(*ffmpegURL_, itemArguments(ffmpegPlan.mediaURL, position.offsetIntoEntry,
                                                        ffmpegPlan.args, burst)),
            false);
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
                return std::nullopt;
            }
            Chunk out;
            if (state->source != engine->sourceSerial()) {
                if (state->source) {
                    state->stitcher.endSource(out);
                }
                state->stitcher.beginSource();
                state->source = engine->sourceSerial();
            }
            state->stitcher.process(*chunk, out);
            if (!out.empty()) {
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
