#!/usr/bin/env python3
"""CPU per file: tulo against CPython's own compiler doing the same work, on one core.

  bench/compile/cpu_per_file.py [--tulo PATH] [--python PATH | --debian] [--python-version 3.14]
                                [--core N] [TREE]

CPython's side is `compile()` and `marshal.dumps()` of every file of the tree inside one
process (no interpreter start per file, no file writes): the floor under what `compileall`
can do with that interpreter. tulo's side is `tulo compile -j1` over a fresh copy of the same
files (reading and writing them), its user and system CPU time. Both are pinned to the same
core. TREE defaults to the interpreter's standard library, as in compare.py.
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import REPO, chosen_python, copy_sources, default_tree  # noqa: E402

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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tulo", default=os.path.join(REPO, "build", "release", "tulo"))
    parser.add_argument("--python-version", default="3.14", choices=["3.12", "3.13", "3.14", "3.15"])
    parser.add_argument("--python")
    parser.add_argument("--debian", action="store_true")
    parser.add_argument("--core", type=int, default=0)
    parser.add_argument("tree", nargs="?")
    args = parser.parse_args()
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
