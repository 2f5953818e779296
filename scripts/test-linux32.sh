#!/usr/bin/env bash
# Builds the 32-bit Linux leg and runs every test in it; extra arguments go to
# ctest, e.g. -R or -E to run a subset.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:-$top/build-linux32}"); shift || true
"$top/scripts/build-linux32.sh" "$dir"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@"
