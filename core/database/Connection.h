#pragma once

#include "core/common/Date.h"
#include "core/database/DatabaseError.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ondaro {

using Bytes = std::vector<std::uint8_t>;

// One result row of a running statement; values are read by column name.
class Row {
public:
    explicit Row(SQLite::Statement& statement)
        : statement_(statement) {}

    // The index of a column, or -1 when the row has no such column.
    int columnIndex(const char* name) const;
    SQLite::Column column(int index) const { return statement_.getColumn(index); }
    int columnCount() const { return statement_.getColumnCount(); }

private:
    SQLite::Statement& statement_;
};

// How one C++ type is bound to a statement and read from a column. Non-optional reads fail with
// a decoding error on NULL or on a value of another storage class.
template <typename T>
struct ValueCoder;

template <>
struct ValueCoder<std::int64_t> {
    static void bind(SQLite::Statement& s, int index, std::int64_t v) {
        s.bind(index, static_cast<int64_t>(v));
    }
    static std::int64_t read(const SQLite::Column& c, const char* name);
};
template <>
struct ValueCoder<int> {
    static void bind(SQLite::Statement& s, int index, int v) { s.bind(index, v); }
    static int read(const SQLite::Column& c, const char* name);
};
template <>
struct ValueCoder<double> {
    static void bind(SQLite::Statement& s, int index, double v) { s.bind(index, v); }
    static double read(const SQLite::Column& c, const char* name);
};
template <>
struct ValueCoder<bool> {
    static void bind(SQLite::Statement& s, int index, bool v) { s.bind(index, v ? 1 : 0); }
    static bool read(const SQLite::Column& c, const char* name);
};
template <>
struct ValueCoder<std::string> {
    static void bind(SQLite::Statement& s, int index, const std::string& v) { s.bind(index, v); }
    static std::string read(const SQLite::Column& c, const char* name);
};
template <>
struct ValueCoder<Bytes> {
    static void bind(SQLite::Statement& s, int index, const Bytes& v) {
        // The engine binds a null pointer as NULL; an empty blob needs a real one.
        static const std::uint8_t none = 0;
        s.bind(index, v.empty() ? &none : v.data(), static_cast<int>(v.size()));
    }
    static Bytes read(const SQLite::Column& c, const char* name);
};
template <>
struct ValueCoder<Date> {
    static void bind(SQLite::Statement& s, int index, Date v) { s.bind(index, formatDatabaseDate(v)); }
    static Date read(const SQLite::Column& c, const char* name);
};
template <>
struct ValueCoder<const char*> {
    static void bind(SQLite::Statement& s, int index, const char* v) { s.bind(index, v); }
};
template <>
struct ValueCoder<std::string_view> {
    static void bind(SQLite::Statement& s, int index, std::string_view v) { s.bind(index, std::string(v)); }
};
template <typename T>
struct ValueCoder<std::optional<T>> {
    static void bind(SQLite::Statement& s, int index, const std::optional<T>& v) {
        if (v) {
            ValueCoder<T>::bind(s, index, *v);
        } else {
            s.bind(index);
        }
    }
    static std::optional<T> read(const SQLite::Column& c, const char* name) {
        if (c.isNull()) {
            return std::nullopt;
        }
        return ValueCoder<T>::read(c, name);
    }
};

template <typename T>
inline constexpr bool isOptional = false;
template <typename T>
inline constexpr bool isOptional<std::optional<T>> = true;

// Reads the column at `index` of a row (-1: the row has no such column); a missing column fails
// like a NULL in a non-optional field.
template <typename T>
T readColumnAt(const Row& row, int index, const char* name) {
    if (index < 0) {
        if constexpr (isOptional<T>) {
            return std::nullopt;
        } else {
            throw DatabaseError(DatabaseError::Kind::decoding, std::string("missing column ") + name);
        }
    }
    return ValueCoder<T>::read(row.column(index), name);
}

// Reads one named column of a row.
template <typename T>
T readColumn(const Row& row, const char* name) {
    return readColumnAt<T>(row, row.columnIndex(name), name);
}

// The connection handed to a read or write access. All engine errors surface as DatabaseError.
// Statements are prepared once per SQL text and kept for the length of the access, so that one
// run per row (a refresh's thousands of updates) does not prepare its statement every time.
class Connection {
public:
    explicit Connection(SQLite::Database& database)
        : database_(database) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs a statement that returns no rows; returns the number of rows it changed.
    template <typename... Args>
    int execute(std::string_view sql, const Args&... args) {
        return guarded([&] {
            PreparedStatement prepared = prepare(sql);
            SQLite::Statement& statement = prepared.statement();
            bindAll(statement, args...);
            const auto before = totalChanges();
            // Steps through any rows (pragmas answer some) so that every statement runs to its end.
            while (statement.executeStep()) {
            }
            return static_cast<int>(totalChanges() - before);
        });
    }

    // Runs a query and hands every row to `onRow`.
    template <typename OnRow, typename... Args>
    void forEachRow(std::string_view sql, OnRow&& onRow, const Args&... args) {
        guarded([&] {
            PreparedStatement prepared = prepare(sql);
            SQLite::Statement& statement = prepared.statement();
            bindAll(statement, args...);
            while (statement.executeStep()) {
                Row row(statement);
                onRow(row);
            }
            return 0;
        });
    }

    // The first column of every row, as T.
    template <typename T, typename... Args>
    std::vector<T> fetchColumn(std::string_view sql, const Args&... args) {
        std::vector<T> values;
        forEachRow(
            sql, [&](const Row& row) { values.push_back(ValueCoder<T>::read(row.column(0), "0")); }, args...);
        return values;
    }

    // The first column of the first row, or nothing when there is no row.
    template <typename T, typename... Args>
    std::optional<T> fetchValue(std::string_view sql, const Args&... args) {
        std::optional<T> value;
        forEachRow(
            sql,
            [&](const Row& row) {
                if (!value) {
                    value = ValueCoder<T>::read(row.column(0), "0");
                }
            },
            args...);
        return value;
    }

    std::int64_t lastInsertRowId() const { return database_.getLastInsertRowid(); }
    SQLite::Database& raw() { return database_; }

    // Statements kept for reuse; past this, a text is prepared for its one run only, so an
    // access that builds many texts holds no more than this many.
    static constexpr std::size_t maxCachedStatements = 64;
    std::size_t cachedStatementCount() const { return statements_.size(); }

    // Turns SQLiteCpp's exceptions into DatabaseError.
    template <typename F>
    static auto guarded(F&& f) -> decltype(f()) {
        try {
            return f();
        } catch (const SQLite::Exception& e) {
            throw DatabaseError(DatabaseError::Kind::engine, e.what(), e.getExtendedErrorCode());
        }
    }

private:
    struct CachedStatement {
        std::unique_ptr<SQLite::Statement> statement;
        bool inUse = false;
    };

    // One run's hold on a statement: a cached one starts with its values cleared and is given back
    // reset, so a run never sees an earlier one's rows or values; a one-off is finalized.
    class PreparedStatement {
    public:
        explicit PreparedStatement(CachedStatement& cached);
        explicit PreparedStatement(std::unique_ptr<SQLite::Statement> oneOff);
        ~PreparedStatement();
        PreparedStatement(const PreparedStatement&) = delete;
        PreparedStatement& operator=(const PreparedStatement&) = delete;

        SQLite::Statement& statement() { return *statement_; }

    private:
        std::unique_ptr<SQLite::Statement> oneOff_;
        CachedStatement* cached_ = nullptr;
        SQLite::Statement* statement_ = nullptr;
    };

    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    // The cached statement of the text, or a one-off while that one is running (a row handler
    // running the same text) or when the cache is full.
    PreparedStatement prepare(std::string_view sql);
    std::int64_t totalChanges() const;

    template <typename... Args>
    static void bindAll(SQLite::Statement& statement, const Args&... args) {
        int index = 1;
        (ValueCoder<std::decay_t<Args>>::bind(statement, index++, args), ...);
    }

    SQLite::Database& database_;
    std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> statements_;
};

} // namespace ondaro
