#!/usr/bin/env bash
# What one pass-through stream costs: N concurrent station tunes (`GET /auto/v<number>`, 127.0.0.1
# only) of 720p H.264/AAC at about 4 Mbit/s, MP4 and MPEG-TS items whose packets are copied, against
# the headless application pinned to two cores; the load client (bench/StreamLoadClient.cpp, one
# epoll thread) runs on other cores. Per N: how many streams keep real time (programme time by the
# PCR against wall time over the window), the tuner's CPU (utime + stime over the window, in cores),
# its peak memory (VmHWM), and both per stream.
#
# BUILD_DIR: the build to measure (default: build-rel, Release with benches).
# BASE_BINARY: another ondaro binary, run alternately with ours in the same run (optional).
# COUNTS: the stream counts (default "200 400 800"); ROUNDS: runs of each (default 2).
# TUNER_CORES / CLIENT_CORES: taskset lists (default 0,1 and 2,3).
# WARMUP / WINDOW: seconds after the last tune answered before, and of, the window (20, 20).
# PORT: the tuner's HTTP port (default 5924), so that runs from two worktrees can overlap.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build-rel}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDARO_BUILD_TESTS=OFF -DONDARO_BUILD_BENCH=ON \
    -DONDARO_BUILD_GUI=OFF >/dev/null
cmake --build "$build" --target ondaro StreamLoadClient >/dev/null
counts=${COUNTS:-200 400 800}
rounds=${ROUNDS:-2}
tunerCores=${TUNER_CORES:-0,1}
clientCores=${CLIENT_CORES:-2,3}
warmup=${WARMUP:-20}
window=${WINDOW:-20}

work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"' EXIT
# MEDIA_DIR keeps the clips between runs (they take a minute to make).
media=${MEDIA_DIR:-$work/media}
data="$work/data"
mkdir -p "$media"
port=${PORT:-5924}

if [ ! -s "$media/b.ts" ]; then
echo "== making the clips (1280x720, 30 fps, about 4 Mbit/s H.264, stereo AAC; 60 s each)"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t 60 -c:v libx264 -preset veryfast -b:v 3800k \
    -maxrate 4000k -bufsize 4000k -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k "$media/a.mp4"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 \
    -f lavfi -i sine=frequency=660:sample_rate=48000 -t 60 -vf negate -c:v libx264 -preset veryfast -b:v 3800k \
    -maxrate 4000k -bufsize 4000k -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k "$media/b.mp4"
# The MPEG-TS items are the same pictures and sound, copied into a transport stream.
ffmpeg -nostdin -v error -y -i "$media/a.mp4" -c copy -f mpegts "$media/a.ts"
ffmpeg -nostdin -v error -y -i "$media/b.mp4" -c copy -f mpegts "$media/b.ts"
fi
ls -l "$media"

# A first run creates and migrates the database; then the library goes in: eight stations, each
# playing an MP4 and an MPEG-TS item in turn, and enough tuner slots for every tune.
binary=./"$build"/ondaro
"$binary" --headless --data-dir "$data" --port $port >/dev/null 2>&1 & pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/discover.json" >/dev/null && break; sleep 0.1; done
kill $pid; wait $pid || true; pid=""
bookmark=$(printf '%s' "$media" | od -An -tx1 | tr -d ' \n')
sqlite3 "$data/db.sqlite" <<SQL
INSERT INTO mediaFolder (bookmarkData, displayPath) VALUES (x'$bookmark', '$media');
INSERT INTO mediaItem (folderId, relativePath, fileSize, modifiedAt, title, duration, videoCodec, audioCodec,
                       container, probeStatus)
VALUES (1, 'a.mp4', 1, '2026-01-01 00:00:00.000', 'A MP4', 60, 'h264', 'aac', 'mp4', 'ok'),
       (1, 'b.mp4', 1, '2026-01-01 00:00:00.000', 'B MP4', 60, 'h264', 'aac', 'mp4', 'ok'),
       (1, 'a.ts', 1, '2026-01-01 00:00:00.000', 'A TS', 60, 'h264', 'aac', 'ts', 'ok'),
       (1, 'b.ts', 1, '2026-01-01 00:00:00.000', 'B TS', 60, 'h264', 'aac', 'ts', 'ok');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8)
INSERT INTO station (guideNumber, name, shuffleSeed, anchorDate)
SELECT CAST(99 + i AS TEXT), 'Station ' || i, i, '2026-01-01 00:00:' || printf('%02d', i * 7) || '.000' FROM n;
-- Odd stations start with an MP4 item, even ones with an MPEG-TS item.
INSERT INTO stationItem (stationId, mediaItemId, sortOrder)
SELECT s.id, m.id, CASE WHEN (s.id % 2 = 1) = (m.relativePath LIKE '%.mp4') THEN 0 ELSE 1 END
FROM station s JOIN mediaItem m ON (m.relativePath LIKE 'a.%') = (s.id % 4 < 2);
INSERT OR REPLACE INTO setting (key, value) VALUES ('udpDiscoveryEnabled', '0');
INSERT OR REPLACE INTO setting (key, value) VALUES ('tunerCount', '2000');
SQL
channels="100 101 102 103 104 105 106 107"

# One run: the tuner pinned to its cores, N tunes from the client on others, one line of figures.
run() {
    local label=$1 binary=$2 count=$3
    taskset -c "$tunerCores" "$binary" --headless --data-dir "$data" --port $port >"$work/app.log" 2>&1 &
    pid=$!
    for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/discover.json" >/dev/null && break; sleep 0.1; done
    local figures
    figures=$(taskset -c "$clientCores" ./"$build"/bench/StreamLoadClient $port $pid "$count" "$warmup" \
        "$window" $channels 2>/dev/null || true)
    kill $pid 2>/dev/null || true
    wait $pid 2>/dev/null || true
    pid=""
    printf '%-5s %s\n' "$label" "$figures"
    sleep 2
}

for count in $counts; do
    echo "== $count streams"
    for _ in $(seq "$rounds"); do
        if [ -n "${BASE_BINARY:-}" ]; then
            run base "$BASE_BINARY" "$count"
        fi
        run ours "$binary" "$count"
    done
done
