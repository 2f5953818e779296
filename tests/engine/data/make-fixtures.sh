#!/usr/bin/env bash
# Regenerates the small streams beside this script with Debian's sox and lame.
#   lame-crc-joint.mp3: 0.15 s of two tones, MPEG-1 joint stereo 128 kbit/s at
#     44.1 kHz, every frame protected by a CRC word (lame -p).
#   lame-*.mp3 (the others): 1 s of a sweep over a tone, a noise burst and a
#     square wave (transients for block switching), in the named format.
# No Xing/LAME tag frames (lame -t), so every frame carries audio; sox -R -D
# (repeatable noise, no dither) keeps the streams the same on every run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sox -R -D -n -r 44100 -c 2 -b 16 "$tmp/tone.wav" synth 0.15 sine 440 sine 660 vol 0.5
lame --silent -p -t -b 128 -m j "$tmp/tone.wav" "$here/lame-crc-joint.mp3"
sox -R -D -n -r 44100 -c 2 -b 16 "$tmp/mix.wav" synth 0.6 sine 300-3000 sine 440 vol 0.4 : \
    synth 0.2 noise vol 0.6 : synth 0.2 square 200 vol 0.7
lame --silent -t -b 320 -m s --resample 48 "$tmp/mix.wav" "$here/lame-48k-320k-stereo.mp3"
lame --silent -t -b 64 -m s --resample 22.05 "$tmp/mix.wav" "$here/lame-22k-64k-stereo.mp3"
lame --silent -t -b 48 -m j --resample 24 "$tmp/mix.wav" "$here/lame-24k-48k-joint.mp3"
lame --silent -t -b 32 -m m --resample 16 "$tmp/mix.wav" "$here/lame-16k-32k-mono.mp3"
