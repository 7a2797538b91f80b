/*
 * Builds the schema as a list of named migrations and opens the database in a fixed order. The
 * path constructor goes through openChecked, which prepares the folder, turns away folders and
 * dangling links, checks the file and opens the pool; the private constructor then migrates that
 * pool. inMemory() joins at this last step, so both variants get the same schema. The list from
 * migrator() serves twice: its identifiers tell the check which migrations are known, and its
 * steps are applied afterwards.
 */
#include "core/database/DatabaseManager.h"

#include "core/database/DatabaseFileCheck.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

namespace ondaro {

namespace {

// Executes the statements in list order, so a table has to stand before the indexes on it. An
// exception from one statement leaves the loop and the rest do not run.
void run(Connection& db, std::initializer_list<const char*> statements) {
    for (const char* sql : statements) {
        db.execute(sql);
    }
}

} // namespace

// Builds a fresh list at each call and touches no database itself. Files record the identifiers
// and are checked against this list on opening, so renaming or dropping one would get existing
// files refused as newer. A schema change belongs in a new entry at the end, because later steps
// alter tables that earlier ones create.
Migrator DatabaseManager::migrator() {
    Migrator migrations;
    // Deleting a folder removes its items, and deleting an item or a station removes the
    // stationItem rows that name it. UNIQUE ("folderId", "relativePath") lets a/b.mkv exist in
    // folders 1 and 2, but not twice in folder 1.
    migrations.registerMigration("v1", [](Connection& db) {
        // AUTOINCREMENT keeps SQLite from giving a deleted row's id to a new row. That matters for
        // ids kept outside foreign keys, such as the item ids in a station's excludedJSON, which
        // no cascade cleans up.
        run(db,
            {
                R"(CREATE TABLE "mediaFolder" (
                        "id" INTEGER PRIMARY KEY AUTOINCREMENT,
                        "bookmarkData" BLOB NOT NULL,
                        "displayPath" TEXT NOT NULL,
                        "lastScanAt" DATETIME,
                        "isStale" BOOLEAN NOT NULL DEFAULT 0))",
                R"(CREATE TABLE "mediaItem" (
                        "id" INTEGER PRIMARY KEY AUTOINCREMENT,
                        "folderId" INTEGER NOT NULL REFERENCES "mediaFolder"("id") ON DELETE CASCADE,
                        "relativePath" TEXT NOT NULL,
                        "fileSize" INTEGER NOT NULL,
                        "modifiedAt" DATETIME NOT NULL,
                        "duration" DOUBLE,
                        "videoCodec" TEXT,
                        "audioCodec" TEXT,
                        "width" INTEGER,
                        "height" INTEGER,
                        "container" TEXT,
                        "title" TEXT NOT NULL,
                        "showTitle" TEXT,
                        "seasonNumber" INTEGER,
                        "episodeNumber" INTEGER,
                        "year" INTEGER,
                        "probeStatus" TEXT NOT NULL DEFAULT 'pending',
                        UNIQUE ("folderId", "relativePath")))",
                R"(CREATE TABLE "station" (
                        "id" INTEGER PRIMARY KEY AUTOINCREMENT,
                        "guideNumber" TEXT NOT NULL UNIQUE,
                        "name" TEXT NOT NULL,
                        "logoPath" TEXT,
                        "orderingMode" TEXT NOT NULL DEFAULT 'ordered',
                        "shuffleSeed" INTEGER NOT NULL,
                        "anchorDate" DATETIME NOT NULL,
                        "padToHalfHour" BOOLEAN NOT NULL DEFAULT 0,
                        "alwaysTranscode" BOOLEAN NOT NULL DEFAULT 0,
                        "isEnabled" BOOLEAN NOT NULL DEFAULT 1))",
                R"(CREATE TABLE "stationItem" (
                        "id" INTEGER PRIMARY KEY AUTOINCREMENT,
                        "stationId" INTEGER NOT NULL REFERENCES "station"("id") ON DELETE CASCADE,
                        "mediaItemId" INTEGER NOT NULL REFERENCES "mediaItem"("id") ON DELETE CASCADE,
                        "sortOrder" INTEGER NOT NULL))",
                R"(CREATE INDEX "stationItem_on_stationId" ON "stationItem"("stationId"))",
                R"(CREATE INDEX "stationItem_on_mediaItemId" ON "stationItem"("mediaItemId"))",
                R"(CREATE INDEX "index_stationItem_on_stationId_sortOrder" ON "stationItem"("stationId", "sortOrder"))",
                R"(CREATE TABLE "setting" (
                        "key" TEXT NOT NULL PRIMARY KEY,
                        "value" TEXT NOT NULL))",
            });
    });
    // SQLite adds a NOT NULL column only together with a non-null default, because the rows
    // already there need a value. Old stations thus get isSmart 0, and the nullable columns read
    // as NULL.
    migrations.registerMigration("v2-artwork-smart", [](Connection& db) {
        run(db, {
                    R"(ALTER TABLE "mediaItem" ADD COLUMN "artworkPath" TEXT)",
                    R"(ALTER TABLE "mediaItem" ADD COLUMN "actors" TEXT)",
                    R"(ALTER TABLE "mediaItem" ADD COLUMN "genres" TEXT)",
                    R"(ALTER TABLE "station" ADD COLUMN "isSmart" BOOLEAN NOT NULL DEFAULT 0)",
                    R"(ALTER TABLE "station" ADD COLUMN "rulesJSON" TEXT)",
                });
    });
    migrations.registerMigration("v3-prober-version", [](Connection& db) {
        run(db, {R"(ALTER TABLE "mediaItem" ADD COLUMN "proberVersion" INTEGER NOT NULL DEFAULT 0)"});
    });
    // guideNumber is not unique here, unlike in "station", so two sources may bring the same
    // number. The index on sourceId also spares the cascade a scan of all channels when a source
    // is deleted.
    migrations.registerMigration("v4-remote-sources", [](Connection& db) {
        run(db, {
                    R"(CREATE TABLE "remoteSource" (
                        "id" INTEGER PRIMARY KEY AUTOINCREMENT,
                        "name" TEXT NOT NULL,
                        "m3uURL" TEXT NOT NULL,
                        "guideURL" TEXT,
                        "isEnabled" BOOLEAN NOT NULL DEFAULT 1,
                        "lastRefreshAt" DATETIME,
                        "lastStatus" TEXT))",
                    R"(CREATE TABLE "remoteChannel" (
                        "id" INTEGER PRIMARY KEY AUTOINCREMENT,
                        "sourceId" INTEGER NOT NULL REFERENCES "remoteSource"("id") ON DELETE CASCADE,
                        "guideNumber" TEXT NOT NULL,
                        "tvgId" TEXT,
                        "name" TEXT NOT NULL,
                        "logoURL" TEXT,
                        "streamURL" TEXT NOT NULL,
                        "groupTitle" TEXT,
                        "sortOrder" INTEGER NOT NULL DEFAULT 0))",
                    R"(CREATE INDEX "remoteChannel_source" ON "remoteChannel"("sourceId"))",
                });
    });
    // Channels already stored become enabled; sources already stored have a NULL numberBase.
    migrations.registerMigration("v5-remote-tuning", [](Connection& db) {
        run(db, {
                    R"(ALTER TABLE "remoteChannel" ADD COLUMN "isEnabled" BOOLEAN NOT NULL DEFAULT 1)",
                    R"(ALTER TABLE "remoteSource" ADD COLUMN "numberBase" INTEGER)",
                });
    });
    migrations.registerMigration("v6-remote-manual-number", [](Connection& db) {
        run(db, {R"(ALTER TABLE "remoteChannel" ADD COLUMN "numberIsManual" BOOLEAN NOT NULL DEFAULT 0)"});
    });
    // Stations already stored get NULL, which StationRecord::excludedItemIDs reads as no
    // exclusions.
    migrations.registerMigration("v7-station-exclusions", [](Connection& db) {
        run(db, {R"(ALTER TABLE "station" ADD COLUMN "excludedJSON" TEXT)"});
    });
    migrations.registerMigration("v8-artwork-version", [](Connection& db) {
        run(db, {R"(ALTER TABLE "mediaItem" ADD COLUMN "artworkVersion" INTEGER NOT NULL DEFAULT 0)"});
    });
    // The composite keys allow one access row per user and station and one device row per user and
    // address, while two users may share an address. userWatch.mediaItemId may be NULL, but a row
    // that names an item is deleted along with it. The index on userId and watchedAt serves one
    // user's entries in time order.
    migrations.registerMigration("v9-users", [](Connection& db) {
        run(db, {
                    R"(CREATE TABLE "appUser" (
                        "id" INTEGER PRIMARY KEY AUTOINCREMENT,
                        "username" TEXT NOT NULL UNIQUE,
                        "displayName" TEXT NOT NULL,
                        "role" TEXT NOT NULL DEFAULT 'adult',
                        "password" TEXT NOT NULL,
                        "maxRating" TEXT,
                        "createdAt" DATETIME NOT NULL))",
                    R"(CREATE TABLE "userStationAccess" (
                        "userId" INTEGER NOT NULL REFERENCES "appUser"("id") ON DELETE CASCADE,
                        "stationId" INTEGER NOT NULL REFERENCES "station"("id") ON DELETE CASCADE,
                        PRIMARY KEY ("userId", "stationId")))",
                    R"(CREATE TABLE "userWatch" (
                        "id" INTEGER PRIMARY KEY AUTOINCREMENT,
                        "userId" INTEGER NOT NULL REFERENCES "appUser"("id") ON DELETE CASCADE,
                        "mediaItemId" INTEGER REFERENCES "mediaItem"("id") ON DELETE CASCADE,
                        "guideNumber" TEXT NOT NULL,
                        "title" TEXT NOT NULL,
                        "fraction" DOUBLE NOT NULL DEFAULT 0,
                        "watchedAt" DATETIME NOT NULL))",
                    R"(CREATE INDEX "userWatch_user_time" ON "userWatch"("userId", "watchedAt"))",
                    R"(CREATE TABLE "userDevice" (
                        "id" INTEGER PRIMARY KEY AUTOINCREMENT,
                        "userId" INTEGER NOT NULL REFERENCES "appUser"("id") ON DELETE CASCADE,
                        "address" TEXT NOT NULL,
                        "label" TEXT,
                        "lastSeenAt" DATETIME NOT NULL,
                        UNIQUE ("userId", "address")))",
                });
    });
    // The default turns the sources already stored into kind 'm3u'; their device columns stay
    // NULL.
    migrations.registerMigration("v10-hdhomerun-sources", [](Connection& db) {
        run(db, {
                    R"(ALTER TABLE "remoteSource" ADD COLUMN "kind" TEXT NOT NULL DEFAULT 'm3u')",
                    R"(ALTER TABLE "remoteSource" ADD COLUMN "deviceID" TEXT)",
                    R"(ALTER TABLE "remoteSource" ADD COLUMN "deviceModel" TEXT)",
                    R"(ALTER TABLE "remoteSource" ADD COLUMN "firmware" TEXT)",
                    R"(ALTER TABLE "remoteSource" ADD COLUMN "tunerCount" INTEGER)",
                    R"(ALTER TABLE "remoteSource" ADD COLUMN "tunersInUse" INTEGER)",
                });
    });
    // A file that is not seen for a while keeps its row (and its station entries) until a grace
    // period ends; its device and inode let a rename or a move find its row again.
    migrations.registerMigration("v11-item-file-identity", [](Connection& db) {
        run(db, {
                    R"(ALTER TABLE "mediaItem" ADD COLUMN "missingSince" DATETIME)",
                    R"(ALTER TABLE "mediaItem" ADD COLUMN "fileDevice" INTEGER)",
                    R"(ALTER TABLE "mediaItem" ADD COLUMN "fileInode" INTEGER)",
                });
    });
    return migrations;
}

// If migrating throws, construction fails and this object's share of the pool is released, so no
// manager is left holding a partly migrated database.
DatabaseManager::DatabaseManager(std::shared_ptr<DatabasePool> pool)
    : dbQueue_(std::move(pool)) {
    try {
        migrator().migrate(*dbQueue_);
    } catch (const DatabaseError& e) {
        // An in-memory pool has no path for a message to name, so its error goes on unchanged.
        if (dbQueue_->isInMemory()) {
            throw;
        }
        // Migration runs after openChecked has returned, out of reach of the handler there, so the
        // explanation is added here as well.
        throw explainDatabaseFailure(dbQueue_->path(), e);
    }
}

DatabaseManager::DatabaseManager(const std::filesystem::path& path)
    : DatabaseManager(openChecked(path)) {}

// Returns an open pool that is not yet migrated, or throws. The checks must come before the open,
// since opening may create the file and switches its journal mode.
std::shared_ptr<DatabasePool> DatabaseManager::openChecked(const std::filesystem::path& path) {
    const auto folder = path.parent_path();
    std::error_code error;
    if (!folder.empty()) {
        // A folder that already exists makes this return false without setting error, which is why
        // error is tested and not the result.
        std::filesystem::create_directories(folder, error);
        if (error) {
            throw explainFolderFailure(folder, error);
        }
    }
    // is_directory follows links, so a link to a folder is refused here too.
    if (std::filesystem::is_directory(path, error)) {
        throw DatabaseError(
            DatabaseError::Kind::fileSystem,
            fmt::format("{}: is a folder, not a database file. Move it aside, then start Ondaro again.",
                        path.string()));
    }
    // A link to a file that is not there (a disk not mounted yet) would have SQLite make a new,
    // empty library where it points, or nowhere at all: the library is on the missing disk.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, error)) &&
        !std::filesystem::exists(path, error) && !error) {
        // Reached only when the target is plainly absent. If it could not be looked at, exists()
        // set error, and the path goes on to the file check.
        const auto target = std::filesystem::read_symlink(path, error);
        throw DatabaseError(
            DatabaseError::Kind::fileSystem,
            fmt::format("{}: is a link to {}, which is not there (is its disk mounted?). Ondaro has not "
                        "changed it. Mount the disk it points to, or point the link at the database "
                        "file, then start Ondaro again.",
                        path.string(), error ? std::string("a missing file") : target.string()));
    }
    // Nothing is written before the file has been read through and found sound.
    checkDatabaseFile(path, migrator().identifiers());
    // What the open creates and leaves behind when it fails (a full disk) is taken away again;
    // never a link that was there before, whether or not it leads anywhere.
    std::vector<std::filesystem::path> created;
    // These are the main file and the two files SQLite keeps beside it in write-ahead mode. If
    // only library.db exists beforehand, the list holds library.db-wal and library.db-shm. It has
    // to be made before the open, after which old and new files look alike.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::path file(path.string() + suffix);
        // symlink_status looks at the link itself, so a link that leads nowhere still counts as
        // existing and stays off the list.
        if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) {
            created.push_back(std::move(file));
        }
    }
    try {
        return DatabasePool::openFile(path);
    } catch (const DatabaseError& e) {
        // The pool inside openFile is already destroyed here and its connection closed, so the
        // files can go. A failed removal only sets error, which leaves the failure of the open as
        // the one reported.
        for (const auto& file : created) {
            std::filesystem::remove(file, error);
        }
        throw explainDatabaseFailure(path, e);
    }
}

// Skips openChecked, as there is no folder or file to look at. SQLite gives each ":memory:"
// connection its own database, so two managers made this way share nothing.
DatabaseManager DatabaseManager::inMemory() {
    return DatabaseManager(DatabasePool::openInMemory());
}

} // namespace ondaro
