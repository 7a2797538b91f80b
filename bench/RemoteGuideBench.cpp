// An outside guide of a large provider: 2,000 channels over four days of 90-minute programmes,
// about 50 MB of XMLTV. Reports the time to read it with the growth of the process's peak resident
// size across the first read and the bytes the parse cache counts for it, and the time to splice
// all of its programmes under guide numbers; and the read of one hostile programme.
#include "bench/ProviderGuide.h"
#include "core/sources/RemoteGuideSplicer.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <map>
#include <string>

namespace {

using namespace ondaro;

const std::string& guide() {
    return bench::providerGuideXML();
}

long peakResidentKB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_ParseGuide(benchmark::State& state) {
    const auto& text = guide();
    const long before = peakResidentKB();
    std::size_t entries = 0;
    std::size_t accounted = 0;
    long growth = -1;
    for (auto _ : state) {
        auto parsed = RemoteGuideSplicer::parse(text);
        entries = parsed.entries.size();
        accounted = RemoteGuideSplicer::approximateBytes(parsed);
        benchmark::DoNotOptimize(parsed);
        if (growth < 0) {
            growth = peakResidentKB() - before;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["guideMB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["programmes"] = static_cast<double>(entries);
    state.counters["peakRSSGrowthMB"] = static_cast<double>(growth) / 1024.0;
    // What the parse cache counts for this guide.
    state.counters["heldMB"] = static_cast<double>(accounted) / 1e6;
}
BENCHMARK(BM_ParseGuide)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ProgrammeFragment(benchmark::State& state) {
    const auto parsed = RemoteGuideSplicer::parse(guide());
    std::map<std::string, std::string> idMap;
    for (const auto& id : parsed.channelIDs) {
        idMap.emplace(id, std::to_string(1000 + idMap.size()));
    }
    std::size_t size = 0;
    for (auto _ : state) {
        auto fragment = RemoteGuideSplicer::programmeFragment(parsed, idMap, true);
        size = fragment.size();
        benchmark::DoNotOptimize(fragment);
    }
    state.counters["fragmentMB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(BM_ProgrammeFragment)->Unit(benchmark::kMillisecond)->Iterations(3);

// A hostile programme: 200,000 differently named children none of which is closed, then a title.
// Each child's closing tag is looked for to the end of the body, so this stays linear only while
// the closing tags are indexed.
void BM_ParseUnclosedChildren(benchmark::State& state) {
    std::string text =
        "<programme start=\"20261212180000 +0000\" stop=\"20261212190000 +0000\" channel=\"c\">";
    for (int i = 0; i < 200'000; ++i) {
        text += fmt::format("<x{}>", i);
    }
    text += "<title>T</title></programme>";
    for (auto _ : state) {
        auto parsed = RemoteGuideSplicer::parse(text);
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["programmeMB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ParseUnclosedChildren)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
