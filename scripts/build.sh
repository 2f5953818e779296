#!/usr/bin/env bash
# Configures and builds into build/ (or $1) with warnings as errors; extra
# arguments go to cmake, e.g. -DZELK_SANITIZE=address,undefined.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}; shift || true
cmake -S "$top" -B "$dir" -G Ninja -DZELK_WERROR=ON "$@" >/dev/null
cmake --build "$dir"
