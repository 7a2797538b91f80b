#!/usr/bin/env bash
# Installs the Debian packages that Ondaro's build, tests and application use.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
    # toolchain
    g++ cmake ninja-build ccache pkg-config
    # the linker of the sanitizer builds
    lld
    # the compiler of the AddressSanitizer test build and the fuzz targets, with its sanitizer and
    # libFuzzer runtimes, and the symbolizer its reports and leak suppressions need
    clang-14 libclang-rt-14-dev llvm-14
    # core libraries
    libsqlite3-dev libsqlitecpp-dev libspdlog-dev libfmt-dev nlohmann-json3-dev libboost1.81-dev
    libexpat1-dev libicu-dev libssl-dev libsystemd-dev libcurl4-openssl-dev
    libx264-dev libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
    # the window front end: Qt 6 and every QML module the screens import (Debian's qml6-module
    # packages do not pull each other in), and the icon and text fonts
    qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools
    qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript qml6-module-qtquick
    qml6-module-qtquick-window qml6-module-qtquick-controls qml6-module-qtquick-templates
    qml6-module-qtquick-layouts qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel
    qml6-module-qttest
    fonts-material-design-icons-iconfont fonts-inter fonts-jetbrains-mono
    # the tray icon reads the panel colours an X11 tray publishes
    libxcb1-dev
    # tests and benchmarks; stress-ng loads the cores of the lead bench
    googletest libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev stress-ng
    # the format check
    clang-format-14
    # the window tests: a private X server, a tray host and a pointer to click with
    xvfb trayer xdotool x11-utils
    # the Tuner screen's window test reads the clipboard back
    xclip
    # xwd: the guide's window test reads pixels of the real window
    x11-apps
    # a window manager that places the windows, for the desktop window test
    openbox
    # real components the tests drive; xmllint reads the published guide as a parser with a depth
    # limit does
    sqlite3 xmltv-util libxml2-utils hdhomerun-config ffmpeg curl python3 mpv
)

missing=()
for p in "${packages[@]}"; do
    if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
