// What the clock of an MPEG-TS item costs in reads of its file: a tune that opens it part-way (up
// to its first nextChunk(), as the engine's first source does) and the library's survey of its
// length (TSFileClock::brokenClockSeconds, which the prober runs after ffprobe). The counters are
// the read calls and megabytes of one iteration, from /proc/self/io; time is beside the point
// (the page cache holds the files). An unbroken file should cost little more than its first and
// last megabytes, whatever its rate, and no file more than the survey's bound.
//
// Files, made once at start-up:
//   0 unbroken  four minutes of 640x360, noisy every other half minute (its rate varies), one clock
//   1 looped    one second of 960x540 written 256 times (its clock starts again every second)
//   2 sparse    a gigabyte, mostly holes (read as zeros), with a recording of ten seconds at each
//               end (the last 2.5 MB packets throughout) and a PCR every 16 MB between them, all
//               on one clock
// BM_MidFileOpen opens each at 0.4 of its length (a sparse file's opening finds no key frame within
// its bounds back and forth, and fails as its source); BM_Survey surveys it.

#include "bench/MediaBenchSupport.h"
#include "core/media/TSFileClock.h"
#include "core/stream/TSStreamer.h"
#include "tests/support/SparseTransportStream.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

using ondaro::TSFileClock;
using ondaro::TSStreamer;
using ondaro::bench::ScratchMedia;

const std::array<const char*, 3> files = {"unbroken.ts", "looped.ts", "sparse.ts"};
// Their lengths in seconds, for the offset of a tune.
const std::array<double, 3> lengths = {240, 256, 650};

std::vector<char> readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool makeSparse(ScratchMedia& media) {
    constexpr std::uint64_t size = std::uint64_t{1} << 30;
    constexpr std::uint64_t spacing = 16u << 20;
    const std::string clip =
        "-f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=sample_rate=48000 -t 10 "
        "-c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac ";
    if (!media.make("head.ts", clip + "-f mpegts") ||
        !media.make("tail.ts", clip + "-output_ts_offset 640 -f mpegts")) {
        return false;
    }
    const auto head = readAll(media.path("head.ts"));
    const auto tail = readAll(media.path("tail.ts"));
    // The clock runs on at 10 s for every 16 MB, from where the head's ends; null packets for the
    // rest of the last 2.5 MB, which a tune reads for the last PCR.
    return ondaro::testing::writeSparseTransportStream(
        media.path("sparse.ts"), std::string_view(head.data(), head.size()),
        std::string_view(tail.data(), tail.size()), size, spacing, 20, 10,
        tail.size() < 2'500'000 ? 2'500'000 - tail.size() : 0);
}

const ScratchMedia& items() {
    static const ScratchMedia made("ondaro-survey-bench", [](ScratchMedia& media) {
        if (!media.make(
                "unbroken.ts",
                "-f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i "
                "sine=sample_rate=48000 -t 240 -vf \"noise=alls=12:allf=t:enable='lt(mod(t,60),30)'\" "
                "-c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac -f mpegts") ||
            !media.make("second.ts",
                        "-f lavfi -i testsrc2=size=960x540:rate=25 -f lavfi -i "
                        "sine=sample_rate=48000 -t 1 -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac "
                        "-f mpegts")) {
            return false;
        }
        const auto second = readAll(media.path("second.ts"));
        std::ofstream looped(media.path("looped.ts"), std::ios::binary);
        for (int copy = 0; copy < 256; ++copy) {
            looped.write(second.data(), static_cast<std::streamsize>(second.size()));
        }
        return looped.good() && makeSparse(media);
    });
    return made;
}

struct FileReads {
    long calls = 0;
    long bytes = 0;
};

FileReads processReads() {
    std::ifstream in("/proc/self/io");
    FileReads reads;
    std::string key;
    long value = 0;
    while (in >> key >> value) {
        if (key == "syscr:") {
            reads.calls = value;
        } else if (key == "rchar:") {
            reads.bytes = value;
        }
    }
    return reads;
}

template <typename Step>
void countReads(benchmark::State& state, Step&& step) {
    const ScratchMedia& media = items();
    if (!media.ok()) {
        state.SkipWithError("ffmpeg could not make the files");
        return;
    }
    const auto index = static_cast<std::size_t>(state.range(0));
    state.SetLabel(files[index]);
    const FileReads before = processReads();
    for (auto _ : state) {
        step(media.path(files[index]), lengths[index]);
    }
    const FileReads after = processReads();
    state.counters["reads"] = benchmark::Counter(static_cast<double>(after.calls - before.calls),
                                                 benchmark::Counter::kAvgIterations);
    state.counters["MB"] = benchmark::Counter(static_cast<double>(after.bytes - before.bytes) / 1e6,
                                              benchmark::Counter::kAvgIterations);
}

void BM_MidFileOpen(benchmark::State& state) {
    countReads(state, [](const std::filesystem::path& file, double length) {
        TSStreamer::Options options;
        options.paced = false;
        TSStreamer streamer(file, length * 0.4, options);
        try {
            benchmark::DoNotOptimize(streamer.nextChunk());
        } catch (const TSStreamer::StreamerError&) {
            // No picture to start with near the offset: what it read to find that is the cost.
        }
    });
}

void BM_Survey(benchmark::State& state) {
    countReads(state, [](const std::filesystem::path& file, double) {
        benchmark::DoNotOptimize(TSFileClock::brokenClockSeconds(file));
    });
}

BENCHMARK(BM_MidFileOpen)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Survey)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

} // namespace
