/*
 * Keeps the stored media items of a folder in step with the files on disk, then probes those files
 * and makes their artwork. A scan runs as walk, diff, probe, artwork backfill and sweep, in that
 * order, because the later steps read what the earlier ones stored. One scan of a folder runs at a
 * time, and requests that come meanwhile are folded into one more round. Slow work on files runs
 * on worker threads, while the scanning thread alone stores their results. Progress reaches
 * subscribers through a registry that each subscription holds weakly.
 */
#include "core/library/MediaIndexer.h"

#include "core/common/CurrentException.h"
#include "core/common/DiskReserve.h"
#include "core/common/ItemFile.h"
#include "core/common/Log.h"
#include "core/common/PathText.h"
#include "core/database/LibraryRecords.h"
#include "core/database/Record.h"
#include "core/library/ArtworkExtractor.h"
#include "core/library/MediaProber.h"
#include "core/library/TitleParser.h"

#include <dirent.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <span>
#include <thread>
#include <unordered_map>

namespace ondaro {

namespace fs = std::filesystem;

namespace {

// SQLite binds at most 32766 parameters; ids are written into the statement in batches instead.
constexpr std::size_t idBatchSize = 500;
// A deeper tree is a loop of bind mounts, not a library.
constexpr int maxWalkDepth = 64;

std::shared_ptr<spdlog::logger> log() {
    return logger(logCategory::library);
}

// Bytes outside printable ASCII as \xNN, for a log line.
std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Plain `char` may be signed, and a byte such as 0xE9 would then be negative and fail both
        // the range test and the two-digit format. As unsigned it comes out as \xE9.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            out += fmt::format("\\x{:02X}", byte);
        }
    }
    return out;
}

// The lambda takes `unsigned char` because std::tolower is undefined for negative values, which
// bytes of a UTF-8 name can be where `char` is signed.
std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The text after the last "." of the last component, as a file's extension is read everywhere.
std::string extensionOf(std::string_view relativePath) {
    // The folder part is cut off first, so a dot in a folder name is not taken for an extension:
    // "Show.S01/clip" gives "", while "Show.S01/clip.MKV" gives "mkv".
    const auto slash = relativePath.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? relativePath : relativePath.substr(slash + 1);
    const auto dot = name.rfind('.');
    // A dot in first place marks a hidden name, not an extension: ".mkv" gives "".
    if (dot == std::string_view::npos || dot == 0) {
        return {};
    }
    return lowerCased(std::string(name.substr(dot + 1)));
}

std::string lastComponent(std::string_view relativePath) {
    const auto slash = relativePath.rfind('/');
    return std::string(slash == std::string_view::npos ? relativePath : relativePath.substr(slash + 1));
}

Date modificationDate(const struct stat& info) {
    return dateFromUnixSeconds(static_cast<double>(info.st_mtim.tv_sec) +
                               static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
}

// Joins the ids for an IN clause: 3, 7 and 12 give "3,7,12". They are integers, so nothing needs
// quoting. The loops that call this stop at the end of their list, so no batch is empty.
std::string idList(std::span<const std::int64_t> ids) {
    return fmt::format("{}", fmt::join(ids, ","));
}

// More than a second apart: file systems that keep whole seconds round the time either way.
bool drifted(Date found, Date stored) {
    // Exactly one second still counts as the same time: 100.0 against 100.9 or 101.0 has not
    // drifted, 100.0 against 101.5 has.
    return std::abs((found - stored).count()) > 1.0;
}

// An unchanged file is probed again until a probe of it succeeds: a failure may have passed (a
// share that answered slowly, a file not yet whole). A file that stays broken costs each scan of
// its folder one probe, bounded as every probe is (ffprobe by its time limit).
bool needsProbe(const MediaItemRecord& row) {
    return row.probeStatus != rawValue(ProbeStatus::ok);
}

// Only the file's own name is parsed, not its folders. All five fields are overwritten, including
// with empty values, so nothing of an older name stays behind after a rename.
void applyTitle(MediaItemRecord& row) {
    const auto parsed = TitleParser::parse(lastComponent(row.relativePath));
    row.title = parsed.title;
    row.showTitle = parsed.showTitle;
    row.seasonNumber = parsed.seasonNumber;
    row.episodeNumber = parsed.episodeNumber;
    row.year = parsed.year;
}

// Runs `work` on every element with at most `concurrency` at once on worker threads, handing each
// result to `take` on the calling thread one at a time, in the order they finish. When `take`
// throws, the workers start nothing more and are joined before the error goes on.
template <typename Input, typename Result, typename Work, typename Take>
void runBounded(const std::vector<Input>& inputs, int concurrency, const std::atomic<bool>& stopped,
                Work work, Take take) {
    if (inputs.empty()) {
        return;
    }
    std::mutex lock;
    std::condition_variable ready;
    std::deque<Result> results;
    // `next`, `running`, `abandoned` and `results` are shared by the workers and the calling
    // thread, and are touched only under `lock` once the threads have started.
    std::size_t next = 0;
    std::size_t running = 0;
    bool abandoned = false;
    const auto worker = [&] {
        for (;;) {
            std::size_t index = 0;
            {
                std::lock_guard guard(lock);
                // The test and the claim of an index happen under one lock, so no element is
                // worked on twice. Each worker lowers `running` once, as it leaves, and wakes the
                // calling thread, which may be waiting for the last one.
                if (abandoned || stopped.load() || next >= inputs.size()) {
                    --running;
                    ready.notify_all();
                    return;
                }
                index = next++;
            }
            // Runs without the lock, so that the elements are worked on in parallel. `work` must
            // not throw: an exception that leaves a thread's function ends the process, which is
            // why the callers here catch inside it.
            Result result = work(inputs[index]);
            std::lock_guard guard(lock);
            results.push_back(std::move(result));
            ready.notify_all();
        }
    };
    // At least one thread and no more than there are elements: 3 inputs with a concurrency of 8
    // start 3 threads, and a concurrency of 0 starts 1.
    const std::size_t threads =
        std::min<std::size_t>(inputs.size(), static_cast<std::size_t>(std::max(1, concurrency)));
    // Declared after the state the workers use, so it is destroyed first: its threads are joined
    // before the lock, the queue and the counters go away.
    std::vector<std::jthread> pool;
    // Set before the first thread starts. If it were raised as threads came up, the wait below
    // could see 0 and end the loop while work was still to come.
    running = threads;
    pool.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        pool.emplace_back(worker);
    }
    try {
        for (;;) {
            std::unique_lock guard(lock);
            ready.wait(guard, [&] { return !results.empty() || running == 0; });
            // The wait ends on a result or on the last worker's exit. An empty queue here
            // therefore means that every worker has left and nothing remains to hand over. Results
            // queued before that exit are still taken first, also after a stop.
            if (results.empty()) {
                break;
            }
            Result result = std::move(results.front());
            results.pop_front();
            // `take` runs unlocked, since it may write to the database, and workers must be able
            // to queue results and claim elements meanwhile.
            guard.unlock();
            take(std::move(result));
        }
    } catch (...) {
        {
            std::lock_guard guard(lock);
            abandoned = true;
        }
        pool.clear(); // joins
        throw;
    }
}

} // namespace

// ---- Subscriptions

struct MediaIndexer::Subscription::Registry {
    // Shared by the indexer and its subscriptions. The lock guards both fields. Ids start at 1, so
    // 0 can stand for a subscription that holds nothing.
    std::mutex lock;
    std::uint64_t nextID = 1;
    std::map<std::uint64_t, ProgressHandler> handlers;
};

// The source is left with an empty pointer and id 0, so its destructor does not remove the handler
// that now belongs to this object.
MediaIndexer::Subscription::Subscription(Subscription&& other) noexcept
    : registry_(std::move(other.registry_))
    , id_(std::exchange(other.id_, 0)) {}

MediaIndexer::Subscription& MediaIndexer::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // Removes the handler held so far, which would otherwise stay registered with no
        // subscription left to remove it. The check for self-assignment keeps this from dropping
        // the object's own handler.
        reset();
        registry_ = std::move(other.registry_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

MediaIndexer::Subscription::~Subscription() {
    reset();
}

void MediaIndexer::Subscription::reset() {
    // The registry may be gone along with the indexer, and then there is nothing to erase. While
    // it exists, the locked pointer keeps it alive until the erase is done. A second reset finds
    // an empty pointer and does nothing.
    if (const auto registry = registry_.lock()) {
        std::lock_guard guard(registry->lock);
        registry->handlers.erase(id_);
    }
    registry_.reset();
    id_ = 0;
}

// ---- The indexer

const std::set<std::string, std::less<>>& MediaIndexer::mediaExtensions() {
    // Lower case and without the dot, the form in which `extensionOf` returns an extension. An
    // entry written in another form would match no file.
    static const std::set<std::string, std::less<>> extensions{"mp4", "m4v", "mov",  "mkv",
                                                               "avi", "ts",  "m2ts", "webm"};
    return extensions;
}

MediaIndexer::MediaIndexer(std::shared_ptr<DatabasePool> dbQueue, std::filesystem::path artworkDirectory,
                           ToolsProvider toolsProvider, Options options)
    : dbQueue_(std::move(dbQueue))
    , artworkDirectory_(std::move(artworkDirectory))
    , toolsProvider_(std::move(toolsProvider))
    , options_(std::move(options))
    , subscribers_(std::make_shared<Subscription::Registry>()) {
    // What a run that ended mid-write left beside the pictures holds disk for nothing; nothing of
    // this indexer writes yet.
    std::size_t removed = 0;
    // The forms that take an error code are used so that an absent or unreadable folder ends the
    // loop instead of throwing out of the constructor. A file that cannot be removed is passed
    // over and not counted.
    std::error_code error;
    for (fs::directory_iterator it(artworkDirectory_, error), end; !error && it != end; it.increment(error)) {
        std::error_code removeError;
        if (ArtworkExtractor::isLeftOverTemporary(it->path().filename().string()) &&
            fs::remove(it->path(), removeError)) {
            ++removed;
        }
    }
    if (removed > 0) {
        log()->info("Removed {} temporary artwork file(s) left by an earlier run", removed);
    }
}

MediaIndexer::~MediaIndexer() = default;

// The handler stays registered as long as the returned subscription lives, so a caller that drops
// the result gets no reports. Handlers are called in the order in which they subscribed, since the
// map is ordered by rising ids.
MediaIndexer::Subscription MediaIndexer::progressStream(ProgressHandler handler) {
    std::lock_guard guard(subscribers_->lock);
    const std::uint64_t id = subscribers_->nextID++;
    subscribers_->handlers.emplace(id, std::move(handler));
    return Subscription(subscribers_, id);
}

// Copies the handlers under the lock and calls them after releasing it, because a handler that
// subscribes or resets a subscription takes the same lock and would block itself. A handler
// removed after the copy may still get this one report. The calls run on the publishing thread, so
// a slow handler holds up the scan.
void MediaIndexer::publish(std::int64_t folderID, ScanProgress::Stage stage) {
    const ScanProgress report{folderID, std::move(stage)};
    std::vector<ProgressHandler> handlers;
    {
        std::lock_guard guard(subscribers_->lock);
        for (const auto& [id, handler] : subscribers_->handlers) {
            handlers.push_back(handler);
        }
    }
    for (const auto& handler : handlers) {
        try {
            handler(report);
        } catch (...) {
            log()->error("A scan progress handler failed: {}", currentExceptionText());
        }
    }
}

// Asks the provider anew for each list to probe and each backfill. With no provider, or one that
// throws, the result is an empty `Tools` and the scan goes on with that.
MediaIndexer::Tools MediaIndexer::tools() const {
    if (!toolsProvider_) {
        return {};
    }
    try {
        return toolsProvider_();
    } catch (...) {
        log()->error("Could not find the media tools: {}", currentExceptionText());
        return {};
    }
}

void MediaIndexer::stop() {
    // The flag goes first: a wait ended by the stop token returns to code that then looks at
    // `stopped()`. `runScan` does so right after the walk, and without the flag it would treat the
    // cut walk as a failed one.
    stopped_ = true;
    stopSource_.request_stop();
}

// Runs the scan on the calling thread, unless one of the same folder is already running. The call
// then only leaves its root for that scan and returns at once. Three calls during one scan lead to
// a single further round, with the root of the last call. Different folders may be scanned at the
// same time from different threads.
void MediaIndexer::scan(std::int64_t folderID, const std::filesystem::path& root) {
    {
        std::lock_guard guard(lock_);
        if (scansInFlight_.contains(folderID)) {
            // A change made while the walk is under way may have been missed: run once more after it.
            rescansPending_[folderID] = root;
            return;
        }
        scansInFlight_.insert(folderID);
    }
    fs::path current = root;
    for (;;) {
        runScan(folderID, current);
        // The look for a pending request and the removal from `scansInFlight_` share one hold of
        // the lock. A call of `scan` thus either leaves its request before the look or finds the
        // folder free and scans it itself, and none is lost between the two. A stop drops the
        // pending round.
        std::lock_guard guard(lock_);
        const auto pending = rescansPending_.find(folderID);
        if (pending == rescansPending_.end() || stopped()) {
            rescansPending_.erase(folderID);
            scansInFlight_.erase(folderID);
            return;
        }
        current = std::move(pending->second);
        rescansPending_.erase(pending);
    }
}

void MediaIndexer::runScan(std::int64_t folderID, const std::filesystem::path& root) {
    if (stopped()) {
        return;
    }
    publish(folderID, ScanProgress::Stage::enumerating());
    Walk walk;
    try {
        walk = options_.walker ? options_.walker(root) : walkWithDeadline(root);
    } catch (...) {
        // Files gathered so far are dropped, and the error marks the walk as incomplete, which
        // keeps the diff from taking the absent files for missing ones.
        walk.files.clear();
        walk.error = currentExceptionText();
    }
    // A stop during the walk ends the scan before an incomplete listing can reach the database,
    // and without a finished or failed report.
    if (stopped()) {
        return;
    }
    try {
        if (walk.rootMissing) {
            dbQueue_->write([&](Connection& db) {
                // Written only when the flag changes, so repeated scans of an absent root do not
                // write the same record again. The items are not marked missing, so their grace
                // period does not start.
                if (auto folder = fetchRecord<MediaFolderRecord>(db, folderID); folder && !folder->isStale) {
                    folder->isStale = true;
                    updateRecord(db, *folder);
                }
            });
            publish(folderID,
                    ScanProgress::Stage::failed(fmt::format(
                        "The folder {} is missing or is not a folder; its items are kept", root.string())));
            return;
        }
        if (walk.files.empty() && !walk.error) {
            const auto rows = dbQueue_->read([&](Connection& db) {
                return db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM mediaItem WHERE folderId = ?",
                                                   folderID);
            });
            // An unmounted drive often leaves an empty folder at its mount point. Going on would
            // mark every item missing and delete them all once the grace period had passed. A
            // folder without items goes on and finishes with a count of 0.
            if (rows.value_or(0) > 0) {
                publish(
                    folderID,
                    ScanProgress::Stage::failed(fmt::format(
                        "The folder {} has no media files now (is its drive mounted?); its items are kept",
                        root.string())));
                return;
            }
        }
        // After a walk with an error the last rule is false: files that were found are still added
        // and updated, but no row is marked missing or deleted.
        const DiffRules rules{now(), options_.missingGrace, !walk.error};
        const auto diff =
            dbQueue_->write([&](Connection& db) { return applyScanDiff(db, folderID, walk.files, rules); });
        removeArtworkOf(diff.removed);
        // Probing comes before the artwork, since the backfill takes only rows whose probe status
        // is 'ok' and hands their duration to the extractor.
        probe(diff.toProbe, folderID, root);
        backfillArtwork(folderID, root);
        // Pictures of rows deleted here, or left from earlier runs, go once nothing names them.
        if (!diff.removed.empty() || !sweptSinceStart_.exchange(true)) {
            // Runs after this scan's backfill has released its shared lock, otherwise the sweep
            // could not take the lock and would give up. When rows were deleted, the exchange is
            // not evaluated, so the first scan that deletes nothing still makes its one sweep.
            removeUnusedArtwork();
        }
        const auto count = dbQueue_->read([&](Connection& db) {
            return db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM mediaItem WHERE folderId = ?", folderID);
        });
        dbQueue_->write([&](Connection& db) {
            // The folder is read again here because probing may have taken long: a folder deleted
            // meanwhile is not written back, and other changes to its record are kept.
            if (auto folder = fetchRecord<MediaFolderRecord>(db, folderID)) {
                folder->lastScanAt = currentDate();
                // A root that was missing and is back is no longer stale.
                folder->isStale = false;
                updateRecord(db, *folder);
            }
        });
        // Reported only now, so that the files which could be read have already been stored,
        // probed and given artwork.
        if (walk.error) {
            publish(folderID,
                    ScanProgress::Stage::failed(fmt::format(
                        "Part of the folder could not be read ({}); no items were removed", *walk.error)));
            return;
        }
        // The count covers every row of the folder, including those marked missing and still
        // within their grace period.
        publish(folderID, ScanProgress::Stage::finished(count.value_or(0)));
    } catch (...) {
        // Errors end here as a report. One that left this function would skip the clean-up in
        // `scan`, and the folder would stay in `scansInFlight_`, so that later scans of it would
        // only be noted and not run.
        publish(folderID, ScanProgress::Stage::failed(currentExceptionText()));
    }
}

// ---- The walk

DIR* MediaIndexer::WalkCalls::opendir(const char* path) {
    // The leading `::` picks the system's function; without it this method and the ones below
    // would call themselves. The walk makes its file system calls through this class, so
    // `options_.walkCalls` can put others in their place.
    return ::opendir(path);
}

dirent* MediaIndexer::WalkCalls::readdir(DIR* stream) {
    return ::readdir(stream);
}

int MediaIndexer::WalkCalls::closedir(DIR* stream) {
    return ::closedir(stream);
}

int MediaIndexer::WalkCalls::lstat(const char* path, struct stat* info) {
    return ::lstat(path, info);
}

int MediaIndexer::WalkCalls::stat(const char* path, struct stat* info) {
    return ::stat(path, info);
}

fs::path MediaIndexer::WalkCalls::canonical(const fs::path& path, std::error_code& error) {
    return fs::canonical(path, error);
}

// One walk on a thread of its own, shared with that thread, which may outlive the scan that gave
// up on it and the indexer.
struct MediaIndexer::WalkRun {
    // Guards all the fields below except the condition variable. That one is of the `_any` kind
    // because only it can wait on a stop token as well.
    std::mutex lock;
    std::condition_variable_any finished;
    // When the last call answered, and the path the one under way is made on.
    std::chrono::steady_clock::time_point lastAnswer = std::chrono::steady_clock::now();
    std::string calling = ".";
    bool done = false;
    Walk walk;
};

// Runs the walk on its own thread and gives up when one call does not answer in time. The limit is
// for a single call, not the whole walk: with 10 s, thousands of calls of 1 s each pass, while one
// of 11 s does not. Giving up returns a walk with an error and no files, so no item is removed
// because of it.
MediaIndexer::Walk MediaIndexer::walkWithDeadline(const fs::path& root) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = ItemFile::limits().deadline;
    const auto stopToken = stopSource_.get_token();
    const auto start = Clock::now();
    // True once the walk is done; false when no call has answered for the deadline (this scan's
    // own, for a walk that an earlier scan gave up on), or at a stop.
    const auto await = [&](WalkRun& run) {
        std::unique_lock guard(run.lock);
        for (;;) {
            // Looked at first, so a walk that has finished is used even when its deadline passes
            // or a stop comes at the same moment.
            if (run.done) {
                return true;
            }
            // For a walk left by an earlier scan, the last answer may be long past. With an answer
            // at second 0, a start at second 100 and a deadline of 10 s, this gives 110; the last
            // answer alone would give 10 and end the wait at once.
            const auto due = std::max(run.lastAnswer, start) + deadline;
            if (stopToken.stop_requested() || Clock::now() >= due) {
                return false;
            }
            // The walk does not notify when a call answers, only when it is done. The wait
            // therefore runs to the old due time, and the next round works out a later one if an
            // answer has come since.
            run.finished.wait_until(guard, stopToken, due, [&] { return run.done; });
        }
    };
    const auto giveUp = [&](const std::shared_ptr<WalkRun>& run) {
        Walk walk;
        {
            std::lock_guard guard(run->lock);
            walk.error = fmt::format("{}: did not answer in {:g} s", run->calling,
                                     std::chrono::duration<double>(deadline).count());
        }
        // A stop also ends the wait, but then the share is not at fault and nothing is logged.
        if (!stopToken.stop_requested()) {
            log()->error("Could not read {} in {}", *walk.error, root.string());
        }
        std::lock_guard guard(lock_);
        // Kept so that the next scan of this root waits for the blocked thread instead of adding
        // another beside it. Repeated scans of a dead share thus do not pile up threads.
        walksGivenUp_[root] = run;
        return walk;
    };

    std::shared_ptr<WalkRun> earlier;
    {
        std::lock_guard guard(lock_);
        if (const auto found = walksGivenUp_.find(root); found != walksGivenUp_.end()) {
            // Taken out of the map under the lock, so that one scan alone waits for it. If that
            // scan gives up as well, `giveUp` puts it back.
            earlier = std::move(found->second);
            walksGivenUp_.erase(found);
        }
    }
    // While an earlier walk still waits for the share, another would only wait beside it.
    if (earlier && !await(*earlier)) {
        return giveUp(earlier);
    }
    // An earlier walk that has finished by now is not used, since its listing may be older than
    // the change that led to this scan. Its end only shows that the share answers again.
    auto run = std::make_shared<WalkRun>();
    // Calls supplied in the options are shared by all walks, so they may be used from several
    // threads at once: by scans of different folders, or by a walk that was given up on.
    auto calls = options_.walkCalls ? options_.walkCalls : std::make_shared<WalkCalls>();
    // Detached because a thread blocked in a system call cannot be interrupted, and joining it
    // would block the scan as well. It captures the shared run, the calls and a copy of the root,
    // but not `this`, as it may run on after the indexer is gone.
    std::thread([run, calls, root] {
        Walk walk;
        try {
            walk = enumerateMediaFiles(root, *calls, [&run](const std::string& relative) {
                std::lock_guard guard(run->lock);
                run->lastAnswer = Clock::now();
                run->calling = relative;
            });
        } catch (...) {
            walk.files.clear();
            walk.error = currentExceptionText();
        }
        {
            // The result is stored before `done` is set, in one hold of the lock, so whoever sees
            // `done` may read the whole walk.
            std::lock_guard guard(run->lock);
            run->walk = std::move(walk);
            run->done = true;
        }
        run->finished.notify_all();
    }).detach();
    if (!await(*run)) {
        return giveUp(run);
    }
    std::lock_guard guard(run->lock);
    return std::move(run->walk);
}

MediaIndexer::Walk MediaIndexer::enumerateMediaFiles(const std::filesystem::path& root) {
    WalkCalls calls;
    return enumerateMediaFiles(root, calls, [](const std::string&) {});
}

// Lists the media files under the root with paths relative to it. `calling` is told the path
// before the file system is asked about it; the deadline takes each such report as a sign that the
// call before has answered, so a new call that can block needs one too.
MediaIndexer::Walk MediaIndexer::enumerateMediaFiles(const std::filesystem::path& root, WalkCalls& calls,
                                                     const std::function<void(const std::string&)>& calling) {
    Walk walk;
    struct stat rootInfo {};
    calling(".");
    // `stat` follows links, so the root may itself be a link to a folder. Any failure counts as a
    // missing root, whether the path is absent, unreadable or not a folder.
    if (calls.stat(root.c_str(), &rootInfo) != 0 || !S_ISDIR(rootInfo.st_mode)) {
        walk.rootMissing = true;
        return walk;
    }
    std::error_code error;
    // Used only to judge where links lead. The walk itself goes on under the root as given.
    const fs::path canonicalRoot = calls.canonical(root, error);
    if (error) {
        walk.rootMissing = true;
        return walk;
    }
    // Logs every error but keeps only the first for the scan's report; one is enough to mark the
    // walk incomplete. The code is passed by value because formatting and logging may change
    // `errno`.
    const auto noteError = [&](const std::string& relative, int code) {
        const std::string text =
            fmt::format("{}: {}", relative.empty() ? "." : relative, std::strerror(code));
        log()->error("Could not read {} in {}", text, root.string());
        if (!walk.error) {
            walk.error = text;
        }
    };

    // Directories still to read, relative to the root ("" is the root).
    std::vector<std::pair<std::string, int>> pending{{"", 0}};
    while (!pending.empty()) {
        // The entry is moved out before it is popped, since the loop below adds to the same
        // vector. Taking from the back makes this a stack: a subfolder is read before the folders
        // queued earlier, without recursion.
        auto [relativeDir, depth] = std::move(pending.back());
        pending.pop_back();
        const fs::path directory = relativeDir.empty() ? root : root / relativeDir;
        const std::string here = relativeDir.empty() ? "." : relativeDir;
        calling(here);
        DIR* stream = calls.opendir(directory.c_str());
        // One unreadable folder does not end the walk: the others are still read, while the noted
        // error keeps the items below it from being marked missing.
        if (stream == nullptr) {
            noteError(relativeDir, errno);
            continue;
        }
        std::vector<std::string> names;
        for (;;) {
            calling(here);
            // `readdir` returns null both at the end and on failure, and only `errno` tells them
            // apart. It is cleared after `calling`, which may itself change it.
            errno = 0;
            const dirent* entry = calls.readdir(stream);
            if (entry == nullptr) {
                if (errno != 0) {
                    noteError(relativeDir, errno);
                }
                break;
            }
            const std::string_view name = entry->d_name;
            if (name.empty() || name.front() == '.') {
                continue; // hidden, and "." and ".."
            }
            // The name is copied because the entry's memory may be reused by the next `readdir`.
            // Collecting the names first also lets the stream be closed before any of them is
            // looked at, so one directory is open at a time however deep the tree.
            names.emplace_back(name);
        }
        calling(here);
        calls.closedir(stream);

        for (const std::string& name : names) {
            const std::string relative = relativeDir.empty() ? name : relativeDir + "/" + name;
            // Logged but not noted as an error: the name will not change by itself, and an error
            // at each scan would keep missing items of this folder from ever being marked or
            // removed.
            if (!isValidUTF8(name)) {
                log()->warn("Skipped a file whose name is not UTF-8 in {}: {}", root.string(),
                            escaped(relative));
                continue;
            }
            const fs::path path = directory / name;
            struct stat info {};
            calling(relative);
            // `lstat` does not follow links, so a link to a folder is not taken for a folder below
            // and is not entered. Links therefore cannot lead the walk in a circle.
            if (calls.lstat(path.c_str(), &info) != 0) {
                if (errno != ENOENT) { // gone since the listing: nothing was missed
                    noteError(relative, errno);
                }
                continue;
            }
            if (S_ISDIR(info.st_mode)) {
                // The root has depth 0, so folders down to depth 63 are read. Deeper ones are left
                // out without an error.
                if (depth + 1 < maxWalkDepth) {
                    pending.emplace_back(relative, depth + 1);
                }
                continue;
            }
            // Tested before a link is resolved, so it is the link's own name that needs a media
            // extension, not its target's.
            if (!mediaExtensions().contains(extensionOf(name))) {
                continue;
            }
            if (S_ISLNK(info.st_mode)) {
                // A link counts only when it leads to a file inside the root.
                calling(relative);
                const fs::path target = calls.canonical(path, error);
                if (error) {
                    continue;
                }
                // Both paths are canonical, so a link cannot lead outside by way of "..", or
                // through another link. On success `info` holds the target's data, and the test
                // below then drops a target that is a folder.
                if (!isWithin(target, canonicalRoot) || target == canonicalRoot ||
                    calls.stat(target.c_str(), &info) != 0) {
                    continue;
                }
            }
            if (!S_ISREG(info.st_mode)) {
                continue;
            }
            // A link is listed under its own path but with its target's size, time, device and
            // inode. A link and its target inside the same root therefore give two entries with
            // one identity.
            walk.files.push_back({relative, static_cast<std::int64_t>(info.st_size), modificationDate(info),
                                  static_cast<std::int64_t>(info.st_dev),
                                  static_cast<std::int64_t>(info.st_ino)});
        }
    }
    return walk;
}

MediaIndexer::Diff MediaIndexer::applyScanDiff(Connection& db, std::int64_t folderID,
                                               const std::vector<FoundFile>& files) {
    return applyScanDiff(db, folderID, files, DiffRules{});
}

// Matches the found files to the folder's rows by path first, then by file identity for renames,
// and adds rows for the rest. Each match takes its row out of `known`, so what is left there at
// the end are the rows whose files were not found. Returns the ids to probe and those it deleted.
MediaIndexer::Diff MediaIndexer::applyScanDiff(Connection& db, std::int64_t folderID,
                                               const std::vector<FoundFile>& files, const DiffRules& rules) {
    std::unordered_map<std::string, MediaItemRecord> known;
    for (auto& row : fetchRecords<MediaItemRecord>(db, "WHERE folderId = ?", folderID)) {
        std::string key = row.relativePath;
        known.emplace(std::move(key), std::move(row));
    }
    // Ids to probe by the found file's place in the walk, so that the list keeps the walk's order.
    std::vector<std::optional<std::int64_t>> probeAt(files.size());
    std::vector<std::size_t> unknown;
    for (std::size_t index = 0; index < files.size(); ++index) {
        const FoundFile& file = files[index];
        const auto found = known.find(file.relativePath);
        if (found == known.end()) {
            unknown.push_back(index);
            continue;
        }
        MediaItemRecord row = std::move(found->second);
        known.erase(found);
        bool write = false;
        bool changed = row.fileSize != file.fileSize || drifted(file.modifiedAt, row.modifiedAt);
        // An inode of 0 means that the identity is unknown: nothing is compared, and an identity
        // already stored is kept.
        if (file.inode != 0) {
            // Another file under the same name (a swap, a fresh download) is probed anew even when
            // its size and time match. The device number alone may change with a remount.
            if (row.fileInode && *row.fileInode != file.inode) {
                changed = true;
            }
            // A row that had no identity yet, or whose device number alone changed, gets the new
            // numbers here without being probed again for it.
            if (row.fileDevice != file.device || row.fileInode != file.inode) {
                row.fileDevice = file.device;
                row.fileInode = file.inode;
                write = true;
            }
        }
        if (row.missingSince) {
            row.missingSince.reset();
            write = true;
        }
        if (changed) {
            row.fileSize = file.fileSize;
            row.modifiedAt = file.modifiedAt;
            // The pending status is stored before the probe runs, so a stop in between loses
            // nothing: the next scan sees it through `needsProbe`, and `reprobeStale` selects it
            // too.
            row.probeStatus = std::string(rawValue(ProbeStatus::pending));
            write = true;
        }
        if (write) {
            updateRecord(db, row);
        }
        if (changed || needsProbe(row)) {
            probeAt[index] = *row.id;
        }
    }

    // A row whose path was not found may be a file renamed or moved inside the folder: the same
    // device, inode and size under a new path.
    std::multimap<std::tuple<std::int64_t, std::int64_t, std::int64_t>, std::string> vanished;
    // Only rows left without a file at their path can be the old name of a moved one. Hard links
    // share one identity, hence a multimap, in which each match uses up one entry.
    for (const auto& [path, row] : known) {
        if (row.fileDevice && row.fileInode && *row.fileInode != 0) {
            vanished.emplace(std::tuple(*row.fileDevice, *row.fileInode, row.fileSize), path);
        }
    }
    for (const std::size_t index : unknown) {
        const FoundFile& file = files[index];
        // The size is part of the key because a file system may give a deleted file's inode number
        // to a new file. A row for a.mkv with device 5, inode 90 and size 700 is matched by b.mkv
        // with the same three numbers, but not if its size is 800.
        const auto match = file.inode == 0
                               ? vanished.end()
                               : vanished.find(std::tuple(file.device, file.inode, file.fileSize));
        if (match != vanished.end()) {
            // The row is looked up before the match is erased, because the match holds the path.
            // The lookup succeeds, since each path came from `known` and both entries are removed
            // together.
            const auto entry = known.find(match->second);
            vanished.erase(match);
            MediaItemRecord row = std::move(entry->second);
            known.erase(entry);
            log()->info("{} was renamed or moved to {}; item {} keeps its stations", row.relativePath,
                        file.relativePath, *row.id);
            row.relativePath = file.relativePath;
            applyTitle(row);
            row.missingSince.reset();
            const bool changed = drifted(file.modifiedAt, row.modifiedAt);
            if (changed) {
                row.modifiedAt = file.modifiedAt;
                row.probeStatus = std::string(rawValue(ProbeStatus::pending));
            }
            // Updating the row instead of adding a new one keeps its id, and with it whatever
            // refers to the item, its artwork and the results of its last probe.
            updateRecord(db, row);
            if (changed || needsProbe(row)) {
                probeAt[index] = *row.id;
            }
            continue;
        }
        MediaItemRecord row;
        row.folderId = folderID;
        row.relativePath = file.relativePath;
        row.fileSize = file.fileSize;
        row.modifiedAt = file.modifiedAt;
        row.container = extensionOf(file.relativePath);
        applyTitle(row);
        row.probeStatus = std::string(rawValue(ProbeStatus::pending));
        if (file.inode != 0) {
            row.fileDevice = file.device;
            row.fileInode = file.inode;
        }
        // Has to fill in `row.id`, which the next line reads.
        insertRecord(db, row);
        probeAt[index] = *row.id;
    }

    Diff diff;
    for (const auto& id : probeAt) {
        if (id) {
            diff.toProbe.push_back(*id);
        }
    }
    if (!rules.wholeFolderSeen) {
        return diff; // what could not be read is neither missing nor gone
    }
    // The rest are not there now: missing from now on, or gone once missing past the grace period.
    std::vector<std::int64_t> nowMissing;
    for (const auto& [path, row] : known) {
        // A row is marked at the first scan that misses its file and deleted by a later one. With
        // a grace of 100 s and a mark at 1000, a scan at 1099 leaves it and one at 1100 deletes
        // it. Even a grace of 0 takes two scans.
        if (!row.missingSince) {
            nowMissing.push_back(*row.id);
        } else if (rules.now - *row.missingSince >= rules.missingGrace) {
            diff.removed.push_back(*row.id);
        }
    }
    // With 1200 ids the batches hold 500, 500 and 200.
    for (std::size_t at = 0; at < nowMissing.size(); at += idBatchSize) {
        const auto batch = std::span(nowMissing).subspan(at, std::min(idBatchSize, nowMissing.size() - at));
        db.execute(fmt::format("UPDATE mediaItem SET missingSince = ? WHERE id IN ({})", idList(batch)),
                   rules.now);
    }
    if (!nowMissing.empty()) {
        log()->info("{} file(s) of folder {} are missing; their items are kept for {:.0f} s",
                    nowMissing.size(), folderID, rules.missingGrace.count());
    }
    for (std::size_t at = 0; at < diff.removed.size(); at += idBatchSize) {
        const auto batch =
            std::span(diff.removed).subspan(at, std::min(idBatchSize, diff.removed.size() - at));
        db.execute(fmt::format("DELETE FROM mediaItem WHERE id IN ({})", idList(batch)));
    }
    return diff;
}

void MediaIndexer::removeArtworkOf(const std::vector<std::int64_t>& itemIDs) const {
    for (const std::int64_t id : itemIDs) {
        std::error_code error;
        // Item 42 has its picture in 42.jpg. The error is ignored, since many items have no
        // picture, and a file that could not be removed is found by a later sweep.
        std::filesystem::remove(artworkDirectory_ / fmt::format("{}.jpg", id), error);
    }
}

void MediaIndexer::removeUnusedArtwork() {
    // Backfills hold this lock shared and the sweep needs it alone. During a backfill a picture
    // may be on disk before its row names it, and the sweep would delete it as unused. It does not
    // wait, so a long backfill of another folder does not hold up this scan.
    std::unique_lock guard(artworkLock_, std::try_to_lock);
    if (!guard.owns_lock()) {
        return; // a backfill is at work; a later sweep finds what it leaves
    }
    std::set<std::string, std::less<>> named;
    try {
        named = dbQueue_->read([](Connection& db) {
            std::set<std::string, std::less<>> names;
            for (auto& name : db.fetchColumn<std::string>("SELECT DISTINCT artworkPath FROM mediaItem WHERE "
                                                          "artworkPath IS NOT NULL AND artworkPath != ''")) {
                names.insert(std::move(name));
            }
            return names;
        });
    } catch (...) {
        log()->error("Could not read the artwork in use: {}", currentExceptionText());
        // Going on with an empty set would delete every picture in the folder.
        return;
    }
    std::size_t removed = 0;
    std::error_code error;
    for (fs::directory_iterator it(artworkDirectory_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Files whose names do not have the form of artwork are left alone, whoever put them
        // there.
        if (!ArtworkExtractor::isArtworkFileName(name) || named.contains(name)) {
            continue;
        }
        std::error_code removeError;
        if (fs::remove(it->path(), removeError)) {
            ++removed;
        }
    }
    if (removed > 0) {
        log()->info("Removed {} artwork file(s) no item uses", removed);
    }
}

// Probes the items on worker threads and stores each outcome on the calling thread. Without a
// root, or when a file is absent, the item is stored as failed. An error from the database goes on
// to the caller once the workers have been joined.
void MediaIndexer::probe(const std::vector<std::int64_t>& itemIDs, std::int64_t folderID,
                         const std::optional<std::filesystem::path>& root) {
    const auto total = static_cast<std::int64_t>(itemIDs.size());
    if (total == 0 || stopped()) {
        return;
    }
    MediaProber prober{tools().ffprobe};
    prober.stop = stopSource_.get_token();
    std::vector<MediaItemRecord> rows;
    dbQueue_->read([&](Connection& db) {
        for (std::size_t at = 0; at < itemIDs.size(); at += idBatchSize) {
            const auto batch = std::span(itemIDs).subspan(at, std::min(idBatchSize, itemIDs.size() - at));
            auto part = fetchRecords<MediaItemRecord>(db, fmt::format("WHERE id IN ({})", idList(batch)));
            std::move(part.begin(), part.end(), std::back_inserter(rows));
        }
    });

    using Outcome = std::pair<std::int64_t, std::optional<ProbeResult>>;
    std::int64_t done = 0;
    runBounded<MediaItemRecord, Outcome>(
        rows, options_.concurrency, stopped_,
        [&](const MediaItemRecord& row) -> Outcome {
            if (!root) {
                return {*row.id, std::nullopt};
            }
            const fs::path file = *root / row.relativePath;
            // A stop ends the probe's waits for its file at once.
            const ItemFile::CancelScope scope(stopSource_.get_token());
            try {
                if (!ItemFile::status(file).exists) {
                    return {*row.id, std::nullopt};
                }
                auto result = prober.probe(file);
                // Accepts durations above 0 and up to `maxDurationSeconds`. NaN needs the test for
                // finite values, as it would pass both comparisons. A refused result is stored as
                // a failed probe.
                if (result && (!std::isfinite(result->duration) || result->duration <= 0 ||
                               result->duration > maxDurationSeconds)) {
                    log()->warn("Refused the probed duration {} of {}", result->duration, file.string());
                    result.reset();
                }
                return {*row.id, std::move(result)};
            } catch (const ItemFileError& error) {
                if (!stopped()) {
                    log()->warn("Could not probe {}: {}; it is tried again at the next scan", file.string(),
                                error.what());
                }
                return {*row.id, std::nullopt};
            } catch (...) {
                log()->error("Could not probe {}: {}", file.string(), currentExceptionText());
                return {*row.id, std::nullopt};
            }
        },
        [&](Outcome outcome) {
            if (stopped()) {
                return; // a probe cut short by the stop says nothing of its file
            }
            dbQueue_->write([&](Connection& db) {
                // Read anew rather than written from the worker's copy, which may be old by now:
                // changes made during the probe are kept, and an item deleted meanwhile does not
                // come back.
                auto row = fetchRecord<MediaItemRecord>(db, outcome.first);
                if (!row) {
                    return;
                }
                if (const auto& result = outcome.second) {
                    row->duration = result->duration;
                    row->videoCodec = result->videoCodec;
                    row->audioCodec = result->audioCodec;
                    row->width = result->width;
                    row->height = result->height;
                    row->probeStatus = std::string(rawValue(ProbeStatus::ok));
                } else {
                    // Duration, codecs and size from an earlier successful probe stay in the row;
                    // only the status says that they are not confirmed.
                    row->probeStatus = std::string(rawValue(ProbeStatus::failed));
                }
                // The title is parsed again with each probe, so raising `proberVersion` also
                // brings changes of the title parser to stored items, by way of `reprobeStale`.
                applyTitle(*row);
                row->proberVersion = proberVersion;
                updateRecord(db, *row);
            });
            ++done;
            // With 60 items this reports at 25, 50 and 60.
            if (done == total || done % 25 == 0) {
                publish(folderID, ScanProgress::Stage::probing(done, total));
            }
        });
}

void MediaIndexer::backfillArtwork(std::int64_t folderID, const std::filesystem::path& root) {
    // Files written here are named by their rows only afterwards: no sweep meanwhile.
    std::shared_lock artworkGuard(artworkLock_);
    ArtworkExtractor extractor(artworkDirectory_, tools().ffmpeg);
    extractor.stop = stopSource_.get_token();
    // A batch size of 0 would select no candidates and no artwork would ever be made.
    const std::size_t limit = std::max<std::size_t>(1, options_.artworkBatchSize);
    for (;;) {
        if (stopped()) {
            return;
        }
        // A null path means that no look has been stored yet, an empty one that a look found
        // nothing. Items with a show and a season are looked at again when their artwork version
        // is old. Storing an outcome takes the row out of this selection, which is how the next
        // batch gets new rows.
        const auto candidates = dbQueue_->read([&](Connection& db) {
            return fetchRecords<MediaItemRecord>(
                db,
                fmt::format("WHERE folderId = ? AND probeStatus = 'ok' AND (artworkPath IS NULL OR "
                            "(artworkVersion < {} AND showTitle IS NOT NULL AND seasonNumber IS NOT NULL)) "
                            "LIMIT {}",
                            artworkVersion, limit),
                folderID);
        });
        struct Outcome {
            std::int64_t itemID = 0;
            ArtworkExtractor::Result result;
            // The folder failures seen before this look began, and whether it looked at all.
            std::uint64_t startedAfter = 0;
            bool looked = false;
        };
        std::size_t written = 0;
        // Set by the first picture the folder would not take: the rest of the batch waits too.
        std::mutex blockedLock;
        std::optional<ArtworkExtractor::Result> blocked;
        runBounded<MediaItemRecord, Outcome>(
            candidates, options_.concurrency, stopped_,
            [&](const MediaItemRecord& row) -> Outcome {
                {
                    std::lock_guard guard(blockedLock);
                    if (blocked) {
                        return {*row.id, *blocked, 0, false};
                    }
                }
                // The failure count is read before the look begins, so that `reportArtworkWritten`
                // can tell whether a refusal came after it.
                Outcome outcome{*row.id, {}, artworkFailures_.load(), true};
                const ItemFile::CancelScope scope(stopSource_.get_token());
                try {
                    outcome.result = extractor.artwork(root / row.relativePath, *row.id, row.duration,
                                                       row.isEpisode(), root);
                } catch (...) {
                    log()->error("Could not make artwork for {}: {}", row.relativePath,
                                 currentExceptionText());
                }
                if (outcome.result.error) {
                    std::lock_guard guard(blockedLock);
                    // Several workers may be refused at once; the first refusal is kept and passed
                    // on for the rows not looked at.
                    blocked = blocked.value_or(outcome.result);
                }
                return outcome;
            },
            [&](Outcome outcome) {
                const ArtworkExtractor::Result& result = outcome.result;
                // Not "no artwork": the row stays a candidate, to be made once writing works.
                if (result.error) {
                    reportArtworkBlocked(result, outcome.looked);
                    return;
                }
                try {
                    dbQueue_->write([&](Connection& db) {
                        auto row = fetchRecord<MediaItemRecord>(db, outcome.itemID);
                        if (!row) {
                            return;
                        }
                        // A new picture replaces the old name. When none was made, an existing
                        // picture is kept, and a row without one gets an empty path so that it is
                        // not selected again as never looked at.
                        if (result.name) {
                            row->artworkPath = *result.name;
                        } else if (!row->artworkPath) {
                            row->artworkPath = std::string();
                        }
                        row->artworkVersion = artworkVersion;
                        updateRecord(db, *row);
                    });
                    ++written;
                } catch (...) {
                    // The row stays a candidate for the next scan.
                    log()->error("Could not store the artwork of item {}: {}", outcome.itemID,
                                 currentExceptionText());
                }
                if (result.name) {
                    reportArtworkWritten(outcome.startedAfter);
                }
            });
        // A full batch may leave more candidates: go on while batches make progress.
        if (candidates.size() < limit || written == 0 || blocked) {
            // A batch that is not full was the last one. With nothing written the same rows would
            // be selected again without end, and a refusal would only repeat. `blocked` is read
            // without its lock because the workers have been joined.
            return;
        }
    }
}

void MediaIndexer::reportArtworkBlocked(const ArtworkExtractor::Result& refused, bool looked) {
    const std::filesystem::path folder =
        refused.errorFolder.empty() ? artworkDirectory_ : refused.errorFolder;
    std::lock_guard guard(artworkBlockLock_);
    if (looked) {
        // Only real attempts are counted; rows passed over after a refusal say nothing new about
        // the folder. The new number becomes the mark against which later successes are measured.
        artworkBlock_.lastFailure = ++artworkFailures_;
    }
    if (artworkBlock_.folder) {
        return; // said once, until writing works again
    }
    artworkBlock_.folder = folder;
    const std::error_code& error = refused.error;
    // A used-up quota is treated like a full disk. It is compared by number because std::errc has
    // no name for it.
    const bool full = error == std::errc::no_space_on_device || error.value() == EDQUOT;
    std::string why = error.message();
    // The artwork folder's disk is full for artwork while its reserve is left.
    if (const auto room = full && folder == artworkDirectory_ ? diskRoomAt(folder) : std::nullopt) {
        why += "; " + diskRoomText(*room);
    }
    if (folder != artworkDirectory_) {
        // The frame grab's folder is named only when it has no room.
        log()->error(
            "The disk is full: frames for artwork cannot be written to the temporary folder {} ({}); "
            "items without artwork get it at a scan once there is room",
            folder.string(), why);
    } else if (full) {
        log()->error("The disk is full: artwork cannot be written to {} ({}); items without it get it at a "
                     "scan once there is room",
                     folder.string(), why);
    } else {
        log()->error("Artwork cannot be written to {}: {}; items without it get it at a scan once writing "
                     "works",
                     folder.string(), error.message());
    }
}

// Ends the blocked state when a picture was written by a look that began after the last failure.
// With the last failure numbered 3, a look that began at a count of 2 is ignored, and one that
// began at 3 ends the state, so the next refusal is logged again.
void MediaIndexer::reportArtworkWritten(std::uint64_t startedAfter) {
    std::lock_guard guard(artworkBlockLock_);
    // A look that began before the last failure may have written its picture before the disk
    // filled: it proves nothing.
    if (!artworkBlock_.folder || startedAfter < artworkBlock_.lastFailure) {
        return;
    }
    // A picture in the artwork folder says nothing of the temporary one: that is said again at
    // its next refusal.
    if (const auto folder = std::exchange(artworkBlock_.folder, std::nullopt); *folder == artworkDirectory_) {
        log()->info("Artwork can be written to {} again", folder->string());
    }
}

// Probes stored items again without walking their folders: those pending or failed, and those
// probed by an older version. Items marked missing are left out, as their files were not there at
// the last scan.
void MediaIndexer::reprobeStale(
    const std::function<std::optional<std::filesystem::path>(std::int64_t)>& rootURL) {
    std::vector<MediaItemRecord> rows;
    try {
        rows = dbQueue_->read([&](Connection& db) {
            return fetchRecords<MediaItemRecord>(
                db, fmt::format("WHERE missingSince IS NULL AND (probeStatus IN ('pending', 'failed') OR "
                                "proberVersion < {})",
                                proberVersion));
        });
    } catch (...) {
        log()->error("Could not read the items to probe again: {}", currentExceptionText());
        return;
    }
    std::map<std::int64_t, std::vector<std::int64_t>> byFolder;
    for (const auto& row : rows) {
        byFolder[row.folderId].push_back(*row.id);
    }
    for (const auto& [folderID, ids] : byFolder) {
        if (stopped()) {
            return;
        }
        // A folder without a known root is passed over, because `probe` would store its items as
        // failed if it were called without one.
        const auto root = rootURL ? rootURL(folderID) : std::nullopt;
        if (!root) {
            continue;
        }
        try {
            probe(ids, folderID, root);
        } catch (...) {
            // An error in one folder is logged and the next folder is still probed.
            log()->error("Could not probe the items of folder {} again: {}", folderID,
                         currentExceptionText());
        }
    }
}

} // namespace ondaro
