#!/usr/bin/env bash
# Station tunes through the headless application (127.0.0.1 only):
#  1. time from the tune request to the first body byte and to the first video key frame, for an
#     item that is copied (H.264), one that is transcoded (MPEG-4 Visual to x264) and one copied
#     by ffmpeg (the same H.264 in Matroska), median of ten tunes each;
#  2. CPU time and peak memory of one stream of each read for 60 s, side by side with a plain
#     `ffmpeg -re -i FILE -c copy -f mpegts -` of the same file in the same run (the transcoded
#     720p stream should take at most one core).
# MP4 items play through the in-process engine, the Matroska item through ffmpeg.
# BUILD_DIR chooses the build directory (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDARO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target ondaro >/dev/null

work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"' EXIT
media="$work/media"
data="$work/data"
mkdir -p "$media"
port=5914

echo "== making the clips (1280x720, 30 fps, stereo AAC)"
ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 75 -c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k "$media/copy.mp4"
ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 75 -c:v mpeg4 -q:v 4 -g 60 -c:a aac -b:a 128k "$media/transcode.mp4"
# The same copy clip in Matroska, which plays through ffmpeg.
ffmpeg -v error -y -i "$media/copy.mp4" -c copy "$media/copy.mkv"

# A first run creates and migrates the database; then the library goes in.
./"$build"/ondaro --headless --data-dir "$data" --port $port >/dev/null 2>&1 & pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/discover.json" >/dev/null && break; sleep 0.1; done
kill $pid; wait $pid || true; pid=""
bookmark=$(printf '%s' "$media" | od -An -tx1 | tr -d ' \n')
sqlite3 "$data/db.sqlite" <<SQL
INSERT INTO mediaFolder (bookmarkData, displayPath) VALUES (x'$bookmark', '$media');
INSERT INTO mediaItem (folderId, relativePath, fileSize, modifiedAt, title, duration, videoCodec, audioCodec,
                       container, probeStatus)
VALUES (1, 'copy.mp4', 1, '2026-01-01 00:00:00.000', 'Copy', 75, 'h264', 'aac', 'mp4', 'ok'),
       (1, 'transcode.mp4', 1, '2026-01-01 00:00:00.000', 'Transcode', 75, 'mpeg4', 'aac', 'mp4', 'ok'),
       (1, 'copy.mkv', 1, '2026-01-01 00:00:00.000', 'Copy MKV', 75, 'h264', 'aac', 'mkv', 'ok');
INSERT INTO station (guideNumber, name, shuffleSeed, anchorDate)
VALUES ('100', 'Copy', 1, '2026-01-01 00:00:00.000'), ('101', 'Transcode', 2, '2026-01-01 00:00:00.000'),
       ('102', 'Copy MKV', 3, '2026-01-01 00:00:00.000');
INSERT INTO stationItem (stationId, mediaItemId, sortOrder) VALUES (1, 1, 0), (2, 2, 0), (3, 3, 0);
INSERT OR REPLACE INTO setting (key, value) VALUES ('udpDiscoveryEnabled', '0');
SQL
./"$build"/ondaro --headless --data-dir "$data" --port $port >"$work/app.log" 2>&1 & pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/discover.json" >/dev/null && break; sleep 0.1; done

python3 - "$port" "$pid" "$media/copy.mp4" <<'PY'
import os, resource, socket, statistics, subprocess, sys, threading, time

port, app_pid, clip = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
TICKS = os.sysconf("SC_CLK_TCK")

class Body:
    """The de-chunked body of one HTTP/1.1 response read from a socket."""
    def __init__(self, sock):
        self.sock, self.raw, self.ended = sock, b"", False
    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.raw += data
    def headers(self):
        while b"\r\n\r\n" not in self.raw:
            self._fill()
        head, self.raw = self.raw.split(b"\r\n\r\n", 1)
        return head.decode()
    def chunk(self):
        while b"\r\n" not in self.raw:
            self._fill()
        line, rest = self.raw.split(b"\r\n", 1)
        size = int(line.split(b";")[0], 16)
        while len(rest) < size + 2:
            self._fill()
            line, rest = self.raw.split(b"\r\n", 1)
        self.raw = rest[size + 2:]
        return rest[:size]

def video_keyframe(ts, state):
    """True once a 188-byte packet of the video PID starts an H.264 IDR access unit (or carries the
    random access indicator). `state` keeps the PMT and video PIDs between calls."""
    state["buf"] = state.get("buf", b"") + ts
    buf = state["buf"]
    found = False
    i = 0
    while len(buf) - i >= 188:
        if buf[i] != 0x47:
            i += 1
            continue
        p = buf[i:i + 188]
        i += 188
        pid = ((p[1] & 0x1F) << 8) | p[2]
        pusi = p[1] & 0x40
        afc = (p[3] >> 4) & 3
        offset = 4
        rai = False
        if afc in (2, 3):
            rai = p[4] > 0 and bool(p[5] & 0x40)
            offset = 5 + p[4]
        payload = p[offset:] if afc in (1, 3) else b""
        if pid == 0 and pusi and payload:
            sec = payload[1 + payload[0]:]
            state["pmt"] = ((sec[10] & 0x1F) << 8) | sec[11]
        elif pid == state.get("pmt") and pusi and payload:
            sec = payload[1 + payload[0]:]
            length = ((sec[1] & 0x0F) << 8) | sec[2]
            info = ((sec[10] & 0x0F) << 8) | sec[11]
            j = 12 + info
            while j + 5 <= 3 + length - 4:
                kind, epid = sec[j], ((sec[j + 1] & 0x1F) << 8) | sec[j + 2]
                if kind in (0x1B, 0x24) and "video" not in state:
                    state["video"] = epid
                j += 5 + (((sec[j + 3] & 0x0F) << 8) | sec[j + 4])
        elif pid == state.get("video") and pusi:
            if rai or any(payload[k:k + 3] == b"\x00\x00\x01" and (payload[k + 3] & 0x1F) == 5
                          for k in range(len(payload) - 3)):
                found = True
                break
    state["buf"] = buf[i:]
    return found

def tune(channel):
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /auto/v{channel} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    body = Body(s)
    head = body.headers()
    assert " 200 " in head.splitlines()[0], head
    first_byte = key = None
    state = {}
    while key is None:
        data = body.chunk()
        if first_byte is None and data:
            first_byte = time.monotonic() - start
        if video_keyframe(data, state):
            key = time.monotonic() - start
    s.close()
    return first_byte, key

print("== tune latency, median of 10 tunes (seconds)")
for channel, label in (("100", "copy (H.264 passed through)"), ("101", "transcode (MPEG-4 to x264)"),
                       ("102", "copy by ffmpeg (MKV)")):
    results = []
    for _ in range(10):
        results.append(tune(channel))
        time.sleep(1.5)  # the tuner of the previous tune is free again
    fb = statistics.median(r[0] for r in results)
    kf = statistics.median(r[1] for r in results)
    print(f"{label:32s} first byte {fb:.3f}   first video key frame {kf:.3f}"
          f"   (key frame min {min(r[1] for r in results):.3f}, max {max(r[1] for r in results):.3f})")

def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return (utime + stime + cutime + cstime) / TICKS

def status_kb(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0

def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            found += [int(c) for c in open(f"/proc/{pid}/task/{task}/children").read().split()]
        except OSError:
            pass
    return found

def read_for_60s(channel, label):
    """CPU time and peak memory of the application (and any child) while one stream is read."""
    print(f"== one {label} stream read for 60 s")
    time.sleep(3)
    cpu_before = cpu_seconds(app_pid)
    rss_before = status_kb(app_pid, "VmRSS")
    peaks = {"app": rss_before, "child": 0}
    stop = threading.Event()
    def sample():
        while not stop.is_set():
            peaks["app"] = max(peaks["app"], status_kb(app_pid, "VmRSS"))
            for child in children(app_pid):
                try:
                    peaks["child"] = max(peaks["child"], status_kb(child, "VmHWM"))
                except OSError:
                    pass
            time.sleep(0.2)
    sampler = threading.Thread(target=sample)
    sampler.start()
    received = 0
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /auto/v{channel} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    body = Body(s)
    body.headers()
    end = time.monotonic() + 60
    while time.monotonic() < end:
        received += len(body.chunk())
    s.close()
    time.sleep(4)  # a child is terminated and reaped, so its CPU time is counted
    stop.set()
    sampler.join()
    cpu = cpu_seconds(app_pid) - cpu_before
    print(f"ondaro (and any ffmpeg child): CPU {cpu:6.2f} s = {cpu / 60:.2f} cores   "
          f"peak RSS {peaks['app'] / 1024:6.1f} MiB (idle {rss_before / 1024:.1f}), "
          f"child {peaks['child'] / 1024:6.1f} MiB   {received / 60 * 8 / 1e6:.2f} Mbit/s delivered")

read_for_60s("100", "copied (H.264 passed through)")
read_for_60s("101", "transcoded (720p MPEG-4 to x264)")
read_for_60s("102", "copied by ffmpeg (MKV)")

before = resource.getrusage(resource.RUSAGE_CHILDREN)
with open(os.devnull, "wb") as sink:
    plain = subprocess.Popen(["ffmpeg", "-v", "error", "-nostdin", "-re", "-i", clip, "-c", "copy",
                              "-f", "mpegts", "-"], stdout=sink)
    time.sleep(60)
    plain.terminate()
    plain.wait()
after = resource.getrusage(resource.RUSAGE_CHILDREN)
plain_cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
print(f"plain ffmpeg -re -c copy: CPU {plain_cpu:6.2f} s   peak RSS {after.ru_maxrss / 1024:6.1f} MiB")
PY
echo "== application memory after the runs"
grep -E 'VmRSS|VmHWM' /proc/$pid/status
