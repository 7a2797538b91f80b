#pragma once

#include "core/database/AppSettings.h"

namespace ondaro {

// The process's environment as far as the choice of a window run goes.
struct DisplayEnvironment {
    const char* display = nullptr;        // DISPLAY
    const char* waylandDisplay = nullptr; // WAYLAND_DISPLAY
    const char* qpaPlatform = nullptr;    // QT_QPA_PLATFORM
};

DisplayEnvironment currentDisplayEnvironment();

// Headless when asked, when there is no display to open (QApplication would abort), and on the
// offscreen platform, where a window could never be seen.
bool runsHeadless(bool headlessFlag, const DisplayEnvironment& environment);

// Which of the shell's parts exist in a window mode.
struct ShellLayout {
    bool trayIcon = true;
    // Tray-only keeps the main window out of the task bar; the tray is the way back to it.
    bool windowInTaskBar = true;
    // With a tray the process outlives its last window.
    bool quitOnLastWindowClosed = false;
    bool operator==(const ShellLayout&) const = default;
};

// Tray-only with no tray host falls back to a window with a task-bar entry, so that a closed
// window can always be found again.
ShellLayout shellLayout(AppShapeMode mode, bool trayAvailable);

} // namespace ondaro
