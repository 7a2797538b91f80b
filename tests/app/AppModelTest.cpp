/*
 * Builds the application model on temporary data folders and checks what it publishes through its
 * observed properties, the shared activity log, its HTTP port and the database file. A typical
 * test first writes settings and rows with a DatabaseManager of its own, then constructs the model
 * on a PumpedExecutor, so that the model finds them as if left by an earlier run. Operations
 * report their end through a callback; the test passes one that sets a flag and calls runUntil
 * until the flag or a published value is there. That callback means the attempt is over, not that
 * it succeeded, so success is read from the properties afterwards. The activity log is one
 * instance for the whole process, so tests look at its newest entry or search it by message.
 */
#include "app/model/AppModel.h"

#include "core/database/DatabaseManager.h"
#include "core/database/LibraryStore.h"
#include "core/database/RemoteSourceRecords.h"
#include "core/database/SettingsStore.h"
#include "core/database/UserRecords.h"
#include "core/library/BookmarkStore.h"
#include "core/tuner/HTTPServer.h"
#include "core/tuner/TunerHTTPServer.h"
#include "tests/sources/FakeHDHomeRun.h"
#include "tests/support/FixtureHTTPServer.h"
#include "tests/support/HTTPClient.h"
#include "tests/support/PumpedExecutor.h"
#include "tests/support/SharedClip.h"
#include "tests/support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

using namespace ondaro;
using namespace ondaro::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The one way around the model's operations, for values that no operation sets.
struct ondaro::AppModel::TestAccess {
    // T is deduced from the property. A braced list such as {a, b, c} takes no part in the
    // deduction and is converted to the property's type, so callers need not spell out the vector.
    template <typename T>
    static void set(Observed<T, AppModel>& property, T value) {
        // This changes the published value alone. Nothing is stored in the database, so a later
        // reload may replace what a test put here.
        property.set(std::move(value));
    }
};

namespace {

// Turns off UDP discovery in the stored settings. Call it before the model is constructed on the
// same folder, so that start-up finds the setting. The callers pass a folder that nothing has made
// yet, so opening the database here is also what brings it into being. The manager is local and is
// gone before the model opens the same file.
void disableDiscovery(const std::filesystem::path& data) {
    DatabaseManager manager(data / "db.sqlite");
    SettingsStore store(manager.dbQueue());
    // Load, change one field and save, so that the other settings keep their stored or default
    // values.
    auto settings = store.load();
    settings.udpDiscoveryEnabled = false;
    store.save(settings);
}

} // namespace

TEST(ActivityLog, KeepsTheNewestTwoHundredLines) {
    ActivityLog log;
    for (int i = 0; i < 201; ++i) {
        log.log(ActivityLog::Kind::scan, "line " + std::to_string(i));
    }
    ASSERT_EQ(log.entries().size(), 200u);
    EXPECT_EQ(log.entries().front().message, "line 200");
    EXPECT_EQ(log.entries().back().message, "line 1");
    log.log(ActivityLog::Kind::tune, "again");
    log.log(ActivityLog::Kind::tune, "again");
    EXPECT_EQ(log.entries().size(), 200u);
    EXPECT_EQ(log.entries().back().message, "line 3");
    // The two entries carry the same kind and text, so the id is what tells them apart.
    EXPECT_NE(log.entries()[0].id, log.entries()[1].id);
    // The pattern is that of a random (version 4) UUID in upper case: the third group begins with
    // 4 and the fourth with 8, 9, A or B.
    EXPECT_THAT(
        log.entries()[0].id,
        ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
}

// Goes from text to kind and back for each pair, so a change to a kind's text shows up here. The
// flag beside the text says whether the kind is emphasized, which holds for TUNE and ERROR alone.
TEST(ActivityLog, KindsAndTheirTexts) {
    const std::vector<std::pair<std::string, bool>> kinds{
        {"TUNE", true},    {"END", false},    {"SCHEDULE", false}, {"SCAN", false},
        {"SOURCE", false}, {"SERVER", false}, {"ERROR", true}};
    for (const auto& [raw, emphasized] : kinds) {
        const auto kind = ActivityLog::kindFromRaw(raw);
        ASSERT_TRUE(kind) << raw;
        EXPECT_EQ(ActivityLog::rawValue(*kind), raw);
        EXPECT_EQ(ActivityLog::isEmphasized(*kind), emphasized) << raw;
    }
    // The lookup is case-sensitive, and a text that matches no kind gives an empty optional
    // instead of a default kind.
    EXPECT_FALSE(ActivityLog::kindFromRaw("tune"));
    EXPECT_FALSE(ActivityLog::kindFromRaw(""));
}

// Follows one model through start, stop and a second start, asking the real port over HTTP at each
// stage instead of relying on the published flag alone.
TEST(AppModel, FreshDataFolderIsCreatedAndServed) {
    TempDir dir;
    const auto data = dir / "fresh/Ondaro";
    disableDiscovery(data);
    PumpedExecutor main;
    AppModelOptions options{data, freeTCPPort(), 65001};
    AppModel model(main, options);
    // Both picture folders are there as soon as the constructor returns, before start is called.
    EXPECT_TRUE(std::filesystem::is_directory(data / "Logos"));
    EXPECT_TRUE(std::filesystem::is_directory(data / "Artwork"));
    EXPECT_FALSE(model.isDegraded());
    // Before start the status says "Not started" even though discovery is switched off in the
    // settings. It turns to "Disabled" only when start has looked at them.
    EXPECT_EQ(model.discoveryStatus.get(), "Not started");
    // The ffmpeg shown is the one the tuner uses.
    EXPECT_EQ(model.ffmpegResolved.get(), model.ffmpegBox().value());
    // Compared with the locator's own answer for no configured path, so the check does not depend
    // on where, or whether, ffmpeg is installed on the machine.
    EXPECT_EQ(model.ffmpegResolved.get(), FFmpegLocator::resolve(std::nullopt));

    bool started = false;
    model.start([&] { started = true; });
    ASSERT_TRUE(main.runUntil([&] { return started; }));
    EXPECT_TRUE(model.serverRunning.get());
    EXPECT_EQ(model.discoveryStatus.get(), "Disabled");
    // The newest entry is at the front, so the last thing that start logged must be this line.
    EXPECT_THAT(ActivityLog::shared().entries().front().message,
                ::testing::Eq("Tuner serving on port " + std::to_string(*options.portOverride)));
    // With no stations the lineup is an empty JSON array, not an error or an empty body.
    EXPECT_EQ(httpRequest(*options.portOverride, "GET", "/lineup.json")->body, "[]");

    bool stopped = false;
    model.stopServer([&] { stopped = true; });
    ASSERT_TRUE(main.runUntil([&] { return stopped; }));
    EXPECT_FALSE(model.serverRunning.get());
    EXPECT_EQ(model.discoveryStatus.get(), "Stopped");
    // With nothing listening the request gives no response object at all, which is why the result
    // itself is tested and not a status code.
    EXPECT_FALSE(httpRequest(*options.portOverride, "GET", "/lineup.json", 1s));

    // Start again on another port: the new port is used.
    const auto second = freeTCPPort();
    // The port override passed at construction served the first start. A port set in the settings
    // since then decides the second one.
    auto settings = model.settings.get();
    settings.httpPort = second;
    AppModel::TestAccess::set(model.settings, settings);
    started = false;
    model.startServer([&] { started = true; });
    ASSERT_TRUE(main.runUntil([&] { return started; }));
    EXPECT_EQ(httpRequest(second, "GET", "/lineup_status.json")->status, 200);
}

// Start-up reads the users, with each one's five latest watches and devices; a read that fails
// leaves all three empty.
TEST(AppModel, StartUpReadsTheUsers) {
    TempDir dir;
    const auto data = dir / "Ondaro";
    disableDiscovery(data);
    DatabaseManager manager(data / "db.sqlite");
    std::int64_t ann = 0;
    std::int64_t bob = 0;
    // insertRecord fills in the id of the record it is given, which is why the records are not
    // const and their ids can be read right after the insert.
    manager.dbQueue()->write([&](Connection& db) {
        // Made in this order, a second apart.
        UserRecord first{std::nullopt, "ann", "Ann", "owner", "a", std::nullopt, dateFromUnixSeconds(10)};
        UserRecord second{std::nullopt, "bob", "Bob", "kid", "b", std::nullopt, dateFromUnixSeconds(11)};
        // Bob goes in first and so gets the lower id. Finding Ann at index 0 later shows that the
        // list follows the creation dates, 10 before 11, and not the order of insertion.
        insertRecord(db, second);
        insertRecord(db, first);
        ann = *first.id;
        bob = *second.id;
        // Seven watches, one second apart, are two more than the model keeps for a user. Newest
        // first, that leaves Show 6 down to Show 2, while Show 0 and Show 1 are cut.
        for (int i = 0; i < 7; ++i) {
            UserWatchRecord watch{std::nullopt,
                                  ann,
                                  std::nullopt,
                                  "10",
                                  "Show " + std::to_string(i),
                                  0.5,
                                  dateFromUnixSeconds(1'700'000'000 + i)};
            insertRecord(db, watch);
        }
        UserDeviceRecord older{std::nullopt, ann, "192.0.2.1", std::nullopt, dateFromUnixSeconds(1)};
        UserDeviceRecord newer{std::nullopt, ann, "192.0.2.2", std::nullopt, dateFromUnixSeconds(2)};
        insertRecord(db, older);
        insertRecord(db, newer);
    });
    PumpedExecutor main;
    AppModel model(main, AppModelOptions{data, freeTCPPort(), 0});
    bool started = false;
    model.start([&] { started = true; });
    // The user list is part of the condition, so the test does not assume that the users have been
    // read by the time the start callback runs.
    ASSERT_TRUE(main.runUntil([&] { return started && model.users.get().size() == 2; }, 30s));
    EXPECT_EQ(model.users.get()[0].displayName, "Ann");
    EXPECT_EQ(model.users.get()[1].displayName, "Bob");
    std::vector<std::string> titles;
    for (const auto& watch : model.userRecentWatches.get().at(ann)) {
        titles.push_back(watch.title);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Show 6", "Show 5", "Show 4", "Show 3", "Show 2"}));
    ASSERT_EQ(model.userDevices.get().at(ann).size(), 2u);
    // Devices come with the most recently seen first: the address stamped 2 stands before the one
    // stamped 1.
    EXPECT_EQ(model.userDevices.get().at(ann)[0].address, "192.0.2.2");
    // at() throws for an absent key, so these two lines also require that a user with no watches
    // or devices still has an entry, holding an empty list.
    EXPECT_TRUE(model.userRecentWatches.get().at(bob).empty());
    EXPECT_TRUE(model.userDevices.get().at(bob).empty());

    // Renaming a column that the user records need makes the next read fail while the database
    // stays open. The lists were filled before, so finding them empty below means that old values
    // are not left on show.
    manager.dbQueue()->write(
        [](Connection& db) { db.execute("ALTER TABLE appUser RENAME COLUMN displayName TO shownName"); });
    bool reloaded = false;
    model.reloadUsers([&] { reloaded = true; });
    // The callback runs after a failed read too; a caller waiting on it is not left hanging.
    ASSERT_TRUE(main.runUntil([&] { return reloaded; }));
    EXPECT_TRUE(model.users.get().empty());
    EXPECT_TRUE(model.userRecentWatches.get().empty());
    EXPECT_TRUE(model.userDevices.get().empty());
}

// Discovery is left on here, so the test relies on the default settings having it enabled.
TEST(AppModel, DiscoveryStatusFollowsTheResponder) {
    TempDir dir;
    PumpedExecutor main;
    // A kernel-chosen discovery port keeps this test off the real one.
    AppModel model(main, AppModelOptions{dir / "Ondaro", freeTCPPort(), 0});
    bool started = false;
    model.start([&] { started = true; });
    ASSERT_TRUE(main.runUntil([&] { return started; }));
    // The responder may report after the start callback, hence a second wait. The status shows the
    // configured number, 0, and not the port that the kernel picked.
    ASSERT_TRUE(main.runUntil([&] { return model.discoveryStatus.get() == "Listening on UDP 0"; }))
        << model.discoveryStatus.get();
}

TEST(AppModel, BusyPortIsReportedAndNothingElseStarts) {
    TempDir dir;
    const auto port = freeTCPPort();
    // The holder binds the port on all IPv4 addresses before the model tries it, so the model's
    // own bind must fail.
    HTTPServer holder("0.0.0.0", port, 1s);
    holder.start();
    PumpedExecutor main;
    AppModel model(main, AppModelOptions{dir / "Ondaro", port, 0});
    bool started = false;
    model.start([&] { started = true; });
    // The start callback comes after a failed start as well. What follows tells failure from
    // success by serverRunning and startupError.
    ASSERT_TRUE(main.runUntil([&] { return started; }));
    EXPECT_FALSE(model.serverRunning.get());
    // The server comes first in start-up: when it cannot bind, discovery is not begun, so its
    // status is still the one from construction.
    EXPECT_EQ(model.discoveryStatus.get(), "Not started");
    ASSERT_TRUE(model.startupError.get());
    // Only the beginning of the text is matched, because what follows the colon is the reason for
    // the failure and can differ between systems.
    EXPECT_THAT(*model.startupError.get(), ::testing::StartsWith("Could not start the tuner server on port " +
                                                                 std::to_string(port) + ": "));
    EXPECT_THAT(ActivityLog::shared().entries().front().message,
                ::testing::StartsWith("Server failed on port " + std::to_string(port) + ": "));
    EXPECT_EQ(ActivityLog::shared().entries().front().kind, ActivityLog::Kind::error);
    holder.stop(100ms);
}

TEST(AppModel, AFailedRestartStopsDiscoveryToo) {
    TempDir dir;
    PumpedExecutor main;
    AppModel model(main, AppModelOptions{dir / "Ondaro", freeTCPPort(), 0});
    bool started = false;
    model.start([&] { started = true; });
    ASSERT_TRUE(main.runUntil([&] { return started; }));
    // Discovery has to be listening before the restart. Otherwise "Stopped" at the end would not
    // show that a running responder was shut down.
    ASSERT_TRUE(main.runUntil([&] { return model.discoveryStatus.get() == "Listening on UDP 0"; }));

    // Restart on a port that another server holds.
    const auto busy = freeTCPPort();
    HTTPServer holder("0.0.0.0", busy, 1s);
    holder.start();
    auto settings = model.settings.get();
    settings.httpPort = busy;
    AppModel::TestAccess::set(model.settings, settings);
    started = false;
    // startServer is called with the first server still running, so it acts as a restart. When the
    // new port cannot be bound the old server is not brought back, and the model ends with neither
    // server nor discovery.
    model.startServer([&] { started = true; });
    ASSERT_TRUE(main.runUntil([&] { return started; }));
    EXPECT_FALSE(model.serverRunning.get());
    EXPECT_EQ(model.discoveryStatus.get(), "Stopped");
    holder.stop(100ms);
}

TEST(AppModel, UnopenableDatabaseLeavesTheModelDegraded) {
    TempDir dir;
    // A plain file stands where the data folder should be, so no database can be created below
    // that path. The constructor does not throw; it records the error and leaves the model without
    // its services.
    std::ofstream(dir / "Ondaro") << "in the way";
    PumpedExecutor main;
    AppModel model(main, AppModelOptions{dir / "Ondaro", freeTCPPort(), 0});
    EXPECT_TRUE(model.isDegraded());
    ASSERT_TRUE(model.startupError.get());
    EXPECT_THAT(*model.startupError.get(), ::testing::StartsWith("Could not open the Ondaro database: "));
    // A degraded model has no tuner service and no resolved ffmpeg, so code that uses either must
    // first check that it is there.
    EXPECT_FALSE(model.tunerService());
    EXPECT_FALSE(model.ffmpegResolved.get());
    bool done = false;
    model.startServer([&] { done = true; });
    // The flag is read without pumping the executor, so the callback must have run inside
    // startServer itself.
    EXPECT_TRUE(done) << "operations return at once without their services";
    EXPECT_FALSE(model.serverRunning.get());
    model.clearStartupError();
    EXPECT_FALSE(model.startupError.get());
}

TEST(AppModel, ReloadsStationsFoldersAndFaces) {
    TempDir dir;
    const auto data = dir / "Ondaro";
    {
        // The inner scope closes this manager before the model opens the same database.
        DatabaseManager manager(data / "db.sqlite");
        LibraryStore library(manager.dbQueue());
        std::filesystem::create_directories(dir / "media");
        // An empty bookmark cannot be resolved to a folder, so this row is the one that must come
        // out as stale at the end.
        library.addFolder(Bytes{}, "/gone");
        auto a = library.createStation("10", "Ten");
        auto b = library.createStation("2", "Two");
        // The station record stores a bare file name. The model joins it to logoDirectory when it
        // publishes the station's face.
        a.logoPath = "station-1.png";
        library.updateStation(a, false);
        (void)b;
    }
    PumpedExecutor main;
    AppModel model(main, AppModelOptions{data, freeTCPPort(), 0});
    int changes = 0;
    // The count is 1 after the first reload, which also shows that registering the observer does
    // not call it.
    model.stations.observe([&](const auto&) { ++changes; });
    bool reloaded = false;
    model.reloadStations([&] { reloaded = true; });
    ASSERT_TRUE(main.runUntil([&] { return reloaded; }));
    ASSERT_EQ(model.stations.get().size(), 2u);
    // Guide numbers sort by value: 2 comes before 10, though it was created later and would come
    // second when compared as text.
    EXPECT_EQ(model.stations.get()[0].guideNumber, "2");
    EXPECT_EQ(model.stationFaces.get().size(), 1u) << "a station without logo or artwork has no face";
    // Key 1 is the id of the first station inserted into the new database, the one numbered 10
    // that was given the logo.
    EXPECT_EQ(model.stationFaces.get().at(1), model.logoDirectory / "station-1.png");
    EXPECT_EQ(changes, 1);
    reloaded = false;
    model.reloadStations([&] { reloaded = true; });
    ASSERT_TRUE(main.runUntil([&] { return reloaded; }));
    EXPECT_EQ(changes, 1) << "an equal list does not notify";

    bool restored = false;
    // The model is not started in this test, so the step that resolves the stored bookmarks is
    // called by hand. The folders are reloaded after it because the stale mark has to be set
    // before the list is read.
    model.restoreFolderAccess([&] { restored = true; });
    ASSERT_TRUE(main.runUntil([&] { return restored; }));
    reloaded = false;
    model.reloadFolders([&] { reloaded = true; });
    ASSERT_TRUE(main.runUntil([&] { return reloaded; }));
    ASSERT_EQ(model.folders.get().size(), 1u);
    EXPECT_TRUE(model.folders.get()[0].isStale) << "a folder whose bookmark does not resolve is marked stale";
}

// The signature is a static function of the station records alone, so neither a model nor a
// database is needed. It must differ when a field that shapes the schedule differs and stay equal
// for fields that do not, such as the name. A new field that affects the timeline belongs in the
// list below.
TEST(AppModel, TimelineSignatureCoversOnlyTimelineInputs) {
    StationRecord s;
    s.id = 4;
    s.guideNumber = "4";
    s.name = "Four";
    const auto base = AppModel::timelineSignature({s});
    StationRecord renamed = s;
    renamed.name = "Renamed";
    EXPECT_EQ(AppModel::timelineSignature({renamed}), base);
    for (auto change : std::vector<std::function<void(StationRecord&)>>{
             [](StationRecord& r) { r.shuffleSeed = 9; },
             [](StationRecord& r) { r.orderingMode = "shuffle"; },
             [](StationRecord& r) { r.padToHalfHour = true; }, [](StationRecord& r) { r.isEnabled = false; },
             [](StationRecord& r) { r.anchorDate = r.anchorDate + Seconds(1); },
             [](StationRecord& r) { r.guideNumber[0] = '5'; }}) {
        // Each change is made to a fresh copy, so it has to alter the signature alone. Applied one
        // on top of another, an ignored field would be hidden by an earlier one.
        StationRecord changed = s;
        change(changed);
        EXPECT_NE(AppModel::timelineSignature({changed}), base);
    }
}

TEST(AppModel, DerivedSlotFigures) {
    TempDir dir;
    PumpedExecutor main;
    AppModel model(main, AppModelOptions{dir / "Ondaro", freeTCPPort(), 0});
    // Without any figure the total is absent, not zero, so it must be checked before it is
    // dereferenced.
    EXPECT_FALSE(model.totalMbps());
    EXPECT_EQ(model.transcodingSlotCount(), 0);
    TunerSlotManager::Slot a, b, c;
    // Slots a and b add up to 1.5 + 2.0 = 3.5. Slot c has no rate and is left out of the sum
    // instead of making the total absent.
    a.mbps = 1.5;
    a.detail = "Transcode (x264)";
    b.mbps = 2.0;
    b.detail = "Direct Play";
    c.detail = "Remux (FFMPEG)";
    AppModel::TestAccess::set(model.activeSlots, {a, b, c});
    EXPECT_DOUBLE_EQ(*model.totalMbps(), 3.5);
    // The count goes by the detail text: "Transcode (x264)" and "Remux (FFMPEG)" are counted,
    // "Direct Play" is not. A change to the wording of these details can therefore change the
    // figure.
    EXPECT_EQ(model.transcodingSlotCount(), 2);
}

namespace {

// Writes a file with a media name and text for content. That is enough where a test needs a scan
// to find and count the file; a probe cannot read a film from it, so tests of probing use a real
// clip.
void writeMedia(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "not really a film";
}

// A folder without an entry counts as 0, so callers can poll before the first scan and after a
// removal without at() throwing. The two cases, no entry and an entry of 0, look the same here.
std::int64_t itemCount(const AppModel& model, std::int64_t folderID) {
    const auto found = model.folderCounts.get().find(folderID);
    return found == model.folderCounts.get().end() ? 0 : found->second;
}

} // namespace

// Start-up scans the stored folders, reports each scan in the activity log and watches the folders:
// a file copied in later shows up without anyone asking.
TEST(AppModel, StartUpScansAndWatchesTheStoredFolders) {
    TempDir dir;
    const auto data = dir / "Ondaro";
    const auto media = dir / "media";
    // One file lies in the folder itself and one in a subfolder, so the expected count of 2 needs
    // a scan that goes down into subfolders.
    writeMedia(media / "Show S01E01.mkv");
    writeMedia(media / "Season 2" / "Show S02E01.mkv");
    disableDiscovery(data);
    {
        DatabaseManager manager(data / "db.sqlite");
        LibraryStore(manager.dbQueue()).addFolder(BookmarkStore::makeBookmark(media), media.string());
    }
    PumpedExecutor main;
    AppModelOptions options{data, freeTCPPort(), 0};
    // A short delay between a change on disk and the rescan, so that the waits below end quickly.
    options.folderWatchDebounce = 0.2;
    // A removed file is kept this long; then the model's own rescan lets it go.
    options.missingItemGrace = Seconds(1);
    AppModel model(main, options);
    bool started = false;
    model.start([&] { started = true; });
    ASSERT_TRUE(main.runUntil([&] { return started; }, 30s));
    ASSERT_EQ(model.folders.get().size(), 1u);
    const std::int64_t folderID = *model.folders.get()[0].id;
    // Checked without a further wait: the counts of the start-up scan must be published by the
    // time the start callback runs.
    EXPECT_EQ(itemCount(model, folderID), 2);
    EXPECT_TRUE(model.isWatchingFolders());
    ASSERT_TRUE(main.runUntil([&] { return model.lastScanCompletedAt.get().has_value(); }));
    ASSERT_TRUE(main.runUntil([&] {
        // contains goes first because at() throws while the folder has no stage yet. The finished
        // stage carries the number of items and takes part in the comparison, so finished(1) would
        // not do.
        return model.scanStages.get().contains(folderID) &&
               model.scanStages.get().at(folderID) == ScanProgress::Stage::finished(2);
    }));
    ASSERT_TRUE(main.runUntil([&] {
        const auto& entries = ActivityLog::shared().entries();
        // The whole log is searched, since other start-up lines may have been added after this
        // one.
        return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
            return entry.kind == ActivityLog::Kind::scan && entry.message == media.string() + " — 2 items";
        });
    }));

    writeMedia(media / "Season 2" / "Show S02E02.mkv");
    // The new file lies in a subfolder, so the watch has to cover what is below the stored folder
    // too. The count going from 2 to 3 is the only sign the test waits for; it calls no scan
    // itself.
    ASSERT_TRUE(main.runUntil([&] { return itemCount(model, folderID) == 3; }, 20s));
    std::filesystem::remove(media / "Show S01E01.mkv");
    ASSERT_TRUE(main.runUntil([&] { return itemCount(model, folderID) == 2; }, 20s));
}

// A file whose probe failed once for a passing reason is playable after the next start, though
// the file itself never changed.
TEST(AppModel, AnItemStoredAsFailedIsProbedAgainAtStart) {
    TempDir dir;
    const auto data = dir / "Ondaro";
    const auto media = dir / "media";
    std::string error;
    // A real one-second clip is needed because the probe must end in "ok". An empty error string
    // means that the clip was made.
    const auto clip = sharedClip("reprobe.mp4",
                                 "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440 "
                                 "-t 1 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac",
                                 &error);
    ASSERT_EQ(error, "");
    std::filesystem::create_directories(media);
    std::filesystem::copy_file(clip, media / "Film (2001).mp4");
    disableDiscovery(data);
    DatabaseManager manager(data / "db.sqlite");
    LibraryStore(manager.dbQueue()).addFolder(BookmarkStore::makeBookmark(media), media.string());
    // Reads the status straight from the table. There is one file and so one row, which is why the
    // query needs no WHERE; before the scan has stored it, the answer is "no item".
    const auto statusOf = [&] {
        return manager.dbQueue()
            ->read([](Connection& db) {
                return db.fetchValue<std::string>("SELECT probeStatus FROM mediaItem");
            })
            .value_or("no item");
    };
    // Each call is one whole run of the application: the model is built, started and destroyed at
    // the end. A failed ASSERT inside leaves only this lambda, so the test body goes on after it.
    const auto run = [&](bool healed) {
        PumpedExecutor main;
        AppModel model(main, AppModelOptions{data, freeTCPPort(), 0});
        // The folder's stages as the Sources screen is told of them.
        std::vector<ScanProgress::Stage> stages;
        // Every reported stage is kept, because the probing stage can come and go between two
        // looks at the current value.
        model.scanStages.observe([&](const auto& all) {
            if (all.size() == 1) {
                stages.push_back(all.begin()->second);
            }
        });
        bool started = false;
        model.start([&] { started = true; });
        ASSERT_TRUE(main.runUntil([&] { return started; }, 60s));
        // The re-probe runs after the start-up scans.
        ASSERT_TRUE(main.runUntil([&] { return statusOf() == "ok"; }, 60s)) << statusOf();
        // Only the second run checks the stages. In the first the item is new, so its probe is not
        // the repeat that this test is about.
        if (healed) {
            // Once the re-probe is over the folder no longer shows as probing.
            const auto probed = ScanProgress::Stage::probing(1, 1);
            ASSERT_TRUE(main.runUntil(
                [&] {
                    // The stages must contain probing(1, 1) and also end with finished(1). The
                    // second part alone would not do, since the start-up scan can report
                    // finished(1) before the re-probe begins.
                    const auto at = std::find(stages.begin(), stages.end(), probed);
                    return at != stages.end() && stages.back() == ScanProgress::Stage::finished(1);
                },
                60s))
                << stages.size();
        }
    };
    run(false);
    // As a probe that timed out under load leaves it, by the prober of today.
    manager.dbQueue()->write(
        [](Connection& db) { db.execute("UPDATE mediaItem SET probeStatus = 'failed', duration = 0"); });
    ASSERT_EQ(statusOf(), "failed");
    run(true);
    EXPECT_GT(
        manager.dbQueue()
            ->read([](Connection& db) { return db.fetchValue<double>("SELECT duration FROM mediaItem"); })
            .value_or(0),
        0.5);
}

// A file that is gone keeps its item (and its place on stations) for the grace period, and goes
// after it even when nothing else in its folder changes.
TEST(AppModel, AMissingItemGoesAfterItsGracePeriodWithoutAnotherChange) {
    TempDir dir;
    const auto data = dir / "Ondaro";
    const auto media = dir / "media";
    writeMedia(media / "Show S01E01.mkv");
    writeMedia(media / "Show S01E02.mkv");
    disableDiscovery(data);
    {
        DatabaseManager manager(data / "db.sqlite");
        LibraryStore(manager.dbQueue()).addFolder(BookmarkStore::makeBookmark(media), media.string());
    }
    PumpedExecutor main;
    AppModelOptions options{data, freeTCPPort(), 0};
    options.folderWatchDebounce = 0.2;
    // Atomic, so that the model may read the clock from another thread while the test moves it. It
    // is declared before the model because the options hold a lambda that refers to it.
    std::atomic<double> clock{1'800'000'000.0};
    options.clock = [&] { return dateFromUnixSeconds(clock.load()); };
    // Looked for every second of real time; the model's clock says when the grace is over.
    options.missingItemGrace = Seconds(6);
    AppModel model(main, options);
    bool started = false;
    model.start([&] { started = true; });
    ASSERT_TRUE(main.runUntil([&] { return started; }, 30s));
    const std::int64_t folderID = *model.folders.get()[0].id;
    ASSERT_EQ(itemCount(model, folderID), 2);
    // A missing item still counts in folderCounts, so its mark has to be read from the database.
    const auto missing = [&] {
        DatabaseManager manager(data / "db.sqlite");
        return manager.dbQueue()->read([](Connection& db) {
            return db.fetchValue<std::int64_t>(
                "SELECT COUNT(*) FROM mediaItem WHERE missingSince IS NOT NULL");
        });
    };
    std::filesystem::remove(media / "Show S01E01.mkv");
    ASSERT_TRUE(main.runUntil([&] { return missing() == 1; }, 20s));
    // The file is gone and its row is marked, but the folder still reports two items: the grace
    // period has only begun.
    EXPECT_EQ(itemCount(model, folderID), 2);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(itemCount(model, folderID), 2) << "kept while the model's clock stands";
    // The clock stood still until now, so the item was marked at 1,800,000,000 and is now exactly
    // 6 seconds old against a grace of 6. Reaching the limit is enough; it need not be passed.
    clock = clock.load() + 6;
    EXPECT_TRUE(main.runUntil([&] { return itemCount(model, folderID) == 1; }, 20s))
        << "the periodic look rescans the folder once the grace period is over";
}

// A folder is in the library once: the same folder, one inside it or one around it is refused
// with the reason; removing a folder takes its items and stops watching it.
TEST(AppModel, FoldersAreAddedOnceAndRemovedWithTheirItems) {
    TempDir dir;
    const auto data = dir / "Ondaro";
    const auto media = dir / "media";
    writeMedia(media / "Films" / "Film (2001).mp4");
    disableDiscovery(data);
    PumpedExecutor main;
    AppModel model(main, AppModelOptions{data, freeTCPPort(), 0});
    // Runs one operation to its end: the operation gets a callback, and the executor is pumped
    // until that has been called. The checks after each call rely on the model publishing its
    // results before it calls back.
    const auto run = [&](auto operation) {
        bool done = false;
        operation([&] { done = true; });
        ASSERT_TRUE(main.runUntil([&] { return done; }, 20s));
    };
    run([&](auto done) { model.addFolder(media / "Films", done); });
    ASSERT_EQ(model.folders.get().size(), 1u);
    const std::int64_t folderID = *model.folders.get()[0].id;
    EXPECT_EQ(itemCount(model, folderID), 1);
    EXPECT_EQ(model.startupError.get(), std::nullopt);
    // Adding a folder starts the watch by itself; start has not been called on this model.
    EXPECT_TRUE(model.isWatchingFolders());

    // The messages show resolved paths. The temporary folder may be reached through a symbolic
    // link, so the expected texts have to be built from canonical paths too.
    const auto films = std::filesystem::canonical(media / "Films").string();
    struct Case {
        std::filesystem::path folder;
        std::string error;
    };
    // The subfolder is made so that it is refused for being inside the library folder and not for
    // being absent.
    std::filesystem::create_directories(media / "Films" / "Extras");
    const std::vector<Case> refused{
        {media / "Films", "Could not add folder: " + films + " is already in the library"},
        {media / "Films" / "Extras", "Could not add folder: " + films + "/Extras is inside " + films +
                                         ", which is already in the library"},
        {media, "Could not add folder: " + std::filesystem::canonical(media).string() + " contains " + films +
                    ", which is already in the library"},
    };
    for (const Case& c : refused) {
        run([&](auto done) { model.addFolder(c.folder, done); });
        EXPECT_EQ(model.startupError.get(), c.error);
        // Cleared after each case, so that a message left from the case before cannot pass for the
        // next one.
        model.clearStartupError();
    }
    // A folder that does not exist is refused as well. Only the start of the message is checked,
    // because the reason after it is not fixed by this test.
    run([&](auto done) { model.addFolder(dir / "missing", done); });
    ASSERT_TRUE(model.startupError.get());
    EXPECT_THAT(*model.startupError.get(), HasSubstr("Could not add folder: "));
    EXPECT_EQ(model.folders.get().size(), 1u);

    // The item's picture goes with it.
    const auto picture = [&] {
        DatabaseManager manager(data / "db.sqlite");
        const auto id = manager.dbQueue()->read(
            [](Connection& db) { return db.fetchValue<std::int64_t>("SELECT id FROM mediaItem"); });
        return data / "Artwork" / (std::to_string(id.value_or(0)) + ".jpg");
    }();
    std::ofstream(picture, std::ios::binary) << "jpeg";
    ASSERT_TRUE(std::filesystem::exists(picture));
    run([&](auto done) { model.removeFolder(folderID, done); });
    EXPECT_FALSE(std::filesystem::exists(picture));
    EXPECT_TRUE(model.folders.get().empty());
    EXPECT_EQ(itemCount(model, folderID), 0);
    DatabaseManager manager(data / "db.sqlite");
    // itemCount gives 0 for an unknown folder anyway, so the table itself is counted to show that
    // the item rows were deleted.
    EXPECT_EQ(manager.dbQueue()->read([](Connection& db) {
        return db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM mediaItem");
    }),
              0);
}

// A folder moved away is stale after a restart; reconnecting it re-points the same row, so its
// items keep their ids and the station that plays them keeps them.
TEST(AppModel, AMovedFolderIsReconnectedInPlace) {
    TempDir dir;
    const auto data = dir / "Ondaro";
    const auto media = dir / "media";
    writeMedia(media / "Films" / "Film (2001).mp4");
    writeMedia(media / "Films" / "Extras" / "Making Of (2001).mp4");
    std::filesystem::create_directories(media / "Other" / "Inner");
    disableDiscovery(data);
    std::int64_t folderID = 0;
    std::int64_t otherID = 0;
    std::vector<std::int64_t> itemIDs;
    std::int64_t stationID = 0;
    {
        // The first model lives only in this block. It is gone before the folder is renamed, so
        // the move happens with nothing watching, and the model built afterwards stands for a
        // restart.
        PumpedExecutor main;
        AppModel model(main, AppModelOptions{data, freeTCPPort(), 0});
        const auto run = [&](auto operation) {
            bool done = false;
            operation([&] { done = true; });
            ASSERT_TRUE(main.runUntil([&] { return done; }, 20s));
        };
        run([&](auto done) { model.addFolder(media / "Films", done); });
        run([&](auto done) { model.addFolder(media / "Other", done); });
        ASSERT_EQ(model.folders.get().size(), 2u);
        for (const auto& folder : model.folders.get()) {
            (folder.displayPath.ends_with("Films") ? folderID : otherID) = *folder.id;
        }
        DatabaseManager manager(data / "db.sqlite");
        LibraryStore library(manager.dbQueue());
        // The search without a text returns items of both folders, so they are filtered by folder
        // id before they are put on the station.
        for (const auto& item : library.searchItems(std::nullopt)) {
            if (item.folderId == folderID) {
                itemIDs.push_back(*item.id);
            }
        }
        ASSERT_EQ(itemIDs.size(), 2u);
        stationID = *library.createStation("5", "Films").id;
        library.setStationItems(stationID, itemIDs, true);
    }
    std::filesystem::rename(media / "Films", dir / "Moved");

    PumpedExecutor main;
    AppModel model(main, AppModelOptions{data, freeTCPPort(), 0});
    const auto run = [&](auto operation) {
        bool done = false;
        operation([&] { done = true; });
        ASSERT_TRUE(main.runUntil([&] { return done; }, 20s));
    };
    // The reload is started from the callback of the first operation, because the folder must be
    // marked stale before the list is read. This model is not started, so nothing else does it.
    run([&](auto done) { model.restoreFolderAccess([&model, done] { model.reloadFolders(done); }); });
    // Looks the folder up anew on each call and returns a copy, since each reload can replace the
    // published list.
    const auto folder = [&]() -> MediaFolderRecord {
        for (const auto& f : model.folders.get()) {
            if (f.id == folderID) {
                return f;
            }
        }
        return {};
    };
    ASSERT_TRUE(folder().isStale);

    // Refused: where another folder is, inside it, around it, and a folder that is not there.
    const auto other = std::filesystem::canonical(media / "Other").string();
    struct Case {
        std::filesystem::path folder;
        std::string error;
    };
    // These are the three refusals that apply to adding a folder, here measured against Other. The
    // last message names Other although the stale folder's old place was under media as well.
    const std::vector<Case> refused{
        {media / "Other", "Could not reconnect folder: " + other + " is already in the library"},
        {media / "Other" / "Inner", "Could not reconnect folder: " + other + "/Inner is inside " + other +
                                        ", which is already in the library"},
        {media, "Could not reconnect folder: " + std::filesystem::canonical(media).string() + " contains " +
                    other + ", which is already in the library"},
    };
    for (const Case& c : refused) {
        // The loop runs the same checks for each case, and the trace adds the folder in question
        // to a failure message.
        SCOPED_TRACE(c.folder.string());
        run([&](auto done) { model.reconnectFolder(folderID, c.folder, done); });
        EXPECT_EQ(model.startupError.get(), c.error);
        model.clearStartupError();
        // A refused attempt must leave the row as it was, still stale, so that the user can try
        // again with another folder.
        EXPECT_TRUE(folder().isStale);
    }
    run([&](auto done) { model.reconnectFolder(folderID, dir / "nowhere", done); });
    ASSERT_TRUE(model.startupError.get());
    EXPECT_THAT(*model.startupError.get(), HasSubstr("Could not reconnect folder: "));
    model.clearStartupError();

    run([&](auto done) { model.reconnectFolder(folderID, dir / "Moved", done); });
    EXPECT_EQ(model.startupError.get(), std::nullopt);
    // The row count and the unchanged folderID together show that the folder was updated in place.
    // Removing and adding it again would give new item ids and empty the station.
    ASSERT_EQ(model.folders.get().size(), 2u) << "the stale row is re-pointed, not joined by a second one";
    EXPECT_FALSE(folder().isStale);
    EXPECT_EQ(folder().displayPath, std::filesystem::canonical(dir / "Moved").string());
    EXPECT_EQ(itemCount(model, folderID), 2);
    EXPECT_TRUE(model.isWatchingFolders());

    DatabaseManager manager(data / "db.sqlite");
    LibraryStore library(manager.dbQueue());
    std::vector<std::int64_t> now;
    for (const auto& item : library.searchItems(std::nullopt)) {
        if (item.folderId == folderID) {
            // The items are found at their new place by the rescan, so none of them may still
            // carry the mark of a missing file.
            now.push_back(*item.id);
            EXPECT_EQ(item.missingSince, std::nullopt) << item.relativePath;
        }
    }
    // Neither the search nor the playlist is expected in any particular order, so the ids are
    // sorted before they are compared.
    std::sort(now.begin(), now.end());
    std::sort(itemIDs.begin(), itemIDs.end());
    EXPECT_EQ(now, itemIDs);
    std::vector<std::int64_t> playlist;
    for (const auto& entry : library.playlist(stationID)) {
        playlist.push_back(*entry.mediaItem.id);
    }
    std::sort(playlist.begin(), playlist.end());
    EXPECT_EQ(playlist, itemIDs);
}

// A removal the database refuses says so in the window's alert and keeps the row.
TEST(AppModel, AFailedRemovalIsReported) {
    TempDir dir;
    const auto data = dir / "Ondaro";
    const auto media = dir / "media";
    writeMedia(media / "Film (2001).mp4");
    disableDiscovery(data);
    std::int64_t sourceID = 0;
    {
        DatabaseManager manager(data / "db.sqlite");
        manager.dbQueue()->write([&](Connection& db) {
            RemoteSourceRecord source;
            source.name = "Kept";
            source.m3uURL = "http://127.0.0.1:9/list.m3u";
            source.isEnabled = false;
            insertRecord(db, source);
            sourceID = *source.id;
            // The trigger aborts any DELETE on the table with a text of its own, and the row
            // stays. It is stored in the database file, so it also applies to the connection that
            // the model opens later.
            db.execute("CREATE TRIGGER keepSources BEFORE DELETE ON remoteSource "
                       "BEGIN SELECT RAISE(ABORT, 'held by a test'); END");
            db.execute("CREATE TRIGGER keepFolders BEFORE DELETE ON mediaFolder "
                       "BEGIN SELECT RAISE(ABORT, 'held by a test'); END");
        });
    }
    PumpedExecutor main;
    AppModel model(main, AppModelOptions{data, freeTCPPort(), 0});
    const auto run = [&](auto operation) {
        bool done = false;
        operation([&] { done = true; });
        ASSERT_TRUE(main.runUntil([&] { return done; }, 20s));
    };
    // The model is not started here, so the stored source has to be loaded by hand before its list
    // can be checked.
    run([&](auto done) { model.reloadRemoteSources(done); });
    run([&](auto done) { model.addFolder(media, done); });
    ASSERT_EQ(model.folders.get().size(), 1u);

    run([&](auto done) { model.deleteRemoteSource(sourceID, done); });
    ASSERT_TRUE(model.startupError.get());
    EXPECT_THAT(*model.startupError.get(), ::testing::StartsWith("Could not remove the source: "));
    // The alert carries the database's own reason after the fixed beginning, which is how the
    // trigger's text gets here.
    EXPECT_THAT(*model.startupError.get(), HasSubstr("held by a test"));
    // The published list still holds the source: a failed delete must not take it off the screen
    // while it remains in the table.
    EXPECT_EQ(model.remoteSources.get().size(), 1u);
    model.clearStartupError();

    run([&](auto done) { model.removeFolder(*model.folders.get()[0].id, done); });
    ASSERT_TRUE(model.startupError.get());
    EXPECT_THAT(*model.startupError.get(), ::testing::StartsWith("Could not remove the folder: "));
    EXPECT_THAT(*model.startupError.get(), HasSubstr("held by a test"));
    EXPECT_EQ(model.folders.get().size(), 1u);
}

TEST(AppModel, StartUpRefreshesEveryEnabledSourceAndLogsItsStatus) {
    TempDir dir;
    const auto data = dir / "Ondaro";
    disableDiscovery(data);
    FixtureHTTPServer upstream;
    // Only this path is served, so the request for /gone.m3u is answered with 404. The playlist
    // has two entries, which gives the status "2 channels".
    upstream.serve(
        "/good.m3u",
        "#EXTM3U\n#EXTINF:-1,One\nhttp://127.0.0.1:9/1.ts\n#EXTINF:-1,Two\nhttp://127.0.0.1:9/2.ts\n");
    std::int64_t hidden = 0;
    {
        DatabaseManager manager(data / "db.sqlite");
        manager.dbQueue()->write([&](Connection& db) {
            const auto add = [&](const std::string& name, const std::string& path, bool enabled) {
                RemoteSourceRecord source;
                source.name = name;
                source.m3uURL = upstream.url(path);
                source.isEnabled = enabled;
                insertRecord(db, source);
                return *source.id;
            };
            add("Good", "/good.m3u", true);
            add("Gone", "/gone.m3u", true);
            hidden = add("Hidden", "/hidden.m3u", false);
            std::int64_t order = 0;
            // Three channels, two of them enabled, get the sort orders 0 to 2 and the guide
            // numbers 2000 to 2002. Their source is disabled, so no refresh replaces them and
            // their count can be checked at the end.
            for (const bool enabled : {true, false, true}) {
                RemoteChannelRecord channel;
                channel.sourceId = hidden;
                channel.sortOrder = order++;
                channel.guideNumber = std::to_string(2000 + channel.sortOrder);
                channel.name = "Kept";
                channel.streamURL = "http://127.0.0.1:9/kept.ts";
                channel.isEnabled = enabled;
                insertRecord(db, channel);
            }
        });
    }

    PumpedExecutor main;
    AppModel model(main, AppModelOptions{data, freeTCPPort(), 65001});
    bool started = false;
    model.start([&] { started = true; });
    // Returns the kind of the newest entry with this message, or nothing. The entire log is
    // searched because the two refreshes may finish in either order.
    const auto logged = [&](const std::string& message) {
        for (const auto& entry : ActivityLog::shared().entries()) {
            if (entry.message == message) {
                return std::optional(entry.kind);
            }
        }
        return std::optional<ActivityLog::Kind>();
    };
    // The refreshes are not assumed to be over when start calls back, so the condition waits for
    // both status lines as well.
    ASSERT_TRUE(main.runUntil(
        [&] { return started && logged("Good — OK — 2 channels") && logged("Gone — Failed: HTTP 404"); },
        30s))
        << ActivityLog::shared().entries().front().message;
    EXPECT_EQ(logged("Good — OK — 2 channels"), ActivityLog::Kind::source);
    EXPECT_EQ(logged("Gone — Failed: HTTP 404"), ActivityLog::Kind::error);
    EXPECT_EQ(upstream.requestCount("/hidden.m3u"), 0) << "a disabled source is not refreshed";

    const auto counts = model.remoteChannelCounts.get();
    // The first figure is the number of enabled channels and the second the number of all
    // channels. A disabled source has its channels counted too.
    EXPECT_EQ(counts.at(hidden), (AppModel::ChannelCount{2, 3}));
    ASSERT_EQ(model.remoteSources.get().size(), 3u);
    EXPECT_EQ(model.remoteSources.get()[0].lastStatus, "OK — 2 channels");

    // A kind that names no case is listed with the playlists, never with the tuners.
    auto sources = model.remoteSources.get();
    // Index 1 is Gone and index 2 is Hidden. Good keeps its kind, so the two lists below together
    // hold each of the three sources once.
    sources[1].kind = "hdhr";
    sources[2].kind = "satellite";
    AppModel::TestAccess::set(model.remoteSources, sources);
    const auto names = [](const std::vector<RemoteSourceRecord>& list) {
        std::vector<std::string> out;
        for (const auto& source : list) {
            out.push_back(source.name);
        }
        return out;
    };
    EXPECT_THAT(names(model.hdhomerunSources()), ::testing::ElementsAre("Gone"));
    EXPECT_THAT(names(model.externalSources()), ::testing::ElementsAre("Good", "Hidden"));
}

TEST(AppModel, DiscoveredTunersAreClassifiedAndOrdered) {
    using State = AppModel::DiscoveredTunerState;
    const auto device = [](std::string id, std::string name, bool isOndaro = false) {
        HDHomeRunSource::Device d;
        d.deviceID = std::move(id);
        d.friendlyName = std::move(name);
        d.isOndaro = isOndaro;
        return d;
    };
    RemoteSourceRecord stored;
    stored.kind = "hdhr";
    stored.deviceID = "1040A7C2";
    RemoteSourceRecord ownStored = stored;
    // These are the hexadecimal digits of 0x12345678, the id passed below as this computer's own,
    // so that device is both stored and local.
    ownStored.deviceID = "12345678";
    const std::vector<RemoteSourceRecord> sources{stored, ownStored};

    // This computer's id in lower case wins even over a stored source and the instance marker; a
    // stored id compares exactly.
    const auto tuners = AppModel::classifyTuners({device("20B2C3D4", "B"), device("12345678", "A", true),
                                                  device("30C3D4E5", "C", true), device("1040A7C2", "A"),
                                                  device("1040a7c2", "D")},
                                                 sources, 0x12345678);
    std::vector<std::pair<std::string, State>> order;
    for (const auto& tuner : tuners) {
        order.emplace_back(tuner.device.friendlyName, tuner.state);
    }
    // The result is grouped by state, addable tuners first and this computer last. 1040a7c2 is
    // addable because its letters differ in case from the stored 1040A7C2. The two devices named A
    // are told apart by state: one is the stored tuner, the other this computer.
    EXPECT_THAT(order, ::testing::ElementsAre(std::pair{"B", State::addable}, std::pair{"D", State::addable},
                                              std::pair{"A", State::alreadyAdded},
                                              std::pair{"C", State::anotherInstance},
                                              std::pair{"A", State::thisComputer}));
}

TEST(AppModel, AddingATunerStoresRefreshesAndLogsIt) {
    TempDir dir;
    const auto data = dir / "Ondaro";
    disableDiscovery(data);
    FakeHDHomeRun tuner("10ABCDEF");
    // The lineup has one entry, which the refresh after adding must turn into the status "OK — 1
    // channels".
    tuner.serveLineup(nlohmann::json::array({lineupEntry("5.1", "Five", tuner.server.url("/auto/v5.1"))}));
    PumpedExecutor main;
    AppModel model(main, AppModelOptions{data, freeTCPPort(), 65001});
    bool started = false;
    model.start([&] { started = true; });
    ASSERT_TRUE(main.runUntil([&] { return started; }));

    // The outer optional says whether the callback has run, the inner one holds the error text. An
    // inner nullopt is success, so the two levels must not be merged.
    std::optional<std::optional<std::string>> outcome;
    model.addHDHomeRun(tuner.base(), std::nullopt, std::nullopt, [&](auto error) { outcome = error; });
    ASSERT_TRUE(main.runUntil([&] { return outcome.has_value(); }, 30s));
    EXPECT_EQ(*outcome, std::nullopt);
    EXPECT_EQ(ActivityLog::shared().entries().front().message, "HDHomeRun added — Den Tuner (HDHR5-4K)");
    ASSERT_EQ(model.hdhomerunSources().size(), 1u);
    // The status comes from a refresh that adding the tuner started, and it is already published
    // when the callback runs.
    EXPECT_EQ(model.hdhomerunSources()[0].lastStatus, "OK — 1 channels");

    // The same tuner again is refused with the store's text, and nothing is logged.
    const auto lines = ActivityLog::shared().entries().size();
    // Emptied first, or the wait below would end at once on the answer to the first call.
    outcome.reset();
    model.addHDHomeRun(tuner.base(), std::nullopt, std::nullopt, [&](auto error) { outcome = error; });
    ASSERT_TRUE(main.runUntil([&] { return outcome.has_value(); }, 30s));
    EXPECT_EQ(*outcome, "that tuner is already added");
    EXPECT_EQ(ActivityLog::shared().entries().size(), lines);
}
