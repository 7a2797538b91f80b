#!/usr/bin/env bash
# Load on the tuner's HTTP front: lineup.json and playlist.m3u with 500 stations and 2,000 outside
# channels, and discover.json, each under 50 concurrent keep-alive connections (wrk, 127.0.0.1
# only), then the idle memory of the headless application holding them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
command -v wrk >/dev/null || { sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo; $sudo apt-get install -y -q --no-install-recommends wrk; }
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDARO_BUILD_TESTS=OFF >/dev/null
cmake --build build --target ondaro >/dev/null

data=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$data"' EXIT
port=5904
# A first run creates and migrates the database; then 500 stations of 20 items each go in.
./build/ondaro --data-dir "$data" --port $port >/dev/null 2>&1 & pid=$!
sleep 1; kill $pid; wait $pid || true
sqlite3 "$data/db.sqlite" <<'SQL'
INSERT INTO mediaFolder (bookmarkData, displayPath) VALUES (x'2f6d', '/m');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)
INSERT INTO mediaItem (folderId, relativePath, fileSize, modifiedAt, title, duration, probeStatus)
SELECT 1, 'item' || i || '.mkv', 1, '2026-01-01 00:00:00.000', 'Item ' || i, 2700, 'ok' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
INSERT INTO station (guideNumber, name, shuffleSeed, anchorDate)
SELECT CAST(99 + i AS TEXT), 'Station ' || i, i, '2026-01-01 00:00:00.000' FROM n;
INSERT INTO stationItem (stationId, mediaItemId, sortOrder) SELECT s.id, m.id, m.id FROM station s, mediaItem m;
INSERT OR REPLACE INTO setting (key, value) VALUES ('udpDiscoveryEnabled', '0');
-- A source whose playlist address refuses connections: its refresh fails and its channels stay.
INSERT INTO remoteSource (name, m3uURL, isEnabled, kind) VALUES ('Outside', 'http://127.0.0.1:9/list.m3u', 1, 'm3u');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
INSERT INTO remoteChannel (sourceId, guideNumber, tvgId, name, streamURL, sortOrder, isEnabled, numberIsManual)
SELECT 1, CAST(999 + i AS TEXT), 'ch' || i, 'Outside ' || i, 'http://127.0.0.1:9/ch' || i || '.ts', i, 1, 0 FROM n;
SQL
./build/ondaro --data-dir "$data" --port $port >/dev/null 2>&1 & pid=$!
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$port/discover.json" >/dev/null && break; sleep 0.1; done

echo "== idle memory with 500 stations and 2,000 outside channels"
grep -E 'VmRSS|VmHWM' /proc/$pid/status
for path in /lineup.json /playlist.m3u /discover.json; do
    echo "== GET $path, 50 keep-alive connections, 10 s"
    wrk -t2 -c50 -d10s --latency "http://127.0.0.1:$port$path" | grep -E 'Requests/sec|Latency|99%|50%'
done
echo "== memory after the load"
grep -E 'VmRSS|VmHWM' /proc/$pid/status
