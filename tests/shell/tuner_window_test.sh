#!/usr/bin/env bash
# The Tuner screen and the settings window in the real binary, under a private Xvfb: a copy
# button puts the tuner's address on the clipboard (read back with xclip); the port given with
# --port, committed again on the screen, is stored; a port another program holds is refused, and
# logged, while the tuner keeps serving; a new port moves the tuner to it; Ctrl+, opens the
# settings window and, pressed again over the main window, raises that same window; its "Choose
# Folder…" and "Choose ffmpeg…" open their dialogs in it, and what is picked there is stored;
# closing it with a Tuner draft keeps it open.
set -euo pipefail
ondaro=$1
source "$(dirname "$0")/window_test_helpers.sh" tuner-window
start_xvfb

# An ffmpeg of its own in the folder the application runs in, for the settings window's choosers.
mkdir -p "$work/tools"
cp "$(command -v ffmpeg)" "$work/tools/ffmpeg"
tools=$(realpath "$work/tools")

# No tray host here: the window mode is used.
app_folder=$work/tools start_app app
until_true xdotool search --onlyvisible --name '^Ondaro$' >/dev/null || fail "the main window never mapped"
main=$(xdotool search --onlyvisible --name '^Ondaro$' | head -n 1)
address=$(curl -sf "http://127.0.0.1:$port/discover.json" | python3 -c 'import json, sys; print(json.load(sys.stdin)["BaseURL"])')

# The sidebar's Tuner entry, then the copy button of the connection card's first row (its
# right-hand end, at the main window's default size).
xdotool mousemove --window "$main" 60 287 click 1
sleep 1
clipboard() { xclip -o -selection clipboard 2>/dev/null || true; }
copied() { [ "$(clipboard)" = "$address" ]; }
xdotool mousemove --window "$main" 666 387 click 1
until_true copied || fail "the clipboard holds '$(clipboard)', not $address"

stored_port() { sqlite3 "$work/data/db.sqlite" "SELECT value FROM setting WHERE key = 'httpPort'"; }
commit_port() {
    xdotool mousemove --window "$main" 1108 465 click 1 key ctrl+a type "$1"
    xdotool key Return
}

# The port given with --port is not stored until it is committed on the screen: then it is.
[ "$(stored_port)" != "$port" ] || fail "the run's port was stored before it was picked"
commit_port "$port"
port_stored() { [ "$(stored_port)" = "$1" ]; }
until_true port_stored "$port" || fail "the run's port, picked again, was not stored ($(stored_port))"

# A port another program listens on is refused: the tuner goes on serving where it was, without
# a restart, and the stored port stays.
python3 -c 'import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
print(s.getsockname()[1], flush=True); time.sleep(600)' >"$work/held" &
also_end+=($!)
until_true test -s "$work/held" || fail "no port could be held"
held=$(head -n 1 "$work/held")
commit_port "$held"
sleep 2
serves_discovery "$port" || fail "the tuner stopped serving on $port after a port in use was typed"
[ "$(stored_port)" = "$port" ] || fail "a port in use was stored ($(stored_port))"
grep -q "Server failed" "$work/app.log" && fail "the server was restarted on a port in use"
refused_logged() { grep -qF "[ERROR] Port $held is already in use; the tuner stays on port $port" "$work/app.log"; }
until_true refused_logged || fail "the refused port was not logged"

# A new port committed with Return in the device grid: the tuner answers there, not on the old one.
next=$(free_port)
commit_port "$next"
until_true serves_discovery "$next" || fail "the tuner never answered on the new port $next"
serves_discovery "$port" && fail "the tuner still answers on the old port $port"

# Ctrl+, opens the settings window; again, over the main window, it raises the same one.
settings_windows() { xdotool search --onlyvisible --name '^(General|Tuner|Guide|Streaming|About)$' 2>/dev/null || true; }
settings_shown() { [ -n "$(settings_windows)" ]; }
xdotool windowfocus --sync "$main" key ctrl+comma
until_true settings_shown || fail "Ctrl+, did not open the settings window"
settings=$(settings_windows | head -n 1)
topmost() { xwininfo -root -children | grep -oE '^ +0x[0-9a-f]+ "(Ondaro|General)"' | head -n 1 | awk '{print $2}'; }
main_on_top() { [ "$(topmost)" = '"Ondaro"' ]; }
# Raised again until it stays there: the settings window, shown a moment ago, may still be on its
# way up on a busy machine.
raise_main() {
    xdotool windowraise "$main"
    sleep 0.2
    main_on_top
}
until_true raise_main || fail "the main window did not come to the top"
xdotool windowfocus --sync "$main" key ctrl+comma
settings_on_top() { [ "$(topmost)" = '"General"' ]; }
until_true settings_on_top || fail "Ctrl+, again did not raise the settings window"
[ "$(settings_windows | wc -l)" = 1 ] || fail "Ctrl+, again made a second settings window"
[ "$(settings_windows | head -n 1)" = "$settings" ] || fail "Ctrl+, again showed another window"

# The Streaming tab's choosers open in the settings window: a folder holding ffmpeg, taken as the
# folder the chooser opens in, and then the ffmpeg file itself, picked in its list. Each is stored.
bookmark() { sqlite3 "$work/data/db.sqlite" "SELECT value FROM setting WHERE key = 'ffmpegBookmark'" | base64 -d; }
bookmarked() { [ "$(bookmark)" = "$1" ]; }
xdotool mousemove --window "$settings" 361 35 click 1
until_true xdotool search --onlyvisible --name '^Streaming$' >/dev/null || fail "the Streaming tab did not title the window"
height=$(xwininfo -id "$settings" | awk '/Height:/ { print $2 }')
xdotool mousemove --window "$settings" 190 222 click 1
sleep 1
# The dialog's accept button, at the foot of the window it fills.
xdotool mousemove --window "$settings" 421 $((height - 19)) click 1
until_true bookmarked "$tools" || fail "Choose Folder… stored '$(bookmark)', not $tools"
xdotool mousemove --window "$settings" 75 222 click 1
sleep 1
# Its one row is ffmpeg.
xdotool mousemove --window "$settings" 120 110 click 1
sleep 0.5
xdotool mousemove --window "$settings" 407 $((height - 23)) click 1
until_true bookmarked "$tools/ffmpeg" || fail "Choose ffmpeg… stored '$(bookmark)', not $tools/ffmpeg"

# A Tuner draft keeps the window open when it is asked to close.
xdotool mousemove --window "$settings" 197 35 click 1
until_true xdotool search --onlyvisible --name '^Tuner$' >/dev/null || fail "the Tuner tab did not title the window"
xdotool mousemove --window "$settings" 500 94 click 1 key ctrl+a type "6001"
xdotool key Return
close_window "$settings"
sleep 1
settings_shown || fail "the settings window closed with a draft not applied"
stored=$(sqlite3 "$work/data/db.sqlite" "SELECT value FROM setting WHERE key = 'httpPort'")
[ "$stored" = "$next" ] || fail "the draft reached the stored port ($stored)"
serves_discovery "$next" || fail "the draft restarted the tuner"

stop_app "window run"
echo "ok"
