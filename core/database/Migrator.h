#pragma once

#include "core/database/DatabasePool.h"

#include <functional>
#include <string>
#include <vector>

namespace ondaro {

// Named schema migrations, each applied once, in registration order, in its own transaction,
// with foreign keys checked over the whole database before it commits. Applied identifiers are
// kept in the table "schemaMigration".
class Migrator {
public:
    static constexpr const char* bookkeepingTable = "schemaMigration";

    void registerMigration(std::string identifier, std::function<void(Connection&)> migrate);
    const std::vector<std::string>& identifiers() const { return identifiers_; }
    // The first `count` migrations only: a database stopped part-way, as an older build left it.
    Migrator prefix(std::size_t count) const;

    // Applies the migrations not yet recorded. A file that records a migration this build does
    // not know is refused before anything is written.
    void migrate(DatabasePool& pool) const;

    // Identifiers recorded in a database, or none when it has no bookkeeping table.
    static std::vector<std::string> appliedIdentifiers(Connection& db);

private:
    std::vector<std::string> identifiers_;
    std::vector<std::function<void(Connection&)>> migrations_;
};

} // namespace ondaro
