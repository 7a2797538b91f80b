#!/usr/bin/env bash
# The station settings pane in a real window under a private Xvfb: "Choose…" opens the real file
# dialog; Cancel stores nothing; a picture chosen in it and accepted with "Use as Logo" becomes the
# station's logo, and the pane's well shows it after the reload.
# Usage: station_pane_window_test.sh PANE_WINDOW_BINARY ONDARO_BINARY
set -euo pipefail
pane=$(realpath "$1")
ondaro=$(realpath "$2")
source "$(dirname "$0")/window_test_helpers.sh" pane

# A database made by a headless run, with one station.
port=$(free_port)
ASAN_OPTIONS=detect_leaks=0 "$ondaro" --headless --data-dir "$work/data" --port "$port" >"$work/first.log" 2>&1 &
app_pid=$!
until_true serves_discovery "$port" || fail "the first run never served /discover.json on $port"
kill -TERM "$app_pid"
wait "$app_pid" || fail "the first run did not end cleanly"
app_pid=""
sqlite3 "$work/data/db.sqlite" \
    "INSERT INTO station(guideNumber, name, orderingMode, shuffleSeed, anchorDate, padToHalfHour,
                         alwaysTranscode, isEnabled, isSmart)
     VALUES ('100', 'Test', 'ordered', 1, strftime('%Y-%m-%d %H:%M:%f', 'now'), 0, 0, 1, 0);"
mkdir -p "$work/pictures"
ffmpeg -nostdin -v error -f lavfi -i color=c=red:s=640x360 -frames:v 1 "$work/pictures/logo.png" ||
    fail "could not make the picture"

start_xvfb

# The dialog opens in the folder the pane was started in: the one holding the picture.
(cd "$work/pictures" && exec "$pane" "$work/data" 1) >"$work/pane.out" 2>"$work/pane.log" &
app_pid=$!
until_true grep -q '^CHOOSE ' "$work/pane.out" || fail "the pane never drew its Choose… button"
read -r _ choose_x choose_y < <(grep '^CHOOSE ' "$work/pane.out")

logo() { sqlite3 "$work/data/db.sqlite" "SELECT ifnull(logoPath, '') FROM station WHERE id = 1"; }
# The dialog is drawn inside the 900 × 700 window, centred: its one file is the first row of the
# list, and its buttons sit at its foot.
file_x=232 file_y=260 accept_x=597 accept_y=526 cancel_x=688 cancel_y=526
dialog_shows_the_picture() {
    # The list row's tint, where the picture's name is.
    local pixel
    xwd -silent -root >"$work/root.xwd" 2>/dev/null || return 1
    pixel=$(xwd_read pixel "$work/root.xwd" $((file_x + 150)) "$file_y") || return 1
    [[ -n $pixel && $pixel != FFFFFF && $pixel != E9E9EE ]]
}

xdotool mousemove "$choose_x" "$choose_y" click 1
until_true dialog_shows_the_picture || fail "the file dialog did not open"
xdotool mousemove "$cancel_x" "$cancel_y" click 1
sleep 1
[ -z "$(logo)" ] || fail "a cancelled dialog stored a logo"

xdotool mousemove "$choose_x" "$choose_y" click 1
until_true dialog_shows_the_picture || fail "the file dialog did not open again"
xdotool mousemove "$file_x" "$file_y" click 1
sleep 0.5
xdotool mousemove "$accept_x" "$accept_y" click 1
stored() { [ "$(logo)" = "station-1.png" ]; }
until_true stored || fail "the chosen picture was not stored as the logo"
logo_format=$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 \
    "$work/data/Logos/station-1.png")
[ "$logo_format" = "png,512,288" ] || fail "the logo is not a PNG of at most 512: $logo_format"
shows_face() { grep -q "FACE file://$work/data/Logos/station-1.png" "$work/pane.log"; }
until_true shows_face || fail "the pane did not show the new face"

kill -TERM "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""
echo "PASS"
