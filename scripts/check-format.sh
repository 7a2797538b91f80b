#!/usr/bin/env bash
# Fails when a C++ file of the project is not formatted by the project's .clang-format (Debian 12's
# clang-format 14), naming each such file. `--fix` formats them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=clang-format-14
mapfile -t files < <(find app bench core fuzz tests -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
if [ "${1:-}" = "--fix" ]; then
    "$formatter" -i "${files[@]}"
    exit 0
fi
# One run over every file; each complaint starts with the file's name.
mapfile -t unformatted < <("$formatter" --dry-run --Werror "${files[@]}" 2>&1 >/dev/null |
    sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
if [ ${#unformatted[@]} -gt 0 ]; then
    echo "Not formatted with $formatter (run scripts/check-format.sh --fix):" >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    exit 1
fi
