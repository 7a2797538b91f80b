// What a slate costs: seconds of slate made per second of wall clock (xRealTime, which must stay
// well above 1 on a busy machine for a slate to keep its pace) and CPU seconds spent per second of
// slate (cpuPerSecond), unpaced, at 1280×720 / 25 fps and at 3840×2160 / 59.94 fps, in-process
// and through a real ffmpeg process. Each slate is made from scratch (encoders, process) but for
// its picture, which the first slate of a size and rate encodes and the rest reuse, as a
// station's slates do: firstMs is the first slate's time, its picture's encoding included.
//
// For comparison, the *EncodingEveryFrame cases run what the slates used to be: the bars encoded by
// x264 frame by frame (in-process: the pictures alone, without sound or muxing).

#include "core/media/H264Encoder.h"
#include "core/stream/FFmpegChunkSource.h"
#include "core/stream/FFmpegLocator.h"
#include "core/stream/NativeSlateStreamer.h"
#include "core/stream/SlateStreamer.h"
#include "core/stream/TranscodeDecider.h"

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace ondaro;
using Clock = std::chrono::steady_clock;

struct Shape {
    int width;
    int height;
    double frameRate;
};

Shape shapeOf(const benchmark::State& state) {
    return state.range(0) == 0 ? Shape{1280, 720, 25} : Shape{3840, 2160, 60000.0 / 1001};
}

StreamFormat formatOf(const Shape& shape) {
    StreamFormat format;
    format.frameRate = shape.frameRate;
    format.width = shape.width;
    format.height = shape.height;
    return format;
}

// CPU seconds of this process's threads and of its children that were reaped.
double cpuSeconds() {
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

// Runs `make` once per iteration (one slate of `seconds`, read to its end) and reports its speed.
template <typename Make>
void measure(benchmark::State& state, double seconds, Make make) {
    double wall = 0;
    double cpu = 0;
    std::optional<double> first;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const double cpuStart = cpuSeconds();
        const auto start = Clock::now();
        auto source = make();
        while (auto chunk = source->nextChunk()) {
            bytes += chunk->size();
        }
        source.reset(); // an ffmpeg child is reaped by now
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        first = first.value_or(took);
        wall += took;
        cpu += cpuSeconds() - cpuStart;
    }
    state.counters["firstMs"] = first.value_or(0) * 1000;
    const auto slates = static_cast<double>(state.iterations());
    state.counters["xRealTime"] = seconds * slates / wall;
    state.counters["cpuPerSecond"] = cpu / (seconds * slates);
    state.counters["kbitPerSecond"] = static_cast<double>(bytes) * 8 / 1000 / (seconds * slates);
}

// ffmpeg's arguments without the read rate: the process runs as fast as it can.
std::vector<std::string> unpaced(std::vector<std::string> arguments) {
    for (const char* option : {"-readrate", "-readrate_initial_burst"}) {
        const auto found = std::find(arguments.begin(), arguments.end(), option);
        if (found != arguments.end()) {
            arguments.erase(found, found + 2);
        }
    }
    return arguments;
}

void BM_InProcessSlate(benchmark::State& state) {
    const Shape shape = shapeOf(state);
    constexpr double seconds = 60;
    measure(state, seconds,
            [&] { return std::make_unique<NativeSlateStreamer>(seconds, false, formatOf(shape)); });
}
BENCHMARK(BM_InProcessSlate)->ArgName("uhd")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InProcessSlateEncodingEveryFrame(benchmark::State& state) {
    const Shape shape = shapeOf(state);
    constexpr double seconds = 5;
    const MediaTime frame = SlateStreamer::frameDuration(shape.frameRate);
    const VideoFrame bars = NativeSlateStreamer::barsPicture({shape.width, shape.height});
    double wall = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double cpuStart = cpuSeconds();
        const auto start = Clock::now();
        H264Encoder encoder(shape.width, shape.height, 1'500'000);
        const auto frames =
            static_cast<std::int64_t>(seconds * frame.timescale / static_cast<double>(frame.value));
        for (std::int64_t n = 0; n < frames; ++n) {
            encoder.encode(bars, MediaTime{n * frame.value, frame.timescale}, frame);
            benchmark::DoNotOptimize(encoder.drain());
        }
        wall += std::chrono::duration<double>(Clock::now() - start).count();
        cpu += cpuSeconds() - cpuStart;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["xRealTime"] = seconds * runs / wall;
    state.counters["cpuPerSecond"] = cpu / (seconds * runs);
}
BENCHMARK(BM_InProcessSlateEncodingEveryFrame)
    ->ArgName("uhd")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_FFmpegSlate(benchmark::State& state) {
    const auto tools = FFmpegLocator::resolve(std::nullopt);
    if (!tools) {
        state.SkipWithError("no ffmpeg");
        return;
    }
    const StreamFormat format = SlateStreamer::silenceFormat(formatOf(shapeOf(state)));
    constexpr double seconds = 60;
    measure(state, seconds, [&] {
        return std::make_unique<FFmpegChunkSource>(tools->ffmpeg,
                                                   unpaced(SlateStreamer::ffmpegArguments(seconds, format)),
                                                   SlateStreamer::pictureInput(format));
    });
}
BENCHMARK(BM_FFmpegSlate)->ArgName("uhd")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FFmpegSlateEncodingEveryFrame(benchmark::State& state) {
    const auto tools = FFmpegLocator::resolve(std::nullopt);
    if (!tools) {
        state.SkipWithError("no ffmpeg");
        return;
    }
    const Shape shape = shapeOf(state);
    const StreamFormat format = SlateStreamer::silenceFormat(formatOf(shape));
    constexpr double seconds = 10;
    const MediaTime frame = SlateStreamer::frameDuration(shape.frameRate);
    std::vector<std::string> arguments{
        "-hide_banner",
        "-loglevel",
        "error",
        "-nostdin",
        "-f",
        "lavfi",
        "-i",
        "smptehdbars=size=" + std::to_string(shape.width) + "x" + std::to_string(shape.height) +
            ":rate=" + std::to_string(frame.timescale) + "/" + std::to_string(frame.value)};
    const auto silence = SlateStreamer::silenceInput(format);
    arguments.insert(arguments.end(), silence.begin(), silence.end());
    arguments.insert(arguments.end(), {"-t", std::to_string(seconds)});
    const auto video = TranscodeDecider::h264EncoderArgs("2000k");
    arguments.insert(arguments.end(), video.begin(), video.end());
    const auto audio = SlateStreamer::silenceEncoding(format);
    arguments.insert(arguments.end(), audio.begin(), audio.end());
    arguments.insert(arguments.end(), {"-f", "mpegts", "-muxdelay", "0.1", "-flush_packets", "1", "pipe:1"});
    measure(state, seconds, [&] { return std::make_unique<FFmpegChunkSource>(tools->ffmpeg, arguments); });
}
BENCHMARK(BM_FFmpegSlateEncodingEveryFrame)
    ->ArgName("uhd")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace
