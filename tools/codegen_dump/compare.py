#!/usr/bin/env python3
"""Compares tulo's code generator with CPython's, unit by unit.

  compare.py --python-version 3.14 [--kind debian] [--show N] [--build DIR] PATH...

PATHs are files or directories (every .py below). Runs build/release/tools/codegen_dump/
codegen_dump and cpython_codegen.py (inside the reference interpreter, KIND debian by default,
native for 3.12) and prints, per unit that differs, the first difference; then a summary. With
--show N, prints the first N differing units in full (side by side).
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def files_of(paths):
    out = []
    for p in paths:
        if os.path.isdir(p):
            for d, _, fs in os.walk(p):
                out += [os.path.join(d, f) for f in fs if f.endswith(".py")]
        else:
            out.append(p)
    return sorted(out)


def run_lines(cmd, files, chunk=200, env=None):
    result = {}
    for i in range(0, len(files), chunk):
        proc = subprocess.run(cmd + files[i:i + chunk], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        for line in proc.stdout.decode("utf-8", "replace").splitlines():
            if line.startswith("{"):
                obj = json.loads(line)
                result[obj["file"]] = obj
        if proc.returncode not in (0, 1) and proc.stderr:
            sys.stderr.write(proc.stderr.decode("utf-8", "replace")[-2000:])
    return result


def our_tree(units):
    by_id = {u["id"]: dict(u, nested=[]) for u in units}
    root = None
    for u in units:  # closing order: children before parents
        if u["parent"] < 0:
            root = by_id[u["id"]]
        else:
            by_id[u["parent"]]["nested"].append(by_id[u["id"]])
    return root


def first_difference(ours, theirs):
    for field in ("consts", "names", "varnames", "cellvars", "freevars"):
        if field in theirs and ours.get(field) != theirs[field]:
            return "%s: ours %s, CPython %s" % (field, ours.get(field), theirs[field])
    a, b = ours["code"], theirs["code"]
    for i in range(max(len(a), len(b))):
        x = a[i] if i < len(a) else None
        y = b[i] if i < len(b) else None
        if x != y:
            return "instruction %d: ours %s, CPython %s" % (i, x, y)
    return None


def walk(ours, theirs, path, out):
    diff = first_difference(ours, theirs)
    out.append((path, diff, ours, theirs))
    if len(ours["nested"]) != len(theirs["nested"]) and theirs["nested"]:
        out.append((path + "/<nested>", "nested units: ours %d, CPython %d" % (len(ours["nested"]), len(theirs["nested"])), ours, theirs))
        return
    for o, t in zip(ours["nested"], theirs["nested"]):
        walk(o, t, path + "/" + o.get("qualname", "?"), out)


def show(ours, theirs):
    a, b = ours["code"], theirs["code"]
    for i in range(max(len(a), len(b))):
        x = a[i] if i < len(a) else ""
        y = b[i] if i < len(b) else ""
        mark = "  " if x == y else "!!"
        print("   %s %3d %-50s %s" % (mark, i, x, y))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--python-version", required=True)
    ap.add_argument("--kind")
    ap.add_argument("--show", type=int, default=0)
    ap.add_argument("--build", default=os.path.join(ROOT, "build/release"))
    ap.add_argument("--quiet", action="store_true")
    ap.add_argument("paths", nargs="+")
    args = ap.parse_args()
    v = args.python_version
    kind = args.kind or ("native" if v == "3.12" else "debian")
    files = [os.path.abspath(f) for f in files_of(args.paths)]
    ours = run_lines([os.path.join(args.build, "tools/codegen_dump/codegen_dump"), "--python-version", v], files)
    env = dict(os.environ, KIND=kind)
    theirs = run_lines([os.path.join(ROOT, "tools/target_python.sh"), v, os.path.join(HERE, "cpython_codegen.py")], files, env=env)
    units = equal = 0
    errors = 0
    shown = 0
    for f in files:
        o, t = ours.get(f), theirs.get(f)
        if o is None or t is None:
            print("%s: missing output (ours %s, CPython %s)" % (f, o is not None, t is not None))
            errors += 1
            continue
        if "error" in o or "error" in t:
            if "error" in o and "error" in t:
                continue
            print("%s: ours %s / CPython %s" % (f, o.get("error", "ok"), t.get("error", "ok")))
            errors += 1
            continue
        results = []
        walk(our_tree(o["units"]), t["unit"], os.path.relpath(f), results)
        for path, diff, ou, tu in results:
            units += 1
            if diff is None:
                equal += 1
            else:
                if not args.quiet:
                    print("%s: %s" % (path, diff))
                if shown < args.show:
                    shown += 1
                    show(ou, tu)
    print("units compared %d, equal %d, files with errors %d" % (units, equal, errors))


if __name__ == "__main__":
    main()
