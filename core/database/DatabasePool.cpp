/*
 * Lends SQLite connections to one access at a time: a single writer behind a mutex and, for a
 * file, a few readers opened on demand and reused. An access marks its thread against nesting,
 * obtains its connection and runs the caller's function, inside a transaction except in
 * writeWithoutTransaction. Writes raise a counter as they end, and changeStamp joins it with the
 * state of the files. Asynchronous jobs pass through two queues started on first use.
 */
#include "core/database/DatabasePool.h"

#include "core/database/TaskQueue.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <deque>
#include <thread>

namespace ondaro {

namespace {

constexpr int maximumReaders = 4;
// Readers of a WAL database can meet a brief lock during a checkpoint; wait rather than fail.
constexpr int busyTimeoutMilliseconds = 5000;

// The pool whose access is innermost on this thread, or null. Other threads have their own value
// and simply wait on the locks.
thread_local const DatabasePool* accessInProgress = nullptr;

// The pool lends a connection to one access at a time, under its own locks; SQLite's lock around
// every call would only cost time.
const int unlockedConnection = SQLite::OPEN_NOMUTEX;

// A nested access would lock writerMutex_ twice or hold one reader while waiting for another, so
// it throws instead. The old mark is restored rather than cleared: an access to pool B inside one
// to pool A is allowed and leaves A marked.
struct AccessMark {
    explicit AccessMark(const DatabasePool* pool) {
        if (accessInProgress == pool) {
            throw DatabaseError(DatabaseError::Kind::misuse, "database accesses cannot be nested");
        }
        previous = accessInProgress;
        accessInProgress = pool;
    }
    ~AccessMark() { accessInProgress = previous; }
    const DatabasePool* previous;
};

std::string describe(const std::filesystem::path& path, const std::string& message) {
    return path.empty() ? message : fmt::format("{}: {}", path.string(), message);
}

// SQLite keeps foreign_keys per connection, so writer and readers alike pass through here. The
// timeout is set first so that the statements after it already wait for locks.
void configure(SQLite::Database& db, const std::filesystem::path& path) {
    try {
        db.setBusyTimeout(busyTimeoutMilliseconds);
        db.exec("PRAGMA foreign_keys = ON");
        db.exec("PRAGMA synchronous = NORMAL");
    } catch (const SQLite::Exception& e) {
        throw DatabaseError(DatabaseError::Kind::engine, describe(path, e.what()), e.getExtendedErrorCode());
    }
}

// Runs `work` inside a transaction begun with `begin`; rolls back on any failure.
void transaction(SQLite::Database& db, const char* begin, const std::function<void(Connection&)>& work) {
    // Stands outside the try because a failed BEGIN leaves nothing to roll back.
    Connection::guarded([&] { return db.exec(begin); });
    try {
        Connection connection(db);
        work(connection);
        Connection::guarded([&] { return db.exec("COMMIT"); });
    } catch (...) {
        // SQLite ends the transaction itself on some errors, such as a full disk, and a ROLLBACK
        // would then fail. The result of the rollback is ignored so that the first error is the
        // one rethrown.
        if (sqlite3_get_autocommit(db.getHandle()) == 0) {
            sqlite3_exec(db.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
        }
        throw;
    }
}

} // namespace

DatabasePool::DatabasePool(std::filesystem::path path)
    : path_(std::move(path)) {}

DatabasePool::~DatabasePool() {
    // The queues finish their jobs, which still use the connections.
    writeQueue_.reset();
    readQueue_.reset();
}

std::shared_ptr<DatabasePool> DatabasePool::openFile(const std::filesystem::path& path) {
    std::shared_ptr<DatabasePool> pool(new DatabasePool(path));
    try {
        pool->writer_ = std::make_unique<SQLite::Database>(
            path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | unlockedConnection);
    } catch (const SQLite::Exception& e) {
        throw DatabaseError(DatabaseError::Kind::engine, describe(path, e.what()), e.getExtendedErrorCode());
    }
    // Before anything takes a lock: another process reading the file (a backup, the sqlite3 shell)
    // makes the open wait a moment instead of failing the whole start.
    pool->writer_->setBusyTimeout(busyTimeoutMilliseconds);
    // SQLite may quietly open a write-protected file read-only although read-write was asked for,
    // so this has to be tested explicitly.
    if (sqlite3_db_readonly(pool->writer_->getHandle(), "main") == 1) {
        throw DatabaseError(DatabaseError::Kind::engine, describe(path, "the database file is read-only"),
                            SQLITE_READONLY);
    }
    try {
        const std::string mode = pool->writer_->execAndGet("PRAGMA journal_mode = WAL").getString();
        if (mode != "wal") {
            throw DatabaseError(DatabaseError::Kind::engine,
                                describe(path, "could not switch the database to write-ahead logging"),
                                SQLITE_CANTOPEN);
        }
    } catch (const SQLite::Exception& e) {
        throw DatabaseError(DatabaseError::Kind::engine, describe(path, e.what()), e.getExtendedErrorCode());
    }
    configure(*pool->writer_, path);
    return pool;
}

// The empty path is what isInMemory() tests.
std::shared_ptr<DatabasePool> DatabasePool::openInMemory() {
    std::shared_ptr<DatabasePool> pool(new DatabasePool({}));
    pool->writer_ = std::make_unique<SQLite::Database>(
        ":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | unlockedConnection);
    configure(*pool->writer_, {});
    return pool;
}

std::unique_ptr<SQLite::Database> DatabasePool::openReader() {
    try {
        auto reader =
            std::make_unique<SQLite::Database>(path_.string(), SQLite::OPEN_READONLY | unlockedConnection);
        configure(*reader, path_);
        return reader;
    } catch (const SQLite::Exception& e) {
        throw DatabaseError(DatabaseError::Kind::engine, describe(path_, e.what()), e.getExtendedErrorCode());
    }
}

namespace {

// Counts a write once it has ended, committed or not, so that a reader that saw the old count
// rebuilds from data at least as new as the write.
struct WriteCount {
    std::atomic<std::uint64_t>& generation;
    ~WriteCount() { generation.fetch_add(1, std::memory_order_release); }
};

} // namespace

// After 7 writes, with no log present, a stamp looks like 7|4096:1700000000.5:42|- and in memory
// it is just 7. Compare stamps for equality only; they have no order.
std::string DatabasePool::changeStamp() const {
    std::string stamp = std::to_string(writeGeneration());
    if (isInMemory()) {
        return stamp;
    }
    for (const char* suffix : {"", "-wal"}) {
        struct stat info {};
        const std::string file = path_.string() + suffix;
        if (::stat(file.c_str(), &info) == 0) {
            stamp += '|' + std::to_string(info.st_size) + ':' + std::to_string(info.st_mtim.tv_sec) + '.' +
                     std::to_string(info.st_mtim.tv_nsec) + ':' + std::to_string(info.st_ino);
        } else {
            stamp += "|-";
        }
    }
    return stamp;
}

// Locals are destroyed in reverse order, so the count rises after the commit or rollback but
// before the mutex is released. BEGIN IMMEDIATE takes SQLite's write lock up front, so a clash
// with another process shows before the work starts.
void DatabasePool::writeAccess(const std::function<void(Connection&)>& work) {
    AccessMark mark(this);
    std::lock_guard lock(writerMutex_);
    WriteCount count{writeGeneration_};
    transaction(*writer_, "BEGIN IMMEDIATE", work);
}

// Counts as a write even if nothing changed. Nothing is rolled back here: `work` has to end a
// transaction it begins.
void DatabasePool::writeWithoutTransaction(const std::function<void(Connection&)>& work) {
    AccessMark mark(this);
    std::lock_guard lock(writerMutex_);
    WriteCount count{writeGeneration_};
    Connection connection(*writer_);
    work(connection);
}

void DatabasePool::readAccess(const std::function<void(Connection&)>& work) {
    AccessMark mark(this);
    if (isInMemory()) {
        std::lock_guard lock(writerMutex_);
        transaction(*writer_, "BEGIN DEFERRED", work);
        return;
    }
    std::unique_ptr<SQLite::Database> reader;
    {
        std::unique_lock lock(readersMutex_);
        // With four readers open and none idle, a fifth read sleeps here until giveBack runs.
        readerAvailable_.wait(lock, [&] { return !idleReaders_.empty() || openReaders_ < maximumReaders; });
        if (!idleReaders_.empty()) {
            reader = std::move(idleReaders_.back());
            idleReaders_.pop_back();
        } else {
            // Reserves the place before the lock is dropped, so other threads cannot exceed the
            // limit while this one opens its connection.
            ++openReaders_;
        }
    }
    // A null reader means that opening failed, so the reserved place is freed. Otherwise the
    // connection is reused even after an error, as transaction() has ended its transaction.
    auto giveBack = [&] {
        {
            std::lock_guard lock(readersMutex_);
            if (reader) {
                idleReaders_.push_back(std::move(reader));
            } else {
                --openReaders_;
            }
        }
        readerAvailable_.notify_one();
    };
    try {
        if (!reader) {
            reader = openReader();
        }
        // In write-ahead mode a deferred BEGIN takes no snapshot; the first read does.
        transaction(*reader, "BEGIN DEFERRED", [&](Connection& db) {
            // Fixes the snapshot now rather than at the work's first statement.
            db.fetchValue<std::int64_t>("SELECT 1 FROM sqlite_master LIMIT 1");
            work(db);
        });
    } catch (...) {
        giveBack();
        throw;
    }
    giveBack();
}

void DatabasePool::enqueue(bool writer, std::function<void()> job) {
    std::call_once(queuesStarted_, [&] {
        writeQueue_ = std::make_unique<TaskQueue>(1);
        readQueue_ = std::make_unique<TaskQueue>(isInMemory() ? 1 : maximumReaders);
    });
    (writer ? writeQueue_ : readQueue_)->post(std::move(job));
}

} // namespace ondaro
