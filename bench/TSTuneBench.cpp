// Time to the first chunk of an MPEG-TS item tuned part-way in: what a viewer waits for before the
// picture starts (the aim is under 100 ms). The item is ninety-one minutes of a tiny, low-rate
// ten-second clip that ffmpeg makes at start-up and stream-copies in a loop. Unpaced; each iteration
// opens the file afresh, as a tune does.
//
// BM_PacingLead: sixty seconds of the item, paced with the 3 s burst, on a clock that runs ten times
// faster than real time (so the run takes six seconds); the counters give how far the output ran
// ahead of that clock after each chunk: the largest lead and the average one.

#include "core/stream/TSStreamer.h"

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using ondaro::TSStreamer;

// How much faster than real time the pacing clock runs.
constexpr double clockSpeed = 10;

struct Item {
    ~Item() {
        std::error_code ignored;
        if (!directory.empty()) {
            std::filesystem::remove_all(directory, ignored);
        }
    }
    std::filesystem::path directory;
    std::filesystem::path file;
    bool ok = false;
};

const Item& item() {
    static Item made;
    static const bool filled = [](Item& result) {
        char directory[] = "/tmp/ondaro-ts-bench-XXXXXX";
        if (!mkdtemp(directory)) {
            return false;
        }
        const std::filesystem::path dir(directory);
        result.directory = dir;
        const auto clip = dir / "clip.ts";
        result.file = dir / "long.ts";
        const std::string ffmpeg = "ffmpeg -nostdin -v error -y ";
        result.ok = std::system((ffmpeg +
                                 "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i "
                                 "sine=frequency=440:sample_rate=48000 -t 10 -c:v libx264 -preset "
                                 "ultrafast -g 50 -pix_fmt yuv420p -c:a aac -b:a 32k '" +
                                 clip.string() + "'")
                                    .c_str()) == 0 &&
                    std::system((ffmpeg + "-stream_loop 545 -i '" + clip.string() + "' -c copy '" +
                                 result.file.string() + "'")
                                    .c_str()) == 0;
        return true;
    }(made);
    (void)filled;
    return made;
}

void BM_FirstChunk(benchmark::State& state) {
    const Item& file = item();
    if (!file.ok) {
        state.SkipWithError("ffmpeg could not make the item");
        return;
    }
    const double offset = static_cast<double>(state.range(0));
    TSStreamer::Options options;
    options.paced = false;
    std::size_t bytes = 0;
    for (auto _ : state) {
        TSStreamer streamer(file.file, offset, options);
        auto chunk = streamer.nextChunk();
        while (chunk && chunk->empty()) {
            chunk = streamer.nextChunk();
        }
        if (!chunk) {
            state.SkipWithError("no chunk");
            return;
        }
        bytes += chunk->size();
    }
    state.counters["first_chunk_bytes"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void BM_PacingLead(benchmark::State& state) {
    const Item& file = item();
    if (!file.ok) {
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
        TSStreamer streamer(file.file, 600, options);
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
