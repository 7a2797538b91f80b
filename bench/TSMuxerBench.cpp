// Muxing throughput on one core, in bytes of transport stream written, and heap allocations per
// 188-byte packet. Global operator new is replaced to count allocations made inside the timed
// loops.

#include "bench/AllocationCounter.h"
#include "core/media/TSMuxer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

using ondaro::bench::allocations;

namespace {

using ondaro::TSMuxer;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t chunkBytes = 2 * 1024 * 1024;

Bytes payload(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(i * 31);
    }
    return out;
}

void report(benchmark::State& state, std::uint64_t written, std::uint64_t allocs) {
    state.SetBytesProcessed(static_cast<std::int64_t>(written));
    const double packets = static_cast<double>(written) / 188.0;
    state.counters["packets"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
    state.counters["allocs/packet"] = packets > 0 ? static_cast<double>(allocs) / packets : 0.0;
}

// A stream as a native streamer writes it: one video access unit of the given size per 40 ms and
// two 400-byte AAC frames, appended to a chunk buffer that is reused once delivered.
void BM_MuxIntoChunk(benchmark::State& state) {
    const Bytes video = payload(static_cast<std::size_t>(state.range(0)));
    const Bytes audio = payload(400);
    TSMuxer muxer(TSMuxer::VideoKind::h264, TSMuxer::AudioKind::aacADTS);
    Bytes chunk;
    chunk.reserve(chunkBytes + 1024 * 1024);
    std::uint64_t clock = 9000;
    std::uint64_t written = 0;
    std::uint64_t frame = 0;

    const std::uint64_t before = allocations.load();
    for (auto _ : state) {
        muxer.muxVideo(video, clock + 3600, clock, frame % 50 == 0, chunk);
        muxer.muxAudio(audio, clock, chunk);
        muxer.muxAudio(audio, clock + 1920, chunk);
        clock += 3600;
        ++frame;
        if (chunk.size() >= chunkBytes) {
            written += chunk.size();
            benchmark::DoNotOptimize(chunk.data());
            chunk.clear();
        }
    }
    written += chunk.size();
    report(state, written, allocations.load() - before);
}
BENCHMARK(BM_MuxIntoChunk)->Arg(2000)->Arg(30000)->Arg(200000);

// The same through the form that returns a new buffer per call.
void BM_MuxReturningBuffers(benchmark::State& state) {
    const Bytes video = payload(static_cast<std::size_t>(state.range(0)));
    const Bytes audio = payload(400);
    TSMuxer muxer(TSMuxer::VideoKind::h264, TSMuxer::AudioKind::aacADTS);
    std::uint64_t clock = 9000;
    std::uint64_t written = 0;
    std::uint64_t frame = 0;

    const std::uint64_t before = allocations.load();
    for (auto _ : state) {
        const Bytes v = muxer.muxVideo(video, clock + 3600, clock, frame % 50 == 0);
        const Bytes a = muxer.muxAudio(audio, clock);
        const Bytes b = muxer.muxAudio(audio, clock + 1920);
        benchmark::DoNotOptimize(v.data());
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
        written += v.size() + a.size() + b.size();
        clock += 3600;
        ++frame;
    }
    report(state, written, allocations.load() - before);
}
BENCHMARK(BM_MuxReturningBuffers)->Arg(2000)->Arg(30000)->Arg(200000);

} // namespace
