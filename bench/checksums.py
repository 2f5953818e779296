#!/usr/bin/env python3
"""SHA-256 of zelk-decode's engine-path output for every conformance stream and
every benchmark-corpus stream: the record that proves an optimisation changed no
output sample.

  checksums.py                  print "sha256  bytes  stream" per stream
  checksums.py --write FILE     also store that record in FILE
  checksums.py --check FILE     compare with a stored record; exit 1 on any change
  --cpu-mask M[,M...]           decode at each of these CPU levels (ZELK_CPU_MASK,
                                hexadecimal: 0 portable, 1 SSE2, 3 AVX2, 7 FMA;
                                "all" for all four), every one against the record

Streams are named relative to their directory (iso/..., corpus/...), so a record
made on one machine checks on another. The ISO streams come from the shared
vectors directory (--vectors, default ../shared/vectors beside the repository).
"""

import argparse
import hashlib
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import corpus


def streams(vectors, build):
    found = [(f"iso/{p.name}", p) for p in sorted((Path(vectors) / "iso").glob("*.bit"))]
    found += [(f"corpus/{p.name}", p) for p in corpus.ensure(build)]
    return found


def engine_sha256(decoder, path, cpu_mask=None):
    """(hex digest, byte count) of the raw PCM, or (None, reason)."""
    env = dict(os.environ)
    if cpu_mask is not None:
        env["ZELK_CPU_MASK"] = cpu_mask
    with tempfile.TemporaryDirectory(prefix="zelk-checksum-") as tmp:
        out = Path(tmp) / "out.raw"
        result = subprocess.run([str(decoder), "--path", "engine", "--format", "raw", "-o", str(out), str(path)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
        if result.returncode != 0:
            return None, f"exit status {result.returncode}: {result.stderr.strip()[-200:]}"
        digest = hashlib.sha256()
        size = 0
        with out.open("rb") as f:
            while chunk := f.read(1 << 20):
                digest.update(chunk)
                size += len(chunk)
        return digest.hexdigest(), size


def read_record(path):
    record = {}
    for line in Path(path).read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            digest, size, name = line.split(None, 2)
            record[name] = (digest, int(size))
    return record


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=corpus.default_build_dir(), help="build tree (default: build/)")
    ap.add_argument("--vectors", default=corpus.REPO.parent / "shared" / "vectors")
    mode = ap.add_mutually_exclusive_group()
    mode.add_argument("--write", metavar="FILE")
    mode.add_argument("--check", metavar="FILE")
    ap.add_argument("--cpu-mask", metavar="M[,M...]",
                    help="CPU levels to decode at (hexadecimal masks, or 'all'); default: the process's own")
    args = ap.parse_args()
    masks = [None]
    if args.cpu_mask:
        masks = ["0", "1", "3", "7"] if args.cpu_mask == "all" else args.cpu_mask.split(",")

    decoder = Path(args.build) / "zelk-decode"
    if not decoder.exists():
        sys.exit(f"{decoder} is not built")
    if not (Path(args.vectors) / "iso").is_dir():
        print(f"no conformance streams in {args.vectors}/iso; checking the corpus only", file=sys.stderr)
    try:
        todo = streams(args.vectors, args.build)
    except RuntimeError as e:
        sys.exit(str(e))
    expected = read_record(args.check) if args.check else None

    lines, failures = [], 0
    first = {}
    for mask in masks:
        if mask is not None:
            print(f"# ZELK_CPU_MASK={mask}", flush=True)
        for name, path in todo:
            digest, size = engine_sha256(decoder, path, mask)
            if digest is None:
                print(f"{'FAILED':<64}  {'-':>10}  {name}: {size}")
                failures += 1
                continue
            line = f"{digest}  {size:>10}  {name}"
            verdict = ""
            if name not in first:
                first[name] = (digest, size)
                lines.append(line)
            elif first[name] != (digest, size):
                verdict = "  DIFFERS FROM THE FIRST LEVEL"
                failures += 1
            if expected is not None:
                want = expected.get(name)
                changed = want is not None and want != (digest, size)
                verdict += "  (not in record)" if want is None else ("  CHANGED" if changed else "")
                failures += changed
            print(line + verdict, flush=True)
    if expected is not None:
        for name in sorted(set(expected) - {n for n, _ in todo}):
            print(f"{'MISSING':<64}  {'-':>10}  {name}")
            failures += 1
    if args.write and failures:
        print(f"{args.write} not written: {failures} stream(s) failed", file=sys.stderr)
    elif args.write:
        Path(args.write).write_text("# sha256  bytes  stream: zelk-decode --path engine --format raw\n"
                                    + "\n".join(lines) + "\n")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
