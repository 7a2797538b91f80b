/*
 * Times the title parser on two ordinary file names and on two built around long runs of opening
 * brackets. The ordinary names give a plain cost per call, while the bracket runs grow fourfold
 * per step from 256 bytes to 64 KiB and feed a complexity fit.
 */
#include "core/library/TitleParser.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace ondaro;

// Appends whole copies only, so the result can fall short of the size asked for: 5 bytes of " ["
// give two copies, 4 characters. The unit must not be empty, or the loop would not end.
std::string repeated(const std::string& unit, std::int64_t bytes) {
    std::string text;
    while (static_cast<std::int64_t>(text.size() + unit.size()) <= bytes) {
        text += unit;
    }
    return text;
}

void BM_ParseTypicalEpisode(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(TitleParser::parse("Show.Name.S01E02.Episode.Title.1080p.WEB-DL.x264.mkv"));
    }
}

void BM_ParseTypicalFilm(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(TitleParser::parse("The Long Road (1999) [1080p].mkv"));
    }
}

// Names that a backtracking search would take quadratic time over; the time per byte should stay
// flat as the name grows (the complexity fit says so).
void BM_ParseBracketRun(benchmark::State& state) {
    const std::string name = std::string("a").append(repeated("(", state.range(0))) + "b S01E01.mkv";
    for (auto _ : state) {
        benchmark::DoNotOptimize(TitleParser::parse(name));
    }
    // N is the length of the run alone; the fixed text around it adds 13 bytes.
    state.SetComplexityN(state.range(0));
}

void BM_ParseSpaceBracketRunBeforeAYear(benchmark::State& state) {
    const std::string name = "Show" + repeated(" [", state.range(0)) + "x1999.S01E01.mkv";
    for (auto _ : state) {
        benchmark::DoNotOptimize(TitleParser::parse(name));
    }
    state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_ParseTypicalEpisode);
BENCHMARK(BM_ParseTypicalFilm);
BENCHMARK(BM_ParseBracketRun)->RangeMultiplier(4)->Range(256, 64 << 10)->Complexity();
BENCHMARK(BM_ParseSpaceBracketRunBeforeAYear)->RangeMultiplier(4)->Range(256, 64 << 10)->Complexity();

} // namespace
