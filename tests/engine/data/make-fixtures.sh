#!/usr/bin/env bash
# Regenerates the small streams beside this script with Debian's sox and lame.
#   lame-crc-joint.mp3: 0.15 s of two tones, MPEG-1 joint stereo 128 kbit/s at
#   44.1 kHz, every frame protected by a CRC word (lame -p), no Xing/LAME tag.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sox -n -r 44100 -c 2 -b 16 "$tmp/tone.wav" synth 0.15 sine 440 sine 660 vol 0.5
lame --silent -p -t -b 128 -m j "$tmp/tone.wav" "$here/lame-crc-joint.mp3"
