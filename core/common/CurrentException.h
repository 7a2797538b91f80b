#pragma once

#include <exception>
#include <string>

namespace ondaro {

// The text of an exception, for a catch-all or a completion handler that logs what it swallowed:
// its `what()`, or "unknown error" for one that is not a std::exception.
inline std::string exceptionText(std::exception_ptr error) {
    if (!error) {
        return "no error";
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "unknown error"; // nothing else to say about it; the caller adds the context
    }
}

// The same for the exception being handled; call only inside a catch.
inline std::string currentExceptionText() {
    return exceptionText(std::current_exception());
}

} // namespace ondaro
