#pragma once

// Record mapping: a record type lists its table and its fields (field name = column name, the
// primary key first); these functions read rows into records and write records into rows.

#include "core/database/Connection.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace ondaro {

template <typename Record, typename Member>
struct Field {
    const char* name;
    Member Record::*member;
};

template <typename Record, typename Member>
constexpr Field<Record, Member> field(const char* name, Member Record::*member) {
    return {name, member};
}

// Specialised by every record type: `static constexpr const char* table`, `static constexpr
// auto fields = std::make_tuple(field(...), ...)` with the primary key first.
template <typename Record>
struct RecordTraits;

template <typename Record>
concept MappedRecord = requires {
    RecordTraits<Record>::table;
    RecordTraits<Record>::fields;
};

namespace detail {

template <typename Record>
const std::string& columnList() {
    static const std::string list = [] {
        std::string joined;
        std::apply(
            [&](const auto&... field) {
                ((joined += (joined.empty() ? "" : ", ") + fmt::format("\"{}\"", field.name)), ...);
            },
            RecordTraits<Record>::fields);
        return joined;
    }();
    return list;
}

template <typename Record>
const auto& primaryKeyField() {
    return std::get<0>(RecordTraits<Record>::fields);
}

} // namespace detail

// Reads the records of one query's rows; the column of each field is looked up at the first row
// only, since a statement's columns are the same in every row.
template <MappedRecord Record>
class RecordDecoder {
public:
    Record operator()(const Row& row) {
        if (!resolved_) {
            std::size_t i = 0;
            std::apply([&](const auto&... f) { ((columns_[i++] = row.columnIndex(f.name)), ...); },
                       RecordTraits<Record>::fields);
            resolved_ = true;
        }
        Record record{};
        std::size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                ((record.*(f.member) = readColumnAt<std::remove_cvref_t<decltype(record.*(f.member))>>(
                      row, columns_[i++], f.name)),
                 ...);
            },
            RecordTraits<Record>::fields);
        return record;
    }

private:
    std::array<int, std::tuple_size_v<std::remove_cvref_t<decltype(RecordTraits<Record>::fields)>>>
        columns_{};
    bool resolved_ = false;
};

template <MappedRecord Record>
Record decodeRecord(const Row& row) {
    return RecordDecoder<Record>()(row);
}

// Every record of the table, with an optional SQL tail ("WHERE ... ORDER BY ...").
template <MappedRecord Record, typename... Args>
std::vector<Record> fetchRecords(Connection& db, std::string_view tail = {}, const Args&... args) {
    std::vector<Record> records;
    const std::string sql = fmt::format("SELECT {} FROM \"{}\" {}", detail::columnList<Record>(),
                                        RecordTraits<Record>::table, tail);
    RecordDecoder<Record> decode;
    db.forEachRow(
        sql, [&](const Row& row) { records.push_back(decode(row)); }, args...);
    return records;
}

// Records from any query whose columns carry the field names.
template <MappedRecord Record, typename... Args>
std::vector<Record> fetchRecordsSQL(Connection& db, std::string_view sql, const Args&... args) {
    std::vector<Record> records;
    RecordDecoder<Record> decode;
    db.forEachRow(
        sql, [&](const Row& row) { records.push_back(decode(row)); }, args...);
    return records;
}

template <MappedRecord Record, typename Key>
std::optional<Record> fetchRecord(Connection& db, const Key& key) {
    auto records = fetchRecords<Record>(
        db, fmt::format("WHERE \"{}\" = ? LIMIT 1", detail::primaryKeyField<Record>().name), key);
    if (records.empty()) {
        return std::nullopt;
    }
    return std::move(records.front());
}

// Plain INSERT of every field; an absent id is assigned by the database and written back.
template <MappedRecord Record>
void insertRecord(Connection& db, Record& record) {
    static const std::string sql = [] {
        std::string marks;
        std::apply([&](const auto&... f) { ((marks += marks.empty() ? "?" : ", ?", (void)f), ...); },
                   RecordTraits<Record>::fields);
        return fmt::format("INSERT INTO \"{}\" ({}) VALUES ({})", RecordTraits<Record>::table,
                           detail::columnList<Record>(), marks);
    }();
    std::apply([&](const auto&... f) { db.execute(sql, record.*(f.member)...); },
               RecordTraits<Record>::fields);
    auto& key = record.*(detail::primaryKeyField<Record>().member);
    if constexpr (isOptional<std::remove_cvref_t<decltype(key)>>) {
        if (!key) {
            key = db.lastInsertRowId();
        }
    }
}

// Plain UPDATE of every field by primary key; no such row is the record-not-found error.
template <MappedRecord Record>
void updateRecord(Connection& db, const Record& record) {
    static const std::string sql = [] {
        std::string sets;
        std::apply(
            [&](const auto& key, const auto&... f) {
                (void)key;
                ((sets += fmt::format("{}\"{}\" = ?", sets.empty() ? "" : ", ", f.name)), ...);
            },
            RecordTraits<Record>::fields);
        return fmt::format("UPDATE \"{}\" SET {} WHERE \"{}\" = ?", RecordTraits<Record>::table, sets,
                           detail::primaryKeyField<Record>().name);
    }();
    const auto& key = record.*(detail::primaryKeyField<Record>().member);
    if constexpr (isOptional<std::remove_cvref_t<decltype(key)>>) {
        if (!key) {
            throw DatabaseError(
                DatabaseError::Kind::recordNotFound,
                fmt::format("no row in {} for a record without id", RecordTraits<Record>::table));
        }
    }
    const int changed = std::apply(
        [&](const auto& keyField, const auto&... f) {
            (void)keyField;
            return db.execute(sql, record.*(f.member)..., key);
        },
        RecordTraits<Record>::fields);
    if (changed == 0) {
        throw DatabaseError(DatabaseError::Kind::recordNotFound,
                            fmt::format("no row in {} with that primary key", RecordTraits<Record>::table));
    }
}

// Update, else insert.
template <MappedRecord Record>
void saveRecord(Connection& db, Record& record) {
    try {
        updateRecord(db, record);
    } catch (const DatabaseError& e) {
        if (e.kind() != DatabaseError::Kind::recordNotFound) {
            throw;
        }
        insertRecord(db, record);
    }
}

template <MappedRecord Record, typename Key>
bool deleteRecord(Connection& db, const Key& key) {
    return db.execute(fmt::format("DELETE FROM \"{}\" WHERE \"{}\" = ?", RecordTraits<Record>::table,
                                  detail::primaryKeyField<Record>().name),
                      key) > 0;
}

} // namespace ondaro
