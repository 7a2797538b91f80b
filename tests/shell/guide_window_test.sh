#!/usr/bin/env bash
# The live guide in the real window: under a private Xvfb (no tray host, so the window mode), a
# library of three stations shows on the Guide screen with the timeline opened at now; a click on
# the grid gives it the keys, ↓ and ↑ move the selected channel on the rail, → picks the next
# programme in the card and Return brings back what airs. What the window shows is read from its
# pixels (xwd), at places the layout fixes.
set -euo pipefail
ondaro=$1
source "$(dirname "$0")/window_test_helpers.sh" guide
limit=60 poll=0.2
start_xvfb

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
pixel() { shot; xwd_read pixel "$work/shot.xwd" "$1" "$2"; }
region() { shot; xwd_read region "$work/shot.xwd" "$@"; }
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
    row0=$(xwd_read first "$work/shot.xwd" $((rail_x + 80)) 320 380 "$card")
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
