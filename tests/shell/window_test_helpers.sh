# Sourced by the window tests: `source window_test_helpers.sh NAME`. A work folder of the test's
# own, which goes at exit with every process the test started (KEEP_WORK=1 keeps it); polling; free
# ports; the binary started on its database and stopped with SIGTERM; a private X server; and the
# window reads that more than one test does. The sourcing script sets `ondaro` to the binary.
work=$(mktemp -d "${TMPDIR:-/tmp}/ondaro-$1-XXXXXX")
helpers=$(dirname "${BASH_SOURCE[0]}")
# Started here and ended at exit, the application first and the X server last; a test adds the
# other processes it starts (the tray host) to also_end.
xvfb_pid="" app_pid=""
also_end=()

end() {
    for pid in "$app_pid" "${also_end[@]}" "$xvfb_pid"; do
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
    for log in "$work"/*.log "$work"/*.out; do
        [ -f "$log" ] && { echo "--- $log" >&2; tail -n 40 "$log" >&2; }
    done
    exit 1
}

# Polls `$@` every $poll seconds for up to $limit seconds.
limit=30 poll=0.1
until_true() {
    local deadline=$((SECONDS + limit))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep "$poll"
    done
}

# The application writes its database while a test reads or writes it beside it: the command
# waits for the lock, as the application does, rather than fail at once with "database is locked".
sqlite3() { command sqlite3 -cmd ".timeout 10000" "$@"; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
serves_discovery() { curl -sf --max-time 2 "http://127.0.0.1:$1/discover.json" >/dev/null; }

# `start_app NAME ARGS…`: the binary over $work/data on a free port (left in $port), run in the
# folder $app_folder (the current one when unset) with the variables of $app_env (VAR=value
# words, for the binary alone), its output in $work/NAME.log; returns once it serves.
start_app() {
    local name=$1; shift
    port=$(free_port)
    (cd "${app_folder:-.}" && exec env ${app_env:+$app_env} "$ondaro" --data-dir "$work/data" --port "$port" "$@") \
        >"$work/$name.log" 2>&1 &
    app_pid=$!
    until_true serves_discovery "$port" || fail "$name: never served /discover.json on $port"
}

# Ends the application with SIGTERM and expects status 0 within 20 s; $1 names it in a failure.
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

# A private X server, which writes its display number once it accepts clients, and Qt set to use
# it with the software renderer and no session bus.
start_xvfb() {
    exec 3>"$work/display"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    exec 3>&-
    until_true test -s "$work/display" || fail "Xvfb did not start"
    export DISPLAY=":$(head -n 1 "$work/display")"
    unset WAYLAND_DISPLAY QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS
    export QT_QUICK_BACKEND=software
}

# Reads an xwd dump of a window: `xwd_read pixel FILE X Y` prints RRGGBB; `xwd_read first FILE X
# Y0 Y1 RRGGBB` the first row of that colour in a column; `xwd_read dark FILE X0 Y0 X1 Y1` (or
# `light`) how many pixels of the rectangle are dark (light); `xwd_read region FILE X0 Y0 X1 Y1` a
# digest of the rectangle's pixels.
xwd_read() { python3 "$helpers/xwd.py" "$@"; }

# The tray icon: a small window of ours, embedded in the tray host's panel; sets `icon` to its id.
tray_icon() {
    local id width
    for id in $(xdotool search --onlyvisible --classname '^ondaro$' 2>/dev/null); do
        width=$(xwininfo -id "$id" | awk '/^ +Width:/ {print $2}')
        if [ -n "$width" ] && [ "$width" -le 64 ]; then
            icon=$id
            return 0
        fi
    done
    return 1
}

# Asks a window to close as a window manager's close button does (WM_DELETE_WINDOW).
close_window() { python3 "$helpers/close_window.py" "$1"; }
