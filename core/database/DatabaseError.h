#pragma once

#include <stdexcept>
#include <string>

namespace ondaro {

// Every failure of the database layer: engine errors (with the engine's extended result code),
// file-system errors around the database file, rows that do not decode, and updates of rows
// that do not exist. A file refused at opening is told by its cause (damaged, readOnly, diskFull,
// unknownSchema), with a text that says what to do.
class DatabaseError : public std::runtime_error {
public:
    enum class Kind {
        engine,         // the SQLite engine refused a statement or an open
        fileSystem,     // the database folder or file could not be prepared
        decoding,       // a row could not be read into a value
        recordNotFound, // an update by primary key matched no row
        unknownSchema,  // the file holds migrations this build does not know
        damaged,        // the file is damaged or is not a database
        readOnly,       // the file, its log or its folder may not be written by this user
        diskFull,       // the disk holding the database has no room left
        misuse,         // a re-entrant access or another programming error
    };

    DatabaseError(Kind kind, std::string message, int resultCode = 0)
        : std::runtime_error(std::move(message))
        , kind_(kind)
        , resultCode_(resultCode) {}

    Kind kind() const { return kind_; }
    // The engine's extended result code for Kind::engine, 0 otherwise.
    int resultCode() const { return resultCode_; }

    bool isUniqueViolation() const;
    bool isForeignKeyViolation() const;
    bool isConstraintViolation() const;

private:
    Kind kind_;
    int resultCode_;
};

} // namespace ondaro
