// The media scanner's cost on a large library: a rescan of a folder whose files are all unchanged
// and probed (the walk, the diff in one transaction and the count), and the walk alone.

#include "core/database/DatabaseManager.h"
#include "core/database/LibraryRecords.h"
#include "core/database/Record.h"
#include "core/library/BookmarkStore.h"
#include "core/library/FolderWatcher.h"
#include "core/library/MediaIndexer.h"
#include "core/library/MediaProber.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

using namespace ondaro;

namespace {

// Used both to make the files and to check the rescan's count. As a multiple of 100 it fills whole
// folders: files 0 to 99 go into "Show 0", and 9,900 to 9,999 into "Show 99".
constexpr int fileCount = 10'000;

// 10,000 small files in 100 folders of 100, scanned once so every row is probed "ok".
struct Library {
    // The files must exist before the walk inside the write, and the folder's row before the diff,
    // which takes its id.
    Library() {
        // mkdtemp replaces the X's in place, so the path has to be a writable string rather than a
        // temporary.
        std::string pattern = (std::filesystem::temp_directory_path() / "ondaro-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        root = dir / "Library";
        for (int i = 0; i < fileCount; ++i) {
            const auto path =
                root / ("Show " + std::to_string(i / 100)) / ("Episode " + std::to_string(i) + ".mkv");
            std::filesystem::create_directories(path.parent_path());
            // The content is just the index, one to four bytes, so there is no video to probe; the
            // rows are marked by hand below instead.
            std::ofstream(path) << i;
        }
        manager = std::make_unique<DatabaseManager>(dir / "db.sqlite");
        manager->dbQueue()->write([&](Connection& db) {
            MediaFolderRecord folder{std::nullopt, BookmarkStore::makeBookmark(root), root.string(),
                                     std::nullopt, false};
            // The record goes in without an id and carries one after the insert, which is why it
            // is read back on the next line.
            insertRecord(db, folder);
            folderID = *folder.id;
            MediaIndexer::applyScanDiff(db, folderID, MediaIndexer::enumerateMediaFiles(root).files);
            // There is no WHERE, so this reaches every row; the one folder added above is all this
            // database was given.
            db.execute("UPDATE mediaItem SET probeStatus = 'ok', proberVersion = 3, artworkPath = '', "
                       "artworkVersion = 2, duration = 60");
        });
    }
    ~Library() {
        // Members are destroyed only after this body has run, so the manager is released
        // explicitly before its database file is deleted. The error-code overload of remove_all
        // then reports a failed removal without throwing out of the destructor.
        manager.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::filesystem::path dir;
    std::filesystem::path root;
    std::unique_ptr<DatabaseManager> manager;
    std::int64_t folderID = 0;
};

// Built on the first call, which both benchmarks make before their timed loop, so making 10,000
// files is not measured. The static's destructor removes the directory at exit.
Library& library() {
    static Library shared;
    return shared;
}

void BM_RescanOfUnchangedFiles(benchmark::State& state) {
    auto& lib = library();
    MediaIndexer indexer(lib.manager->dbQueue(), lib.dir / "Artwork", [] { return MediaIndexer::Tools{}; });
    std::int64_t count = 0;
    // Keeps the item count of the latest finished report only. With no such report it stays 0,
    // which fails the check after the loop as well.
    auto subscription = indexer.progressStream([&](const ScanProgress& report) {
        if (report.stage.kind == ScanProgress::Stage::Kind::finished) {
            count = report.stage.itemCount;
        }
    });
    for (auto _ : state) {
        indexer.scan(lib.folderID, lib.root);
    }
    // A rescan that lost files could look like a faster one, so a wrong count turns the result
    // into an error.
    if (count != fileCount) {
        state.SkipWithError("the rescan did not count every file");
    }
    state.counters["files"] = fileCount;
}
BENCHMARK(BM_RescanOfUnchangedFiles)->Unit(benchmark::kMillisecond);

// Measured over the same tree as the rescan, so the difference between the two is roughly what the
// diff and the count cost.
void BM_WalkOnly(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) {
        benchmark::DoNotOptimize(MediaIndexer::enumerateMediaFiles(lib.root));
    }
}
BENCHMARK(BM_WalkOnly)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

// One short clip made by ffmpeg, linked 1,000 times: what a first scan probes.
struct Clips {
    // The clip lies beside root, not in it, so a walk of root meets the 1,000 links and not a
    // 1,001st file. Hard links need a single file system, which holds because both are under dir.
    Clips() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ondaro-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        root = dir / "Clips";
        std::filesystem::create_directories(root);
        clip = dir / "clip.mkv";
        const std::string command =
            "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi "
            "-i sine=sample_rate=48000 -t 2 -c:v libx264 -preset ultrafast -c:a aac '" +
            clip.string() + "'";
        if (std::system(command.c_str()) != 0) {
            // Leaves made false, which the first-scan benchmark checks; the object still exists,
            // so its destructor removes the directory.
            return;
        }
        for (int i = 0; i < 1000; ++i) {
            std::filesystem::create_hard_link(clip, root / ("Episode " + std::to_string(i) + ".mkv"));
        }
        made = true;
    }
    ~Clips() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::filesystem::path dir, root, clip;
    bool made = false;
};

Clips& clips() {
    static Clips shared;
    return shared;
}

// A first scan of 1,000 clips: walk, insert, probe four at a time (in-process readers) and write each
// result, count. Artwork is made by the same scan and is left out here: each pass starts from an
// empty database whose rows already carry artwork.
void BM_FirstScanOfAThousandClips(benchmark::State& state) {
    auto& c = clips();
    if (!c.made) {
        state.SkipWithError("ffmpeg could not make the clip");
        return;
    }
    for (auto _ : state) {
        // Opening the database and inserting the folder's row are kept off the clock.
        state.PauseTiming();
        const auto data = c.dir / ("db-" + std::to_string(state.iterations()));
        DatabaseManager manager(data / "db.sqlite");
        std::int64_t folderID = 0;
        manager.dbQueue()->write([&](Connection& db) {
            MediaFolderRecord folder{std::nullopt, BookmarkStore::makeBookmark(c.root), c.root.string(),
                                     std::nullopt, false};
            insertRecord(db, folder);
            folderID = *folder.id;
        });
        MediaIndexer indexer(manager.dbQueue(), data / "Artwork", [] { return MediaIndexer::Tools{}; });
        state.ResumeTiming();
        // The walk runs inside the write callback, and its result passes through the diff to
        // become the list that probe takes, so both steps are timed together in this order.
        const auto toProbe = manager.dbQueue()->write([&](Connection& db) {
            return MediaIndexer::applyScanDiff(db, folderID, MediaIndexer::enumerateMediaFiles(c.root).files)
                .toProbe;
        });
        indexer.probe(toProbe, folderID, c.root);
    }
    state.counters["files"] = 1000;
}
BENCHMARK(BM_FirstScanOfAThousandClips)->Unit(benchmark::kMillisecond)->Iterations(2);

// One file's probe by each reader: the in-process Matroska demuxer against an ffprobe process.
void BM_ProbeOneFile(benchmark::State& state) {
    auto& c = clips();
    // Arg(0) times the in-process reader and Arg(1) the ffprobe process; the label set at the end
    // tells them apart in the report.
    const bool withFFprobe = state.range(0) != 0;
    const MediaProber prober{std::filesystem::path("/usr/bin/ffprobe")};
    for (auto _ : state) {
        const auto result =
            withFFprobe ? prober.probeWithFFprobe(c.clip) : MediaProber::probeMatroska(c.clip);
        // Stops at once, so that a quick failure is not averaged in as a quick probe.
        if (!result) {
            state.SkipWithError("the probe failed");
            return;
        }
    }
    state.SetLabel(withFFprobe ? "ffprobe" : "in-process");
}
BENCHMARK(BM_ProbeOneFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The watcher: setting up watches over 10,000 directories, and an event's way to the callback.
void BM_WatchTenThousandDirectories(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ondaro-bench-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    for (int i = 0; i < 10'000; ++i) {
        // Gives 10,000 leaves under 100 parents: 0 to 99 lie in "0", and 9,900 to 9,999 in "99".
        // With the top directory the tree has 10,101 directories.
        std::filesystem::create_directories(dir / std::to_string(i / 100) / std::to_string(i));
    }
    for (auto _ : state) {
        FolderWatcher watcher(0.0, [](std::set<std::int64_t>) {});
        watcher.watch({{1, dir}});
        // Only construction and watch() are meant to be measured, so stop() runs with the clock
        // paused.
        state.PauseTiming();
        watcher.stop();
        state.ResumeTiming();
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_WatchTenThousandDirectories)->Unit(benchmark::kMillisecond);

void BM_EventToCallback(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ondaro-bench-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    std::mutex lock;
    std::condition_variable called;
    int calls = 0;
    // The callback takes the mutex that the loop waits on and captures the three locals above by
    // reference, so they are declared before the watcher and outlive it.
    FolderWatcher watcher(0.0, [&](std::set<std::int64_t>) {
        std::lock_guard guard(lock);
        ++calls;
        called.notify_all();
    });
    watcher.watch({{1, dir}});
    int n = 0;
    for (auto _ : state) {
        std::unique_lock guard(lock);
        const int before = calls;
        // The lock is released while the file is made, so a callback can get in at once.
        guard.unlock();
        std::ofstream(dir / std::string("f").append(std::to_string(n++))) << "x";
        guard.lock();
        // Comparing with the earlier count catches a callback that came before the wait began:
        // with before at 3 and calls already at 4, this returns immediately. The five-second limit
        // keeps a missing callback from hanging the run.
        called.wait_for(guard, std::chrono::seconds(5), [&] { return calls > before; });
    }
    // Stopped before the removal, so that deleting the files is not itself watched.
    watcher.stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_EventToCallback)->Unit(benchmark::kMillisecond);

} // namespace
