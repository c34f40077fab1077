#!/usr/bin/env python3
"""CPU per file: tulo against CPython's own compiler doing the same work, on one core.

  bench/compile/cpu_per_file.py [--tulo PATH] [--python PATH | --debian] [--python-version 3.14]
                                [--core N] [TREE]
  bench/compile/cpu_per_file.py --against OTHER_TULO [--tulo PATH] [--runs R] [--core N]
                                [--python-version V [--debian] [TREE] | --targets]

CPython's side is `compile()` and `marshal.dumps()` of every file of the tree inside one
process (no interpreter start per file, no file writes): the floor under what `compileall`
can do with that interpreter. tulo's side is `tulo compile -j1` over a fresh copy of the same
files (reading and writing them), its user and system CPU time. Both are pinned to the same
core. TREE defaults to the interpreter's standard library, as in compare.py.

With --against, the other side is another tulo binary (an older commit's build) instead of
CPython: both run `tulo compile -q -j1` on the same core, alternating, R times each (--runs,
default 5), each run on a fresh copy of the tree; the best CPU time per file of each is kept and
their ratio printed. --targets does this for every target's standard tree: pyenv's 3.12 and
3.13, Debian's 3.14 and 3.15.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import add_target_arguments, chosen_python, copy_sources, default_tree  # noqa: E402

IN_PROCESS = """import marshal, os, sys, time
files = []
for root, dirs, names in os.walk(sys.argv[1]):
    dirs[:] = [d for d in dirs if d != '__pycache__']
    files += [os.path.join(root, n) for n in names if n.endswith('.py')]
sources = [(p, open(p, 'rb').read()) for p in sorted(files)]
start = time.process_time()
compiled = 0
for path, source in sources:
    try:
        marshal.dumps(compile(source, path, 'exec', dont_inherit=True))
        compiled += 1
    except (SyntaxError, ValueError, UnicodeDecodeError, RecursionError, MemoryError):
        pass
print(compiled, time.process_time() - start)
"""


STANDARD_TARGETS = [("3.12", False), ("3.13", False), ("3.14", True), ("3.15", True)]


def tulo_cpu(tulo, version, tree, core):
    """The CPU time of `tulo compile -q -j1` over `tree` (user and system) and the cache files it wrote."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["taskset", "-c", str(core), tulo, "compile", "-q", "-j1", "--python-version", version, tree],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    written = sum(name.endswith(".pyc") for _, _, names in os.walk(tree) for name in names)
    return cpu, written


def against(args, version, debian, tree_arg):
    """tulo against another tulo binary on one target: the best CPU per file of each and the ratio."""
    with tempfile.TemporaryDirectory(prefix="tulo-cpu-") as scratch:
        args.python_version, args.debian = version, debian
        tree = tree_arg or default_tree(chosen_python(args, scratch))
        master = os.path.join(scratch, "tree")
        files, size = copy_sources(tree, master)
        sides = [("tulo", args.tulo), ("other", args.against)]
        best = {name: None for name, _ in sides}
        for run in range(args.runs):
            for name, binary in sides:
                work = os.path.join(scratch, f"{name}-{run}")
                shutil.copytree(master, work)
                cpu, written = tulo_cpu(binary, version, work, args.core)
                shutil.rmtree(work)
                ms = 1000 * cpu / max(written, 1)
                if best[name] is None or ms < best[name][0]:
                    best[name] = (ms, cpu, written)
        (new_ms, new_cpu, new_files), (old_ms, old_cpu, old_files) = best["tulo"], best["other"]
        print(f"{version} {tree}: {files} files, {size / 1e6:.1f} MB; best of {args.runs} on core {args.core}")
        print(f"  {args.against}: {old_files} files, {old_cpu:.2f} s CPU, {old_ms:.3f} ms/file")
        print(f"  {args.tulo}: {new_files} files, {new_cpu:.2f} s CPU, {new_ms:.3f} ms/file"
              f"   ({old_ms / new_ms:.2f}x faster)")
        return version, old_ms, new_ms


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_target_arguments(parser, "3.14")
    parser.add_argument("--core", type=int, default=0)
    parser.add_argument("--against", help="another tulo binary to compare with, instead of CPython")
    parser.add_argument("--runs", type=int, default=5, help="runs of each side with --against (the best counts)")
    parser.add_argument("--targets", action="store_true", help="with --against: every target's standard tree")
    parser.add_argument("tree", nargs="?")
    args = parser.parse_args()
    if args.against:
        plan = STANDARD_TARGETS if args.targets else [(args.python_version, args.debian)]
        rows = [against(args, version, debian, None if args.targets else args.tree) for version, debian in plan]
        print()
        print("| target | other ms/file | tulo ms/file | ratio |")
        print("| --- | ---: | ---: | ---: |")
        for version, old_ms, new_ms in rows:
            print(f"| {version} | {old_ms:.3f} | {new_ms:.3f} | {old_ms / new_ms:.2f}x |")
        return
    pin = ["taskset", "-c", str(args.core)]
    with tempfile.TemporaryDirectory(prefix="tulo-cpu-") as scratch:
        python = chosen_python(args, scratch)
        tree = args.tree or default_tree(python)
        copy = os.path.join(scratch, "tree")
        files, size = copy_sources(tree, copy)
        out = subprocess.run(pin + [python, "-c", IN_PROCESS, copy], check=True, capture_output=True,
                             text=True).stdout.split()
        cpython_files, cpython_cpu = int(out[0]), float(out[1])
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(pin + [args.tulo, "compile", "-q", "-j1", "--python-version", args.python_version, copy],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        tulo_cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        tulo_files = sum(name.endswith(".pyc") for _, _, names in os.walk(copy) for name in names)
        cpython_ms = 1000 * cpython_cpu / cpython_files
        tulo_ms = 1000 * tulo_cpu / tulo_files
        print(f"{tree}: {files} files, {size / 1e6:.1f} MB, target {args.python_version}")
        print(f"  CPython compile(): {cpython_files} files, {cpython_cpu:.2f} s CPU, {cpython_ms:.2f} ms/file")
        print(f"  tulo -j1:          {tulo_files} files, {tulo_cpu:.2f} s CPU, {tulo_ms:.2f} ms/file"
              f"   ({cpython_ms / tulo_ms:.1f}x less)")


if __name__ == "__main__":
    main()
