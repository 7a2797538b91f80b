#!/usr/bin/env bash
# What viewers of one outside channel cost the headless application: its CPU (share of one core,
# from /proc) idle, then while 1 and then 10 clients read the same channel, relayed from a provider sending
# transport-stream-shaped blocks at 8 Mbit/s. The application runs on two cores (ONDARO_CPUS,
# default 0,1); the provider and the clients on others (LOAD_CPUS, default 4-7). Everything on
# 127.0.0.1. ONDARO_BIN runs another build; BASE_BIN, when set, is measured too (a list separated by
# spaces: each of them), run by run in turn with ONDARO_BIN, ROUNDS times (default 3). What the nine
# viewers beyond the first cost is the difference of the two figures.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# CPU figures want the optimised build without debug checks.
if [ -z "${ONDARO_BIN:-}" ]; then
    cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDARO_BUILD_TESTS=OFF -DONDARO_BUILD_GUI=OFF >/dev/null
    cmake --build build-rel --target ondaro >/dev/null
    ONDARO_BIN=./build-rel/ondaro
fi
ondaroCPUs=${ONDARO_CPUS:-0,1}
loadCPUs=${LOAD_CPUS:-4-7}
rounds=${ROUNDS:-3}
port=5906
providerPort=5907
settle=3
window=10

data=$(mktemp -d)
pid=""
provider=""
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$data"' EXIT

# The provider: every GET gets an endless body of 188-byte packets, 56 to a block, paced at
# 1,000,000 bytes a second.
taskset -c "$loadCPUs" python3 - "$providerPort" <<'PY' & provider=$!
import http.server, socketserver, sys, time
block = bytearray(b"\xff" * (188 * 56))
for i in range(0, len(block), 188):
    block[i] = 0x47
block = bytes(block)
class Feed(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "video/mp2t")
        self.end_headers()
        due = time.monotonic()
        try:
            while True:
                due += len(block) / 1_000_000
                time.sleep(max(0.0, due - time.monotonic()))
                self.wfile.write(block)
        except (BrokenPipeError, ConnectionResetError):
            pass
    def log_message(self, *args):
        pass
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
Server(("127.0.0.1", int(sys.argv[1])), Feed).serve_forever()
PY

start() {
    taskset -c "$ondaroCPUs" "$1" --headless --data-dir "$data" --port $port >/dev/null 2>&1 & pid=$!
    for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/discover.json" >/dev/null && break; sleep 0.1; done
}
stop() { kill $pid; wait $pid || true; pid=""; }
ticks() { awk '{ print $14 + $15 }' /proc/$pid/stat; }

# A first run makes the database; then one outside channel (1000) on the provider, and tuners
# enough for ten viewers. The source's playlist address refuses connections: its refresh fails
# and its channel stays.
start "$ONDARO_BIN"; stop
sqlite3 "$data/db.sqlite" <<SQL
INSERT OR REPLACE INTO setting (key, value) VALUES ('udpDiscoveryEnabled', '0');
INSERT OR REPLACE INTO setting (key, value) VALUES ('tunerCount', '16');
INSERT INTO remoteSource (name, m3uURL, isEnabled, kind) VALUES ('Outside', 'http://127.0.0.1:9/list.m3u', 1, 'm3u');
INSERT INTO remoteChannel (sourceId, guideNumber, tvgId, name, streamURL, sortOrder, isEnabled, numberIsManual)
VALUES (1, '1000', 'relay.bench', 'Relay', 'http://127.0.0.1:$providerPort/live/1.ts', 1, 1, 0);
SQL

# The CPU share of one core while `viewers` clients read channel 1000.
measure() {
    local viewers=$1 clients=() before after
    for _ in $(seq "$viewers"); do
        taskset -c "$loadCPUs" curl -s -o /dev/null "http://127.0.0.1:$port/auto/v1000" & clients+=($!)
        sleep 0.2
    done
    sleep $settle
    before=$(ticks)
    sleep $window
    after=$(ticks)
    if [ "$viewers" -gt 0 ]; then
        kill "${clients[@]}" 2>/dev/null || true
        wait "${clients[@]}" 2>/dev/null || true
        # The feed lingers 5 s after its last viewer.
        sleep 6
    fi
    awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v w=$window 'BEGIN { printf "%.2f %%", 100 * t / hz / w }'
}

binaries=("$ONDARO_BIN")
# shellcheck disable=SC2206 # a list of paths
[ -n "${BASE_BIN:-}" ] && binaries=(${BASE_BIN} "$ONDARO_BIN")
for round in $(seq "$rounds"); do
    for bin in "${binaries[@]}"; do
        start "$bin"
        # The start's own work (the source's failing refresh, the first guide) is over by then.
        sleep 10
        idle=$(measure 0)
        one=$(measure 1)
        ten=$(measure 10)
        stop
        extra=$(awk -v a="${one% %}" -v b="${ten% %}" 'BEGIN { printf "%.2f %%", b - a }')
        echo "round $round  $bin: idle $idle, 1 viewer $one, 10 viewers $ten, 9 extra $extra of one core"
    done
done
