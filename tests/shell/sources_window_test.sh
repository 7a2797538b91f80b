#!/usr/bin/env bash
# The Sources screen in the real window: under a private Xvfb (no tray host, so the window mode) the
# folder chooser (Qt Quick Dialogs' FolderDialog, which needs the folder list model installed)
# really opens from "Add Folder…", and the folder picked in it is added and scanned. After the
# folder has moved, "Reconnect…" and the chooser point the same folder at its new place: the
# items keep their ids and the station that plays them plays them. The window is read from its
# pixels (xwd) and the database with sqlite3.
set -euo pipefail
ondaro=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/ondaro-sources-XXXXXX")
xvfb_pid="" app_pid=""

end() {
    for pid in "$app_pid" "$xvfb_pid"; do
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill -TERM "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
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

# `start_app NAME FOLDER ARGS…`: the chooser opens in the working directory, FOLDER.
start_app() {
    local name=$1 folder=$2; shift 2
    port=$(free_port)
    (cd "$folder" && exec "$ondaro" --data-dir "$work/data" --port "$port" "$@") >"$work/$name.log" 2>&1 &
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

mkdir -p "$work/media/Films"
for n in 1 2; do
    ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=160x120:rate=5" -t 600 -c:v mpeg4 \
        "$work/media/Films/Clip $n (200$n).mp4" || fail "could not make clip $n"
done
# Dark, whatever the desktop prefers: the colours below are the dark palette's.
start_app first "$work" --headless
stop_app "first run"
sqlite3 "$work/data/db.sqlite" "INSERT OR REPLACE INTO setting(key, value) VALUES ('appearanceMode', 'dark')"

window=""
open_window() {
    grep -q "Starting with a window" "$work/$1.log" || fail "$1: did not start with a window"
    until_true xdotool search --onlyvisible --name '^Ondaro$' >/dev/null || fail "$1: the main window never mapped"
    window=$(xdotool search --onlyvisible --name '^Ondaro$' | head -n 1)
    local size
    size=$(xwininfo -id "$window" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }')
    [ "$size" = 1180x720 ] || fail "$1: the window is $size, the places below are for 1180x720"
}
shot() { xwd -silent -id "$window" >"$work/shot.xwd"; }
pixel() { shot; python3 "$work/xwd.py" pixel "$work/shot.xwd" "$1" "$2"; }
region() { shot; python3 "$work/xwd.py" region "$work/shot.xwd" "$@"; }
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }
query() { sqlite3 "$work/data/db.sqlite" "$1"; }

# The layout at 1180x720 (dark): the sidebar's Sources entry; the empty state's "Add Folder…" in
# the middle of the detail area; the chooser is a dialog in the middle of the window whose rows
# are 40 high from y 252 and whose "Add" stands at its foot; the first folder row's button.
canvas="0A0A0B"
sources_entry="67 191"
add_folder="623 403"
chooser_spot="590 480"
add_button="750 540"
chooser_row() { echo "400 $((272 + 40 * $1))"; }
row_button="1069 213"

start_app window "$work/media"
open_window window
# shellcheck disable=SC2086
click $sources_entry
on_canvas() { [ "$(pixel ${chooser_spot% *} ${chooser_spot#* })" = "$canvas" ]; }
until_true on_canvas || fail "the Sources screen did not show its empty state"
# shellcheck disable=SC2086
click $add_folder
chooser_open() { ! on_canvas; }
until_true chooser_open || fail "the folder chooser never opened"

# The chooser opens in the working directory: its one row is Films.
# shellcheck disable=SC2086
click $(chooser_row 0)
# shellcheck disable=SC2086
click $add_button
scanned() { [ "$(query "SELECT count(*) FROM mediaItem")" = 2 ]; }
until_true scanned || fail "the chosen folder was not added and scanned ($(query "SELECT displayPath FROM mediaFolder"))"
[ "$(query "SELECT displayPath FROM mediaFolder")" = "$(realpath "$work/media/Films")" ] ||
    fail "the folder added is not the one chosen"
until_true on_canvas || fail "the chooser did not close"
ids=$(query "SELECT group_concat(id) FROM (SELECT id FROM mediaItem ORDER BY relativePath)")
stop_app "window run"

# A station of both clips; then the folder moves away and comes back under another name.
query "INSERT INTO station(guideNumber, name, orderingMode, shuffleSeed, anchorDate, padToHalfHour,
                           alwaysTranscode, isEnabled, isSmart)
       VALUES ('101', 'Films', 'ordered', 1, strftime('%Y-%m-%d %H:%M:%f', 'now'), 0, 0, 1, 0);
       INSERT INTO stationItem(stationId, mediaItemId, sortOrder) SELECT 1, id, id FROM mediaItem;"
mv "$work/media/Films" "$work/moved-films"
start_app reconnect "$work"
open_window reconnect
stale() { [ "$(query "SELECT isStale FROM mediaFolder")" = 1 ]; }
until_true stale || fail "the moved folder was not marked stale"
# shellcheck disable=SC2086
click $sources_entry
sleep 1
# shellcheck disable=SC2086
click $row_button
until_true chooser_open || fail "Reconnect… did not open the chooser"
# In $work: data, media, moved-films.
# shellcheck disable=SC2086
click $(chooser_row 2)
# shellcheck disable=SC2086
click $add_button
moved() { [ "$(query "SELECT displayPath || '|' || isStale FROM mediaFolder")" = "$(realpath "$work/moved-films")|0" ]; }
until_true moved || fail "the folder was not re-pointed ($(query "SELECT displayPath, isStale FROM mediaFolder"))"
[ "$(query "SELECT count(*) FROM mediaFolder")" = 1 ] || fail "reconnecting added a second folder"
present() { [ "$(query "SELECT count(*) FROM mediaItem WHERE missingSince IS NULL")" = 2 ]; }
until_true present || fail "the items were not found at their new place"
[ "$(query "SELECT group_concat(id) FROM (SELECT id FROM mediaItem ORDER BY relativePath)")" = "$ids" ] ||
    fail "the items changed their ids"
[ "$(query "SELECT count(*) FROM stationItem WHERE stationId = 1")" = 2 ] || fail "the station lost its items"

# The station plays its clips (160x120), not the slate.
curl -s --max-time 6 -o "$work/tune.ts" "http://127.0.0.1:$port/auto/v101" || true
# The capture ends mid-packet, which ffprobe reports; the stream is still read.
size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$work/tune.ts" 2>/dev/null | head -n 1 || true)
[ "$size" = "160,120" ] || fail "the station plays $size, not its clips"
stop_app "reconnect run"
echo "ok"
