// Time to the first chunk of a Matroska item tuned part-way in: what a viewer waits for before the
// picture starts. The item is ninety minutes (and a minute more, so that 5400 s lies inside it) long, a
// ten-second clip that ffmpeg makes at start-up and stream-copies in a loop; once with Cues (ffmpeg's
// default) and once without (`-live 1`), where a seek has to walk the cluster headers from the start.
// Unpaced; each iteration opens the file afresh, as a tune does.
//
// BM_PassthroughMinuteCPU: the CPU a minute of passthrough costs, ours (in-process, unpaced) against
// an ffmpeg remux of the same minute to MPEG-TS (`-c copy -f mpegts`, its child CPU time), which is
// what the item would cost on the ffmpeg road; the aim is at most half of ffmpeg's.

#include "core/stream/MKVStreamer.h"

#include <stdlib.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

using ondaro::MKVStreamer;

struct Items {
    ~Items() {
        std::error_code ignored;
        if (!directory.empty()) {
            std::filesystem::remove_all(directory, ignored);
        }
    }
    std::filesystem::path directory;
    std::filesystem::path withCues;
    std::filesystem::path withoutCues;
    bool ok = false;
};

const Items& items() {
    // Filled in place: the files go when the one Items object does, at exit.
    static Items made;
    static const bool filled = [](Items& result) {
        char directory[] = "/tmp/ondaro-mkv-bench-XXXXXX";
        if (!mkdtemp(directory)) {
            return false;
        }
        const std::filesystem::path dir(directory);
        result.directory = dir;
        const auto clip = dir / "clip.mkv";
        result.withCues = dir / "cues.mkv";
        result.withoutCues = dir / "live.mkv";
        const std::string ffmpeg = "ffmpeg -nostdin -v error -y ";
        const std::string loop = " -stream_loop 545 -i '" + clip.string() + "' -c copy ";
        result.ok =
            std::system((ffmpeg +
                         "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                         "sine=frequency=440:sample_rate=48000 -t 10 -c:v libx264 -preset "
                         "ultrafast -g 50 -pix_fmt yuv420p -c:a aac '" +
                         clip.string() + "'")
                            .c_str()) == 0 &&
            std::system((ffmpeg + loop + "'" + result.withCues.string() + "'").c_str()) == 0 &&
            std::system((ffmpeg + loop + "-live 1 '" + result.withoutCues.string() + "'").c_str()) == 0;
        return true;
    }(made);
    (void)filled;
    return made;
}

void firstChunk(benchmark::State& state, bool cues) {
    const Items& files = items();
    if (!files.ok) {
        state.SkipWithError("ffmpeg could not make the item");
        return;
    }
    const double offset = static_cast<double>(state.range(0));
    MKVStreamer::Options options;
    options.paced = false;
    std::size_t bytes = 0;
    for (auto _ : state) {
        MKVStreamer streamer(cues ? files.withCues : files.withoutCues, offset, options);
        const auto chunk = streamer.nextChunk();
        if (!chunk) {
            state.SkipWithError("no chunk");
            return;
        }
        bytes += chunk->size();
    }
    state.counters["first_chunk_bytes"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void BM_FirstChunkWithCues(benchmark::State& state) {
    firstChunk(state, true);
}
void BM_FirstChunkWithoutCues(benchmark::State& state) {
    firstChunk(state, false);
}

double childCPUSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_PassthroughMinuteCPU(benchmark::State& state) {
    const Items& files = items();
    if (!files.ok) {
        state.SkipWithError("ffmpeg could not make the item");
        return;
    }
    constexpr double minute = 60;
    MKVStreamer::Options options;
    options.paced = false;
    double ffmpegSeconds = 0;
    for (auto _ : state) {
        MKVStreamer streamer(files.withCues, 600, options);
        for (auto chunk = streamer.nextChunk(); chunk; chunk = streamer.nextChunk()) {
            benchmark::DoNotOptimize(chunk->data());
            if (streamer.outputSeconds() >= minute) {
                break;
            }
        }
        state.PauseTiming();
        const double before = childCPUSeconds();
        const int status = std::system(("ffmpeg -nostdin -v error -ss 600 -t 60 -i '" +
                                        files.withCues.string() + "' -c copy -f mpegts -y /dev/null")
                                           .c_str());
        ffmpegSeconds += childCPUSeconds() - before;
        state.ResumeTiming();
        if (status != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
    }
    state.counters["ffmpeg_cpu_ms_per_minute"] =
        benchmark::Counter(ffmpegSeconds * 1000, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_PassthroughMinuteCPU)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(5);
BENCHMARK(BM_FirstChunkWithCues)->Arg(0)->Arg(600)->Arg(5400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstChunkWithoutCues)->Arg(0)->Arg(600)->Arg(5400)->Unit(benchmark::kMillisecond);

} // namespace
