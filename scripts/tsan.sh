#!/usr/bin/env bash
# Builds the thread tests under ThreadSanitizer (build-tsan/) and runs them:
# eight engines decoding eight streams on eight threads must match the
# single-threaded output with no race reported, and so must eight plug-in
# components of one loaded library, and zelk-decode --threads must give the
# one-thread bytes, its threads writing their segments in place or handing
# them over in order. Extra arguments go to the test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELK_TSAN_BUILD:-$top/build-tsan}
tests=(robustness_threads_test robustness_plugin_threads_test tools_zelk_decode_threads_test tools_parallel_exact_test)
cmake -S "$top" -B "$build" -G Ninja -DZELK_WERROR=ON -DZELK_SANITIZE=thread >/dev/null
ninja -C "$build" "${tests[@]}" zelk-decode >/dev/null
for t in "${tests[@]}"; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" "$build/$t" --gtest_brief=1 "$@"
done
