#pragma once

#include "core/database/DatabasePool.h"
#include "core/database/Migrator.h"

#include <filesystem>
#include <memory>

namespace ondaro {

// Opens the application database and brings its schema up to date. A manager exists only once
// its file is open and fully migrated: every failure throws DatabaseError and leaves the file as
// it was. A file is read through (SQLite's quick check) before anything is written to it, and a
// damaged one, one of a newer version, or one this user cannot write is refused with a text that
// names the cause and the way out.
class DatabaseManager {
public:
    // Creates the containing folder when missing, then the file.
    explicit DatabaseManager(const std::filesystem::path& path);

    // A private in-memory database with the full schema.
    static DatabaseManager inMemory();

    const std::shared_ptr<DatabasePool>& dbQueue() const { return dbQueue_; }

    // The ten migrations, in order.
    static Migrator migrator();

private:
    explicit DatabaseManager(std::shared_ptr<DatabasePool> pool);
    static std::shared_ptr<DatabasePool> openChecked(const std::filesystem::path& path);

    std::shared_ptr<DatabasePool> dbQueue_;
};

} // namespace ondaro
