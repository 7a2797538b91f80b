#!/usr/bin/env bash
# Whether the headless application's memory comes back after load: bursts of refused tunes, then a
# soak of tunes that stream for a long while (127.0.0.1 only). Four tuners and five stations, each
# playing a two-hour film (160x120 H.264/AAC, so that it is quick to make): every burst sends
# TUNES tune requests at once, each client leaving as soon as it has the answer's status line, so
# that a few tunes open the film (indexing each of its samples) and are dropped at once while the
# rest are refused. After each burst the tuner is left SETTLE seconds and its resident memory is
# printed; then four tunes are held for SOAK minutes and the memory printed every minute.
#
#   bash bench/tune-memory.sh [--base BINARY] [--binary BINARY]
#
# --base (or BASE_BINARY) measures another build of the application before this one, e.g. a build
# of main before a change. --binary (or ONDARO_BINARY) names this one; without it, build-rel is
# built (Release). BURSTS (default 10), TUNES (default 1000), SETTLE (default 12), SOAK (minutes,
# default 10), PORT (default 5931). MEDIA_DIR keeps the film between runs.
set -euo pipefail
cd "$(dirname "$0")/.."

base=${BASE_BINARY:-}
binary=${ONDARO_BINARY:-}
while [ $# -gt 0 ]; do
    case "$1" in
    --base) base=$2; shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
bursts=${BURSTS:-10}
tunes=${TUNES:-1000}
settle=${SETTLE:-12}
soak=${SOAK:-10}
port=${PORT:-5931}

if [ -z "$binary" ]; then
    bash scripts/setup.sh
    cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDARO_BUILD_TESTS=OFF -DONDARO_BUILD_GUI=OFF >/dev/null
    cmake --build build-rel --target ondaro >/dev/null
    binary=build-rel/ondaro
fi
binary=$(realpath "$binary")
[ -n "$base" ] && base=$(realpath "$base")

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
media=${MEDIA_DIR:-$work/media}
mkdir -p "$media"

if [ ! -s "$media/film.mp4" ]; then
    echo "== making the film (two hours; a few minutes)"
    ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=24 \
        -f lavfi -i sine=frequency=440:sample_rate=48000 -t 7200 -c:v libx264 -preset ultrafast -g 48 \
        -b:v 100k -c:a aac -b:a 32k "$media/film.mp4"
fi

waitForAnswer() { # port
    for _ in $(seq 200); do curl -sf "http://127.0.0.1:$1/discover.json" >/dev/null && return 0; sleep 0.1; done
    echo "no answer on port $1" >&2
    return 1
}

# A first run creates and migrates the database; then the film and five stations go in.
setup="$work/data"
"$binary" --headless --data-dir "$setup" --port "$port" >/dev/null 2>&1 &
pid=$!
waitForAnswer "$port"
kill $pid; wait $pid || true
bookmark=$(printf '%s' "$media" | od -An -tx1 | tr -d ' \n')
sqlite3 "$setup/db.sqlite" <<SQL
INSERT INTO mediaFolder (bookmarkData, displayPath) VALUES (x'$bookmark', '$media');
INSERT INTO mediaItem (folderId, relativePath, fileSize, modifiedAt, title, duration, videoCodec, audioCodec,
                       container, probeStatus)
VALUES (1, 'film.mp4', 1, '2026-01-01 00:00:00.000', 'Film', 7200, 'h264', 'aac', 'mp4', 'ok');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5)
INSERT INTO station (guideNumber, name, shuffleSeed, anchorDate)
SELECT CAST(100 + i AS TEXT), 'Station ' || i, i, '2026-01-01 00:00:0' || i || '.000' FROM n;
INSERT INTO stationItem (stationId, mediaItemId, sortOrder) SELECT id, 1, 0 FROM station;
INSERT OR REPLACE INTO setting (key, value) VALUES ('udpDiscoveryEnabled', '0');
SQL

# The bursts (refused tunes of the fifth station) and the soak's viewers (the other four).
cat >"$work/load.py" <<'PY'
import asyncio, sys, time

port, pid, bursts, tunes, settle, soak = (int(a) for a in sys.argv[1:7])

def rss():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) // 1024

async def tune(channel, answers):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(f"GET /auto/v{channel} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
        await writer.drain()
        line = await asyncio.wait_for(reader.readline(), 60)
        answers.append(line.split(b" ")[1].decode() if line else "closed")
        writer.close()
    except Exception as error:
        answers.append(type(error).__name__)

async def watch(channel, stop):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(f"GET /auto/v{channel} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
    while not stop.is_set() and await reader.read(65536):
        pass
    writer.close()

async def main():
    print(f"  idle: {rss()} MB", flush=True)
    after = []
    for burst in range(bursts):
        answers = []
        await asyncio.gather(*(tune(105, answers) for _ in range(tunes)))
        await asyncio.sleep(settle)
        after.append(rss())
        counts = ", ".join(f"{n} × {a}" for a, n in sorted({a: answers.count(a) for a in answers}.items()))
        print(f"  after burst {burst + 1}: {after[-1]} MB ({counts})", flush=True)
    if after:
        print(f"  burst {bursts} - burst 1: {after[-1] - after[0]:+d} MB", flush=True)
    if soak > 0:
        stop = asyncio.Event()
        viewers = [asyncio.create_task(watch(channel, stop)) for channel in (101, 102, 103, 104)]
        start = rss()
        for minute in range(1, soak + 1):
            await asyncio.sleep(60)
            print(f"  soak minute {minute}: {rss()} MB ({rss() - start:+d} MB)", flush=True)
        stop.set()
        for viewer in viewers:
            viewer.cancel()

asyncio.run(main())
PY

run() { # label binary
    local data="$work/data-$1"
    cp -r "$setup" "$data"
    "$2" --headless --data-dir "$data" --port "$port" >"$work/$1.log" 2>&1 &
    local pid=$!
    pids+=($pid)
    waitForAnswer "$port"
    sleep 2
    echo "== $1: $bursts bursts of $tunes tunes (4 tuners), then $soak minutes of 4 tunes"
    python3 "$work/load.py" "$port" "$pid" "$bursts" "$tunes" "$settle" "$soak"
    kill $pid; wait $pid || true
}

[ -n "$base" ] && run base "$base"
run this "$binary"
