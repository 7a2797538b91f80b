/*
 * Exercises the app model's station, logo, playlist, guide and outside-source operations against a
 * database in a temporary folder. A test usually writes rows through its own store, opens a model
 * on the same folder, starts an asynchronous operation and pumps the main executor until the
 * callback has run. It then compares what the model publishes with rows read directly from the
 * database. The two sides share the database, not memory, so a row written after the model's first
 * reload leaves the model's copy stale. Many tests depend on that order: fill, open, change behind
 * the model, act, read.
 */
#include "app/model/AppModel.h"
#include "app/model/StationLogo.h"
#include "core/common/Subprocess.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryStore.h"
#include "core/database/Record.h"
#include "core/database/RemoteSourceRecords.h"
#include "core/tuner/TunerService.h"
#include "tests/support/HTTPClient.h"
#include "tests/support/PumpedExecutor.h"
#include "tests/support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <thread>

using namespace ondaro;
using namespace ondaro::testing;

namespace {

// A data folder whose database the test fills before the model opens it.
struct Library {
    // The members are initialised from top to bottom and each one uses the one above it, so their
    // order cannot be changed. Destruction runs the other way, which ends the store and the
    // database manager before the folder object they depend on.
    TempDir dir;
    std::filesystem::path data = dir / "Ondaro";
    DatabaseManager manager{data / "db.sqlite"};
    LibraryStore store{manager.dbQueue()};

    // The number also serves as the name, which is why a later test can expect station 5 to be
    // called "5". The id is dereferenced directly, so this helper is meant for numbers the store
    // accepts.
    std::int64_t station(const std::string& number) { return *store.createStation(number, number).id; }

    // A playlist source with the channels, published unless the source or the channel is off.
    void outsideChannels(const std::vector<std::string>& numbers, bool sourceEnabled = true,
                         bool channelsEnabled = true) {
        // The source has to be inserted first: inserting it fills in its id, which each channel
        // then takes as its sourceId. Source and channels go in through a single write.
        manager.dbQueue()->write([&](Connection& db) {
            RemoteSourceRecord source;
            source.name = "Outside";
            source.m3uURL = "http://127.0.0.1:1/list.m3u";
            source.isEnabled = sourceEnabled;
            insertRecord(db, source);
            std::int64_t order = 0;
            for (const auto& number : numbers) {
                RemoteChannelRecord channel;
                channel.sourceId = *source.id;
                channel.guideNumber = number;
                channel.name = "Outside " + number;
                channel.streamURL = "http://127.0.0.1:1/" + number;
                // The sort order follows the order of the numbers passed in and starts from 0
                // again for each source.
                channel.sortOrder = order++;
                channel.isEnabled = channelsEnabled;
                insertRecord(db, channel);
            }
        });
    }

    // One probed item of 20 minutes on the station's playlist, so that a re-roll has a timeline to move.
    void playable(std::int64_t stationID) {
        const auto folder = store.addFolder(Bytes{}, (dir / "media").string());
        MediaItemRecord item;
        item.folderId = *folder.id;
        item.relativePath = "a.mkv";
        item.title = "A";
        // Durations are in seconds, so 1200 is the 20 minutes that the schedule and preview tests
        // count with. The probe status is written by hand, so no media file has to exist.
        item.duration = 1200;
        item.probeStatus = "ok";
        manager.dbQueue()->write([&](Connection& db) { insertRecord(db, item); });
        store.setStationItems(stationID, {*item.id}, true);
    }

    // Reads through the test's own queue and not through the model, so the result is what is
    // stored and not what the model remembers. The station must exist, because the row is
    // dereferenced without a check.
    StationRecord read(std::int64_t id) {
        return *manager.dbQueue()->read([&](Connection& db) { return fetchRecord<StationRecord>(db, id); });
    }
};

// Pairs a model with the executor that stands for its main thread. The executor is declared first
// because the model is constructed with it, and it is therefore also destroyed after the model.
struct Model {
    PumpedExecutor main;
    AppModel model;

    explicit Model(const std::filesystem::path& data)
        : model(main, AppModelOptions{data, freeTCPPort(), 0}) {
        // The first reload fills the station list before the test goes on. From here on, rows
        // written through the library are unknown to the model until it reloads or an operation of
        // its own reads them.
        reload();
    }

    void reload() {
        bool done = false;
        // The callback writes to a local by reference, so the method has to wait for it before
        // returning. The other helpers here follow the same pattern: start, pump until the flag or
        // result is set, return.
        model.reloadStations([&] { done = true; });
        EXPECT_TRUE(main.runUntil([&] { return done; }));
    }

    std::optional<StationRecord> create() {
        // The outer optional says whether the callback has run, the inner one whether a station
        // was created. With a single optional, a refused creation would look like an answer still
        // to come and the wait would not end.
        std::optional<std::optional<StationRecord>> result;
        model.createStation([&](std::optional<StationRecord> created) { result = std::move(created); });
        EXPECT_TRUE(main.runUntil([&] { return result.has_value(); }));
        return result.value_or(std::nullopt);
    }

    void setLogo(std::int64_t id, const std::filesystem::path& image) {
        bool done = false;
        // This callback carries no outcome. Tests tell a stored logo from a refused one by the
        // model's startupError and by the stored row.
        model.setStationLogo(id, image, [&] { done = true; });
        EXPECT_TRUE(main.runUntil([&] { return done; }));
    }

    void reroll(std::int64_t id) {
        bool done = false;
        model.rerollTimeline(id, [&] { done = true; });
        EXPECT_TRUE(main.runUntil([&] { return done; }));
    }

    std::optional<LineupOrganizer::Summary> organize(LineupLayout layout) {
        std::optional<std::optional<LineupOrganizer::Summary>> result;
        // The two optionals keep "no answer yet" apart from "answered without a summary", as in
        // create().
        model.organizeLineup(layout, [&](auto summary) { result = summary; });
        EXPECT_TRUE(main.runUntil([&] { return result.has_value(); }));
        return result.value_or(std::nullopt);
    }
};

// A one-frame picture made by ffmpeg.
std::filesystem::path picture(const TempDir& dir, int width, int height, const std::string& name) {
    const auto path = dir / name;
    // The picture comes from ffmpeg's lavfi colour source, so no image has to be kept with the
    // tests. For 1024 by 512 the input reads color=c=red:s=1024x512. The extension in the name
    // selects the format, so "photo.jpg" gives a JPEG, and -y lets a name be written again.
    const auto result = runSubprocess(
        "/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                            "color=c=red:s=" + std::to_string(width) + "x" + std::to_string(height),
                            "-frames:v", "1", path.string()});
    EXPECT_TRUE(result.succeeded()) << name;
    return path;
}

// The width and height in a PNG's header chunk.
std::pair<int, int> pngSize(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A PNG opens with an 8-byte signature, then the header chunk's 4-byte length and 4-byte type,
    // so the width starts at byte 16 and the height at byte 20. Reading 24 bytes reaches just to
    // the end of the height. The buffer starts as zeros, so a missing file fails the signature
    // check below and gives a size of 0 by 0.
    std::vector<unsigned char> head(24);
    in.read(reinterpret_cast<char*>(head.data()), 24);
    // The numbers are stored with the highest byte first. A width of 512 is the bytes 0, 0, 2, 0,
    // and 2 << 8 gives 512 back.
    const auto word = [&](int at) {
        return (head[at] << 24) | (head[at + 1] << 16) | (head[at + 2] << 8) | head[at + 3];
    };
    EXPECT_EQ(std::string(head.begin() + 1, head.begin() + 4), "PNG");
    return {word(16), word(20)};
}

} // namespace

TEST(StationActions, NewStationTakesTheSmallestNumberFreeInTheLineup) {
    struct Case {
        std::string label;
        std::vector<std::string> stations;
        std::vector<std::string> outside;
        bool outsidePublished;
        std::string expected;
    };
    // Numbers are compared by value, not by spelling: with stations 1 to 4 and an outside "05",
    // number 5 is held and the new station gets 6. A minor number counts as a different channel,
    // so 7.1 next to 1 to 6 still leaves 7 to be taken. Gaps are filled from the bottom, so 1, 2
    // and 4 give 3, and 100 and 101 give 1.
    const std::vector<Case> cases{
        {"empty library", {}, {}, true, "1"},
        {"a gap", {"1", "2", "4"}, {}, true, "3"},
        {"only high numbers", {"100", "101"}, {}, true, "1"},
        {"a sub-channel leaves its major free", {"1", "2", "3", "4", "5", "6", "7.1"}, {}, true, "7"},
        {"an outside channel holds its number", {"1"}, {"2"}, true, "3"},
        {"5.0 is the number 5", {"1"}, {"2.0"}, true, "3"},
        {"an outside sub-channel leaves its major free", {"1"}, {"2.1"}, true, "2"},
        {"05 is the number 5", {"1", "2", "3", "4"}, {"05"}, true, "6"},
        {"a channel of a source switched off keeps its number", {"1"}, {"2"}, false, "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own database, since a station left over from an earlier case would
        // change which number is the smallest free one.
        Library library;
        for (const auto& number : c.stations) {
            library.station(number);
        }
        if (!c.outside.empty()) {
            library.outsideChannels(c.outside, c.outsidePublished);
        }
        // The model is opened after the rows are in place, so its first reload already sees them.
        Model m(library.data);
        const auto created = m.create();
        ASSERT_TRUE(created);
        EXPECT_EQ(created->guideNumber, c.expected);
        EXPECT_EQ(created->name, "Channel " + c.expected);
        EXPECT_EQ(created->orderingMode, "ordered");
        EXPECT_TRUE(created->isEnabled);
        EXPECT_FALSE(created->logoPath);
        const auto& listed = m.model.stations.get();
        // Counting exactly one match rules out both a list that was not reloaded and one in which
        // the new station appears twice.
        EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                                [&](const StationRecord& s) { return s.id == created->id; }),
                  1)
            << "the station list is reloaded";
    }
}

TEST(StationActions, CreationsStartedTogetherTakeDifferentNumbers) {
    Library library;
    library.station("1");
    Model m(library.data);
    std::vector<std::optional<StationRecord>> results;
    for (int i = 0; i < 4; ++i) {
        // All four are started without pumping the executor in between, so they are under way
        // together. A number chosen from the model's list as it stood at the call would be 2 for
        // each of them.
        m.model.createStation([&](std::optional<StationRecord> created) { results.push_back(created); });
    }
    ASSERT_TRUE(m.main.runUntil([&] { return results.size() == 4; }));
    // The answers may come in any order, so they are collected in a set. A number handed out twice
    // would leave the set one entry short of the expected four.
    std::set<std::string> numbers;
    for (const auto& created : results) {
        ASSERT_TRUE(created);
        numbers.insert(created->guideNumber);
    }
    EXPECT_EQ(numbers, (std::set<std::string>{"2", "3", "4", "5"}));
}

TEST(StationLogo, FittedSizes) {
    struct Case {
        int width, height;
        std::optional<std::pair<int, int>> expected;
    };
    // The longer side is brought down to the limit and the other follows in proportion: 4000 by
    // 2000 is scaled by 512/4000 = 0.128, which makes 512 by 256. Pictures already within the
    // limit are not enlarged. For 4000 by 2 the height would come to 0.256, so it is held at 1,
    // and a side of zero or less gives no size at all.
    const std::vector<Case> cases{
        {4000, 2000, std::pair{512, 256}},
        {2000, 4000, std::pair{256, 512}},
        {300, 200, std::pair{300, 200}},
        {512, 512, std::pair{512, 512}},
        {4000, 2, std::pair{512, 1}},
        {0, 10, std::nullopt},
        {10, -1, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StationLogo::fittedSize(c.width, c.height, 512), c.expected) << c.width << "x" << c.height;
    }
}

TEST(StationActions, LogoIsStoredAsAPNGOfAtMost512) {
    Library library;
    const auto id = library.station("5");
    Model m(library.data);
    // The file name is made from the station's id and not from its number, so renumbering a
    // station does not part it from its logo.
    const auto file = m.model.logoDirectory / ("station-" + std::to_string(id) + ".png");
    struct Case {
        int width, height;
        std::pair<int, int> expected;
    };
    // The same station twice and more: each logo replaces the one before in the same file.
    for (const auto& c :
         std::vector<Case>{{1024, 512, {512, 256}}, {300, 200, {300, 200}}, {2048, 4, {512, 1}}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // The source picture is written next to the data folder and not inside it, so the logo
        // folder holds just what the model puts there.
        const auto source = picture(library.dir, c.width, c.height,
                                    std::to_string(c.width) + "x" + std::to_string(c.height) + ".png");
        m.setLogo(id, source);
        EXPECT_FALSE(m.model.startupError.get());
        // The size is read from the stored file itself. For 2048 by 4 the factor is 512/2048 =
        // 0.25, which leaves a height of exactly 1, and 300 by 200 stays as it is.
        EXPECT_EQ(pngSize(file), c.expected);
        // The row holds the bare file name, while the published faces map the station's id to the
        // full path below the logo folder.
        EXPECT_EQ(library.read(id).logoPath, "station-" + std::to_string(id) + ".png");
        EXPECT_EQ(m.model.stationFaces.get().at(id), file);
    }
    // A JPEG is read too; the logo is still a PNG.
    m.setLogo(id, picture(library.dir, 640, 480, "photo.jpg"));
    EXPECT_FALSE(m.model.startupError.get());
    // 640 by 480 is scaled by 512/640 = 0.8, giving 512 by 384. The PNG check inside pngSize also
    // shows that the JPEG was converted and not copied.
    EXPECT_EQ(pngSize(file), (std::pair{512, 384}));
}

TEST(StationActions, UnreadableLogoIsRefusedWithAMessage) {
    Library library;
    const auto id = library.station("5");
    // This file starts with the genuine PNG signature and then holds plain text. A check of the
    // first bytes would accept it, so the refusal has to come from reading the picture itself.
    std::ofstream(library.dir / "broken.png") << "\x89PNG\r\n\x1a\n but not really";
    std::ofstream(library.dir / "notes.txt") << "hello";
    Model m(library.data);
    struct Case {
        std::string label;
        std::int64_t station;
        std::filesystem::path image;
    };
    // The last case has a good image and an id that no station holds, as the library has a single
    // station. It is answered with the same message as an image that cannot be read.
    const std::vector<Case> cases{
        {"a broken PNG", id, library.dir / "broken.png"},
        {"a text file", id, library.dir / "notes.txt"},
        {"a missing file", id, library.dir / "missing.png"},
        {"a station the model does not know", id + 100, picture(library.dir, 64, 64, "fine.png")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The message of the previous case is cleared first, otherwise the check below could pass
        // on a leftover text.
        m.model.clearStartupError();
        m.setLogo(c.station, c.image);
        EXPECT_EQ(m.model.startupError.get(), "Could not read that image.");
        // The row read is the existing station's in every case, including the one aimed at an
        // unknown id, so a logo stored on the wrong station would show up here.
        EXPECT_FALSE(library.read(id).logoPath);
    }
    // A refused image must not leave a file behind, not even a partly written one.
    EXPECT_TRUE(std::filesystem::is_empty(m.model.logoDirectory));
}

// Edits made to a station after the model last read it survive the model's own edits of it.
TEST(StationActions, SingleFieldEditsKeepEditsMadeSinceTheLastReload) {
    struct Case {
        std::string label;
        std::function<void(LibraryStore&, StationRecord&)> behind; // changes `station` in the store
        bool logo;                                                 // else a re-roll
    };
    // Each entry pairs a change written directly to the store with an edit then made through the
    // model. A model that wrote back its whole remembered row would undo the first change, and the
    // cases differ in which field would be lost.
    const std::vector<Case> cases{
        {"rename, then logo",
         [](LibraryStore& store, StationRecord& s) {
             s.name = "Renamed";
             store.updateStation(s, false);
         },
         true},
        {"renumber, then logo",
         [](LibraryStore& store, StationRecord& s) {
             s.guideNumber = "77";
             store.updateStation(s, false);
         },
         true},
        {"re-roll, then logo",
         [](LibraryStore& store, StationRecord& s) {
             s.shuffleSeed = 424242;
             s.anchorDate = dateFromUnixSeconds(1'000'000);
             store.updateStation(s, false);
         },
         true},
        {"rename, then re-roll",
         [](LibraryStore& store, StationRecord& s) {
             s.name = "Renamed";
             // The logo path is changed along with the name, so that a re-roll is seen to leave
             // both alone.
             s.logoPath = "elsewhere.png";
             store.updateStation(s, false);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Library library;
        const auto id = library.station("5");
        library.playable(id);
        const auto logo = picture(library.dir, 64, 32, "logo.png");
        // The model has to be opened before the change behind its back, since the stale copy it
        // then holds is what this test is about.
        Model m(library.data);
        auto changed = library.read(id);
        c.behind(library.store, changed);
        // The row is read again so that the comparison starts from the values as the database
        // returns them, not as they were assigned.
        changed = library.read(id);
        if (c.logo) {
            m.setLogo(id, logo);
            ASSERT_FALSE(m.model.startupError.get());
            // The logo path is the one difference allowed, so comparing whole records covers all
            // the other fields as well.
            changed.logoPath = "station-" + std::to_string(id) + ".png";
            EXPECT_EQ(library.read(id), changed);
        } else {
            m.reroll(id);
            const auto stored = library.read(id);
            // The new anchor depends on the clock and cannot be predicted. It is checked to differ
            // and then copied into the expected record, so the comparison that follows covers the
            // rest. That includes the shuffle seed, which a re-roll leaves alone on an ordered
            // station like this one.
            EXPECT_NE(stored.anchorDate, changed.anchorDate) << "the timeline moved";
            changed.anchorDate = stored.anchorDate;
            EXPECT_EQ(stored, changed);
        }
        EXPECT_EQ(m.model.stations.get().at(0), library.read(id)) << "the model shows the stored row";
    }
}

TEST(StationActions, LogoOfAStationDeletedMeanwhileIsNotStored) {
    Library library;
    const auto id = library.station("5");
    Model m(library.data);
    // The station goes after the model's reload, so the model still lists it and accepts the
    // image. The failure then comes from saving, which is why the message differs from the one for
    // an unknown station.
    library.store.deleteStation(id);
    m.setLogo(id, picture(library.dir, 64, 32, "logo.png"));
    ASSERT_TRUE(m.model.startupError.get());
    EXPECT_THAT(*m.model.startupError.get(), ::testing::StartsWith("Could not save the logo: "));
}

TEST(StationActions, RerollOfAMissingStationStillReloads) {
    Library library;
    const auto id = library.station("5");
    Model m(library.data);
    // This station is written behind the model's back. The list can reach two entries just by
    // being read again, which makes the reload visible even though the re-roll itself had no
    // station to work on.
    library.store.createStation("6", "Six");
    m.reroll(id + 100);
    EXPECT_EQ(m.model.stations.get().size(), 2u);
}

TEST(StationActions, OrganizingTheLineupRenumbersAndLogs) {
    struct Case {
        std::int64_t base;
        std::vector<std::string> expected;
    };
    // Bases outside 1…99,999 are brought inside, so counting on from them never overflows.
    const std::vector<Case> cases{
        {100, {"100", "101"}},
        {0, {"1", "2"}},
        {-5, {"1", "2"}},
        {99'999, {"99999", "100000"}},
        {std::numeric_limits<std::int64_t>::max(), {"99999", "100000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        Library library;
        library.station("9");
        library.station("5");
        Model m(library.data);
        LineupLayout layout;
        layout.virtualBase = c.base;
        const auto summary = m.organize(layout);
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->ondaro, 2);
        ASSERT_EQ(m.model.stations.get().size(), 2u);
        EXPECT_EQ(m.model.stations.get()[0].guideNumber, c.expected[0]);
        EXPECT_EQ(m.model.stations.get()[1].guideNumber, c.expected[1]);
        // The log is shared by the whole process and holds its newest entry at the front, so
        // entries made by earlier tests do not disturb this check.
        EXPECT_EQ(ActivityLog::shared().entries().front().kind, ActivityLog::Kind::source);
        EXPECT_EQ(ActivityLog::shared().entries().front().message,
                  "Lineup organized — 0 tuner, 2 virtual, 0 external");
    }
}

TEST(StationActions, WithoutADatabaseTheActionsDoNothing) {
    TempDir dir;
    // A plain file where the data folder should be keeps the database from being opened, and the
    // model comes up degraded. The model is built directly here, without the helper and its first
    // reload.
    std::ofstream(dir / "Ondaro") << "in the way";
    PumpedExecutor main;
    AppModel model(main, AppModelOptions{dir / "Ondaro", freeTCPPort(), 0});
    ASSERT_TRUE(model.isDegraded());
    // The shared log may already hold entries, so its size is remembered and compared at the end
    // instead of being expected to be zero.
    const auto logged = ActivityLog::shared().entries().size();
    bool organized = false;
    model.organizeLineup(LineupLayout::defaults(), [&](auto summary) {
        organized = true;
        EXPECT_FALSE(summary);
    });
    bool created = false;
    model.createStation([&](auto station) {
        created = true;
        EXPECT_FALSE(station);
    });
    // The executor is not pumped anywhere in this test, so both flags can be true just if the
    // callbacks ran inside the calls themselves.
    EXPECT_TRUE(organized && created) << "both answer at once";
    EXPECT_EQ(ActivityLog::shared().entries().size(), logged);
}

namespace {

// Runs one edit to its end and returns whether it was stored. A refusal is an ordinary false,
// which callers check, while an answer that does not come fails the expectation inside.
bool edit(Model& m, std::int64_t id, AppModel::StationEdit change) {
    std::optional<bool> stored;
    m.model.editStation(id, std::move(change), [&](bool ok) { stored = ok; });
    EXPECT_TRUE(m.main.runUntil([&] { return stored.has_value(); }));
    return stored.value_or(false);
}

// The ids come back in playlist order, so callers can check the order as well as the contents.
std::vector<std::int64_t> itemIDs(Library& library, std::int64_t stationID) {
    std::vector<std::int64_t> ids;
    for (const auto& entry : library.store.playlist(stationID)) {
        ids.push_back(*entry.mediaItem.id);
    }
    return ids;
}

// Writes items of ten minutes each and returns their ids in the order of the titles, so items[0]
// belongs to the first title. Just the rows are written, already marked as probed, and no file is
// created for them.
std::vector<std::int64_t> addItems(Library& library, const std::vector<std::string>& titles) {
    const auto folder = library.store.addFolder(Bytes{}, (library.dir / "more").string());
    std::vector<std::int64_t> ids;
    library.manager.dbQueue()->write([&](Connection& db) {
        for (const auto& title : titles) {
            MediaItemRecord item;
            item.folderId = *folder.id;
            item.relativePath = title + ".mkv";
            item.title = title;
            item.duration = 600;
            item.probeStatus = "ok";
            insertRecord(db, item);
            ids.push_back(*item.id);
        }
    });
    return ids;
}

} // namespace

// Each control of the station editor changes one field; what was changed elsewhere since the
// model's last reload stays, and only the ordering and the padding restart the timeline.
TEST(StationOperations, AFieldEditChangesOnlyItsFieldAndResetsTheAnchorWhenItShapesTheTimeline) {
    using Edit = AppModel::StationEdit;
    struct Case {
        std::string label;
        Edit change;
        std::function<void(StationRecord&)> expect;
        bool resetsAnchor;
    };
    // The "same order" case sets the mode the station already has and still expects a restart.
    // What counts is that the ordering was part of the edit, not that its value changed. Fields
    // left out of an edit are not touched.
    const std::vector<Case> cases{
        {"name", Edit{.name = "News"}, [](StationRecord& s) { s.name = "News"; }, false},
        {"number", Edit{.guideNumber = "5.1"}, [](StationRecord& s) { s.guideNumber = "5.1"; }, false},
        {"shuffle", Edit{.orderingMode = "shuffle"}, [](StationRecord& s) { s.orderingMode = "shuffle"; },
         true},
        {"same order", Edit{.orderingMode = "ordered"}, [](StationRecord&) {}, true},
        {"padding", Edit{.padToHalfHour = true}, [](StationRecord& s) { s.padToHalfHour = true; }, true},
        {"transcode", Edit{.alwaysTranscode = true}, [](StationRecord& s) { s.alwaysTranscode = true; },
         false},
        {"disabled", Edit{.isEnabled = false}, [](StationRecord& s) { s.isEnabled = false; }, false},
        {"smart", Edit{.isSmart = true}, [](StationRecord& s) { s.isSmart = true; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Library library;
        const auto id = library.station("5");
        Model m(library.data);
        // Changed behind the model's back after its reload: a logo, an older anchor and rules
        // (without which the station may not turn smart).
        auto behind = library.read(id);
        behind.logoPath = "kept.png";
        // One million seconds after the epoch falls in January 1970, so an anchor set to the
        // present is certain to compare greater.
        behind.anchorDate = dateFromUnixSeconds(1'000'000);
        behind.rulesJSON = std::string(R"({"kind":"any","keywords":"news"})");
        library.store.updateStation(behind, false);

        ASSERT_TRUE(edit(m, id, c.change));
        auto expected = library.read(id);
        const auto stored = expected;
        // The expected row is built from what the test wrote and not from the model's older copy.
        // An edit that stored that copy would lose the logo and the rules and fail the comparison.
        expected = behind;
        c.expect(expected);
        if (c.resetsAnchor) {
            EXPECT_GT(stored.anchorDate, behind.anchorDate) << "the timeline restarts from now";
            // The moment of the restart is not known to the test, so the stored anchor is taken
            // over once it has been checked to be later.
            expected.anchorDate = stored.anchorDate;
        }
        EXPECT_EQ(stored, expected);
        EXPECT_EQ(m.model.stations.get().at(0), stored) << "the model reloaded the stored row";
    }
}

TEST(StationOperations, EditsIssuedTogetherAllCount) {
    Library library;
    const auto id = library.station("5");
    Model m(library.data);
    int finished = 0;
    // The three edits are started without waiting for one another and touch different fields, so
    // the final row is the same in whichever order they are stored. If one of them wrote a whole
    // remembered row, it would put back a field set by another.
    m.model.editStation(id, {.name = "News"}, [&](bool) { ++finished; });
    m.model.editStation(id, {.isEnabled = false}, [&](bool) { ++finished; });
    m.model.editStation(id, {.alwaysTranscode = true}, [&](bool) { ++finished; });
    ASSERT_TRUE(m.main.runUntil([&] { return finished == 3; }));
    const auto stored = library.read(id);
    EXPECT_EQ(stored.name, "News");
    EXPECT_FALSE(stored.isEnabled);
    EXPECT_TRUE(stored.alwaysTranscode);
}

TEST(StationOperations, RefusedAndStaleEditsStoreNothing) {
    Library library;
    const auto first = library.station("5");
    const auto second = library.station("6");
    Model m(library.data);
    const auto before = library.read(second);
    EXPECT_FALSE(edit(m, second, {.guideNumber = "5"})) << "another station has the number";
    EXPECT_EQ(library.read(second), before);

    // The deletion happens behind the model, so the next edit is for a station the model still
    // lists. The count afterwards shows that the edit did not bring the row back.
    library.store.deleteStation(first);
    EXPECT_FALSE(edit(m, first, {.name = "Gone"}));
    EXPECT_EQ(library.store.stations().size(), 1u) << "nothing written for a station deleted meanwhile";
    // After this reload the station is gone from the model's list too, which makes the same edit
    // fail for a different reason than before.
    m.reload();
    EXPECT_FALSE(edit(m, first, {.name = "Gone"})) << "a station not in the list is left alone";
}

TEST(StationOperations, PlaylistChangesReadAndWriteInOneStep) {
    Library library;
    const auto id = library.station("5");
    const auto items = addItems(library, {"A", "B", "C", "D"});
    Model m(library.data);

    // Two appends issued together, each made from the playlist as stored when it runs.
    const auto append = [](std::int64_t item) {
        // Returns a function from the stored rows to the new list of ids. The model calls it when
        // the change runs, so the second append starts from the result of the first. Two lists
        // worked out in advance from the empty playlist would each hold one item, and the later
        // one would replace the earlier.
        return [item](const std::vector<StationItemRecord>& rows) {
            std::vector<std::int64_t> ids;
            for (const auto& row : rows) {
                ids.push_back(row.mediaItemId);
            }
            ids.push_back(item);
            return ids;
        };
    };
    int finished = 0;
    // Adding the bool counts successes and not mere answers, so the wait for 2 also fails if one
    // of the appends is refused.
    m.model.changeStationItems(id, append(items[0]), true, [&](bool ok) { finished += ok; });
    m.model.changeStationItems(id, append(items[1]), true, [&](bool ok) { finished += ok; });
    ASSERT_TRUE(m.main.runUntil([&] { return finished == 2; }));
    auto stored = itemIDs(library, id);
    // Either append may run first, so the ids are sorted before the comparison. The expected list
    // is already in ascending order because A was inserted before B.
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<std::int64_t>{items[0], items[1]})) << "neither append is lost";

    const auto anchor = library.read(id).anchorDate;
    std::optional<bool> replaced;
    // The false asks for the timeline not to be kept, in contrast to the appends above. The ids
    // are passed with D before C to show that the given order is stored and not the order of the
    // ids.
    m.model.setStationItems(id, {items[3], items[2]}, false, [&](bool ok) { replaced = ok; });
    ASSERT_TRUE(m.main.runUntil([&] { return replaced.has_value(); }));
    EXPECT_TRUE(*replaced);
    EXPECT_EQ(itemIDs(library, id), (std::vector<std::int64_t>{items[3], items[2]}));
    EXPECT_GE(library.read(id).anchorDate, anchor) << "the timeline restarts";

    std::optional<std::optional<std::vector<StationPlaylistEntry>>> playlist;
    // The outer optional marks the answer and the inner one a successful read, so both are checked
    // before the entries are looked at.
    m.model.fetchPlaylist(id, [&](auto entries) { playlist = std::move(entries); });
    ASSERT_TRUE(m.main.runUntil([&] { return playlist.has_value(); }));
    ASSERT_TRUE(*playlist);
    ASSERT_EQ((*playlist)->size(), 2u);
    EXPECT_EQ((*playlist)->at(0).mediaItem.title, "D");
}

// What airs now on the guide's rows follows an edit of the timeline by itself, without a screen
// asking for the guide again: a removal that keeps the timeline's start, and an edit that
// restarts it.
TEST(StationOperations, WhatAirsNowFollowsATimelineEdit) {
    using Items = std::vector<std::int64_t>;
    struct Case {
        std::string label;
        std::function<void(Model&, std::int64_t, const Items&)> change;
    };
    // Both changes put A on the air, for different reasons. With the start kept and A alone on the
    // playlist, 15 minutes in is 5 minutes into the second round of a ten-minute loop. Padding
    // restarts the timeline at the present, so it begins again with its first item.
    const std::vector<Case> cases{
        {"removal of what airs",
         [](Model& m, std::int64_t id, const Items& items) {
             std::optional<bool> stored;
             m.model.changeStationItems(
                 id, [keep = items[0]](const std::vector<StationItemRecord>&) { return Items{keep}; }, true,
                 [&](bool ok) { stored = ok; });
             ASSERT_TRUE(m.main.runUntil([&] { return stored.has_value(); }));
             EXPECT_TRUE(*stored);
         }},
        {"padding",
         [](Model& m, std::int64_t id, const Items&) { EXPECT_TRUE(edit(m, id, {.padToHalfHour = true})); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Library library;
        const auto id = library.station("5");
        // Ten minutes each, A then B; 15 minutes into the timeline B airs.
        const auto items = addItems(library, {"A", "B"});
        library.store.setStationItems(id, items, true);
        auto station = library.read(id);
        // Nine hundred seconds in, B has been on for five minutes and has five more to go. That
        // leaves the test ample time before the schedule moves on without any edit.
        station.anchorDate = currentDate() - Seconds(900);
        library.store.updateStation(station, false);
        Model m(library.data);
        bool built = false;
        // The guide has to be built once before there is anything to follow. Later in the test
        // nothing requests it again.
        m.model.refreshGuide(true, [&] { built = true; });
        ASSERT_TRUE(m.main.runUntil([&] { return built; }));
        // Gives no value both when no block is airing on channel 5 and when the block has no item,
        // so neither can be mistaken for one of the two items.
        const auto airing = [&]() -> std::optional<std::int64_t> {
            const auto block = m.model.currentBlock("5", currentDate());
            return block ? block->mediaItemID : std::nullopt;
        };
        ASSERT_EQ(airing(), items[1]);

        c.change(m, id, items);
        // Pumps until the published guide shows A, since the rebuild may end after the edit's own
        // callback.
        EXPECT_TRUE(m.main.runUntil([&] { return airing() == items[0]; }));
    }
}

// How many stations each folder feeds (which the folder's row and its removal question show)
// follows the playlists as they change, without the folders being read again.
TEST(StationOperations, FolderStationCountsFollowPlaylistEdits) {
    Library library;
    const auto first = library.station("5");
    const auto second = library.station("6");
    const auto items = addItems(library, {"A", "B"});
    const auto folder = *library.store.folders().at(0).id;
    Model m(library.data);
    bool loaded = false;
    m.model.reloadFolders([&] { loaded = true; });
    ASSERT_TRUE(m.main.runUntil([&] { return loaded; }));
    // A folder that feeds no station has no entry at all instead of an entry of zero. The last
    // check of this test relies on the same rule.
    EXPECT_TRUE(m.model.folderStationCounts.get().empty());

    using Counts = std::map<std::int64_t, std::int64_t>;
    // The lambda returns nothing because ASSERT_TRUE leaves the enclosing function with a plain
    // return. A failure in here therefore ends the lambda and not the test.
    const auto set = [&](std::int64_t station, std::vector<std::int64_t> ids) {
        std::optional<bool> stored;
        m.model.setStationItems(station, std::move(ids), true, [&](bool ok) { stored = ok; });
        ASSERT_TRUE(m.main.runUntil([&] { return stored.has_value(); }));
        EXPECT_TRUE(*stored);
    };
    set(first, {items[0]});
    // There is no pumping between the callback and this check, so the counts have to be up to date
    // by the time the callback runs.
    EXPECT_EQ(m.model.folderStationCounts.get(), (Counts{{folder, 1}}));
    set(second, items);
    // The second station takes both items of the folder and still adds just one, because stations
    // are counted and not items.
    EXPECT_EQ(m.model.folderStationCounts.get(), (Counts{{folder, 2}}));
    set(first, {});
    EXPECT_EQ(m.model.folderStationCounts.get(), (Counts{{folder, 1}}));
    std::optional<bool> deleted;
    m.model.deleteStation(second, [&](bool ok) { deleted = ok; });
    ASSERT_TRUE(m.main.runUntil([&] { return deleted.has_value(); }));
    EXPECT_EQ(m.model.folderStationCounts.get(), Counts{});
}

TEST(StationOperations, SearchDeleteAndExclusionRunThroughTheModel) {
    Library library;
    const auto id = library.station("5");
    const auto items = addItems(library, {"Night News", "Morning Show", "news at ten"});
    library.store.setStationItems(id, items, true);
    Model m(library.data);

    std::optional<std::optional<std::vector<MediaItemRecord>>> found;
    m.model.searchItems(std::string("news"), [&](auto result) { found = std::move(result); });
    ASSERT_TRUE(m.main.runUntil([&] { return found.has_value(); }));
    ASSERT_TRUE(*found);
    // The text is found anywhere in a title: "Night News" has it at the end and "news at ten" at
    // the start, while "Morning Show" does not have it.
    EXPECT_EQ((*found)->size(), 2u) << "LIKE ignores the case of ASCII letters";

    bool excluded = false;
    m.model.excludeItems(id, {items[0], items[2]}, [&] { excluded = true; });
    ASSERT_TRUE(m.main.runUntil([&] { return excluded; }));
    EXPECT_EQ(library.read(id).excludedItemIDs(), (std::set<std::int64_t>{items[0], items[2]}));

    std::optional<bool> deleted;
    m.model.deleteStation(id, [&](bool ok) { deleted = ok; });
    ASSERT_TRUE(m.main.runUntil([&] { return deleted.has_value(); }));
    EXPECT_TRUE(*deleted);
    EXPECT_TRUE(m.model.stations.get().empty());
    // A search without a text returns all items, so a count of 3 shows that deleting the station
    // left its former playlist items in the library, the two excluded ones among them.
    EXPECT_TRUE(library.store.searchItems(std::nullopt).size() == 3) << "the items stay";
}

TEST(StationOperations, TheTimelineOfAStationComesWithItsItems) {
    Library library;
    const auto id = library.station("5");
    library.playable(id);
    const auto empty = library.station("6");
    Model m(library.data);
    std::optional<std::optional<AppModel::StationTimeline>> timeline;
    m.model.loadStationTimeline(id, std::nullopt, [&](auto t) { timeline = std::move(t); });
    ASSERT_TRUE(m.main.runUntil([&] { return timeline.has_value(); }));
    ASSERT_TRUE(*timeline);
    // The playlist holds a single item of 1200 seconds, so one round of the schedule lasts exactly
    // that long.
    EXPECT_DOUBLE_EQ((*timeline)->schedule.cycleDuration(), 1200);
    EXPECT_EQ((*timeline)->items.size(), 1u);

    // The earlier answer has to be cleared, otherwise the next wait would end at once and the
    // check would look at the other station's timeline.
    timeline.reset();
    m.model.loadStationTimeline(empty, std::nullopt, [&](auto t) { timeline = std::move(t); });
    ASSERT_TRUE(m.main.runUntil([&] { return timeline.has_value(); }));
    EXPECT_FALSE(*timeline) << "no playable item, no timeline";
}

TEST(SourceOperations, ChannelEditsAndSourceChangesGoThroughTheModel) {
    Library library;
    library.station("7");
    library.outsideChannels({"100", "101", "102"});
    Model m(library.data);
    const auto channels = [&] {
        std::optional<std::optional<std::vector<RemoteChannelRecord>>> read;
        // The source is addressed as 1 because it is the first one inserted into a new database.
        m.model.fetchRemoteChannels(1, [&](auto result) { read = std::move(result); });
        EXPECT_TRUE(m.main.runUntil([&] { return read.has_value(); }));
        return read->value_or(std::vector<RemoteChannelRecord>{});
    };
    auto list = channels();
    ASSERT_EQ(list.size(), 3u);

    const auto renumber = [&](std::int64_t channel, std::string number) {
        std::optional<bool> taken;
        m.model.renumberRemoteChannel(channel, std::move(number), [&](bool ok) { taken = ok; });
        EXPECT_TRUE(m.main.runUntil([&] { return taken.has_value(); }));
        return taken.value_or(false);
    };
    // The three refusals come before the accepted number, so the channel still has its first
    // number, 100, while they are tried.
    EXPECT_FALSE(renumber(*list[0].id, "7")) << "a station has it";
    EXPECT_FALSE(renumber(*list[0].id, "101")) << "another channel has it";
    EXPECT_FALSE(renumber(*list[0].id, " \t")) << "blank";
    EXPECT_TRUE(renumber(*list[0].id, "200"));

    std::optional<AppModel::ChannelSwitch> stored;
    m.model.setRemoteChannelEnabled(*list[1].id, false, [&](auto outcome) { stored = outcome; });
    ASSERT_TRUE(m.main.runUntil([&] { return stored.has_value(); }));
    // The first value says whether the switch was stored, the second how many channels could not
    // be shown because their number was taken. Hiding a channel needs no free number, so the
    // second is 0 here.
    EXPECT_EQ(*stored, (AppModel::ChannelSwitch{true, 0}));
    list = channels();
    EXPECT_EQ(list[0].guideNumber, "200");
    // A number set by hand is marked as such in the row, next to the number itself.
    EXPECT_TRUE(list[0].numberIsManual);
    EXPECT_FALSE(list[1].isEnabled);

    stored.reset();
    m.model.setAllRemoteChannelsEnabled(1, false, [&](auto outcome) { stored = outcome; });
    ASSERT_TRUE(m.main.runUntil([&] { return stored.has_value(); }));
    EXPECT_EQ(*stored, (AppModel::ChannelSwitch{true, 0}));
    for (const auto& channel : channels()) {
        EXPECT_FALSE(channel.isEnabled);
    }

    // A playlist address that is not http(s) is stored with its failure; the base is bounded.
    std::optional<std::optional<std::string>> added;
    m.model.addRemoteSource("Local", "file:///etc/passwd", std::nullopt, 1'000'000'000'000,
                            [&](auto error) { added = std::move(error); });
    ASSERT_TRUE(m.main.runUntil([&] { return added.has_value(); }));
    // The inner optional is an error text. It is empty although the address cannot be loaded,
    // because the source was added all the same and the failure is kept in its lastStatus.
    EXPECT_FALSE(*added);
    ASSERT_EQ(m.model.remoteSources.get().size(), 2u) << "reloaded";
    const auto source = m.model.remoteSources.get().back();
    // The requested base of 1,000,000,000,000 is brought down to the model's limit and not
    // refused.
    EXPECT_EQ(source.numberBase, AppModel::maxNumberBase);
    EXPECT_THAT(source.lastStatus.value_or(""), ::testing::StartsWith("Failed"));

    bool done = false;
    m.model.deleteRemoteSource(*source.id, [&] { done = true; });
    ASSERT_TRUE(m.main.runUntil([&] { return done; }));
    EXPECT_EQ(m.model.remoteSources.get().size(), 1u);
}

// A switch the database refuses is reported as not stored, so that the channels sheet reloads and
// shows what the store holds rather than what was clicked.
TEST(SourceOperations, AChannelSwitchTheDatabaseRefusesIsReportedAsNotStored) {
    Library library;
    library.outsideChannels({"100"});
    library.manager.dbQueue()->write([](Connection& db) {
        // The trigger aborts any update of isEnabled on a channel while reads and inserts go on
        // working. The model therefore starts normally and fails at the very write under test.
        db.execute("CREATE TRIGGER refuseSwitch BEFORE UPDATE OF isEnabled ON remoteChannel "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    Model m(library.data);
    std::optional<AppModel::ChannelSwitch> stored;
    m.model.setRemoteChannelEnabled(1, false, [&](auto outcome) { stored = outcome; });
    ASSERT_TRUE(m.main.runUntil([&] { return stored.has_value(); }));
    // The second value stays 0, which lets the caller tell a database failure from a channel whose
    // number is taken, where it would be 1.
    EXPECT_EQ(*stored, (AppModel::ChannelSwitch{false, 0})) << "not stored, and not for its number";
    const auto channel = library.manager.dbQueue()->read(
        [](Connection& db) { return fetchRecord<RemoteChannelRecord>(db, std::int64_t{1}); });
    ASSERT_TRUE(channel);
    EXPECT_TRUE(channel->isEnabled) << "nothing was written";
}

// Two reloads whose results reach the main thread newest first: the older one is dropped.
TEST(StationOperations, AReloadEndingAfterANewerOneLeavesTheNewerResult) {
    Library library;
    library.station("5");
    Model m(library.data);
    // Waits without pumping, so that finished reads pile up in the executor's queue and the test
    // can choose the order in which they are delivered. It gives up after 500 rounds of 5 ms,
    // about two and a half seconds.
    const auto waitQueued = [&](std::size_t count) {
        for (int i = 0; i < 500 && m.main.queued() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(m.main.queued(), count);
    };
    int finished = 0;
    m.model.reloadStations([&] { ++finished; });
    // The first read must have ended before station 6 is written. Otherwise it might see both
    // stations, and the two results could not be told apart.
    waitQueued(1);
    library.station("6");
    m.model.reloadStations([&] { ++finished; });
    waitQueued(2);
    // After the reversal the newer result, with two stations, is delivered first and the older
    // one, with a single station, second. Applying each result as it arrives would leave a list of
    // one.
    m.main.reverseQueued();
    m.main.runPending();
    EXPECT_EQ(finished, 2) << "both callers hear back";
    EXPECT_EQ(m.model.stations.get().size(), 2u) << "the older read did not win";
}

// The guide's re-roll of every station: enabled stations one after another, then a reload and a
// forced guide build.
TEST(StationActions, RerollOfEveryStationMovesTheEnabledOnesAndRebuildsTheGuide) {
    Library library;
    const auto ordered = library.station("5");
    const auto shuffled = library.station("6");
    const auto disabled = library.station("7");
    const auto empty = library.station("8");
    // An anchor this far back cannot be confused with one set by a re-roll, and the fixed seed of
    // 7 set below likewise makes a new seed visible.
    const Date old = dateFromUnixSeconds(1'000'000);
    for (const auto id : {ordered, shuffled, disabled, empty}) {
        if (id != empty) {
            library.playable(id);
        }
        auto s = library.read(id);
        s.anchorDate = old;
        s.shuffleSeed = 7;
        s.orderingMode = id == shuffled ? "shuffle" : "ordered";
        s.isEnabled = id != disabled;
        library.store.updateStation(s, false);
    }
    Model m(library.data);
    bool built = false;
    m.model.refreshGuide(true, [&] { built = true; });
    ASSERT_TRUE(m.main.runUntil([&] { return built; }));
    // This is a copy of the rows, so it keeps the old guide for the comparison after the rebuild.
    const auto before = m.model.guideRows.get();

    bool done = false;
    m.model.rerollEnabledStations([&] { done = true; });
    ASSERT_TRUE(m.main.runUntil([&] { return done; }));

    EXPECT_GT(library.read(ordered).anchorDate, old);
    EXPECT_GT(library.read(shuffled).anchorDate, old);
    // The shuffled station gets a new seed along with its new anchor, as moving the start alone
    // would play the same order again.
    EXPECT_NE(library.read(shuffled).shuffleSeed, 7);
    EXPECT_EQ(library.read(disabled).anchorDate, old) << "a disabled station keeps its timeline";
    EXPECT_EQ(library.read(empty).anchorDate, old) << "nothing playable, nothing to re-roll";
    // The stations were reloaded and the guide rebuilt from the new timelines.
    for (const auto& station : m.model.stations.get()) {
        EXPECT_EQ(station.anchorDate, library.read(*station.id).anchorDate) << station.guideNumber;
    }
    // Two of the four stations have a row: 5 and 6. Station 7 is switched off and station 8 has
    // nothing to play.
    ASSERT_EQ(m.model.guideRows.get().size(), 2u);
    EXPECT_NE(m.model.guideRows.get(), before);
    const auto& blocks = m.model.guideRows.get()[0].blocks;
    const Date anchor = library.read(ordered).anchorDate;
    // The start of a block is compared with the stored anchor to within a hundredth of a second,
    // which leaves room for rounding in the time values.
    EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(), [&](const LiveGuideBlock& block) {
        return std::abs((block.start - anchor).count()) < 0.01;
    })) << "the new timeline starts an item at its anchor";
}

// A channel number is refused, with its reason in the window's alert, when it is not of the form
// 1-99999[.minor] or another station or a published outside channel answers to it; the stored
// number stays.
TEST(StationOperations, ChannelNumbersAreCheckedAgainstTheirFormAndEveryOtherChannel) {
    const std::string form =
        "Could not change the channel number: a channel is a number from 1 to 99999, optionally "
        "followed by a dot and a minor number (as in 5.1), without leading zeros.";
    struct Case {
        std::string number;
        std::string alert; // empty: stored
    };
    // The form is checked first and the number is then compared by value. "07" already fails on
    // its leading zero, while "5.0" passes the form and then collides with 5, and the alert names
    // it as channel 5. "5.1" and "8.2" are channels of their own and are stored as typed.
    const std::vector<Case> cases{
        {"abc", form},
        {"0", form},
        {"100000", form},
        {"07", form},
        {"5", "Could not change the channel number: channel 5 is already the station “Movies”."},
        {"5.0", "Could not change the channel number: channel 5 is already the station “Movies”."},
        {"8", "Could not change the channel number: channel 8 is already the outside channel “Outside 8”."},
        {"8.0", "Could not change the channel number: channel 8 is already the outside channel “Outside 8”."},
        // A hidden channel keeps its number.
        {"9", "Could not change the channel number: channel 9 is already the outside channel “Outside 9”."},
        {"9.0", "Could not change the channel number: channel 9 is already the outside channel “Outside 9”."},
        {"5.1", ""}, // another number than 5
        {"8.2", ""},
        {"99999", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        Library library;
        const auto movies = library.station("5");
        // The station is renamed directly in the store so that the alert can be seen to quote the
        // name and not the number.
        library.store.updateStation(
            [&] {
                auto s = library.read(movies);
                s.name = "Movies";
                return s;
            }(),
            false);
        const auto id = library.station("6");
        library.outsideChannels({"8"});
        // This second source is switched on but its channel is hidden, which sets it apart from
        // the published channel 8 above.
        library.outsideChannels({"9"}, true, false);
        Model m(library.data);
        const auto before = library.read(id);

        const bool stored = edit(m, id, {.guideNumber = c.number});
        EXPECT_EQ(stored, c.alert.empty());
        EXPECT_EQ(m.model.startupError.get().value_or(""), c.alert);
        // On a refusal the row must still hold its former number, and on success exactly the text
        // that was entered.
        EXPECT_EQ(library.read(id).guideNumber, c.alert.empty() ? c.number : before.guideNumber);
    }
}

// A hidden outside channel keeps its number: a new station and a renumbered one pass it by, so
// that the channel, shown again, is in the lineup beside them.
TEST(StationOperations, AHiddenChannelKeepsItsNumberUntilItIsShownAgain) {
    Library library;
    library.outsideChannels({"1"}, true, false);
    Model m(library.data);
    const auto created = m.create();
    ASSERT_TRUE(created);
    EXPECT_EQ(created->guideNumber, "2");
    // Both spellings mean channel 1, and the alert uses the short one for both.
    for (const std::string number : {"1", "1.0"}) {
        EXPECT_FALSE(edit(m, *created->id, {.guideNumber = number})) << number;
        EXPECT_EQ(
            m.model.startupError.get().value_or(""),
            "Could not change the channel number: channel 1 is already the outside channel “Outside 1”.");
    }

    std::optional<AppModel::ChannelSwitch> shown;
    m.model.setRemoteChannelEnabled(1, true, [&](auto outcome) { shown = outcome; });
    ASSERT_TRUE(m.main.runUntil([&] { return shown.has_value(); }));
    EXPECT_EQ(*shown, (AppModel::ChannelSwitch{true, 0}));
    std::vector<std::string> lineup;
    // The lineup is taken from the tuner service and not from the model's lists, so it shows what
    // is offered to clients once the channel is back. Both entries must be there, in the order of
    // their numbers.
    for (const LineupEntry& entry : m.model.tunerService()->lineup()) {
        lineup.push_back(entry.guideNumber + " " + entry.guideName);
    }
    EXPECT_THAT(lineup, ::testing::ElementsAre("1 Outside 1", "2 Channel 2"));
}

// A channel whose number a station took meanwhile (by hand in the database, here) is not shown
// again, and the caller hears why.
TEST(SourceOperations, ShowingAChannelWhoseNumberIsTakenIsRefused) {
    Library library;
    library.outsideChannels({"1", "2"}, true, false);
    // The number is written through the store, which accepts the leading zero that the model's own
    // edit would refuse. It still counts as channel 1 and so blocks the first outside channel.
    library.station("01");
    Model m(library.data);
    std::optional<AppModel::ChannelSwitch> outcome;
    m.model.setRemoteChannelEnabled(1, true, [&](auto o) { outcome = o; });
    ASSERT_TRUE(m.main.runUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, (AppModel::ChannelSwitch{false, 1}));
    outcome.reset();
    m.model.setAllRemoteChannelsEnabled(1, true, [&](auto o) { outcome = o; });
    ASSERT_TRUE(m.main.runUntil([&] { return outcome.has_value(); }));
    // Channel 2 is free and gets shown, while channel 1 is held back by the station. The switch as
    // a whole therefore counts as stored, with one channel left out.
    EXPECT_EQ(*outcome, (AppModel::ChannelSwitch{true, 1}));
}

// What the lineup leaves out of a source for its number (two channels written into the database
// by hand) is counted apart from what it shows, so that the screen never counts it as shown.
TEST(SourceOperations, ChannelsLeftOutOfTheLineupAreCountedApart) {
    Library library;
    library.station("5");
    library.outsideChannels({"05", "7", "8"});
    library.outsideChannels({"007", "9"});
    library.outsideChannels({"10"}, true, false);
    Model m(library.data);
    bool done = false;
    m.model.reloadRemoteSources([&] { done = true; });
    ASSERT_TRUE(m.main.runUntil([&] { return done; }));
    const auto& counts = m.model.remoteChannelCounts.get();
    // The three values are the channels switched on, all channels of the source, and those left
    // out of the lineup for their number. In the first source "05" meets station 5, which makes 3,
    // 3 and 1. In the second "007" meets channel 7 of the first source, which makes 2, 2 and 1.
    // The hidden channel of the third source is not switched on and so does not count as left out.
    EXPECT_EQ(counts.at(1), (AppModel::ChannelCount{3, 3, 1}));
    EXPECT_EQ(counts.at(2), (AppModel::ChannelCount{2, 2, 1}));
    EXPECT_EQ(counts.at(3), (AppModel::ChannelCount{0, 1, 0}));
}

TEST(StationOperations, NamesWithALineBreakAreRefused) {
    Library library;
    const auto id = library.station("5");
    Model m(library.data);
    // The names hold a line feed, a carriage return with a line feed, and a line break outside
    // ASCII given as its UTF-8 bytes, so a search for "\n" alone would not be enough.
    for (const std::string name : {"Late\nShow", "Late\r\nShow", "Late\xE2\x80\xA8Show"}) {
        m.model.clearStartupError();
        EXPECT_FALSE(edit(m, id, {.name = name}));
        EXPECT_EQ(m.model.startupError.get().value_or(""),
                  "Could not rename the station: a name cannot contain a line break.");
        // The helper named the station after its number, so "5" is the untouched name.
        EXPECT_EQ(library.read(id).name, "5");
    }
    m.model.clearStartupError();
    EXPECT_TRUE(edit(m, id, {.name = "Late Show"}));
    EXPECT_EQ(library.read(id).name, "Late Show");
    EXPECT_FALSE(m.model.startupError.get());
}

// A station turns smart only with rules that read; it always turns back.
TEST(StationOperations, OnlyAStationWithReadableRulesTurnsSmart) {
    Library library;
    const auto id = library.station("5");
    Model m(library.data);
    EXPECT_FALSE(edit(m, id, {.isSmart = true})) << "no rules";
    EXPECT_FALSE(library.read(id).isSmart);

    auto unreadable = library.read(id);
    // This is well-formed JSON, so the refusal has to come from the meaning of the rules and not
    // from their syntax.
    unreadable.rulesJSON = R"({"kind":"cartoons"})";
    library.store.updateStation(unreadable, false);
    EXPECT_FALSE(edit(m, id, {.isSmart = true})) << "rules that do not read";
    EXPECT_FALSE(library.read(id).isSmart);

    // The row is read again before the rules are replaced, because updateStation is given a whole
    // record.
    auto readable = library.read(id);
    readable.rulesJSON = std::string(R"({"kind":"tv"})");
    library.store.updateStation(readable, false);
    EXPECT_TRUE(edit(m, id, {.isSmart = true}));
    EXPECT_TRUE(library.read(id).isSmart);
    EXPECT_TRUE(edit(m, id, {.isSmart = false}));
    EXPECT_FALSE(library.read(id).isSmart);
    EXPECT_FALSE(m.model.startupError.get()) << "the window never offers it: no alert";
}

// Quick edits from the pane, issued before any of them has been stored: each changes its own
// field, a refused number takes nothing else with it, and two numbers asked for at once cannot
// both be taken.
TEST(StationOperations, InterleavedEditsEachKeepTheirOwnField) {
    Library library;
    const auto first = library.station("5");
    const auto second = library.station("6");
    Model m(library.data);
    int finished = 0;
    std::vector<bool> outcomes(6);
    // Makes a callback that files its result under a fixed index. The index is captured by value
    // since it ends with the call, while the counter and the results belong to the test and are
    // captured by reference.
    const auto record = [&](std::size_t at) {
        return [&, at](bool stored) {
            outcomes[at] = stored;
            ++finished;
        };
    };
    m.model.editStation(first, {.name = "News"}, record(0));
    m.model.editStation(first, {.guideNumber = "abc"}, record(1));
    m.model.editStation(first, {.isEnabled = false}, record(2));
    // This edit and the next one ask for the same number for two different stations. Either may
    // win, so the checks below follow the recorded outcomes and not a fixed order.
    m.model.editStation(first, {.guideNumber = "40"}, record(3));
    m.model.editStation(second, {.guideNumber = "40"}, record(4));
    m.model.editStation(first, {.padToHalfHour = true}, record(5));
    ASSERT_TRUE(m.main.runUntil([&] { return finished == 6; }));

    const auto a = library.read(first);
    const auto b = library.read(second);
    EXPECT_EQ(a.name, "News");
    EXPECT_FALSE(a.isEnabled);
    EXPECT_TRUE(a.padToHalfHour);
    EXPECT_TRUE(outcomes[0] && outcomes[2] && outcomes[5]);
    EXPECT_FALSE(outcomes[1]);
    EXPECT_NE(outcomes[3], outcomes[4]) << "exactly one of the two takes 40";
    EXPECT_EQ(outcomes[3] ? a.guideNumber : b.guideNumber, "40");
    // The station that lost keeps the number it had: 6 if the first station took 40, otherwise 5.
    EXPECT_EQ(outcomes[3] ? b.guideNumber : a.guideNumber, outcomes[3] ? "6" : "5");
    EXPECT_EQ(m.model.stations.get().size(), 2u);
    for (const auto& station : m.model.stations.get()) {
        EXPECT_EQ(station, station.id == first ? a : b) << "the model shows what is stored";
    }
}

// The guide preview comes from the same timeline the tuner plays: the first row airs now; a station
// without anything playable, or one the model does not list, previews nothing.
TEST(StationOperations, TheGuidePreviewShowsTheNextFourteenDays) {
    Library library;
    const auto playing = library.station("5");
    library.playable(playing);
    const auto empty = library.station("6");
    Model m(library.data);
    const auto load = [&](std::int64_t id) {
        std::optional<GuidePreview> preview;
        m.model.loadGuidePreview(id, [&](GuidePreview built) { preview = std::move(built); });
        EXPECT_TRUE(m.main.runUntil([&] { return preview.has_value(); }));
        return preview.value_or(GuidePreview{});
    };
    // The time is taken before loading and again in the check, as the clock moves while the
    // preview is built. The first row has to start no later than the second reading and end after
    // the first one.
    const Date before = currentDate();
    const auto preview = load(playing);
    ASSERT_FALSE(preview.noContent());
    EXPECT_EQ(preview.sections.front().firstRow, 0u);
    EXPECT_LE(preview.rows.front().start, currentDate());
    EXPECT_GT(preview.rows.front().end, before) << "the first row is on the air";
    EXPECT_EQ(preview.labelOf(preview.rows.front()).title, "A");
    EXPECT_GE(preview.rows.back().end, before + Seconds(GuidePreview::window));
    // A day has 72 slots of 20 minutes, so fourteen days have 1008. The window opens in the middle
    // of a slot, and covering it to the end takes one more, 1009 rows in all.
    EXPECT_EQ(preview.rows.size(), 14u * 72 + 1) << "20-minute slots, one more for the slot on the air";

    EXPECT_TRUE(load(empty).noContent());
    EXPECT_TRUE(load(-1).noContent());
}

namespace {

// Runs the guide check to its end. An empty result means that no report was made, which the
// callers rule out before reading its figures.
std::optional<GuideValidator::Report> checkGuide(Model& m) {
    std::optional<std::optional<GuideValidator::Report>> result;
    m.model.checkGuide([&](auto report) { result = std::move(report); });
    EXPECT_TRUE(m.main.runUntil([&] { return result.has_value(); }));
    return result.value_or(std::nullopt);
}

} // namespace

// The check reads the published guide and playlist: a station that plays something has listings
// a day ahead; one with nothing to play is a channel without programmes, which clients import
// with a warning.
TEST(StationActions, GuideCheckReadsThePublishedGuide) {
    Library library;
    const auto playing = library.station("5");
    library.playable(playing);
    Model m(library.data);

    const auto passing = checkGuide(m);
    ASSERT_TRUE(passing);
    EXPECT_EQ(passing->channelCount, 1);
    EXPECT_GT(passing->programmeCount, 0);
    // Coverage is given in hours. The one playable item lasts just 20 minutes, so a full day of
    // listings shows that the playlist is repeated to fill the guide.
    EXPECT_GE(passing->minimumForwardCoverageHours, 24.0);
    EXPECT_EQ(passing->errorCount(), 0);

    library.station("6");
    // The station was added behind the model, so the reload has to come before the second check
    // for the model to count it.
    m.reload();
    const auto warned = checkGuide(m);
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->channelCount, 2);
    EXPECT_GE(warned->warningCount(), 1);
    // A warning alone might have another cause, so the findings are searched for the rule about
    // channels without programmes.
    EXPECT_TRUE(std::any_of(warned->findings.begin(), warned->findings.end(), [](const auto& finding) {
        return finding.rule == GuideValidator::Rule::channelNoProgrammes;
    }));
}

TEST(StationActions, GuideCheckWithoutADatabaseAnswersNothingAtOnce) {
    TempDir dir;
    std::ofstream(dir / "Ondaro") << "in the way";
    PumpedExecutor main;
    AppModel model(main, AppModelOptions{dir / "Ondaro", freeTCPPort(), 0});
    ASSERT_TRUE(model.isDegraded());
    bool answered = false;
    model.checkGuide([&](auto report) {
        answered = true;
        EXPECT_FALSE(report);
    });
    // The executor has not been pumped, so the answer must have come from within the call. A
    // screen waiting for the report is therefore not left without a reply.
    EXPECT_TRUE(answered);
}
