// The published guide of a large lineup: 100 stations of 45-minute items over the default window
// (one hour back, 336 hours ahead), about 45,000 programmes. Reports the time per document, the
// document size, the heap allocations and peak heap growth of one document, and the process's
// peak resident size.
#include "core/stations/XMLTVGenerator.h"

#include <malloc.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

// This total only grows, so a reader takes the difference of two loads to count one stretch of
// work.
std::atomic<std::size_t> allocations{0};
// Counts the usable size of each block, not the size asked for, so the amount added on allocation
// is the amount taken off on release.
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakLiveBytes{0};

void* countedAllocation(std::size_t size) {
    // malloc(0) may return null, which would look like exhausted memory here, while operator new
    // has to return a real pointer even for zero bytes.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    allocations.fetch_add(1, std::memory_order_relaxed);
    // fetch_add returns the total before the addition, so the block's size is added once more to
    // get the total that includes it.
    const std::size_t live =
        liveBytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    std::size_t peak = peakLiveBytes.load(std::memory_order_relaxed);
    // Raises the peak without a lock: a failed exchange reloads peak, and the loop ends once this
    // thread's total is stored or another thread has recorded one at least as high.
    while (live > peak && !peakLiveBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return p;
}

void countedRelease(void* p) {
    if (p != nullptr) {
        // The size has to be read before the block is freed.
        liveBytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
        std::free(p);
    }
}

} // namespace

// Replacing the global operators counts allocations across the whole program, the standard
// library's strings and vectors included. Direct calls to malloc are not counted.
void* operator new(std::size_t size) {
    return countedAllocation(size);
}
void* operator new[](std::size_t size) {
    return countedAllocation(size);
}
void operator delete(void* p) noexcept {
    countedRelease(p);
}
void operator delete[](void* p) noexcept {
    countedRelease(p);
}
// The size passed in is ignored, because the allocation added the usable size, which may be
// larger.
void operator delete(void* p, std::size_t) noexcept {
    countedRelease(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    countedRelease(p);
}

namespace {

using namespace ondaro;

constexpr int stationCount = 100;
constexpr double itemSeconds = 45 * 60;
constexpr double windowHours = 336;

struct Lineup {
    std::vector<GuideChannel> channels;
    std::vector<GuideProgramme> programmes;
};

Lineup makeLineup() {
    const std::string base = "http://192.168.1.20:5004";
    const Date now = dateFromUnixSeconds(1'704'110'400);
    const Date windowStart = now - Seconds(3600);
    const Date windowEnd = now + Seconds(windowHours * 3600);
    Lineup lineup;
    for (int s = 0; s < stationCount; ++s) {
        const std::string number = std::to_string(100 + s);
        lineup.channels.push_back(
            {number, "Station " + number + " & Friends", base + "/logo/" + std::to_string(s)});
        int item = 0;
        // The window is 337 hours, or 20,220 minutes, so items start at 0, 45, ... 20,205: 450 per
        // station and 45,000 in all. The last item stops 30 minutes past the window's end.
        for (Date at = windowStart; at < windowEnd; at += Seconds(itemSeconds), ++item) {
            GuideProgramme p;
            p.channelID = number;
            p.start = at;
            p.stop = at + Seconds(itemSeconds);
            // Each station cycles through 40 pictures of its own: station 3, item 45 gives 3005.
            p.iconURL = base + "/art/" + std::to_string(s * 1000 + item % 40);
            p.runtimeSeconds = itemSeconds - 12.5;
            p.width = 1920;
            p.height = 1080;
            p.audioCodec = "aac";
            if (item % 2 == 0) {
                p.title = "The Long Road Home";
                p.subtitle = "Episode " + std::to_string(item % 24 + 1) + ": Caf\u00e9 Society";
                p.category = "Series";
                // Item 50 becomes season 3, episode 3. Only even items get here, so the episode
                // numbers are all odd.
                p.seasonNumber = item / 24 + 1;
                p.episodeNumber = item % 24 + 1;
                p.year = 2016;
            } else {
                p.title = "Films d'\u00e9t\u00e9 <Director's Cut>";
                p.category = "Movie";
                p.year = 1998;
            }
            lineup.programmes.push_back(std::move(p));
        }
    }
    return lineup;
}

void BM_XMLTVGenerate(benchmark::State& state) {
    const Lineup lineup = makeLineup();
    std::size_t bytes = 0;
    std::size_t allocationsPerDocument = 0;
    std::size_t peakGrowth = 0;
    for (auto _ : state) {
        const std::size_t allocationsBefore = allocations.load();
        const std::size_t liveBefore = liveBytes.load();
        // The peak restarts from the current live total, which already holds the lineup, so the
        // growth measured below belongs to this document alone.
        peakLiveBytes.store(liveBefore);
        std::string document =
            XMLTVGenerator::generate(lineup.channels, lineup.programmes, "http://192.168.1.20:5004", false);
        // Each pass overwrites these figures, so the counters report the last document.
        allocationsPerDocument = allocations.load() - allocationsBefore;
        peakGrowth = peakLiveBytes.load() - liveBefore;
        bytes = document.size();
        benchmark::DoNotOptimize(document);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["programmes"] = static_cast<double>(lineup.programmes.size());
    state.counters["document_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["heap_peak_growth_MB"] = static_cast<double>(peakGrowth) / 1e6;
    state.counters["allocations"] = static_cast<double>(allocationsPerDocument);
    // Linux gives ru_maxrss in KiB. It is the high-water mark of the whole process, lineup
    // included, and never falls.
    state.counters["maxrss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_XMLTVGenerate)->Unit(benchmark::kMillisecond);

} // namespace
