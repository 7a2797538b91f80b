#include "core/database/DatabaseManager.h"
#include "core/database/Log.h"
#include "core/database/SettingsStore.h"
#include "core/tuner/HDHRDeviceID.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view usage = "usage: ondaro [--headless] [--data-dir DIR]\n";

// $XDG_DATA_HOME/Ondaro, else ~/.local/share/Ondaro.
std::filesystem::path defaultDataFolder() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        return std::filesystem::path(xdg) / "Ondaro";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : ".") / ".local/share/Ondaro";
}

} // namespace

int main(int argc, char** argv) {
    std::optional<std::filesystem::path> dataFolder;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--headless") {
            continue;
        }
        if (arg == "--data-dir" && i + 1 < argc) {
            dataFolder = argv[++i];
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        }
        std::cerr << "ondaro: unknown argument \"" << arg << "\"\n" << usage;
        return 2;
    }
    const auto folder = dataFolder.value_or(defaultDataFolder());
    auto log = ondaro::logger(ondaro::logCategory::app);

    try {
        ondaro::DatabaseManager database(folder / "db.sqlite");
        const auto settings = ondaro::SettingsStore(database.dbQueue()).load();
        log->info("Opened the database {} (tuner {}, port {})", (folder / "db.sqlite").string(),
                  ondaro::HDHRDeviceID::hexString(settings.deviceID), settings.httpPort);
    } catch (const std::exception& e) {
        log->error("Could not open the Ondaro database: {}", e.what());
        return 1;
    }
    log->info("The tuner server is not part of this build yet; exiting.");
    return 0;
}
