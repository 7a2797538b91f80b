#include "core/library/FolderWatcher.h"

#include "core/common/CurrentException.h"
#include "core/common/FileDescriptor.h"
#include "core/common/Log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace ondaro {

namespace {

using Clock = std::chrono::steady_clock;

// Everything that changes what a scan of the directory would find, plus the directory itself
// going away. Symbolic links are not followed into: a scan does not follow them either, and a link
// could lead back up the tree.
constexpr std::uint32_t directoryEventMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                             IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                             IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr std::uint32_t directoryGoneMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

// One read takes whatever of the kernel's queue fits; the rest waits for the next read, so memory
// stays bounded however fast events come.
constexpr std::size_t readBufferSize = 64 * 1024;
constexpr int maxReadsPerWake = 16;

constexpr auto longestDebounce = std::chrono::hours(24);
constexpr auto shortestRootCheckInterval = std::chrono::milliseconds(10);

constexpr std::string_view watchLimitFile = "/proc/sys/fs/inotify/max_user_watches";
// Pollable: a mount or an unmount anywhere marks it with a priority event.
constexpr const char* mountTableFile = "/proc/self/mountinfo";
// The table of a machine with containers runs to a few thousand lines; a larger one is read this far.
constexpr std::size_t maxMountTableBytes = 16u << 20;

Clock::duration debounceDuration(double seconds) {
    if (std::isnan(seconds) || seconds <= 0) {
        return Clock::duration::zero();
    }
    if (seconds >= std::chrono::duration<double>(longestDebounce).count()) {
        return longestDebounce;
    }
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Absolute, with "." and ".." gone and symbolic links resolved as far as the path exists, without a
// trailing slash.
std::string normalised(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) {
        absolute = path;
    }
    std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
    if (error) {
        resolved = absolute.lexically_normal();
    }
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

bool isWithin(const std::string& path, const std::string& root) {
    if (root == "/") {
        return !path.empty() && path.front() == '/';
    }
    return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

std::string childPath(const std::string& directory, std::string_view name) {
    std::string path = directory == "/" ? std::string() : directory;
    return path.append("/").append(name);
}

bool isDirectory(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

// Which directory a path stands for now: a mount over it changes the answer.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
};

std::optional<Identity> identityOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return Identity{info.st_dev, info.st_ino};
}

// The mount points of the table (its fifth field), with the kernel's octal escapes undone.
std::set<std::string> parseMountPoints(std::string_view table) {
    std::set<std::string> points;
    while (!table.empty()) {
        const auto end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
        for (int field = 0; field < 4 && !line.empty(); ++field) {
            const auto space = line.find(' ');
            line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
        }
        line = line.substr(0, line.find(' '));
        if (line.empty()) {
            continue;
        }
        std::string point;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 3 < line.size() &&
                line.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
                point += static_cast<char>(((line[i + 1] - '0') << 6) | ((line[i + 2] - '0') << 3) |
                                           (line[i + 3] - '0'));
                i += 3;
            } else {
                point += line[i];
            }
        }
        points.insert(std::move(point));
    }
    return points;
}

} // namespace

struct FolderWatcher::Core {
    struct Root {
        std::int64_t folderID = 0;
        std::filesystem::path given;
        std::string path;
        bool missing = false;
        // The directory the watches were put on.
        std::optional<Identity> identity;
    };

    Core(double debounceInterval, std::function<void(std::set<std::int64_t>)> onChanges, Options options)
        : debounceInterval(debounceDuration(debounceInterval))
        , onChanges(std::move(onChanges))
        , rootCheckInterval(
              std::max<Clock::duration>(options.missingRootCheckInterval, shortestRootCheckInterval))
        , inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
        , wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
        , mountTable(::open(mountTableFile, O_RDONLY | O_CLOEXEC)) {
        if (!inotify.valid()) {
            const int error = errno;
            logger(logCategory::library)
                ->error("Media folders are not watched for changes: cannot start inotify: {}{}",
                        std::strerror(error),
                        error == EMFILE ? " (raise /proc/sys/fs/inotify/max_user_instances)" : "");
        } else if (!wake.valid()) {
            const int error = errno;
            logger(logCategory::library)
                ->error("Media folders are not watched for changes: cannot make an eventfd: {}",
                        std::strerror(error));
        }
        if (!mountTable.valid()) {
            logger(logCategory::library)
                ->warn("Cannot follow mounts in {} ({}); a mount over a media folder is noticed within {} s",
                       mountTableFile, std::strerror(errno),
                       std::chrono::duration<double>(rootCheckInterval).count());
        }
        mountPoints = readMountPoints();
    }

    bool usable() const { return inotify.valid() && wake.valid(); }

    void wakeThread() {
        const std::uint64_t one = 1;
        // A full counter already wakes the thread, so a failed write loses nothing.
        [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
    }

    void replaceRoots(std::vector<std::pair<std::int64_t, std::filesystem::path>> given) {
        std::lock_guard guard(lock);
        if (!usable()) {
            return;
        }
        // Changes made before the roots change still count: take them in while their watches are
        // known.
        readEvents();
        removeAllWatches();
        roots.clear();
        watchLimitLogged = false;
        for (auto& [folderID, path] : given) {
            roots.push_back(Root{folderID, std::move(path), {}, false, std::nullopt});
        }
        for (auto& root : roots) {
            root.path = normalised(root.given);
            root.missing = !(isDirectory(root.path) && addTree(root.path));
            root.identity = root.missing ? std::nullopt : identityOf(root.path);
        }
        nextRootCheck = Clock::now() + rootCheckInterval;
        wakeThread();
    }

    void clear() {
        std::lock_guard guard(lock);
        if (!usable()) {
            return;
        }
        removeAllWatches();
        roots.clear();
        pending.clear();
        deliveryDue.reset();
        wakeThread();
    }

    void shutDown() {
        std::lock_guard guard(lock);
        shuttingDown = true;
        if (usable()) {
            removeAllWatches();
            roots.clear();
            pending.clear();
            deliveryDue.reset();
            wakeThread();
        }
    }

    void run() {
        // Without a mount table, its slot is skipped (a negative descriptor).
        std::array<pollfd, 3> fds{pollfd{wake.get(), POLLIN, 0}, pollfd{inotify.get(), POLLIN, 0},
                                  pollfd{mountTable.valid() ? mountTable.get() : -1, POLLPRI, 0}};
        for (;;) {
            int timeout = -1;
            {
                std::lock_guard guard(lock);
                if (shuttingDown) {
                    return;
                }
                timeout = pollTimeout(Clock::now());
            }
            for (auto& fd : fds) {
                fd.revents = 0;
            }
            if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
                const int error = errno;
                logger(logCategory::library)
                    ->error("Media folders are no longer watched for changes: poll failed: {}",
                            std::strerror(error));
                return;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto drained = ::read(wake.get(), &count, sizeof count);
            }
            // Held through the delivery, so that watch() and stop() from other threads wait for it
            // and no delivery follows a stop().
            std::lock_guard guard(lock);
            if (shuttingDown) {
                return;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                readEvents();
            }
            if ((fds[2].revents & (POLLPRI | POLLERR)) != 0) {
                mountsChanged();
            }
            const auto now = Clock::now();
            if (now >= nextRootCheck) {
                checkMissingRoots();
                if (!mountTable.valid()) {
                    checkRootIdentities({});
                }
                nextRootCheck = now + rootCheckInterval;
            }
            if (deliveryDue && now >= *deliveryDue) {
                deliveryDue.reset();
                std::set<std::int64_t> changed;
                changed.swap(pending);
                if (!changed.empty()) {
                    deliver(std::move(changed));
                }
            }
        }
    }

    int pollTimeout(Clock::time_point now) const {
        std::optional<Clock::time_point> due = deliveryDue;
        // Without a mount table, roots are looked at on the clock for mounts over them.
        if ((!mountTable.valid() && !roots.empty()) ||
            std::any_of(roots.begin(), roots.end(), [](const Root& root) { return root.missing; })) {
            due = due ? std::min(*due, nextRootCheck) : nextRootCheck;
        }
        if (!due) {
            return -1;
        }
        if (*due <= now) {
            return 0;
        }
        // Rounded up, so the thread never wakes just before the moment and spins.
        const auto millis = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
        return static_cast<int>(std::min<std::int64_t>(millis, INT_MAX));
    }

    void deliver(std::set<std::int64_t> changed) {
        try {
            onChanges(std::move(changed));
        } catch (...) {
            logger(logCategory::library)
                ->error("Handling changed media folders failed: {}", currentExceptionText());
        }
    }

    void readEvents() {
        bool any = false;
        for (int reads = 0; reads < maxReadsPerWake; ++reads) {
            const ssize_t got = ::read(inotify.get(), buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (const int error = errno; error != EAGAIN) {
                    logger(logCategory::library)
                        ->warn("Reading folder events failed: {}", std::strerror(error));
                }
                break;
            }
            // Each record: the fixed inotify_event header, then `len` bytes of NUL-padded name.
            std::size_t offset = 0;
            const auto size = static_cast<std::size_t>(got);
            while (size - offset >= sizeof(inotify_event)) {
                inotify_event header{};
                std::memcpy(&header, buffer.data() + offset, sizeof header);
                offset += sizeof header;
                if (header.len > size - offset) {
                    break;
                }
                const char* name = buffer.data() + offset;
                offset += header.len;
                handleEvent(header, std::string_view(name, ::strnlen(name, header.len)));
                any = true;
            }
            if (size < buffer.size() / 2) {
                break; // the queue is drained, most likely; poll tells when more comes
            }
        }
        if (any && !pending.empty()) {
            deliveryDue = Clock::now() + debounceInterval;
        }
    }

    void handleEvent(const inotify_event& event, std::string_view name) {
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            // Events were lost: every folder may have changed, and new subdirectories may have
            // gone unseen, so each tree is walked again (adding a watch twice is harmless).
            for (const auto& root : roots) {
                pending.insert(root.folderID);
                if (!root.missing) {
                    addTree(root.path);
                }
            }
            return;
        }
        const auto watched = pathOfWatch.find(event.wd);
        if (watched == pathOfWatch.end()) {
            return; // a watch already forgotten
        }
        const std::string directory = watched->second;
        if ((event.mask & IN_IGNORED) != 0) {
            forgetWatch(event.wd);
        }
        if (const auto folderID = folderFor(directory)) {
            pending.insert(*folderID);
        }
        if ((event.mask & directoryGoneMask) != 0) {
            bool wasRoot = false;
            for (std::size_t i = 0; i < roots.size(); ++i) {
                if (!roots[i].missing && roots[i].path == directory) {
                    markMissing(i);
                    wasRoot = true;
                }
            }
            // A file system unmounted below a root uncovers the directory it was mounted on.
            if (!wasRoot && (event.mask & IN_UNMOUNT) != 0) {
                addTree(directory);
            }
        }
        if ((event.mask & IN_ISDIR) != 0 && !name.empty()) {
            const std::string child = childPath(directory, name);
            if ((event.mask & (IN_MOVED_FROM | IN_DELETE)) != 0) {
                removeTree(child);
            }
            if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                addTree(child);
            }
        }
    }

    // The folder whose root holds the path: the longest such root, the earlier one among equals.
    std::optional<std::int64_t> folderFor(const std::string& path) const {
        const Root* best = nullptr;
        for (const auto& root : roots) {
            if (isWithin(path, root.path) && (best == nullptr || root.path.size() > best->path.size())) {
                best = &root;
            }
        }
        return best ? std::optional(best->folderID) : std::nullopt;
    }

    // The root is gone, and so is every root below it; each counts as changed and is looked for
    // again later. Watches left on a moved tree would report under the old paths, so they go too.
    void markMissing(std::size_t index) {
        const std::string gone = roots[index].path;
        for (auto& root : roots) {
            if (!root.missing && isWithin(root.path, gone)) {
                root.missing = true;
                pending.insert(root.folderID);
            }
        }
        removeTree(gone);
    }

    std::set<std::string> readMountPoints() const {
        if (!mountTable.valid()) {
            return {};
        }
        std::string table;
        std::array<char, 16 * 1024> chunk{};
        for (off_t offset = 0; table.size() < maxMountTableBytes;) {
            const ssize_t got = ::pread(mountTable.get(), chunk.data(), chunk.size(), offset);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            table.append(chunk.data(), static_cast<std::size_t>(got));
            offset += got;
        }
        return parseMountPoints(table);
    }

    // Something was mounted or unmounted. Watches stay on the directories they were put on, so a
    // mount over a root (or over a directory above it) blinds them, and one over a subdirectory
    // hides what is under it: each root it touches is watched afresh and rescanned. An unmount of
    // a root shows its covered directory again.
    void mountsChanged() {
        std::set<std::string> now = readMountPoints();
        std::vector<std::string> changed;
        std::set_symmetric_difference(mountPoints.begin(), mountPoints.end(), now.begin(), now.end(),
                                      std::back_inserter(changed));
        mountPoints = std::move(now);
        checkRootIdentities(changed);
        checkMissingRoots();
    }

    void checkRootIdentities(const std::vector<std::string>& changedMounts) {
        std::vector<std::string> rearmed;
        for (auto& root : roots) {
            if (root.missing) {
                continue;
            }
            const bool touched =
                std::any_of(changedMounts.begin(), changedMounts.end(), [&](const std::string& at) {
                    return isWithin(at, root.path) || isWithin(root.path, at);
                });
            const auto identity = identityOf(root.path);
            if (!touched && identity == root.identity) {
                continue;
            }
            logger(logCategory::library)
                ->info("A mount changed what {} holds; watching it afresh and scanning it again", root.path);
            removeTree(root.path);
            pending.insert(root.folderID);
            rearmed.push_back(root.path);
            if (identity && isDirectory(root.path) && addTree(root.path)) {
                root.identity = identityOf(root.path);
            } else {
                root.missing = true;
                root.identity.reset();
            }
        }
        if (rearmed.empty()) {
            return;
        }
        // A root nested in one watched afresh lost its watches with the tree above it.
        for (const auto& root : roots) {
            if (!root.missing && std::any_of(rearmed.begin(), rearmed.end(), [&](const std::string& above) {
                    return root.path != above && isWithin(root.path, above);
                })) {
                addTree(root.path);
            }
        }
        deliveryDue = Clock::now() + debounceInterval;
    }

    void checkMissingRoots() {
        bool found = false;
        for (auto& root : roots) {
            if (!root.missing) {
                continue;
            }
            const std::string path = normalised(root.given);
            if (isDirectory(path) && addTree(path)) {
                root.path = path;
                root.missing = false;
                root.identity = identityOf(path);
                pending.insert(root.folderID);
                found = true;
            }
        }
        if (found) {
            deliveryDue = Clock::now() + debounceInterval;
        }
    }

    // Watches the directory and every directory below it, without following links; true when the
    // top one is watched. A directory made while this runs is caught either by the walk or by the
    // event of its parent, whose watch is added before the parent is listed.
    bool addTree(const std::string& top) {
        if (!addWatch(top)) {
            return false;
        }
        std::vector<std::string> unlisted{top};
        while (!unlisted.empty()) {
            const std::string directory = std::move(unlisted.back());
            unlisted.pop_back();
            std::error_code error;
            for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
                 it.increment(error)) {
                std::error_code typeError;
                if (it->symlink_status(typeError).type() != std::filesystem::file_type::directory) {
                    continue;
                }
                std::string child = it->path().string();
                if (addWatch(child)) {
                    unlisted.push_back(std::move(child));
                }
            }
        }
        return true;
    }

    bool addWatch(const std::string& path) {
        const int wd = ::inotify_add_watch(inotify.get(), path.c_str(), directoryEventMask);
        if (wd < 0) {
            if (errno == ENOSPC && !watchLimitLogged) {
                watchLimitLogged = true;
                logger(logCategory::library)
                    ->error("Cannot watch {} for changes: the system's limit of inotify watches is reached. "
                            "Some media subfolders go unwatched until the limit in {} is raised.",
                            path, watchLimitFile);
            }
            return false;
        }
        // The same directory may come back under the same descriptor; keep one path per watch.
        if (const auto old = pathOfWatch.find(wd); old != pathOfWatch.end() && old->second != path) {
            const auto byPath = watchOfPath.find(old->second);
            if (byPath != watchOfPath.end() && byPath->second == wd) {
                watchOfPath.erase(byPath);
            }
        }
        pathOfWatch[wd] = path;
        watchOfPath[path] = wd;
        return true;
    }

    void forgetWatch(int wd) {
        const auto watched = pathOfWatch.find(wd);
        if (watched == pathOfWatch.end()) {
            return;
        }
        const auto byPath = watchOfPath.find(watched->second);
        if (byPath != watchOfPath.end() && byPath->second == wd) {
            watchOfPath.erase(byPath);
        }
        pathOfWatch.erase(watched);
    }

    void removeTree(const std::string& top) {
        // The map is sorted, so the directory and everything below it ("top/…") are two ranges.
        std::vector<int> removed;
        if (const auto exact = watchOfPath.find(top); exact != watchOfPath.end()) {
            removed.push_back(exact->second);
        }
        const std::string prefix = top == "/" ? top : top + "/";
        for (auto it = watchOfPath.lower_bound(prefix);
             it != watchOfPath.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
            removed.push_back(it->second);
        }
        for (const int wd : removed) {
            forgetWatch(wd);
            // Fails harmlessly for a directory the kernel has already let go of.
            ::inotify_rm_watch(inotify.get(), wd);
        }
    }

    void removeAllWatches() {
        for (const auto& [wd, path] : pathOfWatch) {
            ::inotify_rm_watch(inotify.get(), wd);
        }
        pathOfWatch.clear();
        watchOfPath.clear();
    }

    const Clock::duration debounceInterval;
    const std::function<void(std::set<std::int64_t>)> onChanges;
    const Clock::duration rootCheckInterval;
    const FileDescriptor inotify;
    const FileDescriptor wake;
    const FileDescriptor mountTable;

    // Recursive, so that onChanges, called with it held, may call watch() or stop().
    std::recursive_mutex lock;
    bool shuttingDown = false;
    std::vector<Root> roots;
    std::map<int, std::string> pathOfWatch;
    std::map<std::string, int> watchOfPath;
    std::set<std::string> mountPoints;
    std::set<std::int64_t> pending;
    std::optional<Clock::time_point> deliveryDue;
    Clock::time_point nextRootCheck;
    bool watchLimitLogged = false;
    std::array<char, readBufferSize> buffer{};
};

FolderWatcher::FolderWatcher(double debounceInterval, std::function<void(std::set<std::int64_t>)> onChanges)
    : FolderWatcher(debounceInterval, std::move(onChanges), Options{}) {}

FolderWatcher::FolderWatcher(double debounceInterval, std::function<void(std::set<std::int64_t>)> onChanges,
                             Options options)
    : core_(std::make_shared<Core>(debounceInterval, std::move(onChanges), options)) {
    if (core_->usable()) {
        // The thread keeps the state alive, so that it can end on its own when the watcher is
        // destroyed from inside onChanges.
        thread_ = std::thread([core = core_] { core->run(); });
    }
}

FolderWatcher::~FolderWatcher() {
    core_->shutDown();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

void FolderWatcher::watch(std::vector<std::pair<std::int64_t, std::filesystem::path>> roots) {
    core_->replaceRoots(std::move(roots));
}

void FolderWatcher::stop() {
    core_->clear();
}

} // namespace ondaro
