#pragma once

#include "core/common/Date.h"
#include "core/database/Connection.h"
#include "core/database/DatabasePool.h"
#include "core/library/ArtworkExtractor.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

namespace ondaro {

// One progress report of a folder's scan or probing.
struct ScanProgress {
    struct Stage {
        enum class Kind { probing, finished, failed, enumerating };
        Kind kind = Kind::enumerating;
        std::int64_t done = 0;      // probing
        std::int64_t total = 0;     // probing
        std::int64_t itemCount = 0; // finished
        std::string message;        // failed

        static Stage enumerating() { return {}; }
        static Stage probing(std::int64_t done, std::int64_t total) {
            return {Kind::probing, done, total, 0, {}};
        }
        static Stage finished(std::int64_t itemCount) { return {Kind::finished, 0, 0, itemCount, {}}; }
        static Stage failed(std::string message) { return {Kind::failed, 0, 0, 0, std::move(message)}; }
        bool operator==(const Stage&) const = default;
    };

    std::int64_t folderID = 0;
    Stage stage;
    bool operator==(const ScanProgress&) const = default;
};

// Keeps the library's rows in step with the media folders on disk. A scan walks a folder, brings its
// mediaItem rows in line with what it found in one write transaction, probes new, changed and
// unfinished items (four at a time), gives probed items artwork, stamps the folder and reports its
// item count. Each step's progress goes to every progress subscriber.
//
// A scan never deletes what it merely failed to see: a root that is missing or not a folder, a walk
// that hit a read error, or a walk that found nothing where rows exist (an unmounted mount point is
// an empty folder) leave every row in place and report the scan as failed. A file that a whole walk
// does not find is marked missing and its row (with its station entries) is deleted only when it
// has stayed missing for the grace period; a file that turns up under another path of the folder
// with the same device, inode and size is the same item renamed or moved, and keeps its row.
//
// Threading: every operation may be called from any thread and blocks its caller while it works;
// probing and artwork run on worker threads of the call. Scans of one folder never overlap: a scan
// asked for while that folder's scan runs is remembered and run once right after it.
class MediaIndexer {
public:
    struct Tools {
        std::optional<std::filesystem::path> ffprobe;
        std::optional<std::filesystem::path> ffmpeg;
    };
    // The current tool locations; asked anew for every probe batch and artwork backfill, from any thread.
    using ToolsProvider = std::function<Tools()>;

    // One media file found by a walk.
    struct FoundFile {
        std::string relativePath; // "/"-separated below the root
        std::int64_t fileSize = 0;
        Date modifiedAt{};
        // The file's identity, the bits of st_dev and st_ino; an inode of 0 is unknown.
        std::int64_t device = 0;
        std::int64_t inode = 0;
        bool operator==(const FoundFile&) const = default;
    };

    // What a walk of a folder found, and whether it saw the whole folder.
    struct Walk {
        std::vector<FoundFile> files;
        // The root is not there or is not a folder.
        bool rootMissing = false;
        // Why part of the folder could not be read; the files found are then not the whole folder.
        std::optional<std::string> error;
    };
    using Walker = std::function<Walk(const std::filesystem::path& root)>;

    // The calls a walk makes on the file system. A test replaces them with some that can block.
    class WalkCalls {
    public:
        virtual ~WalkCalls() = default;
        virtual DIR* opendir(const char* path);
        virtual dirent* readdir(DIR* stream);
        virtual int closedir(DIR* stream);
        virtual int lstat(const char* path, struct stat* info);
        virtual int stat(const char* path, struct stat* info);
        virtual std::filesystem::path canonical(const std::filesystem::path& path, std::error_code& error);
    };

    struct Options {
        // How folders are walked; enumerateMediaFiles when empty. Tests inject read errors here.
        Walker walker;
        // The calls of the walk when `walker` is empty; the system's own when null.
        std::shared_ptr<WalkCalls> walkCalls;
        int concurrency = 4;
        // Items given artwork in one batch; a scan runs batches until the candidates are done.
        std::size_t artworkBatchSize = 1500;
        // How long a file may stay unseen before its row goes.
        Seconds missingGrace = defaultMissingGrace;
        // The time scans go by; the system clock when empty. Tests move it on.
        std::function<Date()> clock;
    };

    // How a diff treats the rows of files it did not find.
    struct DiffRules {
        Date now = currentDate();
        Seconds missingGrace = defaultMissingGrace;
        // False when part of the folder could not be read: rows not found are then left alone.
        bool wholeFolderSeen = true;
    };
    struct Diff {
        // New, changed and unfinished items, in the walk's order.
        std::vector<std::int64_t> toProbe;
        // Rows deleted because their files stayed missing past the grace period.
        std::vector<std::int64_t> removed;
    };

    using ProgressHandler = std::function<void(const ScanProgress&)>;

    // Ends its registration when destroyed. Reports are delivered on the thread that publishes them.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription();
        void reset();

    private:
        friend class MediaIndexer;
        struct Registry;
        Subscription(std::weak_ptr<Registry> registry, std::uint64_t id)
            : registry_(std::move(registry))
            , id_(id) {}
        std::weak_ptr<Registry> registry_;
        std::uint64_t id_ = 0;
    };

    // The file extensions of media files, lower-case.
    static const std::set<std::string, std::less<>>& mediaExtensions();
    // The version written by every probe; rows below it are probed again.
    static constexpr std::int64_t proberVersion = 3;
    // The version written by every artwork backfill; episodes below it get new artwork.
    static constexpr std::int64_t artworkVersion = 2;
    // A file unseen this long is gone for good (a remount or a sync takes far less).
    static constexpr Seconds defaultMissingGrace{3600};
    // A duration beyond this (a week) is a broken file's, not a programme's.
    static constexpr double maxDurationSeconds = 7 * 24 * 3600.0;

    // Removes the temporary picture files that a run which ended mid-write left in `artworkDirectory`.
    MediaIndexer(std::shared_ptr<DatabasePool> dbQueue, std::filesystem::path artworkDirectory,
                 ToolsProvider toolsProvider, Options options);
    MediaIndexer(std::shared_ptr<DatabasePool> dbQueue, std::filesystem::path artworkDirectory,
                 ToolsProvider toolsProvider)
        : MediaIndexer(std::move(dbQueue), std::move(artworkDirectory), std::move(toolsProvider), Options{}) {
    }
    MediaIndexer(const MediaIndexer&) = delete;
    MediaIndexer& operator=(const MediaIndexer&) = delete;
    ~MediaIndexer();

    // Every report published from now on goes to `handler` until the subscription ends.
    Subscription progressStream(ProgressHandler handler);

    // Scans one folder; never throws. Returns at once when that folder's scan is running, which then
    // runs once more when it ends.
    void scan(std::int64_t folderID, const std::filesystem::path& root);

    // Probes again, folder by folder, the items whose probing never finished, failed or was done
    // by an older prober: a probe may have failed for a passing reason (a slow share, a timeout
    // under load), and this is its next try. Missing items wait for their files. `rootURL` gives a
    // folder's root or none. Never throws.
    void reprobeStale(const std::function<std::optional<std::filesystem::path>(std::int64_t)>& rootURL);

    // Probes the items, writing each result as it arrives. Throws the database's error.
    void probe(const std::vector<std::int64_t>& itemIDs, std::int64_t folderID,
               const std::optional<std::filesystem::path>& root);

    // Gives the folder's probed items that lack it (and episodes with older artwork) a picture.
    // Throws the error of a candidate read.
    void backfillArtwork(std::int64_t folderID, const std::filesystem::path& root);

    // Deletes the artwork files (item pictures and series pictures) that no item names any more.
    // Skipped while any backfill is making artwork, whose files are named only once written.
    void removeUnusedArtwork();

    // Lets running probes and artwork end early and later calls do nothing; for shutting down.
    void stop();

    // The media files below `root`. Hidden files and folders are passed over, symbolic links to
    // folders are not followed, a link to a file counts only when the file lies inside the root,
    // and names that are not UTF-8 are skipped with a log line.
    static Walk enumerateMediaFiles(const std::filesystem::path& root);
    // The same through `calls`, telling `calling` before each call which path (relative to the
    // root, "." for the root) it is made on.
    static Walk enumerateMediaFiles(const std::filesystem::path& root, WalkCalls& calls,
                                    const std::function<void(const std::string& relative)>& calling);

    // Brings the folder's rows in line with `files` inside the caller's write transaction. A row
    // whose path is not found takes over a new file with its device, inode and size (a rename or a
    // move); the rest are marked missing, and deleted once missing for the grace period.
    static Diff applyScanDiff(Connection& db, std::int64_t folderID, const std::vector<FoundFile>& files,
                              const DiffRules& rules);
    // The same, now and with the default grace period.
    static Diff applyScanDiff(Connection& db, std::int64_t folderID, const std::vector<FoundFile>& files);

private:
    struct WalkRun;
    // The default walk, on a thread of its own: a share that stops answering can hold a call for
    // good, so the scan gives up once no call has answered for the item files' deadline, or at a
    // stop.
    Walk walkWithDeadline(const std::filesystem::path& root);
    void runScan(std::int64_t folderID, const std::filesystem::path& root);
    void publish(std::int64_t folderID, ScanProgress::Stage stage);
    Tools tools() const;
    Date now() const { return options_.clock ? options_.clock() : currentDate(); }
    void removeArtworkOf(const std::vector<std::int64_t>& itemIDs) const;
    // Logs, once until a picture is written again, that a folder takes no picture (`looked`: the
    // look tried it, rather than waiting on an earlier refusal of its batch).
    void reportArtworkBlocked(const ArtworkExtractor::Result& refused, bool looked);
    // Ends a refusal when the look that wrote a picture began after the last one, and says so for
    // the artwork folder.
    void reportArtworkWritten(std::uint64_t startedAfter);
    bool stopped() const { return stopped_.load(); }

    std::shared_ptr<DatabasePool> dbQueue_;
    std::filesystem::path artworkDirectory_;
    ToolsProvider toolsProvider_;
    Options options_;

    std::mutex lock_;
    std::set<std::int64_t> scansInFlight_;
    // Folders whose scan was asked for while it ran, with the root asked for last.
    std::map<std::int64_t, std::filesystem::path> rescansPending_;
    // The walks given up on, by root, whose thread may still wait for a call.
    std::map<std::filesystem::path, std::shared_ptr<WalkRun>> walksGivenUp_;
    std::shared_ptr<Subscription::Registry> subscribers_;
    // Shared by backfills while they make artwork, taken alone by the sweep of unused files.
    std::shared_mutex artworkLock_;
    std::atomic<bool> stopped_{false};
    // Stopped with stopped_: ends the waits of running probes and artwork for their files, and
    // their children.
    std::stop_source stopSource_;
    // Set by the first sweep of unused artwork.
    std::atomic<bool> sweptSinceStart_{false};
    // Counts the looks a folder refused; a look notes the count as it begins.
    std::atomic<std::uint64_t> artworkFailures_{0};
    std::mutex artworkBlockLock_;
    struct ArtworkBlock {
        // The folder that takes no picture (a full disk, a read-only one…), once said.
        std::optional<std::filesystem::path> folder;
        // The count of refusals at the last one.
        std::uint64_t lastFailure = 0;
    } artworkBlock_;
};

} // namespace ondaro
