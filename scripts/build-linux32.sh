#!/usr/bin/env bash
# Builds the 32-bit Linux leg (gcc -m32) into build-linux32/ (or $1); extra
# arguments go to cmake, e.g. -DZELK_SANITIZE=address,undefined.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:-$top/build-linux32}"); shift || true
exec "$top/scripts/build.sh" "$dir" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-linux-i686.cmake" "$@"
