#pragma once

#include "app/model/AppModel.h"

#include <spdlog/common.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace ondaro {

// What the command line asks of one run: the same flags with and without a window.
struct LaunchArguments {
    AppModelOptions options;
    bool headless = false;
    bool help = false;
    // Overrides SPDLOG_LEVEL for every logger.
    std::optional<spdlog::level::level_enum> logLevel;
};

inline constexpr std::string_view launchUsage =
    "usage: ondaro [--headless] [--data-dir DIR] [--port N] [--log-level LEVEL]\n";

// $XDG_DATA_HOME/Ondaro, else ~/.local/share/Ondaro.
std::filesystem::path defaultDataFolder();

// Nothing when an argument is unknown or malformed; the reason is written to standard error.
std::optional<LaunchArguments> parseLaunchArguments(int argc, char** argv);

} // namespace ondaro
