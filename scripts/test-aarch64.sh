#!/usr/bin/env bash
# Cross-builds the 64-bit ARM Linux leg and runs the suite under qemu-aarch64:
# the engine's portable kernels on another architecture, with the engine's
# tests and Platform.* (zelk-decode's engine-path and plug-in-path output on
# every ISO stream against the x86-64 records). Extra arguments go to ctest
# in place of the default exclusion below, e.g. -R or -E to run a subset
# (-R . runs every test).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:-$top/build-aarch64}"); shift || true
"$top/scripts/build-aarch64.sh" "$dir"

# Many tests start zelk-decode or a helper of the build as a child process,
# which the kernel runs only through a binfmt_misc entry for aarch64. The leg
# mounts a binfmt_misc of its own inside a new user and mount namespace
# (Linux 6.7 and later) and registers qemu there: nothing outside changes.
qemu=$(command -v qemu-aarch64)
export QEMU_LD_PREFIX=/usr/aarch64-linux-gnu
entry=':zelk-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
entry+=':\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$qemu"':F'
with_qemu_binfmt() {  # command...
  unshare --user --map-root-user --mount bash -c '
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc &&
      printf "%s" "$1" >/proc/sys/fs/binfmt_misc/register && shift && exec "$@"' _ "$entry" "$@"
}
# Left out by default: sweeps that decode the same streams hundreds of times
# over (damaged variants; thread and segment counts) to check control flow
# that does not depend on the architecture and that the native legs run.
# Under qemu on 2 cores these 7 take 320 of the 530 test seconds.
heavy='^(Damage\.(ChangedAndCutBytesSettleTwoFramesOn|AbandonedFrameCostsOnlyItself|TruncatedAtManyPoints)'
heavy+='|ZelkDecodeThreads\.(SharedStreamsMatch|EveryThreadCountGivesTheSingleThreadBytes|FormatChangesAreConvertedAsOnOneThread|OutputKindsAndCutsMatch))$'
if [ $# -eq 0 ]; then
  set -- -E "$heavy"
  echo "aarch64: left out under qemu (architecture-free sweeps, run by the native legs): $heavy"
fi
ctest_args=(--test-dir "$dir" --output-on-failure -j "$(nproc)")
if with_qemu_binfmt true 2>/dev/null; then
  echo "aarch64: the tests under qemu-aarch64, their child processes too (binfmt_misc in a namespace of its own)"
  with_qemu_binfmt ctest "${ctest_args[@]}" "$@"
else
  # Without it only the areas whose tests stay in one process can run.
  areas='^(engine|platform|plugin|demux|bench)$'
  echo "aarch64: NOTE: no binfmt_misc in a user namespace here; only the test areas $areas run under qemu-aarch64"
  ctest "${ctest_args[@]}" -L "$areas" "$@"
fi
