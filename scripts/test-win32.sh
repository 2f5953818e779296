#!/usr/bin/env bash
# Cross-builds the 32-bit Windows leg and runs every test under wine, among
# them the export tables of ZelkMP3.dll and KRT_Logging.dll and the output
# checksums on the conformance streams (tests/platform). Extra arguments go to
# ctest, e.g. -R or -E to run a subset.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:-$top/build-win32}"); shift || true
"$top/scripts/build-win32.sh" "$dir"
export WINEPREFIX="$dir/wineprefix"
status=0
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@" || status=$?
wineserver --wait || true
exit $status
