// What a tune costs that lands 0.1 s before the end of a 10-s GOP, against one at its key frame,
// in the same run: a 20-s item whose key frames stand at 0 and 10 s (x264 with -g 250 at 25 fps),
// as MP4, Matroska and MPEG-TS. Such a tune starts at the key frame before its offset, so it
// sends 9.9 s more than the one at the key frame before it reaches the offset; the lag it carries
// is what the stream engine keeps from then on.
//
// BM_LateTune/kind/offset_ms: time to the first chunk per iteration (the viewer's wait), and the
// CPU of the whole rest of the item unpaced ("item_cpu_ms"), each iteration opening afresh.

#include "bench/MediaBenchSupport.h"
#include "core/stream/MKVStreamer.h"
#include "core/stream/NativeItemStreamer.h"
#include "core/stream/TSStreamer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using namespace ondaro;
using ondaro::bench::cpuSeconds;
using ondaro::bench::ScratchMedia;

const ScratchMedia& items() {
    static const ScratchMedia made("ondaro-late-tune-bench", [](ScratchMedia& media) {
        bool ok = true;
        for (const char* name : {"item.mp4", "item.mkv", "item.ts"}) {
            ok = ok && media.make(
                           name, "-f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i "
                                 "sine=frequency=440:sample_rate=48000 -ac 2 -t 20 -c:v libx264 -preset "
                                 "veryfast -g 250 -keyint_min 250 -sc_threshold 0 -pix_fmt yuv420p -c:a aac");
        }
        return ok;
    });
    return made;
}

std::unique_ptr<StreamChunkSource> open(int kind, double offset) {
    if (kind == 0) {
        return std::make_unique<NativeItemStreamer>(items().path("item.mp4"), offset, false, false);
    }
    if (kind == 1) {
        MKVStreamer::Options options;
        options.paced = false;
        return std::make_unique<MKVStreamer>(items().path("item.mkv"), offset, options);
    }
    TSStreamer::Options options;
    options.paced = false;
    return std::make_unique<TSStreamer>(items().path("item.ts"), offset, options);
}

void BM_LateTune(benchmark::State& state) {
    if (!items().ok()) {
        state.SkipWithError("ffmpeg could not make the items");
        return;
    }
    const int kind = static_cast<int>(state.range(0));
    const double offset = static_cast<double>(state.range(1)) / 1000;
    double restCPU = 0;
    for (auto _ : state) {
        auto source = open(kind, offset);
        auto chunk = source->nextChunk();
        if (!chunk) {
            state.SkipWithError("no chunk");
            return;
        }
        state.PauseTiming();
        const double before = cpuSeconds();
        while ((chunk = source->nextChunk())) {
            benchmark::DoNotOptimize(chunk->data());
        }
        restCPU += cpuSeconds() - before;
        state.ResumeTiming();
    }
    state.counters["item_cpu_ms"] = benchmark::Counter(restCPU * 1000, benchmark::Counter::kAvgIterations);
    state.SetLabel(std::string(kind == 0   ? "mp4"
                               : kind == 1 ? "mkv"
                                           : "ts") +
                   (offset == 10 ? " at the key frame" : " 0.1 s before the next one"));
}

BENCHMARK(BM_LateTune)->ArgsProduct({{0, 1, 2}, {10000, 19900}})->Unit(benchmark::kMillisecond)->MinTime(1);

} // namespace
