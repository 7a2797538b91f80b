#!/usr/bin/env bash
# The stream's lead on a busy machine: one station of ten kinds of items (320x240 at 25 fps: MP4
# H.264+AAC, MP4 HEVC+AAC, MOV H.264+PCM, Matroska H.264 with key frames at 0, 9 and 18 s of 45,
# WebM VP9+Opus through ffmpeg, MPEG-TS at 44.1 kHz and at 48 kHz, XviD/MP3 AVI, an MP4 without
# sound, an MP4 deleted after the scan), tuned from its first item for two cycles while stress-ng
# loads the cores the tuner runs on (127.0.0.1 only). Per run: the time to the first byte; the
# PCR's lead over the wall clock (programme received less wall time, both since the first byte)
# at its lowest once the start-up burst is in, and how long it stayed under 0.5 s; the longest
# time without a byte; and the lead as each item starts. Aim: the lead never under 0.5 s, no gap
# over a second.
#
# BUILD_DIR: the build to measure (default: build). BASE_BINARY: another ondaro binary (the one
# before a change), run first in the same way (optional).
# CORES: the taskset list of the tuner, its ffmpeg children and stress-ng (default 4-7);
# LOAD: stress-ng's CPU workers (default 8; 0: no load). CYCLES: how many times the station
# plays through (default 2). PORT: the tuner's HTTP port (default 5934).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build}
cmake --build "$build" --target ondaro >/dev/null
cores=${CORES:-4-7}
load=${LOAD:-8}
cycles=${CYCLES:-2}
port=${PORT:-5934}

work=$(mktemp -d)
pid=""
stress=""
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; [ -n "$stress" ] && kill $stress 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"' EXIT
media="$work/media"
mkdir -p "$media"

echo "== making the clips"
make_clip() { # name seconds sound(lavfi or "") output options...
    local name=$1 seconds=$2 sound=$3
    shift 3
    local input=(-f lavfi -i "testsrc=size=320x240:rate=25")
    [ -n "$sound" ] && input+=(-f lavfi -i "$sound")
    ffmpeg -nostdin -v error -y "${input[@]}" -t "$seconds" "$@" "$media/$name"
}
h264=(-c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p)
tone48="sine=frequency=440:sample_rate=48000"
tone44="sine=frequency=330:sample_rate=44100"
make_clip a01-h264-aac.mp4 12 "$tone48" "${h264[@]}" -ac 2 -c:a aac
make_clip a02-hevc-aac.mp4 12 "$tone48" -c:v libx265 -x265-params log-level=error -tag:v hvc1 -pix_fmt yuv420p \
    -ac 2 -c:a aac
make_clip a03-h264-pcm.mov 12 "$tone48" "${h264[@]}" -ac 2 -c:a pcm_s16le
make_clip a04-keyframes.mkv 45 "$tone48" -c:v libx264 -preset veryfast -g 9999 -x264-params scenecut=0 \
    -force_key_frames 0,9,18 -pix_fmt yuv420p -ac 2 -c:a aac
make_clip a05-vp9-opus.webm 12 "$tone48" -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 300k -ac 2 -c:a libopus
make_clip a06-ts-44k.ts 12 "$tone44" "${h264[@]}" -ac 2 -c:a aac
make_clip a07-ts-48k.ts 12 "$tone48" "${h264[@]}" -ac 2 -c:a aac
make_clip a08-xvid-mp3.avi 12 "$tone48" -c:v mpeg4 -vtag XVID -q:v 4 -ac 2 -c:a libmp3lame
make_clip a09-no-sound.mp4 12 "" "${h264[@]}"
make_clip a10-gone.mp4 8 "$tone48" "${h264[@]}" -ac 2 -c:a aac

# One run: a library scanned by the application itself, the gone file deleted after its scan,
# the tuner and the load on the same cores, and a client reading the tune for two cycles.
run() {
    local label=$1 binary=$2
    local data="$work/data-$label"
    rm -rf "$data"
    "$binary" --headless --data-dir "$data" --port $port >/dev/null 2>&1 & pid=$!
    for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/discover.json" >/dev/null && break; sleep 0.1; done
    kill $pid; wait $pid || true; pid=""
    local bookmark
    bookmark=$(printf '%s' "$media" | od -An -tx1 | tr -d ' \n')
    sqlite3 "$data/db.sqlite" <<SQL
INSERT INTO mediaFolder (bookmarkData, displayPath) VALUES (x'$bookmark', '$media');
INSERT OR REPLACE INTO setting (key, value) VALUES ('udpDiscoveryEnabled', '0');
INSERT OR REPLACE INTO setting (key, value) VALUES ('watchFoldersEnabled', '0');
INSERT INTO station (guideNumber, name, shuffleSeed, anchorDate) VALUES ('110', 'Ten kinds', 1, '2026-01-01 00:00:00.000');
SQL
    cp "$media/a10-gone.mp4" "$media/a10-gone.keep"
    taskset -c "$cores" "$binary" --headless --data-dir "$data" --port $port >"$work/app-$label.log" 2>&1 &
    pid=$!
    # The start-up scan probes every file; then the station takes them in name order.
    for _ in $(seq 600); do
        [ "$(sqlite3 "$data/db.sqlite" "SELECT count(*) FROM mediaItem WHERE probeStatus = 'ok'")" -ge 10 ] && break
        sleep 0.2
    done
    rm "$media/a10-gone.mp4"
    sqlite3 "$data/db.sqlite" <<SQL
INSERT INTO stationItem (stationId, mediaItemId, sortOrder)
SELECT 1, id, row_number() OVER (ORDER BY relativePath) FROM mediaItem;
UPDATE station SET anchorDate = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE guideNumber = '110';
SQL
    local seconds
    seconds=$(sqlite3 "$data/db.sqlite" "SELECT sum(duration) FROM mediaItem")
    if [ "$load" -gt 0 ]; then
        taskset -c "$cores" stress-ng --cpu "$load" --quiet & stress=$!
        sleep 2
    fi
    echo "== $label: $(sqlite3 "$data/db.sqlite" "SELECT count(*) FROM stationItem") items, ${seconds} s a cycle," \
        "$cycles cycles; tuner and stress-ng --cpu $load on cores $cores"
    python3 - "$port" "$seconds" "$cycles" "$data/db.sqlite" <<'PY'
import socket, sqlite3, sys, time

port, cycle, cycles, db = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
starts, at = [], 0.0
for name, duration in sqlite3.connect(db).execute(
        "SELECT m.relativePath, m.duration FROM stationItem s JOIN mediaItem m ON m.id = s.mediaItemId "
        "ORDER BY s.sortOrder"):
    starts.append((at, name))
    at += duration

s = socket.create_connection(("127.0.0.1", port))
s.settimeout(5)
begin = time.monotonic()
s.sendall(b"GET /auto/v110 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
raw, body, chunk_left, in_body = b"", b"", 0, False
first_byte = last_arrival = None
first_pcr = prev_pcr = None
unwrapped = 0.0
longest_gap = (0.0, 0.0)
gaps = []   # (wall since the first byte, seconds without bytes, lead then)
leads = []  # (wall since the first byte, lead)
end = begin + cycle * cycles
while time.monotonic() < end:
    try:
        data = s.recv(65536)
    except socket.timeout:
        continue
    if not data:
        break
    now = time.monotonic()
    raw += data
    if not in_body:
        if b"\r\n\r\n" not in raw:
            continue
        head, raw = raw.split(b"\r\n\r\n", 1)
        in_body = True
    while raw:
        if chunk_left:
            take = raw[:chunk_left]
            body += take
            raw = raw[len(take):]
            chunk_left -= len(take)
            continue
        if b"\r\n" not in raw:
            break
        line, rest = raw.split(b"\r\n", 1)
        if not line:
            raw = rest
            continue
        chunk_left = int(line.split(b";")[0], 16)
        raw = rest
    if not body:
        continue
    if first_byte is None:
        first_byte = now
    else:
        if now - last_arrival > longest_gap[0]:
            longest_gap = (now - last_arrival, last_arrival - first_byte)
        if now - last_arrival > 1.0:
            gaps.append((last_arrival - first_byte, now - last_arrival,
                         leads[-1][1] - (now - last_arrival) if leads else 0.0))
    last_arrival = now
    whole = len(body) // 188 * 188
    for i in range(0, whole, 188):
        p = body[i:i + 188]
        if p[0] != 0x47 or not (p[3] & 0x20) or p[4] < 7 or not (p[5] & 0x10):
            continue
        base = (p[6] << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7)
        if prev_pcr is not None:
            unwrapped += ((base - prev_pcr) % (1 << 33)) / 90000.0
        prev_pcr = base
        if first_pcr is None:
            first_pcr = base
        leads.append((now - first_byte, unwrapped - (now - first_byte)))
    body = body[whole:]
s.close()

if first_byte is None:
    print("   no bytes at all")
    sys.exit(0)
filled = next((i for i, (_, lead) in enumerate(leads) if lead >= 2.5), None)
after = leads[filled:] if filled is not None else []
lowest = min(after, key=lambda x: x[1]) if after else None
under = 0.0
for (t0, l0), (t1, _) in zip(after, after[1:]):
    if l0 < 0.5:
        under += t1 - t0
print(f"   first byte after {first_byte - begin:.2f} s; programme received {unwrapped:.1f} s in "
      f"{leads[-1][0]:.1f} s")
if lowest:
    print(f"   lowest lead once the burst was in: {lowest[1]:.2f} s at {lowest[0]:.1f} s; "
          f"under 0.5 s for {under:.1f} s in all")
else:
    print("   the lead never reached 2.5 s")
print(f"   longest time without bytes: {longest_gap[0]:.2f} s, at {longest_gap[1]:.1f} s")
if gaps:
    print("   over a second without bytes (at, for, lead left at its end): " +
          ", ".join(f"{t:.1f} s {g:.2f} s {l:.1f} s" for t, g, l in gaps))
# The lead as each item starts and at its lowest while it plays, by where its slot lies on the
# programme's clock.
marks = []
slots = [(c * cycle + offset, name) for c in range(cycles) for offset, name in starts]
for (begin_at, name), (end_at, _) in zip(slots, slots[1:] + [(cycles * cycle, "")]):
    during = [l for t, l in leads if begin_at <= t + l < end_at]
    if during:
        marks.append(f"{name.split('-', 1)[0]} {during[0]:.1f}/{min(during):.1f}")
print("   lead as each item starts / at its lowest while it plays (s): " + ", ".join(marks))
PY
    if [ -n "$stress" ]; then kill $stress; wait $stress 2>/dev/null || true; stress=""; fi
    kill $pid; wait $pid || true; pid=""
    mv "$media/a10-gone.keep" "$media/a10-gone.mp4"
    echo "   lines of the log that warn or fail: $(grep -ciE 'warn|fail' "$work/app-$label.log" || true)"
}

if [ -n "${BASE_BINARY:-}" ]; then
    run base "$BASE_BINARY"
fi
run ours "./$build/ondaro"
