#include "core/database/DatabaseManager.h"

#include "core/database/LibraryRecords.h"
#include "core/database/RemoteSourceRecords.h"
#include "tests/support/DatabaseTesting.h"
#include "tests/support/TempDir.h"

#include <SQLiteCpp/Database.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

using namespace ondaro;
using namespace ondaro::testing;

namespace {

struct ColumnSpec {
    std::string name;
    std::string type;
    bool notNull;
    std::string defaultValue; // as the engine reports it; empty for none
    bool primaryKey;

    bool operator==(const ColumnSpec&) const = default;
};

// Found by GoogleTest when a comparison fails, so that a mismatch is printed as a readable column,
// such as "isStale BOOLEAN NOT NULL DEFAULT(0)".
std::ostream& operator<<(std::ostream& os, const ColumnSpec& c) {
    return os << c.name << " " << c.type << (c.notNull ? " NOT NULL" : "") << " DEFAULT(" << c.defaultValue
              << ")" << (c.primaryKey ? " PK" : "");
}

// The schema after every migration, columns in physical order.
const std::map<std::string, std::vector<ColumnSpec>>& expectedSchema() {
    // The map sorts its keys by bytes, the same order SQLite's default collation gives in
    // userTables, so the two lists of names can be compared directly. A migration that adds, drops
    // or moves a column must be matched here.
    static const std::map<std::string, std::vector<ColumnSpec>> schema{
        {"mediaFolder",
         {{"id", "INTEGER", false, "", true},
          {"bookmarkData", "BLOB", true, "", false},
          {"displayPath", "TEXT", true, "", false},
          {"lastScanAt", "DATETIME", false, "", false},
          {"isStale", "BOOLEAN", true, "0", false}}},
        {"mediaItem",
         {{"id", "INTEGER", false, "", true},
          {"folderId", "INTEGER", true, "", false},
          {"relativePath", "TEXT", true, "", false},
          {"fileSize", "INTEGER", true, "", false},
          {"modifiedAt", "DATETIME", true, "", false},
          {"duration", "DOUBLE", false, "", false},
          {"videoCodec", "TEXT", false, "", false},
          {"audioCodec", "TEXT", false, "", false},
          {"width", "INTEGER", false, "", false},
          {"height", "INTEGER", false, "", false},
          {"container", "TEXT", false, "", false},
          {"title", "TEXT", true, "", false},
          {"showTitle", "TEXT", false, "", false},
          {"seasonNumber", "INTEGER", false, "", false},
          {"episodeNumber", "INTEGER", false, "", false},
          {"year", "INTEGER", false, "", false},
          {"probeStatus", "TEXT", true, "'pending'", false},
          {"artworkPath", "TEXT", false, "", false},
          {"actors", "TEXT", false, "", false},
          {"genres", "TEXT", false, "", false},
          {"proberVersion", "INTEGER", true, "0", false},
          {"artworkVersion", "INTEGER", true, "0", false},
          {"missingSince", "DATETIME", false, "", false},
          {"fileDevice", "INTEGER", false, "", false},
          {"fileInode", "INTEGER", false, "", false}}},
        {"station",
         {{"id", "INTEGER", false, "", true},
          {"guideNumber", "TEXT", true, "", false},
          {"name", "TEXT", true, "", false},
          {"logoPath", "TEXT", false, "", false},
          {"orderingMode", "TEXT", true, "'ordered'", false},
          {"shuffleSeed", "INTEGER", true, "", false},
          {"anchorDate", "DATETIME", true, "", false},
          {"padToHalfHour", "BOOLEAN", true, "0", false},
          {"alwaysTranscode", "BOOLEAN", true, "0", false},
          {"isEnabled", "BOOLEAN", true, "1", false},
          {"isSmart", "BOOLEAN", true, "0", false},
          {"rulesJSON", "TEXT", false, "", false},
          {"excludedJSON", "TEXT", false, "", false}}},
        {"stationItem",
         {{"id", "INTEGER", false, "", true},
          {"stationId", "INTEGER", true, "", false},
          {"mediaItemId", "INTEGER", true, "", false},
          {"sortOrder", "INTEGER", true, "", false}}},
        {"setting", {{"key", "TEXT", true, "", true}, {"value", "TEXT", true, "", false}}},
        {"remoteSource",
         {{"id", "INTEGER", false, "", true},
          {"name", "TEXT", true, "", false},
          {"m3uURL", "TEXT", true, "", false},
          {"guideURL", "TEXT", false, "", false},
          {"isEnabled", "BOOLEAN", true, "1", false},
          {"lastRefreshAt", "DATETIME", false, "", false},
          {"lastStatus", "TEXT", false, "", false},
          {"numberBase", "INTEGER", false, "", false},
          {"kind", "TEXT", true, "'m3u'", false},
          {"deviceID", "TEXT", false, "", false},
          {"deviceModel", "TEXT", false, "", false},
          {"firmware", "TEXT", false, "", false},
          {"tunerCount", "INTEGER", false, "", false},
          {"tunersInUse", "INTEGER", false, "", false}}},
        {"remoteChannel",
         {{"id", "INTEGER", false, "", true},
          {"sourceId", "INTEGER", true, "", false},
          {"guideNumber", "TEXT", true, "", false},
          {"tvgId", "TEXT", false, "", false},
          {"name", "TEXT", true, "", false},
          {"logoURL", "TEXT", false, "", false},
          {"streamURL", "TEXT", true, "", false},
          {"groupTitle", "TEXT", false, "", false},
          {"sortOrder", "INTEGER", true, "0", false},
          {"isEnabled", "BOOLEAN", true, "1", false},
          {"numberIsManual", "BOOLEAN", true, "0", false}}},
        {"appUser",
         {{"id", "INTEGER", false, "", true},
          {"username", "TEXT", true, "", false},
          {"displayName", "TEXT", true, "", false},
          {"role", "TEXT", true, "'adult'", false},
          {"password", "TEXT", true, "", false},
          {"maxRating", "TEXT", false, "", false},
          {"createdAt", "DATETIME", true, "", false}}},
        {"userStationAccess",
         {{"userId", "INTEGER", true, "", true}, {"stationId", "INTEGER", true, "", true}}},
        {"userWatch",
         {{"id", "INTEGER", false, "", true},
          {"userId", "INTEGER", true, "", false},
          {"mediaItemId", "INTEGER", false, "", false},
          {"guideNumber", "TEXT", true, "", false},
          {"title", "TEXT", true, "", false},
          {"fraction", "DOUBLE", true, "0", false},
          {"watchedAt", "DATETIME", true, "", false}}},
        {"userDevice",
         {{"id", "INTEGER", false, "", true},
          {"userId", "INTEGER", true, "", false},
          {"address", "TEXT", true, "", false},
          {"label", "TEXT", false, "", false},
          {"lastSeenAt", "DATETIME", true, "", false}}},
    };
    return schema;
}

// Reads a table's columns in physical order. The word notnull is quoted because it is an SQLite
// keyword. A column without a default reports NULL, which becomes the empty string, and pk is a
// position within the key, so any nonzero value counts as part of it. A table that does not exist
// gives an empty list.
std::vector<ColumnSpec> columnsOf(Connection& db, const std::string& table) {
    std::vector<ColumnSpec> columns;
    db.forEachRow(
        "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid",
        [&](const Row& row) {
            columns.push_back({readColumn<std::string>(row, "name"), readColumn<std::string>(row, "type"),
                               readColumn<std::int64_t>(row, "notnull") != 0,
                               readColumn<std::optional<std::string>>(row, "dflt_value").value_or(""),
                               readColumn<std::int64_t>(row, "pk") != 0});
        },
        table);
    return columns;
}

// Leaves out SQLite's own tables, such as the sqlite_sequence that AUTOINCREMENT brings, and the
// list of applied migrations, which is not part of the expected schema.
std::vector<std::string> userTables(Connection& db) {
    return db.fetchColumn<std::string>(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
        "'sqlite_%' AND name != 'schemaMigration' ORDER BY name");
}

// "child.column -> parent.id ON DELETE action" for every foreign key.
std::set<std::string> foreignKeys(Connection& db) {
    std::set<std::string> keys;
    for (const auto& table : userTables(db)) {
        db.forEachRow(
            "SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list(?)",
            [&](const Row& row) {
                keys.insert(table + "." + readColumn<std::string>(row, "from") + " -> " +
                            readColumn<std::string>(row, "table") + "." + readColumn<std::string>(row, "to") +
                            " update " + readColumn<std::string>(row, "on_update") + " delete " +
                            readColumn<std::string>(row, "on_delete"));
            },
            table);
    }
    return keys;
}

// "name(columns) unique partial" for every index the schema names.
std::set<std::string> namedIndexes(Connection& db) {
    std::set<std::string> indexes;
    for (const auto& table : userTables(db)) {
        db.forEachRow(
            "SELECT name, \"unique\", partial, origin FROM pragma_index_list(?)",
            [&](const Row& row) {
                // Origin "c" marks an index made by CREATE INDEX. Those SQLite makes for UNIQUE
                // and PRIMARY KEY constraints have other origins and generated names, and are
                // passed over. Uniqueness is therefore not visible in this set;
                // ConstraintsRefuseBadRows tests it by writing.
                if (readColumn<std::string>(row, "origin") != "c") {
                    return;
                }
                const auto name = readColumn<std::string>(row, "name");
                std::string columns;
                // Runs on the same connection while the outer rows are still being read. Ordering
                // by seqno keeps the columns as the index has them, for example
                // "stationId,sortOrder", which is a different index from the reverse.
                for (const auto& c : db.fetchColumn<std::string>(
                         "SELECT name FROM pragma_index_info(?) ORDER BY seqno", name)) {
                    columns += (columns.empty() ? "" : ",") + c;
                }
                indexes.insert(fmt::format("{} on {}({}) unique={} partial={}", name, table, columns,
                                           readColumn<std::int64_t>(row, "unique"),
                                           readColumn<std::int64_t>(row, "partial")));
            },
            table);
    }
    return indexes;
}

// Taken from the program's own migrator, so tests that compare against it follow a new migration
// without being edited.
std::vector<std::string> allIdentifiers() {
    return DatabaseManager::migrator().identifiers();
}

// Gives the migrator as it stood after the first count migrations, to build files as they were
// left at that point. The count is a position in the list, so 4 ends with "v4-remote-sources".
Migrator firstMigrations(std::size_t count) {
    return DatabaseManager::migrator().prefix(count);
}

// Reads the whole file unchanged. A file that cannot be opened gives an empty string rather than
// an error.
std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The id is left empty because insertRecord fills it in, which is why callers read *f.id only
// after the insert. The bytes are arbitrary, but the column does not accept NULL.
MediaFolderRecord folder(const std::string& path) {
    return {std::nullopt, Bytes{1, 2, 3}, path, std::nullopt, false};
}

// Sets the columns that are NOT NULL and have no default in the schema, and leaves the rest as the
// record has them. The folder must already be stored, or the foreign key refuses the row.
MediaItemRecord item(std::int64_t folderId, const std::string& relativePath) {
    MediaItemRecord r;
    r.folderId = folderId;
    r.relativePath = relativePath;
    r.fileSize = 1000;
    r.modifiedAt = dateFromUnixSeconds(1'700'000'000.125);
    r.title = relativePath;
    return r;
}

// The guide number must be unique among stations, so tests pass a different one for each row, or
// the same one to provoke a violation. "7" gives the name "Channel 7".
StationRecord station(const std::string& guideNumber) {
    StationRecord s;
    s.guideNumber = guideNumber;
    s.name = "Channel " + guideNumber;
    s.shuffleSeed = -42;
    s.anchorDate = dateFromUnixSeconds(1'700'000'000.5);
    return s;
}

std::int64_t countRows(Connection& db, const std::string& table) {
    // A table name cannot be bound as a parameter, so it is formatted into the text. COUNT(*)
    // gives one row even for an empty table, so the value is there to dereference.
    return *db.fetchValue<std::int64_t>(fmt::format("SELECT COUNT(*) FROM \"{}\"", table));
}

} // namespace

TEST(DatabaseManager, FreshFileGetsFullSchemaInCreatedFolders) {
    TempDir dir;
    // None of the three folders exists yet; opening has to create them as well as the file.
    const auto path = dir / "a/b/c/db.sqlite";
    DatabaseManager manager(path);
    ASSERT_TRUE(std::filesystem::exists(path));

    manager.dbQueue()->read([&](Connection& db) {
        std::vector<std::string> expectedTables;
        for (const auto& [table, columns] : expectedSchema()) {
            expectedTables.push_back(table);
            EXPECT_EQ(columnsOf(db, table), columns) << "table " << table;
        }
        // The loop above checks only tables that are expected. Comparing the full lists also
        // catches a table that should not be there.
        EXPECT_EQ(userTables(db), expectedTables);

        EXPECT_EQ(foreignKeys(db),
                  (std::set<std::string>{
                      "mediaItem.folderId -> mediaFolder.id update NO ACTION delete CASCADE",
                      "stationItem.stationId -> station.id update NO ACTION delete CASCADE",
                      "stationItem.mediaItemId -> mediaItem.id update NO ACTION delete CASCADE",
                      "remoteChannel.sourceId -> remoteSource.id update NO ACTION delete CASCADE",
                      "userStationAccess.userId -> appUser.id update NO ACTION delete CASCADE",
                      "userStationAccess.stationId -> station.id update NO ACTION delete CASCADE",
                      "userWatch.userId -> appUser.id update NO ACTION delete CASCADE",
                      "userWatch.mediaItemId -> mediaItem.id update NO ACTION delete CASCADE",
                      "userDevice.userId -> appUser.id update NO ACTION delete CASCADE",
                  }));
        EXPECT_EQ(namedIndexes(db),
                  (std::set<std::string>{
                      "stationItem_on_stationId on stationItem(stationId) unique=0 partial=0",
                      "stationItem_on_mediaItemId on stationItem(mediaItemId) unique=0 partial=0",
                      "index_stationItem_on_stationId_sortOrder on stationItem(stationId,sortOrder) "
                      "unique=0 partial=0",
                      "remoteChannel_source on remoteChannel(sourceId) unique=0 partial=0",
                      "userWatch_user_time on userWatch(userId,watchedAt) unique=0 partial=0",
                  }));
        // Compared without regard to order, since only the set of applied migrations matters here;
        // their order has a test of its own.
        EXPECT_THAT(Migrator::appliedIdentifiers(db), ::testing::UnorderedElementsAreArray(allIdentifiers()));
        EXPECT_EQ(*db.fetchValue<std::string>("PRAGMA journal_mode"), "wal");
        // Foreign keys and synchronous are settings of a connection and are not stored in the
        // file, so they are checked on a reading connection here and again on the writing one
        // below. The WAL journal mode is kept in the file and is checked once.
        EXPECT_EQ(*db.fetchValue<std::int64_t>("PRAGMA foreign_keys"), 1);
        EXPECT_EQ(*db.fetchValue<std::int64_t>("PRAGMA synchronous"), 1); // NORMAL
    });
    manager.dbQueue()->write([&](Connection& db) {
        EXPECT_EQ(*db.fetchValue<std::int64_t>("PRAGMA foreign_keys"), 1);
        EXPECT_EQ(*db.fetchValue<std::int64_t>("PRAGMA synchronous"), 1);
    });
}

TEST(DatabaseManager, MigrationIdentifiersInOrder) {
    // These names are stored in every library file. A changed name would no longer match the files
    // that have it, and a file with a name the migrator does not know is refused as made by a
    // newer version. New migrations go at the end, since tests here also count from the front.
    EXPECT_EQ(allIdentifiers(),
              (std::vector<std::string>{"v1", "v2-artwork-smart", "v3-prober-version", "v4-remote-sources",
                                        "v5-remote-tuning", "v6-remote-manual-number",
                                        "v7-station-exclusions", "v8-artwork-version", "v9-users",
                                        "v10-hdhomerun-sources", "v11-item-file-identity"}));
}

// Leaves out the journal mode, because a database in memory cannot use a write-ahead log.
TEST(DatabaseManager, InMemoryHasTheSameSchema) {
    auto manager = DatabaseManager::inMemory();
    manager.dbQueue()->read([&](Connection& db) {
        for (const auto& [table, columns] : expectedSchema()) {
            EXPECT_EQ(columnsOf(db, table), columns) << "table " << table;
        }
        EXPECT_EQ(*db.fetchValue<std::int64_t>("PRAGMA foreign_keys"), 1);
    });
}

TEST(DatabaseManager, ReopeningAFullyMigratedFileChangesNothing) {
    TempDir dir;
    const auto path = dir / "db.sqlite";
    {
        DatabaseManager manager(path);
        manager.dbQueue()->write([](Connection& db) {
            auto s = station("7");
            insertRecord(db, s);
        });
        // Moves the log into the main file and empties it, so that the bytes compared below hold
        // the row. It runs outside a transaction because SQLite cannot checkpoint while the same
        // connection has a write transaction open.
        manager.dbQueue()->writeWithoutTransaction(
            [](Connection& db) { db.execute("PRAGMA wal_checkpoint(TRUNCATE)"); });
    }
    // Read only after the first manager has gone, so that closing it cannot change the file
    // between the two readings.
    const auto before = fileBytes(path);
    { DatabaseManager again(path); }
    EXPECT_EQ(fileBytes(path), before);
}

TEST(DatabaseManager, FileStoppedAfterMigrationFourIsBroughtUpToDateWithRowsKept) {
    TempDir dir;
    const auto path = dir / "db.sqlite";
    {
        auto pool = DatabasePool::openFile(path);
        // The pool is used on its own here because a DatabaseManager would run all migrations at
        // once, and the file is meant to stop at the fourth.
        firstMigrations(4).migrate(*pool);
        pool->write([](Connection& db) {
            // Plain SQL rather than records: the record types follow the present schema and would
            // name columns this older file does not have. The ids are not given; the first row of
            // a fresh table gets 1, which the later rows refer to.
            db.execute(
                "INSERT INTO remoteSource (name, m3uURL) VALUES ('IPTV', 'http://example.invalid/a.m3u')");
            db.execute(
                "INSERT INTO remoteChannel (sourceId, guideNumber, name, streamURL) VALUES (1, '5', 'Five', "
                "'http://example.invalid/5')");
            db.execute("INSERT INTO mediaFolder (bookmarkData, displayPath) VALUES (x'00', '/media')");
            db.execute("INSERT INTO mediaItem (folderId, relativePath, fileSize, modifiedAt, title) VALUES "
                       "(1, 'a.mkv', "
                       "1, '2024-01-01 00:00:00.000', 'A')");
        });
        EXPECT_EQ(pool->read([](Connection& db) { return Migrator::appliedIdentifiers(db); }).size(), 4u);
    }
    // Opening runs the seven migrations from v5 to v11 on a file that already has rows.
    DatabaseManager manager(path);
    manager.dbQueue()->read([](Connection& db) {
        EXPECT_THAT(Migrator::appliedIdentifiers(db), ::testing::UnorderedElementsAreArray(allIdentifiers()));
        const auto channels = fetchRecords<RemoteChannelRecord>(db);
        ASSERT_EQ(channels.size(), 1u);
        // Nothing above set these columns, so the values come from the schema's defaults: enabled
        // is 1, manual number is 0, and the kind below is 'm3u'.
        EXPECT_TRUE(channels[0].isEnabled);
        EXPECT_FALSE(channels[0].numberIsManual);
        const auto sources = fetchRecords<RemoteSourceRecord>(db);
        ASSERT_EQ(sources.size(), 1u);
        EXPECT_EQ(sources[0].kind, "m3u");
        // These columns are nullable and have no default, so a row from the older file must come
        // through with none of them set.
        EXPECT_FALSE(sources[0].numberBase || sources[0].deviceID || sources[0].deviceModel ||
                     sources[0].firmware || sources[0].tunerCount || sources[0].tunersInUse);
        const auto items = fetchRecords<MediaItemRecord>(db);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].proberVersion, 0);
        EXPECT_EQ(items[0].artworkVersion, 0);
    });
}

// A library made before items kept their file identity: its items, their station entries and
// artwork come through, present and not missing.
TEST(DatabaseManager, FileStoppedAfterMigrationTenKeepsItsItemsAndStationEntries) {
    TempDir dir;
    const auto path = dir / "db.sqlite";
    {
        auto pool = DatabasePool::openFile(path);
        firstMigrations(10).migrate(*pool);
        pool->write([](Connection& db) {
            db.execute("INSERT INTO mediaFolder (bookmarkData, displayPath) VALUES (x'00', '/media')");
            // The values differ from the column defaults, 'ok' instead of 'pending' and versions 3
            // and 2 instead of 0, so a migration that lost them and let the defaults in would show
            // in the checks on status, duration and artwork.
            db.execute("INSERT INTO mediaItem (folderId, relativePath, fileSize, modifiedAt, title, "
                       "probeStatus, duration, artworkPath, proberVersion, artworkVersion) VALUES "
                       "(1, 'Films/a.mkv', 7, '2024-01-01 00:00:00.000', 'A', 'ok', 60, '1.jpg', 3, 2)");
            db.execute("INSERT INTO station (guideNumber, name, shuffleSeed, anchorDate) VALUES "
                       "('101', 'One', 1, '2024-01-01 00:00:00.000')");
            // This entry would vanish through ON DELETE CASCADE if a migration rebuilt mediaItem
            // by deleting its rows with foreign keys enforced.
            db.execute("INSERT INTO stationItem (stationId, mediaItemId, sortOrder) VALUES (1, 1, 0)");
        });
    }
    DatabaseManager manager(path);
    manager.dbQueue()->read([](Connection& db) {
        EXPECT_THAT(Migrator::appliedIdentifiers(db), ::testing::UnorderedElementsAreArray(allIdentifiers()));
        const auto items = fetchRecords<MediaItemRecord>(db);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].relativePath, "Films/a.mkv");
        EXPECT_EQ(items[0].probeStatus, "ok");
        EXPECT_EQ(items[0].duration, 60.0);
        EXPECT_EQ(items[0].artworkPath, "1.jpg");
        // The older file knows nothing of these, and an item must not count as missing merely
        // because its file identity was never recorded.
        EXPECT_FALSE(items[0].missingSince || items[0].fileDevice || items[0].fileInode);
        const auto entries = fetchRecords<StationItemRecord>(db);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].mediaItemId, 1);
    });
}

TEST(DatabaseManager, FailingMigrationRollsBackAndKeepsEarlierOnes) {
    TempDir dir;
    const auto path = dir / "db.sqlite";
    {
        auto pool = DatabasePool::openFile(path);
        firstMigrations(2).migrate(*pool);
        // A column that migration 3 adds is already there: migration 3 fails.
        pool->write(
            [](Connection& db) { db.execute("ALTER TABLE mediaItem ADD COLUMN proberVersion INTEGER"); });
    }
    // Opening resumes at the third migration, which fails because SQLite refuses a second column
    // of the same name. The error has to reach the caller instead of leaving a half-migrated
    // library in use.
    EXPECT_THROW(DatabaseManager{path}, DatabaseError);
    // Opened through the pool, because a manager would try the migration again and throw before
    // anything could be looked at.
    auto pool = DatabasePool::openFile(path);
    pool->read([](Connection& db) {
        EXPECT_THAT(Migrator::appliedIdentifiers(db),
                    ::testing::UnorderedElementsAre("v1", "v2-artwork-smart"));
        // This table comes with a later migration. Its absence shows that the run stopped at the
        // failure and did not go on to the next one.
        EXPECT_FALSE(db.fetchValue<std::int64_t>("SELECT 1 FROM sqlite_master WHERE name = 'remoteSource'"));
    });
}

TEST(DatabaseManager, MigrationLeavingBrokenForeignKeyFails) {
    auto pool = DatabasePool::openInMemory();
    // A migrator of its own with two tiny migrations, so that the check on foreign keys is tested
    // apart from the program's schema.
    Migrator m;
    m.registerMigration("parent", [](Connection& db) {
        db.execute("CREATE TABLE p (id INTEGER PRIMARY KEY)");
        db.execute("CREATE TABLE c (pid INTEGER REFERENCES p(id))");
    });
    // No parent 99 exists, so the row breaks the reference. The migration must fail as a whole:
    // its row is gone and its name is not recorded, while "parent" stays applied.
    m.registerMigration("orphan", [](Connection& db) { db.execute("INSERT INTO c (pid) VALUES (99)"); });
    EXPECT_THROW(m.migrate(*pool), DatabaseError);
    pool->read([](Connection& db) {
        EXPECT_THAT(Migrator::appliedIdentifiers(db), ::testing::ElementsAre("parent"));
        EXPECT_EQ(countRows(db, "c"), 0);
        // Whatever the run does with enforcement on the way, a failure must leave foreign keys
        // switched on for the connections that go on being used.
        EXPECT_EQ(*db.fetchValue<std::int64_t>("PRAGMA foreign_keys"), 1);
    });
}

TEST(DatabaseManager, Cascades) {
    auto manager = DatabaseManager::inMemory();
    manager.dbQueue()->write([](Connection& db) {
        // Parents are inserted before children because each child needs the id its parent was
        // given. In this fresh database those first ids are 1, which the plain SQL here and the
        // deletions below rely on.
        auto f = folder("/media");
        insertRecord(db, f);
        auto i1 = item(*f.id, "a.mkv");
        auto i2 = item(*f.id, "b.mkv");
        insertRecord(db, i1);
        insertRecord(db, i2);
        auto s = station("100");
        insertRecord(db, s);
        StationItemRecord e1{std::nullopt, *s.id, *i1.id, 0}, e2{std::nullopt, *s.id, *i2.id, 1};
        insertRecord(db, e1);
        insertRecord(db, e2);
        db.execute("INSERT INTO appUser (username, displayName, password, createdAt) VALUES ('u', 'U', 'p', "
                   "'2024-01-01 00:00:00.000')");
        db.execute(
            "INSERT INTO userWatch (userId, mediaItemId, guideNumber, title, watchedAt) VALUES (1, ?, '100', "
            "'A', '2024-01-01 00:00:00.000')",
            *i1.id);
        // A second watch row with no item: it must outlive the item and the folder and go only
        // with its user.
        db.execute(
            "INSERT INTO userWatch (userId, guideNumber, title, watchedAt) VALUES (1, '100', 'no item', "
            "'2024-01-01 00:00:00.000')");
        db.execute("INSERT INTO userStationAccess (userId, stationId) VALUES (1, ?)", *s.id);
        db.execute("INSERT INTO userDevice (userId, address, lastSeenAt) VALUES (1, '10.0.0.2', "
                   "'2024-01-01 00:00:00.000')");
        auto src = RemoteSourceRecord{};
        src.name = "S";
        src.m3uURL = "http://example.invalid/";
        insertRecord(db, src);
        RemoteChannelRecord ch;
        ch.sourceId = *src.id;
        ch.guideNumber = "1000";
        ch.name = "C";
        ch.streamURL = "http://example.invalid/c";
        insertRecord(db, ch);
    });

    // Starts from two items, two station entries and two watch rows. Only parents are deleted
    // here, so every further row that disappears does so through a cascade. The steps build on
    // each other: the counts hold only in this order.
    manager.dbQueue()->write([](Connection& db) {
        // Deleting one item takes its playlist entry and the watch row naming it.
        EXPECT_TRUE(deleteRecord<MediaItemRecord>(db, 1));
        EXPECT_EQ(countRows(db, "stationItem"), 1);
        EXPECT_EQ(countRows(db, "userWatch"), 1);
        // Deleting the folder takes the rest of the items and their entries.
        EXPECT_TRUE(deleteRecord<MediaFolderRecord>(db, 1));
        EXPECT_EQ(countRows(db, "mediaItem"), 0);
        EXPECT_EQ(countRows(db, "stationItem"), 0);
        EXPECT_EQ(countRows(db, "userWatch"), 1); // the row without an item stays
        // Station access goes with the station; the user's other rows with the user.
        EXPECT_TRUE(deleteRecord<StationRecord>(db, 1));
        EXPECT_EQ(countRows(db, "userStationAccess"), 0);
        db.execute("DELETE FROM appUser");
        EXPECT_EQ(countRows(db, "userWatch"), 0);
        EXPECT_EQ(countRows(db, "userDevice"), 0);
        EXPECT_TRUE(deleteRecord<RemoteSourceRecord>(db, 1));
        EXPECT_EQ(countRows(db, "remoteChannel"), 0);
    });
}

TEST(DatabaseManager, ConstraintsRefuseBadRows) {
    auto manager = DatabaseManager::inMemory();
    auto& pool = *manager.dbQueue();
    pool.write([](Connection& db) {
        auto s = station("7");
        insertRecord(db, s);
        auto f1 = folder("/a"), f2 = folder("/b");
        insertRecord(db, f1);
        insertRecord(db, f2);
        auto i = item(1, "x.mkv");
        insertRecord(db, i);
        // The path is unique within its folder and not across folders, so "x.mkv" may exist in
        // folders 1 and 2. Without this check, a constraint on the path alone would still pass the
        // cases below.
        auto sameElsewhere = item(2, "x.mkv");
        EXPECT_NO_THROW(insertRecord(db, sameElsewhere));
    });

    // A write that must be refused. The flag says whether the refusal has to be recognisable as a
    // uniqueness violation, as opposed to a missing parent or a NULL.
    struct Case {
        std::string name;
        std::function<void(Connection&)> write;
        bool unique;
    };
    const std::vector<Case> cases{
        {"duplicate guide number",
         [](Connection& db) {
             auto s = station("7");
             insertRecord(db, s);
         },
         true},
        {"duplicate relative path in a folder",
         [](Connection& db) {
             auto i = item(1, "x.mkv");
             insertRecord(db, i);
         },
         true},
        {"playlist entry without station",
         [](Connection& db) {
             StationItemRecord e{std::nullopt, 99, 1, 0};
             insertRecord(db, e);
         },
         false},
        {"playlist entry without item",
         [](Connection& db) {
             StationItemRecord e{std::nullopt, 1, 99, 0};
             insertRecord(db, e);
         },
         false},
        {"setting without key",
         [](Connection& db) { db.execute("INSERT INTO setting (key, value) VALUES (NULL, 'x')"); }, false},
    };
    for (const auto& c : cases) {
        try {
            // Each case has its own transaction, so a refused write leaves nothing that could
            // affect the next. Reaching the line after it means the bad row was stored.
            pool.write(c.write);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const DatabaseError& e) {
            EXPECT_TRUE(e.isConstraintViolation()) << c.name << ": " << e.what();
            // A uniqueness violation is a narrower kind of constraint violation: the two duplicate
            // rows are both, while the missing station, the missing item and the NULL key are only
            // the wider kind.
            EXPECT_EQ(e.isUniqueViolation(), c.unique) << c.name << ": " << e.what();
        }
    }
}

TEST(DatabaseManager, AutoincrementNeverReusesAnId) {
    auto manager = DatabaseManager::inMemory();
    manager.dbQueue()->write([](Connection& db) {
        auto a = station("1"), b = station("2");
        insertRecord(db, a);
        insertRecord(db, b);
        // The row with the highest id is deleted because that is where the difference shows.
        // Without AUTOINCREMENT SQLite gives one more than the highest id present, so with 1 left
        // the new station would get 2 again; it must get a higher one.
        ASSERT_TRUE(deleteRecord<StationRecord>(db, *b.id));
        auto c = station("3");
        insertRecord(db, c);
        EXPECT_GT(*c.id, *b.id);
    });
}

TEST(DatabaseManager, FolderBlockedByAFileGivesAFileSystemError) {
    TempDir dir;
    // A regular file now has the name of the folder the database needs, so the folder cannot be
    // created. The error must name that path, since it is what the user has to move.
    std::ofstream(dir / "Ondaro") << "a file in the way";
    try {
        DatabaseManager manager(dir / "Ondaro/db.sqlite");
        FAIL();
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.kind(), DatabaseError::Kind::fileSystem);
        EXPECT_THAT(e.what(), ::testing::HasSubstr((dir / "Ondaro").string()));
    }
}

namespace {

// A library of a few thousand items in a file of a few hundred pages, closed, so that nothing but
// the file is left.
void makeLibrary(const std::filesystem::path& database) {
    DatabaseManager manager(database);
    addLibraryItems(*manager.dbQueue(), 3000);
}

// A library whose last writes are still in its write-ahead log, with the log's index beside it, as
// a process that ended without closing the file leaves it.
void makeLibraryWithItsLog(const std::filesystem::path& database) {
    // Kept outside the database's own folder, so that the folder under test holds only the copies
    // and its before and after listings are not disturbed.
    const auto source = database.parent_path().parent_path() / "source.sqlite";
    DatabaseManager manager(source);
    addLibraryItems(*manager.dbQueue(), 3000);
    // Puts the first 3000 items into the main file and empties the log. The 200 added next are
    // then the ones in the log, and a reader that ignores it finds 3000 items instead of 3200.
    manager.dbQueue()->writeWithoutTransaction(
        [](Connection& db) { db.execute("PRAGMA wal_checkpoint(TRUNCATE)"); });
    addLibraryItems(*manager.dbQueue(), 200);
    // Copied while the manager is still open. Closing the last connection would merge the log into
    // the file and remove both files beside it.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::copy_file(source.string() + suffix, database.string() + suffix);
    }
}

// A tmpfs of 4 MiB at a folder, unmounted when it goes; mounting needs root.
class SmallDisk {
public:
    // A failed mount is remembered and not thrown, so that the test can ask mounted() and skip
    // itself with the reason. The error number is saved at once, before another call can overwrite
    // it.
    explicit SmallDisk(const std::filesystem::path& folder)
        : folder_(folder) {
        std::filesystem::create_directories(folder);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m") != 0) {
            error_ = errno;
        }
    }
    // Unmounts only what was mounted. Detaching works even if something still has a file open
    // there, so the folder can be removed afterwards.
    ~SmallDisk() {
        if (mounted()) {
            ::umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    // A copy would unmount the same folder a second time.
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return error_ == 0; }
    std::string error() const { return std::strerror(error_); }

    // Takes every free block.
    void fill() const {
        const int fd = ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        // Writes until the disk takes no more. At 4096 bytes a block, 4 MiB is at most 1024
        // rounds, and fewer when a library already lies there. The filler stays in place after the
        // descriptor is closed, which is what keeps the disk full.
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }

private:
    std::filesystem::path folder_;
    int error_ = 0;
};

// A file or folder mounted again over itself, read-only, as a container's read-only volume is; the
// mount goes with the object. Mounting needs root.
class ReadOnlyBindMount {
public:
    explicit ReadOnlyBindMount(const std::filesystem::path& target)
        : target_(target) {
        // Two calls are needed: Linux ignores the read-only flag when a bind mount is first made,
        // and applies it only on a remount.
        if (::mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            error_ = errno;
            return;
        }
        // Kept apart from the error: if the remount below fails, the object is not ready, yet the
        // first mount exists and the destructor must still undo it.
        mounted_ = true;
        if (::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            error_ = errno;
        }
    }
    ~ReadOnlyBindMount() {
        if (mounted_) {
            ::umount2(target_.c_str(), MNT_DETACH);
        }
    }
    ReadOnlyBindMount(const ReadOnlyBindMount&) = delete;
    ReadOnlyBindMount& operator=(const ReadOnlyBindMount&) = delete;

    bool ready() const { return error_ == 0; }
    std::string error() const { return std::strerror(error_); }

private:
    std::filesystem::path target_;
    bool mounted_ = false;
    int error_ = 0;
};

// The parts of a DatabaseError the tests compare, as plain values, so that they can also be
// carried over from a child process.
struct Refusal {
    DatabaseError::Kind kind;
    std::string text;
};

// Opens the file, as the user nobody when asked (permissions do not bind root), and gives the
// refusal; none when the file opened.
std::optional<Refusal> refusalOf(const std::filesystem::path& database, bool asNobody) {
    // As the present user the open can run right here. Dropping root cannot be undone within a
    // process, so the other way goes through a child and sends the outcome back over a pipe.
    if (!asNobody) {
        try {
            DatabaseManager manager(database);
            return std::nullopt;
        } catch (const DatabaseError& e) {
            return Refusal{e.kind(), e.what()};
        }
    }
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return std::nullopt;
    }
    const pid_t child = fork();
    if (child == 0) {
        ::close(pipe[0]);
        // The group goes first, because after giving up the user id the process may no longer
        // change its group. When the tests do not run as root, permissions already bind and
        // nothing is changed.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            // Ends the child without running the exit handlers and buffered output it inherited
            // from the test process. Status 3 means the user could not be changed and 4 that the
            // message was not fully written; both fail the check in the parent.
            _exit(3);
        }
        std::string message;
        try {
            DatabaseManager manager(database);
        } catch (const DatabaseError& e) {
            // The kind as a number on the first line, then the text. An empty message means that
            // the file opened.
            message = std::to_string(static_cast<int>(e.kind())) + "\n" + e.what();
        }
        const bool written = ::write(pipe[1], message.data(), message.size()) == ssize_t(message.size());
        _exit(written ? 0 : 4);
    }
    ::close(pipe[1]);
    // The parent has closed its own writing end by now. With it open, the loop below would never
    // see the end of the pipe and would wait forever.
    std::string message;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) {
        message.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    int status = 0;
    // Waited for only after the pipe is drained, so a child with a long message cannot block on a
    // full pipe while the parent waits for it to end.
    EXPECT_EQ(waitpid(child, &status, 0), child);
    // Also catches a child that died of an exception other than DatabaseError, which would
    // otherwise look like a file that opened.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with " << status;
    const auto newline = message.find('\n');
    if (newline == std::string::npos) {
        return std::nullopt;
    }
    // Split at the first newline only, so further newlines in the error text are kept.
    return Refusal{static_cast<DatabaseError::Kind>(std::stoi(message.substr(0, newline))),
                   message.substr(newline + 1)};
}

// A refusal at opening: how the data folder is made, as whom the file is opened, and the cause and
// the way out the text must give.
struct RefusalCase {
    std::string name;
    // Fills `database`'s folder, which is empty and writable.
    std::function<void(const std::filesystem::path& database)> prepare;
    DatabaseError::Kind kind;
    std::vector<std::string> says;
    bool asNobody = false;
    // On a small disk, filled once the folder is ready.
    bool onFullDisk = false;
    // Which path is mounted read-only after the folder has been prepared: the database file alone
    // or the folder around it.
    enum class ReadOnlyMount { none, file, folder };
    ReadOnlyMount readOnlyMount = ReadOnlyMount::none;
    // Texts the refusal must not contain, used where a wrong cause would send the user the wrong
    // way, such as advice on permissions when the mount is at fault.
    std::vector<std::string> saysNot = {};
};

// The advice shared by the refusals for a damaged file. It must stay above refusalCases, which
// copies it while being built: objects at this level are initialised in the order they are
// defined.
const std::vector<std::string> startAfresh{"Ondaro has not changed it", "Restore it from a backup",
                                           "move it aside and start Ondaro again"};

// Joins the cause and the way out into one list of texts to look for; one cause with startAfresh
// gives four. The cause is taken by value, so the shared advice is not changed.
std::vector<std::string> saying(std::vector<std::string> cause, const std::vector<std::string>& wayOut) {
    cause.insert(cause.end(), wayOut.begin(), wayOut.end());
    return cause;
}

// The fields are given by position: name, preparation, kind, expected texts, then whether to open
// as nobody, whether to fill the disk, the read-only mount and the forbidden texts. The
// preparations are only stored here and run inside the test, once its folder exists.
const std::vector<RefusalCase> refusalCases{
    {"DamagedPagesInTheMiddle",
     [](const auto& database) {
         makeLibrary(database);
         damagePages(database, 30, 20);
     },
     DatabaseError::Kind::damaged, saying({"the database file is damaged (quick check: "}, startAfresh)},
    // Opened for writing, the log would be merged into the damaged file.
    {"DamagedPagesWithALogBeside",
     [](const auto& database) {
         makeLibraryWithItsLog(database);
         damagePages(database, 30, 20);
     },
     DatabaseError::Kind::damaged, saying({"the database file is damaged (quick check: "}, startAfresh)},
    {"NotADatabase",
     [](const auto& database) {
         // 4098 bytes without SQLite's header at the start, so SQLite does not recognise the file
         // as a database.
         std::ofstream(database, std::ios::binary) << std::string(4096, 'x') << "no";
     },
     DatabaseError::Kind::damaged,
     saying({"the file is not a database, or its first page is damaged"}, startAfresh)},
    {"WrittenByANewerVersion",
     [](const auto& database) {
         // A complete library to which one unknown migration name is added. The manager closes at
         // the end of the lambda, so the later open finds a sound file whose only trouble is that
         // name.
         DatabaseManager manager(database);
         manager.dbQueue()->write([](Connection& db) {
             db.execute("INSERT INTO schemaMigration (identifier) VALUES ('v99-from-the-future')");
         });
     },
     DatabaseError::Kind::unknownSchema,
     {"written by a newer version of Ondaro", "\"v99-from-the-future\"", "Ondaro has not changed it",
      "Open it with that version", "restore a backup made with this one", "move it aside"}},
    {"ReadOnlyFile",
     [](const auto& database) {
         makeLibrary(database);
         // Only the file is closed to writing; the folder stays open to everyone, so the refusal
         // must blame the file and not the folder.
         chmod(database.c_str(), 0444);
         chmod(database.parent_path().c_str(), 0777);
     },
     DatabaseError::Kind::readOnly,
     {"db.sqlite: the database file is read-only for this user", "Give this user read and write permission",
      "then start Ondaro again"},
     true},
    {"UnreadableFile",
     [](const auto& database) {
         makeLibrary(database);
         // Writable but not readable, the opposite of the case before, and the text must say that
         // reading is what fails.
         chmod(database.c_str(), 0222);
         chmod(database.parent_path().c_str(), 0777);
     },
     DatabaseError::Kind::readOnly,
     {"db.sqlite: the database file cannot be read by this user", "Give this user read and write permission"},
     true},
    {"ReadOnlyFolder",
     [](const auto& database) {
         makeLibrary(database);
         // The file itself may be read and written, but in WAL mode SQLite has to create its log
         // beside it, which needs write permission on the folder.
         chmod(database.c_str(), 0666);
         chmod(database.parent_path().c_str(), 0555);
     },
     DatabaseError::Kind::readOnly,
     {"Ondaro: the data folder is read-only for this user", "write permission to the folder",
      "another data folder (--data-dir)"},
     true},
    {"ReadOnlyFolderWithoutAFile",
     [](const auto& database) { chmod(database.parent_path().c_str(), 0555); },
     DatabaseError::Kind::readOnly,
     {"Ondaro: the data folder is read-only for this user"},
     true},
    {"FullDisk",
     makeLibrary,
     DatabaseError::Kind::diskFull,
     {"db.sqlite: the disk holding the database is full", "Free some space on it"},
     false,
     true},
    {"FullDiskWithoutAFile",
     [](const auto&) {},
     DatabaseError::Kind::diskFull,
     {"db.sqlite: the disk holding the database is full", "Free some space on it"},
     false,
     true},
    // The library lives on a disk that is not mounted yet: the link stays, and no new library is
    // made where it points, whether or not the folder it names is there.
    {"LinkToAFolderThatIsNotThere",
     [](const auto& database) {
         // A link whose target folder does not exist either. Creating that folder and a new, empty
         // library there would hide the real one once the disk is mounted.
         std::filesystem::create_symlink(database.parent_path().parent_path() / "unmounted/db.sqlite",
                                         database);
     },
     DatabaseError::Kind::fileSystem,
     {"db.sqlite: is a link to ", "unmounted/db.sqlite, which is not there", "Ondaro has not changed it",
      "Mount the disk it points to"}},
    {"LinkIntoAnEmptyMountPoint",
     [](const auto& database) {
         // Here the folder exists but is empty, as a mount point is before its disk is mounted, so
         // creating the file would succeed. The refusal therefore has to come from a check on the
         // link and not from a failed write.
         const auto mountPoint = database.parent_path().parent_path() / "mnt";
         std::filesystem::create_directories(mountPoint);
         std::filesystem::create_symlink(mountPoint / "db.sqlite", database);
     },
     DatabaseError::Kind::fileSystem,
     {"db.sqlite: is a link to ", "mnt/db.sqlite, which is not there", "Mount the disk it points to"}},
    // Permissions would allow the writes; the mount does not.
    {"FileOnAReadOnlyMount",
     makeLibrary,
     DatabaseError::Kind::readOnly,
     {"db.sqlite: the database file is on a disk mounted read-only", "Mount it read-write",
      "another data folder (--data-dir)"},
     false,
     false,
     RefusalCase::ReadOnlyMount::file,
     {"permission"}},
    // A mount made read-only on its own refuses a user without write permission for permissions
    // first; the mount is still what stands in the way.
    {"FolderOnAReadOnlyMount",
     makeLibrary,
     DatabaseError::Kind::readOnly,
     {"Ondaro: the data folder is on a disk mounted read-only", "Mount the disk read-write",
      "another data folder (--data-dir)"},
     true,
     false,
     RefusalCase::ReadOnlyMount::folder,
     {"permission"}},
};

// GoogleTest calls this to print a parameter; without it a failure would show the bytes of the
// structure instead of the name of the case.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class DatabaseRefusal : public ::testing::TestWithParam<RefusalCase> {};

} // namespace

// Each refusal names its cause and the way out, and leaves the file and everything beside it as
// they were.
TEST_P(DatabaseRefusal, NamesTheCauseAndTheWayOutAndChangesNothing) {
    const auto& c = GetParam();
    TempDir dir;
    const auto folder = dir / "Ondaro";
    const auto database = folder / "db.sqlite";
    // Declared after the temporary folder, like the read-only mount below, so that both are
    // unmounted before the folder around them is removed.
    std::optional<SmallDisk> disk;
    if (c.onFullDisk) {
        // The disk is mounted before the preparation, since a mount made later would cover the
        // files already there.
        disk.emplace(folder);
        if (!disk->mounted()) {
            GTEST_SKIP() << "a full disk is a tmpfs of our own, and mounting one needs root: "
                         << disk->error();
        }
    } else {
        std::filesystem::create_directories(folder);
    }
    if (c.asNobody) {
        // The user nobody has to pass through this outer folder to reach the data folder.
        // Otherwise the open would fail here, before the condition under test.
        chmod(dir.path().c_str(), 0755);
    }
    c.prepare(database);
    if (disk) {
        // Filled only after the preparation, which needs room for its library.
        disk->fill();
    }
    std::optional<ReadOnlyBindMount> readOnly;
    if (c.readOnlyMount != RefusalCase::ReadOnlyMount::none) {
        // Mounted last because the preparation has to write. The database file must exist by then
        // when the file alone is the target.
        readOnly.emplace(c.readOnlyMount == RefusalCase::ReadOnlyMount::file ? database : folder);
        if (!readOnly->ready()) {
            GTEST_SKIP() << "a read-only mount is a bind mount of our own, and making one needs root: "
                         << readOnly->error();
        }
    }
    // Taken once everything is in place, so that only what the open itself does can make a
    // difference.
    const auto before = databaseFiles(database);

    const auto refusal = refusalOf(database, c.asNobody);
    ASSERT_TRUE(refusal) << "the file was opened";
    EXPECT_EQ(refusal->kind, c.kind) << refusal->text;
    // The text begins with the path concerned. Both the folder and the database file in it start
    // with this folder's path, so one check serves all cases.
    EXPECT_THAT(refusal->text, ::testing::StartsWith(folder.string()));
    for (const auto& part : c.says) {
        EXPECT_THAT(refusal->text, ::testing::HasSubstr(part));
    }
    for (const auto& part : c.saysNot) {
        EXPECT_THAT(refusal->text, ::testing::Not(::testing::HasSubstr(part)));
    }
    EXPECT_EQ(databaseFiles(database), before) << "the refusal changed or left files";
}

// The names become part of the test names, so each must be unique and made of letters and digits
// only, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Cases, DatabaseRefusal, ::testing::ValuesIn(refusalCases),
                         [](const auto& info) { return info.param.name; });

// The check before opening passes a sound file however it was left, and the open then finds
// every row, also those still in the log.
TEST(DatabaseManager, SoundFilesPassTheCheckWithEveryRow) {
    // Each case lists the files left beside the database. An empty list means a library closed in
    // the normal way.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"closed", {}},
        {"log and index beside", {"-wal", "-shm"}},
        {"log beside without its index", {"-wal"}},
    };
    for (const auto& [name, kept] : cases) {
        TempDir dir;
        const auto database = dir / "Ondaro/db.sqlite";
        // Needed for the cases with a log, because copying a file does not create the folder it
        // goes to.
        std::filesystem::create_directories(database.parent_path());
        if (kept.empty()) {
            makeLibrary(database);
        } else {
            makeLibraryWithItsLog(database);
            // One entry means the log without its index. SQLite can rebuild the index from the
            // log, so no row may be lost by this.
            if (kept.size() == 1) {
                std::filesystem::remove(database.string() + "-shm");
            }
        }
        try {
            DatabaseManager manager(database);
            // With a log, 200 of the 3200 items are found only there. A count of 3000 would mean
            // that the log was passed over or thrown away.
            EXPECT_EQ(manager.dbQueue()->read([](Connection& db) { return countRows(db, "mediaItem"); }),
                      kept.empty() ? 3000 : 3200)
                << name;
        } catch (const DatabaseError& e) {
            ADD_FAILURE() << name << ": " << e.what();
        }
    }
}

// The log beside a sound library is a link into a disk that is not mounted: the check reads the
// file alone, the open cannot make the log through the link and fails, and what the open made is
// taken away again, but never the link, which was there before.
TEST(DatabaseManager, AFailedOpenKeepsALinkBesideTheFileThatLeadsNowhere) {
    TempDir dir;
    const auto database = dir / "Ondaro/db.sqlite";
    std::filesystem::create_directories(database.parent_path());
    makeLibrary(database);
    // Made after the library is closed, when no log of its own lies under that name. The folder
    // the link names does not exist, so the log cannot be created through it.
    std::filesystem::create_symlink(dir / "unmounted/db.sqlite-wal", database.string() + "-wal");
    const auto before = databaseFiles(database);

    EXPECT_THROW(DatabaseManager manager(database), DatabaseError);
    // Looks at the link itself; a check for existence would follow it and report nothing there
    // even when the link had been kept.
    EXPECT_TRUE(std::filesystem::is_symlink(database.string() + "-wal")) << "the link is gone";
    // Compared whole, but not printed: the file is a few hundred pages.
    EXPECT_TRUE(databaseFiles(database) == before) << "the open changed or left files";
}

// A library kept on another disk through a link opens there, and the link stays a link.
TEST(DatabaseManager, ALinkToTheDatabaseOpensTheFileItPointsTo) {
    TempDir dir;
    const auto elsewhere = dir / "disk/db.sqlite";
    std::filesystem::create_directories(elsewhere.parent_path());
    makeLibrary(elsewhere);
    const auto database = dir / "Ondaro/db.sqlite";
    std::filesystem::create_directories(database.parent_path());
    std::filesystem::create_symlink(elsewhere, database);
    {
        DatabaseManager manager(database);
        // Finding all 3000 items shows that the linked file was opened and that no new library was
        // made in the data folder.
        EXPECT_EQ(manager.dbQueue()->read([](Connection& db) { return countRows(db, "mediaItem"); }), 3000);
    }
    // A file replaced by writing a new one and renaming it over the old name would turn the link
    // into an ordinary file and leave the real library behind on the other disk.
    EXPECT_TRUE(std::filesystem::is_symlink(database));
    EXPECT_EQ(std::filesystem::read_symlink(database), elsewhere);
}

// Another process holding the file for a moment (a backup, the sqlite3 shell) delays the open
// instead of failing it.
TEST(DatabaseManager, OpenWaitsForABriefLockHeldByAnotherConnection) {
    TempDir dir;
    const auto path = dir / "db.sqlite";
    {
        SQLite::Database other(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // Made with SQLite directly and therefore still with its default rollback journal, in
        // which an exclusive transaction keeps readers out as well as writers.
        other.exec("CREATE TABLE t (x)");
    }
    SQLite::Database holder(path.string(), SQLite::OPEN_READWRITE);
    holder.exec("BEGIN EXCLUSIVE");
    // Lets go after 300 milliseconds from another thread, while this one is already inside the
    // open. The holder is not touched from here in the meantime.
    auto release = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.exec("COMMIT");
    });
    EXPECT_NO_THROW(DatabaseManager manager(path));
    // Waits for the other thread before the connection it uses is destroyed, and passes on an
    // error from its commit.
    release.get();
}

// Another program that opens and closes the file while Ondaro starts (a reader, a second tool)
// makes its log and index come and go: the check before the open reads the file as it then is
// instead of refusing it.
TEST(DatabaseManager, ALogThatComesAndGoesBesideTheFileDoesNotFailTheOpen) {
    TempDir dir;
    const auto path = dir / "db.sqlite";
    { DatabaseManager manager(path); }
    std::atomic<bool> done{false};
    auto other = std::async(std::launch::async, [&] {
        while (!done) {
            // The last connection to close removes the log and its index.
            SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
            // The two sides can lock each other out for a moment. The other program waits up to
            // five seconds, so that its own failure does not end the test.
            db.setBusyTimeout(5000);
            db.exec("SELECT COUNT(*) FROM station");
        }
    });
    // Which moment of the other side's opening and closing an open meets is a matter of timing, so
    // it is tried 300 times.
    for (int i = 0; i < 300; ++i) {
        try {
            DatabaseManager manager(path);
        } catch (const DatabaseError& e) {
            ADD_FAILURE() << "open " << i << ": " << e.what();
            // Leaves the loop and not the test: the flag below must still be set, or the other
            // thread would never stop and waiting for it would hang.
            break;
        }
    }
    done = true;
    other.get();
}

TEST(DatabasePool, ReadsSeeTheirOwnSnapshotWhileAWriteCommits) {
    TempDir dir;
    DatabaseManager manager(dir / "db.sqlite");
    auto pool = manager.dbQueue();
    pool->write([](Connection& db) {
        auto s = station("1");
        insertRecord(db, s);
    });

    // Two promises fix the order: the reader counts once, the write commits, and the reader counts
    // again within the same access.
    std::promise<void> readStarted, writeDone;
    auto reader = std::async(std::launch::async, [&] {
        return pool->read([&](Connection& db) {
            const auto first = countRows(db, "station");
            readStarted.set_value();
            // The read stays open while it waits for the write. If a write had to wait for running
            // reads to end, the two would wait for each other and the test would hang.
            writeDone.get_future().wait();
            return std::pair{first, countRows(db, "station")};
        });
    });
    readStarted.get_future().wait();
    pool->write([](Connection& db) {
        auto s = station("2");
        insertRecord(db, s);
    });
    writeDone.set_value();
    // Both counts are 1 although the second was taken after the commit, because the read keeps the
    // state it started with. A read begun afterwards sees 2.
    EXPECT_EQ(reader.get(), (std::pair<std::int64_t, std::int64_t>{1, 1}));
    EXPECT_EQ(pool->read([](Connection& db) { return countRows(db, "station"); }), 2);
}

TEST(DatabasePool, FailedWriteRollsBackEveryStatement) {
    auto manager = DatabaseManager::inMemory();
    auto pool = manager.dbQueue();
    // The first insert succeeds and the second breaks the unique guide number. Both are in one
    // transaction, so the count below is 0 and not 1.
    EXPECT_THROW(pool->write([](Connection& db) {
        auto a = station("1");
        insertRecord(db, a);
        auto b = station("1");
        insertRecord(db, b);
    }),
                 DatabaseError);
    EXPECT_EQ(pool->read([](Connection& db) { return countRows(db, "station"); }), 0);
}

TEST(DatabasePool, AsyncAccessesDeliverResultsAndErrors) {
    TempDir dir;
    DatabaseManager manager(dir / "db.sqlite");
    auto pool = manager.dbQueue();
    std::vector<std::future<std::int64_t>> writes;
    for (int i = 0; i < 20; ++i) {
        // The number is captured by value because the write may run after the loop has moved on.
        writes.push_back(pool->asyncWrite([i](Connection& db) {
            auto s = station(std::to_string(i));
            insertRecord(db, s);
            return *s.id;
        }));
    }
    std::set<std::int64_t> ids;
    for (auto& w : writes) {
        // Hands over the new id or throws the write's error. Twenty different ids show that each
        // future carries the result of its own write.
        ids.insert(w.get());
    }
    EXPECT_EQ(ids.size(), 20u);
    EXPECT_EQ(pool->asyncRead([](Connection& db) { return countRows(db, "station"); }).get(), 20);
    // Guide number "0" was taken by the first of the writes above. The call itself returns
    // normally, and the error appears only when the future is asked for its result.
    auto failing = pool->asyncWrite([](Connection& db) {
        auto s = station("0");
        insertRecord(db, s);
    });
    EXPECT_THROW(failing.get(), DatabaseError);
}

TEST(DatabasePool, NestedAccessIsRefusedRatherThanDeadlocking) {
    auto manager = DatabaseManager::inMemory();
    auto pool = manager.dbQueue();
    try {
        // A read inside a write on the same thread would wait for an access that cannot end before
        // the read does. It must be reported as misuse by the caller, a kind of its own, so that
        // it is not mistaken for a busy database.
        pool->write([&](Connection&) { pool->read([](Connection&) {}); });
        FAIL();
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.kind(), DatabaseError::Kind::misuse);
    }
}
