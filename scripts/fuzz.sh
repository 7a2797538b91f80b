#!/usr/bin/env bash
# Builds every libFuzzer target in fuzz/ with clang 14 (in build-fuzz) and runs each for a short,
# bounded time from a small seed corpus. Fails on any finding: a crash, a sanitizer report, a
# broken invariant, a leak, a slow input or an out-of-memory.
#   scripts/fuzz.sh                 all targets, FUZZ_SECONDS (default 20) each
#   scripts/fuzz.sh ADTSFuzz ...    only those named
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-20}"

bash scripts/setup.sh

targets=()
if [ $# -gt 0 ]; then
    targets=("$@")
else
    for f in fuzz/*Fuzz.cpp; do
        targets+=("$(basename "$f" .cpp)")
    done
fi

# Without the window front end: no target reads Qt, and its configure step alone takes a minute on
# a small machine.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
    -DONDARO_FUZZ=ON -DONDARO_BUILD_TESTS=OFF -DONDARO_BUILD_BENCH=OFF -DONDARO_BUILD_GUI=OFF >/dev/null
cmake --build build-fuzz --target "${targets[@]}"

# Seeds: well-formed inputs of each format, taken from the unit tests.
seed() { # target name hex...
    local dir="build-fuzz/corpus/$1" name="$2"
    shift 2
    mkdir -p "$dir"
    local escaped=""
    for byte in $*; do
        escaped+="\\x$byte"
    done
    printf '%b' "$escaped" >"$dir/$name"
}
seed ParameterSetFuzz avcC 01 64 00 1E FF E1 00 04 67 64 00 1E 01 00 02 68 EE
seed ParameterSetFuzz hvcC 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FF 03 \
    A0 00 01 00 03 40 01 0C A1 00 01 00 03 42 01 01 A2 00 01 00 03 44 01 C0
seed ParameterSetFuzz lengthPrefixed 0C 00 00 00 03 40 01 0C 00 00 00 03 26 01 AF 00 00 00 02 65 88
seed ParameterSetFuzz mpeg4 00 00 01 B0 01 00 00 01 B5 09 00 00 01 B6 10 60
seed ESDSFuzz mpeg4Visual 00 00 00 00 03 19 00 01 00 04 11 20 11 00 00 00 00 0F 42 40 00 0F 42 40 \
    05 02 AA BB 06 01 02
seed ESDSFuzz aac 00 00 00 00 03 1A 00 02 E0 00 07 03 61 62 63 00 09 04 0D 40 15 00 00 00 00 01 00 00 00 01 00 00
seed AV1CFuzz av1C 81 08 0D 13 0A 0B 00 00 00 24 C6 AB DF 3E FE 24 04
seed ADTSFuzz twoFrames FF F1 4C 80 02 3F FC 00 01 02 03 04 05 06 07 08 09 \
    FF F0 50 80 02 5F FC 12 34 00 01 02 03 04 05 06 07 08
seed MP3ReframerFuzz frames 07 00 11 FF FB 90 64 55 55 55 55 FF F3 80 00 55 55 FF FD 90 64
seed AC3FrameFuzz frames 00 0B 77 00 03 04 80 00 00 0B 77 00 03 3F 80 00 00 0B 77 00 00 10 40 E1
seed MKVDemuxerFuzz twoClusters 1A 45 DF A3 8F 42 86 81 01 42 82 88 6D 61 74 72 6F 73 6B 61 \
    18 53 80 67 01 FF FF FF FF FF FF FF 15 49 A9 66 92 2A D7 B1 83 0F 42 40 44 89 88 40 9F 40 00 00 00 00 00 \
    16 54 AE 6B B4 AE 97 D7 81 01 83 81 01 86 8F 56 5F 4D 50 45 47 34 2F 49 53 4F 2F 41 56 43 \
    AE 99 D7 81 02 83 81 02 86 85 41 5F 41 41 43 E1 8A B5 88 40 E7 70 00 00 00 00 00 \
    1F 43 B6 75 9A E7 81 00 A3 88 81 00 00 80 01 02 03 04 A3 8B 82 00 00 82 01 02 09 09 09 09 09 \
    1F 43 B6 75 91 E7 82 03 E8 A0 8B A1 86 81 00 00 00 05 06 FB 81 01
seed AVIDemuxerFuzz indexed 52 49 46 46 5A 01 00 00 41 56 49 20 4C 49 53 54 E4 00 00 00 68 64 72 6C 4C 49 53 54 74 00 00 00 \
    73 74 72 6C 73 74 72 68 38 00 00 00 76 69 64 73 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \
    01 00 00 00 19 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \
    00 00 00 00 73 74 72 66 28 00 00 00 28 00 00 00 10 00 00 00 F0 FF FF FF 01 00 18 00 58 56 49 44 \
    00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 4C 49 53 54 5C 00 00 00 73 74 72 6C \
    73 74 72 68 38 00 00 00 61 75 64 73 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 80 04 00 00 \
    44 AC 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \
    73 74 72 66 10 00 00 00 55 00 01 00 44 AC 00 00 40 1F 00 00 01 00 00 00 4C 49 53 54 2A 00 00 00 \
    6D 6F 76 69 30 30 64 63 04 00 00 00 00 00 01 B6 30 31 77 62 03 00 00 00 FF FB 90 00 30 30 64 63 \
    05 00 00 00 00 00 01 B6 40 00 69 64 78 31 30 00 00 00 30 30 64 63 10 00 00 00 04 00 00 00 04 00 \
    00 00 30 31 77 62 10 00 00 00 10 00 00 00 03 00 00 00 30 30 64 63 00 00 00 00 1C 00 00 00 05 00 \
    00 00
# A PAT, a PMT (H.264 and AAC), video over two packets, audio, and the next video unit.
seed TSDemuxerFuzz sixPackets 10 47 40 00 30 A6 00 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF 00 00 B0 0D 00 01 C1 00 00 00 01 F0 00 DE AD BE EF 47 50 00 30 9C 00 FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 00 02 B0 17 00 01 C1 00 00 E1 \
    00 F0 00 1B E1 00 F0 00 0F E1 01 F0 00 01 02 03 04 47 41 00 30 A1 00 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 00 00 01 E0 00 00 80 80 05 21 00 01 00 01 00 00 00 \
    01 B3 0B 40 90 47 01 00 30 B1 00 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 00 00 01 00 00 08 47 41 01 30 A6 00 FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF 00 00 01 C0 00 00 80 80 05 21 00 01 00 01 FF F1 50 47 41 00 30 A1 00 FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF \
    FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 00 00 01 E0 00 00 80 80 05 21 00 01 00 \
    01 00 00 00 01 B3 0B 40 90
# The same packets as a source to stitch (a piece size, then where a second source starts) and as a
# file whose clock is surveyed (read whole).
sixPackets=build-fuzz/corpus/TSDemuxerFuzz/sixPackets
mkdir -p build-fuzz/corpus/ClockStitcherFuzz build-fuzz/corpus/TSFileClockFuzz
{ head -c 1 "$sixPackets"; printf '\x80'; tail -c +2 "$sixPackets"; } >build-fuzz/corpus/ClockStitcherFuzz/sixPackets
cp "$sixPackets" build-fuzz/corpus/TSFileClockFuzz/sixPackets
seed DiscoveryCodecFuzz request 00 02 00 0C 01 04 00 00 00 01 02 04 FF FF FF FF 4E 50 7F 35
seed RouteMatchFuzz wildcard 2F 61 75 74 6F 2F 2A 00 2F 61 75 74 6F 2F 76 31 30 30     # "/auto/*" "/auto/v100"
seed RouteMatchFuzz exact 2F 64 69 73 63 6F 76 65 72 2E 6A 73 6F 6E 00 2F 64 69 73 63 6F 76 65 72 # "/discover.json" "/discover"
seed TitleParserFuzz episode 53 68 6F 77 2E 4E 61 6D 65 2E 53 30 31 45 30 32 2E 45 70 69 73 6F 64 65 2E 54 69 74 6C 65 2E 31 30 38 30 70 2E 6D 6B 76 # "Show.Name.S01E02.Episode.Title.1080p.mkv"
seed TitleParserFuzz film 48 61 72 62 6F 72 20 4C 69 67 68 74 73 20 32 30 34 39 20 28 32 30 31 37 29 2E 6D 6B 76 # "Harbor Lights 2049 (2017).mkv"
seed TitleParserFuzz cross 4E 69 67 68 74 20 53 68 69 66 74 20 28 32 30 30 35 29 20 2D 20 31 78 30 35 2E 6D 6B 76 # "Night Shift (2005) - 1x05.mkv"
seed M3UParserFuzz playlist 23 45 58 54 4D 33 55 0D 0A 23 45 58 54 49 4E 46 3A 2D 31 20 74 76 67 2D 69 64 3D 22 61 22 20 67 72 6F 75 70 2D 74 69 74 6C 65 3D 22 78 2C 20 79 22 2C 41 0D 0A 68 74 74 70 3A 2F 2F 73 2F 61 0D 0A # a CR LF playlist with one channel
# A channel and one programme with a sub-title, an air date and a live element.
seed RemoteGuideFuzz programme 3C 74 76 3E 3C 63 68 61 6E 6E 65 6C 20 69 64 3D 22 61 2E 74 76 22 3E 3C 64 69 73 70 6C 61 79 2D 6E 61 6D 65 3E 41 20 26 \
    61 6D 70 3B 20 42 3C 2F 64 69 73 70 6C 61 79 2D 6E 61 6D 65 3E 3C 69 63 6F 6E 20 73 72 63 3D 22 68 74 74 70 3A 2F 2F 68 \
    2F 61 2E 70 6E 67 22 2F 3E 3C 2F 63 68 61 6E 6E 65 6C 3E 3C 70 72 6F 67 72 61 6D 6D 65 20 73 74 61 72 74 3D 22 32 30 32 \
    36 31 32 31 32 31 38 33 30 30 30 20 2B 30 31 30 30 22 20 73 74 6F 70 3D 22 32 30 32 36 31 32 31 32 31 39 30 30 30 30 20 \
    2B 30 31 30 30 22 20 63 68 61 6E 6E 65 6C 3D 22 61 2E 74 76 22 3E 3C 64 65 73 63 3E 20 64 20 3C 2F 64 65 73 63 3E 3C 73 \
    75 62 2D 74 69 74 6C 65 3E 53 3C 2F 73 75 62 2D 74 69 74 6C 65 3E 3C 74 69 74 6C 65 20 6C 61 6E 67 3D 22 65 6E 22 3E 54 \
    3C 2F 74 69 74 6C 65 3E 3C 65 70 69 73 6F 64 65 2D 6E 75 6D 20 73 79 73 74 65 6D 3D 22 6F 72 69 67 69 6E 61 6C 2D 61 69 \
    72 2D 64 61 74 65 22 3E 32 30 32 34 2D 30 33 2D 30 35 20 32 30 3A 30 30 3C 2F 65 70 69 73 6F 64 65 2D 6E 75 6D 3E 3C 6C \
    69 76 65 2F 3E 3C 2F 70 72 6F 67 72 61 6D 6D 65 3E 3C 2F 74 76 3E
seed HLSPlaylistFuzz playlist 23 45 58 54 4D 33 55 0D 0A 23 45 58 54 2D 58 2D 53 54 52 45 41 4D 2D 49 4E 46 3A 41 56 45 52 41 47 45 2D 42 41 4E 44 57 49 44 54 48 3D 31 2C 42 41 4E 44 57 49 44 54 48 3D 32 0D 0A 76 2F 69 6E 64 65 78 2E 6D 33 75 38 0D 0A 23 45 58 54 2D 58 2D 4D 45 44 49 41 2D 53 45 51 55 45 4E 43 45 3A 31 30 30 0D 0A 23 45 58 54 2D 58 2D 54 41 52 47 45 54 44 55 52 41 54 49 4F 4E 3A 32 0D 0A 23 45 58 54 2D 58 2D 4B 45 59 3A 4D 45 54 48 4F 44 3D 4E 4F 4E 45 0D 0A 23 45 58 54 49 4E 46 3A 32 2E 30 2C 0D 0A 2E 2E 2F 73 65 67 31 30 30 2E 74 73 0D 0A 23 45 58 54 49 4E 46 3A 31 2E 35 2C 74 69 74 6C 65 0D 0A 68 74 74 70 3A 2F 2F 31 32 37 2E 30 2E 30 2E 32 2F 73 65 67 31 30 31 2E 74 73 0D 0A 23 45 58 54 2D 58 2D 45 4E 44 4C 49 53 54 0D 0A # a master and a media playlist in one, CR LF

for t in "${targets[@]}"; do
    echo "== $t (${seconds}s)"
    mkdir -p "build-fuzz/corpus/$t" build-fuzz/artifacts
    "build-fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="build-fuzz/artifacts/$t-" "build-fuzz/corpus/$t"
done
echo "No findings."
