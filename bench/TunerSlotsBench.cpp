// What the tuner slots cost as the number of streams grows, on one thread, with a clock moved by
// hand:
//  - "rate lists": one second of N streams, each closing its rate window once and so publishing
//    one list of all N slots to one observer that looks at the list (as the app model's hand-off
//    does); items_per_second is the stream-seconds one core carries, one over the cores a stream
//    takes;
//  - "chunk reports": ten byte reports per stream that close no window, as every chunk of every
//    stream makes; items_per_second counts reports, each taken under the manager's one lock.
// Both should stay flat as N grows: a cost per stream that grows with N is what keeps a large
// number of streams from holding real time.

#include "core/tuner/TunerSlotManager.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

using namespace ondaro;

namespace {

struct Streams {
    std::shared_ptr<Date> now = std::make_shared<Date>(dateFromUnixSeconds(1'700'000'000));
    TunerSlotManager manager;
    std::vector<TunerSlotManager::UUID> ids;

    explicit Streams(std::int64_t count)
        : manager(count, [now = now] { return *now; }) {
        for (std::int64_t i = 0; i < count; ++i) {
            const auto slot = manager.acquire(100 + i % 8, std::to_string(100 + i % 8),
                                              "Station " + std::to_string(i % 8), "127.0.0.1");
            // Details as the tuner service sets them: longer than a short string holds.
            manager.updateDetail(slot->id, "Direct Play — Station item " + std::to_string(i) + " (h264+aac)");
            manager.recordBytes(slot->id, 0); // opens the slot's window
            ids.push_back(slot->id);
        }
    }
};

void rateLists(benchmark::State& state) {
    Streams streams(state.range(0));
    std::size_t seen = 0;
    // Generic, so that it takes the list however the manager hands it over.
    auto subscription = streams.manager.statusStream([&](const auto& slots) {
        seen += slots.size();
        benchmark::DoNotOptimize(slots.empty() ? nullptr : &slots[0].mbps);
    });
    for (auto _ : state) {
        *streams.now = *streams.now + Seconds(1.0);
        for (const auto& id : streams.ids) {
            streams.manager.recordBytes(id, 500'000);
        }
    }
    benchmark::DoNotOptimize(seen);
    // Stream-seconds carried per second of this thread: one over the cores each stream takes.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(rateLists)->Arg(100)->Arg(400)->Arg(800)->Arg(1600)->Unit(benchmark::kMillisecond);

void chunkReports(benchmark::State& state) {
    Streams streams(state.range(0));
    auto subscription =
        streams.manager.statusStream([](const auto& slots) { benchmark::DoNotOptimize(&slots); });
    for (auto _ : state) {
        for (int chunk = 0; chunk < 10; ++chunk) {
            for (const auto& id : streams.ids) {
                streams.manager.recordBytes(id, 1316);
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * 10 * state.range(0));
}
BENCHMARK(chunkReports)->Arg(100)->Arg(400)->Arg(800)->Arg(1600)->Unit(benchmark::kMillisecond);

} // namespace
