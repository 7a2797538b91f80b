/*
 * Hands out one spdlog logger per category and sets log levels from an explicit level or from
 * SPDLOG_LEVEL. configureLogLevels() lets spdlog apply the variable, then parses the same text
 * again with two helpers, because what spdlog passes over would otherwise go unnoticed. One helper
 * finds entries whose level is unknown, the other entries with a good level but an unknown logger,
 * so no entry is reported by both.
 */
#include "core/common/Log.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/cfg/env.h>
#include <spdlog/details/registry.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

namespace ondaro {

// The mutex makes looking up and creating one step. Two threads asking for a new category at once
// would otherwise both create it, and spdlog throws when a name is registered twice.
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
    // Case does not matter: "WARN" is looked up as "warn". The cast to unsigned char is needed
    // because tolower is undefined for negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const spdlog::level::level_enum level = spdlog::level::from_str(lower);
    if (level == spdlog::level::off && lower != "off") {
        return std::nullopt; // spdlog's answer for a name it does not know
    }
    return level;
}

namespace {

// spdlog reads no SPDLOG_LEVEL longer than this.
constexpr std::size_t longestLevelSpec = 512;

// For " info " the first non-blank is at 1 and the last at 4, so 4 characters from 1 are kept.
// Text of blanks alone gives an empty view.
std::string_view trimmedBlanks(std::string_view text) {
    constexpr std::string_view blanks = " \n\r\t";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace

std::vector<std::string> ignoredLogLevelEntries(std::string_view value) {
    if (value.size() > longestLevelSpec) {
        // The whole value comes back as a single entry. Its length tells configureLogLevels()
        // which warning to give, as no entry of a shorter value can exceed the limit.
        return {std::string(value)};
    }
    std::vector<std::string> ignored;
    while (!value.empty()) {
        const auto comma = value.find(',');
        const std::string_view entry = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        if (entry.empty()) {
            continue;
        }
        const auto equals = entry.find('=');
        // An entry without "=" is a level for all loggers, so the whole of it is the level name.
        // "a=info,,b=loud" yields only "b=loud": the empty entry is skipped and "info" is known.
        const auto levelName =
            trimmedBlanks(equals == std::string_view::npos ? entry : entry.substr(equals + 1));
        if (!logLevelNamed(levelName)) {
            ignored.emplace_back(trimmedBlanks(entry));
        }
    }
    return ignored;
}

std::vector<std::string> unknownLoggerEntries(std::string_view value) {
    if (value.size() > longestLevelSpec) {
        // A value this long is reported whole by ignoredLogLevelEntries(), so nothing is added
        // here.
        return {};
    }
    std::vector<std::string> unknown;
    while (!value.empty()) {
        const auto comma = value.find(',');
        const std::string_view entry = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos || !logLevelNamed(trimmedBlanks(entry.substr(equals + 1)))) {
            continue; // a level for every logger, or one ignoredLogLevelEntries tells of
        }
        const auto name = trimmedBlanks(entry.substr(0, equals));
        const bool known =
            std::any_of(logCategories.begin(), logCategories.end(), [&](std::string_view category) {
                // The full name must match exactly, case included; a bare category without the
                // subsystem in front counts as unknown.
                return name == fmt::format("{}.{}", logSubsystem, category);
            });
        if (!known) {
            unknown.emplace_back(trimmedBlanks(entry));
        }
    }
    return unknown;
}

void configureLogLevels(std::optional<spdlog::level::level_enum> level) {
    spdlog::cfg::load_env_levels();
    // An explicit level wins over the environment. It replaces the per-logger levels just loaded
    // with none and sets this one everywhere, then returns without warnings, as the variable no
    // longer has any effect.
    if (level) {
        // No logger keeps a level of its own from the environment.
        spdlog::details::registry::instance().set_levels({}, &*level);
        return;
    }
    const char* environment = std::getenv("SPDLOG_LEVEL");
    // An unset variable is treated as empty text, which has no entries and so gives no warnings.
    for (const auto& entry : ignoredLogLevelEntries(environment ? environment : "")) {
        if (entry.size() > longestLevelSpec) {
            logger(logCategory::app)
                ->warn("SPDLOG_LEVEL is longer than {} characters, so none of it is used", longestLevelSpec);
        } else {
            logger(logCategory::app)
                ->warn(
                    "SPDLOG_LEVEL: \"{}\" names no log level (trace, debug, info, warn, error, critical or "
                    "off), so it is not used",
                    entry);
        }
    }
    const auto unknown = unknownLoggerEntries(environment ? environment : "");
    // The list of valid names is built only when there is something to report, and sorted to make
    // it easier to search by eye.
    if (!unknown.empty()) {
        std::vector<std::string> names;
        for (const auto category : logCategories) {
            names.push_back(fmt::format("{}.{}", logSubsystem, category));
        }
        std::sort(names.begin(), names.end());
        for (const auto& entry : unknown) {
            logger(logCategory::app)
                ->warn("SPDLOG_LEVEL: \"{}\" names no logger (there are {}), so it is not used", entry,
                       fmt::join(names, ", "));
        }
    }
}

} // namespace ondaro
