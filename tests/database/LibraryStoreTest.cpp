/*
 * Checks LibraryStore against a real database, covering stations, their playlists, media folders,
 * items, artwork and the re-roll of a station's timeline. A test usually puts rows in place
 * through fixture helpers that write straight to the pool, calls one store method, then reads the
 * rows back past the store and compares whole records. Dates that the store takes from the clock
 * are bracketed by two currentDate() readings, checked with expectBetween, and then overwritten in
 * the copy so that the other fields can be compared exactly. The re-roll takes its random draw as
 * a callback, which lets the tests fix the drawn number and compute the expected anchor by hand.
 * The last part uses several threads, mostly on a database file, to check what readers and writers
 * see of each other.
 */
#include "core/database/LibraryStore.h"

#include "core/database/DatabaseManager.h"
#include "core/database/UserRecords.h"
#include "tests/support/DatabaseTesting.h"
#include "tests/support/TempDir.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/locid.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <limits>
#include <thread>

namespace ondaro {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Stored dates keep whole milliseconds.
constexpr double storedDateSlack = 0.0005;

// Checks a clock value against readings taken around the call. Rounding to milliseconds can move a
// stored date just outside the bracket, so both ends give way by half a millisecond: a reading
// ending in .1234 s and stored as .123 is 0.4 ms early and still passes.
void expectBetween(Date value, Date before, Date after) {
    EXPECT_GE(unixSeconds(value), unixSeconds(before) - storedDateSlack);
    EXPECT_LE(unixSeconds(value), unixSeconds(after) + storedDateSlack);
}

// An instant with whole milliseconds, so it survives the stored form unchanged.
const Date pastInstant = dateFromUnixSeconds(1'600'000'000.125);

using ondaro::testing::catchDatabaseError;

// GoogleTest builds a new fixture object for each test, so the in-memory database, the row ids and
// the file counter start afresh and no test sees rows of another.
class LibraryStoreTest : public ::testing::Test {
protected:
    // The same pool the store works on, so rows written here are visible to the store and the
    // other way round.
    DatabasePool& pool() { return *manager.dbQueue(); }

    // The bookmark bytes are arbitrary; tests that care about the bookmark call the store
    // directly.
    std::int64_t addFolder(const std::string& path = "/media") {
        return *store.addFolder({1, 2, 3}, path).id;
    }

    // Builds a record without inserting it, so a test can still change fields. The counter gives
    // records their own paths (file1.mkv, file2.mkv) even where titles repeat, and the
    // whole-millisecond modifiedAt lets a record compare equal after a round trip.
    MediaItemRecord item(std::int64_t folderId, const std::string& title) {
        MediaItemRecord record;
        record.folderId = folderId;
        record.relativePath = fmt::format("file{}.mkv", ++files);
        record.fileSize = 1000;
        record.modifiedAt = pastInstant;
        record.title = title;
        return record;
    }

    // Takes the record by value: insertRecord fills in the id of this copy, and the caller's
    // record stays without one. Use the returned id.
    std::int64_t insert(MediaItemRecord record) {
        pool().write([&](Connection& db) { insertRecord(db, record); });
        return *record.id;
    }

    // An item the re-roll will take into account: that needs both the probe status "ok" and a
    // finite duration above zero.
    std::int64_t playable(std::int64_t folderId, const std::string& title, double duration) {
        auto record = item(folderId, title);
        record.probeStatus = "ok";
        record.duration = duration;
        return insert(record);
    }

    // Reads the row past the store. A missing row throws, which fails the test with a message,
    // where dereferencing an empty optional would be undefined behaviour.
    StationRecord station(std::int64_t id) {
        auto found = pool().read([&](Connection& db) { return fetchRecord<StationRecord>(db, id); });
        if (!found) {
            throw std::runtime_error("no such station");
        }
        return *found;
    }

    // Sets up a station row without going through updateStation, so a test of the store does not
    // depend on another store method for its starting state.
    void write(const StationRecord& record) {
        pool().write([&](Connection& db) { updateRecord(db, record); });
    }

    // The raw playlist rows of a station, including any whose media item is gone, which the
    // store's playlist() leaves out.
    std::vector<StationItemRecord> rows(std::int64_t stationID) {
        return pool().read([&](Connection& db) {
            return fetchRecords<StationItemRecord>(db, "WHERE stationId = ? ORDER BY sortOrder", stationID);
        });
    }

    // SQL cannot bind a table name as a parameter, hence the formatting into the statement;
    // callers pass literals.
    std::int64_t count(const std::string& table) {
        return *pool().read([&](Connection& db) {
            return db.fetchValue<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", table));
        });
    }

    // Keeps order and repeats, so a playlist that holds an item twice yields its id twice.
    std::vector<std::int64_t> mediaIDs(const std::vector<StationPlaylistEntry>& entries) {
        std::vector<std::int64_t> ids;
        for (const auto& entry : entries) {
            ids.push_back(*entry.mediaItem.id);
        }
        return ids;
    }

    // Deletes a row under the foreign keys, as a database written by other means might hold it.
    void deleteWithoutCascade(const std::string& table, std::int64_t id) {
        pool().writeWithoutTransaction([&](Connection& db) {
            db.execute("PRAGMA foreign_keys = OFF");
            db.execute(fmt::format("DELETE FROM {} WHERE id = ?", table), id);
            db.execute("PRAGMA foreign_keys = ON");
        });
    }

    // Must be declared before the store, which is initialised from its queue; members are built in
    // order of declaration and destroyed in reverse.
    DatabaseManager manager = DatabaseManager::inMemory();
    LibraryStore store{manager.dbQueue()};
    int files = 0;
};

// MARK: station list and guide numbers

TEST(LibraryStoreGuideNumberTest, ComponentsKeepEveryIntegerPiece) {
    // The text is split at the dots and a piece counts only if the whole of it is an integer that
    // fits 64 bits, with a sign allowed. Other pieces are dropped without spoiling the rest:
    // "5a.2" gives {2}, and in "9223372036854775808.4" the first piece is one too large, leaving
    // {4}. Spaces are not trimmed, so " 5" gives nothing.
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases = {
        {"5.1", {5, 1}},
        {"12", {12}},
        {"05", {5}},
        {"5..1", {5, 1}},
        {"5a.2", {2}},
        {"abc", {}},
        {"", {}},
        {".5.", {5}},
        {"+7.-2", {7, -2}},
        {"1.2.3", {1, 2, 3}},
        {" 5", {}},
        {"-", {}},
        {"9223372036854775807", {9223372036854775807}},
        {"9223372036854775808.4", {4}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(LibraryStore::guideNumberComponents(text), expected) << text;
    }
}

TEST_F(LibraryStoreTest, StationsListByIntegerComponentsStably) {
    // The numbers are created out of order. "5" and "05" are different texts with the same
    // components {5}, so both can be stored and their order shows what happens on a tie.
    for (const char* number : {"10", "2", "2.1", "abc", "5", "05"}) {
        store.createStation(number, number);
    }
    std::vector<std::string> listed;
    for (const auto& s : store.stations()) {
        listed.push_back(s.guideNumber);
    }
    // "abc" has no components, and an empty list sorts before any other. By number 10 comes last,
    // where a text order would put it first. "5" stays ahead of "05" because it was created first.
    EXPECT_THAT(listed, ElementsAre("abc", "2", "2.1", "5", "05", "10"));
}

TEST_F(LibraryStoreTest, StationsListMinorNumbersNumerically) {
    // Lists compare piece by piece, and a list that is the start of another comes first. "x.5.1.1"
    // loses its x and becomes {5, 1, 1}, which falls between {5, 1} and {5, 2}; "5.10" follows
    // "5.2" because 10 is greater than 2.
    for (const char* number : {"6", "5.10", "5", "5.2", "5.1", "x.5.1.1"}) {
        store.createStation(number, number);
    }
    std::vector<std::string> listed;
    for (const auto& s : store.stations()) {
        listed.push_back(s.guideNumber);
    }
    EXPECT_THAT(listed, ElementsAre("5", "5.1", "x.5.1.1", "5.2", "5.10", "6"));
}

TEST(LibraryStoreNextNumberTest, SmallestPositiveNumberNotTaken) {
    // Numbers count by integer value, not by text: "+1" takes 1, so with "2" also present the
    // answer is 3. "1 " with its trailing space is no integer and leaves 1 free, and zero or
    // negative numbers do not move the start from 1. With 1, 2 and 3 taken the search goes past
    // the end to 4.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "1"},
        {{"1", "2", "4", "2.1", "x"}, "3"},
        {{"+1", "2"}, "3"},
        {{"-1", "0"}, "1"},
        {{"007", "1"}, "2"},
        {{"1 ", "2"}, "1"},
        {{"3", "2", "1"}, "4"},
    };
    for (const auto& [numbers, expected] : cases) {
        // A database for each case, since stations left from the previous one would take up
        // numbers.
        auto manager = DatabaseManager::inMemory();
        LibraryStore store(manager.dbQueue());
        for (const auto& number : numbers) {
            store.createStation(number, "Channel " + number);
        }
        EXPECT_EQ(store.nextFreeGuideNumber(), expected) << fmt::format("{}", fmt::join(numbers, " "));
    }
}

// MARK: create, update, delete

TEST_F(LibraryStoreTest, CreatedStationHasDefaultsAndIsStored) {
    // The store reads the clock itself, so the exact anchor is unknown; it must lie between this
    // reading and the one after the call.
    const Date before = currentDate();
    const auto created = store.createStation("7", "Channel 7");
    const Date after = currentDate();

    ASSERT_TRUE(created.id);
    EXPECT_EQ(created.guideNumber, "7");
    EXPECT_EQ(created.name, "Channel 7");
    EXPECT_FALSE(created.logoPath);
    EXPECT_EQ(created.orderingMode, "ordered");
    expectBetween(created.anchorDate, before, after);
    EXPECT_FALSE(created.padToHalfHour);
    EXPECT_FALSE(created.alwaysTranscode);
    EXPECT_TRUE(created.isEnabled);
    EXPECT_FALSE(created.isSmart);
    EXPECT_FALSE(created.rulesJSON);
    EXPECT_FALSE(created.excludedJSON);

    auto stored = station(*created.id);
    expectBetween(stored.anchorDate, before, after);
    // The returned anchor may be finer than a millisecond while the stored one is not, so the two
    // need not be equal. Once it has been checked on its own it is copied over, and the comparison
    // covers the remaining fields.
    stored.anchorDate = created.anchorDate;
    EXPECT_EQ(stored, created);
}

TEST_F(LibraryStoreTest, CreatedSeedsUseAllSixtyFourBits) {
    std::set<std::int64_t> seeds;
    bool negative = false;
    // With seeds drawn evenly from 64 bits, a repeat among 64 or a run without a negative one is
    // practically impossible. A generator limited to fewer bits or to non-negative values would
    // show up here.
    for (int i = 0; i < 64; ++i) {
        const auto s = store.createStation(std::to_string(i + 1), "S");
        seeds.insert(s.shuffleSeed);
        negative = negative || s.shuffleSeed < 0;
    }
    EXPECT_EQ(seeds.size(), 64u);
    EXPECT_TRUE(negative);
}

TEST_F(LibraryStoreTest, CreateWithTakenGuideNumberFailsAndStoresNothing) {
    store.createStation("7", "First");
    // Runs the call and hands back the database error it raised, so the kind of failure can be
    // checked.
    const auto error = catchDatabaseError([&] { store.createStation("7", "Second"); });
    EXPECT_TRUE(error.isUniqueViolation()) << error.what();
    ASSERT_EQ(store.stations().size(), 1u);
    EXPECT_EQ(store.stations()[0].name, "First");

    // Uniqueness compares the texts.
    EXPECT_NO_THROW(store.createStation("7.0", "Third"));
}

TEST_F(LibraryStoreTest, UpdateWritesEveryFieldAndKeepsAnchorUnlessAsked) {
    auto record = store.createStation("7", "Seven");
    // The values differ from those of a new station, so a column left out of the update shows up
    // in the comparison below. pastInstant has whole milliseconds, which makes exact equality
    // possible here.
    record.guideNumber = "8.1";
    record.name = "Eight";
    record.logoPath = "/logos/8.png";
    record.orderingMode = "shuffle";
    record.shuffleSeed = -42;
    record.anchorDate = pastInstant;
    record.padToHalfHour = true;
    record.alwaysTranscode = true;
    record.isEnabled = false;
    record.isSmart = true;
    record.rulesJSON = R"({"match":"any"})";
    record.excludedJSON = "[1,2]";

    store.updateStation(record, false);
    EXPECT_EQ(station(*record.id), record);
}

TEST_F(LibraryStoreTest, UpdateWithResetMovesAnchorToThePresent) {
    auto record = store.createStation("7", "Seven");
    // Moves the anchor far back first. The anchor from creation is only moments old and might pass
    // the bracket below even if the reset did nothing.
    record.anchorDate = pastInstant;
    write(record);

    const Date before = currentDate();
    store.updateStation(record, true);
    const Date after = currentDate();

    auto stored = station(*record.id);
    expectBetween(stored.anchorDate, before, after);
    stored.anchorDate = record.anchorDate;
    EXPECT_EQ(stored, record);
}

TEST_F(LibraryStoreTest, UpdateFailuresLeaveTheRowsAsTheyWere) {
    const auto seven = store.createStation("7", "Seven");
    const auto eight = store.createStation("8", "Eight");

    // The name changes together with the clashing number, and a reset is asked for as well, so the
    // check that the old name is still there shows that the failed update wrote no part of the
    // record.
    auto clash = eight;
    clash.guideNumber = "7";
    clash.name = "Renamed";
    EXPECT_TRUE(catchDatabaseError([&] { store.updateStation(clash, true); }).isUniqueViolation());
    EXPECT_EQ(station(*eight.id).name, "Eight");

    auto missing = seven;
    // An id well past the last one. An update that matches no row is reported as recordNotFound
    // and does not pass silently.
    missing.id = *eight.id + 100;
    EXPECT_EQ(catchDatabaseError([&] { store.updateStation(missing, false); }).kind(),
              DatabaseError::Kind::recordNotFound);

    // A record that was never saved has no id. It gets the free number "9", so if the store
    // inserted it instead of refusing, no unique clash would stop it and the final count would be
    // three.
    auto unsaved = seven;
    unsaved.id.reset();
    unsaved.guideNumber = "9";
    EXPECT_EQ(catchDatabaseError([&] { store.updateStation(unsaved, false); }).kind(),
              DatabaseError::Kind::recordNotFound);
    EXPECT_EQ(store.stations().size(), 2u);
}

TEST_F(LibraryStoreTest, DeleteRemovesTheStationWithItsPlaylistAndAccessRows) {
    const auto folder = addFolder();
    const auto a = insert(item(folder, "A"));
    const auto doomed = *store.createStation("7", "Seven").id;
    const auto kept = *store.createStation("8", "Eight").id;
    // Two rows for the same item, so the delete has more than one playlist row to clear; the other
    // station shares the item and must keep its row.
    store.setStationItems(doomed, {a, a}, false);
    store.setStationItems(kept, {a}, false);
    // The access row is written with plain SQL and belongs to the doomed station alone, so the
    // table must be empty after the delete.
    pool().write([&](Connection& db) {
        UserRecord user{std::nullopt, "anna", "Anna", "adult", "code", std::nullopt, pastInstant};
        insertRecord(db, user);
        db.execute("INSERT INTO userStationAccess(userId, stationId) VALUES (?, ?)", *user.id, doomed);
    });

    // The result tells whether a row was deleted: true the first time, false for a station already
    // gone or one that never existed. Neither false case is an error.
    EXPECT_TRUE(store.deleteStation(doomed));
    EXPECT_FALSE(store.deleteStation(doomed));
    EXPECT_FALSE(store.deleteStation(12345));

    EXPECT_THAT(rows(doomed), IsEmpty());
    EXPECT_EQ(count("userStationAccess"), 0);
    EXPECT_EQ(rows(kept).size(), 1u);
    // The media item is shared by stations and outlives the playlist rows that point at it.
    EXPECT_EQ(count("mediaItem"), 1);
}

// MARK: playlists

TEST_F(LibraryStoreTest, RepeatedItemsGetTheirOwnRowsInListOrder) {
    const auto folder = addFolder();
    const auto three = insert(item(folder, "Three"));
    const auto seven = insert(item(folder, "Seven"));
    const auto id = *store.createStation("1", "One").id;

    // The same item at positions 0 and 2 needs two rows, so a playlist row cannot be identified by
    // station and item. The order given is neither that of the ids nor of the titles.
    store.setStationItems(id, {seven, three, seven}, true);

    const auto stored = rows(id);
    ASSERT_EQ(stored.size(), 3u);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i].sortOrder, static_cast<std::int64_t>(i));
    }
    const auto entries = store.playlist(id);
    EXPECT_THAT(mediaIDs(entries), ElementsAre(seven, three, seven));
    std::set<std::int64_t> entryIDs;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // An entry carries the id of its playlist row, not of the media item; this is what tells
        // the two showings of one item apart.
        EXPECT_EQ(entries[i].id, *stored[i].id);
        entryIDs.insert(entries[i].id);
    }
    EXPECT_EQ(entryIDs.size(), 3u);

    // The entry must hold the complete media record as stored, not just its id and title.
    const auto fullItem =
        pool().read([&](Connection& db) { return fetchRecord<MediaItemRecord>(db, three); });
    EXPECT_EQ(entries[1].mediaItem, fullItem);
}

TEST_F(LibraryStoreTest, SettingItemsRestartsTheTimelineUnlessAnchorPreserved) {
    const auto folder = addFolder();
    const auto a = insert(item(folder, "A"));
    auto record = store.createStation("1", "One");
    record.anchorDate = pastInstant;
    write(record);

    // With the last argument true the list is replaced and the station row stays exactly as it
    // was, anchor included.
    store.setStationItems(*record.id, {a}, true);
    EXPECT_EQ(station(*record.id), record);

    const Date before = currentDate();
    // With false the anchor moves to the present, because the old start belongs to the old list;
    // nothing else in the station row may change.
    store.setStationItems(*record.id, {a, a}, false);
    const Date after = currentDate();
    auto stored = station(*record.id);
    expectBetween(stored.anchorDate, before, after);
    stored.anchorDate = record.anchorDate;
    EXPECT_EQ(stored, record);
}

TEST_F(LibraryStoreTest, EmptyListEmptiesThePlaylist) {
    const auto folder = addFolder();
    const auto a = insert(item(folder, "A"));
    const auto id = *store.createStation("1", "One").id;
    store.setStationItems(id, {a, a}, false);

    // With no items there is nothing to insert, but the old rows must still go.
    store.setStationItems(id, {}, false);
    EXPECT_THAT(store.playlist(id), IsEmpty());
    EXPECT_EQ(count("stationItem"), 0);
}

TEST_F(LibraryStoreTest, UnknownIdsFailAndKeepThePreviousPlaylist) {
    const auto folder = addFolder();
    const auto a = insert(item(folder, "A"));
    const auto b = insert(item(folder, "B"));
    auto record = store.createStation("1", "One");
    store.setStationItems(*record.id, {a, b}, false);
    // Setting the items moved the stored anchor, so the record is read again; the copy from
    // createStation would no longer match the row.
    record = station(*record.id);
    const auto before = store.playlist(*record.id);

    // The valid item stands first, so the failure comes from the second one. The old playlist must
    // survive whole, and the anchor must not move although the call asked for a restart.
    const auto unknownItem = catchDatabaseError([&] { store.setStationItems(*record.id, {b, 999}, false); });
    EXPECT_TRUE(unknownItem.isForeignKeyViolation()) << unknownItem.what();
    EXPECT_EQ(store.playlist(*record.id), before);
    EXPECT_EQ(station(*record.id), record);

    const auto unknownStation = catchDatabaseError([&] { store.setStationItems(4242, {a}, false); });
    EXPECT_TRUE(unknownStation.isForeignKeyViolation()) << unknownStation.what();
    // Counts the table across stations: the two rows are those of the first station, so nothing
    // was left behind for 4242.
    EXPECT_EQ(count("stationItem"), 2);

    // Nothing to insert and no station to re-anchor: nothing happens.
    EXPECT_NO_THROW(store.setStationItems(4242, {}, false));
}

TEST_F(LibraryStoreTest, PlaylistFollowsSortOrderAndSkipsMissingItems) {
    const auto folder = addFolder();
    const auto a = insert(item(folder, "A"));
    const auto b = insert(item(folder, "B"));
    const auto c = insert(item(folder, "C"));
    const auto id = *store.createStation("1", "One").id;
    // Rows written by other means need not be numbered from 0, nor inserted in order.
    pool().write([&](Connection& db) {
        // The sort orders 30, 10 and 20 disagree with the order of insertion, so a playlist
        // returned by row id would come out as a, b, c.
        for (auto [media, order] :
             std::vector<std::pair<std::int64_t, std::int64_t>>{{a, 30}, {b, 10}, {c, 20}}) {
            StationItemRecord row{std::nullopt, id, media, order};
            insertRecord(db, row);
        }
    });
    EXPECT_THAT(mediaIDs(store.playlist(id)), ElementsAre(b, c, a));

    // The playlist row for c stays and points at an item that no longer exists. The playlist must
    // skip such a row and still return the entries around it.
    deleteWithoutCascade("mediaItem", c);
    EXPECT_THAT(mediaIDs(store.playlist(id)), ElementsAre(b, a));
    EXPECT_THAT(store.playlist(9999), IsEmpty());
}

TEST_F(LibraryStoreTest, FirstArtworkIsTheFirstNonEmptyPathInPlaylistOrder) {
    const auto folder = addFolder();
    // An absent path and an empty one are stored as different values; the store must pass over
    // both.
    auto withArt = [&](const std::string& title, std::optional<std::string> path) {
        auto record = item(folder, title);
        record.artworkPath = std::move(path);
        return insert(record);
    };
    const auto none = withArt("A none", std::nullopt);
    const auto empty = withArt("B empty", "");
    const auto zed = withArt("C zed", "/art/z.jpg");
    const auto alpha = withArt("D alpha", "/art/a.jpg");
    const auto id = *store.createStation("1", "One").id;
    const auto bare = *store.createStation("2", "Two").id;

    // This list and the one set further down hold the two usable items in opposite orders.
    // Together they rule out choosing by path, title or id: "/art/z.jpg" wins here although
    // "/art/a.jpg" sorts first, and the answer turns round when the list does.
    store.setStationItems(id, {none, empty, zed, alpha}, false);
    store.setStationItems(bare, {none, empty}, false);

    EXPECT_EQ(store.firstArtworkPath(id), "/art/z.jpg");
    store.setStationItems(id, {alpha, zed}, false);
    EXPECT_EQ(store.firstArtworkPath(id), "/art/a.jpg");
    EXPECT_EQ(store.firstArtworkPath(bare), std::nullopt);
    EXPECT_EQ(store.firstArtworkPath(9999), std::nullopt);
}

// MARK: re-roll

struct PlaylistItem {
    // Not explicit and with defaults, so the case table can write {1200} for a probed item of 1200
    // s and spell out the status or title only where it matters.
    PlaylistItem(std::optional<double> duration, std::string probeStatus = "ok", std::string title = {})
        : duration(duration)
        , probeStatus(std::move(probeStatus))
        , title(std::move(title)) {}

    std::optional<double> duration;
    std::string probeStatus;
    std::string title; // "Item <position>" when empty, so the episode order is the list order
};

// One row of the re-roll table. The expected values follow from the items by hand: drop the
// unplayable ones, put the rest in play order, then add up the durations of the first k.
struct ReshuffleCase {
    std::string name;
    std::string orderingMode;
    bool padToHalfHour;
    std::vector<PlaylistItem> items;
    // What the draw returns: the position, counted from 0 in play order, of the item that is to
    // start now.
    std::uint64_t k;
    // The largest number the draw may return, so the count of playable items less one. The draw is
    // inclusive: with three items the bound is 2, and 2 is a valid result.
    std::uint64_t expectedUpper;
    // How many seconds before the present the anchor must lie, which is the time taken by the
    // items that play before the drawn one.
    double expectedOffset;
};

TEST_F(LibraryStoreTest, ReshuffleAnchorsTheDrawnItemAtThePresent) {
    // For 1200, 1800 and 600 s with k = 2 the first two items come before the drawn one, so the
    // anchor lies 3000 s back. With padding each duration is first raised to a multiple of 1800 s,
    // giving 1800 + 1800 = 3600. A duration of 1800.5 s becomes 3600, hence 1800 + 1800 + 3600 =
    // 7200 in the padding case. Titles Z, Y, X of 100, 200 and 400 s play as X, Y, Z when ordered,
    // so k = 2 gives 400 + 200 = 600, against 300 in list order.
    const std::vector<ReshuffleCase> cases = {
        {"three items, k = 2", "ordered", false, {{1200}, {1800}, {600}}, 2, 2, 3000},
        {"padded to half hours", "ordered", true, {{1200}, {1800}, {600}}, 2, 2, 3600},
        {"k = 0 starts the first item now", "ordered", false, {{1200}, {1800}, {600}}, 0, 2, 0},
        {"one playable item", "ordered", false, {{1000}}, 0, 0, 0},
        {"padding rounds up to 1800 s multiples", "ordered", true, {{1}, {1800}, {1800.5}, {5}}, 3, 3, 7200},
        {"unplayable and empty items are dropped",
         "ordered",
         false,
         {{1200}, {900, "pending"}, {0}, {-5}, {std::nullopt}, {700, "failed"}, {1800}, {600}},
         2,
         2,
         3000},
        // An endless duration would push the anchor out of every representable date.
        {"infinite durations are dropped",
         "ordered",
         false,
         {{1200}, {std::numeric_limits<double>::infinity()}, {600}},
         1,
         1,
         1200},
        // Titles against the list order: "ordered" plays by episode keys, any other mode by list.
        {"ordered plays by title",
         "ordered",
         false,
         {{100, "ok", "Z"}, {200, "ok", "Y"}, {400, "ok", "X"}},
         2,
         2,
         600},
        {"mode names compare exactly",
         "Ordered",
         false,
         {{100, "ok", "Z"}, {200, "ok", "Y"}, {400, "ok", "X"}},
         2,
         2,
         300},
        {"empty mode plays the list",
         "",
         false,
         {{100, "ok", "Z"}, {200, "ok", "Y"}, {400, "ok", "X"}},
         1,
         2,
         100},
        {"a repeated item plays each time",
         "sequence",
         false,
         {{100, "ok", "A"}, {200, "ok", "B"}, {100, "ok", "A"}},
         2,
         2,
         300},
    };
    const auto folder = addFolder();
    // The cases share one database, where guide numbers must be unique, so the stations are
    // numbered on.
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> ids;
        for (std::size_t i = 0; i < c.items.size(); ++i) {
            auto record =
                item(folder, c.items[i].title.empty() ? fmt::format("Item {}", i) : c.items[i].title);
            record.duration = c.items[i].duration;
            record.probeStatus = c.items[i].probeStatus;
            ids.push_back(insert(record));
        }
        auto record = store.createStation(std::to_string(++number), c.name);
        record.orderingMode = c.orderingMode;
        record.padToHalfHour = c.padToHalfHour;
        record.anchorDate = pastInstant;
        write(record);
        // Preserves the anchor, so it is still pastInstant when the re-roll starts and the local
        // record still matches the row.
        store.setStationItems(*record.id, ids, true);

        // Records the bounds passed to the draw; the check below expects a single entry, so a
        // second draw would fail as well as a wrong bound.
        std::vector<std::uint64_t> uppers;
        const Date before = currentDate();
        store.reshuffleStation(*record.id, [&](std::uint64_t upper) {
            uppers.push_back(upper);
            return c.k;
        });
        const Date after = currentDate();

        EXPECT_THAT(uppers, ElementsAre(c.expectedUpper));
        auto stored = station(*record.id);
        // Adding the offset back must give the moment of the re-roll: the drawn item begins
        // exactly then.
        expectBetween(stored.anchorDate + Seconds(c.expectedOffset), before, after);
        stored.anchorDate = record.anchorDate;
        EXPECT_EQ(stored, record) << "only the anchor changes";
    }
}

TEST_F(LibraryStoreTest, OrderedPlayOrderFoldsSeriesCaseAndPutsTheFilmFirst) {
    const auto folder = addFolder();
    auto episode = [&](const std::string& show, std::int64_t season, std::int64_t number, double duration) {
        auto record = item(folder, fmt::format("{} {}x{}", show, season, number));
        record.showTitle = show;
        record.seasonNumber = season;
        record.episodeNumber = number;
        record.probeStatus = "ok";
        record.duration = duration;
        return insert(record);
    };
    // Listed in the reverse of their play order, with the series title in two spellings. Treated
    // as two series, or played in list order, the offsets would be different: the list order gives
    // 100 s for k = 1 and 300 s for k = 2.
    const auto s2e1 = episode("Show", 2, 1, 100);
    const auto s1e2 = episode("show", 1, 2, 200);
    const auto film = playable(folder, "Film", 400);
    const auto id = *store.createStation("1", "One").id;
    store.setStationItems(id, {s2e1, s1e2, film}, false);

    // Play order film (400 s), season 1 (200 s), season 2 (100 s): k items take that much time.
    for (auto [k, offset] : std::vector<std::pair<std::uint64_t, double>>{{1, 400}, {2, 600}}) {
        const Date before = currentDate();
        store.reshuffleStation(id, [k = k](std::uint64_t) { return k; });
        const Date after = currentDate();
        expectBetween(station(id).anchorDate + Seconds(offset), before, after);
    }
}

TEST_F(LibraryStoreTest, ReshuffleWithoutPlayableItemsChangesNothing) {
    const auto folder = addFolder();
    std::vector<std::int64_t> ids;
    // Each row misses one condition for being playable: the probe status, a known duration, or a
    // duration above zero.
    for (const auto& [duration, status] : std::vector<std::pair<std::optional<double>, std::string>>{
             {1200, "pending"}, {1200, "failed"}, {std::nullopt, "ok"}, {0, "ok"}, {-30, "ok"}}) {
        auto record = item(folder, "Unplayable");
        record.duration = duration;
        record.probeStatus = status;
        ids.push_back(insert(record));
    }
    auto record = store.createStation("1", "One");
    record.anchorDate = pastInstant;
    write(record);
    // Read back from the database, since the record returned by createStation may hold an anchor
    // finer than the stored one.
    const auto empty = station(*store.createStation("2", "Empty").id);
    store.setStationItems(*record.id, ids, true);

    bool drew = false;
    // Must never run: without playable items there is no largest position to pass, as a count of
    // zero less one has no meaning for an unsigned bound.
    const auto draw = [&](std::uint64_t) {
        drew = true;
        return std::uint64_t{0};
    };
    // Three ways to have nothing to play: a list of unplayable items, an empty list, and a station
    // that does not exist. None of them raises an error.
    store.reshuffleStation(*record.id, draw);
    store.reshuffleStation(*empty.id, draw);
    store.reshuffleStation(9999, draw);

    EXPECT_FALSE(drew);
    EXPECT_EQ(station(*record.id), record);
    EXPECT_EQ(station(*empty.id), empty);
}

TEST_F(LibraryStoreTest, ReshuffleOfShuffleStationTakesANewSeedAndStartsNow) {
    const auto folder = addFolder();
    const auto a = playable(folder, "A", 1200);
    const auto b = playable(folder, "B", 1800);
    auto record = store.createStation("1", "One");
    record.orderingMode = "shuffle";
    record.anchorDate = pastInstant;
    write(record);
    store.setStationItems(*record.id, {a, b}, true);

    bool drew = false;
    const Date before = currentDate();
    // A shuffle station gets a new order from a new seed, so no position is drawn. Were the
    // returned 1 used, the anchor would lie 1200 or 1800 s back and miss the bracket below.
    store.reshuffleStation(*record.id, [&](std::uint64_t) {
        drew = true;
        return std::uint64_t{1};
    });
    const Date after = currentDate();

    EXPECT_FALSE(drew);
    auto stored = station(*record.id);
    EXPECT_NE(stored.shuffleSeed, record.shuffleSeed);
    expectBetween(stored.anchorDate, before, after);
    stored.shuffleSeed = record.shuffleSeed;
    stored.anchorDate = record.anchorDate;
    EXPECT_EQ(stored, record);
}

TEST_F(LibraryStoreTest, ReshuffleWithSystemDrawStartsSomeItemNow) {
    const auto folder = addFolder();
    const auto id = *store.createStation("1", "One").id;
    // A braced list is evaluated from left to right, so the items are inserted as A, B, C; their
    // titles sort the same way, which makes play order and list order agree.
    store.setStationItems(
        id, {playable(folder, "A", 1200), playable(folder, "B", 1800), playable(folder, "C", 600)}, true);
    const auto seed = station(id).shuffleSeed;

    const Date before = currentDate();
    // Without a callback the store draws the position itself, so the test cannot know which item
    // starts.
    store.reshuffleStation(id);
    const Date after = currentDate();

    const auto stored = station(id);
    EXPECT_EQ(stored.shuffleSeed, seed);
    // The anchor is the moment of the re-roll less the offset, and that moment lies between the
    // two readings. So this difference falls short of the offset by at most the time the call
    // took, which the span allows for along with the rounding.
    const double back = unixSeconds(before) - unixSeconds(stored.anchorDate);
    const double span = unixSeconds(after) - unixSeconds(before) + 2 * storedDateSlack;
    // The possible starts for 1200, 1800 and 600 s: nothing played yet, A played, or A and B
    // played (1200 + 1800).
    const std::array<double, 3> offsets{0, 1200, 3000};
    EXPECT_TRUE(std::any_of(offsets.begin(), offsets.end(), [&](double offset) {
        return back >= offset - span && back <= offset + span;
    })) << back;
}

// MARK: natural order

TEST(LibraryStoreNaturalOrderTest, SortsByEpisodeKeysStably) {
    auto make = [](std::int64_t id, const std::string& title, std::optional<std::string> show,
                   std::optional<std::int64_t> season, std::optional<std::int64_t> episode,
                   std::optional<std::int64_t> year = std::nullopt) {
        MediaItemRecord record;
        record.id = id;
        record.title = title;
        record.showTitle = std::move(show);
        record.seasonNumber = season;
        record.episodeNumber = episode;
        record.year = year;
        return record;
    };
    // Each case gives the records and the ids in the expected order. In the first one the keys are
    // "show", "show" and "film": the film comes first, then season 1 (id 2) before season 2 (id
    // 1). Where series, season and episode are equal, the year or the title decides. The three
    // spellings of "éclair" have equal keys and must keep the order they came in.
    const std::vector<std::pair<std::vector<MediaItemRecord>, std::vector<std::int64_t>>> cases = {
        // Series titles differing in case fall together; the film's own title is its key.
        {{make(1, "Pilot", "Show", 2, 1), make(2, "Second", "show", 1, 2),
          make(3, "Film", std::nullopt, {}, {})},
         {3, 2, 1}},
        // An absent season counts as 0, so the episode decides.
        {{make(1, "E2", "X", std::nullopt, 2), make(2, "E1", "X", 0, 1)}, {2, 1}},
        {{make(1, "B", "X", 1, 1, 2001), make(2, "A", "X", 1, 1, 1999)}, {2, 1}},
        {{make(1, "beta", "X", 1, 1, 2000), make(2, "Alpha", "X", 1, 1, 2000)}, {2, 1}},
        // Unicode lower-casing, compared by scalar values: "éclair" after "zebra".
        {{make(1, "Éclair", std::nullopt, {}, {}), make(2, "Zebra", std::nullopt, {}, {})}, {2, 1}},
        {{make(1, "ÉCLAIR", std::nullopt, {}, {}), make(2, "éclair", std::nullopt, {}, {}),
          make(3, "Éclair", std::nullopt, {}, {})},
         {1, 2, 3}},
        {{}, {}},
    };
    for (const auto& [items, expected] : cases) {
        std::vector<std::int64_t> ids;
        for (const auto& record : LibraryStore::naturalOrder(items)) {
            ids.push_back(*record.id);
        }
        EXPECT_EQ(ids, expected);
    }
}

TEST(LibraryStoreNaturalOrderTest, LowerCasesIndependentlyOfTheProcessLocale) {
    // Sets ICU's default locale for the length of the test. The destructor puts the old one back
    // even when an ASSERT leaves the test early; the setting is shared by the whole process and
    // would otherwise reach later tests.
    struct DefaultLocale {
        explicit DefaultLocale(const char* name) {
            UErrorCode status = U_ZERO_ERROR;
            icu::Locale::setDefault(icu::Locale(name), status);
        }
        ~DefaultLocale() {
            UErrorCode status = U_ZERO_ERROR;
            icu::Locale::setDefault(saved, status);
        }
        // Member initialisers run before the constructor body, so this captures the old locale
        // before the new one is set.
        icu::Locale saved = icu::Locale::getDefault();
    } turkish("tr");

    MediaItemRecord capital;
    capital.id = 1;
    capital.title = "Ia";
    MediaItemRecord small;
    small.id = 2;
    small.title = "ib";
    // A Turkish lower-casing would make "Ia" the dotless "ıa", which sorts after "ib".
    const auto sorted = LibraryStore::naturalOrder({small, capital});
    ASSERT_EQ(sorted.size(), 2u);
    EXPECT_EQ(sorted[0].id, 1);
    EXPECT_EQ(sorted[1].id, 2);
}

// MARK: folders

TEST_F(LibraryStoreTest, FoldersListByDisplayPathBytewise) {
    // Added in an order that differs from the sorted one. Upper-case letters come before
    // lower-case ones in byte order, so "/A" leads.
    store.addFolder({1}, "/b");
    store.addFolder({2}, "/A");
    store.addFolder({3}, "/a");
    std::vector<std::string> paths;
    for (const auto& f : store.folders()) {
        paths.push_back(f.displayPath);
    }
    EXPECT_THAT(paths, ElementsAre("/A", "/a", "/b"));
}

TEST_F(LibraryStoreTest, AddedFolderIsFreshAndRemovalCascades) {
    // Holds a zero byte and 255, so a bookmark treated as text or cut at the first zero would not
    // compare equal.
    const Bytes bookmark{0, 1, 2, 255};
    const auto added = store.addFolder(bookmark, "/films");
    ASSERT_TRUE(added.id);
    EXPECT_EQ(added.bookmarkData, bookmark);
    EXPECT_EQ(added.displayPath, "/films");
    EXPECT_FALSE(added.lastScanAt);
    EXPECT_FALSE(added.isStale);
    EXPECT_THAT(store.folders(), ElementsAre(added));

    // Neither the bookmark nor the path is unique: adding the same folder again creates a second
    // row with its own id.
    const auto twice = store.addFolder(bookmark, "/films");
    EXPECT_NE(twice.id, added.id);
    const auto other = addFolder("/other");

    const auto a = insert(item(*added.id, "A"));
    const auto b = insert(item(*added.id, "B"));
    const auto kept = insert(item(other, "Kept"));
    const auto id = *store.createStation("1", "One").id;
    // The item from the other folder stands in the middle, so the entries before and after it must
    // both disappear.
    store.setStationItems(id, {a, kept, b}, false);

    // Removing the folder takes its items with it, and the playlist then no longer shows them. The
    // second folder with the same path is a separate row and stays, so two folders remain.
    EXPECT_TRUE(store.removeFolder(*added.id));
    EXPECT_FALSE(store.removeFolder(*added.id));
    EXPECT_EQ(count("mediaItem"), 1);
    EXPECT_THAT(mediaIDs(store.playlist(id)), ElementsAre(kept));
    EXPECT_EQ(store.folders().size(), 2u);
}

// A folder pointed at its new place keeps its row, its items and their places in stations.
TEST_F(LibraryStoreTest, RepointedFolderKeepsItsItems) {
    const auto folder = store.addFolder(Bytes{'/', 'o', 'l', 'd'}, "/old");
    // Marks the folder stale first, so that the cleared flag after repointing is a real change and
    // not the default.
    store.updateFolderBookmark(*folder.id, folder.bookmarkData, true);
    const auto a = insert(item(*folder.id, "A"));
    // This local hides the fixture's station() helper for the rest of the test.
    const auto station = *store.createStation("1", "One").id;
    store.setStationItems(station, {a}, false);

    const Bytes moved{'/', 'n', 'e', 'w'};
    EXPECT_TRUE(store.repointFolder(*folder.id, moved, "/new"));
    const auto folders = store.folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].id, folder.id);
    EXPECT_EQ(folders[0].bookmarkData, moved);
    EXPECT_EQ(folders[0].displayPath, "/new");
    EXPECT_FALSE(folders[0].isStale);
    EXPECT_THAT(mediaIDs(store.playlist(station)), ElementsAre(a));
    // An id without a folder gives false and must not create a row, which the count after it
    // confirms.
    EXPECT_FALSE(store.repointFolder(*folder.id + 1, moved, "/elsewhere"));
    EXPECT_EQ(store.folders().size(), 1u);
}

TEST_F(LibraryStoreTest, BookmarkUpdateKeepsPathAndScanTime) {
    auto folder = store.addFolder({1, 2}, "/films");
    folder.lastScanAt = pastInstant;
    // A new folder has no scan time, so one is written past the store to show that a bookmark
    // update leaves it alone.
    pool().write([&](Connection& db) { updateRecord(db, folder); });

    store.updateFolderBookmark(*folder.id, {9, 8, 7}, true);
    auto expected = folder;
    expected.bookmarkData = {9, 8, 7};
    expected.isStale = true;
    EXPECT_THAT(store.folders(), ElementsAre(expected));

    // An empty bookmark is a value like any other and replaces the old one; it does not mean
    // "leave unchanged".
    store.updateFolderBookmark(*folder.id, {}, false);
    expected.bookmarkData = {};
    expected.isStale = false;
    EXPECT_THAT(store.folders(), ElementsAre(expected));

    // An unknown id is ignored without an error, where repointFolder reports it through its
    // result.
    EXPECT_NO_THROW(store.updateFolderBookmark(*folder.id + 1, {5}, true));
    EXPECT_THAT(store.folders(), ElementsAre(expected));
}

TEST_F(LibraryStoreTest, ItemCountsHaveEntriesOnlyForFoldersWithItems) {
    const auto one = addFolder("/one");
    const auto two = addFolder("/two");
    for (const char* title : {"A", "B", "C"}) {
        insert(item(one, title));
    }
    // A folder without items has no key at all, so a caller has to read a missing entry as zero.
    const auto counts = store.itemCountsByFolder();
    EXPECT_EQ(counts, (std::map<std::int64_t, std::int64_t>{{one, 3}}));
    EXPECT_FALSE(counts.contains(two));
}

TEST_F(LibraryStoreTest, StationCountsCountDistinctStationsOfAnyKind) {
    const auto one = addFolder("/one");
    const auto two = addFolder("/two");
    const auto three = addFolder("/three");
    const auto a = insert(item(one, "A"));
    const auto d = insert(item(one, "D"));
    // A failed probe does not keep an item's folder from being counted.
    auto pendingItem = item(two, "B");
    pendingItem.probeStatus = "failed";
    const auto b = insert(pendingItem);
    insert(item(three, "C"));

    const auto s7 = *store.createStation("7", "Seven").id;
    auto s8 = store.createStation("8", "Eight");
    s8.isEnabled = false;
    store.updateStation(s8, false);
    store.setStationItems(s7, {a, a, d, b}, false);
    store.setStationItems(*s8.id, {a}, false);

    // Folder one is used by both stations: station 7 holds three entries from it (a twice, then d)
    // yet counts once, and station 8 counts although it is disabled. Folder two has station 7
    // alone. Folder three has an item that is on no station, so it gets no entry.
    EXPECT_EQ(store.stationCountsByFolder(), (std::map<std::int64_t, std::int64_t>{{one, 2}, {two, 1}}));
}

// MARK: items

TEST_F(LibraryStoreTest, SearchMatchesTitleSeriesOrPathAsLikePatterns) {
    const auto folder = addFolder();
    // Without an explicit path the item keeps its generated file name, which none of the search
    // texts below match.
    auto add = [&](const std::string& title, std::optional<std::string> show = std::nullopt,
                   std::optional<std::string> path = std::nullopt, const std::string& status = "ok") {
        auto record = item(folder, title);
        record.showTitle = std::move(show);
        if (path) {
            record.relativePath = *path;
        }
        record.probeStatus = status;
        insert(record);
    };
    add("NEWS at Six");
    add("Weather", std::nullopt, "archive/news/a.mkv");
    add("Kickoff", "Sunday news");
    add("100 Days");
    add("1000 Ways");
    add("qaz");
    add("Zed");
    add("alpha");
    add("Élan");
    add("Pending thing", std::nullopt, std::nullopt, "pending");

    // Byte order puts digits first, then upper-case letters, then lower-case ones, then "É", whose
    // UTF-8 bytes lie above ASCII.
    const std::vector<std::string> all = {"100 Days", "1000 Ways", "Kickoff", "NEWS at Six", "Pending thing",
                                          "Weather",  "Zed",       "alpha",   "qaz",         "Élan"};
    auto sorted = all;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, all) << "the expectation is in byte order";

    // The text goes into a LIKE pattern as it is. "%" and "_" therefore act as wildcards: "100%"
    // also finds "1000 Ways", and "q_z" finds "qaz". Spaces count, so " news" matches only "Sunday
    // news". SQLite's LIKE ignores case for ASCII letters alone, which is why "élan" does not find
    // "Élan". Items are found whatever their probe status.
    const std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> cases = {
        {std::nullopt, all},
        {"", all},
        {"news", {"Kickoff", "NEWS at Six", "Weather"}},
        {" news", {"Kickoff"}},
        {"100%", {"100 Days", "1000 Ways"}},
        {"q_z", {"qaz"}},
        {"Élan", {"Élan"}},
        {"élan", {}},
        {"pending", {"Pending thing"}},
        {"nothing like it", {}},
    };
    for (const auto& [text, expected] : cases) {
        std::vector<std::string> titles;
        for (const auto& record : store.searchItems(text)) {
            titles.push_back(record.title);
        }
        EXPECT_EQ(titles, expected) << (text ? "\"" + *text + "\"" : "no text");
    }
}

TEST_F(LibraryStoreTest, ShowTitlesAreDistinctProbedAndCaselessOrdered) {
    const auto folder = addFolder();
    auto add = [&](std::optional<std::string> show, const std::string& status) {
        auto record = item(folder, "Episode");
        record.showTitle = std::move(show);
        record.probeStatus = status;
        insert(record);
    };
    // "beta" is lower-case so that the orders differ: by bytes it would follow "Charlie", without
    // regard to case it falls before it. The pending, failed and untitled rows must not contribute
    // a title.
    add("beta", "ok");
    add("Alpha", "ok");
    add("Alpha", "ok");
    add("Charlie", "ok");
    add("Gamma", "pending");
    add("Delta", "failed");
    add(std::nullopt, "ok");
    EXPECT_THAT(store.fetchShowTitles(), ElementsAre("Alpha", "beta", "Charlie"));
}

TEST_F(LibraryStoreTest, FetchItemsReturnsEachKnownIdOnce) {
    const auto folder = addFolder();
    const auto a = insert(item(folder, "A"));
    insert(item(folder, "B"));
    const auto c = insert(item(folder, "C"));

    EXPECT_THAT(store.fetchItems({}), IsEmpty());
    std::vector<std::int64_t> ids;
    // An unknown id is left out without an error and a repeated one gives a single record. The
    // order of the result is not part of the check, so a caller that needs the order of its ids
    // has to restore it.
    for (const auto& record : store.fetchItems({c, 999, c, a})) {
        ids.push_back(*record.id);
    }
    EXPECT_THAT(ids, UnorderedElementsAre(a, c));
}

// MARK: artwork

TEST_F(LibraryStoreTest, ArtworkMapCoversNonEmptyPathsOnEnabledStations) {
    const auto folder = addFolder();
    auto withArt = [&](std::optional<std::string> path) {
        auto record = item(folder, "Item");
        record.artworkPath = std::move(path);
        return insert(record);
    };
    const auto shared = withArt("/1.jpg");
    const auto disabledOnly = withArt("/2.jpg");
    const auto empty = withArt("");
    const auto none = withArt(std::nullopt);
    const auto both = withArt("/5.jpg");
    withArt("/6.jpg");

    const auto e1 = *store.createStation("1", "E1").id;
    const auto e2 = *store.createStation("2", "E2").id;
    auto off = store.createStation("3", "Off");
    off.isEnabled = false;
    store.updateStation(off, false);
    // The shared item is on two enabled stations, and twice on this one, but the map holds it
    // once. The item called both is also on the disabled station; being on one enabled station is
    // enough. The item that is on the disabled station alone, the one on no station, and those
    // with an empty or absent path are left out.
    store.setStationItems(e1, {shared, empty, none, shared}, false);
    store.setStationItems(e2, {shared, both}, false);
    store.setStationItems(*off.id, {disabledOnly, both}, false);

    EXPECT_EQ(store.artworkPathsForEnabledStations(),
              (std::map<std::int64_t, std::string>{{shared, "/1.jpg"}, {both, "/5.jpg"}}));
}

TEST_F(LibraryStoreTest, ResetFailedArtworkClearsOnlyEmptyPaths) {
    const auto folder = addFolder();
    for (const std::optional<std::string>& path :
         {std::optional<std::string>(""), std::optional<std::string>("/a.jpg"),
          std::optional<std::string>()}) {
        auto record = item(folder, "Item");
        record.artworkPath = path;
        insert(record);
    }
    // Turns the empty path into an absent one. The result then holds two absent paths, the cleared
    // one and the one that was absent before, and the real path is untouched.
    store.resetFailedArtwork();
    std::vector<std::optional<std::string>> paths;
    for (const auto& record : store.searchItems(std::nullopt)) {
        paths.push_back(record.artworkPath);
    }
    EXPECT_THAT(paths,
                UnorderedElementsAre(std::nullopt, std::nullopt, std::optional<std::string>("/a.jpg")));
}

// MARK: a database file shared by threads

class LibraryStoreFileTest : public ::testing::Test {
protected:
    ondaro::testing::TempDir dir;
    DatabaseManager manager{dir / "db.sqlite"};
    LibraryStore store{manager.dbQueue()};
};

TEST_F(LibraryStoreFileTest, PlaylistReadDuringAnOpenWriteSeesTheCommittedPlaylist) {
    const auto folder = *store.addFolder({1}, "/media").id;
    std::vector<std::int64_t> items;
    manager.dbQueue()->write([&](Connection& db) {
        for (int i = 0; i < 3; ++i) {
            MediaItemRecord record;
            record.folderId = folder;
            record.relativePath = fmt::format("{}.mkv", i);
            record.modifiedAt = pastInstant;
            record.title = fmt::format("Item {}", i);
            insertRecord(db, record);
            items.push_back(*record.id);
        }
    });
    const auto id = *store.createStation("1", "One").id;
    store.setStationItems(id, items, false);

    // Two signals fix the order of events: writeOpen tells that the delete has run inside a
    // transaction still open, and release lets that transaction end. The read takes place between
    // them, with no reliance on timing.
    std::promise<void> writeOpen;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread writer([&] {
        manager.dbQueue()->write([&](Connection& db) {
            db.execute("DELETE FROM stationItem WHERE stationId = ?", id);
            writeOpen.set_value();
            // Keeps the transaction open until the read has been tried; it commits when the lambda
            // returns.
            released.wait();
        });
    });
    writeOpen.get_future().wait();
    auto reading = std::async(std::launch::async, [&] { return store.playlist(id); });
    // The wait has a limit, so a read that blocks on the writer shows up as a failure and does not
    // hang the test.
    const bool finished = reading.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The writer is released and joined before the first ASSERT. A failed ASSERT returns from the
    // test, and destroying a thread that is still joinable ends the process.
    release.set_value();
    writer.join();

    ASSERT_TRUE(finished) << "the read waited for the write";
    std::vector<std::int64_t> read;
    for (const auto& entry : reading.get()) {
        read.push_back(*entry.mediaItem.id);
    }
    // The read saw the full list although the delete had already run in the other transaction.
    // Once that is committed, the next read finds the playlist empty.
    EXPECT_EQ(read, items);
    EXPECT_THAT(store.playlist(id), IsEmpty());
}

TEST_F(LibraryStoreFileTest, ConcurrentCreatesOfOneNumberStoreExactlyOne) {
    constexpr int threads = 8;
    // Holds the threads back until the last one has arrived, so that the creates really compete.
    std::latch start(threads);
    std::atomic<int> created = 0;
    std::atomic<int> refused = 0;
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        // The index is captured by value, since the loop goes on changing it while the threads
        // run.
        workers.emplace_back([&, i] {
            start.arrive_and_wait();
            try {
                store.createStation("42", fmt::format("Attempt {}", i));
                ++created;
            } catch (const DatabaseError& e) {
                // Other database errors are counted nowhere, so a create that failed for another
                // reason, such as a locked database, makes the totals below come out wrong.
                if (e.isUniqueViolation()) {
                    ++refused;
                }
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(refused, threads - 1);
    EXPECT_EQ(store.stations().size(), 1u);
}

// Another writer renames the station while the re-roll is working out its new start: the rename
// waits for the re-roll's write, and both changes are kept.
TEST_F(LibraryStoreTest, ReshuffleDoesNotUndoAnEditMadeWhileItRuns) {
    const auto folder = addFolder();
    const auto a = playable(folder, "A", 1200);
    const auto b = playable(folder, "B", 1800);
    auto record = store.createStation("1", "One");
    record.anchorDate = pastInstant;
    record.logoPath = "one.png";
    write(record);
    store.setStationItems(*record.id, {a, b}, true);

    // Declared outside the draw on purpose. The destructor of a future from std::async waits for
    // its task; inside the callback it would wait for a rename that is itself waiting for the
    // re-roll, and neither would finish.
    std::future<void> rename;
    // The draw is the point where the test can step in while the re-roll is running. The rename
    // has to come from another thread, and its result must not be awaited without a limit here,
    // for the same reason.
    store.reshuffleStation(*record.id, [&](std::uint64_t) {
        rename = std::async(std::launch::async, [&] {
            pool().write([&](Connection& db) {
                db.execute("UPDATE station SET name = 'Renamed' WHERE id = ?", *record.id);
            });
        });
        // Long enough for a rename that does not have to wait to be done before the re-roll writes.
        rename.wait_for(std::chrono::milliseconds(300));
        // Position 1 puts the anchor 1200 s before the present, far from pastInstant, so the check
        // at the end can tell that the re-roll was written.
        return std::uint64_t{1};
    });
    // Waits for the rename to finish, and rethrows its error if it failed, before the row is read.
    rename.get();

    const auto stored = station(*record.id);
    EXPECT_EQ(stored.name, "Renamed");
    // A logo set before the re-roll must survive both writes.
    EXPECT_EQ(stored.logoPath, "one.png");
    EXPECT_NE(stored.anchorDate, pastInstant) << "the re-roll was written too";
}

} // namespace
} // namespace ondaro
