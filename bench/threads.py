#!/usr/bin/env python3
"""Wall time of zelk-decode --threads N on one long file, N = 1, 2, 4, 8, cores.

    bench/threads.py [--build DIR]... [--rounds R] [--out FILE] [--format F] [--] INPUT [ARGS...]

Each round runs every thread count once, in turn, so a machine whose load
changes slows them alike; with --build given more than once (a build before
and after a change), every build's tool runs in each round, one table each; the table gives each count's median wall time (and
min-max), the speed-up over one thread, the CPU time, and the peak RSS of the
whole process. Beside it, the "machine" column: the speed-up of N processes
spinning a loop that touches no memory over one, measured in the same rounds,
the most any decoder could gain here. Every output is compared (SHA-256) with
the one-thread output; a difference fails the run (exit 1).

The output goes to --out (default: a file in the system's temporary directory,
removed at the end), so the writes count as a user's would.
"""
import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
import time

SPIN = "import sys\nx = 0\nfor i in range(int(sys.argv[1])): x += i\n"


def run(cmd):
    """Wall seconds, CPU seconds and peak RSS (KiB) of one process."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(cmd)}\n{err}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def spin(n, loops):
    """Wall seconds of n processes spinning `loops` iterations each, at once."""
    start = time.perf_counter()
    procs = [subprocess.Popen([sys.executable, "-c", SPIN, str(loops)]) for _ in range(n)]
    for p in procs:
        p.wait()
    return time.perf_counter() - start


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", help="build directory (default build/); repeat to compare builds")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--out")
    ap.add_argument("--format", default="wav")
    ap.add_argument("--spin", type=int, default=3_000_000, help="loop iterations of the machine yardstick")
    ap.add_argument("input")
    ap.add_argument("args", nargs="*", help="more zelk-decode options")
    a = ap.parse_args()

    builds = a.build or ["build"]
    cores = os.cpu_count() or 1
    counts = sorted({n for n in (1, 2, 4, 8, cores) if n <= cores})
    out = a.out or os.path.join(tempfile.gettempdir(), f"zelk-threads-{os.getpid()}.out")
    reference = None
    walls = {(b, n): [] for b in builds for n in counts}
    cpus = {(b, n): [] for b in builds for n in counts}
    rss = {(b, n): 0 for b in builds for n in counts}
    spins = {n: [] for n in counts}
    load = [os.getloadavg()[0]]
    try:
        for _ in range(a.rounds):
            for n in counts:
                for b in builds:
                    tool = os.path.join(b, "zelk-decode")
                    cmd = [tool, "--threads", str(n), "--format", a.format, *a.args, "-o", out, a.input]
                    wall, cpu, peak = run(cmd)
                    digest = sha256(out)
                    if reference is None:
                        reference = digest
                    elif digest != reference:
                        sys.exit(f"{b} --threads {n}: the output differs from the one-thread output")
                    walls[b, n].append(wall)
                    cpus[b, n].append(cpu)
                    rss[b, n] = max(rss[b, n], peak)
                spins[n].append(spin(n, a.spin))
            load.append(os.getloadavg()[0])
    finally:
        if not a.out and os.path.exists(out):
            os.remove(out)

    spin1 = statistics.median(spins[1])
    print(f"{a.input}: {a.rounds} rounds, {cores} cores, load average {min(load):.1f}-{max(load):.1f}")
    for b in builds:
        one = statistics.median(walls[b, 1])
        if len(builds) > 1:
            print(b)
        print(f"{'threads':>7} {'wall s':>8} {'min-max':>13} {'speed-up':>8} {'machine':>8} {'cpu s':>7} {'peak RSS':>10}")
        for n in counts:
            w = statistics.median(walls[b, n])
            machine = n * spin1 / statistics.median(spins[n])
            print(f"{n:>7} {w:>8.3f} {min(walls[b, n]):>6.3f}-{max(walls[b, n]):<6.3f} {one / w:>8.2f} {machine:>8.2f} "
                  f"{statistics.median(cpus[b, n]):>7.2f} {rss[b, n] / 1024:>7.1f} MiB")
    print("outputs identical (SHA-256)")


if __name__ == "__main__":
    main()
