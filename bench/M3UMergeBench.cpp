// The cost of an outside source's refresh without its download: parsing a 20,000-channel playlist
// and merging it into a real database file, at a source's first refresh (every row inserted), at
// a repeat refresh (every row continued as it is) and at a refresh that renames every channel
// (every row continued and written); and a cache hit of a parsed guide, which the tuner
// service pays on every guide request and every tune of an outside channel.

#include "core/database/DatabaseManager.h"
#include "core/database/Record.h"
#include "core/sources/M3UParser.h"
#include "core/sources/RemoteSourceStore.h"

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

using namespace ondaro;

namespace {

// The playlist benchmarks also report this as their items per iteration, so items_per_second reads
// as channels per second.
constexpr int channelCount = 20'000;

// `suffix` follows every channel's name.
std::string playlist(std::string_view suffix = {}) {
    std::string text = "#EXTM3U\r\n";
    for (int i = 0; i < channelCount; ++i) {
        // Channel numbers mix whole and decimal forms without a clash: i = 0, 1, 2, 3 give 1, 1.1,
        // 2.1, 4. The group title holds a comma inside its quotes, so the name starts after the
        // last comma of the line, not the first.
        text += fmt::format(
            "#EXTINF:-1 tvg-id=\"ch{0}.example\" tvg-name=\"Channel {0}\" "
            "tvg-logo=\"http://logos.example/{0}.png\" tvg-chno=\"{1}\" "
            "group-title=\"Group {2}, All\",Channel {0}{3}\r\nhttp://streams.example/live/{0}.ts\r\n",
            i, i % 3 == 0 ? std::to_string(i + 1) : fmt::format("{}.1", i), i % 40, suffix);
    }
    return text;
}

// XMLTV for the playlist's first 200 channels, matched by their ch{i}.example ids, with 48
// one-hour programmes each: 9,600 in all.
std::string guide() {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n";
    for (int i = 0; i < 200; ++i) {
        text += fmt::format("<channel id=\"ch{0}.example\"><display-name>Channel {0}</display-name>"
                            "<icon src=\"http://logos.example/{0}.png\"/></channel>\n",
                            i);
    }
    for (int i = 0; i < 200; ++i) {
        for (int hour = 0; hour < 48; ++hour) {
            // The stop time carries into the next day: hour 23 runs from 20240101230000 to
            // 20240102000000, and hour 47 ends at 20240103000000.
            text += fmt::format(
                "<programme start=\"202401{:02}{:02}0000 +0000\" stop=\"202401{:02}{:02}0000 +0000\" "
                "channel=\"ch{}.example\"><title>Show {}</title><desc>About it</desc></programme>\n",
                1 + hour / 24, hour % 24, 1 + (hour + 1) / 24, (hour + 1) % 24, i, hour);
        }
    }
    return text + "</tv>\n";
}

// A database file with one source row in a temporary directory of its own, so a benchmark never
// meets rows left by another.
struct Fixture {
    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ondaro-bench-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so it needs a mutable buffer.
        dir = ::mkdtemp(pattern.data());
        manager = std::make_unique<DatabaseManager>(dir / "db.sqlite");
        store = std::make_unique<RemoteSourceStore>(manager->dbQueue(), dir / "RemoteGuides");
        RemoteSourceRecord source;
        source.name = "Bench";
        source.m3uURL = "http://127.0.0.1:9/list.m3u";
        manager->dbQueue()->write([&](Connection& db) { insertRecord(db, source); });
        // The id is unset until the insert fills it in, so it can be read only after the write.
        sourceID = *source.id;
    }
    ~Fixture() {
        // The store works on the manager's queue, so it goes first, and both go before the
        // directory that holds their files. The error_code overload keeps a failed removal from
        // throwing out of the destructor.
        store.reset();
        manager.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    void parseAndMerge(const std::string& text) {
        // Parsing comes before the write, so the database queue is occupied by the merge alone;
        // both count towards the measured time.
        const auto channels = M3UParser::parse(text);
        manager->dbQueue()->write(
            [&](Connection& db) { RemoteSourceStore::mergeChannels(db, sourceID, channels); });
    }

    std::filesystem::path dir;
    std::unique_ptr<DatabaseManager> manager;
    std::unique_ptr<RemoteSourceStore> store;
    std::int64_t sourceID = 0;
};

void BM_ParsePlaylist(benchmark::State& state) {
    const std::string text = playlist();
    for (auto _ : state) {
        benchmark::DoNotOptimize(M3UParser::parse(text));
    }
    state.SetItemsProcessed(state.iterations() * channelCount);
}
BENCHMARK(BM_ParsePlaylist)->Unit(benchmark::kMillisecond);

void BM_FirstRefresh(benchmark::State& state) {
    Fixture fixture;
    const std::string text = playlist();
    for (auto _ : state) {
        // Emptying the table is left out of the timing; without it, every iteration after the
        // first would measure a repeat refresh.
        state.PauseTiming();
        fixture.manager->dbQueue()->write([&](Connection& db) {
            db.execute("DELETE FROM remoteChannel WHERE sourceId = ?", fixture.sourceID);
        });
        state.ResumeTiming();
        fixture.parseAndMerge(text);
    }
    state.SetItemsProcessed(state.iterations() * channelCount);
}
BENCHMARK(BM_FirstRefresh)->Unit(benchmark::kMillisecond);

void BM_RepeatRefresh(benchmark::State& state) {
    Fixture fixture;
    const std::string text = playlist();
    // This untimed merge fills the table, so even the first iteration finds every row present.
    fixture.parseAndMerge(text);
    for (auto _ : state) {
        fixture.parseAndMerge(text);
    }
    state.SetItemsProcessed(state.iterations() * channelCount);
}
BENCHMARK(BM_RepeatRefresh)->Unit(benchmark::kMillisecond);

void BM_RenamingRefresh(benchmark::State& state) {
    Fixture fixture;
    const std::string texts[] = {playlist(), playlist(" HD")};
    fixture.parseAndMerge(texts[0]);
    std::size_t round = 0;
    for (auto _ : state) {
        // The table starts with texts[0] and round is incremented first, so the passes merge
        // texts[1], texts[0], texts[1] and so on: each one differs from the stored names.
        fixture.parseAndMerge(texts[++round % 2]);
    }
    state.SetItemsProcessed(state.iterations() * channelCount);
}
BENCHMARK(BM_RenamingRefresh)->Unit(benchmark::kMillisecond);

void BM_ParsedGuideHit(benchmark::State& state) {
    Fixture fixture;
    // The temporary stream closes at the end of this statement, so the whole guide is written
    // before it is read below.
    std::ofstream(fixture.store->guideCacheURL(fixture.sourceID)) << guide();
    // The first call does the parse outside the timing, leaving the loop to measure hits alone.
    if (!fixture.store->parsedGuide(fixture.sourceID)) {
        state.SkipWithError("the guide did not parse");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(fixture.store->parsedGuide(fixture.sourceID));
    }
}
BENCHMARK(BM_ParsedGuideHit)->Unit(benchmark::kMicrosecond);

} // namespace
