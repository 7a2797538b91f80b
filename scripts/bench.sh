#!/usr/bin/env bash
# Builds the benchmarks (optimised, no sanitizers) and runs them all, or the ones named.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDARO_BUILD_TESTS=OFF -DONDARO_BUILD_BENCH=ON >/dev/null
cmake --build build-bench
for b in build-bench/bench/*Bench; do
    name=$(basename "$b")
    if [ $# -eq 0 ] || printf '%s\n' "$@" | grep -qx "$name"; then
        echo "== $name"
        "$b"
    fi
done
