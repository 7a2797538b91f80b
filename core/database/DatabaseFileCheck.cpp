#include "core/database/DatabaseFileCheck.h"

#include "core/database/Connection.h"
#include "core/database/Migrator.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>

namespace ondaro {

namespace {

using Kind = DatabaseError::Kind;

// With less room than this, a failed open is put down to the full disk: a write-ahead log needs a
// 32-KiB index beside it and pages of 4 KiB for every change.
constexpr std::uint64_t fullDiskBytes = 1 << 20;
// The most of the quick check's report that a refusal quotes.
constexpr std::size_t longestDetail = 160;
// Another program holding the file for a moment (a backup) delays the check instead of failing it.
constexpr int busyTimeoutMilliseconds = 5000;

constexpr std::string_view untouchedWayOut =
    "Ondaro has not changed it. Restore it from a backup, or move it aside and start Ondaro again to "
    "begin with an empty library.";
constexpr std::string_view permissionWayOut =
    "Give this user read and write permission to it (check its owner and mode), then start Ondaro again.";
constexpr std::string_view otherFolderWayOut = "or start Ondaro with another data folder (--data-dir).";

std::filesystem::path folderOf(const std::filesystem::path& path) {
    auto folder = path.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

std::filesystem::path beside(const std::filesystem::path& path, std::string_view suffix) {
    return std::filesystem::path(path.string() + std::string(suffix));
}

bool present(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The error access() gives, 0 when the access is allowed. Only a refusal counts: a file that is
// missing is not refused.
int refusal(const std::filesystem::path& path, int mode) {
    if (::access(path.c_str(), mode) == 0) {
        return 0;
    }
    const int error = errno;
    return error == EACCES || error == EPERM || error == EROFS ? error : 0;
}

bool diskIsFull(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) {
        return false;
    }
    // Root may use what is kept back for it.
    const bool root = ::geteuid() == 0;
    const std::uint64_t blocks = root ? info.f_bfree : info.f_bavail;
    const std::uint64_t files = root ? info.f_ffree : info.f_favail;
    return blocks * info.f_frsize < fullDiskBytes || (info.f_files > 0 && files == 0);
}

// The engine's text without the path that the pool puts before it.
std::string withoutPath(const std::filesystem::path& path, std::string_view text) {
    const std::string prefix = path.string() + ": ";
    if (text.starts_with(prefix)) {
        text.remove_prefix(prefix.size());
    }
    return std::string(text);
}

// The first problem of a quick check's report on one line, as long as a sentence may quote.
std::string firstProblem(std::string_view report) {
    constexpr std::string_view heading = "*** in database main ***";
    if (report.starts_with(heading)) {
        report.remove_prefix(heading.size());
    }
    std::string line;
    for (const char c : report) {
        if (c == '\n' || c == '\r') {
            if (!line.empty() && line.back() != ' ') {
                line += "; ";
            }
        } else {
            line += c;
        }
    }
    while (line.ends_with("; ")) {
        line.resize(line.size() - 2);
    }
    if (line.size() > longestDetail) {
        line.resize(longestDetail);
        line += "…";
    }
    return line.empty() ? "no details" : line;
}

// Whether a refusal comes of a read-only mount rather than of permissions. A mount made read-only
// on its own (a bind mount, a container's volume) refuses a user without write permission with
// EACCES before it says EROFS, so the mount's flags are asked too.
bool onReadOnlyMount(const std::filesystem::path& path, int error) {
    struct statvfs info {};
    return error == EROFS || (::statvfs(path.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0);
}

DatabaseError readOnlyFolder(const std::filesystem::path& folder, int error) {
    if (onReadOnlyMount(folder, error)) {
        return DatabaseError(
            Kind::readOnly,
            fmt::format("{}: the data folder is on a disk mounted read-only, so the database "
                        "cannot be written. Mount the disk read-write, {}",
                        folder.string(), otherFolderWayOut),
            SQLITE_READONLY);
    }
    return DatabaseError(Kind::readOnly,
                         fmt::format("{}: the data folder is read-only for this user, so the database cannot "
                                     "be written. Give this user write permission to the folder (check its "
                                     "owner and mode), {}",
                                     folder.string(), otherFolderWayOut),
                         SQLITE_READONLY);
}

DatabaseError readOnlyFile(const std::filesystem::path& file, int error, bool readable) {
    if (readable && onReadOnlyMount(file, error)) {
        return DatabaseError(
            Kind::readOnly,
            fmt::format("{}: the database file is on a disk mounted read-only, so it cannot be "
                        "written. Mount it read-write, {}",
                        file.string(), otherFolderWayOut),
            SQLITE_READONLY);
    }
    const char* cause = readable ? "is read-only for this user" : "cannot be read by this user";
    return DatabaseError(Kind::readOnly,
                         fmt::format("{}: the database file {}. {}", file.string(), cause, permissionWayOut),
                         SQLITE_READONLY);
}

DatabaseError diskFull(const std::filesystem::path& path) {
    return DatabaseError(Kind::diskFull,
                         fmt::format("{}: the disk holding the database is full. Free some space on it, then "
                                     "start Ondaro again.",
                                     path.string()),
                         SQLITE_FULL);
}

// The refusal of a file that cannot be read or written by this user, or whose folder cannot be
// written, if it is so.
std::optional<DatabaseError> permissionRefusal(const std::filesystem::path& path) {
    for (const std::string_view suffix : {"", "-wal", "-shm"}) {
        const auto file = beside(path, suffix);
        if (const int error = refusal(file, R_OK)) {
            return readOnlyFile(file, error, false);
        }
    }
    const auto folder = folderOf(path);
    if (const int error = refusal(folder, W_OK | X_OK)) {
        return readOnlyFolder(folder, error);
    }
    for (const std::string_view suffix : {"", "-wal", "-shm"}) {
        const auto file = beside(path, suffix);
        if (const int error = refusal(file, W_OK)) {
            return readOnlyFile(file, error, true);
        }
    }
    return std::nullopt;
}

// A file URI for any path: SQLite reads '?', '#' and '%' in it as URI syntax.
std::string fileURI(const std::filesystem::path& path) {
    std::string uri = "file://";
    for (const unsigned char c : std::filesystem::absolute(path).string()) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += fmt::format("%{:02X}", c);
        }
    }
    return uri;
}

// Runs the quick check and reads the recorded migrations without writing to the file or its log.
// The file alone is read as unchanging, which takes no lock and creates no log; a log beside it is
// read through its index opened read-only. Only a log found without its index gets one made beside
// it, as any reader would: the index holds no data, only where the log's pages lie.
void readWithoutWriting(const std::filesystem::path& path, const std::vector<std::string>& knownMigrations) {
    const bool logBeside = present(beside(path, "-wal"));
    const bool indexBeside = present(beside(path, "-shm"));
    const bool journalBeside = present(beside(path, "-journal"));
    const char* access = logBeside && indexBeside     ? "mode=ro&readonly_shm=1"
                         : logBeside || journalBeside ? "mode=ro"
                                                      : "immutable=1";
    try {
        SQLite::Database db(fileURI(path) + "?" + access, SQLite::OPEN_READONLY | SQLite::OPEN_URI);
        db.setBusyTimeout(busyTimeoutMilliseconds);
        std::string report;
        SQLite::Statement check(db, "PRAGMA quick_check(1)");
        if (check.executeStep()) {
            report = check.getColumn(0).getString();
        }
        if (report != "ok") {
            throw DatabaseError(Kind::engine, "quick check: " + firstProblem(report), SQLITE_CORRUPT);
        }
        Connection connection(db);
        for (const auto& id : Migrator::appliedIdentifiers(connection)) {
            if (std::find(knownMigrations.begin(), knownMigrations.end(), id) == knownMigrations.end()) {
                throw DatabaseError(
                    Kind::unknownSchema,
                    fmt::format(
                        "the database was written by a newer version of Ondaro (unknown migration \"{}\")",
                        id));
            }
        }
    } catch (const SQLite::Exception& e) {
        const int code = e.getExtendedErrorCode();
        // A rollback journal or log that must be recovered before the file can be read: only the
        // writer may, and what it recovers is the file as it was before the write that broke off.
        if (code == SQLITE_READONLY_ROLLBACK || code == SQLITE_READONLY_RECOVERY ||
            code == SQLITE_READONLY_CANTINIT) {
            return;
        }
        throw DatabaseError(Kind::engine, e.what(), code);
    }
}

} // namespace

void checkDatabaseFile(const std::filesystem::path& path, const std::vector<std::string>& knownMigrations) {
    try {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && info.st_size > 0 && refusal(path, R_OK) == 0) {
            // Another program opening or closing the file meanwhile makes the log and its index
            // come and go (the last connection to close removes them), and a read set up for
            // files that have gone cannot open: it is set up again, a moment later, for what is
            // there then.
            constexpr int attempts = 20;
            for (int attempt = 1;; ++attempt) {
                try {
                    readWithoutWriting(path, knownMigrations);
                    break;
                } catch (const DatabaseError& e) {
                    if ((e.resultCode() & 0xFF) != SQLITE_CANTOPEN || attempt == attempts) {
                        throw;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (auto refused = permissionRefusal(path)) {
            throw *refused;
        }
    } catch (const DatabaseError& e) {
        throw explainDatabaseFailure(path, e);
    }
}

DatabaseError explainDatabaseFailure(const std::filesystem::path& path, const DatabaseError& error) {
    const std::string detail = withoutPath(path, error.what());
    switch (error.kind()) {
    case Kind::damaged:
    case Kind::readOnly:
    case Kind::diskFull:
        return error;
    case Kind::unknownSchema:
        return DatabaseError(
            Kind::unknownSchema,
            fmt::format("{}: {}. Ondaro has not changed it. Open it with that version, or restore "
                        "a backup made with this one, or move it aside and start Ondaro again "
                        "to begin with an empty library.",
                        path.string(), detail));
    case Kind::engine:
        break;
    default:
        return DatabaseError(error.kind(), fmt::format("{}: {}", path.string(), detail), error.resultCode());
    }
    const int code = error.resultCode();
    switch (code & 0xFF) {
    case SQLITE_CORRUPT:
        return DatabaseError(
            Kind::damaged,
            fmt::format("{}: the database file is damaged ({}). {}", path.string(), detail, untouchedWayOut),
            code);
    case SQLITE_NOTADB:
        return DatabaseError(Kind::damaged,
                             fmt::format("{}: the file is not a database, or its first page is damaged. {}",
                                         path.string(), untouchedWayOut),
                             code);
    default:
        break;
    }
    if (auto refused = permissionRefusal(path)) {
        return *refused;
    }
    switch (code & 0xFF) {
    case SQLITE_FULL:
        return diskFull(path);
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
        if (diskIsFull(folderOf(path))) {
            return diskFull(path);
        }
        if ((code & 0xFF) == SQLITE_IOERR) {
            return DatabaseError(
                Kind::engine,
                fmt::format("{}: the disk could not be read or written ({}). Check the disk "
                            "(the system log, a file system check), then start Ondaro again.",
                            path.string(), detail),
                code);
        }
        break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return DatabaseError(
            Kind::engine,
            fmt::format("{}: another program is using the database ({}). Quit it (or the other "
                        "Ondaro), then start Ondaro again.",
                        path.string(), detail),
            code);
    default:
        break;
    }
    return DatabaseError(Kind::engine, fmt::format("{}: {}", path.string(), detail), code);
}

DatabaseError explainFolderFailure(const std::filesystem::path& folder, std::error_code error) {
    const int value =
        error.category() == std::generic_category() || error.category() == std::system_category()
            ? error.value()
            : 0;
    switch (value) {
    case EACCES:
    case EPERM:
    case EROFS:
        return DatabaseError(Kind::readOnly,
                             fmt::format("{}: the data folder cannot be created ({}). Give this user write "
                                         "permission where it belongs, {}",
                                         folder.string(), error.message(), otherFolderWayOut),
                             SQLITE_READONLY);
    case ENOSPC:
    case EDQUOT:
        return diskFull(folder);
    case ENOTDIR:
    case EEXIST:
        return DatabaseError(
            Kind::fileSystem,
            fmt::format("{}: the data folder cannot be created: a file is in the way. Move the "
                        "file aside, {}",
                        folder.string(), otherFolderWayOut));
    default:
        return DatabaseError(Kind::fileSystem, fmt::format("{}: the data folder cannot be created ({}).",
                                                           folder.string(), error.message()));
    }
}

} // namespace ondaro
