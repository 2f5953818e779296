#!/usr/bin/env bash
# Cross-builds the 32-bit Windows leg, runs every test under wine, and checks
# the export tables of the two DLLs: the plug-in exports exactly _getPlugin at
# ordinal 1, KRT_Logging.dll exactly its four KRTLog_ functions, and neither
# needs a MinGW runtime DLL.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:-$top/build-win32}")
"$top/scripts/build-win32.sh" "$dir"
export WINEPREFIX="$dir/wineprefix"
status=0
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" || status=$?
wineserver --wait || true

check=$top/scripts/check-win32-exports.sh
"$check" "$dir/KRT_Logging.dll" KRTLog_close KRTLog_configure KRTLog_isEnabled KRTLog_write || status=1
plugin=$(find "$dir" -maxdepth 1 -iname '*zelkmp3*.dll' | head -n 1)
if [ -n "$plugin" ]; then
  "$check" "$plugin" _getPlugin@1 || status=1
else
  echo "check-win32-exports: no plug-in DLL in $dir yet, skipped"
fi
exit $status
