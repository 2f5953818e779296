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

# The example C host, built with the MinGW C compiler against the installed
# SDK alone and run under wine at every input buffer size; a second time with
# the other spelling of the slot convention (the thiscall attribute instead of
# fastcall with a dummy argument).
c_host() {
  cmake -DPREFIX="$dir/c-host-prefix" -DC_COMPILER=i686-w64-mingw32-gcc -DLIBS=-static -DEXE_SUFFIX=.exe \
        -DEMULATOR="$top/cmake/wine-run.sh" -DPLUGIN="$dir/c-host-prefix/lib/zelkmp3/ZelkMP3.dll" \
        -DZELK_DECODE="$dir/c-host-prefix/bin/zelk-decode.exe" -DSOURCE_DIR="$top" \
        -DRECORD="$top/tests/platform/plugin_checksums.txt" \
        -DVECTORS="$top/../shared/vectors" "$@" -P "$top/tests/install/c_host_test.cmake"
}
echo "win32: the example C host against the installed SDK"
c_host -DBUILD_DIR="$dir" -DWORK_DIR="$dir/c-host-test" -DSIZES="4096;417;7;3;1" || status=1
c_host "-DC_FLAGS=-DKRT_SLOTS_VIA_THISCALL -Wno-attributes" -DWORK_DIR="$dir/c-host-thiscall" -DSIZES="4096;417" \
       -DSTREAMS="l3-compl|M2L3_compl24|lame" || status=1

wineserver --wait || true
exit $status
