/*
 * Reads the command line into LaunchArguments and picks the data folder. Arguments are taken from
 * left to right, a repeated option keeps its last value, and the first bad one ends the parse with
 * a message on standard error. --help only sets a flag, so a bad argument after it still fails the
 * parse.
 */
#include "app/model/LaunchArguments.h"

#include "core/common/Log.h"
#include "core/database/SettingsStore.h"

#include <cstdlib>
#include <iostream>
#include <string>

namespace ondaro {

std::filesystem::path defaultDataFolder() {
    // Only an absolute path counts; an empty or relative value falls through to HOME.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        return std::filesystem::path(xdg) / "Ondaro";
    }
    const char* home = std::getenv("HOME");
    // Without a usable HOME the folder is relative to the working directory.
    return std::filesystem::path(home && *home ? home : ".") / ".local/share/Ondaro";
}

std::optional<LaunchArguments> parseLaunchArguments(int argc, char** argv) {
    LaunchArguments args;
    std::optional<std::filesystem::path> dataFolder;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Catching a missing value here keeps the `++i` reads below inside argv.
        if ((arg == "--data-dir" || arg == "--port" || arg == "--log-level") && i + 1 == argc) {
            std::cerr << "ondaro: " << arg << " needs a value: "
                      << (arg == "--data-dir" ? "a folder"
                          : arg == "--port"   ? "a number from 1 to 65535"
                                              : "trace, debug, info, warn, error, critical or off")
                      << "\n"
                      << launchUsage;
            return std::nullopt;
        }
        if (arg == "--headless") {
            args.headless = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            args.help = true;
            continue;
        }
        if (arg == "--data-dir" && i + 1 < argc) {
            // The next argument is taken whatever it looks like: "--data-dir --headless" names a
            // folder "--headless".
            dataFolder = argv[++i];
            continue;
        }
        if (arg == "--port" && i + 1 < argc) {
            const auto port = settingText::decimal(argv[++i]);
            if (!port || *port < 1 || *port > 65535) {
                std::cerr << "ondaro: --port takes a number from 1 to 65535\n";
                return std::nullopt;
            }
            // The range check above makes this narrowing lossless.
            args.options.portOverride = static_cast<std::uint16_t>(*port);
            continue;
        }
        if (arg == "--log-level" && i + 1 < argc) {
            args.logLevel = logLevelNamed(argv[++i]);
            if (!args.logLevel) {
                std::cerr << "ondaro: --log-level takes trace, debug, info, warn, error, critical or off\n";
                return std::nullopt;
            }
            continue;
        }
        std::cerr << "ondaro: unknown argument \"" << arg << "\"\n" << launchUsage;
        return std::nullopt;
    }
    args.options.dataFolder = dataFolder.value_or(defaultDataFolder());
    return args;
}

} // namespace ondaro
