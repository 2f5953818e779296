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
# Wine now and then crashes a test process on its way out, after the test has
# passed. A failure is run once more on its own: one that fails again fails
# the leg; one that passes is named, so a real intermittent fault still shows.
if [ $status -ne 0 ] && [ -s "$dir/Testing/Temporary/LastTestsFailed.log" ]; then
  failed=$(cut -d: -f2- "$dir/Testing/Temporary/LastTestsFailed.log" | paste -sd' ')
  echo "win32: running the failed test(s) again, one at a time: $failed"
  if ctest --test-dir "$dir" --output-on-failure --rerun-failed -j 1; then
    echo "win32: NOTE: failed under parallel wine, passed alone: $failed"
    status=0
  fi
fi
wineserver --wait || true
exit $status
