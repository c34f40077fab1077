#!/usr/bin/env python3
"""Wall time of `tulo compile` on 1, 2, 4 and 8 cores: how the run scales with the cores.

  bench/compile/cores.py [--tulo PATH]... [--python-version 3.14] [--python PATH | --debian]
                         [--cores 1,2,4,8] [--repeat R] [--fifo] [--check] [TREE]

The tree (default: the target interpreter's standard library) is copied once; before every run
its __pycache__ directories are removed, so every file is compiled and every cache directory
made, while the sources stay in the page cache. Each run is pinned with `taskset` to the first
N cores and started with `-j N`. Several --tulo binaries are interleaved run by run, so that
they see the same load. Printed per binary and core count: median and best wall time, user and
system CPU, and the speed-up of the median over one core.

On a machine that other work shares, a run on N cores competes with it, and the more cores the
more it loses. Before each run the script samples how many cores the other processes keep busy
(over 0.25 s) and prints the median. --fifo starts tulo with the real-time policy SCHED_FIFO
(chrt; needs the privilege), so that on its cores it runs before ordinary processes: the wall
time of the 8-core run then comes close to that of an idle machine, while a run on fewer cores
still shares the memory system with the others on the remaining cores (a pessimistic one-core
figure).
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import REPO, add_target_arguments, chosen_python, copy_sources, default_tree  # noqa: E402


def busy_cores(interval=0.25):
    """Cores kept busy by all processes over `interval` seconds (from /proc/stat)."""
    def sample():
        with open("/proc/stat") as stat:
            fields = [int(x) for x in stat.readline().split()[1:]]
        return sum(fields), fields[3] + fields[4]  # total, idle + iowait
    total0, idle0 = sample()
    time.sleep(interval)
    total1, idle1 = sample()
    return os.cpu_count() * (1 - (idle1 - idle0) / max(1, total1 - total0))


def remove_caches(tree):
    for root, dirs, _ in os.walk(tree):
        if "__pycache__" in dirs:
            shutil.rmtree(os.path.join(root, "__pycache__"))
            dirs.remove("__pycache__")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                     conflict_handler="resolve")
    add_target_arguments(parser, "3.14")
    parser.add_argument("--tulo", action="append", help="a tulo binary (repeatable; default: this build's)")
    parser.add_argument("--cores", default="1,2,4,8")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--fifo", action="store_true", help="run tulo under SCHED_FIFO (chrt -f 10)")
    parser.add_argument("--check", action="store_true", help="pass --check (nothing is written)")
    parser.add_argument("tree", nargs="?")
    args = parser.parse_args()
    binaries = args.tulo or [os.path.join(REPO, "build", "release", "tulo")]
    cores = [int(c) for c in args.cores.split(",")]

    runs = {}
    others = []
    with tempfile.TemporaryDirectory(prefix="tulo-cores-") as scratch:
        tree = args.tree or default_tree(chosen_python(args, scratch))
        work = os.path.join(scratch, "tree")
        files, size = copy_sources(tree, work)
        print(f"{tree}: {files} files, {size / 1e6:.1f} MB, target {args.python_version}"
              f"{', SCHED_FIFO' if args.fifo else ''}{', --check' if args.check else ''}")
        for round_ in range(args.repeat):
            for n in cores:
                for binary in binaries if round_ % 2 == 0 else binaries[::-1]:
                    remove_caches(work)
                    time.sleep(0.1)  # let the removal's writes settle
                    others.append(busy_cores())
                    command = ["taskset", "-c", f"0-{n - 1}", binary, "compile", "-q", "-j", str(n),
                               "--python-version", args.python_version] + (["--check"] if args.check else []) + [work]
                    if args.fifo:
                        command = ["chrt", "-f", "10"] + command
                    before = resource.getrusage(resource.RUSAGE_CHILDREN)
                    start = time.perf_counter()
                    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                    elapsed = time.perf_counter() - start
                    after = resource.getrusage(resource.RUSAGE_CHILDREN)
                    if result.returncode != 0:
                        sys.exit(f"{binary} on {n} cores: exit status {result.returncode}\n{result.stderr[:2000]}")
                    runs.setdefault((binary, n), []).append(
                        (elapsed, after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime))
    print(f"other processes kept {statistics.median(others):.1f} of {os.cpu_count()} cores busy before the runs"
          f" (median; highest {max(others):.1f})")
    for binary in binaries:
        print(binary)
        one = None
        for n in cores:
            rows = runs[(binary, n)]
            wall = statistics.median(r[0] for r in rows)
            if n == 1:
                one = wall
            line = (f"  {n} cores: median {wall * 1e3:7.1f} ms  best {min(r[0] for r in rows) * 1e3:7.1f} ms"
                    f"  user {statistics.median(r[1] for r in rows) * 1e3:6.1f} ms"
                    f"  system {statistics.median(r[2] for r in rows) * 1e3:5.1f} ms")
            if one is not None:
                line += f"  speed-up {one / wall:.2f}x"
            print(line)


if __name__ == "__main__":
    main()
