#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds everything with warnings as errors under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test with ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Every C++ file as the project's .clang-format leaves it.
bash scripts/check-format.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DONDARO_BUILD_TESTS=ON \
    -DONDARO_WERROR=ON -DONDARO_SANITIZE=ON >/dev/null
cmake --build build-test
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-test --output-on-failure -j "$(nproc)"
# Every fuzz target runs briefly on top (clang's libFuzzer, in its own build directory).
FUZZ_SECONDS=${FUZZ_SECONDS:-10} bash scripts/fuzz.sh
