#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build, test and benchmark Zelk MP3.
# Runs apt-get as root (directly, or through sudo when available); no prompts.
set -euo pipefail
pkgs=(build-essential cmake ninja-build clang libclang-rt-14-dev libgtest-dev libgmock-dev
      libbenchmark-dev libboost-thread-dev libsndfile1-dev pkg-config valgrind lame mpg123 ffmpeg sox madplay
      libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-good gstreamer1.0-plugins-base
      gstreamer1.0-tools)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root=""
  [ "$(id -u)" -eq 0 ] || as_root="sudo"
  $as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
