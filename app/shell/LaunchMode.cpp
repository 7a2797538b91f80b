/*
 * Decides how the program starts: with or without windows, whether the user has picked a drawing
 * backend, and which window and tray parts exist. Two functions read the process environment into
 * small structs; the others decide from their arguments alone, so a caller can pass in any
 * combination.
 */
#include "app/shell/LaunchMode.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

namespace ondaro {

namespace {

// A variable set to an empty string counts as unset, so DISPLAY="" does not pass for a display.
bool isSet(const char* value) {
    return value != nullptr && *value != '\0';
}

} // namespace

// The pointers come straight from getenv and are not copied; a later change to the environment can
// invalidate them.
DisplayEnvironment currentDisplayEnvironment() {
    return {std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"), std::getenv("QT_QPA_PLATFORM")};
}

bool runsHeadless(bool headlessFlag, const DisplayEnvironment& environment) {
    if (headlessFlag) {
        return true;
    }
    // "offscreen" may carry options after a colon ("offscreen:enable_fonts").
    if (isSet(environment.qpaPlatform) &&
        std::string_view(environment.qpaPlatform).substr(0, 9) == std::string_view("offscreen")) {
        // Tested before the displays, so offscreen stays headless even with DISPLAY set.
        return true;
    }
    return !isSet(environment.display) && !isSet(environment.waylandDisplay);
}

SceneEnvironment currentSceneEnvironment() {
    return {std::getenv("QT_QUICK_BACKEND"), std::getenv("QSG_RHI_BACKEND")};
}

bool userChoseSceneBackend(const SceneEnvironment& environment) {
    return isSet(environment.quickBackend) || isSet(environment.rhiBackend);
}

bool isSoftwareRasterizer(std::string_view renderer) {
    std::string folded(renderer);
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // OpenSWR names itself "SWR (LLVM 12.0.0, AVX2)"; the others say what they are anywhere.
    constexpr std::array<std::string_view, 3> marks{"llvmpipe", "softpipe", "software rasterizer"};
    // The short "swr " counts just at the start, as three letters could turn up inside another
    // name.
    return folded.starts_with("swr ") ||
           std::any_of(marks.begin(), marks.end(),
                       [&folded](std::string_view mark) { return folded.find(mark) != std::string::npos; });
}

ShellLayout shellLayout(AppShapeMode mode, bool trayAvailable) {
    switch (mode) {
    case AppShapeMode::windowOnly:
        return {.trayIcon = false, .windowInTaskBar = true, .quitOnLastWindowClosed = true};
    case AppShapeMode::menuBarOnly:
        if (trayAvailable) {
            return {.trayIcon = true, .windowInTaskBar = false, .quitOnLastWindowClosed = false};
        }
        return {.trayIcon = false, .windowInTaskBar = true, .quitOnLastWindowClosed = true};
    case AppShapeMode::windowAndMenuBar:
        break;
    }
    // Without a tray, closing the last window ends the process, which would otherwise run on with
    // no way back to it.
    return {.trayIcon = trayAvailable, .windowInTaskBar = true, .quitOnLastWindowClosed = !trayAvailable};
}

} // namespace ondaro
