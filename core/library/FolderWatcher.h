#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace ondaro {

// Tells its owner which media folders changed on disk, so that only those are scanned again. It
// watches every directory under each folder's root with inotify, maps each event to the folder
// whose root contains the directory it happened in (the deepest root when roots nest), gathers the
// folder ids and, once no event has come for the debounce interval, hands the set to `onChanges`.
//
// A root that goes away (deleted, moved, unmounted) counts as a change of its folder; the watcher
// then looks for it again every `missingRootCheckInterval` and, once it is back, watches it again
// and reports the folder once more so that a rescan follows. An overflow of the kernel's event
// queue counts as a change of every folder. A mount or an unmount over a root, above it or below
// it (followed through /proc/self/mountinfo, or by looking at each root's device and inode every
// `missingRootCheckInterval` where that table cannot be read) puts the root's watches on what the
// path shows now and counts as a change of its folder.
//
// Threading: the watcher runs one thread of its own, which reads the events and calls `onChanges`
// (never with an empty set). `watch` and `stop` may be called from any thread; they wait while a
// call of `onChanges` is running, so after `stop` returns no call is running and none follows until
// the next `watch`. `onChanges` may itself call `watch` or `stop`, or even destroy the watcher (its
// thread then ends on its own). Otherwise the destructor stops the thread and joins it promptly.
class FolderWatcher final {
public:
    struct Options {
        std::chrono::milliseconds missingRootCheckInterval{std::chrono::seconds(5)};
    };

    // `debounceInterval` in seconds; a negative or non-finite value counts as 0. A watcher that
    // cannot get an inotify descriptor logs why and stays silent.
    FolderWatcher(double debounceInterval, std::function<void(std::set<std::int64_t>)> onChanges);
    FolderWatcher(double debounceInterval, std::function<void(std::set<std::int64_t>)> onChanges,
                  Options options);
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // Replaces the watched roots (folder id, root) whole, each made absolute and canonical with
    // symbolic links resolved. Folder ids already gathered are still delivered when their quiet
    // period ends. An empty list watches nothing.
    void watch(std::vector<std::pair<std::int64_t, std::filesystem::path>> roots);
    // Watches nothing and drops the gathered ids undelivered.
    void stop();

private:
    struct Core;
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

} // namespace ondaro
