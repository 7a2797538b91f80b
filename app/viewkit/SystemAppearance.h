#pragma once

#include <cstdint>
#include <optional>

// The desktop's light or dark preference, as the XDG desktop portal publishes it: the setting
// "color-scheme" of the namespace "org.freedesktop.appearance" (0 no preference, 1 prefer dark,
// 2 prefer light).
namespace ondaro::viewkit {

inline constexpr const char* portalService = "org.freedesktop.portal.Desktop";
inline constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* portalSettingsInterface = "org.freedesktop.portal.Settings";
inline constexpr const char* appearanceNamespace = "org.freedesktop.appearance";
inline constexpr const char* colorSchemeKey = "color-scheme";

// Whether the "System" appearance draws dark: only when the desktop prefers dark. No reading (no
// session bus, no portal, an answer of another type) and no preference count as light, as an
// appearance that matches neither light nor dark does.
bool systemPrefersDark(std::optional<std::uint32_t> colorScheme);

} // namespace ondaro::viewkit
