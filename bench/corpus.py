#!/usr/bin/env python3
"""The benchmark corpus: long MP3 streams made here from synthesised signals.

Each stream is a one-minute scene repeated: a chord with slow amplitude
modulation (different notes left and right), an exponential sweep with pauses
(identical in both channels, so middle/side pays), pink-noise bursts with a hard
attack (block switching, and bits drawn from the reservoir) and short clicks.
sox renders the scene, Debian's lame encodes it without a Xing/Info frame.

Streams are cached in <build>/bench-corpus and made only when missing (or with
--force); the first frame header of each is checked against what was asked for.
Used by compare.py, checksums.py and profile.sh; run alone it prints the paths.
"""

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
SCENE_SECONDS = 60


@dataclass(frozen=True)
class Stream:
    name: str
    rate: int       # Hz
    seconds: int
    kbps: int
    mode: str       # lame -m: j joint stereo, s stereo
    use: str        # what it is for


STREAMS = [
    Stream("jstereo-44k1-128k-600s.mp3", 44100, 600, 128, "j", "MPEG-1 target"),
    Stream("stereo-22k05-64k-600s.mp3", 22050, 600, 64, "s", "LSF target"),
    Stream("jstereo-48k-320k-120s.mp3", 48000, 120, 320, "j", "high bitrate"),
    Stream("jstereo-44k1-128k-20s.mp3", 44100, 20, 128, "j", "profiling"),
]
TIMED = [s for s in STREAMS if s.use != "profiling"]
PROFILE = next(s for s in STREAMS if s.use == "profiling")

# Layer III bitrates in kbit/s by [ID][bitrate_index] and sample rates by
# [ID][sampling_frequency]; ID 1 is MPEG-1, 0 is MPEG-2 LSF.
BITRATES = ([0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160],
            [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320])
RATES = ((22050, 24000, 16000), (44100, 48000, 32000))
MODES = {0: "s", 1: "j", 2: "dual", 3: "mono"}


def default_build_dir():
    return REPO / "build"


def corpus_dir(build):
    return Path(build) / "bench-corpus"


def missing_tools(names):
    return [n for n in names if shutil.which(n) is None]


def first_header(path):
    """(rate, kbps, mode, channels) of the first MPEG audio Layer III header, or None."""
    data = Path(path).read_bytes()[:65536]
    start = 0
    if data[:3] == b"ID3" and len(data) >= 10:
        # syncsafe tag size, plus the 10-byte tag header
        start = 10 + ((data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9])
    for i in range(start, len(data) - 3):
        b0, b1, b2, b3 = data[i:i + 4]
        if b0 != 0xFF or (b1 & 0xE0) != 0xE0:
            continue
        version, layer = (b1 >> 3) & 3, (b1 >> 1) & 3
        bitrate_index, sampling_frequency = b2 >> 4, (b2 >> 2) & 3
        if version not in (2, 3) or layer != 1 or bitrate_index in (0, 15) or sampling_frequency == 3:
            continue
        ID = version & 1
        mode = b3 >> 6
        return (RATES[ID][sampling_frequency], BITRATES[ID][bitrate_index], MODES[mode],
                1 if mode == 3 else 2)
    return None


def _render_scene(tmp, rate):
    """Writes the one-minute stereo scene at the given rate; returns its path."""
    top = min(16000, int(rate * 0.45))  # the sweep stays below Nyquist
    parts = {
        "tones": ["synth", SCENE_SECONDS, "sine", "220", "sine", "277.18",
                  "synth", SCENE_SECONDS, "sine", "amod", "0.13", "sine", "amod", "0.07", "gain", "-9"],
        "sweep": ["synth", "15", "sine", f"40/{top}", "pad", "0", "5", "repeat", "2", "gain", "-12"],
        "bursts": ["synth", "0.15", "pinknoise", "fade", "q", "0", "0.15", "0.12",
                   "pad", "0", "1.35", "repeat", "39", "gain", "-6"],
        "clicks": ["synth", "0.004", "whitenoise", "pad", "0", "0.246", "repeat", "239", "gain", "-10"],
    }
    files = []
    for name, effects in parts.items():
        out = tmp / f"{name}.wav"
        _run(["sox", "-R", "-n", "-r", str(rate), "-c", "2", "-b", "16", str(out)] + [str(e) for e in effects])
        files.append(str(out))
    scene = tmp / "scene.wav"
    _run(["sox", "-R", "-m"] + files + [str(scene), "gain", "-n", "-1"])
    return scene


def _run(argv):
    result = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({result.returncode}): {result.stderr.strip()}")


def _make(stream, target):
    with tempfile.TemporaryDirectory(prefix="zelk-corpus-") as t:
        tmp = Path(t)
        scene = _render_scene(tmp, stream.rate)
        wav = tmp / "full.wav"
        repeats = -(-stream.seconds // SCENE_SECONDS) - 1
        _run(["sox", "-R", str(scene), str(wav), "repeat", str(repeats), "trim", "0", str(stream.seconds)])
        mp3 = tmp / stream.name
        _run(["lame", "--quiet", "-t", "--cbr", "-b", str(stream.kbps), "-m", stream.mode,
              "--resample", f"{stream.rate / 1000:g}", str(wav), str(mp3)])
        got = first_header(mp3)
        want = (stream.rate, stream.kbps, stream.mode, 2)
        if got != want:
            raise RuntimeError(f"{stream.name}: lame wrote {got}, expected {want}")
        # Rename within the corpus directory so a half-written stream is never cached.
        partial = target.with_suffix(".partial")
        shutil.copyfile(mp3, partial)
        os.replace(partial, target)


def ensure(build, streams=None, force=False, log=sys.stderr):
    """Makes the missing streams; returns the paths of all asked for, in order."""
    streams = STREAMS if streams is None else streams
    out = corpus_dir(build)
    out.mkdir(parents=True, exist_ok=True)
    paths = [out / s.name for s in streams]
    todo = [(s, p) for s, p in zip(streams, paths) if force or not p.exists()]
    if todo:
        lacking = missing_tools(["sox", "lame"])
        if lacking:
            raise RuntimeError("cannot make the benchmark corpus, missing: " + ", ".join(lacking)
                               + " (scripts/setup.sh installs them)")
        print(f"making {len(todo)} corpus stream(s) in {out} ...", file=log, flush=True)
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(todo)) as pool:
            for f in [pool.submit(_make, s, p) for s, p in todo]:
                f.result()
    return paths


def by_name(names):
    known = {s.name: s for s in STREAMS}
    unknown = [n for n in names if n not in known]
    if unknown:
        raise SystemExit("unknown corpus stream(s): " + ", ".join(unknown)
                         + "; known: " + ", ".join(known))
    return [known[n] for n in names]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=default_build_dir(), help="build tree (default: build/)")
    ap.add_argument("--force", action="store_true", help="remake even the cached streams")
    ap.add_argument("names", nargs="*", help="only these streams (default: all)")
    args = ap.parse_args()
    try:
        paths = ensure(args.build, by_name(args.names) if args.names else None, args.force)
    except RuntimeError as e:
        sys.exit(str(e))
    for p in paths:
        print(p)


if __name__ == "__main__":
    main()
