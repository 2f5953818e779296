#!/bin/sh
# Runs a Windows program under wine: the emulator of the MinGW build, used by
# ctest and by gtest_discover_tests. Quiet (no wine debug channels, no Mono or
# Gecko installer dialogs). Unless WINEPREFIX is set, the wine prefix lives
# beside the program, which for test programs is the top of the build tree.
# The first call creates the prefix under a lock, so parallel build jobs that
# discover tests at once do not each start a half-made prefix.
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX="$(cd "$(dirname "$1")" && pwd)/wineprefix"
fi
# wine refuses a relative prefix.
WINEPREFIX=$(realpath -m "$WINEPREFIX")
WINEDEBUG=${WINEDEBUG:--all}
WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wineboot --init >/dev/null 2>&1
      wineserver --wait
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
