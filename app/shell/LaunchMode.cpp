#include "app/shell/LaunchMode.h"

#include <cstdlib>
#include <string_view>

namespace ondaro {

namespace {

bool isSet(const char* value) {
    return value != nullptr && *value != '\0';
}

} // namespace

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
        return true;
    }
    return !isSet(environment.display) && !isSet(environment.waylandDisplay);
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
    return {.trayIcon = trayAvailable, .windowInTaskBar = true, .quitOnLastWindowClosed = !trayAvailable};
}

} // namespace ondaro
