#pragma once

#include "core/database/AppSettings.h"

#include <string_view>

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

// The scene graph's backend. Qt Quick draws with OpenGL by default; where OpenGL is drawn on the CPU,
// every step of a pulsing dot costs a whole window's frame through the rasterizer, while the
// software backend repaints only what changed. A backend the user names in the environment
// (QT_QUICK_BACKEND, QSG_RHI_BACKEND) is always kept.
struct SceneEnvironment {
    const char* quickBackend = nullptr; // QT_QUICK_BACKEND
    const char* rhiBackend = nullptr;   // QSG_RHI_BACKEND
};
SceneEnvironment currentSceneEnvironment();
bool userChoseSceneBackend(const SceneEnvironment& environment);
// Whether an OpenGL renderer string (GL_RENDERER) names a rasterizer that runs on the CPU: Mesa's
// llvmpipe and softpipe, its classic "Software Rasterizer", OpenSWR.
bool isSoftwareRasterizer(std::string_view renderer);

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
