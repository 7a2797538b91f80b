#include "core/stream/StreamEngine.h"

#include "core/common/CurrentException.h"
#include "core/common/Log.h"
#include "core/stream/ClockStitcher.h"
#include "core/stream/EnginePicker.h"
#include "core/stream/FFmpegChunkSource.h"
#include "core/stream/NativeItemStreamer.h"
#include "core/stream/NativeSlateStreamer.h"
#include "core/stream/SlateStreamer.h"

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
    if (!hasNativeStreamer(kind)) {
        return nullptr;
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
    : schedule(std::move(schedule))
    , ffmpegURL(std::move(ffmpegURL))
    , resolver(std::move(resolver))
    , onEnd(std::move(onEnd))
    , sources(sources ? std::move(sources) : std::make_shared<SourceFactory>())
    , options(std::move(options)) {}

StreamEngine::~StreamEngine() {
    stop();
}

bool StreamEngine::isStopped() const {
    std::lock_guard guard(lock);
    return ended;
}

void StreamEngine::stop() {
    std::shared_ptr<StreamChunkSource> source;
    bool report = false;
    {
        std::lock_guard guard(lock);
        ended = true;
        source = std::move(currentSource);
        currentSource.reset();
        report = !endReported;
        endReported = true;
    }
    wake.notify_all();
    if (source) {
        source->cancel();
    }
    if (report) {
        runEndAction(onEnd);
    }
}

double StreamEngine::secondsUntil(Date date) const {
    return (date - options.clock()).count();
}

std::optional<Chunk> StreamEngine::nextChunk() {
    for (;;) {
        std::shared_ptr<StreamChunkSource> source;
        {
            std::lock_guard guard(lock);
            if (ended) {
                break;
            }
            source = currentSource;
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
            currentBytes += chunk->size();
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
        const bool noOutput = currentBytes == 0;
        if (failed || noOutput) {
            if (currentIsSlate && noOutput) {
                // Not even the slate can be made: end the stream rather than spin.
                logger(logCategory::http)->warn("The slate produced nothing; ending the stream");
                break;
            }
            const double r = currentSlotEnd ? secondsUntil(*currentSlotEnd) : unknownSlotFailureSlate;
            pendingSlateDuration = std::max(std::min(r, maximumFailureSlate), minimumFailureSlate);
            currentSlotEnd.reset();
            nextOpeningNotBefore = currentOpenedAt + options.failureSpacing;
            continue;
        }
        if (currentSlotEnd) {
            const double r = secondsUntil(*currentSlotEnd);
            if (r > earlyEndThreshold) {
                pendingSlateDuration = r;
            } else if (r > 0) {
                resolveOverride = currentSlotEnd;
            }
        }
        currentSlotEnd.reset();
    }
    stop();
    return std::nullopt;
}

void StreamEngine::retire(const std::shared_ptr<StreamChunkSource>& source) {
    source->cancel();
    std::lock_guard guard(lock);
    if (currentSource == source) {
        currentSource.reset();
    }
}

void StreamEngine::noteProgram(const StreamChunkSource& source) {
    if (const auto program = source.programVersion()) {
        lastProgram = program;
    } else if (currentBytes > 0) {
        // ffmpeg's muxer announces its own program, always as version 0.
        lastProgram = TSMuxer::ProgramVersion{.pmtVersion = 0, .foreign = true};
    }
}

bool StreamEngine::openNext() {
    if (nextOpeningNotBefore) {
        const auto notBefore = *nextOpeningNotBefore;
        nextOpeningNotBefore.reset();
        std::unique_lock guard(lock);
        if (wake.wait_until(guard, notBefore, [this] { return ended; })) {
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
    std::lock_guard guard(lock);
    return !ended && currentSource != nullptr;
}

void StreamEngine::install(std::unique_ptr<StreamChunkSource> source, bool isSlate) {
    if (lastProgram) {
        source->followProgram(*lastProgram);
    }
    std::shared_ptr<StreamChunkSource> shared(std::move(source));
    {
        std::lock_guard guard(lock);
        if (!ended) {
            currentSource = shared;
            ++sourceSerial_;
            currentIsSlate = isSlate;
            currentBytes = 0;
            currentOpenedAt = Steady::now();
            return;
        }
    }
    shared->cancel();
}

std::unique_ptr<StreamChunkSource> StreamEngine::openSlate(double seconds) {
    auto source = sources->slate(ffmpegURL, seconds);
    if (!source) {
        throw StreamError("no slate");
    }
    return source;
}

void StreamEngine::openItemSource() {
    if (pendingSlateDuration) {
        const double d = *pendingSlateDuration;
        pendingSlateDuration.reset();
        install(openSlate(d), true);
        return;
    }

    const Date now = options.clock();
    Date t = now;
    if (resolveOverride) {
        t = std::max(now, *resolveOverride);
        resolveOverride.reset();
    }
    const SchedulePosition position = schedule.position(t);
    currentSlotEnd = position.slotEnd;
    const double rest = std::max((position.slotEnd - t).count(), minimumGapSlate);

    const auto mediaItemID = position.entry.mediaItemID();
    if (!mediaItemID) {
        install(openSlate(rest), true);
        return;
    }
    const auto plan = resolver ? resolver(*mediaItemID) : std::nullopt;
    if (!plan) {
        install(openSlate(rest), true);
        return;
    }

    // Only the first item of a stream gets the whole burst: an item looked up ahead of the clock
    // (the previous one ended early) starts with the stream already that far ahead, and bursting
    // again would push the stream ever further ahead until slate has to fill the difference.
    const double lead = std::max((t - now).count(), 0.0);
    const double burst = std::max(initialBurst - lead, 0.0);
    if (const auto* native = std::get_if<ResolvedItemEngine::Native>(&plan->value)) {
        auto source =
            sources->native(nativeStreamerKind(native->mediaURL), native->mediaURL, position.offsetIntoEntry,
                            native->forceTranscode, native->forceAudioTranscode, burst);
        if (!source) {
            install(openSlate(rest), true);
            return;
        }
        install(std::move(source), false);
        return;
    }

    const auto& ffmpegPlan = std::get<ResolvedItemEngine::FFmpeg>(plan->value);
    if (!ffmpegURL) {
        install(openSlate(rest), true);
        return;
    }
    install(sources->ffmpeg(*ffmpegURL, itemArguments(ffmpegPlan.mediaURL, position.offsetIntoEntry,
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
