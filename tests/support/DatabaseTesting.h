#pragma once

#include "core/database/DatabaseError.h"

#include <gtest/gtest.h>

namespace ondaro::testing {

// The DatabaseError that `f` throws; a test failure when it throws none.
template <typename F>
DatabaseError catchDatabaseError(F&& f) {
    try {
        f();
    } catch (const DatabaseError& e) {
        return e;
    }
    ADD_FAILURE() << "no DatabaseError was thrown";
    return DatabaseError(DatabaseError::Kind::misuse, "none");
}

} // namespace ondaro::testing
