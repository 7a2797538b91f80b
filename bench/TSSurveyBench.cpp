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

// A PCR alone on PID 256 (ffmpeg's video PID), then seven null packets.
std::string pcrRun(std::uint64_t base) {
    std::string run(8 * 188, '\xFF');
    const std::array<std::uint8_t, 12> head{0x47,
                                            0x01,
                                            0x00,
                                            0x20,
                                            183,
                                            0x10,
                                            static_cast<std::uint8_t>(base >> 25),
                                            static_cast<std::uint8_t>(base >> 17),
                                            static_cast<std::uint8_t>(base >> 9),
                                            static_cast<std::uint8_t>(base >> 1),
                                            static_cast<std::uint8_t>((base << 7) | 0x7E),
                                            0};
    std::copy(head.begin(), head.end(), run.begin());
    for (std::size_t packet = 1; packet < 8; ++packet) {
        run[packet * 188] = 0x47;
        run[packet * 188 + 1] = 0x1F;
        run[packet * 188 + 2] = '\xFF';
        run[packet * 188 + 3] = 0x10;
    }
    return run;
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
    std::ofstream out(media.path("sparse.ts"), std::ios::binary);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    // The clock runs on at 10 s for every 16 MB, from where the head's ends.
    for (std::uint64_t at = spacing; at + spacing < size - tail.size(); at += spacing) {
        out.seekp(static_cast<std::streamoff>(at));
        const std::string run = pcrRun((10 + at / spacing * 10) * 90000);
        out.write(run.data(), static_cast<std::streamsize>(run.size()));
    }
    // Null packets for the rest of the last 2.5 MB, which a tune reads for the last PCR.
    const std::uint64_t tailAt = size - tail.size() / 188 * 188;
    const std::uint64_t fillAt =
        tailAt - (tail.size() < 2'500'000 ? (2'500'000 - tail.size()) / 188 * 188 : 0);
    std::string fill(static_cast<std::size_t>(tailAt - fillAt), '\xFF');
    for (std::size_t packet = 0; packet < fill.size(); packet += 188) {
        fill[packet] = 0x47;
        fill[packet + 1] = 0x1F;
        fill[packet + 2] = '\xFF';
        fill[packet + 3] = 0x10;
    }
    out.seekp(static_cast<std::streamoff>(fillAt));
    out.write(fill.data(), static_cast<std::streamsize>(fill.size()));
    out.write(tail.data(), static_cast<std::streamsize>(tail.size() / 188 * 188));
    return out.good();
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
