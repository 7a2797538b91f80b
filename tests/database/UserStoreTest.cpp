/*
 * Exercises user accounts against a real database: naming, access codes, sign-in, station
 * permissions, watch history and known devices. Most tests create a user through the store or
 * plant a row directly, act through the store, then read the tables back to see what was
 * persisted. Second users appear throughout to show that a change for one person leaves another's
 * rows alone. Failure handling differs by operation: update and permission changes throw and leave
 * the old rows, whereas sign-in and the recording of watches or devices swallow database errors.
 * The final test uses a file and several threads to show that usernames stay unique under
 * contention.
 */
#include "core/database/UserStore.h"

#include "core/database/DatabaseManager.h"
#include "core/database/LibraryStore.h"
#include "tests/support/DatabaseTesting.h"
#include "tests/support/TempDir.h"

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <latch>
#include <mutex>
#include <regex>
#include <thread>

namespace ondaro {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Stored dates keep whole milliseconds.
constexpr double storedDateSlack = 0.0005;

// The bounds are inclusive and widened by half a millisecond, the most that rounding to the
// nearest millisecond can move a time. Without it, a value stored right after "before" could round
// to just below it.
void expectBetween(Date value, Date before, Date after) {
    EXPECT_GE(unixSeconds(value), unixSeconds(before) - storedDateSlack);
    EXPECT_LE(unixSeconds(value), unixSeconds(after) + storedDateSlack);
}

Date instant(double unixTime) {
    return dateFromUnixSeconds(unixTime);
}

// Three groups of four, drawn from 31 characters: the letters without i, l and o, and the digits
// without 0 and 1.
const std::regex accessCodePattern("[a-hjkmnp-z2-9]{4}-[a-hjkmnp-z2-9]{4}-[a-hjkmnp-z2-9]{4}");

using ondaro::testing::catchDatabaseError;

class UserStoreTest : public ::testing::Test {
protected:
    DatabasePool& pool() { return *manager.dbQueue(); }

    // Bypasses the store, so a test can choose values such as timestamps itself. The record is
    // taken by value and returned because insertRecord fills in its id, which callers then
    // dereference.
    template <typename Record>
    Record insert(Record record) {
        pool().write([&](Connection& db) { insertRecord(db, record); });
        return record;
    }

    // The username doubles as the display name and the code is predictable, unlike the random one
    // from create(). Passing a date lets a test control the sort order.
    UserRecord userRow(const std::string& username, Date createdAt = instant(1'600'000'000)) {
        return insert(UserRecord{std::nullopt, username, username, "adult", "code-" + username, std::nullopt,
                                 createdAt});
    }

    // Reads the row as persisted, with its date already cut to stored precision. Comparisons use
    // this copy because a record returned by create() can carry a finer time.
    std::optional<UserRecord> fetchUser(std::int64_t id) {
        return pool().read([&](Connection& db) { return fetchRecord<UserRecord>(db, id); });
    }

    // The table name is formatted into the statement because SQL parameters can stand for values
    // but not for identifiers. COUNT(*) yields one row even for an empty table, so the dereference
    // holds.
    std::int64_t count(const std::string& table) {
        return *pool().read([&](Connection& db) {
            return db.fetchValue<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", table));
        });
    }

    // Makes n stations numbered from "1" and returns their database ids in creation order, for use
    // where a foreign key needs an existing station.
    std::vector<std::int64_t> stations(int n) {
        LibraryStore library(manager.dbQueue());
        std::vector<std::int64_t> ids;
        for (int i = 0; i < n; ++i) {
            ids.push_back(*library.createStation(std::to_string(i + 1), "S").id);
        }
        return ids;
    }

    // Declared before the store, whose initialiser needs it; reversing the two would use a manager
    // that is not yet constructed.
    DatabaseManager manager = DatabaseManager::inMemory();
    UserStore store{manager.dbQueue()};
};

// MARK: values without the database

TEST(UserStoreNamesTest, NormalizedUsernames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Anna Lee", "anna-lee"},
        {"  Jean--Luc! ", "jean-luc"},
        {"Zoë", "zoë"},
        {"Zoe\u0308", "zoe\u0308"}, // a combining mark stays with its letter
        {"!!!", ""},
        {"", ""},
        {"   ", ""},
        {"R2-D2", "r2-d2"},
        {"a_b.c", "a-b-c"},
        {"ΑΝΝΑ Λ", "αννα-λ"},
        {"山田 太郎", "山田-太郎"},
        {"½ Pint", "½-pint"},
        {"-anna-", "anna"},
        {"Anna\u00A0Lee", "anna-lee"},
    };
    for (const auto& [displayName, expected] : cases) {
        EXPECT_EQ(UserStore::normalizeUsername(displayName), expected) << displayName;
    }
}

TEST(UserStoreNamesTest, AccessCodesDrawEveryAlphabetCharacterInThreeGroups) {
    std::set<char> seen;
    std::set<std::string> codes;
    // 300 codes supply 3600 characters, over a hundred for each of the 31 symbols on average, so a
    // missing symbol points to the generator and not to chance.
    for (int i = 0; i < 300; ++i) {
        const auto code = UserStore::makeAccessCode();
        EXPECT_TRUE(std::regex_match(code, accessCodePattern)) << code;
        codes.insert(code);
        for (char c : code) {
            if (c != '-') {
                seen.insert(c);
            }
        }
    }
    EXPECT_EQ(codes.size(), 300u);
    // A std::set iterates in ascending order, and digits sort before letters in ASCII, hence the
    // shape of the expected string.
    EXPECT_EQ(std::string(seen.begin(), seen.end()), "23456789abcdefghjkmnpqrstuvwxyz");
}

// Matching is exact, so a different case or a trailing space is enough to make a text unknown. The
// fallback is adult, not the stricter kid or restricted.
TEST(UserRecordTest, UnknownRoleTextsReadAsAdult) {
    const std::vector<std::pair<std::string, UserRole>> cases = {
        {"owner", UserRole::owner}, {"adult", UserRole::adult},
        {"kid", UserRole::kid},     {"restricted", UserRole::restricted},
        {"Owner", UserRole::adult}, {"KID", UserRole::adult},
        {"", UserRole::adult},      {"owner ", UserRole::adult},
    };
    for (const auto& [text, role] : cases) {
        UserRecord user;
        user.role = text;
        EXPECT_EQ(user.userRole(), role) << text;
    }
}

TEST(UserRecordTest, RolesHaveRawValuesAndLabels) {
    std::vector<std::string> raw;
    std::vector<std::string> labels;
    for (auto role : allUserRoles) {
        raw.emplace_back(rawValue(role));
        labels.emplace_back(label(role));
        // Checks that the text written for a role leads back to the same role. Unlike userRole(),
        // this conversion reports an unknown text as nullopt instead of choosing adult.
        EXPECT_EQ(userRoleFromRaw(rawValue(role)), role);
    }
    EXPECT_THAT(raw, ElementsAre("owner", "adult", "kid", "restricted"));
    EXPECT_THAT(labels, ElementsAre("Owner", "Adult", "Kid", "Restricted"));
    EXPECT_EQ(userRoleFromRaw("Owner"), std::nullopt);
}

// Words are split at spaces only, so "anna\tlee" counts as one word and gives a single initial.
// Runs of spaces do not produce empty words.
TEST(UserRecordTest, InitialsOfTheFirstTwoWords) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"anna lee", "AL"},
        {"anna maria lee", "AM"},
        {"anna", "A"},
        {"", ""},
        {"  anna   lee ", "AL"},
        {"   ", " "}, // no word: the name's own first character
        {"élodie durand", "ÉD"},
        {"e\u0301mile durand", "E\u0301D"}, // a whole first character, combining mark included
        {"anna\tlee", "A"},
    };
    for (const auto& [displayName, expected] : cases) {
        UserRecord user;
        user.displayName = displayName;
        EXPECT_EQ(user.initials(), expected) << displayName;
    }
}

// MARK: creating and changing users

TEST_F(UserStoreTest, CreatedUsernamesAreUniqueWithNumberedSuffixes) {
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"Anna", "anna"}, {"anna", "anna2"},  {"ANNA", "anna3"},  {"!!!", "user2"},
        {"???", "user3"}, {"Anna4", "anna4"}, {"anna!", "anna5"}, {"User", "user"},
    };
    for (const auto& [displayName, username] : steps) {
        EXPECT_EQ(store.create(displayName, UserRole::kid).username, username) << displayName;
    }
    EXPECT_EQ(store.users().size(), steps.size());
}

TEST_F(UserStoreTest, CreatedUserCarriesAFreshCodeAndTheCreationTime) {
    const Date before = currentDate();
    const auto created = store.create("Anna Lee", UserRole::restricted);
    const Date after = currentDate();

    ASSERT_TRUE(created.id);
    EXPECT_EQ(created.username, "anna-lee");
    EXPECT_EQ(created.displayName, "Anna Lee");
    EXPECT_EQ(created.role, "restricted");
    EXPECT_TRUE(std::regex_match(created.password, accessCodePattern)) << created.password;
    EXPECT_FALSE(created.maxRating);
    expectBetween(created.createdAt, before, after);

    auto stored = fetchUser(*created.id);
    ASSERT_TRUE(stored);
    expectBetween(stored->createdAt, before, after);
    // The stored time has lost its fraction of a millisecond, so it is replaced once checked; the
    // next line can then compare the complete records exactly.
    stored->createdAt = created.createdAt;
    EXPECT_EQ(*stored, created);
}

TEST_F(UserStoreTest, UsersListOldestFirst) {
    // Inserted neither in ascending nor in descending order, so the expected list cannot result
    // from insertion order.
    userRow("middle", instant(2000));
    userRow("newest", instant(3000));
    userRow("oldest", instant(1000));
    std::vector<std::string> names;
    for (const auto& u : store.users()) {
        names.push_back(u.username);
    }
    EXPECT_THAT(names, ElementsAre("oldest", "middle", "newest"));
}

// Update neither normalises the username nor validates the role; only create() derives a username
// from a display name.
TEST_F(UserStoreTest, UpdateWritesTheRecordAsGiven) {
    auto user = store.create("Anna", UserRole::adult);
    user.username = "Not Normalised!";
    user.displayName = "Anna B";
    user.role = "Owner";
    user.password = "secret";
    user.maxRating = "PG";
    // Half a second is a whole number of milliseconds, so the date survives storage and the
    // records can be compared without slack.
    user.createdAt = instant(1234.5);
    store.update(user);
    EXPECT_EQ(fetchUser(*user.id), user);
}

TEST_F(UserStoreTest, UpdateFailuresChangeNothing) {
    const auto anna = store.create("Anna", UserRole::adult);
    // Read back from the table so that later comparisons with fetchUser() do not trip over the
    // creation time's precision.
    const auto bob = *fetchUser(*store.create("Bob", UserRole::adult).id);

    auto clash = bob;
    clash.username = anna.username;
    // A second, valid change in the same record shows that the rejected update does not get
    // through in part.
    clash.displayName = "Changed";
    EXPECT_TRUE(catchDatabaseError([&] { store.update(clash); }).isUniqueViolation());
    EXPECT_EQ(fetchUser(*bob.id), bob);

    auto missing = bob;
    missing.id = *bob.id + 100;
    EXPECT_EQ(catchDatabaseError([&] { store.update(missing); }).kind(), DatabaseError::Kind::recordNotFound);

    // A record without an id is reported like one whose row is gone. The count of two below shows
    // that update does not fall back to inserting it.
    auto unsaved = bob;
    unsaved.id.reset();
    unsaved.username = "carol";
    EXPECT_EQ(catchDatabaseError([&] { store.update(unsaved); }).kind(), DatabaseError::Kind::recordNotFound);
    EXPECT_EQ(store.users().size(), 2u);
}

TEST_F(UserStoreTest, DeleteTakesTheUsersRowsWithIt) {
    const auto anna = *store.create("Anna", UserRole::adult).id;
    const auto bob = *store.create("Bob", UserRole::adult).id;
    const auto ids = stations(2);
    // Both users get the same kinds of rows, so the checks after the deletion can tell a targeted
    // removal from a general one.
    for (auto user : {anna, bob}) {
        store.setAllowedStations(user, std::set<std::int64_t>(ids.begin(), ids.end()));
        store.recordWatch(user, std::nullopt, "1", "News", 0.5);
        store.noteDevice(user, "192.168.1.20");
    }

    EXPECT_TRUE(store.deleteUser(anna));
    // The result tells whether a row was removed, so repeating the call or naming an unknown id
    // gives false instead of throwing.
    EXPECT_FALSE(store.deleteUser(anna));
    EXPECT_FALSE(store.deleteUser(9999));

    EXPECT_THAT(store.allowedStationIDs(anna), IsEmpty());
    EXPECT_THAT(store.recentlyWatched(anna, 5), IsEmpty());
    EXPECT_THAT(store.devices(anna), IsEmpty());
    EXPECT_EQ(store.allowedStationIDs(bob).size(), 2u);
    EXPECT_EQ(store.recentlyWatched(bob, 5).size(), 1u);
    EXPECT_EQ(store.devices(bob).size(), 1u);
}

// MARK: access codes and sign-in

TEST_F(UserStoreTest, SignInLowerCasesTheNameAndComparesTheCodeExactly) {
    const auto anna = store.create("Anna", UserRole::adult);
    const auto annaLee = store.create("Anna Lee", UserRole::adult);
    const auto zoe = store.create("ZOË", UserRole::adult);
    std::string wrongCase = anna.password;
    for (auto& c : wrongCase) {
        // The cast to unsigned char is required because toupper is undefined for negative values
        // other than EOF. Digits and hyphens pass through unchanged, so only the letters differ
        // from the real code.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }

    EXPECT_EQ(store.authenticate("ANNA", anna.password), fetchUser(*anna.id));
    EXPECT_EQ(store.authenticate("anna", anna.password), fetchUser(*anna.id));
    EXPECT_EQ(store.authenticate("ZOË", zoe.password), fetchUser(*zoe.id));
    // Sign-in lower-cases the typed name but does not normalise it: "Anna Lee" becomes "anna lee",
    // which does not match the stored "anna-lee".
    EXPECT_EQ(store.authenticate("Anna Lee", annaLee.password), std::nullopt);
    EXPECT_EQ(store.authenticate("anna", wrongCase), std::nullopt);
    EXPECT_EQ(store.authenticate("anna", annaLee.password), std::nullopt);
    EXPECT_EQ(store.authenticate("nobody", anna.password), std::nullopt);

    EXPECT_EQ(store.user("ANNA-LEE"), fetchUser(*annaLee.id));
    EXPECT_EQ(store.user("Anna Lee"), std::nullopt);
}

TEST_F(UserStoreTest, SignInTurnsDatabaseErrorsIntoNoUser) {
    const auto anna = store.create("Anna", UserRole::adult);
    // Removing the table makes the queries behind both lookups fail, so nullopt here comes from a
    // handled error and not from a search without a match.
    pool().write([](Connection& db) { db.execute("DROP TABLE appUser"); });
    EXPECT_EQ(store.authenticate("anna", anna.password), std::nullopt);
    EXPECT_EQ(store.user("anna"), std::nullopt);
}

TEST_F(UserStoreTest, NewCodeReplacesTheOldAndForgetsDevices) {
    const auto anna = store.create("Anna", UserRole::adult);
    const auto bob = store.create("Bob", UserRole::adult);
    store.noteDevice(*anna.id, "10.0.0.1");
    store.noteDevice(*anna.id, "10.0.0.2");
    store.noteDevice(*bob.id, "10.0.0.3");

    // Changing the code also drops this user's device rows, while Bob's device stays listed.
    const auto code = store.regeneratePassword(*anna.id);
    EXPECT_TRUE(std::regex_match(code, accessCodePattern)) << code;
    EXPECT_NE(code, anna.password);
    EXPECT_EQ(store.authenticate("anna", anna.password), std::nullopt);
    ASSERT_TRUE(store.authenticate("anna", code));
    EXPECT_THAT(store.devices(*anna.id), IsEmpty());
    EXPECT_EQ(store.devices(*bob.id).size(), 1u);

    auto stored = *fetchUser(*anna.id);
    // Puts the old code and the unrounded time back into the fetched copy, so the comparison
    // covers the fields that must not have changed.
    stored.password = anna.password;
    stored.createdAt = anna.createdAt;
    EXPECT_EQ(stored, anna) << "only the code changes";
}

TEST_F(UserStoreTest, NewCodeForAnUnknownIdStillForgetsItsDevices) {
    const auto bob = *store.create("Bob", UserRole::adult).id;
    constexpr std::int64_t ghost = 777;
    // Rows of a user that no longer exists, as a database written without foreign keys holds them.
    pool().writeWithoutTransaction([&](Connection& db) {
        db.execute("PRAGMA foreign_keys = OFF");
        db.execute("INSERT INTO userDevice(userId, address, lastSeenAt) VALUES (?, '10.0.0.9', ?)", ghost,
                   currentDate());
        db.execute("PRAGMA foreign_keys = ON");
    });
    store.noteDevice(bob, "10.0.0.3");

    // A code is returned although no user holds it, and the user count below confirms that no
    // account is created for the id.
    const auto code = store.regeneratePassword(ghost);
    EXPECT_TRUE(std::regex_match(code, accessCodePattern)) << code;
    EXPECT_THAT(store.devices(ghost), IsEmpty());
    EXPECT_EQ(store.devices(bob).size(), 1u);
    EXPECT_EQ(store.users().size(), 1u);
}

// MARK: station access

TEST_F(UserStoreTest, AllowedStationsAreReplacedWhole) {
    const auto anna = *store.create("Anna", UserRole::kid).id;
    const auto bob = *store.create("Bob", UserRole::kid).id;
    const auto ids = stations(5);
    const std::set<std::int64_t> first{ids[0], ids[1]};
    // Overlaps the first set in ids[1], so the replacement must cope with a station that is in
    // both the old and the new rows.
    const std::set<std::int64_t> three{ids[1], ids[2], ids[4]};

    // An absent set and an empty set both end with no rows; the store does not keep them apart.
    const std::vector<std::pair<std::optional<std::set<std::int64_t>>, std::set<std::int64_t>>> cases = {
        {std::nullopt, {}},
        {std::set<std::int64_t>{}, {}},
        {three, three},
    };
    for (const auto& [given, expected] : cases) {
        store.setAllowedStations(anna, first);
        store.setAllowedStations(bob, first);
        store.setAllowedStations(anna, given);
        EXPECT_EQ(store.allowedStationIDs(anna), expected);
        EXPECT_EQ(store.allowedStationIDs(bob), first);
        // Counting the whole table exposes leftover rows that the per-user reads might hide. In
        // the last case it must hold 3 + 2 = 5.
        EXPECT_EQ(count("userStationAccess"), static_cast<std::int64_t>(expected.size() + first.size()));
    }
    EXPECT_THAT(store.allowedStationIDs(9999), IsEmpty());
}

TEST_F(UserStoreTest, AllowingAnUnknownStationFailsAndKeepsTheOldRows) {
    const auto anna = *store.create("Anna", UserRole::kid).id;
    const auto ids = stations(2);
    store.setAllowedStations(anna, std::set<std::int64_t>{ids[0]});

    const auto error = catchDatabaseError([&] {
        // One valid and one unknown station: the valid one must not remain after the failure, and
        // the old permission must come back.
        store.setAllowedStations(anna, std::set<std::int64_t>{ids[1], 4242});
    });
    EXPECT_TRUE(error.isForeignKeyViolation()) << error.what();
    EXPECT_EQ(store.allowedStationIDs(anna), std::set<std::int64_t>{ids[0]});
}

// MARK: watch history and devices

TEST_F(UserStoreTest, RecentlyWatchedGivesTheNewestEntriesFirst) {
    const auto anna = userRow("anna");
    const auto bob = userRow("bob");
    for (int i = 0; i < 8; ++i) {
        // Out of time order, so the order comes from the query.
        const int minute = (i * 3) % 8;
        insert(UserWatchRecord{std::nullopt, *anna.id, std::nullopt, "1", fmt::format("T{}", minute), 0.25,
                               instant(1'700'000'000 + 60 * minute)});
    }
    // Later than Anna's entries, so it would head her list if the query did not filter by user.
    insert(UserWatchRecord{std::nullopt, *bob.id, std::nullopt, "1", "Newest of all", 1,
                           instant(1'800'000'000)});

    std::vector<std::string> titles;
    for (const auto& w : store.recentlyWatched(*anna.id, 5)) {
        titles.push_back(w.title);
    }
    EXPECT_THAT(titles, ElementsAre("T7", "T6", "T5", "T4", "T3"));
    EXPECT_EQ(store.recentlyWatched(*anna.id, 20).size(), 8u);
    EXPECT_THAT(store.recentlyWatched(*anna.id, 0), IsEmpty());
}

TEST_F(UserStoreTest, RecordingAWatchAgainKeepsOnlyTheLatest) {
    const auto anna = *userRow("anna").id;
    const auto other = *userRow("other").id;
    store.recordWatch(anna, std::nullopt, "7", "News", 0.1);
    store.recordWatch(anna, std::nullopt, "7", "Weather", 0.2);
    store.recordWatch(anna, std::nullopt, "8", "News", 0.3);
    store.recordWatch(other, std::nullopt, "7", "News", 0.4);

    const Date before = currentDate();
    // Same user, guide number and title as the first entry, so it takes that entry's place. The
    // calls above differ in one of the three and stay, which leaves four rows in total and three
    // for Anna.
    store.recordWatch(anna, std::nullopt, "7", "News", 0.9);
    const Date after = currentDate();

    EXPECT_EQ(count("userWatch"), 4);
    const auto entries = store.recentlyWatched(anna, 10);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].guideNumber, "7");
    EXPECT_EQ(entries[0].title, "News");
    // Exact comparison works because SQLite stores a REAL as the same 8-byte floating-point value.
    EXPECT_EQ(entries[0].fraction, 0.9);
    EXPECT_EQ(entries[0].mediaItemId, std::nullopt);
    expectBetween(entries[0].watchedAt, before, after);
}

TEST_F(UserStoreTest, RecordedWatchNamesItsMediaItem) {
    const auto anna = *userRow("anna").id;
    LibraryStore library(manager.dbQueue());
    const auto folder = *library.addFolder({1}, "/media").id;
    MediaItemRecord item;
    item.folderId = folder;
    item.relativePath = "a.mkv";
    item.title = "A";
    // The returned copy is assigned back because it carries the new id, which the watch entry
    // refers to.
    item = insert(item);

    // The fraction lies above 1 on purpose: it is stored as given and not clamped.
    store.recordWatch(anna, *item.id, "7", "A", 1.5);
    ASSERT_EQ(store.recentlyWatched(anna, 5).size(), 1u);
    EXPECT_EQ(store.recentlyWatched(anna, 5)[0].mediaItemId, item.id);
    EXPECT_EQ(store.recentlyWatched(anna, 5)[0].fraction, 1.5);

    // Removing the item removes the entries that name it.
    library.removeFolder(folder);
    EXPECT_THAT(store.recentlyWatched(anna, 5), IsEmpty());
}

TEST_F(UserStoreTest, FailedWritesOfWatchesAndDevicesAreDropped) {
    const auto anna = *userRow("anna").id;
    // The three calls name an unknown user, an unknown media item and an unknown user again. The
    // errors stay inside the store, so the empty tables are the only sign that nothing was
    // written.
    EXPECT_NO_THROW(store.recordWatch(9999, std::nullopt, "7", "News", 0.5));
    EXPECT_NO_THROW(store.recordWatch(anna, 4242, "7", "News", 0.5));
    EXPECT_NO_THROW(store.noteDevice(9999, "10.0.0.1"));
    EXPECT_EQ(count("userWatch"), 0);
    EXPECT_EQ(count("userDevice"), 0);
}

TEST_F(UserStoreTest, NotingADeviceAgainUpdatesOnlyItsTime) {
    const auto anna = *userRow("anna").id;
    const auto bob = *userRow("bob").id;
    store.noteDevice(anna, "10.0.0.1");
    store.noteDevice(bob, "10.0.0.1");
    // Sets a label that noteDevice has no argument for and moves the time far into the past, so
    // both a lost label and an unchanged time would show up below.
    pool().write([&](Connection& db) {
        db.execute("UPDATE userDevice SET label = 'Living room', lastSeenAt = ? WHERE userId = ?",
                   instant(1000), anna);
    });
    const auto first = store.devices(anna).at(0);
    EXPECT_EQ(first.label, "Living room");

    const Date before = currentDate();
    store.noteDevice(anna, "10.0.0.1");
    const Date after = currentDate();

    const auto devices = store.devices(anna);
    ASSERT_EQ(devices.size(), 1u);
    // The same id shows that the existing row was updated; deleting and inserting again could also
    // lose the label.
    EXPECT_EQ(devices[0].id, first.id);
    EXPECT_EQ(devices[0].address, "10.0.0.1");
    EXPECT_EQ(devices[0].label, "Living room");
    expectBetween(devices[0].lastSeenAt, before, after);
    // The same address under another user is a separate row, untouched by the label set for Anna.
    EXPECT_EQ(store.devices(bob).size(), 1u);
    EXPECT_EQ(store.devices(bob)[0].label, std::nullopt);
}

TEST_F(UserStoreTest, DevicesListMostRecentlySeenFirst) {
    const auto anna = *userRow("anna").id;
    for (const auto& [address, seen] :
         std::vector<std::pair<std::string, double>>{{"a", 2000}, {"b", 3000}, {"c", 1000}}) {
        insert(UserDeviceRecord{std::nullopt, anna, address, std::nullopt, instant(seen)});
    }
    std::vector<std::string> addresses;
    for (const auto& d : store.devices(anna)) {
        addresses.push_back(d.address);
    }
    EXPECT_THAT(addresses, ElementsAre("b", "a", "c"));
}

// MARK: a database file shared by threads

TEST(UserStoreFileTest, ConcurrentCreationsNeverShareAUsername) {
    // Declared before the manager so that it is destroyed after it, when the database file is no
    // longer in use.
    ondaro::testing::TempDir dir;
    DatabaseManager manager(dir / "db.sqlite");
    UserStore store(manager.dbQueue());
    constexpr int threads = 8;
    std::latch start(threads);
    std::mutex mutex;
    std::vector<std::string> names;
    std::atomic<int> refused = 0;
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&] {
            // Holds each thread until all eight have arrived, which makes the creations overlap
            // instead of running one after another.
            start.arrive_and_wait();
            try {
                const auto user = store.create("Anna", UserRole::adult);
                // The lock covers only the shared list and is taken after create() returns, so it
                // does not serialise the creations under test.
                std::lock_guard lock(mutex);
                names.push_back(user.username);
            } catch (const DatabaseError& e) {
                // Two creations that checked the names before either wrote take the same one.
                if (e.isUniqueViolation()) {
                    // Only uniqueness errors are counted. Another database error ends the thread
                    // quietly but leaves the total below eight, so the sum check still fails.
                    ++refused;
                }
            }
        });
    }
    for (auto& w : workers) {
        // After the joins no worker can touch the names, so the checks below read them without the
        // lock.
        w.join();
    }
    EXPECT_FALSE(names.empty());
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    // Each thread must either get a name or be refused for a duplicate. How many are refused
    // depends on timing, so only the sum is fixed.
    EXPECT_EQ(static_cast<int>(names.size()) + refused, threads);
    EXPECT_EQ(store.users().size(), names.size());
}

} // namespace
} // namespace ondaro
