#!/usr/bin/env bash
# Regenerates the small streams beside this script with Debian's sox and lame.
# No Xing/LAME tag frames (lame -t), so every frame carries audio and the
# first has main_data_begin 0; sox -R -D keeps the streams repeatable.
#   tone-44k-joint.mp3: 0.5 s of two tones, MPEG-1 joint stereo 128 kbit/s, 44.1 kHz.
#   tone-48k-joint.mp3: the same at 48 kHz (joined after the first for a rate change).
#   tone-22k-mono.mp3:  0.5 s, MPEG-2 LSF single channel 32 kbit/s, 22.05 kHz.
#   tone-44k-crc.mp3:   0.1 s, MPEG-1 joint stereo with a CRC word in every frame.
#   silence-44k.mp3:    0.2 s of digital silence, MPEG-1 stereo 128 kbit/s.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sox -R -D -n -r 44100 -c 2 -b 16 "$tmp/tone.wav" synth 0.5 sine 440 sine 660 vol 0.5
lame --silent -t -b 128 -m j "$tmp/tone.wav" "$here/tone-44k-joint.mp3"
lame --silent -t -b 128 -m j --resample 48 "$tmp/tone.wav" "$here/tone-48k-joint.mp3"
lame --silent -t -b 32 -m m --resample 22.05 "$tmp/tone.wav" "$here/tone-22k-mono.mp3"
sox -R -D -n -r 44100 -c 2 -b 16 "$tmp/short.wav" synth 0.1 sine 440 sine 660 vol 0.5
lame --silent -t -p -b 128 -m j "$tmp/short.wav" "$here/tone-44k-crc.mp3"
sox -R -D -n -r 44100 -c 2 -b 16 "$tmp/silence.wav" trim 0 0.2
lame --silent -t -b 128 -m s "$tmp/silence.wav" "$here/silence-44k.mp3"
