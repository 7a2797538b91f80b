#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace ondaro {

// Labels shared by the core.
inline constexpr std::string_view logSubsystem = "ondarotv.Ondaro";
namespace logCategory {
inline constexpr std::string_view sources = "sources";
inline constexpr std::string_view http = "http";
inline constexpr std::string_view shared = "shared";
inline constexpr std::string_view database = "database";
inline constexpr std::string_view app = "app";
} // namespace logCategory
inline constexpr std::string_view folderWatchQueueLabel = "Ondaro.folderwatch";
inline constexpr std::string_view udpDiscoveryQueueLabel = "Ondaro.udp.discovery";

// The logger of one category, named "ondarotv.Ondaro.<category>"; created on first use and shared
// by every caller.
std::shared_ptr<spdlog::logger> logger(std::string_view category);

} // namespace ondaro
