#!/usr/bin/env bash
# CPU of the real window under a private Xvfb (whose OpenGL is Mesa's llvmpipe, on the CPU) with
# trayer as the tray host, started as a user's desktop starts it: no scene graph backend named in
# the environment, so the application chooses. In clock ticks (1/100 s) over 10 s, as a share of
# one core (and the main thread's share, which holds the window's work), and the process's resident
# memory at the end of each sample (for a screen, also the ticks of the 3 s it took to come on
# screen):
#  1. the window open on each screen in turn, idle (On Air: its BROADCASTING dot pulses and its
#     header clock ticks);
#  2. one client tuned to a station of a 2-min film, the window open on each screen in turn (On
#     Air: two pulsing dots and a live card), then closed (the tray keeps the tuner running): the
#     difference is the window's share;
#  3. the window closed with nothing tuned;
#  4. as 2, with a second station of three 2-s clips enabled and the client tuned to it: its guide
#     row holds 22,500 programmes, a new one airs every 2 s, and the window's share should be that
#     of 2.
# The aim for 1, 2 and 4 is under 2 % of a core. BUILD_DIR chooses the build directory (default:
# build, configured RelWithDebInfo when it does not exist yet; an existing one is built as it is).
# SCENE_BACKEND=opengl or =software forces a backend as a user can (QSG_RHI_BACKEND=opengl,
# QT_QUICK_BACKEND=software), to compare with the default start.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
[ -f "$build/CMakeCache.txt" ] ||
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDARO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target ondaro >/dev/null
ondaro=$(realpath "$build/ondaro")

work=$(mktemp -d)
xvfb_pid="" trayer_pid="" app_pid="" client_pid=""
end() {
    for pid in "$client_pid" "$app_pid" "$trayer_pid" "$xvfb_pid"; do
        if [ -n "$pid" ]; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$work"
}
trap end EXIT
wait_for() { for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done; return 1; }

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
wait_for test -s "$work/display"
export DISPLAY=":$(head -n 1 "$work/display")"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS QT_QUICK_BACKEND QSG_RHI_BACKEND
export ASAN_OPTIONS=detect_leaks=0
backend="default start"
case "${SCENE_BACKEND:-}" in
"") ;;
opengl) export QSG_RHI_BACKEND=opengl; backend="QSG_RHI_BACKEND=opengl" ;;
software) export QT_QUICK_BACKEND=software; backend="QT_QUICK_BACKEND=software" ;;
*) echo "SCENE_BACKEND is opengl or software" >&2; exit 2 ;;
esac
trayer --edge top --align right --widthtype request --height 24 --SetDockType true >/dev/null 2>&1 &
trayer_pid=$!
wait_for xdotool search --classname trayer >/dev/null

# A free port: other runs on the machine may hold a fixed one.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
media="$work/media"
mkdir -p "$media/Short"
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440 \
    -t 120 -c:v libx264 -preset veryfast -c:a aac -shortest "$media/clip.mp4"
for n in 1 2 3; do
    ffmpeg -nostdin -v error -f lavfi -i "testsrc=size=640x360:rate=25" -f lavfi -i "sine=frequency=$((300 * n))" \
        -t 2 -c:v libx264 -preset veryfast -c:a aac -shortest "$media/Short/Sting $n.mp4"
done
"$ondaro" --headless --data-dir "$work/data" --port $port >/dev/null 2>&1 &
app_pid=$!
wait_for curl -sf "http://127.0.0.1:$port/discover.json" -o /dev/null
kill "$app_pid"; wait "$app_pid" || true; app_pid=""
sqlite3 "$work/data/db.sqlite" \
    "INSERT INTO mediaFolder(bookmarkData, displayPath, isStale) VALUES (CAST('$media' AS BLOB), '$media', 0)"
"$ondaro" --headless --data-dir "$work/data" --port $port >/dev/null 2>&1 &
app_pid=$!
probed() { [ "$(sqlite3 "$work/data/db.sqlite" "SELECT count(*) FROM mediaItem WHERE probeStatus = 'ok'")" = 4 ]; }
wait_for probed
kill "$app_pid"; wait "$app_pid" || true; app_pid=""
sqlite3 "$work/data/db.sqlite" \
    "INSERT INTO station(guideNumber, name, orderingMode, shuffleSeed, anchorDate, padToHalfHour,
                         alwaysTranscode, isEnabled, isSmart)
     VALUES ('100', 'Bench', 'ordered', 1, strftime('%Y-%m-%d %H:%M:%f', 'now'), 0, 0, 1, 0),
            ('101', 'Stings', 'ordered', 1, strftime('%Y-%m-%d %H:%M:%f', 'now'), 0, 0, 0, 0);
     INSERT INTO stationItem(stationId, mediaItemId, sortOrder)
         SELECT 1, id, 0 FROM mediaItem WHERE relativePath = 'clip.mp4';
     INSERT INTO stationItem(stationId, mediaItemId, sortOrder)
         SELECT 2, id, id FROM mediaItem WHERE relativePath LIKE 'Short/%';"

ticks() { awk '{print $14 + $15}' "/proc/$app_pid/stat"; }
# The main thread's: it runs the window (the scene is drawn there too) and the model's changes.
gui_ticks() { awk '{print $14 + $15}' "/proc/$app_pid/task/$app_pid/stat"; }
rss() { awk '/^VmRSS/ {printf "%d MB", $2 / 1024}' "/proc/$app_pid/status"; }
# $2: the ticks read just before the screen was chosen, to show what coming on screen cost.
measure() {
    local start=${2:-} before after gui_before gui_after
    sleep 3
    before=$(ticks)
    gui_before=$(gui_ticks)
    sleep 10
    after=$(ticks)
    gui_after=$(gui_ticks)
    printf '%-52s %4d ticks / 10 s = %5.1f %% of a core (main thread %5.1f %%), %s%s\n' "$1" \
        $((after - before)) "$(echo "$((after - before)) / 10" | bc -l)" \
        "$(echo "$((gui_after - gui_before)) / 10" | bc -l)" "$(rss)" \
        "${start:+, $((before - start)) ticks in the 3 s it came on screen}"
}
close_window() { python3 tests/shell/close_window.py "$1"; }
main_window() { xdotool search --onlyvisible --name '^Ondaro$' 2>/dev/null | head -n 1; }
# The sidebar's entries at the window's default size, and a resting place for the pointer.
screens=("On Air:94" "Guide:124" "Sources:190" "Stations:220" "Tuner:287")
each_screen() {
    local entry start
    for entry in "${screens[@]}"; do
        start=$(ticks)
        xdotool mousemove --window "$window" 60 "${entry#*:}" click 1 mousemove --window "$window" 600 700
        measure "$1, ${entry%%:*}" "$start"
    done
    xdotool mousemove --window "$window" 60 94 click 1 mousemove --window "$window" 600 700
}
open_window() {
    "$ondaro" --data-dir "$work/data" --port $port >>"$work/window.log" 2>&1 &
    app_pid=$!
    wait_for main_window >/dev/null
    sleep 5
    window=$(main_window)
}
quit_app() { kill "$app_pid"; wait "$app_pid" || true; app_pid=""; }
tune() {
    curl -s -o /dev/null "http://127.0.0.1:$port/auto/v$1" &
    client_pid=$!
    sleep 5
}
untune() { kill "$client_pid"; wait "$client_pid" 2>/dev/null || true; client_pid=""; }

open_window
drawn=$(grep -o "Drawing the windows with the software renderer[^(]*" "$work/window.log" || true)
echo "== window CPU ($build/ondaro, $backend, Xvfb): ${drawn:-no backend chosen by the application}"
each_screen "idle"
tune 100
each_screen "one client tuned"
close_window "$window"
wait_for sh -c "! xdotool search --onlyvisible --name '^Ondaro$' >/dev/null 2>&1"
measure "one client tuned, window closed"
untune
measure "window closed, nothing tuned"
quit_app

sqlite3 "$work/data/db.sqlite" "UPDATE station SET isEnabled = 1 WHERE guideNumber = '101'"
open_window
tune 101
each_screen "2-s station enabled, one client on it"
close_window "$window"
wait_for sh -c "! xdotool search --onlyvisible --name '^Ondaro$' >/dev/null 2>&1"
measure "2-s station enabled, one client on it, window closed"
untune
quit_app
