#!/usr/bin/env bash
# Profile of the engine path: zelk-decode --path engine over the 20-second corpus
# stream under callgrind (instruction counts, repeatable from run to run), then
# the top functions by inclusive and by self cost.
#
#   bench/profile.sh [--build DIR] [--top N] [--perf] [FILE]
#
# --perf also samples the same run with perf (wall-clock profile, not repeatable).
# The callgrind output stays in <build>/bench-profile/ for callgrind_annotate or
# kcachegrind. Build with debug information (the default RelWithDebInfo).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$here/../build"
top=25
with_perf=0
file=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --top) top=$2; shift 2 ;;
    --perf) with_perf=1; shift ;;
    -*) echo "usage: $0 [--build DIR] [--top N] [--perf] [FILE]" >&2; exit 2 ;;
    *) file=$1; shift ;;
  esac
done

decoder="$build/zelk-decode"
[ -x "$decoder" ] || { echo "$decoder is not built" >&2; exit 1; }
for tool in valgrind callgrind_annotate; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (Debian package valgrind)" >&2; exit 1; }
done
if [ -z "$file" ]; then
  file=$(python3 "$here/corpus.py" --build "$build" jstereo-44k1-128k-20s.mp3)
fi

out="$build/bench-profile"
mkdir -p "$out"
cg="$out/callgrind.out"
cmd=("$decoder" --path engine --format raw -o /dev/null "$file")
echo "callgrind: ${cmd[*]}" >&2
valgrind --tool=callgrind --callgrind-out-file="$cg" "${cmd[@]}" 2> "$out/valgrind.log" \
  || { tail -5 "$out/valgrind.log" >&2; exit 1; }
grep -E "Collected" "$out/valgrind.log" >&2 || true

# The function table is the part after callgrind_annotate's second "Ir" heading.
functions() {
  awk -v n="$top" '/^Ir/ { heading++; next } heading >= 2 && /^-+$/ { next }
                   heading >= 2 && NF && shown < n { print; shown++ }' | sed -E 's/ \[[^]]*\]$//'
}
echo "== inclusive cost (instructions), top $top"
callgrind_annotate --inclusive=yes "$cg" 2>/dev/null | functions
echo
echo "== self cost (instructions), top $top"
callgrind_annotate "$cg" 2>/dev/null | functions

if [ "$with_perf" -eq 1 ]; then
  if ! command -v perf >/dev/null; then
    echo "perf is missing (Debian package linux-perf); skipped" >&2
  elif perf record -q -o "$out/perf.data" -- "${cmd[@]}" 2> "$out/perf.log"; then
    echo
    echo "== perf samples by self time, top $top"
    perf report -i "$out/perf.data" --stdio --sort symbol 2>/dev/null \
      | awk -v n="$top" '/^ +[0-9.]+%/ && shown < n { print; shown++ }' | sed -E 's/( +-)+ *$//'
  else
    echo "perf record failed (kernel.perf_event_paranoid?): $(tail -1 "$out/perf.log")" >&2
  fi
fi
