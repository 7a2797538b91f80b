#!/usr/bin/env bash
# The published guide with many outside channels and a large outside guide: peak memory (VmHWM)
# of the headless application and the time to the first byte of /xmltv.xml, for 10,000 and
# 100,000 outside channels without guide data, one request and then four at once; then the same
# 10,000 channels with a 250 MB outside guide, which the first request parses. Everything on
# 127.0.0.1. ONDARO_BIN runs another build (an older one, to compare).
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
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; wait 2>/dev/null || true; rm -rf "$data"' EXIT
port=5905

start() {
    "$ONDARO_BIN" --headless --data-dir "$data" --port $port >/dev/null 2>&1 & pid=$!
    for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/discover.json" >/dev/null && break; sleep 0.1; done
}
stop() { kill $pid; wait $pid || true; pid=""; }
peak() { awk '/VmHWM/ { print $2 / 1024 " MB" }' /proc/$pid/status; }
guide() { curl -s -o /dev/null -w "first byte %{time_starttransfer} s, all %{time_total} s, %{size_download} bytes\n" \
    "http://127.0.0.1:$port/xmltv.xml"; }

channels() {
    sqlite3 "$data/db.sqlite" <<SQL
DELETE FROM remoteChannel;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1)
INSERT INTO remoteChannel (sourceId, guideNumber, tvgId, name, streamURL, sortOrder, isEnabled, numberIsManual)
SELECT 1, CAST(999 + i AS TEXT), 'ch' || i, 'Outside ' || i, 'http://127.0.0.1:9/ch' || i || '.ts', i, 1, 0 FROM n;
SQL
}

start; stop
# A source whose playlist address refuses connections: its refresh fails and its channels stay.
sqlite3 "$data/db.sqlite" <<'SQL'
INSERT OR REPLACE INTO setting (key, value) VALUES ('udpDiscoveryEnabled', '0');
INSERT INTO remoteSource (name, m3uURL, isEnabled, kind) VALUES ('Outside', 'http://127.0.0.1:9/list.m3u', 1, 'm3u');
SQL

for count in 10000 100000; do
    channels $count
    start
    echo "== $count outside channels without guide data, idle: $(peak)"
    echo -n "   one request: "; guide
    echo "   peak after it: $(peak)"
    stop; start
    echo "   four at once (cold):"
    for _ in 1 2 3 4; do guide & done; wait $(jobs -p | grep -v "^$pid$") 2>/dev/null || true
    sleep 1
    echo "   peak after them: $(peak)"
    stop
done

channels 10000
echo "== a 250 MB outside guide for the same 10,000 channels"
mkdir -p "$data/RemoteGuides"
python3 - "$data/RemoteGuides/remote-guide-1.xml" <<'PY'
import sys, time
out = open(sys.argv[1], "w")
now = int(time.time()) // 3600 * 3600
out.write('<?xml version="1.0" encoding="UTF-8"?>\n<tv>\n')
for c in range(1, 10001):
    out.write(f'<channel id="ch{c}"><display-name>Outside {c}</display-name></channel>\n')
size, hour = 0, -1
while out.tell() < 250 * 1024 * 1024:
    start = time.strftime("%Y%m%d%H%M%S +0000", time.gmtime(now + hour * 3600))
    stop = time.strftime("%Y%m%d%H%M%S +0000", time.gmtime(now + (hour + 1) * 3600))
    for c in range(1, 10001):
        out.write(f'<programme start="{start}" stop="{stop}" channel="ch{c}"><title>Show {hour} of {c}</title>'
                  f'<desc>An episode of the show that runs at this hour on channel {c}, told at length.</desc>'
                  f'<episode-num system="onscreen">S01E{hour % 99:02d}</episode-num></programme>\n')
        if out.tell() >= 250 * 1024 * 1024:
            break
    hour += 1
out.write('</tv>\n')
PY
ls -l "$data/RemoteGuides/remote-guide-1.xml" | awk '{ print "   guide file: " $5 " bytes" }'
start
echo "   idle: $(peak)"
echo -n "   first request (parses it): "; guide
echo "   peak after it: $(peak)"
echo "   three more at once:"
for _ in 1 2 3; do guide & done; wait $(jobs -p | grep -v "^$pid$") 2>/dev/null || true
echo "   peak after them: $(peak); resident now: $(awk '/VmRSS/ { print $2 / 1024 " MB" }' /proc/$pid/status)"
stop
