#include "core/common/Log.h"

#include <fmt/format.h>
#include <spdlog/cfg/env.h>
#include <spdlog/details/registry.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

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

std::optional<spdlog::level::level_enum> logLevelNamed(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const spdlog::level::level_enum level = spdlog::level::from_str(lower);
    if (level == spdlog::level::off && lower != "off") {
        return std::nullopt; // spdlog's answer for a name it does not know
    }
    return level;
}

void configureLogLevels(std::optional<spdlog::level::level_enum> level) {
    spdlog::cfg::load_env_levels();
    if (level) {
        // No logger keeps a level of its own from the environment.
        spdlog::details::registry::instance().set_levels({}, &*level);
    }
}

} // namespace ondaro
