#!/usr/bin/env bash
# Builds the seed corpus of every fuzz target into DIR/<target>/ (default
# build-fuzz-libfuzzer/corpus): pieces of the shared test streams and a few short
# streams encoded here with lame (mono and stereo, MPEG-1 and LSF, CBR and VBR,
# with and without CRC). Kept crash inputs under fuzz/regressions/ join too.
#
# engine_decode seeds are "<mode byte><stream piece>": mode 0 is the
# differential run, 1 the chaos run (see engine_decode_fuzz.cpp).
# header seeds are the distinct 4-byte headers found in those streams.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build-fuzz-libfuzzer/corpus}
vectors=${ZELK_VECTORS_DIR:-$top/../shared/vectors}
piece=6000  # bytes per seed: a few frames of reservoir, short enough to run fast

for tool in lame sox python3; do
  command -v "$tool" >/dev/null || { echo "make-corpus.sh: $tool is needed" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/streams"

# Short test signals: a chord in stereo, noise in mono.
sox -n -r 44100 -c 2 "$work/stereo.wav" synth 0.4 sine 440 sine 660 gain -3
sox -n -r 44100 -c 1 "$work/mono.wav" synth 0.4 whitenoise gain -6
encode() {  # name input lame-options...
  local name=$1 input=$2; shift 2
  lame --quiet "$@" "$input" "$work/streams/$name.mp3"
}
encode m1-stereo-cbr128      "$work/stereo.wav" -b 128
encode m1-joint-cbr320-crc   "$work/stereo.wav" -b 320 -p
encode m1-mono-vbr           "$work/mono.wav"   -m m -V 2
encode m1-32k-mono-cbr32-crc "$work/mono.wav"   -m m --resample 32 -b 32 -p
encode lsf-22k-stereo-vbr    "$work/stereo.wav" --resample 22.05 -V 5
encode lsf-16k-mono-cbr8-crc "$work/mono.wav"   -m m --resample 16 -b 8 -p
encode lsf-24k-joint-cbr64   "$work/stereo.wav" --resample 24 -b 64 -m j

shopt -s nullglob globstar
inputs=("$work"/streams/*.mp3)
for f in "$vectors"/**/*; do
  [[ -f $f && $f != *.pcm && $f != *.md ]] && inputs+=("$f")
done

mkdir -p "$out/engine_decode" "$out/header"
python3 - "$out" "$piece" "${inputs[@]}" <<'EOF'
import hashlib, os, sys
out, piece, paths = sys.argv[1], int(sys.argv[2]), sys.argv[3:]

def put(target, data):
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(out, target, name), "wb") as f:
        f.write(data)

headers = set()
for path in paths:
    data = open(path, "rb").read()
    starts = {0}
    if len(data) > piece:
        starts.add(len(data) // 2)
    for start in sorted(starts):
        chunk = data[start:start + piece]
        for mode in (0, 1):
            put("engine_decode", bytes([mode]) + chunk)
    for i in range(len(data) - 3):
        if data[i] == 0xFF and data[i + 1] & 0xE0 == 0xE0:
            headers.add(data[i:i + 4])
for h in sorted(headers)[:2000]:
    put("header", h)
EOF

"$top/fuzz/plugin_corpus.sh" "$out"

for target in "$top"/fuzz/regressions/*/; do
  name=$(basename "$target")
  mkdir -p "$out/$name"
  cp -f "$target"* "$out/$name/" 2>/dev/null || true
done
for d in "$out"/*/; do
  echo "$(basename "$d"): $(ls "$d" | wc -l) seeds"
done
