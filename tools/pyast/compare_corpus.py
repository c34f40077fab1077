#!/usr/bin/env python3
"""Compares our parser (pyast) with CPython's ast (the oracle) over a corpus of .py files.

  compare_corpus.py --python-version 3.13 [--pyast PATH] [--jobs N] [--batch N]
                    [--report DIR] PATH...

PATH is a .py file, a directory (searched recursively) or a .zip (its .py members are
extracted to a temporary directory first). Files are handed to the oracle and to pyast in
batches. For each file the verdicts are compared: both reject (agree), both accept with equal
trees (equal), both accept with different trees (tree mismatch), or one rejects (acceptance
mismatch). With --report, the two outputs of every mismatching file are written there.
Prints a summary and the mismatching files; exits 1 when acceptance or trees differ.
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
# the oracle lives beside the checkout (ORACLE_DIR names another directory, ORACLE another
# script); its real path, since pyodide's builds see the host's files without following links
ORACLE = os.path.realpath(os.environ.get("ORACLE") or os.path.join(
    os.environ.get("ORACLE_DIR") or os.path.join(HERE, "..", "..", "..", "shared", "oracle"), "oracle"))


def collect(paths, tmp):
    files = []
    for p in paths:
        if p.endswith(".zip"):
            dest = os.path.join(tmp, os.path.basename(p)[:-4])
            with zipfile.ZipFile(p) as z:
                for name in z.namelist():
                    if name.endswith(".py"):
                        z.extract(name, dest)
                        files.append(os.path.join(dest, name))
        elif os.path.isdir(p):
            for root, dirs, names in os.walk(p):
                dirs.sort()
                for n in sorted(names):
                    if n.endswith(".py"):
                        files.append(os.path.join(root, n))
        else:
            files.append(p)
    return files


def split_output(text):
    """Maps each "== FILE" section to its body."""
    out = {}
    current = None
    lines = []
    for line in text.split("\n"):
        if line.startswith("== "):
            if current is not None:
                out[current] = "\n".join(lines)
            current = line[3:]
            lines = []
        elif current is not None:
            lines.append(line)
    if current is not None:
        out[current] = "\n".join(lines).rstrip("\n")
    return out


def oracle(version, batch):
    # Into a file, not a pipe: the wasm interpreters lose what they wrote to a pipe that was
    # still full when they exited (outputs cut at 64 KiB under load).
    with tempfile.TemporaryFile() as out:
        subprocess.run([ORACLE, version, "ast"] + batch, stdout=out, stderr=subprocess.DEVNULL)
        out.seek(0)
        return split_output(out.read().decode("utf-8", errors="surrogateescape"))


def run_batch(version, pyast, batch):
    # An interpreter that dies (deep recursion in a wasm build) leaves the file it was on
    # without a tree and loses the rest of its batch: mark that file and go on after it.
    theirs = {}
    pending = batch
    while pending:
        out = oracle(version, pending)
        done = [f for f in pending if out.get(f, "").startswith(("Module(", "error:"))]
        theirs.update({f: out[f] for f in done})
        rest = [f for f in pending if f not in theirs]
        if not rest:
            break
        theirs[rest[0]] = "error: 0:0: the oracle crashed on this file"
        pending = rest[1:]
    ours = subprocess.run([pyast, "--python-version", version] + batch, capture_output=True,
                          text=True, errors="surrogateescape")
    if ours.returncode not in (0, 1):
        sys.stderr.write(f"pyast failed ({ours.returncode}) on a batch starting {batch[0]}:\n"
                         f"{ours.stderr[-2000:]}\n")
    return theirs, split_output(ours.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--python-version", required=True)
    ap.add_argument("--pyast", default=os.path.join(HERE, "..", "..", "build", "release", "tools",
                                                    "pyast", "pyast"))
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--batch", type=int, default=150)
    ap.add_argument("--report")
    ap.add_argument("paths", nargs="+")
    args = ap.parse_args()
    if not os.path.exists(ORACLE):
        sys.exit(f"no oracle at {ORACLE}: it belongs in shared/oracle beside the checkout "
                 f"(ORACLE_DIR names another directory, ORACLE another script)")
    with tempfile.TemporaryDirectory() as tmp:
        files = collect(args.paths, tmp)
        batches = [files[i:i + args.batch] for i in range(0, len(files), args.batch)]
        counts = {"equal": 0, "both-reject": 0, "tree": 0, "we-reject": 0, "we-accept": 0,
                  "missing": 0}
        problems = []
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for theirs, ours in pool.map(lambda b: run_batch(args.python_version, args.pyast, b),
                                         batches):
                for f, t in sorted(theirs.items()):
                    o = ours.get(f)
                    if o is None:
                        counts["missing"] += 1
                        problems.append(("missing", f, t, ""))
                        continue
                    terr = t.startswith("error:")
                    oerr = o.startswith("error:")
                    if terr and oerr:
                        counts["both-reject"] += 1
                    elif terr:
                        counts["we-accept"] += 1
                        problems.append(("we-accept", f, t, o))
                    elif oerr:
                        counts["we-reject"] += 1
                        problems.append(("we-reject", f, t, o))
                    elif t == o:
                        counts["equal"] += 1
                    else:
                        counts["tree"] += 1
                        problems.append(("tree", f, t, o))
        total = sum(counts.values())
        same = counts["equal"] + counts["both-reject"]
        print(f"python {args.python_version}: {total} files, {same} agree "
              f"({100.0 * same / max(total, 1):.2f}%): " +
              ", ".join(f"{k} {v}" for k, v in counts.items()))
        for kind, f, t, o in problems:
            detail = ""
            if kind in ("we-reject", "we-accept"):
                detail = (o if kind == "we-reject" else t)[:200]
            print(f"  {kind}: {f} {detail}")
            if args.report:
                os.makedirs(args.report, exist_ok=True)
                base = os.path.join(args.report, f.replace("/", "_"))
                with open(base + ".theirs", "w", errors="surrogateescape") as fh:
                    fh.write(t + "\n")
                with open(base + ".ours", "w", errors="surrogateescape") as fh:
                    fh.write(o + "\n")
        return 0 if counts["tree"] == counts["we-reject"] == counts["we-accept"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
