// The CPU an item's opening costs a stream: from the file's name to the first chunk with bytes in
// it, unpaced, afresh each iteration as a tune does, for a 720p H.264/AAC item of a minute at
// about 4 Mbit/s (what bench/stream-concurrency.sh plays) in MP4 and in Matroska, at its start and
// half-way in. Every stream pays this once per item, beside the minute of packets that follows.
// BM_OpenMP4 opens a file the process has opened before, as the streams of one station do;
// BM_OpenNewMP4 one it has not (its modification time moves on before each opening).

#include "bench/MediaBenchSupport.h"
#include "core/common/ProcessHeap.h"
#include "core/stream/MKVStreamer.h"
#include "core/stream/NativeItemStreamer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using ondaro::bench::ScratchMedia;

// The tuner's heap limits: without them a new file's opening pays for its freed pictures' pages
// again at every opening.
const bool heapLimited = [] {
    ondaro::limitProcessHeap();
    return true;
}();

const ScratchMedia& items() {
    static const ScratchMedia made("ondaro-open-bench", [](ScratchMedia& media) {
        return media.make("item.mp4", "-f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i "
                                      "sine=frequency=440:sample_rate=48000 -t 60 -c:v libx264 -preset "
                                      "veryfast -b:v 3800k -maxrate 4000k -bufsize 4000k -g 60 -pix_fmt "
                                      "yuv420p -c:a aac -b:a 128k") &&
               media.make("item.mkv", "-i " + media.quoted("item.mp4") + " -c copy");
    });
    return made;
}

template <typename Open>
void timeOpening(benchmark::State& state, const std::string& name, Open&& open, bool touch = false) {
    const ScratchMedia& files = items();
    if (!files.ok()) {
        state.SkipWithError("ffmpeg could not make the items");
        return;
    }
    const auto offset = static_cast<double>(state.range(0));
    for (auto _ : state) {
        if (touch) {
            state.PauseTiming();
            const auto file = files.path(name);
            std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) +
                                                       std::chrono::seconds(1));
            state.ResumeTiming();
        }
        auto streamer = open(files.path(name), offset);
        auto chunk = streamer->nextChunk();
        while (chunk && chunk->empty()) {
            chunk = streamer->nextChunk();
        }
        if (!chunk) {
            state.SkipWithError("no chunk");
            return;
        }
        benchmark::DoNotOptimize(chunk->data());
    }
}

void BM_OpenMP4(benchmark::State& state) {
    timeOpening(state, "item.mp4", [](const std::filesystem::path& file, double offset) {
        return std::make_unique<ondaro::NativeItemStreamer>(file, offset, false, false);
    });
}

void BM_OpenNewMP4(benchmark::State& state) {
    timeOpening(
        state, "item.mp4",
        [](const std::filesystem::path& file, double offset) {
            return std::make_unique<ondaro::NativeItemStreamer>(file, offset, false, false);
        },
        true);
}

void BM_OpenMKV(benchmark::State& state) {
    timeOpening(state, "item.mkv", [](const std::filesystem::path& file, double offset) {
        ondaro::MKVStreamer::Options options;
        options.paced = false;
        return std::make_unique<ondaro::MKVStreamer>(file, offset, options);
    });
}

BENCHMARK(BM_OpenMP4)->Arg(0)->Arg(30)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_OpenNewMP4)->Arg(0)->Arg(30)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_OpenMKV)->Arg(0)->Arg(30)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

} // namespace
