/*
 * Checks that settings applied to a live model reach the places that hold or act on them: the
 * model's own copy, the shared settings box, the database, the audio boost, the tuner count, the
 * autostart entry and folder watching. The tests mostly change a copy of the current settings,
 * hand it to applySettings and read the results back. Stored values are read through a second
 * DatabaseManager on the same file, so they show what was written and not what the model
 * remembers. Work that the model queues on the main executor happens only when a test drains or
 * pumps it.
 */
#include "app/model/AppModel.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryStore.h"
#include "core/database/Record.h"
#include "core/database/SettingsStore.h"
#include "core/stream/AudioBoost.h"
#include "core/tuner/TunerService.h"
#include "tests/support/HTTPClient.h"
#include "tests/support/PumpedExecutor.h"
#include "tests/support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>

using namespace ondaro;
using namespace ondaro::testing;

namespace {

// Points the autostart folder into the test's own folder for as long as it lives.
class ConfigHome {
public:
    explicit ConfigHome(const std::filesystem::path& folder) {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
            // Copied at once, because the setenv below may invalidate the pointer getenv returned.
            saved_ = old;
        }
        ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    }
    // Puts back exactly what was there: a variable that was absent is removed again, not left set
    // to an empty string.
    ~ConfigHome() {
        if (saved_) {
            ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
    // A copy would restore the environment a second time, possibly while another test folder is in
    // use.
    ConfigHome(const ConfigHome&) = delete;
    ConfigHome& operator=(const ConfigHome&) = delete;

private:
    // Empty when the variable was not set at all, which is different from being set to "".
    std::optional<std::string> saved_;
};

class SettingsApplication : public ::testing::Test {
protected:
    SettingsApplication()
        : config_(dir / "config")
        , model(main, AppModelOptions{dir / "Ondaro", freeTCPPort(), 0}) {}
    // The boost level is set through a static function and so outlives the model; without the
    // reset it would carry over into the next test.
    ~SettingsApplication() override { AudioBoost::setLevel(0); }

    // Tests call this right after applySettings without draining the main executor, so it also
    // demands that the write is finished when applySettings returns.
    AppSettings saved() {
        DatabaseManager manager(dir / "Ondaro" / "db.sqlite");
        return SettingsStore(manager.dbQueue()).load();
    }

    // The rows as written, before the store's reading rules touch them.
    std::vector<std::pair<std::string, std::string>> savedRows() {
        DatabaseManager manager(dir / "Ondaro" / "db.sqlite");
        const auto records =
            manager.dbQueue()->read([](Connection& db) { return fetchRecords<SettingRecord>(db); });
        std::map<std::string, std::string> byKey;
        for (const auto& record : records) {
            byKey[record.key] = record.value;
        }
        std::vector<std::pair<std::string, std::string>> rows;
        // Walking the keys of a default AppSettings gives the same order as SettingsStore::rows,
        // so the two lists can be compared directly. A key without a stored row comes out as an
        // empty value, and a stored key unknown to the defaults is left out.
        for (const auto& [key, value] : SettingsStore::rows(AppSettings{})) {
            rows.emplace_back(key, byKey[key]);
        }
        return rows;
    }

    // The order of these members matters. The environment must point into dir before the model is
    // built, and the executor must exist before the model that is given it. Destruction runs
    // backwards, so the model goes first and the folder last.
    TempDir dir;
    ConfigHome config_;
    PumpedExecutor main;
    AppModel model;
};

} // namespace

TEST_F(SettingsApplication, EveryCopyOfTheSettingsFollows) {
    struct Case {
        // The settings keep the figures as given, and limits apply only where they are used: a
        // tuner count of 0 acts as 1, a boost of 20 as 12 and one of -3 as 0, while 6 and 5 pass
        // unchanged.
        std::int64_t tunerCount, boost;
        std::int64_t appliedCount, appliedBoost;
    };
    const std::vector<Case> cases{{0, 20, 1, 12}, {3, -3, 3, 0}, {6, 5, 6, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tunerCount);
        AppSettings changed = model.settings.get();
        changed.tunerCount = c.tunerCount;
        changed.audioBoostDB = c.boost;
        // Flipped each round, so that a flag changes along with the numbers.
        changed.strictXMLTV = !changed.strictXMLTV;
        model.applySettings(changed);
        EXPECT_EQ(model.settings.get(), changed);
        EXPECT_EQ(model.settingsBox().value(), changed);
        AppSettings stored = changed;
        stored.httpPort = 5004;
        EXPECT_EQ(savedRows(), SettingsStore::rows(stored)) << "all but the port given for this run only";
        EXPECT_EQ(AudioBoost::level(), c.appliedBoost);
        // The boost is in force already, but the tuner count is updated by a job queued on the
        // main executor.
        main.drain();
        EXPECT_EQ(model.tunerService()->slotManager()->tunerCount(), c.appliedCount);
    }
}

TEST_F(SettingsApplication, APortChosenDuringTheRunIsSavedButTheRunsOwnPortIsNot) {
    const std::uint16_t runPort = model.settings.get().httpPort;
    // If the free port happened to be 5004, the check below could not tell a saved run port from
    // the stored one.
    ASSERT_NE(runPort, 5004);
    model.applySettings();
    EXPECT_EQ(saved().httpPort, 5004);
    AppSettings changed = model.settings.get();
    changed.httpPort = 6123;
    model.applySettings(changed);
    EXPECT_EQ(saved().httpPort, 6123);
}

TEST_F(SettingsApplication, TheTunerCountIsTheOneSetWhenItsTurnComes) {
    // Two applies before the main thread runs again: both jobs read the later count.
    AppSettings changed = model.settings.get();
    changed.tunerCount = 2;
    model.applySettings(changed);
    changed.tunerCount = 7;
    model.applySettings(changed);
    main.drain();
    EXPECT_EQ(model.tunerService()->slotManager()->tunerCount(), 7);
    // A later apply still gets through, and the count can shrink as well as grow.
    changed.tunerCount = 3;
    model.applySettings(changed);
    main.drain();
    EXPECT_EQ(model.tunerService()->slotManager()->tunerCount(), 3);
}

// Unlike the tuner count, these bases are corrected in the settings themselves: 0 and -40 become
// 1, and 100,000 becomes 99,999 in the model, the box and the database alike.
TEST_F(SettingsApplication, NumberingBasesStayInRange) {
    struct Case {
        std::int64_t given, kept;
    };
    const std::vector<Case> cases{{100, 100},
                                  {1, 1},
                                  {0, 1},
                                  {-40, 1},
                                  {99'999, 99'999},
                                  {100'000, 99'999},
                                  {std::numeric_limits<std::int64_t>::max(), 99'999}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        AppSettings changed = model.settings.get();
        changed.lineupVirtualBase = c.given;
        changed.lineupExternalBase = c.given;
        model.applySettings(changed);
        EXPECT_EQ(model.settings.get().lineupVirtualBase, c.kept);
        EXPECT_EQ(model.settings.get().lineupExternalBase, c.kept);
        EXPECT_EQ(model.settingsBox().value().lineupVirtualBase, c.kept);
        EXPECT_EQ(saved().lineupExternalBase, c.kept);
    }
}

TEST_F(SettingsApplication, LoginItemFollowsTheSetting) {
    const auto file = AppModel::autostartFile();
    // Must stop the test on a mismatch, because the loop below deletes the whole folder that holds
    // this file.
    ASSERT_EQ(file, dir / "config" / "autostart" / "ondaro.desktop");
    struct Case {
        std::string label;
        std::optional<std::string> before; // the entry's contents, if there is one
        bool launchAtLogin;
        bool present;
        bool untouched;
    };
    const std::vector<Case> cases{
        {"on, no entry: one is added", std::nullopt, true, true, false},
        {"on, an entry: it is left alone", "[Desktop Entry]\nExec=mine\n", true, true, true},
        {"off, an entry: it is removed", "[Desktop Entry]\nExec=mine\n", false, false, false},
        {"off, no entry: nothing happens", std::nullopt, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The folder goes too, so adding an entry has to create it first.
        std::filesystem::remove_all(file.parent_path());
        if (c.before) {
            std::filesystem::create_directories(file.parent_path());
            // The unnamed stream closes at the end of this statement, so the contents are on disk
            // before the settings are applied.
            std::ofstream(file) << *c.before;
        }
        AppSettings changed = model.settings.get();
        // May equal the value left by the case before, as in the second case, so the outcome has
        // to depend on the file and not on a change of the setting.
        changed.launchAtLogin = c.launchAtLogin;
        model.applySettings(changed);
        ASSERT_EQ(std::filesystem::exists(file), c.present);
        if (!c.present) {
            continue;
        }
        std::ifstream in(file);
        const std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (c.untouched) {
            EXPECT_EQ(contents, *c.before);
        } else {
            EXPECT_THAT(contents, ::testing::StartsWith("[Desktop Entry]\nType=Application\nName=Ondaro\n"));
            EXPECT_THAT(contents, ::testing::HasSubstr("\nExec=\"/"));
        }
    }
}

TEST_F(SettingsApplication, FolderWatchingFollowsTheSetting) {
    // The final true shows that watching can be resumed after it was stopped.
    for (const bool watching : {true, false, true}) {
        AppSettings changed = model.settings.get();
        changed.watchFoldersEnabled = watching;
        model.applySettings(changed);
        EXPECT_EQ(model.isWatchingFolders(), watching);
    }
}

TEST_F(SettingsApplication, AMissingFFmpegIsRefusedAndChangesNothing) {
    const AppSettings before = model.settings.get();
    const AppSettings stored = saved();
    const auto resolved = model.ffmpegResolved.get();
    bool done = false;
    model.setFFmpegLocation(dir / "nowhere" / "ffmpeg", [&] { done = true; });
    // Nothing has pumped the main executor, so a refusal must call back before setFFmpegLocation
    // returns.
    EXPECT_TRUE(done);
    ASSERT_TRUE(model.startupError.get());
    EXPECT_EQ(*model.startupError.get(), "Could not save ffmpeg location: No such file or directory");
    EXPECT_EQ(model.settings.get(), before);
    EXPECT_EQ(saved(), stored);
    EXPECT_EQ(model.ffmpegResolved.get(), resolved);
}

// A link chosen is stored as chosen, not as what it points to now, so that an update of the link
// (to a newer ffmpeg) is followed; a trailing separator and dot segments are dropped.
TEST_F(SettingsApplication, AChosenLinkIsStoredAsTheLink) {
    const auto tools = dir / "tools-1.0";
    std::filesystem::create_directories(tools);
    std::ofstream(tools / "ffmpeg") << "#!/bin/sh\nexit 1\n";
    std::filesystem::permissions(tools / "ffmpeg", std::filesystem::perms::owner_all);
    // Two kinds of link to follow: tools leads to the folder tools-1.0, and ffmpeg straight to the
    // file inside it.
    std::filesystem::create_directory_symlink(tools, dir / "tools");
    std::filesystem::create_symlink(tools / "ffmpeg", dir / "ffmpeg");
    struct Case {
        std::filesystem::path chosen;
        std::filesystem::path stored;
    };
    const std::vector<Case> cases{
        {dir / "ffmpeg", dir / "ffmpeg"},
        {dir / "tools" / "", dir / "tools"},
        {dir / "tools" / "." / "ffmpeg", dir / "tools" / "ffmpeg"},
    };
    for (const auto& c : cases) {
        bool done = false;
        model.setFFmpegLocation(c.chosen, [&] { done = true; });
        // An accepted location calls back later, through the main executor; waiting here keeps one
        // case from running into the next.
        ASSERT_TRUE(main.runUntil([&] { return done; })) << c.chosen;
        EXPECT_FALSE(model.startupError.get()) << c.chosen;
        // lexically_normal works on the text alone and never looks at the disk, so
        // dir/tools/./ffmpeg becomes dir/tools/ffmpeg with the link still in it.
        const std::string stored = c.stored.lexically_normal().string();
        EXPECT_EQ(model.settings.get().ffmpegBookmark, Bytes(stored.begin(), stored.end())) << c.chosen;
        ASSERT_TRUE(model.ffmpegResolved.get()) << c.chosen;
    }
    // Left by the last case; following the folder link would have given tools-1.0/ffmpeg.
    EXPECT_EQ(model.ffmpegResolved.get()->ffmpeg, dir / "tools" / "ffmpeg")
        << "the link's path, not its target";
}

TEST_F(SettingsApplication, AChosenFFmpegIsStoredResolvedAndTheLibraryReexamined) {
    // A folder with tools of its own; resolving takes them as the user's choice.
    const auto tools = dir / "tools";
    std::filesystem::create_directories(tools);
    for (const char* name : {"ffmpeg", "ffprobe"}) {
        std::ofstream(tools / name) << "#!/bin/sh\nexit 1\n";
        std::filesystem::permissions(tools / name, std::filesystem::perms::owner_all);
    }
    std::int64_t itemID = 0;
    {
        // The folder and item are written behind the model's back, so the model can learn of them
        // only by reading the database again. The block closes this connection before the location
        // is set.
        DatabaseManager manager(dir / "Ondaro" / "db.sqlite");
        LibraryStore library(manager.dbQueue());
        const auto folder = library.addFolder(Bytes{}, "/gone");
        MediaItemRecord item;
        item.folderId = *folder.id;
        item.relativePath = "a.mkv";
        item.title = "a";
        item.artworkPath = "";
        manager.dbQueue()->write([&](Connection& db) { insertRecord(db, item); });
        itemID = *item.id;
    }
    bool done = false;
    model.setFFmpegLocation(tools / "ffmpeg", [&] { done = true; });
    // From here to the wait, nothing is pumped: the setting, its stored row and the resolved tools
    // must be in place as soon as the call returns. Only the library work is waited for.
    EXPECT_FALSE(model.startupError.get());
    const std::string chosen = std::filesystem::canonical(tools / "ffmpeg").string();
    EXPECT_EQ(model.settings.get().ffmpegBookmark, Bytes(chosen.begin(), chosen.end()));
    EXPECT_EQ(saved().ffmpegBookmark, model.settings.get().ffmpegBookmark);
    ASSERT_TRUE(model.ffmpegResolved.get());
    EXPECT_EQ(model.ffmpegResolved.get()->ffmpeg, chosen);
    EXPECT_EQ(model.ffmpegResolved.get()->source, FFmpegLocator::Resolved::Source::userConfigured);
    EXPECT_EQ(model.ffmpegBox().value(), model.ffmpegResolved.get());

    ASSERT_TRUE(main.runUntil([&] { return done; }));
    DatabaseManager manager(dir / "Ondaro" / "db.sqlite");
    const auto item =
        manager.dbQueue()->read([&](Connection& db) { return fetchRecord<MediaItemRecord>(db, itemID); });
    // Stops here if the row is gone, since the next line dereferences it.
    ASSERT_TRUE(item);
    EXPECT_FALSE(item->artworkPath) << "an empty artwork path becomes none";
    EXPECT_EQ(model.folders.get().size(), 1u) << "the folders are reloaded";
}
