#!/usr/bin/env bash
# Installs what the cross legs need on an x86-64 Debian 12 machine:
#   win32    mingw-w64 i686 (posix threads), wine with its 32-bit half,
#            GoogleTest sources (built per tree; Debian has no MinGW GoogleTest),
#            clang and lld (the host built for the MSVC ABI, tests/msvc-abi)
#   linux32  g++-multilib and the i386 GoogleTest and Boost.Thread packages
#   aarch64  clang and lld with Debian's arm64 cross runtime (glibc, libgcc,
#            libstdc++), qemu-user, GoogleTest sources (Boost's headers come
#            from scripts/setup.sh); not g++-aarch64-linux-gnu, whose install
#            takes g++-multilib away
# Usage: scripts/setup-cross.sh [win32|linux32|aarch64|all]   (default: all)
# The 32-bit legs need Debian's i386 architecture; it is added when missing.
# apt-get runs as root (directly or through sudo), without prompts, and the install is
# refused when apt would remove any installed package. Exits 0 when the leg's
# tools are there, 3 (with one line saying why) when they cannot be installed.
set -euo pipefail
leg=${1:-all}
win32=(g++-mingw-w64-i686-posix wine wine32:i386 googletest clang lld)
linux32=(g++-multilib libgtest-dev:i386 libboost-thread-dev:i386)
aarch64=(clang lld libc6-dev-arm64-cross libgcc-12-dev-arm64-cross libstdc++-12-dev-arm64-cross qemu-user googletest)
case "$leg" in
  win32) pkgs=("${win32[@]}") ;;
  linux32) pkgs=("${linux32[@]}") ;;
  aarch64) pkgs=("${aarch64[@]}") ;;
  all) pkgs=("${win32[@]}" "${linux32[@]}" "${aarch64[@]}") ;;
  *) echo "usage: $0 [win32|linux32|aarch64|all]" >&2; exit 2 ;;
esac

cannot() {
  echo "setup-cross: cannot install the $leg tools: $*" >&2
  exit 3
}

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

command -v apt-get >/dev/null && command -v dpkg >/dev/null || cannot "no apt-get here"
as_root=""
if [ "$(id -u)" -ne 0 ]; then
  sudo -n true 2>/dev/null || cannot "not root and no password-less sudo"
  as_root="sudo"
fi
if [ "$leg" != aarch64 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $as_root dpkg --add-architecture i386 || cannot "dpkg cannot add the i386 architecture"
fi
$as_root apt-get update -qq || cannot "apt-get update failed"
# The i386 libraries must match the installed amd64 versions; apt may upgrade
# amd64 packages to get there, but it must never take one away.
plan=$(apt-get install -s --no-install-recommends "${missing[@]}" 2>&1) ||
  cannot "apt has no installable set of ${missing[*]}: $(grep -m1 -E '^E:' <<<"$plan")"
if grep -q '^Remv' <<<"$plan"; then
  cannot "apt would remove $(grep '^Remv' <<<"$plan" | awk '{print $2}' | tr '\n' ' ')"
fi
DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
  cannot "apt-get install ${missing[*]} failed"
