#!/usr/bin/env bash
# The real binary with a display: a database refused at start is logged and the window still opens.
# Under a private Xvfb with trayer as the tray host it shows its
# tray icon (in the panel's colour once the tray publishes it), the appearance toggle takes a click
# while its tooltip shows, Ctrl+, opens the
# settings from the main window and the panel, a click on the icon maps the panel, and SIGTERM ends
# it promptly with status 0.
# Without a display, and with --headless, it serves /discover.json instead.
set -euo pipefail
ondaro=$1
source "$(dirname "$0")/window_test_helpers.sh" window

# Runs the command line given (the binary and its first arguments), waits for it to serve, then
# ends it with SIGTERM and expects status 0 within 20 s.
check_headless() {
    local name=$1; shift
    local port
    port=$(free_port)
    "$@" --data-dir "$work/data-$name" --port "$port" >"$work/$name.log" 2>&1 &
    app_pid=$!
    until_true serves_discovery "$port" || fail "$name: never served /discover.json on $port"
    grep -q "Starting headless" "$work/$name.log" || fail "$name: did not run headless"
    stop_app "$name"
}

start_xvfb

# A database refused at start: the window opens all the same, the log says why and what to do,
# and the file is left as it was.
mkdir -p "$work/data-refused"
head -c 8192 /dev/urandom >"$work/data-refused/db.sqlite"
cp "$work/data-refused/db.sqlite" "$work/refused-before.sqlite"
"$ondaro" --data-dir "$work/data-refused" --port "$(free_port)" >"$work/refused.log" 2>&1 &
app_pid=$!
until_true xdotool search --onlyvisible --name '^Ondaro$' >/dev/null || fail "no window over a refused database"
refusal="Could not open the Ondaro database: $work/data-refused/db.sqlite: the file is not a database"
logged() { grep -qF "$refusal" "$work/refused.log" && grep -qF "Restore it from a backup" "$work/refused.log"; }
until_true logged || fail "the window run did not log the refusal"
stop_app "refused run"
cmp -s "$work/data-refused/db.sqlite" "$work/refused-before.sqlite" || fail "the refused file changed"
beside=("$work/data-refused"/db.sqlite*)
[ "${#beside[@]}" = 1 ] || fail "the refusal left files beside the database: ${beside[*]}"

trayer --edge top --align right --widthtype request --height 24 --SetDockType true >"$work/trayer.log" 2>&1 &
also_end+=($!)
until_true xdotool search --classname trayer >/dev/null 2>&1 || fail "trayer did not map its window"

# A library with one item that only ffmpeg plays (MPEG-2 video), in a database made by a first,
# headless run.
mkdir -p "$work/media"
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440 \
    -t 30 -c:v mpeg2video -c:a aac -shortest "$work/media/mpeg2.mkv" || fail "could not make the clip"
port=$(free_port)
"$ondaro" --headless --data-dir "$work/data-window" --port "$port" >"$work/first.log" 2>&1 &
app_pid=$!
until_true serves_discovery "$port" || fail "the first run never served /discover.json on $port"
stop_app "first run"
sqlite3 "$work/data-window/db.sqlite" \
    "INSERT INTO mediaFolder(bookmarkData, displayPath, isStale) VALUES (CAST('$work/media' AS BLOB), '$work/media', 0)"

port=$(free_port)
"$ondaro" --data-dir "$work/data-window" --port "$port" >"$work/window.log" 2>&1 &
app_pid=$!
until_true serves_discovery "$port" || fail "window run never served /discover.json on $port"
grep -q "Starting with a window" "$work/window.log" || fail "did not start with a window"
probed() { [ "$(sqlite3 "$work/data-window/db.sqlite" "SELECT count(*) FROM mediaItem WHERE probeStatus = 'ok'")" = 1 ]; }
until_true probed || fail "the clip was never scanned"
sqlite3 "$work/data-window/db.sqlite" \
    "INSERT INTO station(guideNumber, name, orderingMode, shuffleSeed, anchorDate, padToHalfHour,
                         alwaysTranscode, isEnabled, isSmart)
     VALUES ('100', 'Test', 'ordered', 1, strftime('%Y-%m-%d %H:%M:%f', 'now'), 0, 0, 1, 0);
     INSERT INTO stationItem(stationId, mediaItemId, sortOrder) SELECT 1, id, 0 FROM mediaItem;"

icon=""
until_true tray_icon || fail "no tray icon was embedded"

# A tray that publishes its panel colours has the icon drawn in its foreground colour (here a
# pure blue), as soon as it says so.
tray_owner=$(python3 - <<'PY'
import ctypes
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XGetSelectionOwner.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
display = x.XOpenDisplay(None)
print(x.XGetSelectionOwner(display, x.XInternAtom(display, b"_NET_SYSTEM_TRAY_S0", 0)))
PY
)
[ "$tray_owner" != 0 ] || fail "trayer owns no tray selection"
xprop -id "$tray_owner" -f _NET_SYSTEM_TRAY_COLORS 32c \
    -set _NET_SYSTEM_TRAY_COLORS "0,0,65535,65535,0,0,65535,65535,0,0,65535,0"
blue_pixels() {
    local geometry
    geometry=$(xwininfo -id "$icon" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
        /^ +Width:/ {w=$2} /^ +Height:/ {h=$2} END {print w "x" h " " x "," y}')
    ffmpeg -v error -f x11grab -video_size "${geometry% *}" -i "$DISPLAY+${geometry#* }" -frames:v 1 \
        -f rawvideo -pix_fmt rgb24 - 2>/dev/null |
        python3 -c 'import sys; d = sys.stdin.buffer.read(); print(sum(1 for i in range(0, len(d) - 2, 3) if d[i] < 40 and d[i + 1] < 40 and d[i + 2] > 200))'
}
icon_is_blue() { [ "$(blue_pixels)" -gt 10 ]; }
until_true icon_is_blue || fail "the tray icon did not take the panel's colour"
until_true xdotool search --onlyvisible --name '^Ondaro$' >/dev/null || fail "the main window never mapped"

# The appearance toggle at the right end of the On Air header takes a click while its tooltip
# shows: "System" steps to "Light", which is stored.
main=$(xdotool search --onlyvisible --name '^Ondaro$' | head -n 1)
eval "$(xdotool getwindowgeometry --shell "$main")"
appearance() { sqlite3 "$work/data-window/db.sqlite" "SELECT value FROM setting WHERE key = 'appearanceMode'"; }
[ "$(appearance)" != light ] || fail "the appearance was light before the click"
xdotool mousemove --window "$main" $((WIDTH - 33)) 26
sleep 1.5
xdotool click 1
is_light() { [ "$(appearance)" = light ]; }
until_true is_light || fail "the toggle's click did not reach it while its tooltip showed"
xdotool mousemove --window "$main" $((WIDTH / 2)) $((HEIGHT / 2))

# Ctrl+, opens the settings window from the main window (there is no window manager here).
settings_shown() { xdotool search --onlyvisible --name '^General$' >/dev/null 2>&1; }
settings_gone() { ! settings_shown; }
settings_shown && fail "the settings showed before Ctrl+,"
xdotool windowfocus --sync "$main" key ctrl+comma
until_true settings_shown || fail "Ctrl+, in the main window did not open the settings"
close_window "$(xdotool search --onlyvisible --name '^General$' | head -n 1)"
until_true settings_gone || fail "the settings window did not close"

panel_shown() { xdotool search --onlyvisible --name '^ZU Vizuv$' >/dev/null 2>&1; }
panel_shown && fail "the panel showed before the click"
xdotool mousemove --window "$icon" 4 4 click 1
until_true panel_shown || fail "clicking the tray icon did not map the panel"
panel=$(xdotool search --onlyvisible --name '^ZU Vizuv$' | head -n 1)
width=$(xwininfo -id "$panel" | awk '/^ +Width:/ {print $2}')
[ "$width" = 260 ] || fail "the panel is $width wide"

# Ctrl+, in the tray panel opens the settings window and puts the panel away.
xdotool windowfocus --sync "$panel" key ctrl+comma
until_true settings_shown || fail "Ctrl+, in the tray panel did not open the settings"
panel_gone() { ! panel_shown; }
until_true panel_gone || fail "the panel stayed up over the settings"

# Quitting while a client watches the ffmpeg item: the child ends with the application.
curl -s --max-time 60 -o /dev/null "http://127.0.0.1:$port/auto/v100" &
client_pid=$!
ffmpeg_child() { child=$(pgrep -P "$app_pid" -x ffmpeg | head -n 1); [ -n "$child" ]; }
child=""
until_true ffmpeg_child || fail "the tune started no ffmpeg"
stop_app "window run"
kill -0 "$child" 2>/dev/null && fail "ffmpeg $child outlived the application"
wait "$client_pid" 2>/dev/null || true

# No display at all, and --headless where one exists: the tuner alone.
check_headless nodisplay env -u DISPLAY -u WAYLAND_DISPLAY "$ondaro"
check_headless flag "$ondaro" --headless
echo "ok"
