#!/usr/bin/env bash
# Installs what is missing, builds Ondaro (release) and runs it. Arguments go to the application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDARO_BUILD_TESTS=OFF >/dev/null
cmake --build build --target ondaro
exec ./build/ondaro "$@"
