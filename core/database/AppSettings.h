/*
 * Defines the user settings as one plain value whose member initializers are the defaults, along
 * with the two enums it uses. Each enum comes with an array of its values and conversions to and
 * from raw text, where reading gives an optional. The rawValue overloads are told apart by the
 * enum passed.
 */
#pragma once

#include "core/database/Connection.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ondaro {

enum class AppearanceMode { system, light, dark };
// Kept in step with the enum by hand: a new mode needs its entry here and a larger count.
inline constexpr std::array<AppearanceMode, 3> allAppearanceModes{
    AppearanceMode::system, AppearanceMode::light, AppearanceMode::dark};
std::string_view rawValue(AppearanceMode mode);
std::string_view label(AppearanceMode mode);
AppearanceMode next(AppearanceMode mode);
std::optional<AppearanceMode> appearanceModeFromRaw(std::string_view raw);

enum class AppShapeMode { windowAndMenuBar, windowOnly, menuBarOnly };
inline constexpr std::array<AppShapeMode, 3> allAppShapeModes{
    AppShapeMode::windowAndMenuBar, AppShapeMode::windowOnly, AppShapeMode::menuBarOnly};
std::string_view rawValue(AppShapeMode mode);
std::optional<AppShapeMode> appShapeModeFromRaw(std::string_view raw);

// Every user setting, loaded once at start and saved whole after each change.
struct AppSettings {
    std::uint16_t httpPort = 5004;
    std::int64_t tunerCount = 4;
    std::uint32_t deviceID = 0;
    bool udpDiscoveryEnabled = true;
    bool watchFoldersEnabled = true;
    std::int64_t xmltvWindowHours = 336;
    // Absent differs from present but empty, also when two settings are compared.
    std::optional<std::string> baseURLOverride;
    std::optional<Bytes> ffmpegBookmark;
    AppShapeMode appShapeMode = AppShapeMode::windowAndMenuBar;
    bool launchAtLogin = false;
    std::int64_t audioBoostDB = 0;
    AppearanceMode appearanceMode = AppearanceMode::system;
    std::optional<std::string> externalDomain;
    std::int64_t lineupVirtualBase = 100;
    std::int64_t lineupExternalBase = 1000;
    bool mergeDuplicateStations = true;
    bool strictXMLTV = false;

    // Compares field by field, so a field added above takes part without further code.
    bool operator==(const AppSettings&) const = default;
};

} // namespace ondaro
