#!/usr/bin/env bash
# The Tuner screen and the settings window in the real binary, under a private Xvfb: a copy
# button puts the tuner's address on the clipboard (read back with xclip), a port committed on
# the screen moves the tuner to it, Ctrl+, opens the settings window and, pressed again over the
# main window, raises that same window, and closing it with a Tuner draft keeps it open.
set -euo pipefail
ondaro=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/ondaro-tuner-window-XXXXXX")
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

# Polls `$@` every 0.1 s for up to $limit seconds.
limit=30
until_true() {
    local deadline=$((SECONDS + limit))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
serves_discovery() { curl -sf --max-time 2 "http://127.0.0.1:$1/discover.json" >/dev/null; }

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
until_true test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$work/display")"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS
export QT_QUICK_BACKEND=software

# No tray host here: the window mode is used.
port=$(free_port)
"$ondaro" --data-dir "$work/data" --port "$port" >"$work/app.log" 2>&1 &
app_pid=$!
until_true serves_discovery "$port" || fail "never served /discover.json on $port"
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
python3 - "$settings" <<'PY'
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
x.XFlush.argtypes = [ctypes.c_void_p]
display = x.XOpenDisplay(None)
window = int(sys.argv[1])
event = Event()
event.xclient.type = 33  # ClientMessage
event.xclient.window = window
event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.xclient.format = 32
event.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(display, window, 0, 0, ctypes.byref(event))
x.XFlush(display)
PY
sleep 1
settings_shown || fail "the settings window closed with a draft not applied"
stored=$(sqlite3 "$work/data/db.sqlite" "SELECT value FROM setting WHERE key = 'httpPort'")
[ "$stored" = "$next" ] || fail "the draft reached the stored port ($stored)"
serves_discovery "$next" || fail "the draft restarted the tuner"

kill -TERM "$app_pid"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "exited with status $status"
echo "ok"
