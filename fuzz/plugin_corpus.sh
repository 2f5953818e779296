#!/usr/bin/env bash
# Usage: fuzz/plugin_corpus.sh DIR
# Seeds of the plug-in fuzz targets, made from the engine_decode seeds already
# in DIR/engine_decode/ (make-corpus.sh calls this after making them):
#  plugin_probe: the stream pieces themselves, at most 3000 bytes each.
#  plugin_host:  each piece followed by a script tail. The target reads its
#    script from the end of the input, so a tail of random bytes drives the
#    host with a random mix of operations over the piece in front of it.
set -euo pipefail
out=${1:?usage: fuzz/plugin_corpus.sh DIR}
[[ -d $out/engine_decode ]] || { echo "plugin_corpus.sh: no $out/engine_decode seeds" >&2; exit 1; }
mkdir -p "$out/plugin_probe" "$out/plugin_host"
python3 - "$out" <<'PY'
import hashlib, os, random, sys
out = sys.argv[1]
def put(target, data):
    with open(os.path.join(out, target, hashlib.sha1(data).hexdigest()), "wb") as f:
        f.write(data)
rng = random.Random(11)
src = os.path.join(out, "engine_decode")
for name in sorted(os.listdir(src)):
    data = open(os.path.join(src, name), "rb").read()
    if not data or data[0] != 0:
        continue  # one copy of each piece: the differential-mode seeds
    piece = data[1:]
    put("plugin_probe", piece[:3000])
    for _ in range(2):
        put("plugin_host", piece + bytes(rng.randrange(256) for _ in range(rng.choice((16, 48, 128)))))
PY
