#!/usr/bin/env bash
# The real binary as a desktop starts it: a private Xvfb (whose OpenGL is Mesa's llvmpipe, drawn on
# the CPU) with a window manager (openbox) and a tray host (trayer), and no scene graph backend
# named in the environment. The windows draw with Qt Quick's software backend there, unless the
# user names one; the settings window opens over the main window and whole on the screen, also
# when the main window sits in a corner; Escape puts the tray panel away.
set -euo pipefail
ondaro=$1
source "$(dirname "$0")/window_test_helpers.sh" desktop-window
start_xvfb
# The default start: what a user's desktop gives, not the tests' forced backend.
unset QT_QUICK_BACKEND QSG_RHI_BACKEND
export QSG_INFO=1

openbox --sm-disable >"$work/openbox.log" 2>&1 &
also_end+=($!)
managed() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
until_true managed || fail "openbox did not take the screen"
trayer --edge top --align right --widthtype request --height 24 --SetDockType true >"$work/trayer.log" 2>&1 &
also_end+=($!)
until_true xdotool search --classname trayer >/dev/null 2>&1 || fail "trayer did not map its window"

# Which backend Qt Quick says it draws with (QSG_INFO).
uses_rhi() { grep -q 'Using QRhi with backend' "$work/$1.log"; }
uses_software() { grep -q 'Loading backend software' "$work/$1.log"; }
main_window() { xdotool search --onlyvisible --name '^Ondaro$' 2>/dev/null | head -n 1; }

# The user's own choice wins over the renderer seen. Mesa's driver keeps a few allocations at exit
# in a library it has unloaded by then, so no suppression can name them: this run alone goes
# without the leak check.
QSG_RHI_BACKEND=opengl ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" start_app chosen
until_true main_window >/dev/null || fail "chosen: the main window never mapped"
until_true uses_rhi chosen || fail "chosen: QSG_RHI_BACKEND=opengl did not draw with OpenGL"
uses_software chosen && fail "chosen: the software renderer replaced the user's choice"
stop_app "chosen"

start_app app
until_true main_window >/dev/null || fail "the main window never mapped"
until_true uses_software app || fail "the windows do not draw with the software backend on llvmpipe"
uses_rhi app && fail "the windows draw through OpenGL on llvmpipe"
grep -q "Drawing the windows with the software renderer: OpenGL runs on the CPU here (llvmpipe" \
    "$work/app.log" || fail "the log does not say why the software renderer draws"
main=$(main_window)

# `geometry WINDOW` sets x, y, w and h to the window's place on the screen, without its frame.
geometry() {
    eval "$(xwininfo -id "$1" | awk '/Absolute upper-left X/ {print "x=" $4} /Absolute upper-left Y/ {print "y=" $4}
        /^ +Width:/ {print "w=" $2} /^ +Height:/ {print "h=" $2}')"
}
settings_window() { xdotool search --onlyvisible --name '^General$' 2>/dev/null | head -n 1; }
settings_gone() { [ -z "$(settings_window)" ]; }
# Opens the settings with Ctrl+, over the main window, checks where they are, and closes them.
check_settings() {
    local name=$1 mx my mw mh
    geometry "$main"
    mx=$x my=$y mw=$w mh=$h
    xdotool windowfocus --sync "$main" key ctrl+comma
    until_true settings_window >/dev/null || fail "$name: Ctrl+, did not open the settings"
    local settings
    settings=$(settings_window)
    sleep 0.5
    geometry "$settings"
    [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + w)) -le 1280 ] && [ $((y + h)) -le 800 ] ||
        fail "$name: the settings window at ${w}x${h}+${x}+${y} leaves the 1280x800 screen"
    local centre=$((x + w / 2))
    [ "$centre" -ge "$mx" ] && [ "$centre" -le $((mx + mw)) ] && [ "$y" -ge "$my" ] && [ "$y" -lt $((my + mh)) ] ||
        fail "$name: the settings window at ${w}x${h}+${x}+${y} is not over the main window at ${mw}x${mh}+${mx}+${my}"
    close_window "$settings"
    until_true settings_gone || fail "$name: the settings window did not close"
}
check_settings "where the window manager put the main window"
# The main window pushed into the bottom-right corner: the settings stay whole on the screen.
xdotool windowmove --sync "$main" 600 380
check_settings "main window in the corner"

# Escape puts the tray panel away; the icon brings it back.
icon=""
until_true tray_icon || fail "no tray icon was embedded"
panel_window() { xdotool search --onlyvisible --name '^ZU Vizuv$' 2>/dev/null | head -n 1; }
panel_gone() { [ -z "$(panel_window)" ]; }
xdotool mousemove --window "$icon" 4 4 click 1
until_true panel_window >/dev/null || fail "clicking the tray icon did not map the panel"
xdotool windowfocus --sync "$(panel_window)" key Escape
until_true panel_gone || fail "Escape did not put the tray panel away"
sleep 0.5
xdotool mousemove --window "$icon" 4 4 click 1
until_true panel_window >/dev/null || fail "the tray icon did not bring the panel back after Escape"

stop_app "app"
echo "ok"
