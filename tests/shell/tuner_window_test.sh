#!/usr/bin/env bash
# The Tuner screen and the settings window in the real binary, under a private Xvfb: a copy
# button puts the tuner's address on the clipboard (read back with xclip), a port committed on
# the screen moves the tuner to it, Ctrl+, opens the settings window and, pressed again over the
# main window, raises that same window, and closing it with a Tuner draft keeps it open.
set -euo pipefail
ondaro=$1
source "$(dirname "$0")/window_test_helpers.sh" tuner-window
start_xvfb

# No tray host here: the window mode is used.
start_app app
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

# A new port committed with Return in the device grid: the tuner answers there, not on the old one.
next=$(free_port)
xdotool mousemove --window "$main" 1108 465 click 1 key ctrl+a type "$next"
xdotool key Return
until_true serves_discovery "$next" || fail "the tuner never answered on the new port $next"
serves_discovery "$port" && fail "the tuner still answers on the old port $port"

# Ctrl+, opens the settings window; again, over the main window, it raises the same one.
settings_windows() { xdotool search --onlyvisible --name '^(General|Tuner|Guide|Streaming|About)$' 2>/dev/null || true; }
settings_shown() { [ -n "$(settings_windows)" ]; }
xdotool windowfocus --sync "$main" key ctrl+comma
until_true settings_shown || fail "Ctrl+, did not open the settings window"
settings=$(settings_windows | head -n 1)
xdotool windowraise "$main"
topmost() { xwininfo -root -children | grep -oE '^ +0x[0-9a-f]+ "(Ondaro|General)"' | head -n 1 | awk '{print $2}'; }
main_on_top() { [ "$(topmost)" = '"Ondaro"' ]; }
until_true main_on_top || fail "the main window did not come to the top"
xdotool windowfocus --sync "$main" key ctrl+comma
settings_on_top() { [ "$(topmost)" = '"General"' ]; }
until_true settings_on_top || fail "Ctrl+, again did not raise the settings window"
[ "$(settings_windows | wc -l)" = 1 ] || fail "Ctrl+, again made a second settings window"
[ "$(settings_windows | head -n 1)" = "$settings" ] || fail "Ctrl+, again showed another window"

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
