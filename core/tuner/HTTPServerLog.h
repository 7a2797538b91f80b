#pragma once

// The HTTP server's logger, and the text of an exception that one of its parts catches: the
// runtime and the sessions log every failure they swallow through these, so that none is lost
// and each line reads the same.

#include "core/common/Log.h"

#include <spdlog/logger.h>

#include <exception>
#include <memory>
#include <string>

namespace ondaro {

inline spdlog::logger& httpLog() {
    static const std::shared_ptr<spdlog::logger> log = logger(logCategory::http);
    return *log;
}

// The message of any exception, for a log line.
inline std::string describeException(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        // Not a std::exception, so there is no text to give; the caller logs the failure with
        // this placeholder and its own context.
        return "unknown error";
    }
}

} // namespace ondaro
