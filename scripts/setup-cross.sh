#!/usr/bin/env bash
# Installs what the 32-bit legs need on an x86-64 Debian 12 machine:
#   win32    mingw-w64 i686 (posix threads), wine with its 32-bit half,
#            GoogleTest sources (built per tree; Debian has no MinGW GoogleTest)
#   linux32  g++-multilib and the i386 GoogleTest and Boost.Thread packages
# Usage: scripts/setup-cross.sh [win32|linux32|all]   (default: all)
# Both need Debian's i386 architecture; it is added when missing. apt-get runs
# as root (directly or through sudo), without prompts, and the install is
# refused when apt would remove any installed package.
set -euo pipefail
leg=${1:-all}
win32=(g++-mingw-w64-i686-posix wine wine32:i386 googletest)
linux32=(g++-multilib libgtest-dev:i386 libboost-thread-dev:i386)
case "$leg" in
  win32) pkgs=("${win32[@]}") ;;
  linux32) pkgs=("${linux32[@]}") ;;
  all) pkgs=("${win32[@]}" "${linux32[@]}") ;;
  *) echo "usage: $0 [win32|linux32|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=""
[ "$(id -u)" -eq 0 ] || as_root="sudo"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $as_root dpkg --add-architecture i386
fi
$as_root apt-get update -qq
# The i386 libraries must match the installed amd64 versions; apt may upgrade
# amd64 packages to get there, but it must never take one away.
plan=$(apt-get install -s --no-install-recommends "${missing[@]}")
if grep -q '^Remv' <<<"$plan"; then
  echo "setup-cross: refusing, apt would remove:" >&2
  grep '^Remv' <<<"$plan" >&2
  exit 1
fi
DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
