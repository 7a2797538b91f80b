#!/usr/bin/env bash
# Stations in the real window: under a private Xvfb (no tray host, so the window mode), a station
# is made with New Station, filled from the media picker (typed into, a film picked, added with
# Return), and an entry is removed through its context menu after the confirmation. What each
# step did is read back from the database.
set -euo pipefail
ondaro=$1
source "$(dirname "$0")/window_test_helpers.sh" stations
limit=60 poll=0.2
start_xvfb

# A film and an episode, scanned by a headless run.
mkdir -p "$work/media"
for name in "Harbour (1979)" "Night Shift S01E01"; do
    ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=64x48:rate=1" -t 60 -c:v mpeg4 \
        "$work/media/$name.mp4" || fail "could not make $name"
done
start_app first --headless
stop_app "first run"
sqlite3 "$work/data/db.sqlite" \
    "INSERT INTO mediaFolder(bookmarkData, displayPath, isStale) VALUES (CAST('$work/media' AS BLOB), '$work/media', 0)"
start_app scan --headless
probed() { [ "$(sqlite3 "$work/data/db.sqlite" "SELECT count(*) FROM mediaItem WHERE probeStatus = 'ok'")" = 2 ]; }
until_true probed || fail "the clips were never scanned"
stop_app "scan run"

query() { sqlite3 "$work/data/db.sqlite" "$1"; }
count_is() { [ "$(query "$1")" = "$2" ]; }

start_app window
until_true xdotool search --onlyvisible --name '^Ondaro$' >/dev/null || fail "the main window never mapped"
window=$(xdotool search --onlyvisible --name '^Ondaro$' | head -n 1)
eval "$(xdotool getwindowgeometry --shell "$window")"
click() { xdotool mousemove --window "$window" "$1" "$2" click "${3:-1}"; }
key() {
    xdotool windowfocus --sync "$window"
    xdotool key "$@"
}

# The layout: the sidebar is 214 wide with Stations at y 221; the header's New Station button
# ends 20 + 16 + 10 + 15 + 10 right of the window's edge; the workbench's Add Media… button ends
# 296 + 16 from it; the station column is 176 wide and the first row 44 high below 52 + 66 + 40
# and the bulk bar's 32.
made() { [ "$(query "SELECT count(*) FROM station")" -ge 1 ]; }
stations_shown() {
    click 100 221
    sleep 0.5
    click $((WIDTH - 125)) 26
    limit=5 until_true made
}
# The first clicks may come before the window takes input.
limit=150 until_true stations_shown || fail "New Station made no station"
[ "$(query "SELECT name FROM station ORDER BY id LIMIT 1")" = "Channel 1" ] || fail "the station is not named Channel 1"

# The picker: a sheet up to 760 × 640, centred; its tabs at its top left, its first row below
# the 48-high top bar.
sheet_w=$((WIDTH - 40 < 760 ? WIDTH - 40 : 760))
sheet_h=$((HEIGHT - 40 < 640 ? HEIGHT - 40 : 640))
sheet_x=$(((WIDTH - sheet_w) / 2))
sheet_y=$(((HEIGHT - sheet_h) / 2))
sleep 1
click $((WIDTH - 296 - 16 - 45)) 85
sleep 1.5
xdotool type --delay 80 "harbour"
sleep 1
click $((sheet_x + 102)) $((sheet_y + 24))
sleep 0.5
click $((sheet_x + 300)) $((sheet_y + 48 + 20))
sleep 0.5
key Return
added() { count_is "SELECT count(*) FROM stationItem" 1; }
until_true added || fail "Return did not add the picked film"
[ "$(query "SELECT title FROM mediaItem JOIN stationItem ON stationItem.mediaItemId = mediaItem.id")" = "Harbour" ] \
    || fail "the wrong item was added"

# The row's context menu, then the confirmation: nothing goes before "Remove".
row_y=$((52 + 66 + 40 + 32 + 22))
sleep 1
click $((214 + 176 + 200)) "$row_y" 3
sleep 0.8
click $((214 + 176 + 200 + 60)) $((row_y + 17))
sleep 0.8
count_is "SELECT count(*) FROM stationItem" 1 || fail "the entry went before the confirmation"
click $((WIDTH / 2 + 136)) $((HEIGHT / 2 + 28))
removed() { count_is "SELECT count(*) FROM stationItem" 0; }
until_true removed || fail "the confirmation did not remove the entry"

stop_app "window run"
echo "ok"
