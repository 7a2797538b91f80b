// The published guide of a station of short clips: three 2-s clips over the default window (one
// hour back, 336 hours ahead), about 600,000 programmes, from a real database file, written the way
// a guide build writes it (a page at a time into a sink that keeps nothing). Reports the time per
// document, its size, its programmes, the heap allocations of one document and the process's peak
// resident size, which stays far below the document's size while the programmes are streamed.
// Then the guide check of the same document, fed as it is written (run it alone for its peak
// resident size: the check keeps one record per programme).

#include "AllocationCounter.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryRecords.h"
#include "core/database/LibraryStore.h"
#include "core/database/Record.h"
#include "core/library/BookmarkStore.h"
#include "core/stations/GuideValidator.h"
#include "core/tuner/TunerService.h"
#include "core/tuner/TunerSlotManager.h"

#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace ondaro;

namespace {

const Date now = dateFromUnixSeconds(1'796'864'400);

struct Guide {
    Guide() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ondaro-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        manager = std::make_unique<DatabaseManager>(dir / "db.sqlite");
        LibraryStore store(manager->dbQueue());
        const auto folder = store.addFolder(Bytes{}, "/media/Clips");
        std::vector<std::int64_t> ids;
        manager->dbQueue()->write([&](Connection& db) {
            for (int i = 0; i < 3; ++i) {
                MediaItemRecord item;
                item.folderId = *folder.id;
                item.relativePath = "clip" + std::to_string(i) + ".mp4";
                item.title = "Clip " + std::to_string(i);
                item.duration = 2;
                item.videoCodec = "h264";
                item.audioCodec = "aac";
                item.width = 1280;
                item.height = 720;
                item.probeStatus = "ok";
                insertRecord(db, item);
                ids.push_back(*item.id);
            }
        });
        const auto station = store.createStation("5", "Clips");
        store.setStationItems(*station.id, ids, true);
        service = std::make_shared<TunerService>(
            manager->dbQueue(), std::make_shared<BookmarkStore>(), std::make_shared<TunerSlotManager>(4),
            dir / "Logos", dir / "Artwork", nullptr, [] { return AppSettings{}; },
            [] { return std::nullopt; });
    }
    ~Guide() {
        service.reset();
        manager.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::filesystem::path dir;
    std::unique_ptr<DatabaseManager> manager;
    std::shared_ptr<TunerService> service;
};

void BM_GuideOfTwoSecondClips(benchmark::State& state) {
    Guide guide;
    std::size_t bytes = 0;
    std::size_t programmes = 0;
    std::uint64_t allocationsPerDocument = 0;
    for (auto _ : state) {
        bytes = 0;
        programmes = 0;
        const auto before = bench::allocations.load();
        guide.service->writeXMLTV(now, [&](std::string_view page) {
            bytes += page.size();
            for (auto at = page.find("<programme "); at != std::string_view::npos;
                 at = page.find("<programme ", at + 1)) {
                ++programmes;
            }
        });
        allocationsPerDocument = bench::allocations.load() - before;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["programmes"] = static_cast<double>(programmes);
    state.counters["document_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["allocations"] = static_cast<double>(allocationsPerDocument);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_GuideOfTwoSecondClips)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CheckGuideOfTwoSecondClips(benchmark::State& state) {
    Guide guide;
    std::int64_t programmes = 0;
    double coverage = 0;
    for (auto _ : state) {
        GuideValidator::StreamValidation check;
        guide.service->writeXMLTV(now, [&check](std::string_view page) { check.feed(page); });
        const auto report = check.finish(std::nullopt, now, 24);
        programmes = report.programmeCount;
        coverage = report.minimumForwardCoverageHours;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["programmes"] = static_cast<double>(programmes);
    state.counters["coverage_hours"] = coverage;
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_CheckGuideOfTwoSecondClips)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace
