// Time to the first chunk of an MPEG-TS item tuned part-way in: what a viewer waits for before the
// picture starts (the aim is under 100 ms). The item is ninety-one minutes of a tiny, low-rate
// ten-second clip that ffmpeg makes at start-up and stream-copies in a loop. Unpaced; each iteration
// opens the file afresh, as a tune does.
//
// BM_PacingLead: sixty seconds of the item, paced with the 3 s burst, on a clock that runs ten times
// faster than real time (so the run takes six seconds); the counters give how far the output ran
// ahead of that clock after each chunk: the largest lead and the average one.

#include "bench/MediaBenchSupport.h"
#include "core/stream/TSStreamer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

namespace {

using ondaro::TSStreamer;
using ondaro::bench::ScratchMedia;

// How much faster than real time the pacing clock runs.
constexpr double clockSpeed = 10;

const ScratchMedia& item() {
    static const ScratchMedia made("ondaro-ts-bench", [](ScratchMedia& media) {
        return media.make("clip.ts", "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i "
                                     "sine=frequency=440:sample_rate=48000 -t 10 -c:v libx264 -preset "
                                     "ultrafast -g 50 -pix_fmt yuv420p -c:a aac -b:a 32k") &&
               media.make("long.ts", "-stream_loop 545 -i " + media.quoted("clip.ts") + " -c copy");
    });
    return made;
}

void BM_FirstChunk(benchmark::State& state) {
    ondaro::bench::timeFirstChunk<TSStreamer>(state, item(), "long.ts");
}

void BM_PacingLead(benchmark::State& state) {
    const ScratchMedia& file = item();
    if (!file.ok()) {
        state.SkipWithError("ffmpeg could not make the item");
        return;
    }
    constexpr double minute = 60;
    double largest = 0;
    double sum = 0;
    std::size_t chunks = 0;
    for (auto _ : state) {
        const auto start = TSStreamer::Clock::now();
        const auto fast = [start] {
            const auto real = TSStreamer::Clock::now() - start;
            return start + std::chrono::duration_cast<TSStreamer::Clock::duration>(real * clockSpeed);
        };
        TSStreamer::Options options;
        options.now = fast;
        TSStreamer streamer(file.path("long.ts"), 600, options);
        for (auto chunk = streamer.nextChunk(); chunk; chunk = streamer.nextChunk()) {
            const double clock = std::chrono::duration<double>(fast() - start).count();
            const double lead = streamer.mediaSeconds() - clock;
            largest = std::max(largest, lead);
            sum += lead;
            ++chunks;
            if (streamer.mediaSeconds() >= minute) {
                break;
            }
        }
    }
    state.counters["lead_max_s"] = largest;
    state.counters["lead_mean_s"] = chunks > 0 ? sum / static_cast<double>(chunks) : 0;
}

BENCHMARK(BM_FirstChunk)->Arg(0)->Arg(600)->Arg(5400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacingLead)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
