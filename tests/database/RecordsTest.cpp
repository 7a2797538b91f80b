/*
 * Checks how database records survive the trip into and out of an in-memory database, how derived
 * values are computed from their fields, how dates turn into text and back, and how a shared value
 * box behaves under two threads. The tests that need a database share a fixture and go through its
 * pool: writes run in one lambda, and later reads in another compare what was stored with the
 * record still held in memory. Inserting fills in a record's id, so parent rows go in before the
 * rows that refer to them. The remaining tests build records or values directly and touch no
 * database.
 */
#include "core/database/AtomicBox.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryRecords.h"
#include "core/database/RemoteSourceRecords.h"
#include "core/database/UserRecords.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

using namespace ondaro;

namespace {

// GoogleTest builds a new fixture object for each test, so each one starts with its own in-memory
// database and rows cannot leak from one test to the next.
class RecordsTest : public ::testing::Test {
protected:
    DatabaseManager manager = DatabaseManager::inMemory();
    // Must stay declared after manager: members are initialised in declaration order, and this
    // reference is taken from it.
    DatabasePool& pool = *manager.dbQueue();

    // Inserts a folder row and returns its id, which media items need as their folderId. The
    // insert writes the new id back into the record, so it can be dereferenced straight
    // afterwards. The bytes 0 and 255 show up any handling of the blob as text.
    std::int64_t folderID() {
        return pool.write([](Connection& db) {
            MediaFolderRecord f{std::nullopt, Bytes{0, 255, 7}, "/media/Films", dateFromUnixSeconds(1.5e9),
                                true};
            insertRecord(db, f);
            return *f.id;
        });
    }
};

// Fills the optional fields too, so a column that is dropped or swapped shows up as an inequality.
// The id stays unset until the insert assigns it.
MediaItemRecord fullItem(std::int64_t folder) {
    MediaItemRecord r;
    r.folderId = folder;
    r.relativePath = "Show/S01/Show - S01E02.mkv";
    // Larger than 32 bits can hold (4,294,967,295), so a narrowing anywhere on the way would
    // change it.
    r.fileSize = 123'456'789'012;
    // A quarter second is exact both in binary and in the stored milliseconds, so the date can be
    // compared for equality after the round trip.
    r.modifiedAt = dateFromUnixSeconds(1'700'000'000.25);
    r.duration = 1800.5;
    r.videoCodec = "h264";
    r.audioCodec = "aac";
    r.width = 1920;
    r.height = 1080;
    r.container = "mkv";
    r.title = "Pilot, «part 2» & more";
    r.showTitle = "Show";
    r.seasonNumber = 1;
    r.episodeNumber = 2;
    r.year = 2001;
    r.probeStatus = "ok";
    r.artworkPath = "/art/1.jpg";
    r.proberVersion = 3;
    r.artworkVersion = 2;
    return r;
}

} // namespace

TEST_F(RecordsTest, EveryRecordRoundTripsThroughItsTable) {
    const auto folder = folderID();
    auto item = fullItem(folder);
    // Initialised by position, so the values must follow the order in which the record declares
    // its fields. INT64_MIN tests the far end of the integer range.
    StationRecord station{std::nullopt,
                          "5.1",
                          "Cartoons",
                          "/logos/5.png",
                          "shuffle",
                          INT64_MIN,
                          dateFromUnixSeconds(1'600'000'000.125),
                          true,
                          true,
                          false,
                          true,
                          R"({"a":1})",
                          "[1,2]"};
    RemoteSourceRecord source{std::nullopt,
                              "Tuner",
                              "http://10.0.0.2/lineup.json",
                              std::nullopt,
                              false,
                              dateFromUnixSeconds(1'650'000'000),
                              "OK",
                              500,
                              "hdhr",
                              "1012345A",
                              "HDTC-2US",
                              "20230101",
                              2,
                              1};
    pool.write([&](Connection& db) {
        insertRecord(db, item);
        insertRecord(db, station);
        insertRecord(db, source);
    });
    // Stops the test here if an id is missing, because the records below dereference all three.
    ASSERT_TRUE(item.id && station.id && source.id);
    RemoteChannelRecord channel{
        std::nullopt, *source.id, "2.1", std::nullopt, "KTWO", std::nullopt, "http://10.0.0.2/auto/v2.1",
        "News",       3,          false, true};
    StationItemRecord entry{std::nullopt, *station.id, *item.id, 4};
    UserRecord user{std::nullopt, "anna", "Anna", "kid", "abcd-efgh-jkmn", "PG", dateFromUnixSeconds(1.7e9)};
    pool.write([&](Connection& db) {
        insertRecord(db, channel);
        insertRecord(db, entry);
        insertRecord(db, user);
    });

    // Each table compared here got one row in this test, which is why the raw queries below need
    // no WHERE clause.
    pool.read([&](Connection& db) {
        EXPECT_EQ(fetchRecord<MediaItemRecord>(db, *item.id), item);
        EXPECT_EQ(fetchRecord<StationRecord>(db, *station.id), station);
        EXPECT_EQ(fetchRecord<RemoteSourceRecord>(db, *source.id), source);
        EXPECT_EQ(fetchRecord<RemoteChannelRecord>(db, *channel.id), channel);
        EXPECT_EQ(fetchRecord<StationItemRecord>(db, *entry.id), entry);
        EXPECT_EQ(fetchRecord<UserRecord>(db, *user.id), user);
        // Stored forms: flags as 1/0, dates as UTC text with milliseconds.
        EXPECT_EQ(db.fetchValue<std::string>("SELECT anchorDate FROM station"), "2020-09-13 12:26:40.125");
        EXPECT_EQ(db.fetchValue<std::int64_t>("SELECT padToHalfHour FROM station"), 1);
        EXPECT_EQ(db.fetchValue<std::string>("SELECT typeof(isEnabled) FROM station"), "integer");
        EXPECT_EQ(db.fetchValue<std::string>("SELECT typeof(guideURL) FROM remoteSource"), "null");
    });
}

TEST_F(RecordsTest, RowsThatDoNotDecodeFailTheFetch) {
    const auto folder = folderID();
    pool.write([&](Connection& db) {
        // Names only some of the columns, so the optional ones stay NULL and must come back as
        // empty optionals rather than as zeros or empty strings.
        db.execute("INSERT INTO mediaItem (folderId, relativePath, fileSize, modifiedAt, title) VALUES (?, "
                   "'ok.mkv', "
                   "1, '2024-01-01 00:00:00.000', 'Fine')",
                   folder);
    });
    auto items = pool.read([](Connection& db) { return fetchRecords<MediaItemRecord>(db); });
    // An assertion that ends the test, since items[0] is read next.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(items[0].duration || items[0].videoCodec || items[0].width || items[0].showTitle);

    // Column affinity lets a text land in an integer or date column; reading it back must fail.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"text in an integer", "UPDATE mediaItem SET fileSize = 'big'"},
        {"a date that is no date", "UPDATE mediaItem SET modifiedAt = 'yesterday'"},
        {"an impossible day", "UPDATE mediaItem SET modifiedAt = '2024-02-30 00:00:00.000'"},
        {"a blob in a text", "UPDATE mediaItem SET title = x'00ff'"},
    };
    for (const auto& [what, sql] : cases) {
        // The init-capture copies the pointer under a new name because C++17 does not let a lambda
        // capture a structured binding directly.
        pool.write([statement = sql](Connection& db) { db.execute(statement); });
        try {
            pool.read([](Connection& db) { return fetchRecords<MediaItemRecord>(db); });
            // Records the failure without leaving the loop, so the row is still restored and the
            // remaining cases still run.
            ADD_FAILURE() << what << " decoded";
        } catch (const DatabaseError& e) {
            EXPECT_EQ(e.kind(), DatabaseError::Kind::decoding) << what << ": " << e.what();
        }
        // Puts back all three columns that the cases damage. Otherwise a later case could fail to
        // decode because of an earlier one and prove nothing about its own column.
        pool.write([](Connection& db) {
            db.execute(
                "UPDATE mediaItem SET fileSize = 1, modifiedAt = '2024-01-01 00:00:00.000', title = 'Fine'");
        });
    }
    // A required column that a query leaves NULL or leaves out.
    EXPECT_THROW(pool.read([](Connection& db) {
        // The row itself is valid; only the query result has a NULL title, so the error has to
        // come from decoding and not from a table constraint.
        return fetchRecordsSQL<MediaItemRecord>(
            db, "SELECT id, folderId, relativePath, fileSize, modifiedAt, NULL AS "
                "title, probeStatus, proberVersion, artworkVersion FROM mediaItem");
    }),
                 DatabaseError);
    EXPECT_THROW(pool.read([](Connection& db) {
        return fetchRecordsSQL<MediaItemRecord>(db, "SELECT id FROM mediaItem");
    }),
                 DatabaseError);
}

TEST_F(RecordsTest, UpdateOfAMissingRowIsRecordNotFoundAndSaveInserts) {
    StationRecord s{std::nullopt, "9",  "Nine", std::nullopt, "ordered",   1, dateFromUnixSeconds(0), false,
                    false,        true, false,  std::nullopt, std::nullopt};
    // An id is set although no such row exists: update must refuse it, while save must fall back
    // to an insert that keeps 77 instead of assigning a new id.
    s.id = 77;
    try {
        pool.write([&](Connection& db) { updateRecord(db, s); });
        FAIL();
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.kind(), DatabaseError::Kind::recordNotFound);
    }
    pool.write([&](Connection& db) { saveRecord(db, s); });
    EXPECT_EQ(pool.read([](Connection& db) { return fetchRecord<StationRecord>(db, 77); }), s);
    s.name = "Nine+";
    // The row exists by now, so this save takes the update path: the count stays at 1 and only the
    // name changes.
    pool.write([&](Connection& db) { saveRecord(db, s); });
    EXPECT_EQ(pool.read([](Connection& db) { return fetchRecords<StationRecord>(db); }).size(), 1u);
    EXPECT_EQ(pool.read([](Connection& db) { return fetchRecord<StationRecord>(db, 77); })->name, "Nine+");
}

TEST_F(RecordsTest, AnEmptyBlobIsStoredAsAnEmptyBlobNotNull) {
    // An empty byte buffer may hand out a null data pointer, and SQLite binds a null blob pointer
    // as NULL. Reading the record back equal shows that empty and NULL stay apart.
    MediaFolderRecord folder{std::nullopt, Bytes{}, "/empty", std::nullopt, false};
    pool.write([&](Connection& db) { insertRecord(db, folder); });
    EXPECT_EQ(pool.read([&](Connection& db) { return fetchRecord<MediaFolderRecord>(db, *folder.id); }),
              folder);
}

TEST(Records, ExcludedItemIDs) {
    struct Case {
        std::optional<std::string> stored;
        std::set<std::int64_t> read;
    };
    // One bad element voids the whole list: [1,"2"] gives an empty set, not {1}.
    // 18446744073709551615 is 2^64-1, beyond the signed 64-bit range, so it is rejected rather
    // than wrapped to -1. Duplicates collapse because the result is a set.
    const std::vector<Case> cases{
        {std::nullopt, {}},
        {"[5,5,2]", {2, 5}},
        {"[]", {}},
        {"not json", {}},
        {"{}", {}},
        {"[1,\"2\"]", {}},
        {"[1.5]", {}},
        {"[18446744073709551615]", {}},
        {"[-3, 9223372036854775807]", {-3, INT64_MAX}},
    };
    for (const auto& c : cases) {
        StationRecord s;
        s.excludedJSON = c.stored;
        EXPECT_EQ(s.excludedItemIDs(), c.read) << c.stored.value_or("NULL");
    }
    StationRecord s;
    // The set iterates in ascending order, so 12, 3, 7 is written as [3,7,12] whatever order the
    // caller used.
    s.setExcludedItemIDs({12, 3, 7});
    EXPECT_EQ(s.excludedJSON, "[3,7,12]");
    // An empty set clears the field to no value instead of storing "[]", though both read back as
    // an empty set.
    s.setExcludedItemIDs({});
    EXPECT_FALSE(s.excludedJSON);
}

TEST(Records, DerivedValuesAndEquality) {
    MediaItemRecord episode;
    // A show title that is present but empty still counts; the episode check turns on presence,
    // not on content.
    episode.showTitle = "";
    episode.seasonNumber = 1;
    episode.episodeNumber = 1;
    EXPECT_TRUE(episode.isEpisode());
    MediaItemRecord notEpisode = episode;
    // Losing the episode number alone is enough to stop being an episode, even with show title and
    // season still set.
    notEpisode.episodeNumber.reset();
    notEpisode.year = 2020;
    EXPECT_FALSE(notEpisode.isEpisode());

    MediaItemRecord a = fullItem(1), b = fullItem(1);
    b.duration = 1800.0;
    a.duration = 1800.5;
    EXPECT_NE(a, b);
    MediaFolderRecord f1{1, Bytes{1, 2, 3}, "/m", std::nullopt, false}, f2 = f1;
    // Same length, only the last byte differs (3 becomes 4), so equality has to compare the
    // contents to the end.
    f2.bookmarkData[2] = 4;
    EXPECT_NE(f1, f2);

    // Raw values match by exact case: "ok" is known, "OK" yields no value.
    EXPECT_EQ(probeStatusFromRaw("ok"), ProbeStatus::ok);
    EXPECT_FALSE(probeStatusFromRaw("OK"));
    EXPECT_EQ(rawValue(ProbeStatus::failed), "failed");

    // Unknown, empty or differently cased kinds map to no value, and the record can still hold
    // such text.
    for (const char* kind : {"HDHR", "", "tuner"}) {
        RemoteSourceRecord r;
        r.kind = kind;
        EXPECT_FALSE(r.isHDHomeRun()) << kind;
        EXPECT_FALSE(remoteSourceKindFromRaw(kind)) << kind;
    }
    RemoteSourceRecord hdhr;
    hdhr.kind = "hdhr";
    EXPECT_TRUE(hdhr.isHDHomeRun());
}

TEST(Records, UserRoleAndInitials) {
    UserRecord u;
    // Text that is not an exact role name falls back to adult, so "Owner" with a capital does not
    // gain the owner role.
    for (const auto& [role, expected] :
         std::vector<std::pair<std::string, UserRole>>{{"owner", UserRole::owner},
                                                       {"Owner", UserRole::adult},
                                                       {"kid", UserRole::kid},
                                                       {"x", UserRole::adult}}) {
        u.role = role;
        EXPECT_EQ(u.userRole(), expected) << role;
    }
    // Initials come from the first two words, so "anna maria lee" gives AM, not AL. Leading and
    // repeated spaces are skipped, and upper-casing works on whole characters: the multi-byte é
    // becomes É.
    for (const auto& [name, initials] :
         std::vector<std::pair<std::string, std::string>>{{"anna lee", "AL"},
                                                          {"anna maria lee", "AM"},
                                                          {"anna", "A"},
                                                          {"", ""},
                                                          {"  élodie  ørsted ", "ÉØ"}}) {
        u.displayName = name;
        EXPECT_EQ(u.initials(), initials) << name;
    }
    EXPECT_EQ(label(UserRole::restricted), "Restricted");
}

TEST(Date, DatabaseTextForms) {
    EXPECT_EQ(formatDatabaseDate(dateFromUnixSeconds(0)), "1970-01-01 00:00:00.000");
    // A time just before the epoch must borrow from the whole second and the day, giving .999 of
    // the previous day rather than a negative fraction.
    EXPECT_EQ(formatDatabaseDate(dateFromUnixSeconds(-0.001)), "1969-12-31 23:59:59.999");
    EXPECT_EQ(formatDatabaseDate(dateFromUnixSeconds(951'782'400.0)), "2000-02-29 00:00:00.000");
    // Milliseconds are rounded to the nearest: 1.0004 becomes 1.000, and 1.0006 becomes 1.001,
    // where cutting off would give 1.000.
    EXPECT_EQ(formatDatabaseDate(dateFromUnixSeconds(1.0004)), "1970-01-01 00:00:01.000");
    EXPECT_EQ(formatDatabaseDate(dateFromUnixSeconds(1.0006)), "1970-01-01 00:00:01.001");
    // Out of the four-digit years: clamped, so the text still reads back.
    EXPECT_EQ(formatDatabaseDate(dateFromUnixSeconds(-1e15)), "0000-01-01 00:00:00.000");
    EXPECT_EQ(formatDatabaseDate(dateFromUnixSeconds(1e15)), "9999-12-31 23:59:59.999");
    EXPECT_EQ(formatDatabaseDate(dateFromUnixSeconds(std::numeric_limits<double>::infinity())),
              "9999-12-31 23:59:59.999");
    EXPECT_TRUE(parseDatabaseDate(formatDatabaseDate(dateFromUnixSeconds(-1e15))));

    struct Case {
        const char* text;
        std::optional<double> seconds;
    };
    // The time part may stop at the day, minute or second, and a fraction is read as a decimal, so
    // .5 means 500 ms. 2000 is a leap year and 2001 is not, so the same day and month parse in one
    // and fail in the other. Hour 24, a dot without digits, a trailing Z and a one-digit month are
    // refused.
    const std::vector<Case> cases{
        {"2000-02-29 00:00:00.000", 951'782'400.0},
        {"2000-02-29 00:00:00", 951'782'400.0},
        {"2000-02-29T00:00:00.5", 951'782'400.5},
        {"2000-02-29 00:00", 951'782'400.0},
        {"2000-02-29", 951'782'400.0},
        {"2001-02-29", std::nullopt},
        {"2000-13-01", std::nullopt},
        {"2000-01-01 24:00:00", std::nullopt},
        {"2000-01-01 10:00:00.", std::nullopt},
        {"2000-01-01 10:00:00Z", std::nullopt},
        {"2000-1-01", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parseDatabaseDate(c.text);
        if (c.seconds) {
            // Ends the test on a missing value, as the next line dereferences it.
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_DOUBLE_EQ(unixSeconds(*parsed), *c.seconds) << c.text;
        } else {
            EXPECT_FALSE(parsed) << c.text;
        }
    }
}

// Each value written holds two equal strings, so a reader that sees unequal halves has caught a
// mix of two writes.
TEST(AtomicBox, ReadersSeeWholeValues) {
    AtomicBox<std::pair<std::string, std::string>> box({"a", "a"});
    EXPECT_EQ(box.value().first, "a");
    std::atomic<bool> torn = false;
    std::thread reader([&] {
        for (int i = 0; i < 20000; ++i) {
            // Takes one copy and compares its halves. Calling value() twice could return two
            // different, equally valid values and raise a false alarm.
            const auto v = box.value();
            if (v.first != v.second) {
                torn = true;
            }
        }
    });
    for (int i = 0; i < 20000; ++i) {
        // Length runs from 0 to 49 and the letter from a to z, so neighbouring writes differ in
        // both; i = 75 gives 25 times 'x'.
        const std::string s(static_cast<std::size_t>(i % 50), static_cast<char>('a' + i % 26));
        box.setValue({s, s});
    }
    // Must come before the check, so that all reads are done, and before box and torn go out of
    // scope, since the thread refers to both.
    reader.join();
    EXPECT_FALSE(torn);
    box.setValue({"b", "b"});
    EXPECT_EQ(box.value().first, "b");
}
