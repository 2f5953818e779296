#!/usr/bin/env python3
"""Whole-file decoding cost: zelk-decode (engine and plug-in paths) against mpg123,
ffmpeg and madplay.

Every command decodes every file, interleaved: each round runs all commands once,
the order rotated by one per round, so drift in machine speed spreads over all of
them. Cost is the user + system CPU time of the process (wait4 rusage), which also
counts any helper threads a tool starts; peak RSS is the process's own high-water
mark as GNU time reports it. The ratio to mpg123 (and that of the plug-in path to
the engine path) is the median of the per-round ratios; a run that fails counts
in no median.

Before timing, each command decodes each file once (this also warms the page
cache): a command that fails is skipped with the reason; zelk-decode must also
produce non-silent output whose length is within 1 % of what mpg123 produces
(--lenient times it anyway, with the finding as a note under the table).
Installs nothing. With no files it uses the benchmark corpus (corpus.py), making
it first if needed.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import corpus

GNU_TIME = "/usr/bin/time"
HAVE_GNU_TIME = os.access(GNU_TIME, os.X_OK)


def commands(build, generic):
    zd = str(Path(build) / "zelk-decode")
    cmds = [
        ("zelk engine", lambda f, o="/dev/null": [zd, "--path", "engine", "--format", "raw", "-o", o, f]),
        ("zelk exact", lambda f, o="/dev/null": [zd, "--format", "raw", "-o", o, f]),
        ("zelk plug-in", lambda f, o="/dev/null": [zd, "--path", "plugin", "--format", "raw", "-o", o, f]),
        ("mpg123", lambda f: ["mpg123", "-q", "-t", f]),
    ]
    if generic:
        cmds.append(("mpg123 generic", lambda f: ["mpg123", "--cpu", "generic", "-q", "-t", f]))
    cmds += [
        ("ffmpeg", lambda f: ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                              "-threads", "1", "-i", f, "-f", "null", "-"]),
        # madplay's output argument is TYPE:PATH; "null:" decodes without writing.
        ("madplay", lambda f: ["madplay", "-q", "-o", "null:", f]),
    ]
    return cmds


def run_once(argv):
    """(cpu seconds, wall seconds, peak RSS KiB or None, exit code) of one run.

    The command runs under GNU time, which reports the decoder's own peak RSS: a
    child forked from this Python process would inherit its high-water mark.
    CPU time comes from wait4 on the time process, which includes its waited-for
    child; time itself adds about a millisecond, the same to every command.
    """
    with tempfile.NamedTemporaryFile(prefix="zelk-rss-", mode="r") as rss_file:
        wrapped = [GNU_TIME, "-f", "%M", "-o", rss_file.name] + argv if HAVE_GNU_TIME else argv
        t0 = time.perf_counter()
        proc = subprocess.Popen(wrapped, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - t0
        proc.returncode = os.waitstatus_to_exitcode(status)
        rss = None
        if HAVE_GNU_TIME:
            # GNU time writes "Command exited with non-zero status N" before the value.
            lines = rss_file.read().split()
            rss = int(lines[-1]) if lines and lines[-1].isdigit() else None
    return usage.ru_utime + usage.ru_stime, wall, rss, proc.returncode


def pcm_bytes_mpg123(path):
    """Bytes of 16-bit PCM mpg123 produces for the file, or None."""
    if shutil.which("mpg123") is None:
        return None
    proc = subprocess.Popen(["mpg123", "-q", "-s", str(path)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    total = 0
    while chunk := proc.stdout.read(1 << 20):
        total += len(chunk)
    return total if proc.wait() == 0 else None


def has_plugin_path(decoder):
    """Whether zelk-decode offers the plug-in path; until it does, its default is the engine."""
    try:
        result = subprocess.run([decoder, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    except OSError:
        return False
    return "plugin" in result.stdout.lower() or "plug-in" in result.stdout.lower()


def probe_zelk(label, argv_for, path, reference):
    """(reason to skip or None, doubt about the output or None)."""
    with tempfile.TemporaryDirectory(prefix="zelk-compare-") as tmp:
        out = Path(tmp) / "out.raw"
        argv = argv_for(str(path), str(out))
        if not Path(argv[0]).exists():
            return f"{argv[0]} not built", None
        if label == "zelk plug-in" and not has_plugin_path(argv[0]):
            return "zelk-decode has no plug-in path yet (its default is the engine path)", None
        result = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if result.returncode != 0:
            tail = result.stderr.strip().splitlines()[-1:] or [""]
            return f"exit status {result.returncode} {tail[0]}".strip(), None
        size = out.stat().st_size if out.exists() else 0
        if size == 0:
            return "no output", None
        silent = True
        with out.open("rb") as f:
            while silent and (chunk := f.read(1 << 20)):
                silent = not chunk.strip(b"\0")
        if silent:
            return None, f"{size} bytes of silence (engine unfinished?)"
        if reference and abs(size - reference) > reference / 100:
            return None, f"{size} bytes of PCM, mpg123 gives {reference}"
    return None, None


def probe_peer(argv):
    if shutil.which(argv[0]) is None:
        return f"{argv[0]} not installed"
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        tail = result.stderr.strip().splitlines()[-1:] or [""]
        return f"exit status {result.returncode} {tail[0]}".strip()
    return None


def measure(path, cmds, rounds, lenient, log):
    reference = pcm_bytes_mpg123(path)
    header = corpus.first_header(path)
    audio = None
    if reference and header:
        audio = reference / (2 * header[3] * header[0])

    live, skipped, notes = [], [], []
    for label, argv_for in cmds:
        reason, doubt = (probe_zelk(label, argv_for, path, reference) if label.startswith("zelk")
                         else (probe_peer(argv_for(str(path))), None))
        if doubt and lenient:
            notes.append((label, doubt))
        elif doubt:
            reason = doubt + "; --lenient times it anyway"
        if reason:
            skipped.append((label, reason))
        else:
            live.append((label, argv_for(str(path))))

    samples = {label: [] for label, _ in live}
    for r in range(rounds):
        shift = r % len(live) if live else 0
        for label, argv in live[shift:] + live[:shift]:
            cpu, wall, rss, code = run_once(argv)
            if code != 0:
                print(f"  {label}: exit status {code} in round {r + 1}", file=log)
            samples[label].append({"cpu": cpu, "wall": wall, "rss_kib": rss, "ok": code == 0})
        print(f"  round {r + 1}/{rounds} done", file=log, flush=True)

    def ratio(runs, base):
        pairs = [s["cpu"] / b["cpu"] for s, b in zip(runs, base or []) if s["ok"] and b["ok"] and b["cpu"] > 0]
        return statistics.median(pairs) if pairs else None

    rows = []
    for label, all_runs in samples.items():
        runs = [s for s in all_runs if s["ok"]]
        if not runs:
            skipped.append((label, "failed in every round"))
            continue
        cpus = [s["cpu"] for s in runs]
        rows.append({
            "command": label,
            "argv": dict(live)[label],
            "cpu_median": statistics.median(cpus),
            "cpu_min": min(cpus),
            "cpu_max": max(cpus),
            "wall_median": statistics.median(s["wall"] for s in runs),
            "ratio_mpg123": ratio(all_runs, samples.get("mpg123")),
            "peak_rss_mib": max(rss) / 1024 if (rss := [s["rss_kib"] for s in runs if s["rss_kib"]]) else None,
            "realtime": audio / statistics.median(cpus) if audio else None,
            "runs": all_runs,
        })
    plugin_vs_engine = None
    if "zelk plug-in" in samples and "zelk engine" in samples:
        plugin_vs_engine = ratio(samples["zelk plug-in"], samples["zelk engine"])
    return {"file": str(path), "audio_seconds": audio, "rounds": rounds, "rows": rows,
            "plugin_vs_engine": plugin_vs_engine,
            "skipped": [{"command": c, "reason": why} for c, why in skipped],
            "notes": [{"command": c, "note": what} for c, what in notes]}


def print_table(result, out):
    name = Path(result["file"]).name
    audio = f"{result['audio_seconds']:.1f} s of audio" if result["audio_seconds"] else "length unknown"
    print(f"\n{name}  ({audio}, {result['rounds']} rounds)", file=out)
    head = f"  {'command':<16}{'CPU s':>9}{'min-max':>17}{'x mpg123':>10}{'peak RSS MiB':>14}{'x realtime':>12}"
    print(head, file=out)
    print("  " + "-" * (len(head) - 2), file=out)
    for row in result["rows"]:
        ratio = f"{row['ratio_mpg123']:.3f}" if row["ratio_mpg123"] is not None else "-"
        rt = f"{row['realtime']:.0f}" if row["realtime"] else "-"
        spread = f"{row['cpu_min']:.3f}-{row['cpu_max']:.3f}"
        rss = f"{row['peak_rss_mib']:.1f}" if row["peak_rss_mib"] else "-"
        print(f"  {row['command']:<16}{row['cpu_median']:>9.3f}{spread:>17}{ratio:>10}{rss:>14}{rt:>12}",
              file=out)
    if result["plugin_vs_engine"] is not None:
        print(f"  zelk plug-in / zelk engine: {result['plugin_vs_engine']:.3f}", file=out)
    for n in result["notes"]:
        print(f"  {n['command']:<16}note: {n['note']}", file=out)
    for s in result["skipped"]:
        print(f"  {s['command']:<16}skipped: {s['reason']}", file=out)


def machine():
    u = os.uname()
    cpu = next((line.split(":", 1)[1].strip() for line in Path("/proc/cpuinfo").read_text().splitlines()
                if line.startswith("model name")), "unknown") if Path("/proc/cpuinfo").exists() else "unknown"
    return {"system": f"{u.sysname} {u.release} {u.machine}", "cpu": cpu, "cores": os.cpu_count()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=corpus.default_build_dir(),
                    help="build tree holding zelk-decode and the corpus (default: build/)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cpu", type=int, metavar="N", help="pin every command to CPU N")
    ap.add_argument("--mpg123-generic", action="store_true",
                    help="also time mpg123 with its portable C decoder (--cpu generic)")
    ap.add_argument("--lenient", action="store_true",
                    help="time zelk-decode even when its output is silent or of the wrong length")
    ap.add_argument("--json", metavar="FILE", help="also write every measurement to FILE")
    ap.add_argument("files", nargs="*", help="MP3 files (default: the benchmark corpus)")
    args = ap.parse_args()

    missing = corpus.missing_tools(["mpg123", "ffmpeg", "madplay"])
    if not HAVE_GNU_TIME:
        print(f"{GNU_TIME} (Debian package time) is missing: peak RSS is not measured", file=sys.stderr)
    if missing:
        print("not installed, their rows are skipped: " + ", ".join(missing)
              + " (scripts/setup.sh installs them)", file=sys.stderr)
    try:
        files = [Path(f) for f in args.files] or corpus.ensure(args.build, corpus.TIMED)
    except RuntimeError as e:
        sys.exit(str(e))
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})  # inherited by every child

    results = []
    for path in files:
        print(f"timing {path.name} ...", file=sys.stderr, flush=True)
        results.append(measure(path, commands(args.build, args.mpg123_generic), args.rounds, args.lenient, sys.stderr))
        print_table(results[-1], sys.stdout)
        sys.stdout.flush()
    if args.json:
        Path(args.json).write_text(json.dumps({"machine": machine(), "results": results}, indent=1))


if __name__ == "__main__":
    main()
