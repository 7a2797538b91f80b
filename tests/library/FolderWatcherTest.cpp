#include "core/library/FolderWatcher.h"

#include "core/common/Log.h"
#include "tests/support/TempDir.h"

#include <fmt/format.h>
#include <sched.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ondaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ids = std::set<std::int64_t>;

constexpr double debounce = 0.15;
constexpr auto debounceDuration = std::chrono::milliseconds(150);
// How long a test waits for a delivery that should come: generous, as a loaded machine is slow.
constexpr auto deliveryDeadline = 10s;
// How long a test waits to be sure that nothing more comes: a few quiet periods.
constexpr auto quietWait = debounceDuration * 4;

const FolderWatcher::Options fastRootChecks{50ms};

// Records every delivery; waits for them with a deadline.
class Deliveries {
public:
    struct Delivery {
        Ids ids;
        Clock::time_point at;
    };

    std::function<void(Ids)> callback() {
        return [this](Ids ids) {
            EXPECT_FALSE(ids.empty()) << "a delivery with no folder ids";
            std::lock_guard guard(lock_);
            deliveries_.push_back({std::move(ids), Clock::now()});
            changed_.notify_all();
        };
    }

    // True once at least `count` deliveries have come.
    bool waitFor(std::size_t count, std::chrono::milliseconds deadline = deliveryDeadline) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, deadline, [&] { return deliveries_.size() >= count; });
    }

    // The ids of delivery `index`, once it has come.
    Ids ids(std::size_t index) {
        if (!waitFor(index + 1)) {
            ADD_FAILURE() << "delivery " << index << " never came";
            return {};
        }
        std::lock_guard guard(lock_);
        return deliveries_[index].ids;
    }

    std::vector<Delivery> all() {
        std::lock_guard guard(lock_);
        return deliveries_;
    }

    std::size_t count() {
        std::lock_guard guard(lock_);
        return deliveries_.size();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Delivery> deliveries_;
};

void writeFile(const fs::path& path, const std::string& text = "x") {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

TEST(FolderWatcherTest, ReportsAFileMadeDeepInATree) {
    testing::TempDir dir;
    fs::create_directories(dir / "root/a/b/c/d");
    Deliveries deliveries;
    FolderWatcher watcher(debounce, deliveries.callback());
    watcher.watch({{42, dir / "root"}});

    writeFile(dir / "root/a/b/c/d/film.mkv");
    EXPECT_EQ(deliveries.ids(0), (Ids{42}));
}

TEST(FolderWatcherTest, WatchesSubfoldersMadeAfterTheStart) {
    testing::TempDir dir;
    fs::create_directories(dir / "root");
    Deliveries deliveries;
    FolderWatcher watcher(debounce, deliveries.callback());
    watcher.watch({{1, dir / "root"}});

    fs::create_directory(dir / "root/season1");
    EXPECT_EQ(deliveries.ids(0), (Ids{1}));
    // Only the new folder's own watch sees this: its parent's listing does not change.
    writeFile(dir / "root/season1/episode.mkv");
    EXPECT_EQ(deliveries.ids(1), (Ids{1}));

    // A whole tree made at once, faster than the watcher can add its watches one by one.
    fs::create_directories(dir / "root/extras/deleted/scenes");
    EXPECT_EQ(deliveries.ids(2), (Ids{1}));
    writeFile(dir / "root/extras/deleted/scenes/scene.mkv");
    EXPECT_EQ(deliveries.ids(3), (Ids{1}));

    // A folder moved in from outside the root, with a subfolder.
    fs::create_directories(dir / "outside/moved/inner");
    fs::rename(dir / "outside/moved", dir / "root/moved");
    EXPECT_EQ(deliveries.ids(4), (Ids{1}));
    writeFile(dir / "root/moved/inner/clip.mkv");
    EXPECT_EQ(deliveries.ids(5), (Ids{1}));
}

TEST(FolderWatcherTest, ForgetsASubfolderMovedOutOfTheRoot) {
    testing::TempDir dir;
    fs::create_directories(dir / "root/leaving");
    fs::create_directories(dir / "outside");
    Deliveries deliveries;
    FolderWatcher watcher(debounce, deliveries.callback());
    watcher.watch({{1, dir / "root"}});

    fs::rename(dir / "root/leaving", dir / "outside/left");
    EXPECT_EQ(deliveries.ids(0), (Ids{1}));
    writeFile(dir / "outside/left/film.mkv");
    std::this_thread::sleep_for(quietWait);
    EXPECT_EQ(deliveries.count(), 1u) << "a folder moved away still reports as the root's";
}

// Each change is made alone and must be reported for exactly the folder given.
TEST(FolderWatcherTest, ReportsTheFolderWhoseRootHoldsTheChange) {
    testing::TempDir dir;
    for (const char* folder : {"A/B/C", "A/BC", "Other", "Unwatched"}) {
        fs::create_directories(dir / folder);
    }
    Deliveries deliveries;
    FolderWatcher watcher(debounce, deliveries.callback());
    watcher.watch({{1, dir / "A"}, {2, dir / "A/B"}, {3, dir / "Other"}});

    const std::vector<std::pair<std::string, Ids>> cases = {
        {"A/B/C/film.mkv", {2}}, {"A/BC/film.mkv", {1}},  {"A/film.mkv", {1}},
        {"A/B/film.mkv", {2}},   {"Other/film.mkv", {3}},
    };
    std::size_t expectedCount = 0;
    for (const auto& [file, ids] : cases) {
        writeFile(dir / file);
        EXPECT_EQ(deliveries.ids(expectedCount), ids) << file;
        ++expectedCount;
    }

    writeFile(dir / "Unwatched/film.mkv");
    std::this_thread::sleep_for(quietWait);
    EXPECT_EQ(deliveries.count(), expectedCount) << "a change outside every root was reported";
}

TEST(FolderWatcherTest, GathersABurstIntoOneDelivery) {
    testing::TempDir dir;
    fs::create_directories(dir / "one");
    fs::create_directories(dir / "two");
    fs::create_directories(dir / "three");
    Deliveries deliveries;
    constexpr double longerDebounce = 0.4;
    FolderWatcher watcher(longerDebounce, deliveries.callback());
    watcher.watch({{1, dir / "one"}, {2, dir / "two"}, {3, dir / "three"}});

    // Changes well inside the quiet period of each other, spread over longer than one period.
    Clock::time_point lastChange;
    for (int i = 0; i < 12; ++i) {
        lastChange = Clock::now();
        writeFile(dir / (i % 2 == 0 ? "one" : "two") / ("file" + std::to_string(i) + ".mkv"));
        std::this_thread::sleep_for(60ms);
    }
    ASSERT_TRUE(deliveries.waitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const auto all = deliveries.all();
    ASSERT_EQ(all.size(), 1u) << "the burst was delivered in several calls";
    EXPECT_EQ(all[0].ids, (Ids{1, 2}));
    EXPECT_GE(all[0].at - lastChange, std::chrono::duration<double>(longerDebounce))
        << "delivered before the quiet period after the last change ended";
}

TEST(FolderWatcherTest, DeliversNothingAfterStop) {
    testing::TempDir dir;
    fs::create_directories(dir / "root");
    Deliveries deliveries;
    FolderWatcher watcher(0.3, deliveries.callback());
    watcher.watch({{1, dir / "root"}});

    // Gathered but not yet due when the watcher stops: dropped.
    writeFile(dir / "root/first.mkv");
    std::this_thread::sleep_for(50ms);
    watcher.stop();
    writeFile(dir / "root/second.mkv");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(deliveries.count(), 0u);

    // A stopped watcher may be given roots again.
    watcher.watch({{5, dir / "root"}});
    writeFile(dir / "root/third.mkv");
    EXPECT_EQ(deliveries.ids(0), (Ids{5}));
}

TEST(FolderWatcherTest, StillDeliversWhatWasGatheredBeforeTheRootsChange) {
    testing::TempDir dir;
    fs::create_directories(dir / "root");
    Deliveries deliveries;
    FolderWatcher watcher(0.3, deliveries.callback());
    watcher.watch({{1, dir / "root"}});

    writeFile(dir / "root/film.mkv");
    watcher.watch({});
    EXPECT_EQ(deliveries.ids(0), (Ids{1}));
    writeFile(dir / "root/other.mkv");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(deliveries.count(), 1u) << "a change was reported with nothing watched";
}

// Ways a root can go away and come back; each must be reported when it goes and again when it is
// back, and the returned root's contents must be watched.
TEST(FolderWatcherTest, ReportsARootThatGoesAwayAndComesBack) {
    struct Case {
        std::string description;
        std::function<void(const fs::path& root, const fs::path& aside)> takeAway;
    };
    const std::vector<Case> cases = {
        {"deleted", [](const fs::path& root, const fs::path&) { fs::remove_all(root); }},
        {"moved away", [](const fs::path& root, const fs::path& aside) { fs::rename(root, aside); }},
    };
    for (const auto& [description, takeAway] : cases) {
        SCOPED_TRACE(description);
        testing::TempDir dir;
        const fs::path root = dir / "root";
        const fs::path aside = dir / "aside";
        fs::create_directories(root / "sub");
        fs::create_directories(dir / "neighbour");
        Deliveries deliveries;
        FolderWatcher watcher(debounce, deliveries.callback(), fastRootChecks);
        watcher.watch({{7, root}, {8, dir / "neighbour"}});

        takeAway(root, aside);
        EXPECT_EQ(deliveries.ids(0), (Ids{7}));
        if (fs::exists(aside)) {
            // The moved tree is no longer the folder's.
            writeFile(aside / "sub/film.mkv");
            std::this_thread::sleep_for(quietWait);
            EXPECT_EQ(deliveries.count(), 1u) << "the moved tree still reports as the folder";
        }

        fs::create_directories(root / "new");
        EXPECT_EQ(deliveries.ids(1), (Ids{7}));
        writeFile(root / "new/film.mkv");
        EXPECT_EQ(deliveries.ids(2), (Ids{7}));
        writeFile(dir / "neighbour/film.mkv");
        EXPECT_EQ(deliveries.ids(3), (Ids{8}));
    }
}

// Another directory put in the root's place, by two renames or by one over the empty root: the
// watches follow the new directory.
TEST(FolderWatcherTest, FollowsADirectoryPutInTheRootsPlace) {
    struct Case {
        std::string description;
        std::function<void(const fs::path& root, const fs::path& other, const fs::path& aside)> replace;
    };
    const std::vector<Case> cases = {
        {"moved aside, the other moved in",
         [](const fs::path& root, const fs::path& other, const fs::path& aside) {
             fs::rename(root, aside);
             fs::rename(other, root);
         }},
        {"the other renamed over the empty root",
         [](const fs::path& root, const fs::path& other, const fs::path&) { fs::rename(other, root); }},
    };
    for (const auto& [description, replace] : cases) {
        SCOPED_TRACE(description);
        testing::TempDir dir;
        const fs::path root = dir / "root";
        fs::create_directories(root);
        fs::create_directories(dir / "other/season");
        Deliveries deliveries;
        FolderWatcher watcher(debounce, deliveries.callback(), fastRootChecks);
        watcher.watch({{7, root}});

        replace(root, dir / "other", dir / "aside");
        EXPECT_EQ(deliveries.ids(0), (Ids{7}));
        std::this_thread::sleep_for(quietWait);
        const auto seen = deliveries.count();
        writeFile(root / "season/film.mkv");
        EXPECT_EQ(deliveries.ids(seen), (Ids{7}));
    }
}

// Whether this process may make a mount namespace of its own and bind-mount in it.
bool canBindMount(const fs::path& scratch) {
    fs::create_directories(scratch / "from");
    fs::create_directories(scratch / "onto");
    const pid_t child = ::fork();
    if (child == 0) {
        const bool ok =
            ::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount((scratch / "from").c_str(), (scratch / "onto").c_str(), nullptr, MS_BIND, nullptr) == 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Exit codes of the child that mounts over a watched root; each names the first step that failed.
enum MountChildExit {
    mountsFollowed = 0,
    noMountNamespace = 30,
    mountFailed = 31,
    mountOverRootUnseen = 32,
    fileInMountedRootUnseen = 33,
    mountBelowRootUnseen = 34,
    fileInMountBelowUnseen = 35,
    unmountBelowUnseen = 36,
    unmountOfRootUnseen = 37,
    fileInUncoveredRootUnseen = 38,
};

// Runs in a process of its own, in a private mount namespace, so that nothing leaks to the machine.
int watchThroughMounts(const fs::path& base) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return noMountNamespace;
    }
    // Spaces stand escaped in the mount table.
    const fs::path root = base / "media root";
    const fs::path tree = base / "tree";
    const fs::path share = base / "share";
    const auto bind = [](const fs::path& from, const fs::path& onto) {
        return ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
    };
    Deliveries deliveries;
    FolderWatcher watcher(debounce, deliveries.callback());
    watcher.watch({{1, root}});
    // Each step waits for a delivery that only the step itself can bring.
    const auto step = [&](const std::function<bool()>& act) {
        std::this_thread::sleep_for(quietWait);
        const auto seen = deliveries.count();
        return act() && deliveries.waitFor(seen + 1) && deliveries.all()[seen].ids == Ids{1};
    };
    bool mounted = true;
    const auto mountOnto = [&](const fs::path& from, const fs::path& onto) {
        return [&, from, onto] {
            mounted = bind(from, onto);
            return mounted;
        };
    };
    const auto write = [](const fs::path& path) {
        return [path] { return static_cast<bool>(std::ofstream(path) << "x"); };
    };
    const auto unmount = [](const fs::path& at) { return [at] { return ::umount(at.c_str()) == 0; }; };

    if (!step(mountOnto(tree, root))) {
        return mounted ? mountOverRootUnseen : mountFailed;
    }
    if (!step(write(root / "new.mkv"))) {
        return fileInMountedRootUnseen;
    }
    if (!step(mountOnto(share, root / "Season 1"))) {
        return mounted ? mountBelowRootUnseen : mountFailed;
    }
    if (!step(write(root / "Season 1/inner.mkv"))) {
        return fileInMountBelowUnseen;
    }
    if (!step(unmount(root / "Season 1"))) {
        return unmountBelowUnseen;
    }
    if (!step(unmount(root))) {
        return unmountOfRootUnseen;
    }
    if (!step(write(root / "after.mkv"))) {
        return fileInUncoveredRootUnseen;
    }
    return mountsFollowed;
}

// Watches stay on the directory they were put on: a tree mounted over the root, or over a folder
// below it, would go unseen. The watcher follows the mount table and watches what the path shows.
TEST(FolderWatcherTest, FollowsMountsOverTheRootAndBelowIt) {
    testing::TempDir dir;
    if (!canBindMount(dir / "probe")) {
        GTEST_SKIP() << "this process may not make a mount namespace and bind-mount in it (needs "
                        "CAP_SYS_ADMIN)";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fs::create_directories(dir / "media root");
    fs::create_directories(dir / "tree/Season 1");
    writeFile(dir / "tree/old.mkv");
    fs::create_directories(dir / "share");
    EXPECT_EXIT(
        {
            const int code = watchThroughMounts(dir.path());
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(mountsFollowed), "");
}

TEST(FolderWatcherTest, ReportsARootThatAppearsAfterTheStart) {
    testing::TempDir dir;
    Deliveries deliveries;
    FolderWatcher watcher(debounce, deliveries.callback(), fastRootChecks);
    watcher.watch({{3, dir / "later"}});

    fs::create_directories(dir / "later");
    EXPECT_EQ(deliveries.ids(0), (Ids{3}));
    writeFile(dir / "later/film.mkv");
    EXPECT_EQ(deliveries.ids(1), (Ids{3}));
}

TEST(FolderWatcherTest, NestedRootsGoAwayWithTheirParent) {
    testing::TempDir dir;
    fs::create_directories(dir / "outer/inner");
    Deliveries deliveries;
    FolderWatcher watcher(debounce, deliveries.callback(), fastRootChecks);
    watcher.watch({{1, dir / "outer"}, {2, dir / "outer/inner"}});

    fs::rename(dir / "outer", dir / "moved");
    EXPECT_EQ(deliveries.ids(0), (Ids{1, 2}));
    fs::create_directories(dir / "outer/inner");
    // Both come back, in one delivery or in two.
    Ids back;
    for (std::size_t i = 1; back != Ids{1, 2} && deliveries.waitFor(i + 1); ++i) {
        const auto ids = deliveries.ids(i);
        back.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(back, (Ids{1, 2}));
    const std::size_t before = deliveries.count();
    writeFile(dir / "outer/inner/film.mkv");
    EXPECT_EQ(deliveries.ids(before), (Ids{2}));
}

TEST(FolderWatcherTest, FollowsARootGivenAsASymbolicLink) {
    testing::TempDir dir;
    fs::create_directories(dir / "target/sub");
    fs::create_directory_symlink(dir / "target", dir / "link");
    Deliveries deliveries;
    FolderWatcher watcher(debounce, deliveries.callback());
    watcher.watch({{9, dir / "link"}, {10, dir / "link/../target/sub/."}});

    writeFile(dir / "target/film.mkv");
    EXPECT_EQ(deliveries.ids(0), (Ids{9}));
    writeFile(dir / "link/sub/film.mkv");
    EXPECT_EQ(deliveries.ids(1), (Ids{10}));
}

TEST(FolderWatcherTest, DoesNotFollowLinksInsideARoot) {
    testing::TempDir dir;
    fs::create_directories(dir / "root");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "root/link");
    Deliveries deliveries;
    FolderWatcher watcher(debounce, deliveries.callback());
    watcher.watch({{1, dir / "root"}});

    writeFile(dir / "elsewhere/film.mkv");
    std::this_thread::sleep_for(quietWait);
    EXPECT_EQ(deliveries.count(), 0u);
}

// While the watcher's thread is held inside a delivery, more events come than the kernel queues;
// the overflow must count as a change of every folder, and folders made meanwhile must be watched.
TEST(FolderWatcherTest, TreatsAnEventOverflowAsAChangeOfEveryFolder) {
    std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    if (!(limitFile >> limit) || limit <= 0 || limit > 200000) {
        GTEST_SKIP() << "the kernel's event queue limit is unknown or too large to fill";
    }
    testing::TempDir dir;
    fs::create_directories(dir / "busy");
    fs::create_directories(dir / "quiet");
    std::mutex holdLock;
    std::condition_variable holdChanged;
    bool holding = false;
    bool released = false;
    Deliveries deliveries;
    auto record = deliveries.callback();
    FolderWatcher watcher(0.05, [&](Ids ids) {
        std::unique_lock guard(holdLock);
        if (!holding) {
            holding = true;
            holdChanged.notify_all();
            holdChanged.wait_for(guard, 30s, [&] { return released; });
        }
        guard.unlock();
        record(std::move(ids));
    });
    watcher.watch({{1, dir / "busy"}, {2, dir / "quiet"}});

    writeFile(dir / "busy/start.mkv");
    {
        std::unique_lock guard(holdLock);
        ASSERT_TRUE(holdChanged.wait_for(guard, deliveryDeadline, [&] { return holding; }));
    }
    // Alternating files, so that the kernel cannot merge neighbouring events.
    for (long i = 0; i < limit + 1000; ++i) {
        writeFile(dir / (i % 2 == 0 ? "busy/a" : "busy/b"));
    }
    // Its own event is lost with the full queue.
    fs::create_directories(dir / "busy/made-during-overflow");
    {
        std::lock_guard guard(holdLock);
        released = true;
    }
    holdChanged.notify_all();

    EXPECT_EQ(deliveries.ids(0), (Ids{1}));
    EXPECT_EQ(deliveries.ids(1), (Ids{1, 2}));
    std::this_thread::sleep_for(quietWait);
    const std::size_t before = deliveries.count();
    writeFile(dir / "busy/made-during-overflow/film.mkv");
    EXPECT_EQ(deliveries.ids(before), (Ids{1}));
}

// A user namespace has inotify limits of its own, so a test can reach the watch limit without
// touching the machine's.
bool canMakeUserNamespace() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

bool writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return out.good();
}

// Exit codes of the child that watches beyond the limit.
enum LimitChildExit { limitOK = 0, noNamespace = 10, noLimit = 11, noDelivery = 12, wrongLog = 13 };

// Runs in a process of its own, single-threaded until the watcher starts, as unshare() needs.
int watchBeyondTheLimit(const fs::path& root) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER) != 0 || !writeText("/proc/self/setgroups", "deny") ||
        !writeText("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
        !writeText("/proc/self/gid_map", fmt::format("0 {} 1", gid))) {
        return noNamespace;
    }
    // The root and two of its six subfolders.
    if (!writeText("/proc/sys/user/max_inotify_watches", "3")) {
        return noLimit;
    }
    std::ostringstream log;
    logger(logCategory::library)->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    {
        Deliveries deliveries;
        FolderWatcher watcher(0.05, deliveries.callback());
        watcher.watch({{1, root}});
        std::ofstream(root / "film.mkv") << "x";
        if (!deliveries.waitFor(1) || deliveries.all()[0].ids != Ids{1}) {
            return noDelivery;
        }
    }
    const std::string text = log.str();
    const std::string setting = "/proc/sys/fs/inotify/max_user_watches";
    const auto first = text.find(setting);
    if (first == std::string::npos || text.find(setting, first + setting.size()) != std::string::npos) {
        std::fprintf(stderr, "log: %s\n", text.c_str());
        return wrongLog;
    }
    return limitOK;
}

TEST(FolderWatcherTest, LogsTheWatchLimitOnceAndWatchesWhatItCould) {
    if (!canMakeUserNamespace()) {
        GTEST_SKIP() << "user namespaces are not available here";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::TempDir dir;
    for (const char* sub : {"a", "b", "c", "d", "e", "f"}) {
        fs::create_directories(dir / "root" / sub);
    }
    EXPECT_EXIT(
        {
            const int code = watchBeyondTheLimit(dir / "root");
            std::error_code ignored;
            fs::remove_all(dir.path(), ignored); // the child ends without running destructors
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(limitOK), "");
}

TEST(FolderWatcherTest, DestroyingWaitsForARunningDelivery) {
    testing::TempDir dir;
    fs::create_directories(dir / "root");
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    auto watcher = std::make_unique<FolderWatcher>(0.01, [&](Ids) {
        inside = true;
        std::this_thread::sleep_for(200ms);
        finished = true;
    });
    watcher->watch({{1, dir / "root"}});
    writeFile(dir / "root/film.mkv");
    const auto deadline = Clock::now() + deliveryDeadline;
    while (!inside && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(inside);
    watcher.reset();
    EXPECT_TRUE(finished) << "the watcher went while its callback was still running";
}

TEST(FolderWatcherTest, MayBeStoppedOrDestroyedFromItsOwnCallback) {
    testing::TempDir dir;
    fs::create_directories(dir / "root");
    std::unique_ptr<FolderWatcher> watcher;
    Deliveries deliveries;
    auto record = deliveries.callback();
    watcher = std::make_unique<FolderWatcher>(0.01, [&](Ids ids) {
        const bool first = deliveries.count() == 0;
        if (first) {
            watcher->stop();
            watcher->watch({{2, dir / "root"}});
        } else {
            watcher.reset();
        }
        record(std::move(ids));
    });
    watcher->watch({{1, dir / "root"}});
    writeFile(dir / "root/one.mkv");
    EXPECT_EQ(deliveries.ids(0), (Ids{1}));
    writeFile(dir / "root/two.mkv");
    EXPECT_EQ(deliveries.ids(1), (Ids{2}));
}

TEST(FolderWatcherTest, ToleratesOddDebounceIntervals) {
    testing::TempDir dir;
    fs::create_directories(dir / "root");
    for (const double interval : {-1.0, 0.0, std::nan("")}) {
        Deliveries deliveries;
        FolderWatcher watcher(interval, deliveries.callback());
        watcher.watch({{1, dir / "root"}});
        writeFile(dir / "root/film.mkv");
        EXPECT_EQ(deliveries.ids(0), (Ids{1})) << "interval " << interval;
    }
    // A huge interval arms without overflow and delivers nothing soon; stop() ends it.
    Deliveries deliveries;
    FolderWatcher watcher(1e300, deliveries.callback());
    watcher.watch({{1, dir / "root"}});
    writeFile(dir / "root/film.mkv");
    std::this_thread::sleep_for(quietWait);
    EXPECT_EQ(deliveries.count(), 0u);
}

} // namespace
} // namespace ondaro
