#pragma once

#include "core/database/DatabaseError.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace ondaro {

// The looks at a database file before it is opened for writing, and the texts of its refusals.
// A refusal names the cause (a read-only folder or file, a full disk, a damaged file or one that
// is no database, a file of a newer version) and the way out, after the path it concerns. A file
// refused before opening has not been written to, nor has anything beside it.

// Refuses a file that cannot be read, is damaged (SQLite's quick check of every page), records a
// migration not in `knownMigrations`, or lies where this user may not write. Writes nothing to the
// file or its log: it reads the file alone when no write-ahead log is beside it (nothing can be
// writing it then), else through the log and its index, both opened read-only (a log without its
// index gets one made). A file left by a write that broke off in rollback-journal mode is left to
// the writer to recover. A missing or empty file passes when its folder may be written.
void checkDatabaseFile(const std::filesystem::path& path, const std::vector<std::string>& knownMigrations);

// The refusal to report for `error`, met while checking, opening or migrating the file at `path`.
DatabaseError explainDatabaseFailure(const std::filesystem::path& path, const DatabaseError& error);

// The refusal to report when the folder that should hold the database cannot be created.
DatabaseError explainFolderFailure(const std::filesystem::path& folder, std::error_code error);

} // namespace ondaro
