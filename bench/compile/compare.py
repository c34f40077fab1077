#!/usr/bin/env python3
"""Times `tulo compile` against CPython's `compileall -j0` on the same tree and the same cores.

  bench/compile/compare.py [--tulo PATH] [--python PATH | --debian] [--python-version 3.13]
                           [--cores N] [--repeat R] [TREE]

TREE defaults to the standard library of the pyenv CPython of the target (3.12 and 3.13 are
installed here). Both compilers run over fresh copies of the tree (so every file is compiled
and every `__pycache__` is created), pinned with `taskset` to the same N cores (default: all),
R times each; the medians and their ratio are printed. The copies go to a temporary directory
that is removed afterwards; the tree itself is never written to.

--debian runs compileall in Debian's build of the target (the oracle's, unpacked under
~/.cache/tulo-oracle/debian-testing; 3.13, 3.14 and 3.15), which needs its own dynamic loader:
a small wrapper script starts it, and compileall's worker processes are started through the
same wrapper. TREE then defaults to that interpreter's standard library.
"""
import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def default_python(version):
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = sorted(glob.glob(os.path.join(root, "versions", version + ".*", "bin", "python" + version)))
    if not found:
        sys.exit(f"no CPython {version} under {root}/versions: pass --python")
    return found[-1]


def debian_python(version, scratch):
    """A wrapper script that starts Debian's python`version` through its own loader."""
    root = os.path.join(os.environ.get("ORACLE_HOME", os.path.expanduser("~/.cache/tulo-oracle")),
                        "debian-testing", "root")
    loaders = sorted(glob.glob(os.path.join(root, "usr", "lib", "*", "ld-linux*.so.*")))
    binary = os.path.join(root, "usr", "bin", "python" + version)
    if not loaders or not os.path.exists(binary):
        sys.exit(f"no Debian python{version} under {root}: run ../shared/oracle/oracle {version} which")
    wrapper = os.path.join(scratch, "python" + version)
    with open(wrapper, "w") as out:
        out.write(f"#!/bin/sh\nexec {loaders[0]} --inhibit-cache --library-path "
                  f"{os.path.dirname(loaders[0])} {binary} \"$@\"\n")
    os.chmod(wrapper, 0o755)
    return wrapper


def add_target_arguments(parser, default_version):
    """The options every benchmark here shares: the tulo binary, the target, and the interpreter
    chosen_python() picks from them."""
    parser.add_argument("--tulo", default=os.path.join(REPO, "build", "release", "tulo"))
    parser.add_argument("--python-version", default=default_version, choices=["3.12", "3.13", "3.14", "3.15"])
    parser.add_argument("--python", help="a CPython to use (default: pyenv's of the target)")
    parser.add_argument("--debian", action="store_true", help="use Debian's build of the target")


def chosen_python(args, scratch):
    """The interpreter the options name: Debian's build (--debian), --python, or pyenv's."""
    if args.debian:
        return debian_python(args.python_version, scratch)
    return args.python or default_python(args.python_version)


# compileall with its worker processes started by the same interpreter command (a wrapper).
COMPILEALL_VIA = """import multiprocessing, runpy, sys
multiprocessing.set_executable(sys.argv.pop(1))
sys.argv[0] = "compileall"
runpy.run_module("compileall", run_name="__main__", alter_sys=True)
"""


def default_tree(python):
    return subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['stdlib'])"],
                          check=True, capture_output=True, text=True).stdout.strip()


def copy_sources(tree, dest):
    """Copies the .py files of the tree (no caches), keeping the layout."""
    count = size = 0
    for root, dirs, files in os.walk(tree):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        for name in files:
            if not name.endswith(".py") or not os.path.isfile(os.path.join(root, name)):
                continue  # not a source, or a dangling link (Debian's sitecustomize.py)
            source = os.path.join(root, name)
            target = os.path.join(dest, os.path.relpath(source, tree))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(source, target)
            count += 1
            size += os.path.getsize(source)
    return count, size


def timed(command, cores):
    pinned = ["taskset", "-c", f"0-{cores - 1}"] + command
    start = time.perf_counter()
    result = subprocess.run(pinned, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    return elapsed, result.returncode, result.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_target_arguments(parser, "3.13")
    parser.add_argument("--cores", type=int, default=os.cpu_count())
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("tree", nargs="?")
    args = parser.parse_args()

    runs = {"compileall": [], "tulo": []}
    with tempfile.TemporaryDirectory(prefix="tulo-bench-") as scratch:
        python = chosen_python(args, scratch)
        tree = args.tree or default_tree(python)
        master = os.path.join(scratch, "tree")
        files, size = copy_sources(tree, master)
        print(f"{tree}: {files} files, {size / 1e6:.1f} MB, {args.cores} cores, target {args.python_version}")
        for round_ in range(args.repeat):
            for name in runs:
                work = os.path.join(scratch, f"{name}-{round_}")
                shutil.copytree(master, work)
                if name == "compileall":
                    start = [python, "-c", COMPILEALL_VIA, python] if args.debian else [python, "-m", "compileall"]
                    command = start + ["-q", "-j0", work]
                else:
                    command = [args.tulo, "compile", "-q", "--python-version", args.python_version,
                               "-j", str(args.cores), work]
                elapsed, status, errors = timed(command, args.cores)
                runs[name].append(elapsed)
                if status != 0 and round_ == 0:
                    failed = errors.count("\n")
                    print(f"  {name}: exit status {status} ({failed} lines on standard error)")
                shutil.rmtree(work)
    compileall, tulo = (statistics.median(runs[n]) for n in ("compileall", "tulo"))
    print(f"  compileall -j0: {compileall:.3f} s   tulo: {tulo:.3f} s   speed-up: {compileall / tulo:.1f}x")


if __name__ == "__main__":
    main()
