/*
 * Checks how a database connection keeps prepared statements by their SQL text and runs them
 * again. The fixture gives each test a fresh in-memory database with one small table, written and
 * read through the pool. The last test uses a file on disk instead, because there a statement left
 * open could hold back a commit. Expected rows are read back in a separate access after the write
 * has ended.
 */
#include "core/database/DatabaseManager.h"

#include <fmt/format.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

using namespace ondaro;

namespace {

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool.write([](Connection& db) { db.execute("CREATE TABLE pair (a INTEGER UNIQUE, b INTEGER)"); });
    }

    std::vector<std::int64_t> column(const char* sql) {
        return pool.read([&](Connection& db) { return db.fetchColumn<std::int64_t>(sql); });
    }

    // Must stay above pool: members are initialised in the order they are declared, and pool is
    // bound to what this manager hands out.
    DatabaseManager manager = DatabaseManager::inMemory();
    DatabasePool& pool = *manager.dbQueue();
};

} // namespace

TEST_F(ConnectionTest, AStatementRunAgainStartsAfreshWithNoValuesOfTheRunBefore) {
    pool.write([](Connection& db) {
        const char* insert = "INSERT INTO pair (a, b) VALUES (?, ?)";
        EXPECT_EQ(db.execute(insert, 1, 10), 1);
        // Fewer values than marks: the rest are NULL, not the last run's.
        EXPECT_EQ(db.execute(insert, 2), 1);
        // A run that fails leaves the statement usable.
        EXPECT_THROW(db.execute(insert, 1, 11), DatabaseError);
        EXPECT_EQ(db.execute(insert, 3, 30), 1);
        EXPECT_EQ(db.cachedStatementCount(), 1u);
    });
    EXPECT_EQ(column("SELECT a FROM pair ORDER BY a"), (std::vector<std::int64_t>{1, 2, 3}));
    // The middle 1 is the row with a = 2, whose b was not given. A value left over from the first
    // run would have made it 10.
    EXPECT_EQ(column("SELECT b IS NULL FROM pair ORDER BY a"), (std::vector<std::int64_t>{0, 1, 0}));
}

TEST_F(ConnectionTest, AQueryRunFromItsOwnRowsAndAfterAnAbandonedRunReadsEveryRow) {
    pool.write([](Connection& db) {
        for (int i = 1; i <= 3; ++i) {
            db.execute("INSERT INTO pair (a, b) VALUES (?, ?)", i, i * 10);
        }
    });
    pool.read([](Connection& db) {
        const char* query = "SELECT a FROM pair WHERE a >= ? ORDER BY a";
        std::vector<std::string> seen;
        db.forEachRow(
            query,
            [&](const Row& outer) {
                const auto a = readColumn<std::int64_t>(outer, "a");
                // The same text runs again while the outer run is still on a row, so the two
                // cannot share one statement's position. From 1 the inner run gives 11, 12, 13,
                // from 2 it gives 22, 23, and from 3 only 33.
                for (const auto inner : db.fetchColumn<std::int64_t>(query, a)) {
                    seen.push_back(fmt::format("{}{}", a, inner));
                }
            },
            std::int64_t{1});
        EXPECT_EQ(seen, (std::vector<std::string>{"11", "12", "13", "22", "23", "33"}));

        // A handler that gives up after the first row does not leave the next run half-way.
        EXPECT_THROW(db.forEachRow(
                         query, [](const Row&) { throw std::runtime_error("stop"); }, std::int64_t{1}),
                     std::runtime_error);
        EXPECT_EQ(db.fetchColumn<std::int64_t>(query, std::int64_t{1}), (std::vector<std::int64_t>{1, 2, 3}));
    });
}

TEST_F(ConnectionTest, ManyDistinctTextsRunButOnlySoManyAreKept) {
    const std::size_t texts = Connection::maxCachedStatements + 20;
    pool.write([&](Connection& db) {
        for (std::size_t i = 0; i < texts; ++i) {
            // The number is written into the text, so each round is a different statement, and the
            // bound a equals the literal b in every row.
            db.execute(fmt::format("INSERT INTO pair (a, b) VALUES (?, {})", i),
                       static_cast<std::int64_t>(i));
        }
        EXPECT_EQ(db.cachedStatementCount(), Connection::maxCachedStatements);
    });
    EXPECT_EQ(column("SELECT count(*) FROM pair WHERE a = b").front(), static_cast<std::int64_t>(texts));
}

TEST_F(ConnectionTest, KeptStatementsDoNotHoldBackTheCommitOrALaterWrite) {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("ondaro-connection-{}", ::getpid());
    std::filesystem::remove_all(dir);
    {
        DatabaseManager file(dir / "db.sqlite");
        auto& filePool = *file.dbQueue();
        for (int round = 0; round < 2; ++round) {
            filePool.write([&](Connection& db) {
                // The result is dropped on purpose; what matters is that a finished SELECT stays
                // in the cache while this transaction writes and commits.
                db.fetchColumn<std::string>("SELECT identifier FROM schemaMigration");
                db.execute("UPDATE setting SET value = ? WHERE key = 'k'", std::to_string(round));
                db.execute("INSERT OR IGNORE INTO setting (key, value) VALUES ('k', 'first')");
            });
            // In round 0 the UPDATE finds no row and the INSERT adds 'first'. In round 1 the
            // UPDATE sets "1" and the INSERT is ignored.
            EXPECT_EQ(filePool.read([](Connection& db) {
                return db.fetchValue<std::string>("SELECT value FROM setting WHERE key = 'k'");
            }),
                      round == 0 ? "first" : "1");
        }
    }
    std::filesystem::remove_all(dir);
}
