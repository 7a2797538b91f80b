// Time to the first chunk of a Matroska item tuned part-way in: what a viewer waits for before the
// picture starts. The item is ninety minutes (and a minute more, so that 5400 s lies inside it) long, a
// ten-second clip that ffmpeg makes at start-up and stream-copies in a loop; once with Cues (ffmpeg's
// default) and once without (`-live 1`), where a seek has to walk the cluster headers from the start.
// Unpaced; each iteration opens the file afresh, as a tune does.
//
// BM_PassthroughMinuteCPU: the CPU a minute of passthrough costs, ours (in-process, unpaced) against
// an ffmpeg remux of the same minute to MPEG-TS (`-c copy -f mpegts`, its child CPU time), which is
// what the item would cost on the ffmpeg road; the aim is at most half of ffmpeg's.

#include "bench/MediaBenchSupport.h"
#include "core/stream/MKVStreamer.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using ondaro::MKVStreamer;
using ondaro::bench::cpuSeconds;
using ondaro::bench::ScratchMedia;

const ScratchMedia& items() {
    static const ScratchMedia made("ondaro-mkv-bench", [](ScratchMedia& media) {
        const std::string loop = "-stream_loop 545 -i " + media.quoted("clip.mkv") + " -c copy";
        return media.make("clip.mkv", "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                                      "sine=frequency=440:sample_rate=48000 -t 10 -c:v libx264 -preset "
                                      "ultrafast -g 50 -pix_fmt yuv420p -c:a aac") &&
               media.make("cues.mkv", loop) && media.make("live.mkv", loop + " -live 1");
    });
    return made;
}

void BM_FirstChunkWithCues(benchmark::State& state) {
    ondaro::bench::timeFirstChunk<MKVStreamer>(state, items(), "cues.mkv");
}
void BM_FirstChunkWithoutCues(benchmark::State& state) {
    ondaro::bench::timeFirstChunk<MKVStreamer>(state, items(), "live.mkv");
}

void BM_PassthroughMinuteCPU(benchmark::State& state) {
    const ScratchMedia& files = items();
    if (!files.ok()) {
        state.SkipWithError("ffmpeg could not make the item");
        return;
    }
    constexpr double minute = 60;
    MKVStreamer::Options options;
    options.paced = false;
    double ffmpegSeconds = 0;
    for (auto _ : state) {
        MKVStreamer streamer(files.path("cues.mkv"), 600, options);
        for (auto chunk = streamer.nextChunk(); chunk; chunk = streamer.nextChunk()) {
            benchmark::DoNotOptimize(chunk->data());
            if (streamer.outputSeconds() >= minute) {
                break;
            }
        }
        state.PauseTiming();
        const double before = cpuSeconds(RUSAGE_CHILDREN);
        const int status = std::system(("ffmpeg -nostdin -v error -ss 600 -t 60 -i " +
                                        files.quoted("cues.mkv") + " -c copy -f mpegts -y /dev/null")
                                           .c_str());
        ffmpegSeconds += cpuSeconds(RUSAGE_CHILDREN) - before;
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
