#!/usr/bin/env bash
# Outside guides without end, downloaded at once: peak memory (VmHWM) of the headless application
# while four sources refresh side by side at start-up, each with a guide address that never stops
# sending, until each download is refused at the guide cap. Everything on 127.0.0.1. ONDARO_BIN
# runs another build (an older one, to compare).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ -z "${ONDARO_BIN:-}" ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDARO_BUILD_TESTS=OFF >/dev/null
    cmake --build build --target ondaro >/dev/null
    ONDARO_BIN=./build/ondaro
fi

data=$(mktemp -d)
pid=""
server=""
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; [ -n "$server" ] && kill $server 2>/dev/null; wait 2>/dev/null || true; rm -rf "$data"' EXIT
port=${PORT:-5906}
upstream=${UPSTREAM_PORT:-5907}
sources=4

# A playlist of one channel, and a guide that goes on for ever: its head, then programmes.
python3 - "$upstream" <<'PY' &
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

programme = "".join(
    f'<programme start="20240101000000 +0000" stop="20240101010000 +0000" channel="c"><title>Part {i}</title></programme>\n'
    for i in range(600)).encode()

class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        if self.path.startswith("/list"):
            body = b"#EXTM3U\n#EXTINF:-1 tvg-id=\"c\",Channel\nhttp://127.0.0.1:9/c.ts\n"
            self.send_header("Content-Type", "audio/x-mpegurl")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_header("Content-Type", "application/xml")
        self.end_headers()
        try:
            self.wfile.write(b'<?xml version="1.0" encoding="UTF-8"?>\n<tv>\n<channel id="c"><display-name>C</display-name></channel>\n')
            while True:
                self.wfile.write(programme)
        except (BrokenPipeError, ConnectionResetError):
            pass

ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
PY
server=$!

"$ONDARO_BIN" --headless --data-dir "$data" --port $port >/dev/null 2>&1 & pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/discover.json" >/dev/null && break; sleep 0.1; done
kill $pid; wait $pid || true; pid=""
sqlite3 "$data/db.sqlite" "INSERT OR REPLACE INTO setting (key, value) VALUES ('udpDiscoveryEnabled', '0');"
for i in $(seq $sources); do
    sqlite3 "$data/db.sqlite" "INSERT INTO remoteSource (name, m3uURL, guideURL, isEnabled, kind) VALUES
        ('Endless $i', 'http://127.0.0.1:$upstream/list$i.m3u', 'http://127.0.0.1:$upstream/guide$i.xml', 1, 'm3u');"
done

log="$data/app.log"
start=$(date +%s%N)
"$ONDARO_BIN" --headless --data-dir "$data" --port $port >"$log" 2>&1 & pid=$!
refused() { grep -c "the answer is too large" "$log" || true; }
for _ in $(seq 1200); do
    [ "$(refused)" -ge $sources ] && break
    sleep 0.1
done
end=$(date +%s%N)
echo "== $sources endless outside guides at once"
echo "   refused: $(refused) of $sources, after $(( (end - start) / 1000000 )) ms"
echo "   peak: $(awk '/VmHWM/ { print $2 / 1024 " MB" }' /proc/$pid/status); resident now: $(awk '/VmRSS/ { print $2 / 1024 " MB" }' /proc/$pid/status)"
grep "the answer is too large" "$log" | sed 's/^/   /'
