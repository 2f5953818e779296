#!/usr/bin/env bash
# Cross-builds the 64-bit ARM Linux leg (clang --target=aarch64-linux-gnu, lld)
# into build-aarch64/ (or $1); extra arguments go to cmake. The x86 kernels are
# not built there, so the engine has its portable kernels only. Test programs
# are listed under qemu-aarch64 as soon as they are linked (gtest_discover_tests).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:-$top/build-aarch64}"); shift || true
exec "$top/scripts/build.sh" "$dir" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-linux-aarch64.cmake" "$@"
