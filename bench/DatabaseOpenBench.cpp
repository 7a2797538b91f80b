// Opening the database of a large library: 50,000 items in 50 folders with their artwork, cast and
// genres, and 200 stations of 250 entries. Before anything writes to it, the open reads every page
// once (SQLite's quick check); "Check" is that read alone, "Open" the whole open with it. Argument
// 1 drops the file's pages from the page cache before each run, as after a reboot.

#include "core/common/Date.h"
#include "core/database/DatabaseFileCheck.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryRecords.h"
#include "core/database/Record.h"

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

using namespace ondaro;

namespace {

// Builds one library file in a temporary folder and times two things on it: the check by itself
// and a complete open. Both benchmarks get the file through library(), so the first to run builds
// it before its timed loop and the other reuses it. With argument 1 each pass stops the clock,
// calls forget() and starts the clock again, so dropping the pages is not part of the result. The
// constants give 50 × 1,000 items and 200 × 250 station entries, 50,000 rows of each.
constexpr int folderCount = 50;
constexpr int itemsPerFolder = 1'000;
constexpr int stationCount = 200;
constexpr int entriesPerStation = 250;

struct Library {
    Library() {
        // mkdtemp overwrites the six X's in place, so it needs a writable string; dir then takes
        // its own copy of the resulting path.
        std::string pattern = (std::filesystem::temp_directory_path() / "ondaro-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        database = dir / "db.sqlite";
        // Local to the constructor, so this manager is gone before a benchmark opens the file with
        // its own.
        DatabaseManager manager(database);
        manager.dbQueue()->write([](Connection& db) {
            for (int f = 0; f < folderCount; ++f) {
                const std::string root = "/srv/media/Library " + std::to_string(f);
                MediaFolderRecord folder{std::nullopt, Bytes(root.begin(), root.end()), root, currentDate(),
                                         false};
                // The folder goes in without an id, and the items below read *folder.id, so this
                // insert has to come first and fill it in.
                insertRecord(db, folder);
                for (int i = 0; i < itemsPerFolder; ++i) {
                    // Forty items in a row share a show, ten to a season: i = 95 gives show 2,
                    // season 2 (95 % 40 = 15, 15 / 10 + 1) and episode 15.
                    const std::string show = "A Show Called Number " + std::to_string(i / 40);
                    MediaItemRecord item;
                    item.folderId = *folder.id;
                    item.relativePath = show + "/Season 0" + std::to_string(i % 40 / 10 + 1) + "/" + show +
                                        " - S01E" + std::to_string(i % 40) + " - An Episode Title.mkv";
                    item.fileSize = 700'000'000 + i;
                    item.modifiedAt = currentDate();
                    item.duration = 1320;
                    item.videoCodec = "h264";
                    item.audioCodec = "aac";
                    item.width = 1920;
                    item.height = 1080;
                    item.container = "matroska";
                    item.title = "An Episode Title " + std::to_string(i);
                    item.showTitle = show;
                    item.seasonNumber = i % 40 / 10 + 1;
                    item.episodeNumber = i % 40;
                    item.year = 1990 + i % 30;
                    item.probeStatus = "ok";
                    // i starts again at 0 in every folder, so the folder number is needed to keep
                    // the artwork paths distinct.
                    item.artworkPath = "Artwork/" + std::to_string(f) + "-" + std::to_string(i) + ".jpg";
                    insertRecord(db, item);
                }
            }
            // Without a WHERE clause this reaches every item present, so it has to follow the loop
            // that inserts them.
            db.execute(R"(UPDATE mediaItem SET actors = '["First Actor","Second Actor","Third Actor"]',
                                               genres = '["Comedy","Drama"]')");
            for (int s = 0; s < stationCount; ++s) {
                StationRecord station;
                station.guideNumber = std::to_string(s + 1);
                station.name = "Station " + std::to_string(s + 1);
                station.anchorDate = currentDate();
                insertRecord(db, station);
                for (int e = 0; e < entriesPerStation; ++e) {
                    // Counts on item ids running from 1 to 50,000 in order of insertion. The last
                    // entry (s = 199, e = 249) gives 1 + 49,999 = 50,000, so each item is used
                    // exactly once; the modulo wraps only if there are more entries than items.
                    StationItemRecord entry{std::nullopt, *station.id,
                                            1 + (s * entriesPerStation + e) % (folderCount * itemsPerFolder),
                                            e};
                    insertRecord(db, entry);
                }
            }
        });
    }
    ~Library() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // Drops the file's pages from the page cache.
    void forget() const {
        // The advice acts on the file's cached pages, not on this descriptor, so a brief read-only
        // open is enough. Offset 0 with length 0 means the whole file.
        const int fd = ::open(database.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
    }

    std::filesystem::path dir;
    std::filesystem::path database;
};

const Library& library() {
    // Built on the first call and destroyed at normal program exit, which removes the folder.
    static const Library shared;
    return shared;
}

void BM_CheckLargeLibrary(benchmark::State& state) {
    const auto& lib = library();
    // Fetched once ahead of the loop so that only the check is timed.
    const auto known = DatabaseManager::migrator().identifiers();
    for (auto _ : state) {
        if (state.range(0) == 1) {
            state.PauseTiming();
            lib.forget();
            state.ResumeTiming();
        }
        checkDatabaseFile(lib.database, known);
    }
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(lib.database)) / 1e6;
}
// Real time is reported because waiting for the disk uses no CPU time and would otherwise be
// missing from the uncached runs.
BENCHMARK(BM_CheckLargeLibrary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_OpenLargeLibrary(benchmark::State& state) {
    const auto& lib = library();
    for (auto _ : state) {
        if (state.range(0) == 1) {
            state.PauseTiming();
            lib.forget();
            state.ResumeTiming();
        }
        // The optional lets the manager be destroyed at a chosen point: reset() runs with the
        // clock stopped, so only the construction counts and each pass opens the file anew.
        std::optional<DatabaseManager> manager(lib.database);
        state.PauseTiming();
        manager.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenLargeLibrary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

} // namespace
