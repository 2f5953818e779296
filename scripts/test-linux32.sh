#!/usr/bin/env bash
# Builds the 32-bit Linux leg and runs every test in it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:-$top/build-linux32}")
"$top/scripts/build-linux32.sh" "$dir"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
