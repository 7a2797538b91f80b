// The media scanner's cost on a large library: a rescan of a folder whose files are all unchanged
// and probed (the walk, the diff in one transaction and the count), and the walk alone.

#include "core/database/DatabaseManager.h"
#include "core/database/LibraryRecords.h"
#include "core/database/Record.h"
#include "core/library/BookmarkStore.h"
#include "core/library/MediaIndexer.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace ondaro;

namespace {

constexpr int fileCount = 10'000;

// 10,000 small files in 100 folders of 100, scanned once so every row is probed "ok".
struct Library {
    Library() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ondaro-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        root = dir / "Library";
        for (int i = 0; i < fileCount; ++i) {
            const auto path =
                root / ("Show " + std::to_string(i / 100)) / ("Episode " + std::to_string(i) + ".mkv");
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path) << i;
        }
        manager = std::make_unique<DatabaseManager>(dir / "db.sqlite");
        manager->dbQueue()->write([&](Connection& db) {
            MediaFolderRecord folder{std::nullopt, BookmarkStore::makeBookmark(root), root.string(),
                                     std::nullopt, false};
            insertRecord(db, folder);
            folderID = *folder.id;
            MediaIndexer::applyScanDiff(db, folderID, MediaIndexer::enumerateMediaFiles(root).files);
            db.execute("UPDATE mediaItem SET probeStatus = 'ok', proberVersion = 3, artworkPath = '', "
                       "artworkVersion = 2, duration = 60");
        });
    }
    ~Library() {
        manager.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::filesystem::path dir;
    std::filesystem::path root;
    std::unique_ptr<DatabaseManager> manager;
    std::int64_t folderID = 0;
};

Library& library() {
    static Library shared;
    return shared;
}

void BM_RescanOfUnchangedFiles(benchmark::State& state) {
    auto& lib = library();
    MediaIndexer indexer(lib.manager->dbQueue(), lib.dir / "Artwork", [] { return MediaIndexer::Tools{}; });
    std::int64_t count = 0;
    auto subscription = indexer.progressStream([&](const ScanProgress& report) {
        if (report.stage.kind == ScanProgress::Stage::Kind::finished) {
            count = report.stage.itemCount;
        }
    });
    for (auto _ : state) {
        indexer.scan(lib.folderID, lib.root);
    }
    if (count != fileCount) {
        state.SkipWithError("the rescan did not count every file");
    }
    state.counters["files"] = fileCount;
}
BENCHMARK(BM_RescanOfUnchangedFiles)->Unit(benchmark::kMillisecond);

void BM_WalkOnly(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) {
        benchmark::DoNotOptimize(MediaIndexer::enumerateMediaFiles(lib.root));
    }
}
BENCHMARK(BM_WalkOnly)->Unit(benchmark::kMillisecond);

} // namespace
