// Cost of keeping a tune on one clock: the stitcher's throughput on one core over a 6 Mb/s
// stream of short sources, in stream seconds per CPU second, and its allocations per packet.
// Global operator new is replaced to count allocations made inside the timed loop.

#include "bench/AllocationCounter.h"
#include "core/media/TSMuxer.h"
#include "core/stream/ClockStitcher.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

using ondaro::bench::allocations;

namespace {

using ondaro::Chunk;
using ondaro::ClockStitcher;
using ondaro::TSMuxer;

constexpr int framesPerSource = 150; // six seconds at 25 frames
constexpr std::size_t chunkBytes = 32 * 1024;

// One source as a native streamer writes it: 30 KB pictures (6 Mb/s) and two AAC frames per
// picture, its clock starting at 9000 like every source's.
Chunk source() {
    const std::vector<std::uint8_t> video(30000, 0x5A);
    const std::vector<std::uint8_t> audio(400, 0xA5);
    TSMuxer muxer(TSMuxer::VideoKind::h264, TSMuxer::AudioKind::aacADTS);
    Chunk out;
    for (int frame = 0; frame < framesPerSource; ++frame) {
        const std::uint64_t clock = 9000 + static_cast<std::uint64_t>(frame) * 3600;
        muxer.muxVideo(video, clock + 3600, clock, frame % 50 == 0, out);
        muxer.muxAudio(audio, clock, out);
        muxer.muxAudio(audio, clock + 1920, out);
    }
    return out;
}

void BM_StitchSources(benchmark::State& state) {
    const Chunk input = source();
    ClockStitcher stitcher;
    Chunk out;
    out.reserve(4 * 1024 * 1024);
    std::uint64_t sources = 0;
    std::uint64_t bytes = 0;
    // One warm-up source so that the held buffer and the output have grown.
    stitcher.beginSource();
    stitcher.process(input, out);
    stitcher.endSource(out);
    out.clear();

    const std::uint64_t before = allocations.load();
    for (auto _ : state) {
        stitcher.beginSource();
        for (std::size_t at = 0; at < input.size(); at += chunkBytes) {
            stitcher.process(std::span(input).subspan(at, std::min(chunkBytes, input.size() - at)), out);
            benchmark::DoNotOptimize(out.data());
            out.clear();
        }
        stitcher.endSource(out);
        out.clear();
        ++sources;
        bytes += input.size();
    }
    const double packets = static_cast<double>(bytes) / 188.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["stream s per s"] = benchmark::Counter(
        static_cast<double>(sources) * framesPerSource / 25.0, benchmark::Counter::kIsRate);
    state.counters["allocs/packet"] =
        packets > 0 ? static_cast<double>(allocations.load() - before) / packets : 0.0;
}

} // namespace

BENCHMARK(BM_StitchSources)->Unit(benchmark::kMillisecond);
