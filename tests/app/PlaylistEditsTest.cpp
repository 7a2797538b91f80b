#include "app/model/PlaylistEdits.h"

#include "app/model/AppModel.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryStore.h"
#include "core/database/Record.h"
#include "tests/support/HTTPClient.h"
#include "tests/support/PumpedExecutor.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

using namespace ondaro;
using namespace ondaro::testing;
using ondaro::PlaylistEdits::EntryKey;

namespace {

std::vector<StationItemRecord> rows(const std::vector<std::int64_t>& mediaItemIDs) {
    std::vector<StationItemRecord> made;
    for (std::size_t i = 0; i < mediaItemIDs.size(); ++i) {
        made.push_back(
            {static_cast<std::int64_t>(100 + i), 1, mediaItemIDs[i], static_cast<std::int64_t>(i)});
    }
    return made;
}

// A station with items A…F (ids in `items`) on a real database, and a model over it.
struct Fixture {
    TempDir dir;
    std::filesystem::path data = dir / "Ondaro";
    DatabaseManager manager{data / "db.sqlite"};
    LibraryStore store{manager.dbQueue()};
    std::vector<std::int64_t> items;
    std::int64_t station = 0;

    Fixture() {
        const auto folder = store.addFolder(Bytes{}, (dir / "media").string());
        for (const char* title : {"A", "B", "C", "D", "E", "F"}) {
            MediaItemRecord item;
            item.folderId = *folder.id;
            item.relativePath = std::string(title) + ".mkv";
            item.title = title;
            item.duration = 600;
            item.probeStatus = "ok";
            manager.dbQueue()->write([&](Connection& db) { insertRecord(db, item); });
            items.push_back(*item.id);
        }
        station = *store.createStation("7", "Seven").id;
    }

    std::vector<std::int64_t> stored() {
        std::vector<std::int64_t> ids;
        for (const auto& entry : store.playlist(station)) {
            ids.push_back(*entry.mediaItem.id);
        }
        return ids;
    }
    Date anchor() {
        return manager.dbQueue()
            ->read([&](Connection& db) { return fetchRecord<StationRecord>(db, station); })
            ->anchorDate;
    }
    std::vector<std::int64_t> pick(std::initializer_list<int> indexes) const {
        std::vector<std::int64_t> ids;
        for (const int i : indexes) {
            ids.push_back(items[static_cast<std::size_t>(i)]);
        }
        return ids;
    }
};

} // namespace

TEST(PlaylistEdits, IntentsOnStoredRows) {
    const std::vector<std::int64_t> stored = {1, 2, 3, 4, 5, 6};
    struct Case {
        const char* name;
        LibraryStore::PlaylistChange change;
        std::vector<std::int64_t> result;
    };
    const std::vector<Case> cases = {
        {"append new ones at the end", PlaylistEdits::append({7, 2, 8}), {1, 2, 3, 4, 5, 6, 7, 8}},
        {"append nothing new", PlaylistEdits::append({1, 2}), {1, 2, 3, 4, 5, 6}},
        {"remove", PlaylistEdits::remove({{2, 0}, {5, 0}}), {1, 3, 4, 6}},
        {"remove what is gone", PlaylistEdits::remove({{9, 0}, {3, 1}}), {1, 2, 3, 4, 5, 6}},
        {"move 3rd and 5th to the top", PlaylistEdits::move({{5, 0}, {3, 0}}, true), {3, 5, 1, 2, 4, 6}},
        {"move 3rd and 5th to the bottom", PlaylistEdits::move({{3, 0}, {5, 0}}, false), {1, 2, 4, 6, 3, 5}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.change(rows(stored)), c.result) << c.name;
    }
    // A repeated item: the second occurrence is its own entry.
    const std::vector<std::int64_t> repeated = {1, 2, 1, 3};
    EXPECT_EQ(PlaylistEdits::keysAt(repeated, {2, 3, 9}), (std::vector<EntryKey>{{1, 1}, {3, 0}}));
    EXPECT_EQ(PlaylistEdits::remove({{1, 1}})(rows(repeated)), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(PlaylistEdits::move({{1, 1}}, true)(rows(repeated)), (std::vector<std::int64_t>{1, 1, 2, 3}));
}

// Edits sent one after another, each from the list as loaded before any of them, all count: none
// is undone by another, and an append from a screen that never loaded keeps what is stored.
TEST(PlaylistEdits, InterleavedEditsThroughTheModelAllCount) {
    Fixture f;
    f.store.setStationItems(f.station, f.pick({0, 1, 2, 3, 4}), true);
    PumpedExecutor main;
    AppModel model(main, AppModelOptions{f.data, freeTCPPort(), 0});
    bool reloaded = false;
    model.reloadStations([&] { reloaded = true; });
    ASSERT_TRUE(main.runUntil([&] { return reloaded; }));
    const Date before = f.anchor();

    // The screen's list: A B C D E. Remove B, move D to the top, append F and A, remove E: sent
    // without waiting for the reloads in between.
    const std::vector<std::int64_t> shown = f.stored();
    int answered = 0;
    const auto count = [&](bool stored) { answered += stored ? 1 : 0; };
    model.changeStationItems(f.station, PlaylistEdits::remove(PlaylistEdits::keysAt(shown, {1})), false,
                             count);
    model.changeStationItems(f.station, PlaylistEdits::move(PlaylistEdits::keysAt(shown, {3}), true), false,
                             count);
    model.changeStationItems(f.station, PlaylistEdits::append(f.pick({5, 0})), false, count);
    model.changeStationItems(f.station, PlaylistEdits::remove(PlaylistEdits::keysAt(shown, {4})), false,
                             count);
    ASSERT_TRUE(main.runUntil([&] { return answered == 4; }));
    EXPECT_EQ(f.stored(), f.pick({3, 0, 2, 5}));
    EXPECT_GE(f.anchor(), before) << "each edit restarts the timeline";

    // An append from a list that never loaded (empty on screen) adds and drops nothing.
    answered = 0;
    model.changeStationItems(f.station, PlaylistEdits::append(f.pick({1})), false, count);
    ASSERT_TRUE(main.runUntil([&] { return answered == 1; }));
    EXPECT_EQ(f.stored(), f.pick({3, 0, 2, 5, 1}));
}
