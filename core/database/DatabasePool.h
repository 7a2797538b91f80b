#pragma once

#include "core/database/Connection.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace ondaro {

class TaskQueue;

// The database writer every store holds: one writer connection and, for a file, a set of reader
// connections. A write access is one immediate transaction on the writer, one at a time; a read
// access runs on a reader connection inside its own snapshot, concurrently with other reads and
// with a write (write-ahead log). The in-memory variant serialises everything on one connection.
class DatabasePool {
public:
    // Opens (creating when missing) the file in WAL mode with synchronous NORMAL and foreign keys
    // on for every connection.
    static std::shared_ptr<DatabasePool> openFile(const std::filesystem::path& path);
    static std::shared_ptr<DatabasePool> openInMemory();

    ~DatabasePool();
    DatabasePool(const DatabasePool&) = delete;
    DatabasePool& operator=(const DatabasePool&) = delete;

    template <typename F>
    auto read(F&& work) -> std::invoke_result_t<F, Connection&> {
        return run(&DatabasePool::readAccess, std::forward<F>(work));
    }

    template <typename F>
    auto write(F&& work) -> std::invoke_result_t<F, Connection&> {
        return run(&DatabasePool::writeAccess, std::forward<F>(work));
    }

    // The same accesses, run on the pool's own threads; the future carries the result or error.
    template <typename F>
    auto asyncRead(F work) -> std::future<std::invoke_result_t<F, Connection&>> {
        return submit(false, std::move(work));
    }

    template <typename F>
    auto asyncWrite(F work) -> std::future<std::invoke_result_t<F, Connection&>> {
        return submit(true, std::move(work));
    }

    // Grows after every write access has ended: data read before a change of it may be stale.
    std::uint64_t writeGeneration() const { return writeGeneration_.load(std::memory_order_acquire); }
    // Changes whenever the data may have: our own writes, and for a file also the size and time
    // of the file and its write-ahead log, which another process's commit changes.
    std::string changeStamp() const;

    // Runs on the writer connection outside any transaction (the migrator opens its own).
    void writeWithoutTransaction(const std::function<void(Connection&)>& work);

    const std::filesystem::path& path() const { return path_; }
    bool isInMemory() const { return path_.empty(); }

private:
    explicit DatabasePool(std::filesystem::path path);

    void readAccess(const std::function<void(Connection&)>& work);
    void writeAccess(const std::function<void(Connection&)>& work);
    void enqueue(bool writer, std::function<void()> job);

    template <typename F>
    auto run(void (DatabasePool::*access)(const std::function<void(Connection&)>&), F&& work)
        -> std::invoke_result_t<F, Connection&> {
        using R = std::invoke_result_t<F, Connection&>;
        if constexpr (std::is_void_v<R>) {
            (this->*access)([&](Connection& db) { work(db); });
        } else {
            std::optional<R> result;
            (this->*access)([&](Connection& db) { result.emplace(work(db)); });
            return std::move(*result);
        }
    }

    template <typename F>
    auto submit(bool writer, F work) -> std::future<std::invoke_result_t<F, Connection&>> {
        using R = std::invoke_result_t<F, Connection&>;
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        enqueue(writer, [this, writer, promise, work = std::move(work)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    writer ? write(work) : read(work);
                    promise->set_value();
                } else {
                    promise->set_value(writer ? write(work) : read(work));
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        return future;
    }

    std::unique_ptr<SQLite::Database> openReader();

    std::filesystem::path path_;
    std::atomic<std::uint64_t> writeGeneration_{0};
    std::mutex writerMutex_;
    std::unique_ptr<SQLite::Database> writer_;

    std::mutex readersMutex_;
    std::condition_variable readerAvailable_;
    std::vector<std::unique_ptr<SQLite::Database>> idleReaders_;
    int openReaders_ = 0;

    std::once_flag queuesStarted_;
    std::unique_ptr<TaskQueue> writeQueue_;
    std::unique_ptr<TaskQueue> readQueue_;
};

} // namespace ondaro
