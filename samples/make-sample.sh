#!/usr/bin/env bash
# Regenerates samples/sample.mp3: five seconds of a synthesised chord with a slow
# stereo sweep, encoded by Debian's lame at 128 kbit/s joint stereo.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
sox -n -r 44100 -c 2 -b 16 "$tmp/sample.wav" synth 5 sine 220 sine 277.18 remix 1 2 \
    synth 5 sine amod 0.5 gain -6 fade 0.05 5 0.3
lame --quiet -b 128 -m j "$tmp/sample.wav" "$here/sample.mp3"
