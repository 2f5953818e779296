#!/usr/bin/env bash
# Usage: fuzz/run.sh SECONDS [TARGET...]
# Builds the libFuzzer targets (clang, build-fuzz-libfuzzer/), makes the seed
# corpus if it is missing, then runs every target (or the ones named) for
# SECONDS each, 4 fuzzer processes in all (spare processes go to the targets
# as libFuzzer fork-mode workers), and prints the executions per target.
# New corpus entries stay in build-fuzz-libfuzzer/corpus/<target>/; crash
# inputs land in build-fuzz-libfuzzer/artifacts/<target>/ (copy the ones worth
# keeping to fuzz/regressions/<target>/, which the robustness tests replay).
# Exit status 1 when any target found a crash.
set -euo pipefail
seconds=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELK_FUZZ_BUILD:-$top/build-fuzz-libfuzzer}
processes=${ZELK_FUZZ_PROCESSES:-4}

cmake -S "$top" -B "$build" -G Ninja -DZELK_WERROR=ON -DZELK_FUZZ=ON -DZELK_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for src in "$top"/fuzz/*_fuzz.cpp; do
    name=$(basename "$src" _fuzz.cpp)
    targets+=("$name")
  done
fi
if ! ninja -C "$build" "${targets[@]/#/fuzz_}" >"$build/build.log" 2>&1; then
  for target in "${targets[@]}"; do
    [[ -x $build/fuzz_$target ]] || { cat "$build/build.log" >&2; exit 1; }
  done
  echo "run.sh: the build failed (see $build/build.log); running the targets built before" >&2
fi
[[ -d $build/corpus ]] || "$top/fuzz/make-corpus.sh" "$build/corpus" >/dev/null

run_one() {  # target seconds build top workers
  local target=$1 seconds=$2 build=$3 top=$4 workers=$5
  local corpus=$build/corpus/$target artifacts=$build/artifacts/$target log=$build/logs/$target.log
  mkdir -p "$corpus" "$artifacts" "$build/logs"
  local extra=()
  [[ -d $top/fuzz/regressions/$target ]] && extra+=("$top/fuzz/regressions/$target")
  ((workers > 1)) && extra+=(-fork="$workers" -ignore_crashes=0)
  # Stream inputs need room for the bit reservoir; the header target reads 4 bytes.
  local max_len=8192
  [[ $target == header ]] && max_len=8
  set +e
  "$build/fuzz_$target" "$corpus" "${extra[@]}" -max_total_time="$seconds" -max_len="$max_len" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1
  local rc=$?
  set -e
  # A single process prints its final stats; fork mode reports totals in '#N:' lines.
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [[ -n $execs ]] || execs=$(sed -n 's/^#\([0-9]*\): cov.*/\1/p' "$log" | tail -1)
  printf '%-16s %12s executions in %ss, exit %d%s\n' "$target" "${execs:-?}" "$seconds" "$rc" \
    "$( ((rc)) && echo " (crash: see $log)")"
  return "$rc"
}
export -f run_one

# Targets that run millions of inputs a second get one process; the others share the rest.
light=" ${ZELK_FUZZ_LIGHT:-header} "
heavy=0
for target in "${targets[@]}"; do [[ $light == *" $target "* ]] || heavy=$((heavy + 1)); done
count=${#targets[@]}
spare=$((processes - (count - heavy)))
share=$((heavy > 0 && spare > heavy ? spare / heavy : 1))  # fork-mode workers per heavy target
[[ $count -le $processes ]] || { share=1; }
for target in "${targets[@]}"; do
  if [[ $light == *" $target "* ]]; then echo "$target 1"; else echo "$target $share"; fi
done | xargs -P "$((count < processes ? count : processes))" -L1 \
  bash -c 'run_one "$4" "$1" "$2" "$3" "$5"' _ "$seconds" "$build" "$top"
