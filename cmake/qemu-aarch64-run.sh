#!/bin/sh
# Runs an aarch64 Linux program under qemu-user: the emulator of the aarch64
# build, used by ctest and by gtest_discover_tests. The program's loader and
# libraries come from Debian's cross runtime under /usr/aarch64-linux-gnu.
# One program, so it can be passed on as a single -DEMULATOR= argument.
QEMU_LD_PREFIX=${QEMU_LD_PREFIX:-/usr/aarch64-linux-gnu}
export QEMU_LD_PREFIX
exec qemu-aarch64 "$@"
