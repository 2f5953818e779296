#!/usr/bin/env bash
# Runs under valgrind memcheck (build-valgrind/: a normal build, no sanitizers):
# the engine's conformance decode, the robustness tests, and zelk-decode itself
# on every robustness and conformance stream and on a few damaged ones. Fails on
# any memcheck error or leak. Extra arguments go to every test, e.g.
# --gtest_filter=...
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELK_VALGRIND_BUILD:-$top/build-valgrind}
vectors=${ZELK_VECTORS_DIR:-$top/../shared/vectors}
command -v valgrind >/dev/null || { echo "valgrind.sh: valgrind is not installed" >&2; exit 1; }

tests=(engine_conformance_test robustness_end_to_end_test robustness_memory_test
       robustness_allocation_failure_test robustness_threads_test robustness_fuzz_regressions_test
       robustness_plugin_threads_test robustness_plugin_memory_test robustness_plugin_fuzz_replay_test host_graph_test)
cmake -S "$top" -B "$build" -G Ninja -DZELK_WERROR=ON >/dev/null
ninja -C "$build" zelk-decode "${tests[@]}" >/dev/null

memcheck=(valgrind --quiet --error-exitcode=99 --leak-check=full
          --errors-for-leak-kinds=definite,indirect,possible)
status=0
report() {  # name seconds result
  printf '%-48s %-6s %4ds\n' "$1" "$3" "$2"
}

for t in "${tests[@]}"; do
  start=$SECONDS
  log=$build/valgrind-$t.log
  if "${memcheck[@]}" "$build/$t" --gtest_brief=1 "$@" >"$log" 2>&1; then
    report "$t" $((SECONDS - start)) ok
  else
    report "$t" $((SECONDS - start)) FAILED
    tail -40 "$log"
    status=1
  fi
done

# The tool on bad and good input: exit 0 or 1 is fine, a memcheck error (99) is not.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
inputs=("$vectors"/robustness/* "$vectors"/iso/*.bit)
if [[ -f $vectors/iso/l3-sin1k0db.bit ]]; then
  head -c 50001 "$vectors/iso/l3-sin1k0db.bit" >"$work/cut.bit"
  python3 -c "import random,sys; d=bytearray(open(sys.argv[1],'rb').read()); r=random.Random(7)
for _ in range(200): d[r.randrange(len(d))]=r.randrange(256)
open(sys.argv[2],'wb').write(d)" "$vectors/iso/l3-sin1k0db.bit" "$work/damaged.bit"
  head -c 65536 /dev/urandom >"$work/random.bin"
  inputs+=("$work/cut.bit" "$work/damaged.bit" "$work/random.bin")
fi
start=$SECONDS
tool_failed=0
for f in "${inputs[@]}"; do
  [[ -f $f && $f != *.md ]] || continue
  rc=0
  "${memcheck[@]}" --log-file="$work/memcheck.log" "$build/zelk-decode" --path engine --format raw \
    -o "$work/out.pcm" "$f" 2>"$work/stderr.txt" || rc=$?
  if [[ $rc -ne 0 && $rc -ne 1 ]]; then
    echo "zelk-decode $(basename "$f"): exit $rc"
    cat "$work/memcheck.log" "$work/stderr.txt"
    tool_failed=1
  fi
done
report "zelk-decode on ${#inputs[@]} streams" $((SECONDS - start)) "$( ((tool_failed)) && echo FAILED || echo ok)"
((tool_failed)) && status=1
exit $status
