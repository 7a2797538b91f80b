#include "core/common/Log.h"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace ondaro {

std::shared_ptr<spdlog::logger> logger(std::string_view category) {
    static std::mutex mutex;
    const std::string name = fmt::format("{}.{}", logSubsystem, category);
    std::lock_guard lock(mutex);
    if (auto existing = spdlog::get(name)) {
        return existing;
    }
    // Log lines go to standard error so that standard output stays free for the application.
    auto created = spdlog::stderr_color_mt(name);
    created->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%l%$ [%n] %v");
    return created;
}

} // namespace ondaro
