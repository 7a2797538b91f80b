/*
 * Backs the templates of Connection, which run SQL and read typed values from its rows. Each run
 * takes its statement from prepare(), which lends a cached one or builds a one-off, and the
 * destructor of the hold gives it back even when a step or a row handler throws. Values then pass
 * through the read functions here, which check the storage class the value has in that row before
 * converting it, so SQLite's silent conversions do not hide wrong data. The error predicates at
 * the top sort engine failures by their extended result code.
 */
#include "core/database/Connection.h"

#include <sqlite3.h>

#include <limits>

namespace ondaro {

namespace {

[[noreturn]] void typeMismatch(const SQLite::Column& c, const char* name, const char* wanted) {
    const char* found = "a value";
    switch (c.getType()) {
    case SQLITE_INTEGER:
        found = "an integer";
        break;
    case SQLITE_FLOAT:
        found = "a real";
        break;
    case SQLITE_TEXT:
        found = "text";
        break;
    case SQLITE_BLOB:
        found = "a blob";
        break;
    case SQLITE_NULL:
        found = "NULL";
        break;
    }
    // guarded() translates only SQLite::Exception, so this error reaches the caller unchanged,
    // even from inside a row handler.
    throw DatabaseError(DatabaseError::Kind::decoding,
                        std::string("column ") + name + " holds " + found + ", expected " + wanted);
}

} // namespace

bool DatabaseError::isConstraintViolation() const {
    // The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_UNIQUE is 2067, and
    // 2067 & 0xFF is 19, SQLITE_CONSTRAINT.
    return kind_ == Kind::engine && (resultCode_ & 0xFF) == SQLITE_CONSTRAINT;
}
bool DatabaseError::isUniqueViolation() const {
    return kind_ == Kind::engine &&
           (resultCode_ == SQLITE_CONSTRAINT_UNIQUE || resultCode_ == SQLITE_CONSTRAINT_PRIMARYKEY);
}
bool DatabaseError::isForeignKeyViolation() const {
    return kind_ == Kind::engine && resultCode_ == SQLITE_CONSTRAINT_FOREIGNKEY;
}

Connection::PreparedStatement::PreparedStatement(CachedStatement& cached)
    : cached_(&cached)
    , statement_(cached.statement.get()) {
    // Marks left unbound by this run are NULL, as in a fresh statement.
    statement_->clearBindings();
    // Marked last: if clearing throws, the destructor does not run and nothing would take the mark
    // off again.
    cached.inUse = true;
}

Connection::PreparedStatement::PreparedStatement(std::unique_ptr<SQLite::Statement> oneOff)
    : oneOff_(std::move(oneOff))
    , statement_(oneOff_.get()) {}

Connection::PreparedStatement::~PreparedStatement() {
    if (cached_ == nullptr) {
        return;
    }
    // The reset answers the last step's error, which the run has already thrown.
    statement_->tryReset();
    cached_->inUse = false;
}

Connection::PreparedStatement Connection::prepare(std::string_view sql) {
    const auto found = statements_.find(sql);
    if (found != statements_.end()) {
        if (!found->second.inUse) {
            return PreparedStatement(found->second);
        }
        // A row handler is running the same text: sharing the statement would clear and restart
        // the outer loop's run.
        return PreparedStatement(std::make_unique<SQLite::Statement>(database_, std::string(sql)));
    }
    auto statement = std::make_unique<SQLite::Statement>(database_, std::string(sql));
    // Nothing is evicted, so the first 64 distinct texts keep their places.
    if (statements_.size() >= maxCachedStatements) {
        return PreparedStatement(std::move(statement));
    }
    // Reached only once preparing has succeeded, so a faulty text leaves no entry. The map keeps
    // its elements in place when it grows, so holds of outer runs stay valid.
    auto& cached = statements_.emplace(std::string(sql), CachedStatement{std::move(statement)}).first->second;
    return PreparedStatement(cached);
}

std::int64_t Connection::totalChanges() const {
    // A running total that includes changes by triggers and foreign key actions; execute() takes
    // the difference around its run, which is 0 for a statement that changes nothing.
    return sqlite3_total_changes64(database_.getHandle());
}

int Row::columnIndex(const char* name) const {
    // Column names are few; a linear scan avoids SQLiteCpp's throwing lookup.
    const int count = statement_.getColumnCount();
    for (int i = 0; i < count; ++i) {
        // The match is case-sensitive, and the first of several columns with the same name wins.
        if (std::string_view(statement_.getColumnName(i)) == name) {
            return i;
        }
    }
    return -1;
}

std::int64_t ValueCoder<std::int64_t>::read(const SQLite::Column& c, const char* name) {
    if (c.getType() != SQLITE_INTEGER) {
        typeMismatch(c, name, "an integer");
    }
    return c.getInt64();
}

int ValueCoder<int>::read(const SQLite::Column& c, const char* name) {
    const std::int64_t value = ValueCoder<std::int64_t>::read(c, name);
    // Without this check 3000000000 would be cut to another number; it fails as "holds an integer,
    // expected a 32-bit integer".
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        typeMismatch(c, name, "a 32-bit integer");
    }
    return static_cast<int>(value);
}

double ValueCoder<double>::read(const SQLite::Column& c, const char* name) {
    if (c.getType() != SQLITE_FLOAT && c.getType() != SQLITE_INTEGER) {
        typeMismatch(c, name, "a number");
    }
    return c.getDouble();
}

bool ValueCoder<bool>::read(const SQLite::Column& c, const char* name) {
    if (c.getType() != SQLITE_INTEGER) {
        typeMismatch(c, name, "a flag");
    }
    return c.getInt64() != 0;
}

std::string ValueCoder<std::string>::read(const SQLite::Column& c, const char* name) {
    if (c.getType() != SQLITE_TEXT) {
        typeMismatch(c, name, "text");
    }
    return c.getString();
}

Bytes ValueCoder<Bytes>::read(const SQLite::Column& c, const char* name) {
    if (c.getType() != SQLITE_BLOB && c.getType() != SQLITE_TEXT) {
        typeMismatch(c, name, "bytes");
    }
    const auto* data = static_cast<const std::uint8_t*>(c.getBlob());
    // SQLite answers a null pointer for a blob of length zero.
    if (data == nullptr) {
        return {};
    }
    return Bytes(data, data + c.getBytes());
}

Date ValueCoder<Date>::read(const SQLite::Column& c, const char* name) {
    switch (c.getType()) {
    case SQLITE_TEXT:
        if (auto date = parseDatabaseDate(c.getString())) {
            return *date;
        }
        // Does not return, so unreadable text never falls through to the timestamp case.
        typeMismatch(c, name, "a date");
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
        // Unix timestamps are accepted on read; the system only ever writes the text form.
        return dateFromUnixSeconds(c.getDouble());
    default:
        typeMismatch(c, name, "a date");
    }
}

} // namespace ondaro
