#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds everything with warnings as errors under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test with ctest; then runs the
# threaded tests (stream, tuner, app and the real binary they drive) again under ThreadSanitizer
# and the continuous tunes in a release build (their lead checks) where the machine has at least
# four cores, and a short fuzz pass. The first build is clang's: it compiles the sanitized code in
# about 40 % less time than GCC, which a two-core machine needs;
# the ThreadSanitizer build stays with GCC, the compiler of the application's own build, so that
# where that pass runs, both compilers' warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Every C++ file as the project's .clang-format leaves it.
bash scripts/check-format.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
    -DONDARO_BUILD_TESTS=ON -DONDARO_WERROR=ON -DONDARO_SANITIZE=ON >/dev/null
cmake --build build-test
# The QML modules as qmllint reads them: unqualified access and unknown properties fail the run.
cmake --build build-test --target all_qmllint
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
# clang's runtime names a report's frames through llvm-symbolizer, and the leak suppressions of Qt's
# libraries (tests/qt-lsan.supp) match those names: without it every such leak fails its test.
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# One case per core, no more: the tunes are read in real time by players that report a starved
# stream (two cores at -j3 fail them).
ctest --test-dir build-test --output-on-failure -j "$(nproc)"

# ThreadSanitizer, in its own build directory: only the executables whose code runs threads, and the
# ondaro binary the app tests launch (they find it in their own build tree). Any report fails the
# run, also one from a launched binary that a test kills without looking at its exit code: every
# report goes to a file under tsan-reports/ as well.
tsan_targets=(ondaro ondaro_library_tests ondaro_sources_tests ondaro_stream_tests ondaro_tuner_tests
    ondaro_app_tests ondaro_headless_tests ondaro_stream_tune_tests ondaro_continuous_tune_tests
    ondaro_outside_sources_tests)
tsan_suites='^ondaro_(library|sources|stream|tuner|app|headless|stream_tune|continuous_tune|outside_sources)_tests$'
# A second full build takes a machine with fewer than four cores past its time, so the pass runs
# where there are at least four; the sanitizer build above runs everywhere.
if [ "$(nproc)" -lt 4 ]; then
    echo "ThreadSanitizer pass skipped: $(nproc) cores"
    tsan_targets=()
fi
if [ ${#tsan_targets[@]} -gt 0 ]; then
    # Without the window front end: the launched binary runs headless in these tests.
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DONDARO_BUILD_TESTS=ON \
        -DONDARO_WERROR=ON -DONDARO_TSAN=ON -DONDARO_BUILD_GUI=OFF >/dev/null
    cmake --build build-tsan --target "${tsan_targets[@]}"
    reports="$PWD/build-tsan/tsan-reports"
    rm -rf "$reports" && mkdir -p "$reports"
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp:log_path=$reports/report" \
        ctest --test-dir build-tsan -L "$tsan_suites" --output-on-failure -j "$(nproc)" || {
        cat "$reports"/* 2>/dev/null
        exit 1
    }
    if [ -n "$(ls -A "$reports")" ]; then
        cat "$reports"/*
        echo "ThreadSanitizer reported the races above."
        exit 1
    fi
fi
# The continuous tunes again at release speed, where their stall and lead checks compile in (the
# stream never falls behind the wall clock once its burst is in, a low-bit-rate item keeps its lead,
# the lead does not grow): a sanitized binary makes slates more slowly than real time, so the build
# above leaves them out. Only the headless binary and that suite are built, where there are at
# least four cores, as for the ThreadSanitizer pass.
if [ "$(nproc)" -ge 4 ]; then
    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-14 \
        -DONDARO_BUILD_TESTS=ON -DONDARO_WERROR=ON -DONDARO_BUILD_GUI=OFF >/dev/null
    cmake --build build-release --target ondaro ondaro_continuous_tune_tests
    ctest --test-dir build-release -L '^ondaro_continuous_tune_tests$' --no-tests=error --output-on-failure \
        -j "$(nproc)"
else
    echo "Lead checks at release speed skipped: $(nproc) cores"
fi
# Every fuzz target runs briefly on top (clang's libFuzzer, in its own build directory); a little
# more briefly on a small machine.
default_fuzz_seconds=5
[ "$(nproc)" -lt 4 ] && default_fuzz_seconds=3
FUZZ_SECONDS=${FUZZ_SECONDS:-$default_fuzz_seconds} bash scripts/fuzz.sh
