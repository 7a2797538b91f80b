#!/usr/bin/env bash
# The live guide in the real window: under a private Xvfb (no tray host, so the window mode), a
# library of three stations shows on the Guide screen with the timeline opened at now; a click on
# the grid gives it the keys, ↓ and ↑ move the selected channel on the rail, → picks the next
# programme in the card and Return brings back what airs. What the window shows is read from its
# pixels (xwd), at places the layout fixes.
set -euo pipefail
ondaro=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/ondaro-guide-XXXXXX")
xvfb_pid="" app_pid=""

end() {
    for pid in "$app_pid" "$xvfb_pid"; do
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill -TERM "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$work"
}
trap end EXIT

fail() {
    echo "FAIL: $*" >&2
    for log in "$work"/*.log; do
        [ -f "$log" ] && { echo "--- $log" >&2; tail -n 40 "$log" >&2; }
    done
    exit 1
}

limit=60
until_true() {
    local deadline=$((SECONDS + limit))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.2
    done
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
serves_discovery() { curl -sf --max-time 2 "http://127.0.0.1:$1/discover.json" >/dev/null; }

start_app() {
    local name=$1; shift
    local port
    port=$(free_port)
    "$ondaro" --data-dir "$work/data" --port "$port" "$@" >"$work/$name.log" 2>&1 &
    app_pid=$!
    until_true serves_discovery "$port" || fail "$name: never served /discover.json on $port"
}

stop_app() {
    kill -TERM "$app_pid"
    local deadline=$((SECONDS + 20)) status=0
    while kill -0 "$app_pid" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || fail "$1: still running 20 s after SIGTERM"
        sleep 0.1
    done
    wait "$app_pid" || status=$?
    app_pid=""
    [ "$status" -eq 0 ] || fail "$1: exited with status $status"
}

# Reads an xwd dump: `pixel FILE X Y` prints RRGGBB; `first FILE X Y0 Y1 RRGGBB` the first row of
# that colour in a column; `region FILE X0 Y0 X1 Y1` a digest of the rectangle's pixels.
cat >"$work/xwd.py" <<'EOF'
import hashlib, struct, sys
data = open(sys.argv[2], "rb").read()
h = struct.unpack(">25I", data[:100])
header_size, width, height, byte_order, bpp, bpl, ncolors = h[0], h[4], h[5], h[7], h[11], h[12], h[19]
if bpp != 32:
    sys.exit("unexpected %d bits per pixel" % bpp)
start = header_size + ncolors * 12
def pixel(x, y):
    at = start + y * bpl + x * 4
    b = data[at:at + 4]
    value = int.from_bytes(b, "little" if byte_order == 0 else "big")
    return "%06X" % (value & 0xFFFFFF)
if sys.argv[1] == "pixel":
    print(pixel(int(sys.argv[3]), int(sys.argv[4])))
elif sys.argv[1] == "first":
    # `first FILE X Y0 Y1 RRGGBB`: the first y in [Y0, Y1] whose pixel at X has that colour.
    x, y0, y1 = map(int, sys.argv[3:6])
    found = [y for y in range(y0, y1 + 1) if pixel(x, y) == sys.argv[6].upper()]
    if not found:
        sys.exit(1)
    print(found[0])
else:
    x0, y0, x1, y1 = map(int, sys.argv[3:7])
    digest = hashlib.md5()
    for y in range(y0, y1):
        for x in range(x0, x1):
            digest.update(pixel(x, y).encode())
    print(digest.hexdigest())
EOF

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
until_true test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$work/display")"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS
export QT_QUICK_BACKEND=software

# Three 25-minute clips, scanned by a headless run, then three stations that play them.
mkdir -p "$work/media"
for n in 1 2 3; do
    ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=64x48:rate=1" -t 1500 -c:v mpeg4 \
        "$work/media/clip$n.mp4" || fail "could not make clip $n"
done
start_app first --headless
stop_app "first run"
sqlite3 "$work/data/db.sqlite" \
    "INSERT INTO mediaFolder(bookmarkData, displayPath, isStale) VALUES (CAST('$work/media' AS BLOB), '$work/media', 0)"
start_app scan --headless
probed() { [ "$(sqlite3 "$work/data/db.sqlite" "SELECT count(*) FROM mediaItem WHERE probeStatus = 'ok'")" = 3 ]; }
until_true probed || fail "the clips were never scanned"
stop_app "scan run"
for n in 1 2 3; do
    sqlite3 "$work/data/db.sqlite" \
        "INSERT INTO station(guideNumber, name, orderingMode, shuffleSeed, anchorDate, padToHalfHour,
                             alwaysTranscode, isEnabled, isSmart)
         VALUES ('10$n', 'Station $n', 'ordered', 1, strftime('%Y-%m-%d %H:%M:%f', 'now', '-$((n * 7)) minutes'), 0, 0, 1, 0);
         INSERT INTO stationItem(stationId, mediaItemId, sortOrder) SELECT $n, id, id FROM mediaItem;"
done
# Dark, whatever the desktop prefers: the colours below are the dark palette's.
sqlite3 "$work/data/db.sqlite" \
    "INSERT OR REPLACE INTO setting(key, value) VALUES ('appearanceMode', 'dark')"

start_app window
grep -q "Starting with a window" "$work/window.log" || fail "did not start with a window"
until_true xdotool search --onlyvisible --name '^Ondaro$' >/dev/null || fail "the main window never mapped"
window=$(xdotool search --onlyvisible --name '^Ondaro$' | head -n 1)

shot() { xwd -silent -id "$window" >"$work/shot.xwd"; }
pixel() { shot; python3 "$work/xwd.py" pixel "$work/shot.xwd" "$1" "$2"; }
region() { shot; python3 "$work/xwd.py" region "$work/shot.xwd" "$@"; }
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }
# Keys go where the keyboard focus is: the window, focused without a window manager.
key() {
    xdotool windowfocus --sync "$window"
    xdotool key "$1"
}

# The layout (dark): the sidebar is 214 wide; the guide's body starts 22 right of
# it, below the 52-high header and 16 of padding; the grid card stands below the 232-high card,
# 14 of spacing, the caption line and 8 more. Rail rows are 48 high below the 26-high ruler.
rail_x=237
card="141619"
sidebar="0C0C0E"
red="FF453A"

grid_top() {
    # The first rail row's top: the first line, scanning down the rail, in the card's colour
    # (the first channel is selected by default). Until it shows, the sidebar's Guide item is
    # clicked again: the first click may come before the window takes input.
    click 100 123
    sleep 0.5
    shot
    row0=$(python3 "$work/xwd.py" first "$work/shot.xwd" $((rail_x + 80)) 320 380 "$card")
}
row0=""
# A loaded machine takes a while to start the sanitized binary's window and build its guide.
limit=150 until_true grid_top || fail "the guide never showed its first channel selected"
row_colour() { pixel $((rail_x + 80)) $((row0 + 48 * $1 + 4)); }
selected_row() { [ "$(row_colour "$1")" = "$card" ] && [ "$(row_colour "$2")" = "$sidebar" ]; }

# The timeline opened at now: the red line within a pixel of 30 minutes after the window's start
# (4.6 per minute; now stands left of the 30 % mark, so the timeline is at its start).
now_x=$((rail_x + 124 + 138))
on_line=0
for x in $((now_x - 1)) "$now_x" $((now_x + 1)); do
    [ "$(pixel "$x" $((row0 + 2)))" = "$red" ] && on_line=1
done
[ "$on_line" = 1 ] || fail "no now line at x=$now_x"

# A click on the rail gives the grid the keys; ↓ ↑ move the channel.
click $((rail_x + 60)) $((row0 + 24))
key Down
until_true selected_row 1 0 || fail "↓ did not select the second channel ($(row_colour 0) $(row_colour 1))"
key Down
until_true selected_row 2 1 || fail "↓ did not select the third channel"
key Up
until_true selected_row 1 2 || fail "↑ did not go back to the second channel"

# → picks the next programme (the card's title changes), Return goes back to what airs.
title() { region 254 100 700 140; }
airing=$(title)
key Right
changed() { [ "$(title)" != "$airing" ]; }
until_true changed || fail "→ did not change the card"
key Return
back() { [ "$(title)" = "$airing" ]; }
until_true back || fail "Return did not go back to what airs"
selected_row 1 0 || fail "the keys moved the channel away"

stop_app "window run"
echo "ok"
