/*
 * Runs the media indexer against folders of small files in a temporary directory and a SQLite
 * database beside them, then compares the item rows, the reported scan stages, the files on disk
 * and the log lines. The base fixture owns the directory, the database, one folder row and the
 * progress reports; a second fixture adds items placed on a station, to show that ids and schedule
 * entries outlast moves and absences. Shares that hang are played by walk calls blocked on a
 * condition variable, full disks by small separate ones. Where a test has to act while a scan is
 * running, the scan goes to another thread, and whatever holds it up must be let go before that
 * thread is joined.
 */
#include "core/library/MediaIndexer.h"

#include "core/common/ItemFile.h"
#include "core/common/Log.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryRecords.h"
#include "core/database/Record.h"
#include "core/library/BookmarkStore.h"
#include "core/library/TitleParser.h"
#include "tests/support/HangingFiles.h"
#include "tests/support/SharedClip.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

using namespace ondaro;
using namespace ondaro::testing;
using Stage = ScanProgress::Stage;
using Parsed = TitleParser::Parsed;
using namespace std::chrono_literals;

namespace {

// Makes the parent directories first, so tests can name nested paths directly. The default bytes
// are plain text: such a file is listed by its extension but fails its probe. The stream is a
// temporary, closed at the end of its statement, so the bytes are written before a caller sets the
// file's time.
void writeFile(const std::filesystem::path& path, const std::string& bytes = "not media") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Splits the time into whole seconds and nanoseconds: 1'700'000'001.5 becomes 1'700'000'001 s and
// 500'000'000 ns. Access and modification time both get it. A failing ASSERT leaves this helper
// alone, and the calling test goes on.
void setModified(const std::filesystem::path& path, double unixSeconds) {
    const auto whole = static_cast<time_t>(unixSeconds);
    const timespec times[2] = {{whole, 0}, {whole, static_cast<long>((unixSeconds - whole) * 1e9)}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A clip ffmpeg makes once per build tree.
std::filesystem::path clip() {
    std::string error;
    const auto made =
        sharedClip("indexer.mp4",
                   "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine=sample_rate=48000 "
                   "-t 2 -c:v libx264 -pix_fmt yuv420p -c:a aac",
                   &error);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns one.
    EXPECT_EQ(error, "");
    return made;
}

// Members are built in the order declared and destroyed in reverse, and the tests lean on that:
// the directory outlives the database inside it, and the subscription ends before the lock and the
// list its callback writes to.
class MediaIndexerTest : public ::testing::Test {
protected:
    // Gives each test one folder row for `root`, whose directory exists but is still empty.
    void SetUp() override { folderID = addFolder(root); }

    // The tools passed name neither an ffprobe nor an ffmpeg; tests that need one build their own
    // indexer. Without an artwork path the pictures go to "Artwork" beside the library, outside
    // the folder being walked.
    std::unique_ptr<MediaIndexer> makeIndexer(MediaIndexer::Options options = {},
                                              std::optional<std::filesystem::path> artwork = std::nullopt) {
        auto indexer = std::make_unique<MediaIndexer>(
            manager.dbQueue(), artwork.value_or(dir / "Artwork"), [] { return MediaIndexer::Tools{}; },
            std::move(options));
        // The fixture holds one subscription, so a second call replaces the first and `reports`
        // then follows the newest indexer. The lock is needed because some tests run the scan on
        // another thread than the one that reads the list.
        subscription = indexer->progressStream([this](const ScanProgress& report) {
            std::lock_guard guard(lock);
            reports.push_back(report);
        });
        return indexer;
    }

    // Drains the reports: it returns the stages since the last call and clears them. Tests call it
    // between scans so that each comparison covers one scan, at times just to throw the earlier
    // stages away.
    std::vector<Stage> stages() {
        std::lock_guard guard(lock);
        std::vector<Stage> result;
        for (const auto& report : reports) {
            result.push_back(report.stage);
        }
        reports.clear();
        return result;
    }

    // Reads the items of all folders, keyed by relative path alone, so two folders with the same
    // relative path would collapse into one entry. The map is a snapshot: a test takes one before
    // and one after a change and compares them.
    std::map<std::string, MediaItemRecord> rows() {
        std::map<std::string, MediaItemRecord> result;
        for (auto& row :
             manager.dbQueue()->read([](Connection& db) { return fetchRecords<MediaItemRecord>(db); })) {
            result[row.relativePath] = row;
        }
        return result;
    }

    // The library's log lines while it lives; called with a text, how many hold it.
    struct LibraryLines {
        // Both members have initializers and are set before this body runs, though they are
        // declared further down.
        LibraryLines() { log->sinks().push_back(sink); }
        ~LibraryLines() { std::erase(log->sinks(), sink); }
        // A copy would share the sink, and the first of the two to be destroyed would take it off
        // the logger while the other still counted.
        LibraryLines(const LibraryLines&) = delete;
        LibraryLines& operator=(const LibraryLines&) = delete;
        // Counts lines and not occurrences: a line that holds the text twice counts once.
        std::size_t operator()(const std::string& text) const {
            const auto lines = sink->last_formatted();
            return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(text) != std::string::npos;
            });
        }
        // The ring keeps the last 64 lines and drops the oldest, so a count covers those. It must
        // be attached before the step whose lines are counted.
        std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
            std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        std::shared_ptr<spdlog::logger> log = logger(logCategory::library);
    };

    // Rows for the media files of `folder`, probed "ok", without artwork.
    void addProbedRows(std::int64_t folder, const std::filesystem::path& at) {
        // Stands in for a scan and its probes. The diff makes the rows, then the update marks them
        // probed with the current prober version, so an artwork pass takes them up without a probe
        // having run.
        manager.dbQueue()->write([&](Connection& db) {
            MediaIndexer::applyScanDiff(db, folder, MediaIndexer::enumerateMediaFiles(at).files);
            db.execute("UPDATE mediaItem SET probeStatus = 'ok', duration = 2, proberVersion = ? "
                       "WHERE folderId = ?",
                       MediaIndexer::proberVersion, folder);
        });
    }

    // The directory is made before its bookmark. The record cannot be const: the insert fills in
    // the id that is returned.
    std::int64_t addFolder(const std::filesystem::path& at) {
        std::filesystem::create_directories(at);
        return manager.dbQueue()->write([&](Connection& db) {
            MediaFolderRecord folder{std::nullopt, BookmarkStore::makeBookmark(at), at.string(), std::nullopt,
                                     false};
            insertRecord(db, folder);
            return *folder.id;
        });
    }

    TempDir dir;
    std::filesystem::path root = dir / "Library";
    DatabaseManager manager{dir / "db.sqlite"};
    std::int64_t folderID = 0;
    std::mutex lock;
    std::vector<ScanProgress> reports;
    MediaIndexer::Subscription subscription;
};

TEST_F(MediaIndexerTest, AScanFindsProbesAndTitlesTheFolderAndReportsEachStage) {
    // Three of these are to be listed: the episode, the film despite its upper-case extension, and
    // broken.avi, which has a media extension but no media inside. The dot file, the file below a
    // dot folder, the text file and the directory named like a video are passed over.
    std::filesystem::copy_file(clip(), root / "Show S01E02.mp4");
    std::filesystem::create_directories(root / "Films");
    std::filesystem::copy_file(clip(), root / "Films" / "Film (1999).MKV");
    writeFile(root / ".hidden.mp4");
    writeFile(root / ".cache" / "inside.mp4");
    writeFile(root / "notes.txt");
    std::filesystem::create_directories(root / "folder.mp4");
    writeFile(root / "broken.avi");

    auto indexer = makeIndexer();
    indexer->scan(folderID, root);

    // Probing is reported once because three items are fewer than the step of 25, which leaves the
    // report for the last item. The number in "finished" counts the files listed, the failed one
    // included.
    EXPECT_EQ(stages(), (std::vector<Stage>{Stage::enumerating(), Stage::probing(3, 3), Stage::finished(3)}));
    const auto found = rows();
    ASSERT_EQ(found.size(), 3u);
    const auto& episode = found.at("Show S01E02.mp4");
    EXPECT_EQ(episode.probeStatus, "ok");
    EXPECT_EQ(episode.proberVersion, MediaIndexer::proberVersion);
    EXPECT_EQ(episode.videoCodec, "h264");
    EXPECT_EQ(episode.audioCodec, "aac");
    EXPECT_EQ(episode.width, 160);
    ASSERT_TRUE(episode.duration);
    EXPECT_NEAR(*episode.duration, 2.0, 0.1);
    EXPECT_EQ(episode.showTitle, "Show");
    EXPECT_EQ(episode.seasonNumber, 1);
    EXPECT_EQ(episode.episodeNumber, 2);
    const auto& film = found.at("Films/Film (1999).MKV");
    // The container follows the extension in lower case, not the content: the file is a copy of an
    // MP4 clip named .MKV.
    EXPECT_EQ(film.container, "mkv");
    EXPECT_EQ(film.year, 1999);
    EXPECT_EQ(found.at("broken.avi").probeStatus, "failed");
    // A failed probe is stamped with the current version too, so the second scan below takes the
    // file up for its status and not for an old version.
    EXPECT_EQ(found.at("broken.avi").proberVersion, MediaIndexer::proberVersion);
    const auto folder =
        manager.dbQueue()->read([&](Connection& db) { return fetchRecord<MediaFolderRecord>(db, folderID); });
    EXPECT_TRUE(folder->lastScanAt);

    // Unchanged: the probed files are left alone; the failed one is tried again.
    indexer->scan(folderID, root);
    // One file is probed, yet "finished" still says 3, since it counts what the walk listed and
    // not what was probed.
    EXPECT_EQ(stages(), (std::vector<Stage>{Stage::enumerating(), Stage::probing(1, 1), Stage::finished(3)}));
    EXPECT_EQ(rows().at("Show S01E02.mp4").id, episode.id);
}

// Files on a share that stopped answering held the scan's probe workers for good: the scan never
// ended, and good files beside them stayed "pending". A probe whose file does not answer now fails
// at its deadline (the item is tried again at the next scan), without handing the file to ffprobe,
// and the scan goes on with the folder's other files and finishes.
TEST_F(MediaIndexerTest, AScanWithFilesThatDoNotAnswerFinishesAndListsItsGoodItems) {
    // All five are copies of the same clip, so the name is the one thing that sets the stuck files
    // apart from the good ones, and a failed status can come from nothing but the hang.
    for (const char* name :
         {"Good One.mp4", "Good Two.ts", "Stuck One.mp4", "Stuck Two.ts", "Stuck Three.mkv"}) {
        std::filesystem::copy_file(clip(), root / name);
    }
    const auto files = HangingFiles::install("Stuck", HangingFiles::Where::reads, {1500ms, 8});
    const LibraryLines lines;
    // Built here and not by makeIndexer because it needs a path to ffprobe: the last check shows
    // that ffprobe was not handed a stuck file, which would prove little if there were none to
    // run.
    MediaIndexer indexer(manager.dbQueue(), dir / "Artwork", [] {
        return MediaIndexer::Tools{"/usr/bin/ffprobe", std::nullopt};
    });
    subscription = indexer.progressStream([this](const ScanProgress& report) {
        std::lock_guard guard(lock);
        reports.push_back(report);
    });

    auto scan = std::async(std::launch::async, [&] { indexer.scan(folderID, root); });
    // The result is kept and asserted further down, after the release. The future of std::async
    // joins its thread when destroyed, so an ASSERT that returned at this point would wait on the
    // very scan that hangs.
    const bool finished = scan.wait_for(60s) == std::future_status::ready;
    files->release(); // a scan that never ends fails the test rather than hang it
    scan.wait();
    ASSERT_TRUE(finished) << "the scan waited on the files that do not answer";

    // The files that did not answer are part of the count: the walk listed them, and a failed
    // probe does not take an item off the list.
    EXPECT_EQ(stages().back(), Stage::finished(5));
    const auto found = rows();
    ASSERT_EQ(found.size(), 5u);
    for (const char* good : {"Good One.mp4", "Good Two.ts"}) {
        EXPECT_EQ(found.at(good).probeStatus, "ok") << good;
    }
    for (const char* stuck : {"Stuck One.mp4", "Stuck Two.ts", "Stuck Three.mkv"}) {
        EXPECT_EQ(found.at(stuck).probeStatus, "failed") << stuck << ": tried again at the next scan";
        // One line for each file, so that a stuck share is named without the log being flooded by
        // it.
        EXPECT_EQ(lines(std::string(stuck) + " did not answer"), 1u) << stuck;
    }
    EXPECT_THAT(files->blockedPaths(),
                ::testing::UnorderedElementsAre(::testing::EndsWith("Stuck One.mp4"),
                                                ::testing::EndsWith("Stuck Two.ts"),
                                                ::testing::EndsWith("Stuck Three.mkv")))
        << "one thread a file, and no ffprobe given one";
}

// Uses the diff alone, with no probe after it, so the "pending" it sets stays visible. Files get
// rows at a fixed time and are marked probed; then each is changed in one way, and the second diff
// must pick out the three real changes and leave their ids, titles and old durations alone.
TEST_F(MediaIndexerTest, TheDiffMarksChangedFilesAndDropsVanishedOnesWithTheirStationEntries) {
    struct Case {
        std::string note;
        // Seconds added to the modification time. A difference of 1.0 still counts as the same
        // time and 1.5 does not, in either direction.
        double movedBy;
        std::string appended;
        bool probedAgain;
    };
    const std::vector<Case> cases{
        {"a second's drift is no change", 1.0, "", false},
        {"a second and a half is", 1.5, "", true},
        {"backwards too", -1.5, "", true},
        {"a new size is", 0.0, "more", true},
    };
    for (const Case& c : cases) {
        // The case's index, taken from its address in the vector, numbers the file: the first case
        // is clip-0.avi. This works because `c` is a reference into `cases` and not a copy.
        const std::string name = "clip-" + std::to_string(&c - cases.data()) + ".avi";
        writeFile(root / name);
        setModified(root / name, 1'700'000'000.0);
    }
    MediaIndexer::Walk walk = MediaIndexer::enumerateMediaFiles(root);
    manager.dbQueue()->write([&](Connection& db) {
        MediaIndexer::applyScanDiff(db, folderID, walk.files);
        // Has no WHERE, so it marks all rows. The duration and the title are values these files
        // could not have given themselves, so finding them later shows that the diff left them
        // alone.
        db.execute("UPDATE mediaItem SET probeStatus = 'ok', duration = 60, title = 'Kept'");
    });
    for (const Case& c : cases) {
        const std::string name = "clip-" + std::to_string(&c - cases.data()) + ".avi";
        setModified(root / name, 1'700'000'000.0 + c.movedBy);
        if (!c.appended.empty()) {
            std::ofstream(root / name, std::ios::app) << c.appended;
            // Appending moved the modification time to the present. Setting it back leaves the
            // size as the one difference.
            setModified(root / name, 1'700'000'000.0);
        }
    }
    walk = MediaIndexer::enumerateMediaFiles(root);
    const auto before = rows();
    const auto toProbe = manager.dbQueue()->write(
        [&](Connection& db) { return MediaIndexer::applyScanDiff(db, folderID, walk.files).toProbe; });
    const auto after = rows();
    for (const Case& c : cases) {
        const std::string name = "clip-" + std::to_string(&c - cases.data()) + ".avi";
        const auto& row = after.at(name);
        // An exact count also catches an item that is listed twice for probing.
        EXPECT_EQ(std::count(toProbe.begin(), toProbe.end(), *row.id), c.probedAgain ? 1 : 0) << c.note;
        EXPECT_EQ(row.probeStatus, c.probedAgain ? "pending" : "ok") << c.note;
        EXPECT_EQ(row.duration, 60.0) << c.note << ": probing writes the new values, the diff keeps the old";
        EXPECT_EQ(row.title, "Kept") << c.note;
        EXPECT_EQ(row.id, before.at(name).id) << c.note;
    }

    // A rename: the row and its station entry stay, under the new name.
    manager.dbQueue()->write([&](Connection& db) {
        StationRecord station;
        station.guideNumber = "101";
        station.name = "One";
        insertRecord(db, station);
        // clip-0.avi is used because its case left it "ok": the status after the rename then shows
        // whether the rename alone led to a new probe. The station has to be inserted first, as
        // the entry needs its id.
        StationItemRecord entry{std::nullopt, *station.id, *after.at("clip-0.avi").id, 0};
        insertRecord(db, entry);
    });
    std::filesystem::rename(root / "clip-0.avi", root / "renamed.avi");
    walk = MediaIndexer::enumerateMediaFiles(root);
    manager.dbQueue()->write([&](Connection& db) { MediaIndexer::applyScanDiff(db, folderID, walk.files); });
    const auto renamed = rows();
    EXPECT_FALSE(renamed.contains("clip-0.avi"));
    ASSERT_TRUE(renamed.contains("renamed.avi"));
    EXPECT_EQ(renamed.at("renamed.avi").probeStatus, "ok");
    EXPECT_EQ(renamed.at("renamed.avi").id, after.at("clip-0.avi").id);
    // Had the rename been taken for a deletion and a new file, the station would have lost its
    // entry or kept one for an id that is gone. The id compared above rules out the second.
    EXPECT_EQ(manager.dbQueue()->read([](Connection& db) {
        return db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM stationItem");
    }),
              1);
}

// No statement may bind or list more than SQLite allows: a first scan of a very large folder and
// its removal both work.
TEST_F(MediaIndexerTest, ADiffOfTensOfThousandsOfFilesInsertsAndDeletesThemAll) {
    // These files do not exist on disk: the diff works on the list it is given. 40,000 is above
    // the 32,766 parameters SQLite allows in a statement by default, so one statement with a
    // parameter for each file would fail.
    std::vector<MediaIndexer::FoundFile> files;
    for (int i = 0; i < 40'000; ++i) {
        files.push_back({"Season/" + std::to_string(i) + ".mkv", i, dateFromUnixSeconds(1'700'000'000)});
    }
    const auto ids = manager.dbQueue()->write(
        [&](Connection& db) { return MediaIndexer::applyScanDiff(db, folderID, files).toProbe; });
    EXPECT_EQ(ids.size(), files.size());
    // An empty list marks the files missing but deletes none; deletion is left to a diff that runs
    // once the grace period is over.
    manager.dbQueue()->write([&](Connection& db) { MediaIndexer::applyScanDiff(db, folderID, {}); });
    EXPECT_EQ(rows().size(), files.size()) << "missing, not yet gone";
    MediaIndexer::DiffRules later;
    // Moves the diff's own clock forward by the whole grace period in place of waiting for it, so
    // the items marked missing just above come due.
    later.now += MediaIndexer::defaultMissingGrace;
    manager.dbQueue()->write([&](Connection& db) { MediaIndexer::applyScanDiff(db, folderID, {}, later); });
    EXPECT_TRUE(rows().empty());
}

// What a walk cannot see is not taken for deleted: a missing root, a walk that hit a read error, an
// empty folder where items were. When the files are back, they keep their ids.
TEST_F(MediaIndexerTest, AScanNeverDeletesWhatItFailedToSee) {
    writeFile(root / "a.avi");
    writeFile(root / "sub" / "b.avi");
    // The walker reads these two switches by reference, so flipping them between scans changes
    // what the next walk returns. They are declared before the indexer and so outlive it.
    std::optional<std::string> injectedError;
    bool emptyWalk = false;
    MediaIndexer::Options options;
    options.walker = [&](const std::filesystem::path& at) {
        auto walk = MediaIndexer::enumerateMediaFiles(at);
        if (injectedError) {
            // Plays a folder that could not be read: its files are left out and the error says so.
            // A diff that took this list as complete would see sub/b.avi as gone.
            std::erase_if(walk.files, [](const auto& file) { return file.relativePath.starts_with("sub/"); });
            walk.error = injectedError;
        }
        if (emptyWalk) {
            walk.files.clear();
        }
        return walk;
    };
    auto indexer = makeIndexer(std::move(options));
    indexer->scan(folderID, root);
    const auto first = rows();
    ASSERT_EQ(first.size(), 2u);
    // Throws away the first scan's stages, so that the checks below look at the failing scan
    // alone.
    stages();

    injectedError = "sub: Input/output error";
    // A new file beside the unreadable folder: a walk with an error may still add what it saw, so
    // the count goes from two to three although the scan fails.
    writeFile(root / "c.avi");
    indexer->scan(folderID, root);
    auto seen = stages();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().kind, Stage::Kind::failed);
    EXPECT_THAT(seen.back().message, ::testing::HasSubstr("Input/output error"));
    EXPECT_EQ(rows().size(), 3u) << "the new file is recorded and nothing is removed";
    injectedError.reset();

    // An empty list without an error. Since the folder had items, the scan takes it for a share
    // that is not mounted or the like, and fails.
    emptyWalk = true;
    indexer->scan(folderID, root);
    seen = stages();
    EXPECT_EQ(seen.back().kind, Stage::Kind::failed);
    EXPECT_EQ(rows().size(), 3u);
    emptyWalk = false;

    const auto moved = dir / "Elsewhere";
    // The whole root goes, not just its content. This is the case that also marks the folder row
    // as stale, until a scan finds the root again.
    std::filesystem::rename(root, moved);
    indexer->scan(folderID, root);
    seen = stages();
    EXPECT_EQ(seen.back().kind, Stage::Kind::failed);
    EXPECT_EQ(rows().size(), 3u);
    // Reads the row anew at each call, so the same lambda serves before and after the root comes
    // back.
    const auto stale = [&] {
        return manager.dbQueue()->read(
            [&](Connection& db) { return fetchRecord<MediaFolderRecord>(db, folderID); });
    };
    EXPECT_TRUE(stale()->isStale);

    std::filesystem::rename(moved, root);
    indexer->scan(folderID, root);
    EXPECT_EQ(stages().back(), Stage::finished(3));
    EXPECT_FALSE(stale()->isStale);
    // Compares the ids from the first scan, so an item deleted and inserted again under the same
    // path would be noticed.
    for (const auto& [path, row] : first) {
        EXPECT_EQ(rows().at(path).id, row.id) << path;
    }
}

// Walk calls under which one call blocks until released, as on a share whose server went away:
// the listing of a directory, or the look at a path.
class HangingWalk final : public MediaIndexer::WalkCalls {
public:
    // A listing blocks in opendir and a look in lstat. The kind that was not chosen goes straight
    // to the real call.
    enum class Call { listing, look };

    HangingWalk(Call call, std::filesystem::path path)
        : call_(call)
        , path_(std::move(path)) {}

    // Blocks first and then makes the real call, so once released the walk gets true answers and
    // not an error.
    DIR* opendir(const char* path) override {
        if (call_ == Call::listing) {
            block(path);
        }
        return WalkCalls::opendir(path);
    }
    int lstat(const char* path, struct stat* info) override {
        if (call_ == Call::look) {
            block(path);
        }
        return WalkCalls::lstat(path, info);
    }

    // Nothing hangs until this is called, which lets a test first run a normal scan with the same
    // object.
    void hangFromNow() {
        std::lock_guard guard(lock_);
        hangs_ = true;
    }
    // The blocked call answers, and later ones too.
    void release() {
        {
            // The flag changes under the lock, so a call that is just about to wait cannot miss
            // it. The lock is let go before the notify, so the woken thread need not wait for it.
            std::lock_guard guard(lock_);
            hangs_ = false;
        }
        wake_.notify_all();
    }
    // Returns false after 60 seconds if no call has blocked, so the test can fail where it would
    // otherwise hang.
    bool waitForABlockedCall() {
        std::unique_lock guard(lock_);
        return wake_.wait_for(guard, 60s, [this] { return blocked_; });
    }

private:
    void block(const char* path) {
        std::unique_lock guard(lock_);
        // The whole path must match, so one directory or file hangs and the rest of the walk goes
        // on. The path given to the constructor has to be spelt as the walk spells it.
        if (!hangs_ || path != path_) {
            return;
        }
        blocked_ = true;
        // One condition variable serves both directions: it tells the test that a call is blocked,
        // and the blocked call that it may go on. That is why notify_all is used and each waiter
        // checks its own flag.
        wake_.notify_all();
        // The wait gives up the lock, so release() can take it. The predicate covers spurious
        // wake-ups, and the case where the release came before the wait.
        wake_.wait(guard, [this] { return !hangs_; });
        blocked_ = false;
    }

    const Call call_;
    const std::filesystem::path path_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool hangs_ = false;
    bool blocked_ = false;
};

// The item files' deadline, which the walk goes by, for one test.
struct WalkDeadline {
    explicit WalkDeadline(std::chrono::milliseconds deadline) {
        // Keeps the hang bound as it was and replaces the deadline alone. `before` is declared
        // below but is already set when this body runs.
        ItemFile::setLimits({deadline, before.hangBound});
    }
    // The limits belong to ItemFile as a whole and not to one indexer, so they are put back
    // however the test ends, also when an ASSERT returns early.
    ~WalkDeadline() { ItemFile::setLimits(before); }
    WalkDeadline(const WalkDeadline&) = delete;
    WalkDeadline& operator=(const WalkDeadline&) = delete;
    const ItemFile::Limits before = ItemFile::limits();
};

// A folder on a share that stops answering part-way through the walk: the scan gives up on the
// walk once no call has answered for the deadline, fails naming where, and keeps every item; once
// the share answers again, the next scan sees the whole folder.
TEST_F(MediaIndexerTest, AWalkThatStopsAnsweringEndsTheScanAndKeepsEveryItem) {
    struct Case {
        HangingWalk::Call call;
        // Relative to the folder's root. The same text must turn up in the failure message, which
        // says where the walk stopped.
        std::string path;
    };
    for (const Case& hang :
         {Case{HangingWalk::Call::listing, "Share"}, Case{HangingWalk::Call::look, "Share/b.avi"}}) {
        SCOPED_TRACE(hang.path);
        // Each round gets its own directory and folder row while the database stays the same, so
        // the items are read by folder id below: both rounds use the same relative paths.
        const TempDir place;
        const auto at = place / "Library";
        writeFile(at / "a.avi");
        writeFile(at / "Share" / "b.avi");
        writeFile(at / "Share" / "c.avi");
        const auto folder = addFolder(at);
        const auto calls = std::make_shared<HangingWalk>(hang.call, at / hang.path);
        const WalkDeadline deadline(1500ms);
        MediaIndexer::Options options;
        options.walkCalls = calls;
        // With no grace period, a file wrongly taken for missing would have no waiting time to
        // protect it, so the check that all items are kept is as strict as it can be.
        options.missingGrace = Seconds(0);
        auto indexer = makeIndexer(std::move(options));
        const auto itemsOf = [&] {
            std::map<std::string, MediaItemRecord> items;
            for (auto& row : manager.dbQueue()->read([&](Connection& db) {
                     return fetchRecords<MediaItemRecord>(db, "WHERE folderId = ?", folder);
                 })) {
                items.emplace(row.relativePath, row);
            }
            return items;
        };
        // A normal scan with the hang still off, to have three items that could be lost.
        indexer->scan(folder, at);
        EXPECT_EQ(stages().back(), Stage::finished(3));
        const auto before = itemsOf();
        ASSERT_EQ(before.size(), 3u);

        calls->hangFromNow();
        // Written before the scan that hangs, yet three items are expected after it: a walk that
        // was given up on adds nothing here, and d.avi comes in with the next scan, which finishes
        // with 4.
        writeFile(at / "d.avi");
        auto scan = std::async(std::launch::async, [&] { indexer->scan(folder, at); });
        const bool ended = scan.wait_for(60s) == std::future_status::ready;
        // Must come before the wait and before any ASSERT that could return, because both would
        // join the scan's thread.
        calls->release(); // a scan that never ends fails the test rather than hang it
        scan.wait();
        ASSERT_TRUE(ended) << "the scan waited on a walk that did not answer";
        const auto seen = stages();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().kind, Stage::Kind::failed);
        // The message names the path at which the walk stood still: "Share: did not answer" for
        // the listing, "Share/b.avi: did not answer" for the look.
        EXPECT_THAT(seen.back().message, ::testing::HasSubstr(hang.path + ": did not answer"));
        EXPECT_THAT(seen.back().message, ::testing::HasSubstr("no items were removed"));
        const auto kept = itemsOf();
        ASSERT_EQ(kept.size(), 3u);
        for (const auto& [path, row] : kept) {
            EXPECT_EQ(row.id, before.at(path).id) << path;
            EXPECT_FALSE(row.missingSince) << path << " is not missing: it was not seen";
        }

        indexer->scan(folder, at);
        EXPECT_EQ(stages().back(), Stage::finished(4));
        EXPECT_EQ(itemsOf().size(), 4u);
    }
}

// A stop does not wait for a walk that hangs, however long its deadline.
TEST_F(MediaIndexerTest, AStopDoesNotWaitForAWalkThatHangs) {
    writeFile(root / "Share" / "b.avi");
    const auto calls = std::make_shared<HangingWalk>(HangingWalk::Call::listing, root / "Share");
    // Far longer than the 60 seconds waited below, so a scan that ends in time was ended by the
    // stop and not by its deadline.
    const WalkDeadline deadline(10min);
    MediaIndexer::Options options;
    options.walkCalls = calls;
    auto indexer = makeIndexer(std::move(options));
    calls->hangFromNow();
    auto scan = std::async(std::launch::async, [&] { indexer->scan(folderID, root); });
    // Stops the indexer once the walk is really stuck; an earlier stop might end the scan before
    // it came to the hanging call and prove nothing.
    ASSERT_TRUE(calls->waitForABlockedCall());
    indexer->stop();
    const bool ended = scan.wait_for(60s) == std::future_status::ready;
    // Needed even when the scan has ended: the call it left behind stays blocked until it is
    // released.
    calls->release();
    scan.wait();
    EXPECT_TRUE(ended) << "the stop waited on the walk";
    // The walk did not finish, so nothing it may have seen was stored.
    EXPECT_TRUE(rows().empty());
}

TEST_F(MediaIndexerTest, AWalkSkipsLinksOutOfTheRootAndNamesThatAreNotUTF8) {
    writeFile(root / "inside.avi");
    writeFile(dir / "outside.avi");
    // Points to the directory that holds the root itself. A walk that followed it would come back
    // to the root through the link and list outside.avi on the way.
    std::filesystem::create_directory_symlink(dir.path(), root / "loop");
    std::filesystem::create_symlink(dir / "outside.avi", root / "out-link.avi");
    // Its target lies inside the root, so the link is listed under its own name beside the file it
    // points to.
    std::filesystem::create_symlink(root / "inside.avi", root / "in-link.avi");
    // The byte 0xFF does not occur in UTF-8. The escape ends at the hyphen, which is not a
    // hexadecimal digit.
    writeFile(root / std::string("bad-\xff-name.avi"));
    std::vector<std::string> found;
    for (const auto& file : MediaIndexer::enumerateMediaFiles(root).files) {
        found.push_back(file.relativePath);
    }
    // A directory is listed in no set order, so the names are sorted before they are compared.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"in-link.avi", "inside.avi"}));
}

// A scan asked for while the folder's scan runs is not dropped: the change it was asked for may
// have come after the walk.
TEST_F(MediaIndexerTest, ARescanAskedForDuringAScanRunsOnceAfterIt) {
    std::mutex gate;
    std::condition_variable opened;
    bool walking = false;
    bool released = false;
    int walks = 0;
    MediaIndexer::Options options;
    // Holds the first walk until the test lets it go. `released` stays true after that, so the
    // rescan's walk passes through without a second signal.
    options.walker = [&](const std::filesystem::path& at) {
        std::unique_lock guard(gate);
        ++walks;
        walking = true;
        opened.notify_all();
        opened.wait(guard, [&] { return released; });
        return MediaIndexer::enumerateMediaFiles(at);
    };
    auto indexer = makeIndexer(std::move(options));
    std::jthread first([&] { indexer->scan(folderID, root); });
    {
        std::unique_lock guard(gate);
        // Waits until the first walk has begun, so the two requests below are sure to fall into a
        // running scan.
        opened.wait(guard, [&] { return walking; });
    }
    writeFile(root / "late.avi");
    // If this call waited for the running scan the test would hang, as the gate is opened further
    // down on this same thread.
    indexer->scan(folderID, root); // returns at once
    indexer->scan(folderID, root); // and twice asked is once remembered
    {
        std::lock_guard guard(gate);
        released = true;
        opened.notify_all();
    }
    first.join();
    // Two walks are the first scan and one rescan for both requests: one would mean the requests
    // were dropped, three that each was queued. After the join no scan runs, so the counter is
    // read without the gate.
    EXPECT_EQ(walks, 2);
    EXPECT_TRUE(rows().contains("late.avi"));
    const auto seen = stages();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), Stage::enumerating()), 2);
}

// A report is due at each multiple of 25 and at the last item. With 25 items both fall together
// and give one report; with 26 there are two, 25 of 26 and 26 of 26.
TEST_F(MediaIndexerTest, ProbingReportsEveryTwentyFifthItemAndTheLast) {
    struct Case {
        int items;
        std::vector<Stage> expected;
    };
    const std::vector<Case> cases{
        {3, {Stage::probing(3, 3)}},
        {25, {Stage::probing(25, 25)}},
        {26, {Stage::probing(25, 26), Stage::probing(26, 26)}},
    };
    auto indexer = makeIndexer();
    for (const Case& c : cases) {
        std::vector<MediaIndexer::FoundFile> files;
        for (int i = 0; i < c.items; ++i) {
            // Names without files, as the reports are what counts here: a probe that fails moves
            // the count on like one that succeeds. The number of items leads the path, as in
            // "26/0.avi", so each case has new items and all its ids come back for probing.
            files.push_back({std::to_string(c.items) + "/" + std::to_string(i) + ".avi", 1, {}});
        }
        const auto ids = manager.dbQueue()->write(
            [&](Connection& db) { return MediaIndexer::applyScanDiff(db, folderID, files).toProbe; });
        // Calls the probe step without a scan, so neither the enumerating nor the finished stage
        // appears among the reports.
        indexer->probe(ids, folderID, root);
        EXPECT_EQ(stages(), c.expected) << c.items;
    }
    indexer->probe({}, folderID, root);
    EXPECT_TRUE(stages().empty());
}

// Artwork: films found without a picture are marked and passed by; episodes with older artwork
// are done again; a batch limit does not leave the rest waiting for another change.
TEST_F(MediaIndexerTest, ArtworkBackfillMarksWhatItCannotMakeAndWorksThroughEveryBatch) {
    for (int i = 0; i < 5; ++i) {
        writeFile(root / ("film-" + std::to_string(i) + ".avi"));
    }
    writeFile(root / "pending.avi");
    MediaIndexer::Options options;
    // Five items qualify, so the work takes three batches of 2, 2 and 1. Stopping after the first
    // batch would leave three of them untouched.
    options.artworkBatchSize = 2;
    auto indexer = makeIndexer(std::move(options));
    manager.dbQueue()->write([&](Connection& db) {
        MediaIndexer::applyScanDiff(db, folderID, MediaIndexer::enumerateMediaFiles(root).files);
        db.execute("UPDATE mediaItem SET probeStatus = 'ok' WHERE relativePath != 'pending.avi'");
        // Makes the last film an episode whose picture comes from an older artwork version, so it
        // qualifies although it already has a path.
        db.execute("UPDATE mediaItem SET showTitle = 'Show', seasonNumber = 1, episodeNumber = 1, "
                   "artworkPath = 'old.jpg', artworkVersion = 1 WHERE relativePath = 'film-4.avi'");
    });
    indexer->backfillArtwork(folderID, root);
    const auto after = rows();
    for (int i = 0; i < 4; ++i) {
        const auto& row = after.at("film-" + std::to_string(i) + ".avi");
        // The empty path means "looked and found nothing", whereas null means "not looked yet".
        // With the current version beside it, the item is passed by at the next pass.
        EXPECT_EQ(row.artworkPath, "") << i;
        EXPECT_EQ(row.artworkVersion, MediaIndexer::artworkVersion) << i;
    }
    EXPECT_EQ(after.at("film-4.avi").artworkPath, "old.jpg") << "an episode keeps the picture it had";
    EXPECT_EQ(after.at("film-4.avi").artworkVersion, MediaIndexer::artworkVersion);
    EXPECT_EQ(after.at("pending.avi").artworkPath, std::nullopt) << "only probed items";
}

// A picture the disk cannot take is not "no artwork": the items stay candidates, the log says once
// that the disk is full, and the first scan with room gives them their pictures.
TEST_F(MediaIndexerTest, ArtworkTheDiskCannotTakeWaitsForAScanWithRoom) {
    // Room for a few pictures beside the disk's reserve.
    const auto disk = SmallDisk::make(72 << 20);
    // Where a small disk cannot be mounted the test is skipped and not failed, as that says
    // nothing about the indexer.
    if (!disk) {
        GTEST_SKIP() << SmallDisk::cannotMount;
    }
    for (const char* name : {"one.mp4", "two.mp4", "three.mp4"}) {
        std::filesystem::copy_file(clip(), root / name);
    }
    // Just the pictures go to the small disk. The media files and the database lie elsewhere, so
    // probing and storing rows work while it is full.
    const auto artwork = disk->path() / "Artwork";
    std::filesystem::create_directories(artwork);
    auto indexer = makeIndexer({}, artwork);
    const LibraryLines said;

    disk->fill();
    indexer->scan(folderID, root);
    for (const auto& [path, row] : rows()) {
        EXPECT_EQ(row.probeStatus, "ok") << path;
        // Null and version 0 are the state of an item that was not looked at. The empty path would
        // mark it as having no artwork, and later scans would pass it by.
        EXPECT_EQ(row.artworkPath, std::nullopt) << path << ": still to be made";
        EXPECT_EQ(row.artworkVersion, 0) << path;
    }
    // A second scan on the still full disk. The line must be there once for both scans and all
    // three items.
    indexer->scan(folderID, root);
    EXPECT_EQ(said("The disk is full: artwork cannot be written to " + artwork.string()), 1u);

    disk->unfill();
    indexer->scan(folderID, root);
    for (const auto& [path, row] : rows()) {
        // The picture is named after the item's id. ASSERT is used because the next line reads the
        // path, which must not be null there.
        ASSERT_EQ(row.artworkPath, fmt::format("{}.jpg", *row.id)) << path;
        EXPECT_TRUE(std::filesystem::is_regular_file(artwork / *row.artworkPath)) << path;
        EXPECT_EQ(row.artworkVersion, MediaIndexer::artworkVersion) << path;
    }
    EXPECT_EQ(said("Artwork can be written to " + artwork.string() + " again"), 1u);
}

// A picture written before the disk filled says nothing of the disk since: artwork "can be written
// again" only once a look that began after the refusal has written one.
TEST_F(MediaIndexerTest, OnlyALookBegunAfterTheRefusalSaysArtworkCanBeWrittenAgain) {
    const auto disk = SmallDisk::make(72 << 20);
    if (!disk) {
        GTEST_SKIP() << SmallDisk::cannotMount;
    }
    const auto artwork = disk->path() / "Artwork";
    std::filesystem::create_directories(artwork);
    const auto otherRoot = dir / "Other";
    // A second folder gives the later looks an item of their own while the early look is still
    // busy with the first folder's.
    const auto otherID = addFolder(otherRoot);
    std::filesystem::copy_file(clip(), root / "early.mp4");
    std::filesystem::copy_file(clip(), otherRoot / "late.mp4");
    addProbedRows(folderID, root);
    addProbedRows(otherID, otherRoot);
    // Taken now, because the writer below will hold the database while the loop waits for the
    // picture with this name.
    const auto early = *rows().at("early.mp4").id;
    auto indexer = makeIndexer({}, artwork);
    const LibraryLines said;

    // The early look writes its picture while there is room; storing it waits for the database.
    std::latch holding(1);
    std::promise<void> release;
    // Occupies the database's write queue until released. The latch tells the test that the write
    // has begun, so the early look cannot store its row first.
    std::jthread writer([&] {
        manager.dbQueue()->write([&](Connection&) {
            holding.count_down();
            release.get_future().wait();
        });
    });
    holding.wait();
    std::jthread earlyLook([&] { indexer->backfillArtwork(folderID, root); });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The picture is written before the row, so the file appearing shows that the early look is
    // past the disk and waits for the database.
    while (!std::filesystem::exists(artwork / fmt::format("{}.jpg", early)) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(artwork / fmt::format("{}.jpg", early)));

    disk->fill();
    // Has to return while the writer still holds the database: the picture is refused, so there is
    // nothing to store.
    indexer->backfillArtwork(otherID, otherRoot);
    EXPECT_EQ(said("The disk is full: artwork cannot be written to " + artwork.string()), 1u);
    // The order matters: the release ends the writer, and then the early look can store its row.
    // That success comes after the refusal, but its picture was written before it.
    release.set_value();
    writer.join();
    earlyLook.join();
    EXPECT_EQ(rows().at("early.mp4").artworkPath, fmt::format("{}.jpg", early));
    // Any line with "again" would be the notice that artwork can be written, which the early
    // picture must not set off.
    EXPECT_EQ(said("again"), 0u) << "the disk is still full";

    disk->unfill();
    // The refused item was left as a candidate, so the same call now makes its picture, and this
    // look did begin after the refusal.
    indexer->backfillArtwork(otherID, otherRoot);
    EXPECT_TRUE(rows().at("late.mp4").artworkPath.has_value());
    EXPECT_EQ(said("Artwork can be written to " + artwork.string() + " again"), 1u);
}

// A temporary folder without room for ffmpeg's frame grab is named as the folder that is full, not
// the artwork folder, and its items wait for a scan with room.
TEST_F(MediaIndexerTest, AFullTemporaryFolderIsNamedNotTheArtworkFolder) {
    const auto disk = SmallDisk::make(4 << 20);
    if (!disk) {
        GTEST_SKIP() << SmallDisk::cannotMount;
    }
    // Neither a picture nor a frame the media reader can decode: only ffmpeg could grab one.
    writeFile(root / "film.mkv");
    addProbedRows(folderID, root);
    const auto ffmpeg = dir / "ffmpeg";
    writeFile(ffmpeg, "#!/bin/sh\nexit 1\n");
    std::filesystem::permissions(ffmpeg, std::filesystem::perms::owner_all);
    // On the roomy disk, so a complaint about this folder would blame the wrong one.
    const auto artwork = dir / "Artwork";
    MediaIndexer indexer(manager.dbQueue(), artwork, [&] {
        return MediaIndexer::Tools{std::nullopt, ffmpeg};
    });
    const LibraryLines said;
    const char* previous = std::getenv("TMPDIR");
    // The text is copied because setenv may make the pointer from getenv invalid. The pointer
    // itself is still compared with null later, to tell an unset variable from an empty one.
    const std::string kept = previous != nullptr ? previous : "";
    ::setenv("TMPDIR", disk->path().c_str(), 1);
    disk->fill();
    indexer.backfillArtwork(folderID, root);
    // The environment belongs to the whole process, so it is put back before the checks; otherwise
    // later tests would use the small disk as well.
    if (previous != nullptr) {
        ::setenv("TMPDIR", kept.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(said("The disk is full: frames for artwork cannot be written to the temporary folder " +
                   disk->path().string()),
              1u);
    EXPECT_EQ(said("artwork cannot be written to " + artwork.string()), 0u);
    EXPECT_EQ(rows().at("film.mkv").artworkPath, std::nullopt) << "still to be made";
}

TEST_F(MediaIndexerTest, AReprobeHealsStaleItemsOfFoldersWithARootOnly) {
    std::filesystem::copy_file(clip(), root / "old.mp4");
    auto indexer = makeIndexer();
    manager.dbQueue()->write([&](Connection& db) {
        MediaIndexer::applyScanDiff(db, folderID, MediaIndexer::enumerateMediaFiles(root).files);
        // Marks the item as probed well but by an older prober, so its version is the one reason
        // to probe it again.
        db.execute("UPDATE mediaItem SET probeStatus = 'ok', proberVersion = 2");
    });
    // The callback gives the root for a folder id. With no root the files cannot be reached, so
    // the item keeps its old version and results, and no stage is reported.
    indexer->reprobeStale([](std::int64_t) { return std::nullopt; });
    EXPECT_TRUE(stages().empty());
    EXPECT_EQ(rows().at("old.mp4").proberVersion, 2);

    indexer->reprobeStale(
        [&](std::int64_t id) { return id == folderID ? std::optional(root) : std::nullopt; });
    // A probing stage alone: a reprobe works from the rows and does not walk the folder.
    EXPECT_EQ(stages(), (std::vector<Stage>{Stage::probing(1, 1)}));
    const auto healed = rows().at("old.mp4");
    EXPECT_EQ(healed.proberVersion, MediaIndexer::proberVersion);
    EXPECT_EQ(healed.probeStatus, "ok");
    EXPECT_EQ(healed.title, "old");
}

TEST_F(MediaIndexerTest, EndingASubscriptionStopsItsReportsOnly) {
    auto indexer = makeIndexer();
    std::vector<ScanProgress> second;
    {
        auto other = indexer->progressStream([&](const ScanProgress& report) { second.push_back(report); });
        indexer->scan(folderID, root);
    }
    indexer->scan(folderID, root);
    // The folder is empty, so a scan reports two stages, enumerating and finished. The inner
    // subscription saw one scan and has 2; the fixture's saw both and has 4.
    EXPECT_EQ(second.size(), 2u);
    EXPECT_EQ(stages().size(), 4u);
}

// ---- Files that move, vanish for a while or change under the same name

class MediaIndexerKeepsTest : public MediaIndexerTest {
protected:
    // The items as probed and given artwork, on station 101 in this order.
    void probedOnAStation(const std::vector<std::string>& paths) {
        const auto found = rows();
        manager.dbQueue()->write([&](Connection& db) {
            // Has no WHERE, so all items are marked and not just those named in `paths`. The
            // picture is named after the id, so a test can tell whether it stayed with its item.
            db.execute("UPDATE mediaItem SET probeStatus = 'ok', proberVersion = 3, duration = 60, "
                       "videoCodec = 'h264', artworkPath = id || '.jpg', artworkVersion = 2");
            StationRecord station;
            station.guideNumber = "101";
            station.name = "One";
            insertRecord(db, station);
            // The position in `paths` becomes the sort order, which is the order stationEntries()
            // reads back.
            for (std::size_t i = 0; i < paths.size(); ++i) {
                StationItemRecord entry{std::nullopt, *station.id, *found.at(paths[i]).id,
                                        static_cast<std::int64_t>(i)};
                insertRecord(db, entry);
            }
        });
    }

    // Item ids in playing order, so one comparison shows a lost, doubled, replaced or reordered
    // entry.
    std::vector<std::int64_t> stationEntries() {
        return manager.dbQueue()->read([](Connection& db) {
            return db.fetchColumn<std::int64_t>("SELECT mediaItemId FROM stationItem ORDER BY sortOrder");
        });
    }

    // Walks the root and applies the result without probing, so the statuses the diff sets can be
    // read. The walk is done before the write begins.
    MediaIndexer::Diff diff(MediaIndexer::DiffRules rules = {}) {
        const auto walk = MediaIndexer::enumerateMediaFiles(root);
        return manager.dbQueue()->write(
            [&](Connection& db) { return MediaIndexer::applyScanDiff(db, folderID, walk.files, rules); });
    }
};

// A rename, a move to another season, a hard link and a swap under the same name: the item stays
// the same row with the same station entries, artwork and probe results; only its path and title
// follow the file. A swapped file is probed anew even with the same size and time.
TEST_F(MediaIndexerKeepsTest, RenamesAndMovesKeepTheItemAndItsStationEntries) {
    writeFile(root / "Am\u00e9lie (2001).mkv", "film");
    writeFile(root / "Show/Season 1/Show S01E01.mkv", "episode one");
    writeFile(root / "Show/Season 1/Show S01E02.mkv", "episode two");
    diff();
    const std::vector<std::string> paths{"Am\u00e9lie (2001).mkv", "Show/Season 1/Show S01E01.mkv",
                                         "Show/Season 1/Show S01E02.mkv"};
    probedOnAStation(paths);
    const auto before = rows();
    const std::vector<std::int64_t> entries{*before.at(paths[0]).id, *before.at(paths[1]).id,
                                            *before.at(paths[2]).id};
    ASSERT_EQ(stationEntries(), entries);

    // The steps build on each other: `from` is the path the item has after the steps before it,
    // not always its first one. The last step starts from the name the first one gave.
    struct Step {
        std::string note;
        std::function<void()> change;
        std::string from;
        std::string to;
        Parsed title;
        bool probedAgain;
    };
    // Builds the expected title of an episode, which has no year.
    const auto episode = [](std::string title, std::string show, std::int64_t season, std::int64_t number) {
        return Parsed{std::move(title), std::move(show), season, number, std::nullopt};
    };
    const std::vector<Step> steps{
        {"a rename", [&] { std::filesystem::rename(root / paths[0], root / "Amelie (2001).mkv"); }, paths[0],
         "Amelie (2001).mkv", Parsed{"Amelie", std::nullopt, std::nullopt, std::nullopt, 2001}, false},
        {"a move to another season under a new name",
         [&] {
             std::filesystem::create_directories(root / "Show/Season 2");
             std::filesystem::rename(root / paths[2], root / "Show/Season 2/Show S02E01.mkv");
         },
         paths[2], "Show/Season 2/Show S02E01.mkv", episode("Show S02E01", "Show", 2, 1), false},
        {"a hard link made, then the first name removed",
         [&] {
             // Both names stand for the same file, so when the first is removed the diff finds a
             // known file under a new name. The expected show is "Pilot", which is taken from the
             // file name and not from the folder "Show".
             std::filesystem::create_hard_link(root / paths[1], root / "Show/Pilot S01E01.mkv");
             std::filesystem::remove(root / paths[1]);
         },
         paths[1], "Show/Pilot S01E01.mkv", episode("Pilot S01E01", "Pilot", 1, 1), false},
        {"another file of the same size and time under the same name",
         [&] {
             const auto path = root / "Amelie (2001).mkv";
             struct stat info {};
             ASSERT_EQ(::stat(path.c_str(), &info), 0);
             // "FILM" is as long as "film", so the size does not change. The new file is made
             // under another name while the old one still exists, so the two are different files
             // with different inodes.
             writeFile(root / "incoming.tmp", "FILM");
             std::filesystem::rename(root / "incoming.tmp", path);
             // Puts the old file's time on the new one. Going through a double can lose a fraction
             // of a microsecond, far below the second that the diff lets pass.
             setModified(path, static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9);
         },
         "Amelie (2001).mkv", "Amelie (2001).mkv",
         Parsed{"Amelie", std::nullopt, std::nullopt, std::nullopt, 2001}, true},
    };
    for (const Step& step : steps) {
        const auto id = rows().at(step.from).id;
        step.change();
        const auto toProbe = diff().toProbe;
        const auto now = rows();
        ASSERT_TRUE(now.contains(step.to)) << step.note;
        // The last step keeps its path, so the old name may be gone only where the two names
        // differ.
        EXPECT_TRUE(step.from == step.to || !now.contains(step.from)) << step.note;
        const MediaItemRecord& row = now.at(step.to);
        EXPECT_EQ(row.id, id) << step.note;
        // Title, show, season, episode and year are read anew from the new name, while the artwork
        // and the duration checked below stay with the row.
        EXPECT_EQ(Parsed({row.title, row.showTitle, row.seasonNumber, row.episodeNumber, row.year}),
                  step.title)
            << step.note;
        EXPECT_EQ(row.artworkPath, fmt::format("{}.jpg", *id)) << step.note;
        EXPECT_EQ(row.duration, 60.0) << step.note;
        EXPECT_EQ(row.probeStatus, step.probedAgain ? "pending" : "ok") << step.note;
        // Compares the whole list, so a step may neither miss its item nor send another one to be
        // probed.
        EXPECT_EQ(toProbe, step.probedAgain ? std::vector<std::int64_t>{*id} : std::vector<std::int64_t>{})
            << step.note;
        EXPECT_EQ(row.missingSince, std::nullopt) << step.note;
        EXPECT_EQ(now.size(), 3u) << step.note;
        EXPECT_EQ(stationEntries(), entries) << step.note;
    }

    // A link to a file that is still there is a file of its own.
    std::filesystem::create_hard_link(root / "Show/Pilot S01E01.mkv", root / "Pilot again.mkv");
    const auto toProbe = diff().toProbe;
    ASSERT_TRUE(rows().contains("Pilot again.mkv"));
    // The new link gets a row and a probe of its own, as the first name still exists and keeps the
    // old row.
    EXPECT_THAT(toProbe, ::testing::Contains(*rows().at("Pilot again.mkv").id));
    EXPECT_THAT(toProbe, ::testing::Not(::testing::Contains(entries[1])));
    EXPECT_EQ(rows().size(), 4u);
    EXPECT_EQ(rows().at("Show/Pilot S01E01.mkv").id, entries[1]);
    EXPECT_EQ(stationEntries(), entries);
}

// A sub-folder taken away and brought back keeps its items; one that stays away past the grace
// period loses them, with their artwork. The time a file went missing survives a restart.
TEST_F(MediaIndexerKeepsTest, AFolderAwayForAWhileKeepsItsItemsUntilTheGraceEnds) {
    writeFile(root / "Show Name/Show Name S01E01.mkv", "one");
    writeFile(root / "Show Name/Show Name S01E02.mkv", "two");
    // Stays in place throughout: if it went too, the walk would be empty and the scan would fail,
    // and the grace period would not be put to the test.
    writeFile(root / "Film (1999).mkv", "film");
    // Atomic, so the test can move the clock forward while the indexer reads it from whatever
    // thread it likes.
    std::atomic<double> clockSeconds{1'800'000'000.0};
    // Makes new options at each call because they are moved into the indexer, and the restart
    // needs a second set with the same clock.
    const auto options = [&] {
        MediaIndexer::Options options;
        options.clock = [&] { return dateFromUnixSeconds(clockSeconds.load()); };
        return options;
    };
    auto indexer = makeIndexer(options());
    indexer->scan(folderID, root);
    const std::vector<std::string> paths{"Show Name/Show Name S01E01.mkv", "Show Name/Show Name S01E02.mkv",
                                         "Film (1999).mkv"};
    probedOnAStation(paths);
    const auto before = rows();
    std::filesystem::create_directories(dir / "Artwork");
    // The rows name pictures that no extractor made, so files are put there to see whether and
    // when they are deleted.
    for (const auto& [path, row] : before) {
        writeFile(dir / "Artwork" / *row.artworkPath, "jpeg");
    }
    const auto entries = stationEntries();
    ASSERT_EQ(entries.size(), 3u);
    // Outside the root but inside the same temporary directory, so the move is a plain rename and
    // the files stay the same files.
    const auto away = dir / "Away";

    struct Step {
        std::string note;
        double advance;
        bool folderAway;
        bool restart;
        bool kept;
        std::optional<double> missingSince;
    };
    const double t0 = clockSeconds;
    // The grace period here is 3600 seconds. The folder goes at t0, comes back at t0+1801 and goes
    // again at t0+1811, which starts the count anew. At t0+5410 it has been away 3599 seconds and
    // is kept; at t0+5411 it is 3600 and the items go.
    const std::vector<Step> steps{
        {"moved out", 0, true, false, true, t0},
        {"still out, half the grace later, after a restart", 1800, true, true, true, t0},
        {"back before the grace ends", 1, false, false, true, std::nullopt},
        {"out again", 10, true, false, true, t0 + 1811},
        {"out one second short of the grace", 3599, true, false, true, t0 + 1811},
        {"out for the grace period", 1, true, false, false, std::nullopt},
    };
    for (const Step& step : steps) {
        clockSeconds = clockSeconds + step.advance;
        const bool isAway = std::filesystem::exists(away);
        if (step.folderAway && !isAway) {
            std::filesystem::rename(root / "Show Name", away);
        } else if (!step.folderAway && isAway) {
            std::filesystem::rename(away, root / "Show Name");
        }
        if (step.restart) {
            // A new indexer on the same database, so the time the files went missing can come from
            // nowhere but their rows.
            indexer = makeIndexer(options());
        }
        indexer->scan(folderID, root);
        EXPECT_EQ(stages().back().kind, Stage::Kind::finished) << step.note;
        const auto now = rows();
        EXPECT_EQ(now.at("Film (1999).mkv").missingSince, std::nullopt) << step.note;
        for (std::size_t i = 0; i < 2; ++i) {
            const auto artwork = dir / "Artwork" / *before.at(paths[i]).artworkPath;
            if (!step.kept) {
                EXPECT_FALSE(now.contains(paths[i])) << step.note;
                EXPECT_FALSE(std::filesystem::exists(artwork)) << step.note;
                continue;
            }
            ASSERT_TRUE(now.contains(paths[i])) << step.note;
            const auto& row = now.at(paths[i]);
            EXPECT_EQ(row.id, before.at(paths[i]).id) << step.note;
            EXPECT_EQ(row.probeStatus, "ok") << step.note << ": its slot plays slate, it stays scheduled";
            EXPECT_EQ(row.missingSince ? std::optional(unixSeconds(*row.missingSince)) : std::nullopt,
                      step.missingSince)
                << step.note;
            EXPECT_TRUE(std::filesystem::exists(artwork)) << step.note;
        }
        // Once the two episodes are deleted their station entries go with them, and the film's
        // entry is what remains.
        EXPECT_EQ(stationEntries(), step.kept ? entries : std::vector<std::int64_t>{entries[2]}) << step.note;
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "Artwork" / *before.at(paths[2]).artworkPath));
}

// Removing the folder takes its items' pictures with it at the next sweep; pictures that some item
// names stay, and so do files the extractor never makes. The temporary files of picture writes
// that broke off go as soon as an indexer starts.
TEST_F(MediaIndexerKeepsTest, ASweepRemovesOnlyArtworkNoItemNames) {
    writeFile(root / "a.mkv", "a");
    writeFile(root / "b.mkv", "b");
    diff();
    // Names a.mkv for the station, but both items get a picture path with their own id; b's is
    // replaced by a series picture below. That leaves b's own picture without an item that names
    // it.
    probedOnAStation({"a.mkv"});
    const std::string series = "series-0123456789abcdef0123.jpg";
    const std::string unusedSeries = "series-fedcba9876543210fedc.jpg";
    const auto a = *rows().at("a.mkv").id;
    const auto b = *rows().at("b.mkv").id;
    manager.dbQueue()->write([&](Connection& db) {
        db.execute(fmt::format("UPDATE mediaItem SET artworkPath = '{}' WHERE id = {}", series, b));
    });
    const auto art = dir / "Artwork";
    // Two of these are named by items. The others each miss the form of an artwork file in one
    // point: no id, a different ending, a series name that is too short, no leading dot, no random
    // part, or 15 hexadecimal digits where 16 belong.
    const std::vector<std::string> kept{fmt::format("{}.jpg", a),
                                        series,
                                        "poster.jpg",
                                        "notes.txt",
                                        "12.jpg.part",
                                        "series-short.jpg",
                                        ".12.jpg.tmp",
                                        "12.jpg.0123456789abcdef.tmp",
                                        ".poster.jpg.0123456789abcdef.tmp",
                                        ".12.jpg.0123456789abcde.tmp"};
    // Well-formed names that no item uses, and two temporary files in the full form: a dot, the
    // picture's name, 16 hexadecimal digits and .tmp. The last one goes although the series
    // picture it was meant for is in use.
    const std::vector<std::string> gone{fmt::format("{}.jpg", b), "99999.jpg", unusedSeries,
                                        ".1258.jpg.00ff00ff00ff00ff.tmp",
                                        "." + series + ".fedcba9876543210.tmp"};
    for (const auto& name : kept) {
        writeFile(art / name, "x");
    }
    for (const auto& name : gone) {
        writeFile(art / name, "x");
    }
    // Made after the files are in place, because the temporary ones are cleared when an indexer
    // starts and not by the sweep.
    auto indexer = makeIndexer();
    indexer->removeUnusedArtwork();
    for (const auto& name : kept) {
        EXPECT_TRUE(std::filesystem::exists(art / name)) << name;
    }
    for (const auto& name : gone) {
        EXPECT_FALSE(std::filesystem::exists(art / name)) << name;
    }

    // Deleting the folder takes its items along, so neither picture is named any more. The files
    // are still there until the next sweep.
    manager.dbQueue()->write([&](Connection& db) { deleteRecord<MediaFolderRecord>(db, folderID); });
    indexer->removeUnusedArtwork();
    EXPECT_FALSE(std::filesystem::exists(art / fmt::format("{}.jpg", a)));
    EXPECT_FALSE(std::filesystem::exists(art / series));
    EXPECT_TRUE(std::filesystem::exists(art / "poster.jpg"));
}

// A file that failed to probe is tried again by every scan until a probe succeeds, even when
// nothing about it changed: its failure may have passed.
TEST_F(MediaIndexerTest, AFailedFileIsProbedAgainAtEveryScanUntilItsProbeSucceeds) {
    // Two ways to fail: a file with no bytes at all and one whose content does not fit its
    // extension.
    writeFile(root / "empty.mp4", "");
    writeFile(root / "corrupt.mkv", "not a matroska file");
    auto indexer = makeIndexer();
    indexer->scan(folderID, root);
    EXPECT_EQ(stages(), (std::vector<Stage>{Stage::enumerating(), Stage::probing(2, 2), Stage::finished(2)}));
    // Two more rounds, to show that the retry is not used up after the first.
    for (int round = 0; round < 2; ++round) {
        indexer->scan(folderID, root);
        EXPECT_EQ(stages(),
                  (std::vector<Stage>{Stage::enumerating(), Stage::probing(2, 2), Stage::finished(2)}))
            << round;
    }
}

// A file read while it was not yet whole (a share that gave zeros, a download that had claimed
// its size) comes right with the same size, time and inode; the next scan finds its programme.
TEST_F(MediaIndexerTest, AFileWhoseProbeFailedForAPassingCauseIsFoundByTheNextScan) {
    const auto size = std::filesystem::file_size(clip());
    const auto path = root / "late.mp4";
    // As many zeros as the clip has bytes, so that the real content can later take their place
    // without changing the size.
    writeFile(path, std::string(size, '\0'));
    setModified(path, 1'700'000'000.0);
    const auto inodeOf = [&] {
        struct stat info {};
        EXPECT_EQ(stat(path.c_str(), &info), 0);
        return info.st_ino;
    };
    const auto inode = inodeOf();
    auto indexer = makeIndexer();
    indexer->scan(folderID, root);
    ASSERT_EQ(rows().at("late.mp4").probeStatus, "failed");

    std::ifstream whole(clip(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
    // Opened for reading and writing, the existing file is overwritten in place and keeps its
    // inode.
    std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << bytes;
    // Writing moved the modification time, so it is set back. With the inode and size checked
    // below, nothing the diff compares has changed, and the failed status is what brings the file
    // up for a probe.
    setModified(path, 1'700'000'000.0);
    ASSERT_EQ(inodeOf(), inode);
    ASSERT_EQ(std::filesystem::file_size(path), size);

    indexer->scan(folderID, root);
    const auto row = rows().at("late.mp4");
    EXPECT_EQ(row.probeStatus, "ok");
    // The codec and the length are the clip's own, so the second probe really read the new
    // content.
    EXPECT_EQ(row.videoCodec, "h264");
    ASSERT_TRUE(row.duration);
    EXPECT_NEAR(*row.duration, 2.0, 0.1);
}

} // namespace
