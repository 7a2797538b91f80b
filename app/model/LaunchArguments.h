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

// What --help prints: the usage line, then every option and the environment it reads.
inline constexpr std::string_view launchHelp =
    "usage: ondaro [--headless] [--data-dir DIR] [--port N] [--log-level LEVEL]\n"
    "\n"
    "Serves folders of films and episodes as always-on stations of a network TV tuner.\n"
    "\n"
    "options:\n"
    "  --headless         run without a window (also when no display is available)\n"
    "  --data-dir DIR     keep the database, logos, artwork and guides in DIR\n"
    "                     (default: $XDG_DATA_HOME/Ondaro, else ~/.local/share/Ondaro)\n"
    "  --port N           serve HTTP on port N (1 to 65535) for this run\n"
    "  --log-level LEVEL  the level of every log: trace, debug, info, warn, error, critical or off;\n"
    "                     overrides SPDLOG_LEVEL\n"
    "  -h, --help         print this help and exit\n"
    "\n"
    "environment:\n"
    "  SPDLOG_LEVEL       a level for every log, and LOG=LEVEL pairs, separated by commas, e.g.\n"
    "                     \"info,ondarotv.Ondaro.sources=debug\"; each LOG is ondarotv.Ondaro. and one\n"
    "                     of app, database, http, library, media, shared or sources\n";

// $XDG_DATA_HOME/Ondaro, else ~/.local/share/Ondaro.
std::filesystem::path defaultDataFolder();

// Nothing when an argument is unknown or malformed; the reason is written to standard error.
std::optional<LaunchArguments> parseLaunchArguments(int argc, char** argv);

} // namespace ondaro
