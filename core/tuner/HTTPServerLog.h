#pragma once

// The HTTP server's logger: the runtime and the sessions log every failure they swallow through
// it (with the exception's text from core/common/CurrentException.h), so that none is lost and
// each line reads the same.

#include "core/common/CurrentException.h"
#include "core/common/Log.h"

#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace ondaro {

inline spdlog::logger& httpLog() {
    static const std::shared_ptr<spdlog::logger> log = logger(logCategory::http);
    return *log;
}

} // namespace ondaro
