#!/usr/bin/env bash
# The tuner's fixed documents under load, against nginx serving the very same bytes as static
# files: discover.json, lineup.json, lineup_status.json, playlist.m3u and xmltv.xml with 500
# stations and 2,000 outside channels, each under 50 keep-alive connections (wrk, 127.0.0.1 only),
# then the memory of the headless application holding them.
#
# The tuner and nginx share the same two cores (TUNER_CPUS, default 0,1); wrk runs on two others
# (LOAD_CPUS, default 2,3). Each round measures every server once per document, turn about, and
# the medians of the rounds are printed: answers per second and the 50th and 99th percentiles of
# the latency, with each tuner's answers per second as a share of nginx's.
#
#   bash bench/tuner-http.sh [--base BINARY] [--binary BINARY]
#
# --base (or BASE_BINARY) measures another build of the application beside this one in the same
# run, e.g. a build of main before a change. --binary (or ONDARO_BINARY) names this one; without
# it, build-rel is built (Release). ROUNDS (default 3), DURATION of one wrk run in seconds
# (default 5), CONNECTIONS (default 50), GUIDE_HOURS (the guide's window, default 6).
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
tunerCPUs=${TUNER_CPUS:-0,1}
loadCPUs=${LOAD_CPUS:-2,3}
rounds=${ROUNDS:-3}
duration=${DURATION:-5}
connections=${CONNECTIONS:-50}
guideHours=${GUIDE_HOURS:-6}

sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
command -v sqlite3 >/dev/null || missing+=(sqlite3)
if [ ${#missing[@]} -gt 0 ]; then
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi
nginx=$(command -v nginx || echo /usr/sbin/nginx)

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

# A port nobody listens on now, from the kernel.
freePort() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

waitForAnswer() { # url
    for _ in $(seq 100); do curl -sf "$1" >/dev/null && return 0; sleep 0.1; done
    echo "no answer from $1" >&2
    return 1
}

# A first run creates and migrates the database; then 500 stations of 20 items each go in, and a
# source of 2,000 outside channels whose playlist address refuses connections (its refresh fails
# and its channels stay).
setupPort=$(freePort)
"$binary" --headless --data-dir "$work/data" --port "$setupPort" >/dev/null 2>&1 &
pid=$!
waitForAnswer "http://127.0.0.1:$setupPort/discover.json"
kill $pid; wait $pid || true
sqlite3 "$work/data/db.sqlite" <<SQL
INSERT INTO mediaFolder (bookmarkData, displayPath) VALUES (x'2f6d', '/m');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)
INSERT INTO mediaItem (folderId, relativePath, fileSize, modifiedAt, title, duration, probeStatus)
SELECT 1, 'item' || i || '.mkv', 1, '2026-01-01 00:00:00.000', 'Item ' || i, 2700, 'ok' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
INSERT INTO station (guideNumber, name, shuffleSeed, anchorDate)
SELECT CAST(99 + i AS TEXT), 'Station ' || i, i, '2026-01-01 00:00:00.000' FROM n;
INSERT INTO stationItem (stationId, mediaItemId, sortOrder) SELECT s.id, m.id, m.id FROM station s, mediaItem m;
INSERT OR REPLACE INTO setting (key, value) VALUES ('udpDiscoveryEnabled', '0');
INSERT OR REPLACE INTO setting (key, value) VALUES ('xmltvWindowHours', '$guideHours');
INSERT INTO remoteSource (name, m3uURL, isEnabled, kind) VALUES ('Outside', 'http://127.0.0.1:9/list.m3u', 1, 'm3u');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
INSERT INTO remoteChannel (sourceId, guideNumber, tvgId, name, streamURL, sortOrder, isEnabled, numberIsManual)
SELECT 1, CAST(999 + i AS TEXT), 'ch' || i, 'Outside ' || i, 'http://127.0.0.1:9/ch' || i || '.ts', i, 1, 0 FROM n;
SQL

documents=(/discover.json /lineup.json /lineup_status.json /playlist.m3u /xmltv.xml)
servers=(this)
declare -A ports binaries tunerPIDs
binaries[this]=$binary
if [ -n "$base" ]; then
    servers=(base this)
    binaries[base]=$base
fi

# Each tuner gets its own copy of the data, on the same cores as nginx.
for server in "${servers[@]}"; do
    cp -r "$work/data" "$work/data-$server"
    ports[$server]=$(freePort)
    taskset -c "$tunerCPUs" "${binaries[$server]}" --headless --data-dir "$work/data-$server" \
        --port "${ports[$server]}" >"$work/$server.log" 2>&1 &
    pids+=($!)
    tunerPIDs[$server]=$!
    waitForAnswer "http://127.0.0.1:${ports[$server]}/discover.json"
done

# nginx serves what the tuner answers, byte for byte, with the tuner's content types.
mkdir -p "$work/static" "$work/nginx"
for document in "${documents[@]}"; do
    curl -sf "http://127.0.0.1:${ports[this]}$document" -o "$work/static$document"
done
ports[nginx]=$(freePort)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
$([ "$(id -u)" -eq 0 ] && echo "user root root;")
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_requests 10000000;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    types {
        application/json json;
        audio/x-mpegurl m3u;
        application/xml xml;
    }
    server {
        listen 127.0.0.1:${ports[nginx]};
        root $work/static;
        sendfile on;
        tcp_nopush on;
    }
}
CONF
taskset -c "$tunerCPUs" "$nginx" -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
    -g 'daemon off;' &
pids+=($!)
tunerPIDs[nginx]=$!
waitForAnswer "http://127.0.0.1:${ports[nginx]}/discover.json"
servers=(nginx "${servers[@]}")

memory() {
    for server in "${!tunerPIDs[@]}"; do
        [ "$server" = nginx ] && continue
        echo "  $server: $(grep -E 'VmRSS|VmHWM' "/proc/${tunerPIDs[$server]}/status" | tr -s ' \t' ' ' | tr '\n' ' ')"
    done
}
echo "== idle memory of the application"
memory
echo "== sizes with 500 stations, 2,000 outside channels and a ${guideHours}-hour guide"
for document in "${documents[@]}"; do
    printf '  %-20s %10d bytes\n' "$document" "$(stat -c %s "$work/static$document")"
done
for server in "${servers[@]}"; do
    [ "$server" = nginx ] && continue
    for document in "${documents[@]}"; do
        # The guide's programmes follow the clock, and a build for the next hour may differ.
        # Addresses in the documents name each tuner's own port.
        [ "$document" = /xmltv.xml ] && continue
        curl -sf "http://127.0.0.1:${ports[$server]}$document" | sed "s/:${ports[$server]}\b/:PORT/g" |
            cmp -s - <(sed "s/:${ports[this]}\b/:PORT/g" "$work/static$document") ||
            echo "  note: $server answers $document with other bytes than this build"
    done
done

# Processor time (user and system, in clock ticks) of a process and its children that are still
# running (nginx's workers), all threads.
cpuTicks() {
    local total=0 pid
    for pid in "$1" $(pgrep -P "$1" || true); do
        total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
    done
    echo $total
}

# wrk's latency figures in milliseconds.
toMilliseconds() {
    awk '{ v = $1; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) }
           else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 }; printf "%.3f\n", v }'
}
median() { sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) print "nan"; else print a[int((NR + 1) / 2)] }'; }

results="$work/results"
: >"$results"
for round in $(seq "$rounds"); do
    for document in "${documents[@]}"; do
        for server in "${servers[@]}"; do
            before=$(cpuTicks "${tunerPIDs[$server]}")
            out=$(taskset -c "$loadCPUs" wrk -t2 -c"$connections" -d"${duration}s" --latency \
                "http://127.0.0.1:${ports[$server]}$document")
            ticks=$(($(cpuTicks "${tunerPIDs[$server]}") - before))
            rate=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
            p50=$(awk '$1 == "50%" { print $2 }' <<<"$out" | toMilliseconds)
            p99=$(awk '$1 == "99%" { print $2 }' <<<"$out" | toMilliseconds)
            errors=$(awk '/Non-2xx|Socket errors/' <<<"$out")
            [ -n "$errors" ] && echo "  round $round, $server $document: $errors"
            requests=$(awk '/requests in/ { print $1 }' <<<"$out")
            cost=$(awk -v t="$ticks" -v n="$requests" -v hz="$(getconf CLK_TCK)" \
                'BEGIN { printf "%.1f", (n > 0 ? t / hz * 1e6 / n : 0) }')
            echo "$document $server $rate $p50 $p99 $cost" >>"$results"
        done
    done
    echo "  round $round of $rounds done"
done

echo "== medians of $rounds rounds: $connections keep-alive connections, ${duration} s each; servers on CPUs $tunerCPUs, wrk on $loadCPUs"
# The processor time each answer cost the server is the figure least moved by other load on the
# machine.
printf '  %-20s %-6s %12s %8s %10s %10s %14s\n' document server answers/s "×nginx" "p50 ms" "p99 ms" "CPU µs/answer"
for document in "${documents[@]}"; do
    nginxRate=$(awk -v d="$document" '$1 == d && $2 == "nginx" { print $3 }' "$results" | median)
    for server in "${servers[@]}"; do
        rate=$(awk -v d="$document" -v s="$server" '$1 == d && $2 == s { print $3 }' "$results" | median)
        p50=$(awk -v d="$document" -v s="$server" '$1 == d && $2 == s { print $4 }' "$results" | median)
        p99=$(awk -v d="$document" -v s="$server" '$1 == d && $2 == s { print $5 }' "$results" | median)
        cost=$(awk -v d="$document" -v s="$server" '$1 == d && $2 == s { print $6 }' "$results" | median)
        share=$(awk -v r="$rate" -v n="$nginxRate" 'BEGIN { printf "%.2f", (n > 0 ? r / n : 0) }')
        printf '  %-20s %-6s %12.0f %8s %10s %10s %14s\n' "$document" "$server" "$rate" "$share" "$p50" "$p99" "$cost"
    done
done

echo "== memory of the application after the load"
memory
