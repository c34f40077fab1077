#!/usr/bin/env python3
"""Measures how deeply each reference build nests inlined comprehensions, case by case.

  measure.py [--only REGEX] [--builds LIST] [--max N] [--cache FILE] [--fresh] [--tulo BIN]
             [--compare] [--write] [-j 4]

For every case of cases.py (a context, a nest and what stands innermost) each build compiles the
case at depths 1, 2, ... until it fails: the deepest depth it compiles, and how it fails at the
next (a crash: the process dies, a SyntaxError with its position, another exception). --fresh
compiles the depth each build failed at, and the one before, again, each in a process of its
own. Then tulo's verdicts on every target (tools/syntax_verdicts, the front end and validation
alone), held to the rule: every depth the target's exact release compiles compiles, and at the
depth it crashes tulo refuses with 3.14.8's message at 3.14.8's position for that source (at the
crossing comprehension where 3.14.8 compiles it). Cases where tulo misses the rule are listed,
and the run ends with "N passed, M failed". --compare also compiles with tulo the two depths
below each target's edge and compares the files with the exact release's build (the oracle's
tree: 3.12.7, 3.13.15, 3.14.2, 3.15.0rc1 and Debian's 3.15.0), where they must be the same.

--write writes the test table tests/data/syntax/comprehension_depth.txt: every case on both sides
of each target's edge, with the exact release's verdict (3.14.8's refusal where it crashes).

The measures are kept in the cache (default ~/.cache/tulo-comprehension-depth/measures.json),
per build and the case's source at depth 3, and measured again only where the case changed.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import cases  # noqa: E402

TARGET_PYTHON = os.path.join(ROOT, "tools", "target_python.sh")
ORACLE = os.path.realpath(os.environ.get("ORACLE") or os.path.join(os.path.dirname(ROOT), "shared", "oracle", "oracle"))
# (label, KIND, version)
BUILDS = [
    ("3.12.1", "native", "3.12"), ("3.12.7", "pyodide", "3.12"),
    ("3.13.0", "native", "3.13"), ("3.13.2", "pyodide", "3.13"), ("3.13.15", "debian", "3.13"),
    ("3.14.2", "pyodide", "3.14"), ("3.14.8", "debian", "3.14"),
    ("3.15.0rc1", "pyodide", "3.15"), ("3.15.0", "debian", "3.15"),
]
# The build each target's exact release compiles as (3.12.14 has the fix of gh-113297, which
# 3.12.1 lacks), the builds beside it that must agree, and the release that refuses instead.
EXACT = {"3.12": "3.12.7", "3.13": "3.13.15", "3.14": "3.14.2", "3.15": "3.15.0rc1"}
AGREE = {"3.12": [], "3.13": ["3.13.0", "3.13.2"], "3.14": [], "3.15": ["3.15.0"]}
FIXED = "3.14.8"
MESSAGE = "too many statically nested blocks"
# The builds the oracle compares each target's files with (ORACLE_SOURCE).
COMPARED = {"3.12": ["pyodide"], "3.13": ["debian"], "3.14": ["pyodide"], "3.15": ["pyodide", "debian"]}


def run_probe(kind, version, name, lo, hi):
    """[(depth, outcome)] from lo up to the first failure, outcome a list as probe.py prints it
    (["crash", text] where the build died)."""
    env = dict(os.environ, KIND=kind)
    p = subprocess.run([TARGET_PYTHON, version, os.path.join(HERE, "probe.py"), name, str(lo), str(hi)],
                       env=env, capture_output=True, text=True, timeout=600)
    out, trying = [], None
    for line in p.stdout.splitlines():
        if line.startswith("try "):
            trying = int(line.split()[-1])
        elif line.startswith("["):
            rec = json.loads(line)
            out.append((rec[1], rec[2:]))
            trying = None
    if trying is not None:
        tail = (p.stderr.strip().splitlines() or ["exit status %d" % p.returncode])[-1]
        out.append((trying, ["crash", tail[:200]]))
    return out


def summary(results, hi):
    """(deepest depth compiled, outcome at the next depth or None)."""
    last = 0
    for n, outcome in results:
        if outcome[0] != "ok":
            return last, outcome
        last = n
    return last, None if last >= hi else ["missing"]


def case_key(name):
    return hashlib.sha1(cases.source(name, 3).encode()).hexdigest()[:12]


def measure(names, builds, hi, cache_path, jobs, fresh):
    cache = {}
    if os.path.exists(cache_path):
        with open(cache_path) as f:
            cache = json.load(f)
    todo = []
    for label, kind, version in builds:
        for name in names:
            rec = cache.get(label, {}).get(name)
            if not rec or rec["key"] != case_key(name) or rec["hi"] < hi and rec["outcome"] is None:
                todo.append((label, kind, version, name))
    with concurrent.futures.ThreadPoolExecutor(jobs) as ex:
        futs = {ex.submit(run_probe, kind, version, name, 1, hi): (label, name) for label, kind, version, name in todo}
        for i, fut in enumerate(concurrent.futures.as_completed(futs), 1):
            label, name = futs[fut]
            last, outcome = summary(fut.result(), hi)
            cache.setdefault(label, {})[name] = {"key": case_key(name), "hi": hi, "last": last, "outcome": outcome}
            print(f"\r{i}/{len(todo)} measured", end="", file=sys.stderr, flush=True)
    if todo:
        print(file=sys.stderr)
    if fresh:
        check_fresh(names, builds, cache, jobs)
    os.makedirs(os.path.dirname(cache_path), exist_ok=True)
    with open(cache_path, "w") as f:
        json.dump(cache, f, indent=0, sort_keys=True)
    return cache


def check_fresh(names, builds, cache, jobs):
    """Each build's edge again, each depth in a process of its own."""
    checks = []
    for label, kind, version in builds:
        for name in names:
            rec = cache[label][name]
            if rec["outcome"] is None:
                continue
            for n in (rec["last"], rec["last"] + 1):
                if n > 0:
                    checks.append((label, kind, version, name, n))
    with concurrent.futures.ThreadPoolExecutor(jobs) as ex:
        futs = {ex.submit(run_probe, kind, version, name, n, n): (label, name, n)
                for label, kind, version, name, n in checks}
        for fut in concurrent.futures.as_completed(futs):
            label, name, n = futs[fut]
            rec = cache[label][name]
            got = fut.result()[0][1]
            want = ["ok"] if n == rec["last"] else rec["outcome"]
            if got[0] != want[0]:
                print(f"{label} {name} depth {n}: {got} alone, {want} after the smaller depths", file=sys.stderr)


def tulo_verdicts(tulo_tools, names, hi, work):
    """{version: {name: (deepest depth tulo compiles, its verdict at the next)}}."""
    out = {}
    paths = {}
    os.makedirs(work, exist_ok=True)
    for name in names:
        for n in range(1, hi + 1):
            p = os.path.join(work, file_name(name, n))
            with open(p, "w") as f:
                f.write(cases.source(name, n))
            paths[p] = (name, n)
    listfile = os.path.join(work, "list.txt")
    with open(listfile, "w") as f:
        f.write("\n".join(paths) + "\n")
    for version in EXACT:
        p = subprocess.run([tulo_tools, "--python-version", version, listfile], capture_output=True, text=True)
        verdicts = {}
        for line in p.stdout.splitlines():
            path, verdict = json.loads(line)
            verdicts[paths[path]] = verdict
        got = {}
        for name in names:
            last, outcome = 0, None
            for n in range(1, hi + 1):
                v = verdicts[(name, n)]
                if v != "a":
                    outcome = [v[0]] + v[1:]
                    break
                last = n
            got[name] = (last, outcome)
        out[version] = got
    return out


def file_name(name, n):
    return "case%03d_%d.py" % (list(cases.CASES).index(name), n)


def position(outcome):
    return tuple(outcome[2:6]) if outcome and len(outcome) >= 6 else None


def judge(name, version, cache, tulo):
    """Why tulo misses the rule on this case and target, or None."""
    exact = cache[EXACT[version]][name]
    problems = []
    for other in AGREE[version]:
        o = cache[other][name]
        if (o["last"], (o["outcome"] or [None])[0]) != (exact["last"], (exact["outcome"] or [None])[0]):
            problems.append(f"{other} differs from {EXACT[version]}")
    last, outcome = tulo
    edge = exact["last"]
    if exact["outcome"] is None:
        if last < edge:
            problems.append(f"tulo refuses depth {last + 1}, {EXACT[version]} compiles {edge}")
        return problems
    kind = exact["outcome"][0]
    if kind != "crash":
        # the release refuses by itself: tulo refuses there too, as it does
        if last != edge:
            problems.append(f"tulo's edge {last}, {EXACT[version]}'s {edge} ({kind})")
        return problems
    if last != edge:
        problems.append(f"tulo compiles up to {last}, {EXACT[version]} up to {edge} and crashes at {edge + 1}")
        return problems
    fixed = cache[FIXED][name]
    if outcome is None or outcome[1] != MESSAGE:
        problems.append(f"tulo's refusal at {edge + 1}: {outcome}")
    elif fixed["last"] < edge + 1:
        # where 3.14.8 refuses the source the release crashes on, its position for that depth
        # (where it crashes too, tulo refuses at the comprehension that crosses the edge)
        want = fixed_position(name, edge + 1)
        if isinstance(want, tuple) and want != position(outcome):
            problems.append(f"tulo refuses depth {edge + 1} at {position(outcome)}, 3.14.8 at {want}")
    return problems


_FIXED_POSITIONS = {}


def fixed_position(name, n):
    if (name, n) not in _FIXED_POSITIONS:
        outcome = run_probe("debian", "3.14", name, n, n)[0][1]
        _FIXED_POSITIONS[(name, n)] = position(outcome) if outcome[0] == "SyntaxError" else outcome[0]
    return _FIXED_POSITIONS[(name, n)]


def compare(tulo, names, cache, work):
    """Compiles with tulo the two depths below each target's edge and compares them with the
    builds of COMPARED: {version: (oracle summary lines)}."""
    out = {}
    for version in EXACT:
        d = os.path.join(work, "cmp" + version)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        for name in names:
            rec = cache[EXACT[version]][name]
            for n in (rec["last"] - 1, rec["last"]):
                if n > 0:
                    with open(os.path.join(d, file_name(name, n)), "w") as f:
                        f.write(cases.source(name, n))
        subprocess.run([tulo, "compile", "-q", "--python-version", version, d], check=False)
        lines = []
        for source in COMPARED[version]:
            if source == "debian" and version == "3.14":
                continue
            p = subprocess.run([ORACLE, version, "tree", d], env=dict(os.environ, ORACLE_SOURCE=source, VERBOSE="1"),
                               capture_output=True, text=True)
            lines.append(f"{version} against {source}: " + " / ".join(p.stdout.strip().splitlines()[-2:]))
            if p.returncode != 0:
                lines.append(p.stdout[-3000:])
        out[version] = lines
    return out


FIXTURE = os.path.join(ROOT, "tests", "data", "syntax", "comprehension_depth.txt")
KINDS = {label: (kind, version) for label, kind, version in BUILDS}


def outcome_at(label, name, n, cache):
    """The build's outcome on the case at depth n: the measure's, or a probe of its own."""
    rec = cache[label][name]
    if n <= rec["last"]:
        return ["ok"]
    if n == rec["last"] + 1 and rec["outcome"]:
        return rec["outcome"]
    kind, version = KINDS[label]
    return run_probe(kind, version, name, n, n)[0][1]


def expected(name, version, n, cache):
    """The fixture's verdict of a target at depth n: "compiles", or "refused" with the position
    and message (the release's where it refuses, 3.14.8's where the release crashes; `- - - -`
    where 3.14.8 does not refuse either, and the walk's own position stands)."""
    got = outcome_at(EXACT[version], name, n, cache)
    if got[0] == "ok":
        return "compiles"
    if got[0] == "crash":
        got = outcome_at(FIXED, name, n, cache)
        if got[0] != "SyntaxError":
            return "refused - - - - " + MESSAGE
    if got[0] != "SyntaxError":
        raise SystemExit(f"{EXACT[version]} on {name} at depth {n}: {got}")
    return "refused %s %s" % (" ".join(str(x) for x in got[2:6]), got[1])


def write_fixture(names, cache, path):
    """Every case on both sides of each target's edge (the deepest depth tried where nothing
    stops it), as records for tests/compiler/syntax/comprehension_depth_test.cpp."""
    out = ["# Nested inlined comprehensions on both sides of each target's edge: `case NAME DEPTH`, its",
           "# source, and per target `compiles` or `refused LINE COLUMN END_LINE END_COLUMN MESSAGE` (CPython's",
           "# positions: 1-based, columns in bytes; `- - - -` where no release gives one). The exact release's",
           "# verdict, and where it crashes 3.14.8's refusal. Written by tools/comprehension_depth/measure.py",
           "# --write from the measures of the reference builds.", ""]
    for name in names:
        depths = set()
        for version in EXACT:
            rec = cache[EXACT[version]][name]
            depths.add(rec["last"])
            if rec["outcome"]:
                depths.add(rec["last"] + 1)
        for n in sorted(d for d in depths if d > 0):
            text = cases.source(name, n)
            out.append(f"case {name} {n}")
            out.append(f"source {len(text.encode())}")
            out.append(text)
            out += [f"{version} {expected(name, version, n, cache)}" for version in EXACT]
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def cell(rec):
    if rec["outcome"] is None:
        return "%d+" % rec["last"]
    kind = rec["outcome"][0]
    return "%d %s" % (rec["last"], {"crash": "crash", "SyntaxError": "refuses", "InvalidSyntax": "refuses"}.get(kind, kind))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", help="cases matching this regular expression")
    ap.add_argument("--builds", help="comma-separated build labels (default: all)")
    ap.add_argument("--max", type=int, default=60, help="the deepest depth tried")
    ap.add_argument("--cache", default=os.path.expanduser("~/.cache/tulo-comprehension-depth/measures.json"))
    ap.add_argument("--fresh", action="store_true", help="check each edge in fresh processes")
    ap.add_argument("--tulo", default=os.path.join(ROOT, "build", "release", "tulo"))
    ap.add_argument("--no-tulo", action="store_true")
    ap.add_argument("--compare", action="store_true")
    ap.add_argument("--write", action="store_true", help="write the test's fixture " + os.path.relpath(FIXTURE, ROOT))
    ap.add_argument("-j", type=int, default=4)
    args = ap.parse_args(argv)
    names = [n for n in cases.CASES if not args.only or re.search(args.only, n)]
    builds = [b for b in BUILDS if not args.builds or b[0] in args.builds.split(",")]
    cache = measure(names, builds, args.max, args.cache, args.j, args.fresh)
    labels = [b[0] for b in builds]
    if args.write:
        write_fixture(names, cache, FIXTURE)
    tulo = {}
    work = tempfile.mkdtemp(prefix="tulo-comprehension-depth-")
    try:
        if not args.no_tulo:
            tools = os.path.join(os.path.dirname(args.tulo), "tools", "syntax_verdicts", "syntax_verdicts")
            tulo = tulo_verdicts(tools, names, args.max, work)
        head = ["case"] + labels + (["tulo " + v for v in EXACT] if tulo else [])
        print("| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
        for name in names:
            row = [name] + [cell(cache[label][name]) for label in labels]
            if tulo:
                row += [cell({"last": tulo[v][name][0], "outcome": tulo[v][name][1]}) for v in EXACT]
            print("| " + " | ".join(row) + " |")
        if not tulo or any(b[0] not in labels for b in BUILDS):
            return 0
        failed = 0
        for name in names:
            for version in EXACT:
                problems = judge(name, version, cache, tulo[version][name])
                if problems:
                    failed += 1
                    print(f"{name} on {version}: " + "; ".join(problems))
        if args.compare:
            for version, lines in compare(args.tulo, names, cache, work).items():
                print("\n".join(lines))
        checked = len(names) * len(EXACT)
        print(f"{checked - failed} passed, {failed} failed")
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
