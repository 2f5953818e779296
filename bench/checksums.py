#!/usr/bin/env python3
"""SHA-256 of zelk-decode's engine-path output for every conformance stream and
every benchmark-corpus stream: the record that proves an optimisation changed no
output sample.

  checksums.py                  print "sha256  bytes  stream" per stream
  checksums.py --write FILE     also store that record in FILE
  checksums.py --check FILE     compare with a stored record; exit 1 on any change

Streams are named relative to their directory (iso/..., corpus/...), so a record
made on one machine checks on another. The ISO streams come from the shared
vectors directory (--vectors, default ../shared/vectors beside the repository).
"""

import argparse
import hashlib
import subprocess
import sys
import tempfile
from pathlib import Path

import corpus


def streams(vectors, build):
    found = [(f"iso/{p.name}", p) for p in sorted((Path(vectors) / "iso").glob("*.bit"))]
    found += [(f"corpus/{p.name}", p) for p in corpus.ensure(build)]
    return found


def engine_sha256(decoder, path):
    """(hex digest, byte count) of the raw PCM, or (None, reason)."""
    with tempfile.TemporaryDirectory(prefix="zelk-checksum-") as tmp:
        out = Path(tmp) / "out.raw"
        result = subprocess.run([str(decoder), "--path", "engine", "--format", "raw", "-o", str(out), str(path)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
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
    args = ap.parse_args()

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
    for name, path in todo:
        digest, size = engine_sha256(decoder, path)
        if digest is None:
            print(f"{'FAILED':<64}  {'-':>10}  {name}: {size}")
            failures += 1
            continue
        line = f"{digest}  {size:>10}  {name}"
        lines.append(line)
        verdict = ""
        if expected is not None:
            want = expected.get(name)
            verdict = "  (not in record)" if want is None else ("" if want == (digest, size) else "  CHANGED")
            failures += verdict == "  CHANGED"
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
