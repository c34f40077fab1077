#!/usr/bin/env python3
"""Measures the compiler's nesting limit shape by shape in a reference CPython and in tulo.

  calibrate.py --python-version V [--runs N] [--only REGEX] [--cache DIR] [--cached] [--write]
               [--tulo BIN] [--no-tulo] [--all] [--list] [-j N]

For every shape of shapes.py (a context with `$` where a chain of links goes) the longest chain
that still compiles is found by bisection in Debian's build of the target, the builds here that
run with a real C stack (from 3.14 CPython stops where that stack ends): once per probe of
shapes.py (`pre`, `st`, and `full` compilation), in groups of measures that share a process and
so its stack, and in N runs (default 5), since the depth CPython reaches moves from run to run
with where its stack starts. 3.13 counts against a fixed limit, which moves by a level with the
caller's own depth: its shapes are compiled whole, once, each attempt by a process of its own at
the top of its module, as the oracle compiles a file. Then tulo's limit on the shapes measured
whole (`tulo compile --check`) is found the same way, and every shape where it lies outside
CPython's range (generate.spans: where the stack starts is seen over all the groups measured, so
that with --only the range is narrower) is printed (all of them with --all; --list prints
CPython's measures).

--write stores CPython's measures as tools/compile_depth/measured_V.json, which generate.py turns
into the cost tables tulo reads and the test's table. --cache DIR (default
~/.cache/tulo-compile-depth) keeps each group's measures per run, read again while its shapes
are the same; a later run starts its bisections from the earlier runs' depths. --cached takes
only the groups the cache holds.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, HERE)
import generate  # noqa: E402
import shapes  # noqa: E402

TARGET_PYTHON = os.path.join(ROOT, "tools", "target_python.sh")
# The symbol table's refusal of the first statement in the `pre` probe.
PRE_PREFIX = "nonlocal x\n"
PRE_PASSED = "nonlocal declaration not allowed at module level"


# ---- the tasks ----

# The releases that count their nesting against a fixed limit.
FIXED = ("3.13",)
# The chains every shape is measured with in full compilation besides the probes.
CHECKED = ("sum", "sub", "call", "method", "sub_attr", "slice", "generators")


def tasks():
    """Groups of (shape, depth, chain, mode) measured in one process: the costs come from
    differences between the measures of one group, which share the run's stack."""
    probes = [(shapes.PROBES[p], shapes.PROBE_MODES[p]) for p in shapes.PROBES]
    reference = [("assign", 0, c, m) for c, m in probes]
    groups = []
    names = list(shapes.CHAINS)
    for i in range(0, len(names), 10):
        group = list(reference)
        for c in names[i:i + 10]:
            for m in ("pre", "st", "full"):
                if ("assign", 0, c, m) not in group:
                    group.append(("assign", 0, c, m))
        groups.append(("chains%d" % (i // 10), group))
    for name, (depths, _) in shapes.NESTS.items():
        group = list(reference)
        for k in depths:
            for c, m in probes + [("sum", "full"), ("sub", "full")]:
                group.append((name, k, c, m))
        groups.append((name, group))
    for name in shapes.CONTEXTS:
        if name == "assign":
            continue
        group = list(reference) + [(name, 0, c, m) for c, m in probes]
        group += [(name, 0, c, "full") for c in CHECKED if (name, 0, c, "full") not in group]
        groups.append(("context_" + name, group))
    return groups


def shape_text(name, k):
    if k:
        return shapes.NESTS[name][1](k)
    return shapes.CONTEXTS[name]


# ---- inside the reference interpreter ----

class Invalid(Exception):
    pass


def attempt(text, mode):
    """Whether the probe accepts the text; the refusal's message."""
    import symtable
    import warnings
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if mode == "st":
                symtable.symtable(text, "m.py", "exec")
            elif mode == "pre":
                # After the `__future__` import, which must come first.
                first = text.index("\n") + 1 if text.startswith("from __future__") else 0
                compile(text[:first] + PRE_PREFIX + text[first:], "m.py", "exec")
            else:
                compile(text, "m.py", "exec")
        if mode == "pre":
            raise Invalid("the pre probe compiled")
        return True, ""
    except RecursionError as e:
        return False, str(e)
    except SyntaxError as e:
        if mode == "pre" and e.msg == PRE_PASSED:
            return True, ""
        raise Invalid("%s: %s" % (type(e).__name__, e))
    except MemoryError as e:
        raise Invalid("%s: %s" % (type(e).__name__, e))


def bisect(ok, lo, hi):
    """The largest n in [lo, hi) that ok accepts, given that ok(lo) holds and ok(hi) does not."""
    while lo + 1 < hi:
        mid = (lo + hi) // 2
        if ok(mid):
            lo = mid
        else:
            hi = mid
    return lo


def largest(text, chain, mode, guess):
    """The longest chain accepted, and the message one link longer."""
    def ok(n):
        return attempt(shapes.source(text, chain, n), mode)[0]
    if not ok(1):
        raise Invalid("refused with one link")
    step = 16
    if guess and ok(guess):
        lo, hi = guess, guess + step
        while ok(hi):
            lo, hi, step = hi, hi + step, step * 2
    elif guess:
        lo, hi = guess - step, guess
        while lo > 1 and not ok(lo):
            hi, lo, step = lo, max(1, lo - step * 2), step * 2
    else:
        lo, hi = 1, 4096
        while ok(hi):
            lo, hi = hi, hi * 2
            if hi > 400_000:
                return hi, "accepted"
    lo = bisect(ok, lo, hi)
    return lo, attempt(shapes.source(text, chain, hi), mode)[1]


def reference_main():
    request = json.load(sys.stdin)
    seen = {}
    for name, k, chain, mode, guess in request:
        try:
            if not guess:
                # From the depth-0 reference with the same chain and probe, and a measure of the
                # same shape at another depth: the limit falls linearly with the depth.
                reference = seen.get(("assign", 0, chain, mode))
                other = [(d, n) for (s, d, c, m), n in seen.items() if (s, c, m) == (name, chain, mode)]
                guess = reference
                if reference and other:
                    d, n = other[0]
                    guess = reference + (n - reference) * k // d
            n, message = largest(shape_text(name, k), chain, mode, guess)
            seen[(name, k, chain, mode)] = n
            print(json.dumps([name, k, chain, mode, n, message]), flush=True)
        except Invalid as e:
            print(json.dumps([name, k, chain, mode, None, str(e)]), flush=True)


# ---- on the host ----

def group_key(version, group):
    texts = [[name, k, c, m, shape_text(name, k), shapes.CHAINS[c]] for name, k, c, m in group]
    key = [version, texts] + ([FIXED_ATTEMPT] if version in FIXED else [])
    return hashlib.sha1(json.dumps(key).encode()).hexdigest()[:16]


def run_group(version, group, guesses):
    """The group's measures in one process. A task on which the interpreter dies is recorded
    as such, and the group measured again without it."""
    crashed = []
    while True:
        todo = [t for t in group if t not in crashed]
        request = [list(t) + [guesses.get(t)] for t in todo]
        proc = subprocess.run([TARGET_PYTHON, version, os.path.abspath(__file__), "--reference"],
                              env=dict(os.environ, KIND="debian"), input=json.dumps(request),
                              capture_output=True, text=True, cwd=ROOT)
        lines = [json.loads(line) for line in proc.stdout.splitlines()]
        if proc.returncode == 0:
            return lines + [list(t) + [None, "crash"] for t in crashed]
        if len(lines) >= len(todo):
            raise SystemExit("calibrate: the reference failed: " + proc.stderr[-500:])
        crashed.append(todo[len(lines)])


# A release with a fixed limit counts it from the depth of its caller's own C stack, and so
# moves by a level with where compile() is called: each attempt is compiled by a process of its
# own through py_compile, as compileall and the oracle's `ref` compile a file (a compile() at the
# top of a module reaches one level further).
FIXED_ATTEMPT = ("import os, py_compile, sys, tempfile\n"
                 "cfile = os.path.join(tempfile.gettempdir(), 'compile-depth-%d.pyc' % os.getpid())\n"
                 "try:\n"
                 "    py_compile.compile(sys.argv[1], cfile=cfile, doraise=True)\n"
                 "except py_compile.PyCompileError as e:\n"
                 "    if not isinstance(e.exc_value, RecursionError):\n"
                 "        raise\n"
                 "    sys.exit(3)\n"
                 "finally:\n"
                 "    if os.path.exists(cfile):\n"
                 "        os.remove(cfile)\n")


def fixed_group(version, group, guesses, directory):
    """The group's measures for a release with a fixed limit: full compilations only."""
    def ok(text, chain, n, path):
        with open(path, "w", encoding="utf-8") as f:
            f.write(shapes.source(text, chain, n))
        r = subprocess.run([TARGET_PYTHON, version, "-c", FIXED_ATTEMPT, path], env=dict(os.environ, KIND="debian"),
                           capture_output=True, text=True, cwd=ROOT)
        if r.returncode not in (0, 3):
            raise Invalid(r.stderr.strip().splitlines()[-1] if r.stderr.strip() else "exit %d" % r.returncode)
        return r.returncode == 0
    out = []
    for i, task in enumerate(group):
        name, k, chain, mode = task
        path = os.path.join(directory, "%s-%d-%s.py" % (name, k, chain))
        text = shape_text(name, k)
        try:
            if not ok(text, chain, 1, path):
                raise Invalid("refused with one link")
            lo = guesses.get(task) or 9000
            hi = lo + 1
            while not ok(text, chain, lo, path):
                hi, lo = lo, max(1, lo - 512)
            while ok(text, chain, hi, path):
                lo, hi = hi, hi + 512
            lo = bisect(lambda n: ok(text, chain, n, path), lo, hi)
            out.append(list(task) + [lo, "maximum recursion depth exceeded during compilation"])
        except Invalid as e:
            out.append(list(task) + [None, str(e)])
    return out


def measure(version, runs, only, cache, jobs, cached=False):
    """{(group, run): [[name, k, chain, mode, n, message]...]}."""
    groups = [(g, t) for g, t in tasks() if not only or re.search(only, g)]
    if version in FIXED:
        # A fixed limit: compiled as they are, once.
        groups = [(g, [task for task in t if task[3] == "full"]) for g, t in groups]
        runs = 1
    os.makedirs(cache, exist_ok=True)

    def path_of(gname, group, run):
        return os.path.join(cache, "%s-%s-%s-run%d.json" % (version, gname, group_key(version, group), run))

    def one(item):
        run, (gname, group) = item
        path = path_of(gname, group, run)
        if os.path.exists(path):
            with open(path) as f:
                return json.load(f)
        guesses = {}
        for r in range(run):
            if os.path.exists(path_of(gname, group, r)):
                with open(path_of(gname, group, r)) as f:
                    for name, k, c, m, n, _ in json.load(f):
                        if n:
                            guesses[(name, k, c, m)] = n
        if version in FIXED:
            with tempfile.TemporaryDirectory() as directory:
                result = fixed_group(version, group, guesses, directory)
        else:
            result = run_group(version, group, guesses)
        with open(path + ".tmp", "w") as f:
            json.dump(result, f)
        os.replace(path + ".tmp", path)
        return result

    items = [(run, g) for run in range(runs) for g in groups]
    if cached:
        items = [(run, g) for run, g in items if os.path.exists(path_of(g[0], g[1], run))]
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(one, items))
    return {(g[0], run): result for (run, g), result in zip(items, results)}


def by_task(measures):
    """{(name, k, chain, mode): ([n per group and run], {messages})}."""
    out = {}
    for result in measures.values():
        for name, k, c, m, n, message in result:
            ns, texts = out.setdefault((name, k, c, m), ([], set()))
            ns.append(n)
            texts.add(message)
    return out


def write_measures(version, measures):
    path = os.path.join(HERE, "measured_%s.json" % version)
    rows = [{"group": g, "run": run, "measures": result} for (g, run), result in sorted(measures.items())]
    with open(path, "w") as f:
        f.write("[\n" + ",\n".join(json.dumps(r) for r in rows) + "\n]\n")
    print("wrote %s (%d groups)" % (os.path.relpath(path, ROOT), len(rows)), file=sys.stderr)


def tulo_largest(tulo, version, path, text, chain, low, high):
    """tulo's longest chain, searched from CPython's range [low, high]."""
    def ok(n):
        with open(path, "w", encoding="utf-8") as f:
            f.write(shapes.source(text, chain, n))
        r = subprocess.run([tulo, "compile", "-q", "--check", "--python-version", version, path],
                           capture_output=True, text=True)
        return r.returncode == 0
    if not ok(1):
        return -1
    lo, hi = low, high + 1
    step = 16
    while not ok(lo):
        hi, lo, step = lo, max(1, lo - step), step * 2
        if lo == 1:
            break
    while ok(hi):
        lo, hi, step = hi, hi + step, step * 2
    return bisect(ok, lo, hi)


def compare_tulo(version, measures, tulo, jobs, show_all):
    """tulo's limit on every shape measured in full compilation, against the range of
    CPython's (generate.spans; a fixed limit's: the measures themselves)."""
    if version in FIXED:
        ranges = {}
        for (name, k, c, m), (ns, texts) in by_task(measures).items():
            if m == "full" and all(isinstance(n, int) for n in ns):
                ranges[(name, k, c)] = (min(ns), max(ns))
    else:
        rows = [{"group": g, "run": run, "measures": result} for (g, run), result in sorted(measures.items())]
        ranges = generate.spans(generate.Measures(version, rows))
    differ = 0
    with tempfile.TemporaryDirectory() as directory:
        def one(item):
            index, ((name, k, c), (lo, hi)) = item
            path = os.path.join(directory, "shape%d.py" % index)
            return tulo_largest(tulo, version, path, shape_text(name, k), c, lo, hi)
        items = list(enumerate(sorted(ranges.items())))
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            ours = list(pool.map(one, items))
    for (_, ((name, k, c), (lo, hi))), n in zip(items, ours):
        same = lo <= n <= hi
        differ += not same
        if show_all or not same:
            print("%-6s %-28s %4d %-14s cpython %d-%d tulo %d (%+d)" % (
                "ok" if same else "DIFFER", name, k, c, lo, hi, n, n - lo if n < lo else n - hi if n > hi else 0))
    print("%s: %d shapes, %d outside CPython's range" % (version, len(ranges), differ), file=sys.stderr)
    return differ


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--python-version", choices=["3.13", "3.14", "3.15"])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", help="the groups whose name matches this expression")
    ap.add_argument("--cache", default=os.path.join(os.environ.get("XDG_CACHE_HOME") or
                                                    os.path.expanduser("~/.cache"), "tulo-compile-depth"))
    ap.add_argument("--write", action="store_true")
    ap.add_argument("-j", "--jobs", type=int, default=4)
    ap.add_argument("--tulo", default=os.path.join(ROOT, "build", "release", "tulo"))
    ap.add_argument("--no-tulo", action="store_true", help="measure CPython only")
    ap.add_argument("--all", action="store_true", help="print the shapes that agree too")
    ap.add_argument("--list", action="store_true", help="print CPython's measures")
    ap.add_argument("--cached", action="store_true", help="only the groups the cache holds")
    ap.add_argument("--reference", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.reference:
        return reference_main()
    if not args.python_version:
        ap.error("--python-version is required")
    measures = measure(args.python_version, args.runs, args.only, args.cache, args.jobs, args.cached)
    if args.write:
        write_measures(args.python_version, measures)
    if args.list:
        for key, (ns, texts) in sorted(by_task(measures).items()):
            good = [n for n in ns if n is not None]
            print("%-28s %4d %-14s %-4s %s %s" % (key[0], key[1], key[2], key[3],
                                                "%d-%d" % (min(good), max(good)) if good else "invalid",
                                                sorted(texts)[:2]))
    if not args.no_tulo:
        return 1 if compare_tulo(args.python_version, measures, args.tulo, args.jobs, args.all) else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
