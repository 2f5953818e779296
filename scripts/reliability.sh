#!/usr/bin/env bash
# The reliability suite: every libFuzzer target for SECONDS (default 60) each,
# 4 fuzzer processes in all (fuzz/run.sh), then the ThreadSanitizer tests
# (scripts/tsan.sh) and the valgrind memcheck run (scripts/valgrind.sh). Prints
# the time each part took; fails when any part fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
status=0
part() {  # name command...
  local name=$1 start=$SECONDS
  shift
  if "$@"; then
    echo "reliability: $name passed in $((SECONDS - start)) s"
  else
    echo "reliability: $name FAILED after $((SECONDS - start)) s"
    status=1
  fi
}
part "fuzzing (${seconds} s per target)" "$top/fuzz/run.sh" "$seconds"
part "ThreadSanitizer" "$top/scripts/tsan.sh"
part "valgrind" "$top/scripts/valgrind.sh"
exit $status
