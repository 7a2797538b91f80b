/*
 * Table-driven checks of the free functions that decide how the app starts: with or without
 * windows, which shell parts it shows, whether a renderer draws in software, and whether the user
 * named a scene backend. The tests pass the environment in as plain structs instead of setting
 * process variables, so they share no state and can run in any order. A table row holds the inputs
 * and the expected answer, and a loop compares them with EXPECT_EQ, which goes on after a failure,
 * so one run shows all the failing rows.
 */
#include "app/shell/LaunchMode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ondaro;

TEST(LaunchMode, HeadlessWhenAskedOrWithoutADisplayToOpen) {
    struct Case {
        std::string name;
        bool flag;
        // The three values are, in order, the X display, the Wayland display and the Qt platform
        // name, as the rows below show.
        DisplayEnvironment environment;
        bool headless;
    };
    // A null and an empty variable count the same. An offscreen platform wins over a usable
    // display, also with options after a colon, while "xcb" leaves the display in charge.
    const std::vector<Case> cases{
        {"X display", false, {":0", nullptr, nullptr}, false},
        {"Wayland only", false, {nullptr, "wayland-0", nullptr}, false},
        {"both", false, {":1", "wayland-0", "xcb"}, false},
        {"no display at all", false, {nullptr, nullptr, nullptr}, true},
        {"empty variables", false, {"", "", nullptr}, true},
        {"offscreen platform", false, {":0", nullptr, "offscreen"}, true},
        {"offscreen with options", false, {":0", nullptr, "offscreen:enable_fonts"}, true},
        {"another platform", false, {":0", nullptr, "xcb"}, false},
        {"flag with a display", true, {":0", "wayland-0", nullptr}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runsHeadless(c.flag, c.environment), c.headless) << c.name;
    }
}

TEST(LaunchMode, WindowModesWithAndWithoutATrayHost) {
    struct Case {
        AppShapeMode mode;
        bool trayAvailable;
        ShellLayout layout;
    };
    // In these rows quitOnLastWindowClosed is the opposite of trayIcon: with an icon the app
    // outlives its window, without one closing the window must end it.
    const std::vector<Case> cases{
        {AppShapeMode::windowAndMenuBar,
         true,
         {.trayIcon = true, .windowInTaskBar = true, .quitOnLastWindowClosed = false}},
        {AppShapeMode::windowAndMenuBar,
         false,
         {.trayIcon = false, .windowInTaskBar = true, .quitOnLastWindowClosed = true}},
        {AppShapeMode::windowOnly,
         true,
         {.trayIcon = false, .windowInTaskBar = true, .quitOnLastWindowClosed = true}},
        {AppShapeMode::windowOnly,
         false,
         {.trayIcon = false, .windowInTaskBar = true, .quitOnLastWindowClosed = true}},
        {AppShapeMode::menuBarOnly,
         true,
         {.trayIcon = true, .windowInTaskBar = false, .quitOnLastWindowClosed = false}},
        // No tray host: a tray-only run would leave no way back once the window closed.
        {AppShapeMode::menuBarOnly,
         false,
         {.trayIcon = false, .windowInTaskBar = true, .quitOnLastWindowClosed = true}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shellLayout(c.mode, c.trayAvailable), c.layout)
            << rawValue(c.mode) << (c.trayAvailable ? " with a tray" : " without a tray");
    }
}

TEST(LaunchMode, SoftwareRasterizersAreToldFromGPUs) {
    // "LLVM" alone must not decide: the AMD row names it as its shader compiler and is still a
    // GPU, while llvmpipe and SWR are software. An empty renderer name counts as not software.
    const std::vector<std::pair<std::string, bool>> cases{
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"Mesa X11 software rasterizer", true},
        {"SWR (LLVM 12.0.0, AVX2)", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"AMD Radeon RX 6600 (navy_flounder, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
        {"NVIDIA GeForce GTX 1660/PCIe/SSE2", false},
        {"virgl (Mesa Intel(R) Xe Graphics)", false},
        {"", false},
    };
    for (const auto& [renderer, software] : cases) {
        EXPECT_EQ(isSoftwareRasterizer(renderer), software) << renderer;
    }
}

TEST(LaunchMode, ABackendNamedByTheUserIsKept) {
    struct Case {
        std::string name;
        SceneEnvironment environment;
        bool chosen;
    };
    // One non-empty variable is enough to count as a choice; empty text is treated like an unset
    // variable.
    const std::vector<Case> cases{
        {"nothing set", {nullptr, nullptr}, false},
        {"empty variables", {"", ""}, false},
        {"Qt Quick backend", {"software", nullptr}, true},
        {"graphics API", {nullptr, "opengl"}, true},
        {"both", {"rhi", "vulkan"}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(userChoseSceneBackend(c.environment), c.chosen) << c.name;
    }
}
