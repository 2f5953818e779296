#!/usr/bin/env bash
# Cross-builds the 32-bit Windows leg with mingw-w64 into build-win32/ (or $1);
# extra arguments go to cmake. Test programs run under wine as soon as they
# are linked (gtest_discover_tests), in the tree's own wine prefix.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:-$top/build-win32}"); shift || true
exec "$top/scripts/build.sh" "$dir" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-mingw-i686.cmake" "$@"
