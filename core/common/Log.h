#pragma once

#include <spdlog/logger.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro {

// Labels shared by the core.
inline constexpr std::string_view logSubsystem = "ondarotv.Ondaro";
namespace logCategory {
inline constexpr std::string_view sources = "sources";
inline constexpr std::string_view http = "http";
inline constexpr std::string_view shared = "shared";
inline constexpr std::string_view database = "database";
inline constexpr std::string_view app = "app";
inline constexpr std::string_view library = "library"; // the media scanner
inline constexpr std::string_view media = "media";     // libav's own messages
} // namespace logCategory
// Every category there is a logger of: a SPDLOG_LEVEL entry that names any other logger sets nothing.
inline constexpr std::array<std::string_view, 7> logCategories{
    logCategory::sources, logCategory::http,    logCategory::shared, logCategory::database,
    logCategory::app,     logCategory::library, logCategory::media};
inline constexpr std::string_view folderWatchQueueLabel = "Ondaro.folderwatch";
inline constexpr std::string_view udpDiscoveryQueueLabel = "Ondaro.udp.discovery";

// The logger of one category, named "ondarotv.Ondaro.<category>"; created on first use and shared
// by every caller, at the level configureLogLevels set.
std::shared_ptr<spdlog::logger> logger(std::string_view category);

// The level a name gives, in any letter case: "trace", "debug", "info", "warn" (or "warning"),
// "error" (or "err"), "critical" or "off"; none for any other text.
std::optional<spdlog::level::level_enum> logLevelNamed(std::string_view name);

// Sets the level of every logger, those made later too: first from the environment as spdlog reads
// it (SPDLOG_LEVEL: a level, and "logger=level" pairs, e.g. "info,ondarotv.Ondaro.media=debug"),
// then `level` when given, which overrides all of it. What of SPDLOG_LEVEL sets nothing is warned
// about. Called once at start.
void configureLogLevels(std::optional<spdlog::level::level_enum> level);

// What spdlog passes over in a SPDLOG_LEVEL value without a word: each entry (trimmed, as written)
// whose level names no level, or the whole value when it is longer than spdlog reads.
std::vector<std::string> ignoredLogLevelEntries(std::string_view value);
// The entries of a SPDLOG_LEVEL value (trimmed, as written) that give a level to a logger that does
// not exist ("ondarotv.Ondaro.<category>" of none of `logCategories`), which spdlog keeps for a
// logger that never comes.
std::vector<std::string> unknownLoggerEntries(std::string_view value);

} // namespace ondaro
