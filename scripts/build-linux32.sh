#!/usr/bin/env bash
# Builds the 32-bit Linux leg (gcc -m32) into build-linux32/ (or $1); extra
# arguments go to cmake, e.g. -DZELK_SANITIZE=address,undefined.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:-$top/build-linux32}"); shift || true
cmake -S "$top" -B "$dir" -G Ninja -DZELK_WERROR=ON \
      -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-linux-i686.cmake" "$@" >/dev/null
cmake --build "$dir"
