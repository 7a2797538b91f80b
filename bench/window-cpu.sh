#!/usr/bin/env bash
# CPU of the real window under a private Xvfb (whose OpenGL is Mesa's llvmpipe, on the CPU) with
# trayer as the tray host, started as a user's desktop starts it: no scene graph backend named in
# the environment, so the application chooses. In clock ticks (1/100 s) over 10 s and as a share
# of one core:
#  1. the window open on each screen in turn, idle (On Air: its BROADCASTING dot pulses and its
#     header clock ticks);
#  2. one client tuned to a station, the window open on each screen in turn (On Air: two pulsing
#     dots and a live card), then closed (the tray keeps the tuner running): the difference is the
#     window's share;
#  3. the window closed with nothing tuned.
# The aim for 1 and 2 is under 2 % of a core. BUILD_DIR chooses the build directory (default:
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
mkdir -p "$media"
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440 \
    -t 120 -c:v libx264 -preset veryfast -c:a aac -shortest "$media/clip.mp4"
"$ondaro" --headless --data-dir "$work/data" --port $port >/dev/null 2>&1 &
app_pid=$!
wait_for curl -sf "http://127.0.0.1:$port/discover.json" -o /dev/null
kill "$app_pid"; wait "$app_pid" || true; app_pid=""
sqlite3 "$work/data/db.sqlite" \
    "INSERT INTO mediaFolder(bookmarkData, displayPath, isStale) VALUES (CAST('$media' AS BLOB), '$media', 0)"
"$ondaro" --headless --data-dir "$work/data" --port $port >/dev/null 2>&1 &
app_pid=$!
probed() { [ "$(sqlite3 "$work/data/db.sqlite" "SELECT count(*) FROM mediaItem WHERE probeStatus = 'ok'")" = 1 ]; }
wait_for probed
kill "$app_pid"; wait "$app_pid" || true; app_pid=""
sqlite3 "$work/data/db.sqlite" \
    "INSERT INTO station(guideNumber, name, orderingMode, shuffleSeed, anchorDate, padToHalfHour,
                         alwaysTranscode, isEnabled, isSmart)
     VALUES ('100', 'Bench', 'ordered', 1, strftime('%Y-%m-%d %H:%M:%f', 'now'), 0, 0, 1, 0);
     INSERT INTO stationItem(stationId, mediaItemId, sortOrder) SELECT 1, id, 0 FROM mediaItem;"

"$ondaro" --data-dir "$work/data" --port $port >"$work/window.log" 2>&1 &
app_pid=$!
main_window() { xdotool search --onlyvisible --name '^Ondaro$' 2>/dev/null | head -n 1; }
wait_for main_window >/dev/null
sleep 5

ticks() { awk '{print $14 + $15}' "/proc/$app_pid/stat"; }
measure() {
    sleep 3
    local before after
    before=$(ticks)
    sleep 10
    after=$(ticks)
    printf '%-52s %4d ticks / 10 s = %5.1f %% of a core\n' "$1" $((after - before)) \
        "$(echo "$((after - before)) / 10" | bc -l)"
}
close_window() { python3 tests/shell/close_window.py "$1"; }
# The sidebar's entries at the window's default size, and a resting place for the pointer.
screens=("On Air:94" "Guide:124" "Sources:190" "Stations:220" "Tuner:287")
each_screen() {
    local entry
    for entry in "${screens[@]}"; do
        xdotool mousemove --window "$window" 60 "${entry#*:}" click 1 mousemove --window "$window" 600 700
        measure "$1, ${entry%%:*}"
    done
    xdotool mousemove --window "$window" 60 94 click 1 mousemove --window "$window" 600 700
}

drawn=$(grep -o "Drawing the windows with the software renderer[^(]*" "$work/window.log" || true)
echo "== window CPU ($build/ondaro, $backend, Xvfb): ${drawn:-no backend chosen by the application}"
window=$(main_window)
each_screen "idle"
curl -s -o /dev/null "http://127.0.0.1:$port/auto/v100" &
client_pid=$!
sleep 5
each_screen "one client tuned"
close_window "$window"
wait_for sh -c "! xdotool search --onlyvisible --name '^Ondaro$' >/dev/null 2>&1"
measure "one client tuned, window closed"
kill "$client_pid"; wait "$client_pid" 2>/dev/null || true; client_pid=""
measure "window closed, nothing tuned"
