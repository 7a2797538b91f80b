/*
 * Brings a database up to the current schema by running the registered migrations that its
 * bookkeeping table does not list, in registration order. identifiers_ and migrations_ are
 * parallel lists, joined by index. Each migration commits on its own, so after a failure the
 * earlier ones stay applied and the next call resumes at the one that failed.
 */
#include "core/database/Migrator.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

namespace ondaro {

void Migrator::registerMigration(std::string identifier, std::function<void(Connection&)> migrate) {
    identifiers_.push_back(std::move(identifier));
    migrations_.push_back(std::move(migrate));
}

Migrator Migrator::prefix(std::size_t count) const {
    Migrator migrator;
    for (std::size_t i = 0; i < count && i < identifiers_.size(); ++i) {
        migrator.registerMigration(identifiers_[i], migrations_[i]);
    }
    return migrator;
}

// A new database has no bookkeeping table yet, which counts as nothing applied.
std::vector<std::string> Migrator::appliedIdentifiers(Connection& db) {
    const auto exists = db.fetchValue<std::int64_t>(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", std::string(bookkeepingTable));
    if (!exists) {
        return {};
    }
    return db.fetchColumn<std::string>(fmt::format("SELECT identifier FROM \"{}\"", bookkeepingTable));
}

void Migrator::migrate(DatabasePool& pool) const {
    pool.writeWithoutTransaction([&](Connection& db) {
        const auto applied = appliedIdentifiers(db);
        // Checked before the first write, so a database with an unknown migration is left
        // unchanged.
        for (const auto& id : applied) {
            if (std::find(identifiers_.begin(), identifiers_.end(), id) == identifiers_.end()) {
                throw DatabaseError(
                    DatabaseError::Kind::unknownSchema,
                    fmt::format(
                        "the database was written by a newer version of Ondaro (unknown migration \"{}\")",
                        id));
            }
        }
        db.execute(fmt::format("CREATE TABLE IF NOT EXISTS \"{}\" (identifier TEXT NOT NULL PRIMARY KEY)",
                               bookkeepingTable));
        for (std::size_t i = 0; i < identifiers_.size(); ++i) {
            if (std::find(applied.begin(), applied.end(), identifiers_[i]) != applied.end()) {
                continue;
            }
            db.execute("PRAGMA foreign_keys = OFF");
            try {
                db.execute("BEGIN IMMEDIATE");
                migrations_[i](db);
                db.execute(fmt::format("INSERT INTO \"{}\" (identifier) VALUES (?)", bookkeepingTable),
                           identifiers_[i]);
                // With enforcement off, broken references show up only in this check. It runs
                // before COMMIT so that the throw can still undo the migration.
                bool violation = false;
                db.forEachRow("PRAGMA foreign_key_check", [&](const Row&) { violation = true; });
                if (violation) {
                    throw DatabaseError(
                        DatabaseError::Kind::engine,
                        fmt::format("migration \"{}\" leaves rows that break a foreign key", identifiers_[i]),
                        SQLITE_CONSTRAINT_FOREIGNKEY);
                }
                db.execute("COMMIT");
            } catch (...) {
                // Autocommit is off only while a transaction is open; BEGIN may have failed, or
                // SQLite may already have rolled back.
                if (sqlite3_get_autocommit(db.raw().getHandle()) == 0) {
                    sqlite3_exec(db.raw().getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
                }
                db.execute("PRAGMA foreign_keys = ON");
                throw;
            }
            db.execute("PRAGMA foreign_keys = ON");
        }
    });
}

} // namespace ondaro
