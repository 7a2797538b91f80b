#!/usr/bin/env bash
# The Sources screen in the real window: under a private Xvfb (no tray host, so the window mode) the
# folder chooser (Qt Quick Dialogs' FolderDialog, which needs the folder list model installed)
# really opens from "Add Folder…", and the folder picked in it is added and scanned. After the
# folder has moved, "Reconnect…" and the chooser point the same folder at its new place: the
# items keep their ids and the station that plays them plays them. Then "Media Folder…" adds the
# folder the chooser was taken into, not the subfolder it would highlight there, and a row picked
# on purpose is readable on its highlight. The window is read from its pixels (xwd) and the
# database with sqlite3.
set -euo pipefail
ondaro=$1
source "$(dirname "$0")/window_test_helpers.sh" sources
limit=60 poll=0.2
start_xvfb

mkdir -p "$work/media/Films" "$work/shelf/Alpha" "$work/shelf/Beta"
for n in 1 2; do
    ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=160x120:rate=5" -t 600 -c:v mpeg4 \
        "$work/media/Films/Clip $n (200$n).mp4" || fail "could not make clip $n"
done
# Dark, whatever the desktop prefers: the colours below are the dark palette's.
app_folder=$work start_app first --headless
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
pixel() { shot; xwd_read pixel "$work/shot.xwd" "$1" "$2"; }
region() { shot; xwd_read region "$work/shot.xwd" "$@"; }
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
# The header's "Add Source…" and its first item, "Media Folder…".
add_source="1053 26"
media_folder="1060 52"

app_folder=$work/media start_app window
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
app_folder=$work start_app reconnect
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

# The station plays its clips (160x120), not the slate: ffprobe reads the live tune until it knows
# its pictures, however long a busy machine takes to start it.
size=$(timeout 120 ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 \
    "http://127.0.0.1:$port/auto/v101" 2>/dev/null | head -n 1 || true)
[ "$size" = "160,120" ] || fail "the station plays $size, not its clips"

# "Media Folder…": the chooser shows $work again (data, media, moved-films, shelf), in the dark
# colours of the appearance. A row clicked is highlighted, its name drawn light on the dark blue
# highlight; entering the folder highlights none of its subfolders, so "Add" adds the folder entered.
# shellcheck disable=SC2086
click $add_source
sleep 0.5
# shellcheck disable=SC2086
click $media_folder
until_true chooser_open || fail "Media Folder… did not open the chooser"
# shellcheck disable=SC2086
click $(chooser_row 3)
sleep 0.5
shot
shelf_top=$((252 + 40 * 3))
[ "$(xwd_read pixel "$work/shot.xwd" 860 $((shelf_top + 30)))" = "334962" ] || fail "the row clicked is not highlighted"
inked=$(xwd_read light "$work/shot.xwd" 330 $((shelf_top + 4)) 470 $((shelf_top + 36)))
[ "$inked" -gt 20 ] || fail "the highlighted row's name is not drawn light on its highlight ($inked light pixels)"
# The chooser is dark around the row, where it was white in the dark.
[ "$(xwd_read dark "$work/shot.xwd" 600 $((shelf_top + 60)) 860 $((shelf_top + 100)))" = $((260 * 40)) ] ||
    fail "the chooser is not dark in the dark"
# shellcheck disable=SC2046
xdotool mousemove --window "$window" $(chooser_row 3) click --repeat 2 --delay 80 1
sleep 1
# shellcheck disable=SC2086
click $add_button
shelf=$(realpath "$work/shelf")
added() { [ "$(query "SELECT count(*) FROM mediaFolder WHERE displayPath = '$shelf'")" = 1 ]; }
until_true added || fail "the folder entered was not added ($(query "SELECT group_concat(displayPath, ' ') FROM mediaFolder"))"
[ "$(query "SELECT count(*) FROM mediaFolder WHERE displayPath LIKE '$shelf/%'")" = 0 ] ||
    fail "a subfolder of the folder entered was added"
stop_app "reconnect run"
echo "ok"
