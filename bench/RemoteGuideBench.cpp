// An outside guide of a large provider: 2,000 channels over four days of 90-minute programmes,
// about 50 MB of XMLTV. Reports the time to read it with the growth of the process's peak resident
// size across the first read, and the time to splice all of its programmes under guide numbers;
// and the read of one hostile programme.
#include "core/sources/RemoteGuideSplicer.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <map>
#include <string>

namespace {

using namespace ondaro;

constexpr int channelCount = 2000;
constexpr int days = 4;
constexpr int programmeMinutes = 90;

// 2026-12-12 00:00:00 UTC
constexpr long long firstDay = 1797033600;

std::string timestamp(long long unix) {
    const long long day = unix / 86400;
    const long long second = unix % 86400;
    // The guide's days all fall in December 2026.
    return fmt::format("202612{:02}{:02}{:02}{:02} +0000", 12 + (day - firstDay / 86400), second / 3600,
                       second % 3600 / 60, second % 60);
}

const std::string& guide() {
    static const std::string text = [] {
        std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv generator-info-name=\"bench\">\n";
        out.reserve(52'000'000);
        for (int c = 0; c < channelCount; ++c) {
            out += fmt::format("  <channel id=\"ch{0}.example\"><display-name>Channel {0}</display-name>"
                               "<icon src=\"http://logos.example/{0}.png\"/></channel>\n",
                               c);
        }
        for (int c = 0; c < channelCount; ++c) {
            for (long long t = firstDay; t < firstDay + days * 86400LL; t += programmeMinutes * 60) {
                out += fmt::format(
                    "  <programme start=\"{1}\" stop=\"{2}\" channel=\"ch{0}.example\">\n"
                    "    <title lang=\"en\">Programme {3} on {0}</title>\n"
                    "    <sub-title lang=\"en\">Part {4}</sub-title>\n"
                    "    <desc lang=\"en\">What happens in part {4} &amp; why it matters, told at some "
                    "length.</desc>\n"
                    "    <category lang=\"en\">Series</category>\n"
                    "    <episode-num system=\"xmltv_ns\">0.{4}.</episode-num>\n"
                    "  </programme>\n",
                    c, timestamp(t), timestamp(t + programmeMinutes * 60), t, (t / 5400) % 40);
            }
        }
        out += "</tv>\n";
        return out;
    }();
    return text;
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
    long growth = -1;
    for (auto _ : state) {
        auto parsed = RemoteGuideSplicer::parse(text);
        entries = parsed.entries.size();
        benchmark::DoNotOptimize(parsed);
        if (growth < 0) {
            growth = peakResidentKB() - before;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["guideMB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["programmes"] = static_cast<double>(entries);
    state.counters["peakRSSGrowthMB"] = static_cast<double>(growth) / 1024.0;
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
        auto fragment = RemoteGuideSplicer::programmeFragment(parsed.entries, idMap, true);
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
