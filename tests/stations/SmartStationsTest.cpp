/*
 * Runs smart stations against an in-memory database: items are added, a station gets rules, and
 * refreshSmartStation rewrites its playlist with the ids the evaluator selects. A refresh returns
 * true only if the playlist changed, and it leaves the station's anchor where it was. Exclusions
 * are kept on the station as a JSON list; adding or clearing them triggers a refresh of their own.
 * The fixture supplies the database, one media folder and helpers that read back stored state,
 * since records held by a test do not follow later writes.
 */
#include "core/database/DatabaseError.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryStore.h"
#include "core/stations/SmartRules.h"
#include "core/stations/SmartStationEvaluator.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using Kind = SmartRules::Kind;
using SortBy = SmartRules::SortBy;

// GoogleTest builds a new fixture for each test, so each starts with an empty in-memory database
// and its own item counter.
class SmartStationsTest : public ::testing::Test {
protected:
    // The store receives smartStationSelection() at construction and uses it to work out the items
    // of a smart station, so the refresh tests run through the real evaluator.
    SmartStationsTest()
        : manager_(DatabaseManager::inMemory())
        , store_(manager_.dbQueue(), smartStationSelection()) {
        // Each item needs a folder to belong to; value() ends the test at once if the folder could
        // not be added.
        folderId_ = store_.addFolder(Bytes{1}, "/media").id.value();
    }

    DatabasePool& db() { return *manager_.dbQueue(); }

    std::int64_t addItem(std::string title, std::optional<std::string> show = std::nullopt,
                         std::optional<std::int64_t> season = std::nullopt,
                         std::optional<std::int64_t> episode = std::nullopt,
                         std::optional<std::int64_t> year = std::nullopt, std::string probeStatus = "ok") {
        MediaItemRecord item;
        item.folderId = folderId_;
        // The counter makes every path unique, and the path is the last part of each sort key, so
        // it settles ties. Paths compare as text: item10.mkv would come before item2.mkv.
        item.relativePath = "item" + std::to_string(++itemCount_) + ".mkv";
        item.modifiedAt = dateFromUnixSeconds(0);
        item.duration = 1800;
        item.title = std::move(title);
        item.showTitle = std::move(show);
        item.seasonNumber = season;
        item.episodeNumber = episode;
        item.year = year;
        item.probeStatus = std::move(probeStatus);
        // The insert fills in the record's id, which is what the function then returns.
        db().write([&](Connection& c) { insertRecord(c, item); });
        return *item.id;
    }

    // A station anchored at a fixed instant, so that any move of the anchor shows.
    StationRecord addStation(const std::string& number, bool isSmart, std::optional<std::string> rulesJSON) {
        auto station = store_.createStation(number, "Channel " + number);
        station.isSmart = isSmart;
        station.rulesJSON = std::move(rulesJSON);
        station.anchorDate = dateFromUnixSeconds(1'000'000);
        // Stores the fixed anchor as set above. The returned record equals the stored row, and
        // tests rely on that when they compare it with a reloaded one.
        store_.updateStation(station, false);
        return station;
    }

    StationRecord smartStation(const std::string& number, const SmartRules& rules) {
        return addStation(number, true, encodeSmartRules(rules));
    }

    StationRecord reload(std::int64_t id) {
        return db().read([&](Connection& c) { return fetchRecord<StationRecord>(c, id); }).value();
    }

    // Starts from the stored row and not from a test's older copy, so that updating the rules does
    // not write back outdated values in other columns.
    void setRulesOf(std::int64_t id, const SmartRules& rules) {
        auto station = reload(id);
        setRules(station, rules);
        store_.updateStation(station, false);
    }

    // Keeps the playlist order and any repeated item, so that comparing two results also compares
    // their order.
    std::vector<std::int64_t> playlistIDs(std::int64_t stationID) {
        std::vector<std::int64_t> ids;
        for (const auto& entry : store_.playlist(stationID)) {
            ids.push_back(*entry.mediaItem.id);
        }
        return ids;
    }

    // The store is built from the manager's queue, so the manager has to be declared first:
    // members are initialised in this order and destroyed in reverse.
    DatabaseManager manager_;
    LibraryStore store_;
    std::int64_t folderId_ = 0;
    int itemCount_ = 0;
};

SmartRules rulesOf(Kind kind, SortBy sortBy = SortBy::series, std::string keywords = "") {
    SmartRules rules;
    rules.kind = kind;
    rules.sortBy = sortBy;
    rules.keywords = std::move(keywords);
    return rules;
}

// MARK: evaluator over the database

TEST_F(SmartStationsTest, MatchingItemsAreProbedAndSortedStably) {
    const auto late = addItem("Zed", std::nullopt, std::nullopt, std::nullopt, 2001);
    const auto undated = addItem("Alpha");
    const auto huge = addItem("Beta", std::nullopt, std::nullopt, std::nullopt, 12345);
    addItem("Pending", std::nullopt, std::nullopt, std::nullopt, 1990, "pending");
    addItem("Failed", std::nullopt, std::nullopt, std::nullopt, 1990, "failed");
    // The status is compared exactly: "OK" is not "ok", so this item is left out like the pending
    // and failed ones.
    addItem("Other", std::nullopt, std::nullopt, std::nullopt, 1990, "OK");
    const auto early = addItem("Zed", std::nullopt, std::nullopt, std::nullopt, 2001);

    // Keys compare as text: 12345 before 2001, both before the 9999 of a missing year; the two
    // identical keys of "Zed" differ only by path, item1 < item7.
    EXPECT_EQ(SmartStationEvaluator::matchingItemIDs(rulesOf(Kind::any, SortBy::year), db()),
              (std::vector<std::int64_t>{huge, late, early, undated}));
}

TEST_F(SmartStationsTest, SeriesOrderPutsFilmsAmongShowsAndComparesComposedText) {
    // The two shows differ only in case and share one lower-cased name, so the season decides:
    // 0001 before 0002, although season 2 was added first.
    const auto s2e1 = addItem("B", "Show", 2, 1);
    const auto s1e2 = addItem("A", "show", 1, 2);
    const auto film = addItem("Film");
    // Episode 1 is decomposed and episode 2 composed. Compared without composing, the plain "e" at
    // the start of the first would sort it before "film" and away from its sibling.
    const auto decomposed = addItem("x", "E\u0301cole", 1, 1); // école, decomposed
    const auto precomposed = addItem("x", "\u00c9cole", 1, 2); // école, precomposed
    const auto plain = addItem("x", "Ecole", 1, 1);
    // "ecole" < "film" < "show" < "école" by scalars; the two écoles fall together.
    EXPECT_EQ(SmartStationEvaluator::matchingItemIDs(rulesOf(Kind::any), db()),
              (std::vector<std::int64_t>{plain, film, s1e2, s2e1, decomposed, precomposed}));
}

// MARK: refresh

TEST_F(SmartStationsTest, StationThatIsNotSmartIsNeverRewritten) {
    const auto a = addItem("A");
    const auto b = addItem("B");
    // The rules are readable and would select both items, so only the flag can be what keeps the
    // playlist at b.
    const auto station = addStation("5", false, encodeSmartRules(SmartRules()));
    store_.setStationItems(*station.id, {b}, true);
    EXPECT_FALSE(store_.refreshSmartStation(*station.id));
    EXPECT_EQ(playlistIDs(*station.id), (std::vector<std::int64_t>{b}));
    (void)a;
}

// Unreadable rules must not fall back to default rules, which would match both items and replace a
// playlist that someone relies on. Item B exists to make such a rewrite visible.
TEST_F(SmartStationsTest, SmartStationWithoutReadableRulesKeepsItsPlaylist) {
    const auto a = addItem("A");
    addItem("B");
    const std::vector<std::optional<std::string>> unreadable = {std::nullopt, "not json", R"({"kind":"TV"})",
                                                                R"({"series":"x"})", "[]"};
    int number = 10;
    for (const auto& rulesJSON : unreadable) {
        const auto station = addStation(std::to_string(number++), true, rulesJSON);
        store_.setStationItems(*station.id, {a}, true);
        EXPECT_FALSE(store_.refreshSmartStation(*station.id)) << rulesJSON.value_or("(null)");
        EXPECT_EQ(playlistIDs(*station.id), (std::vector<std::int64_t>{a}));
    }
}

TEST_F(SmartStationsTest, MissingStationGivesFalse) {
    EXPECT_FALSE(store_.refreshSmartStation(999));
}

TEST_F(SmartStationsTest, RefreshFillsInRuleOrderAndKeepsTheAnchor) {
    const auto film = addItem("Film");
    // Episode 2 is added before episode 1 and also comes first by title, so the order e1, e2 can
    // only come from the episode number.
    const auto e2 = addItem("Alpha", "Show", 1, 2);
    const auto e1 = addItem("Zulu", "Show", 1, 1);
    const auto station = smartStation("7", rulesOf(Kind::tv));

    EXPECT_TRUE(store_.refreshSmartStation(*station.id));
    EXPECT_EQ(playlistIDs(*station.id), (std::vector<std::int64_t>{e1, e2}));
    EXPECT_EQ(reload(*station.id), station) << "nothing of the station changes, the anchor included";
    EXPECT_FALSE(store_.refreshSmartStation(*station.id)) << "unchanged list, no write";

    // The same ids in a new order count as a change.
    setRulesOf(*station.id, rulesOf(Kind::tv, SortBy::title));
    EXPECT_TRUE(store_.refreshSmartStation(*station.id));
    EXPECT_EQ(playlistIDs(*station.id), (std::vector<std::int64_t>{e2, e1}));
    // The rules differ now, but the keywords "zulu" and "alpha" each match one of the two
    // episodes, so the list of ids is the same. The refresh compares lists, not rules, and reports
    // no change.
    setRulesOf(*station.id, rulesOf(Kind::tv, SortBy::title, "zulu, alpha"));
    EXPECT_FALSE(store_.refreshSmartStation(*station.id));
    setRulesOf(*station.id, rulesOf(Kind::any, SortBy::title));
    EXPECT_TRUE(store_.refreshSmartStation(*station.id));
    // By title the order is alpha, film, zulu, with the film now admitted by the wider kind.
    EXPECT_EQ(playlistIDs(*station.id), (std::vector<std::int64_t>{e2, film, e1}));
    EXPECT_EQ(reload(*station.id).anchorDate, station.anchorDate);
}

TEST_F(SmartStationsTest, ReorderAloneRewritesThePlaylist) {
    const auto a = addItem("A");
    const auto b = addItem("B");
    const auto station = smartStation("7", rulesOf(Kind::any, SortBy::title));
    // Stores the right items in the wrong order, so that order is the only difference the refresh
    // can find.
    store_.setStationItems(*station.id, {b, a}, true);
    EXPECT_TRUE(store_.refreshSmartStation(*station.id));
    EXPECT_EQ(playlistIDs(*station.id), (std::vector<std::int64_t>{a, b}));
    EXPECT_EQ(reload(*station.id).anchorDate, station.anchorDate);
}

TEST_F(SmartStationsTest, RulesMatchingNothingEmptyThePlaylist) {
    const auto a = addItem("A");
    const auto station = smartStation("7", rulesOf(Kind::any, SortBy::series, "nothing-matches-this"));
    // A playlist may hold the same item twice. Rules that match nothing are a valid result, unlike
    // unreadable ones, and remove both.
    store_.setStationItems(*station.id, {a, a}, true);
    EXPECT_TRUE(store_.refreshSmartStation(*station.id));
    EXPECT_TRUE(playlistIDs(*station.id).empty());
    EXPECT_FALSE(store_.refreshSmartStation(*station.id)) << "already empty";
}

TEST_F(SmartStationsTest, EvaluatorErrorPropagatesAndKeepsThePlaylist) {
    const auto a = addItem("A");
    const auto station = smartStation("7", SmartRules());
    store_.setStationItems(*station.id, {a}, true);
    addItem("B");
    // SQLite keeps text that it can't convert even in a number column, so this plants a year that
    // fails when the row is read as a record.
    db().write(
        [](Connection& c) { c.execute("UPDATE mediaItem SET year = 'not a year' WHERE title = 'B'"); });
    EXPECT_THROW(store_.refreshSmartStation(*station.id), DatabaseError);
    EXPECT_EQ(playlistIDs(*station.id), (std::vector<std::int64_t>{a}));

    // The exclusion is written before the refresh fails, and stays.
    EXPECT_THROW(store_.excludeFromSmartStation(*station.id, a), DatabaseError);
    // Storing the exclusion and refreshing are separate writes: the error reaches the caller with
    // the first already done, while the playlist remains the old one.
    EXPECT_EQ(reload(*station.id).excludedJSON, std::string("[") + std::to_string(a) + "]");
}

// MARK: exclusions

TEST_F(SmartStationsTest, ExcludedItemLeavesThePlaylistOnce) {
    const auto a = addItem("A");
    const auto b = addItem("B");
    const auto station = smartStation("7", rulesOf(Kind::any, SortBy::title));
    ASSERT_TRUE(store_.refreshSmartStation(*station.id));

    EXPECT_TRUE(store_.excludeFromSmartStation(*station.id, a));
    EXPECT_EQ(playlistIDs(*station.id), (std::vector<std::int64_t>{b}));
    const auto stored = reload(*station.id).excludedJSON;
    // The result tells whether the playlist changed, so repeating an exclusion gives false and
    // leaves the stored text alone.
    EXPECT_FALSE(store_.excludeFromSmartStation(*station.id, a)) << "the same set, nothing to rewrite";
    EXPECT_EQ(reload(*station.id).excludedJSON, stored);
    EXPECT_EQ(reload(*station.id).anchorDate, station.anchorDate);
}

TEST_F(SmartStationsTest, ExclusionsAreStoredSortedAndClearedToNull) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 9; ++i) {
        ids.push_back(addItem("Item " + std::to_string(i)));
    }
    const auto station = smartStation("7", rulesOf(Kind::any, SortBy::title));
    ASSERT_TRUE(store_.refreshSmartStation(*station.id));
    // The literal ids below depend on this numbering, which holds because the database is new; a
    // failed assertion stops the test before it misleads.
    ASSERT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

    // Excluded out of order on purpose: the stored list is sorted by id, not by the time of
    // exclusion.
    for (std::int64_t id : {9, 3, 5}) {
        EXPECT_TRUE(store_.excludeFromSmartStation(*station.id, id));
    }
    EXPECT_EQ(reload(*station.id).excludedJSON, "[3,5,9]");
    EXPECT_EQ(playlistIDs(*station.id), (std::vector<std::int64_t>{1, 2, 4, 6, 7, 8}));

    EXPECT_TRUE(store_.clearSmartExclusions(*station.id));
    // Clearing stores null, not an empty list, and the refresh that comes with it has already
    // brought the items back.
    EXPECT_EQ(reload(*station.id).excludedJSON, std::nullopt);
    EXPECT_EQ(playlistIDs(*station.id), ids);
}

TEST_F(SmartStationsTest, UnreadableExclusionsCountAsNoneAndAreReplaced) {
    const auto a = addItem("A");
    const auto b = addItem("B");
    // One bad element makes the whole list unreadable. In "[1,\"2\"]" the 1 is the id of item a,
    // so taking the readable half would drop it from the playlist expected below.
    for (const char* unreadable : {"not json", "{}", "[1,\"2\"]", "[1.5]"}) {
        // The unreadable text is added to the station number so that each round gets a number of
        // its own.
        auto station = smartStation(std::string("x") + unreadable, rulesOf(Kind::any, SortBy::title));
        station.excludedJSON = unreadable;
        store_.updateStation(station, false);
        EXPECT_TRUE(store_.refreshSmartStation(*station.id)) << unreadable;
        EXPECT_EQ(playlistIDs(*station.id), (std::vector<std::int64_t>{a, b})) << unreadable;
        EXPECT_TRUE(store_.excludeFromSmartStation(*station.id, b));
        // The new list holds b alone: nothing from the unreadable text is carried over.
        EXPECT_EQ(reload(*station.id).excludedJSON, "[" + std::to_string(b) + "]") << unreadable;
    }
}

// With no smart flag there is no list to recompute, so false is returned although the exclusion
// itself was written.
TEST_F(SmartStationsTest, ExclusionOnAStationThatIsNotSmartIsStoredButChangesNothing) {
    const auto a = addItem("A");
    const auto station = addStation("7", false, std::nullopt);
    store_.setStationItems(*station.id, {a}, true);
    EXPECT_FALSE(store_.excludeFromSmartStation(*station.id, a));
    EXPECT_EQ(reload(*station.id).excludedJSON, "[" + std::to_string(a) + "]");
    EXPECT_EQ(playlistIDs(*station.id), (std::vector<std::int64_t>{a}));
}

TEST_F(SmartStationsTest, ExclusionOnAMissingStationWritesNothing) {
    EXPECT_FALSE(store_.excludeFromSmartStation(42, 1));
    EXPECT_FALSE(store_.clearSmartExclusions(42));
    // The count proves that neither call created a station row along the way.
    EXPECT_EQ(
        db().read([](Connection& c) { return c.fetchValue<std::int64_t>("SELECT COUNT(*) FROM station"); }),
        0);
}

// MARK: refresh of every smart station

TEST_F(SmartStationsTest, RefreshAllGoesOnPastAFailingStation) {
    const auto a = addItem("A");
    const auto b = addItem("B");
    const auto first = smartStation("1", rulesOf(Kind::any, SortBy::title));
    const auto second = smartStation("2", rulesOf(Kind::any, SortBy::title));
    const auto third = smartStation("3", rulesOf(Kind::any, SortBy::title));
    const auto manual = addStation("4", false, encodeSmartRules(SmartRules()));
    // The trigger aborts inserts into the playlist of the second station alone, which makes its
    // refresh fail in the database while the others can be written. The failing one sits in the
    // middle so that the third shows whether the loop went on.
    db().write([&](Connection& c) {
        c.execute(
            fmt::format("CREATE TRIGGER refuseSecond BEFORE INSERT ON stationItem WHEN NEW.stationId = {}\n"
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                        *second.id));
    });

    store_.refreshAllSmartStations();

    const std::vector<std::int64_t> all{a, b};
    EXPECT_EQ(playlistIDs(*first.id), all);
    EXPECT_TRUE(playlistIDs(*second.id).empty());
    EXPECT_EQ(playlistIDs(*third.id), all);
    // This station has readable rules that match both items, but without the flag it is passed
    // over.
    EXPECT_TRUE(playlistIDs(*manual.id).empty());
}

TEST_F(SmartStationsTest, RefreshAllSwallowsAFailedRead) {
    smartStation("1", SmartRules());
    // Renaming the column breaks the read of the stations itself, before any single one is
    // refreshed. Unlike refreshSmartStation, which lets its error through, the refresh of all
    // reports nothing to its caller.
    db().write([](Connection& c) { c.execute("ALTER TABLE station RENAME COLUMN isSmart TO wasSmart"); });
    EXPECT_NO_THROW(store_.refreshAllSmartStations());
}

} // namespace
} // namespace ondaro
