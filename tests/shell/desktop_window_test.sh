#!/usr/bin/env bash
# The real binary as a desktop starts it: a private Xvfb (whose OpenGL is Mesa's llvmpipe, drawn on
# the CPU) with a window manager (openbox) and a tray host (trayer), and no scene graph backend
# named in the environment. The windows draw with Qt Quick's software backend there, unless the
# user names one; the settings window opens over the main window and whole on the screen, also
# when the main window sits in a corner, and Escape or Ctrl+W closes it; Return presses "Done" in
# its licence sheet; Escape puts the tray panel away; "Open Ondaro" in the panel puts it away too;
# stopping and starting the tuner there is logged; and after the main window was closed with its
# title-bar button the panel opens beside the tray icon, try after try.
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

# The window's log line for each line of the activity log.
logged() { grep -qF "$2" "$work/$1.log"; }
# Which backend Qt Quick says it draws with (QSG_INFO).
uses_rhi() { grep -q 'Using QRhi with backend' "$work/$1.log"; }
uses_software() { grep -q 'Loading backend software' "$work/$1.log"; }
main_window() { xdotool search --onlyvisible --name '^Ondaro$' 2>/dev/null | head -n 1; }

# The user's own choice wins over the renderer seen. Qt loads the OpenGL driver itself here, with
# no probe of ours to keep it loaded, and closing the display unloads it: on CPUs that report their
# L3 caches to Mesa (AMD's Zen families), the driver's record of them stays allocated in a library
# gone by the exit, which no suppression can name. This run alone goes without the leak check.
QSG_RHI_BACKEND=opengl ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" start_app chosen
until_true main_window >/dev/null || fail "chosen: the main window never mapped"
until_true uses_rhi chosen || fail "chosen: QSG_RHI_BACKEND=opengl did not draw with OpenGL"
uses_software chosen && fail "chosen: the software renderer replaced the user's choice"
stop_app "chosen"

# The loader's account of the libraries the binary loads and unloads.
app_env="LD_DEBUG=files LD_DEBUG_OUTPUT=$work/loader" start_app app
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
xdotool windowmove --sync "$main" 40 40

# Escape and Ctrl+W close the settings window, as they close a desktop's other settings windows.
for key in Escape ctrl+w; do
    xdotool windowfocus --sync "$main" key ctrl+comma
    until_true settings_window >/dev/null || fail "Ctrl+, did not open the settings before $key"
    sleep 0.5
    xdotool windowfocus --sync "$(settings_window)" key "$key"
    until_true settings_gone || fail "$key did not close the settings window"
done

# Return presses "Done" in the FFmpeg licence sheet of the About tab; the sheet dims the window
# around it while it is open.
xdotool windowfocus --sync "$main" key ctrl+comma
until_true settings_window >/dev/null || fail "Ctrl+, did not open the settings for the licence"
xdotool mousemove --window "$(settings_window)" 443 35 click 1
about_window() { xdotool search --onlyvisible --name '^About$' 2>/dev/null | head -n 1; }
until_true about_window >/dev/null || fail "the About tab did not title the window"
about=$(about_window)
corner() { xwd -silent -id "$about" >"$work/about.xwd" && xwd_read pixel "$work/about.xwd" 3 3; }
sleep 0.5
plain=$(corner)
xdotool mousemove --window "$about" 87 327 click 1
dimmed() { [ "$(corner)" != "$plain" ]; }
until_true dimmed || fail "View FFmpeg License did not open the licence sheet"
xdotool windowfocus --sync "$about" key Return
undimmed() { [ "$(corner)" = "$plain" ]; }
until_true undimmed || fail "Return did not press Done in the licence sheet"
xdotool windowfocus --sync "$about" key Escape
about_gone() { [ -z "$(about_window)" ]; }
until_true about_gone || fail "Escape did not close the settings window after the licence"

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

# The panel's buttons, by their place from its foot: "Quit Ondaro" last, a divider above it, then
# "Settings…", "Open Ondaro" and "Stop Server"/"Start Server", a row each.
panel_click() {
    local panel height
    panel=$(panel_window)
    height=$(xwininfo -id "$panel" | awk '/^ +Height:/ {print $2}')
    xdotool mousemove --window "$panel" 60 $((height - 59 - $1 * 27)) click 1
}
open_ondaro() { panel_click 1; }
stop_or_start() { panel_click 2; }

# "Open Ondaro" with the main window open brings it forward and puts the panel away.
open_ondaro
until_true panel_gone || fail "Open Ondaro left the panel open over the main window"
[ -n "$(main_window)" ] || fail "Open Ondaro closed the main window"

# Stopping the tuner from the panel says so in the log, as starting it does; nothing answers then.
xdotool mousemove --window "$icon" 4 4 click 1
until_true panel_window >/dev/null || fail "the tray icon did not show the panel"
stop_or_start
until_true logged app "[SERVER] Tuner stopped" || fail "stopping the tuner logged nothing"
serves_discovery "$port" && fail "the stopped tuner still answers"
# The panel stays up, its button now "Start Server", a row higher without the address.
sleep 0.5
[ -n "$(panel_window)" ] || fail "the panel went away as the tuner stopped"
stop_or_start
until_true serves_discovery "$port" || fail "Start Server in the panel did not start the tuner"
[ "$(grep -c "\[SERVER\] Tuner serving on port $port" "$work/app.log")" = 2 ] || fail "the start was not logged again"
[ -n "$(panel_window)" ] && xdotool windowfocus --sync "$(panel_window)" key Escape
until_true panel_gone || fail "the panel stayed up"

# The main window closed with its title-bar button, several times: the panel opens beside the
# icon each time, never in a corner of the screen.
for try in 1 2 3; do
    main=$(main_window)
    [ -n "$main" ] || fail "try $try: no main window"
    close_window "$main"
    until_true sh -c "! xdotool search --onlyvisible --name '^Ondaro\$' >/dev/null 2>&1" || fail "try $try: the main window did not close"
    sleep 0.3
    xdotool mousemove --window "$icon" 4 4 click 1
    until_true panel_window >/dev/null || fail "try $try: the tray icon did not show the panel"
    sleep 0.3
    geometry "$icon"
    ix=$x iy=$y iw=$w ih=$h
    geometry "$(panel_window)"
    [ "$x" -le $((ix + iw / 2)) ] && [ $((ix + iw / 2)) -le $((x + w)) ] && [ "$y" -ge $((iy + ih)) ] ||
        fail "try $try: the panel at ${w}x${h}+${x}+${y} is not by the icon at ${iw}x${ih}+${ix}+${iy}"
    open_ondaro
    until_true main_window >/dev/null || fail "try $try: Open Ondaro did not bring the main window back"
    until_true panel_gone || fail "try $try: the panel stayed up"
done

stop_app "app"
# The OpenGL driver the renderer probe loaded stays loaded to the end, so that what it keeps in its
# globals is still reachable when the leak check runs at exit.
grep -q '_dri\.so.*direct_opencount' "$work"/loader.* || fail "the renderer probe loaded no OpenGL driver"
grep -h '_dri\.so.*destroying link map' "$work"/loader.* && fail "the OpenGL driver was unloaded before the exit"
echo "ok"
