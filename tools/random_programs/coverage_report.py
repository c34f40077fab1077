#!/usr/bin/env python3
"""Line coverage of a gcov build, per directory, with the functions and regions never reached.

    coverage_report.py BUILD_DIR SOURCE_ROOT DIR... [--min-region 3] [--all]

Reads every .gcda under BUILD_DIR through `gcov --json-format --stdout`, sums the counts of each
source line over all objects (headers are compiled into many), and reports for the sources under
each DIR (relative to SOURCE_ROOT): lines reached / executable lines per directory, the functions
never entered, and in the functions entered, the runs of at least --min-region executable lines
never reached.
"""
import argparse
import collections
import json
import os
import subprocess
import sys


def gcov_json(gcda):
    gcda = os.path.abspath(gcda)
    p = subprocess.run(["gcov", "--json-format", "--stdout", "--object-directory", os.path.dirname(gcda), gcda],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=os.path.dirname(gcda))
    for line in p.stdout.decode("utf-8", "replace").splitlines():
        line = line.strip()
        if line.startswith("{"):
            yield json.loads(line)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("root")
    ap.add_argument("dirs", nargs="+")
    ap.add_argument("--min-region", type=int, default=3)
    ap.add_argument("--all", action="store_true", help="list every unreached region, not only the 60 largest per directory")
    a = ap.parse_args(argv)
    root = os.path.realpath(a.root)
    wanted = [os.path.join(root, d) + os.sep for d in a.dirs]
    lines = collections.defaultdict(dict)      # file -> line -> count
    funcs = {}                                 # (file, name) -> [start, end, count]
    gcdas = [os.path.join(dp, f) for dp, _, fs in os.walk(a.build) for f in fs if f.endswith(".gcda")]
    if not gcdas:
        print("coverage_report: no .gcda files (was the instrumented tulo run?)", file=sys.stderr)
        return 1
    for g in gcdas:
        for doc in gcov_json(g):
            cwd = doc.get("current_working_directory", "")
            for f in doc.get("files", []):
                path = os.path.realpath(os.path.join(cwd, f["file"]))
                if not any(path.startswith(w) for w in wanted):
                    continue
                ln = lines[path]
                for l in f.get("lines", []):
                    ln[l["line_number"]] = ln.get(l["line_number"], 0) + l["count"]
                for fn in f.get("functions", []):
                    k = (path, fn.get("demangled_name", fn["name"]))
                    e = funcs.setdefault(k, [fn["start_line"], fn["end_line"], 0])
                    e[2] += fn["execution_count"]
    # per directory
    per_dir = collections.defaultdict(lambda: [0, 0])
    for path, ln in lines.items():
        d = os.path.relpath(os.path.dirname(path), root)
        per_dir[d][0] += sum(1 for c in ln.values() if c > 0)
        per_dir[d][1] += len(ln)
    tops = collections.defaultdict(lambda: [0, 0])
    for d, (hit, tot) in per_dir.items():
        top = next(x for x in a.dirs if d == x or d.startswith(x + os.sep))
        tops[top][0] += hit
        tops[top][1] += tot
    print("line coverage (lines reached / executable lines)")
    for d in sorted(tops):
        hit, tot = tops[d]
        print(f"  {d:40} {hit:6} / {tot:6}  {100.0 * hit / max(tot, 1):5.1f}%")
    for d in sorted(per_dir):
        hit, tot = per_dir[d]
        print(f"    {d:38} {hit:6} / {tot:6}  {100.0 * hit / max(tot, 1):5.1f}%")
    # functions never entered
    dead = collections.defaultdict(list)
    for (path, name), (s, e, c) in funcs.items():
        if c == 0:
            dead[path].append((s, e, name))
    print("\nfunctions never entered")
    for path in sorted(dead):
        rel = os.path.relpath(path, root)
        for s, e, name in sorted(dead[path]):
            print(f"  {rel}:{s}-{e}  {name[:150]}")
    # regions never reached inside functions entered
    print(f"\nregions of {a.min_region}+ executable lines never reached, in functions entered")
    regions = collections.defaultdict(list)
    for path, ln in lines.items():
        spans = [(s, e) for (p, _), (s, e, c) in funcs.items() if p == path and c == 0]
        in_dead = lambda n: any(s <= n <= e for s, e in spans)  # noqa: E731
        run = []
        for n in sorted(ln):
            if ln[n] == 0 and not in_dead(n):
                run.append(n)
                continue
            if len(run) >= a.min_region:
                regions[path].append((run[0], run[-1], len(run)))
            run = []
        if len(run) >= a.min_region:
            regions[path].append((run[0], run[-1], len(run)))
    by_dir = collections.defaultdict(list)
    for path, rs in regions.items():
        for s, e, n in rs:
            by_dir[os.path.relpath(os.path.dirname(path), root)].append((n, os.path.relpath(path, root), s, e))
    for d in sorted(by_dir):
        rs = sorted(by_dir[d], reverse=True)
        shown = rs if a.all else rs[:60]
        print(f"  {d}: {len(rs)} regions, {sum(r[0] for r in rs)} lines")
        for n, rel, s, e in sorted(shown, key=lambda r: (r[1], r[2])):
            print(f"    {rel}:{s}-{e}  ({n} lines)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
