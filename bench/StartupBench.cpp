// Start-up of the application on a large library: 10 folders of 1,000 probed items and 100
// stations. "serving" is the time from constructing the app model to its tuner server answering;
// "started" adds the rest of the start-up chain (the rescan of every unchanged folder).

#include "app/model/AppModel.h"
#include "core/common/Date.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryRecords.h"
#include "core/database/LibraryStore.h"
#include "core/database/Record.h"
#include "core/library/BookmarkStore.h"
#include "core/library/MediaIndexer.h"
#include "tests/support/PumpedExecutor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace ondaro;

namespace {

constexpr int folderCount = 10;
constexpr int itemsPerFolder = 1'000;
constexpr int stationCount = 100;
constexpr std::chrono::seconds startLimit{60};

// Binding with port 0 makes the kernel choose a free port, and getsockname reads back which one.
// The socket is closed before returning so that the model can bind the number itself.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The library on disk and a database that knows every file as probed, copied for each run.
struct Library {
    // Builds what the runs share: the files are written first, the indexer turns them into rows,
    // the rows are marked as probed, and the stations are cut from the resulting ids. The media
    // files stay in one place, so the paths in each copied database remain valid.
    Library() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ondaro-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        DatabaseManager manager(dir / "template.sqlite");
        LibraryStore store(manager.dbQueue());
        std::vector<std::int64_t> items;
        for (int f = 0; f < folderCount; ++f) {
            const auto root = dir / "Media" / ("Folder " + std::to_string(f));
            for (int i = 0; i < itemsPerFolder; ++i) {
                // Fifty episodes share a show folder: episode 137 goes to `Show 2/Episode
                // 137.mkv`.
                const auto path =
                    root / ("Show " + std::to_string(i / 50)) / ("Episode " + std::to_string(i) + ".mkv");
                std::filesystem::create_directories(path.parent_path());
                std::ofstream(path) << i;
            }
            manager.dbQueue()->write([&](Connection& db) {
                MediaFolderRecord folder{std::nullopt, BookmarkStore::makeBookmark(root), root.string(),
                                         std::nullopt, false};
                insertRecord(db, folder);
                // Needs the folder id that insertRecord has just filled in. The rows come from the
                // indexer's own enumeration and diff instead of being written by hand.
                MediaIndexer::applyScanDiff(db, *folder.id, MediaIndexer::enumerateMediaFiles(root).files);
            });
        }
        manager.dbQueue()->write([&](Connection& db) {
            // The files hold only a number and could not be probed as video, so the probe results
            // are written straight into every row.
            db.execute("UPDATE mediaItem SET probeStatus = 'ok', proberVersion = 3, artworkPath = '', "
                       "artworkVersion = 2, duration = 1320");
            items = db.fetchColumn<std::int64_t>("SELECT id FROM mediaItem ORDER BY id");
        });
        for (int s = 0; s < stationCount; ++s) {
            const auto station =
                store.createStation(std::to_string(s + 1), "Station " + std::to_string(s + 1));
            // Station s takes the 100 ids from s * 100: station 0 gets positions 0 to 99 and
            // station 99 gets 9,900 to 9,999, the last of 10,000. The number of items must stay a
            // multiple of 100 for each slice to end inside the list.
            const auto first = items.begin() + (s * 100) % static_cast<long>(items.size());
            store.setStationItems(*station.id, std::vector<std::int64_t>(first, first + 100), true);
        }
    }
    ~Library() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // A fresh data folder holding a copy of the database.
    std::filesystem::path freshData(int run) const {
        const auto data = dir / ("Data " + std::to_string(run));
        std::filesystem::create_directories(data);
        // copy_file throws when the target exists, so each call needs a new `run` number.
        std::filesystem::copy_file(dir / "template.sqlite", data / "db.sqlite");
        return data;
    }

    std::filesystem::path dir;
};

const Library& library() {
    static const Library shared;
    return shared;
}

void BM_StartupToServing(benchmark::State& state) {
    const auto& lib = library();
    int run = 0;
    double started = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto data = lib.freshData(run++);
        state.ResumeTiming();
        // A second clock beside the benchmark's own: it keeps running through the pause below,
        // which is how `started` covers the whole chain.
        const auto begin = std::chrono::steady_clock::now();
        // Declared before the model that uses it, so it is destroyed after it.
        testing::PumpedExecutor main;
        AppModel model(main, AppModelOptions{data, freePort(), 0});
        bool finished = false;
        model.start([&] { finished = true; });
        if (!main.runUntil([&] { return model.serverRunning.get(); }, startLimit)) {
            state.SkipWithError("the server did not start");
            break;
        }
        state.PauseTiming();
        // The rest of the chain is waited for with timing paused, so it counts only towards
        // `started`.
        if (!main.runUntil([&] { return finished; }, startLimit)) {
            state.SkipWithError("the start-up chain did not end");
            break;
        }
        started += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (model.stations.get().size() != stationCount) {
            state.SkipWithError("the stations did not load");
        }
        state.ResumeTiming();
    }
    // The mean over the runs; the max keeps the division valid if no iteration ran.
    state.counters["started_s"] = benchmark::Counter(started / std::max(run, 1));
}
BENCHMARK(BM_StartupToServing)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace
