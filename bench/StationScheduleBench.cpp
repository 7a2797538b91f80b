/*
 * Times a StationSchedule answering two questions: what is on at one moment, and what is listed
 * over a window of about two weeks. Schedules are built before the timed loops from a fixed anchor
 * and fixed arguments, so runs are comparable and construction is not counted. The `Arg` value, 20
 * or 500, reaches `station` as its item count; the short-clip run builds its own three-item
 * schedule instead.
 */
#include "core/stations/StationSchedule.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using namespace ondaro;

const Date anchor = dateFromUnixSeconds(1'700'000'000);
constexpr double tenYears = 10 * 365.25 * 86400;

// A station of 45-minute items (with a little spread), shuffled and padded to half hours.
StationSchedule station(std::int64_t count) {
    std::vector<PlaylistItem> items;
    for (std::int64_t id = 0; id < count; ++id) {
        // Lengths run from 2,700 to 2,759 s and repeat after 60 items: id 75 gets 2,715.
        items.push_back({id, 2700 + static_cast<double>(id % 60)});
    }
    return *StationSchedule::make(anchor, std::move(items), OrderingMode::shuffle, 42, true);
}

void positionAt(benchmark::State& state, double fromAnchor) {
    const auto schedule = station(state.range(0));
    const Date at = anchor + Seconds(fromAnchor);
    for (auto _ : state) {
        benchmark::DoNotOptimize(schedule.position(at));
    }
}

void BM_PositionAtAnchor(benchmark::State& state) {
    positionAt(state, 1234);
}
// The same 1,234 s offset as at the anchor, so a difference between the two shows what distance
// costs.
void BM_PositionTenYearsLater(benchmark::State& state) {
    positionAt(state, tenYears + 1234);
}

void BM_EntriesOverGuideWindow(benchmark::State& state) {
    const auto schedule = station(state.range(0));
    const Date start = anchor + Seconds(tenYears);
    const Date end = start + Seconds(336 * 3600);
    for (auto _ : state) {
        const auto entries = schedule.entries(start, end);
        benchmark::DoNotOptimize(entries.data());
        state.counters["entries"] = static_cast<double>(entries.size());
    }
}

// Three 2-s clips, shuffled, over the published guide's window: about 600,000 entries, handed over
// one at a time as the guide is written.
void BM_ShortClipsOverGuideWindow(benchmark::State& state) {
    const auto schedule =
        *StationSchedule::make(anchor, {{1, 2}, {2, 2}, {3, 2}}, OrderingMode::shuffle, 42, false);
    const Date start = anchor + Seconds(tenYears);
    // 337 hours are 1,213,200 s, which 2-s clips fill with 606,600 entries.
    const Date end = start + Seconds(337 * 3600);
    for (auto _ : state) {
        std::size_t listed = 0;
        schedule.forEachEntry(start, end, [&listed](const SchedulePosition&) {
            ++listed;
            return true;
        });
        state.counters["entries"] = static_cast<double>(listed);
    }
}

BENCHMARK(BM_PositionAtAnchor)->Arg(20)->Arg(500);
BENCHMARK(BM_PositionTenYearsLater)->Arg(20)->Arg(500);
BENCHMARK(BM_EntriesOverGuideWindow)->Arg(20)->Arg(500);
BENCHMARK(BM_ShortClipsOverGuideWindow)->Unit(benchmark::kMillisecond);

} // namespace
