#pragma once

#include <exception>
#include <string>

namespace ondaro {

// The text of the exception being handled, for a catch-all that logs what it swallowed: its
// `what()`, or "unknown error" for one that is not a std::exception. Call only inside a catch.
inline std::string currentExceptionText() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace ondaro
