// An outside guide of a large provider: 2,000 channels over four days of 90-minute programmes,
// about 50 MB of XMLTV. Reports the time to read it with the growth of the process's peak resident
// size across the first read and the bytes the parse cache counts for it, and the time to splice
// all of its programmes under guide numbers; and the read of one hostile programme.
#include "bench/ProviderGuide.h"
#include "core/sources/RemoteGuideSplicer.h"
#include "core/sources/RemoteSourceStore.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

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

// A guide file read as the source store reads one, a MiB at a time with the store's bounds: the
// file named by ONDARO_BENCH_GUIDE (bench/outside-guide.sh makes a 250 MB one); skipped without it.
void BM_ReadGuideFile(benchmark::State& state) {
    const char* path = std::getenv("ONDARO_BENCH_GUIDE");
    if (path == nullptr) {
        state.SkipWithError("ONDARO_BENCH_GUIDE names no guide file");
        return;
    }
    const long before = peakResidentKB();
    std::size_t fileBytes = 0;
    std::size_t entries = 0;
    std::size_t accounted = 0;
    long growth = -1;
    for (auto _ : state) {
        RemoteGuideSplicer::ReadLimits limits;
        limits.dropImpossibleTimes = true;
        limits.maxElementBytes = RemoteSourceStore::maxGuideElementBytes;
        limits.maxTitleBytes = RemoteSourceStore::maxGuideTitleBytes;
        limits.maxDescriptionBytes = RemoteSourceStore::maxGuideDescriptionBytes;
        limits.repairUTF8 = true;
        RemoteGuideSplicer::Reader reader(limits);
        std::ifstream file(path, std::ios::binary);
        std::vector<char> piece(1024 * 1024);
        fileBytes = 0;
        while (file.read(piece.data(), static_cast<std::streamsize>(piece.size())) || file.gcount() > 0) {
            const auto got = static_cast<std::size_t>(file.gcount());
            fileBytes += got;
            reader.feed(std::string_view(piece.data(), got));
        }
        const auto parsed = reader.finish();
        entries = parsed.entries.size();
        accounted = RemoteGuideSplicer::approximateBytes(parsed);
        if (growth < 0) {
            growth = peakResidentKB() - before;
        }
    }
    state.counters["guideMB"] = static_cast<double>(fileBytes) / 1e6;
    state.counters["programmes"] = static_cast<double>(entries);
    state.counters["peakRSSGrowthMB"] = static_cast<double>(growth) / 1024.0;
    state.counters["heldMB"] = static_cast<double>(accounted) / 1e6;
}
BENCHMARK(BM_ReadGuideFile)->Unit(benchmark::kMillisecond)->Iterations(1);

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
