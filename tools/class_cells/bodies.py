#!/usr/bin/env python3
"""Random class bodies against every reference build: a class's implicit cells (`__class__`,
`__classdict__`, `__conditional_annotations__`) in generated modules, judged pair by pair.

    python3 tools/class_cells/bodies.py --out DIR [--count 1000] [--seed 1] [--start 0]
                                        [--batch 500] [-j 4] [--old-tulo BIN] [--max-examples 3]
    python3 tools/class_cells/bodies.py --out DIR --summary [--markdown]  (the tables alone)
    python3 tools/class_cells/bodies.py --reduce FILE --pair P [--class C --key K] [--out-file MIN.py]

The programs come from bodies_gen.py (program = f(seed, index)). Each batch is written under
OUT/work, compiled by every reference build (BUILDS: the native and Debian builds fork a child
per program from a process that has compiled nothing; pyodide's compile a chunk in one process,
started again after a program it dies on, and again in the reverse order, a program whose
outcome moves, or whose code objects differ from a tool's, being judged alone in fresh
processes: `same-as-one` where one process writes the tool's code objects and another not), by
tulo for each target (`tulo compile --python-version V`) and by compile_as for the model builds
(3.13.2, 3.14.2, 3.14.8: the class-cell fixes of that build), each tool's `__pycache__` moved
aside before the next writes its own. Each build compares the code objects of every .pyc of its
line with its own compile (bodies_inside.py: every field but the file name, recursively through
the constants); Debian's 3.13.15 compares the marshal bytes too, as a fresh process writes them
(../release_judge/fresh.py). The native build of each line (3.12.1, 3.13.15, 3.14.8, 3.15.0)
runs its own compile and every .pyc of its line, each in a forked child, and fingerprints the
outcome (bodies_inside.py).

The pairs (PAIRS): the target 3.12 (tulo 3.12) against 3.12.7, 3.13 against 3.13.15, 3.15 against
3.15.0rc1 and 3.15.0; the model checks compile_as 3.13.2 against 3.13.2, 3.14.2 against 3.14.2,
3.14.8 against 3.14.8; the target 3.14 (3.14.5, which no build is) against 3.14.2 where tulo 3.14
writes what compile_as 3.14.2 writes (the same bytes, or the same refusal), else against 3.14.8
where it writes what compile_as 3.14.8 writes, else "shown by no build" (counted, with examples:
those rest on the model checks). A pair's classes: `same` (both compile, every code object
equal), `same-refusal` (the build's SystemError is tulo's refusal text), `both-refuse` (a
SyntaxError both; a crash of the build, or pyodide's "Type does not define the tp_name field",
against tulo's "Python 3.1X.Y cannot compile ..."), and the faults `differs`, `bytes-differ`
(3.13: same code objects, other marshal bytes), `tulo-refuses`, `tulo-accepts`, `other-text`,
`internal-error`, `run-differs` (the fingerprint of tulo's .pyc is not the build's own, where the
build that runs is the pair's, unless the .pyc holds the Debian build's own marshal bytes as a
fresh process writes them: the allocator's addresses then decide, as in a set of the reprs of
lambdas made one by one), `pyc-crash` (tulo's .pyc dies when run, anywhere). Elsewhere a
fingerprint that differs is information, with the reason (the code objects differ there).
3.12.1 against 3.12.7 and 3.13.0 against 3.13.2 (the builds no target follows) and 3.15.0rc1
against 3.15.0 are information too.

Each batch's records go to OUT/results/bNNNNN.json.gz; the same command goes on where a run stopped.
Failing programs are kept under OUT/FAILS/<pair>/<class>/<key>/ (--max-examples per key, the
smallest) with the judge's detail beside each; with --old-tulo, the programs whose output moved
under OUT/MOVED/<target>/<class>/. --old-tulo BIN compiles each batch with an older
tulo too and counts, per target, the programs whose output (bytes or message) moved, with the new
output's class. --summary prints what OUT holds (--markdown: the tables for the docs). --reduce
shrinks a failing program to a minimal one with the same pair, class and key: statements and
items deleted, compound statements unwrapped, subexpressions replaced by a name (CPython's own
syntax tree, from Debian's 3.15 build; the candidates judged the same way as a batch).
"""
import argparse
import collections
import concurrent.futures
import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "release_judge"))
import bodies_gen  # noqa: E402
import releases  # noqa: E402
from restarting import run_restarting  # noqa: E402

INSIDE = os.path.join(HERE, "bodies_inside.py")
TARGET_PYTHON = os.path.join(ROOT, "tools", "target_python.sh")
LOCK = threading.Lock()

# (label, kind, minor, runs): every reference build; `runs`: it runs the .pyc files of its line.
BUILDS = [("3.12.1", "native", "3.12", True), ("3.12.7", "pyodide", "3.12", False),
          ("3.13.0", "native", "3.13", False), ("3.13.2", "pyodide", "3.13", False),
          ("3.13.15", "debian", "3.13", True), ("3.14.2", "pyodide", "3.14", False),
          ("3.14.8", "debian", "3.14", True), ("3.15.0rc1", "pyodide", "3.15", False),
          ("3.15.0", "debian", "3.15", True)]
BUILD = {b[0]: b for b in BUILDS}
# tag: (tool, build argument or None, target): what wrote a .pyc. t: tulo; a: compile_as; o: --old-tulo
TOOLS = {"t3.12": ("tulo", None, "3.12"), "t3.13": ("tulo", None, "3.13"), "t3.14": ("tulo", None, "3.14"),
         "t3.15": ("tulo", None, "3.15"), "a3.13.2": ("compile_as", "3.13.2", "3.13"),
         "a3.14.2": ("compile_as", "3.14.2", "3.14"), "a3.14.8": ("compile_as", "3.14.8", "3.14")}
OLD = {"o3.12": "3.12", "o3.13": "3.13", "o3.14": "3.14", "o3.15": "3.15"}
# pair: (tag, build): tulo or compile_as against one build; "3.14" picks its build per program.
PAIRS = collections.OrderedDict([
    ("3.12", ("t3.12", "3.12.7")), ("3.13", ("t3.13", "3.13.15")), ("model-3.13.2", ("a3.13.2", "3.13.2")),
    ("model-3.14.2", ("a3.14.2", "3.14.2")), ("model-3.14.8", ("a3.14.8", "3.14.8")), ("3.14", ("t3.14", None)),
    ("3.15-rc1", ("t3.15", "3.15.0rc1")), ("3.15", ("t3.15", "3.15.0"))])
# (tag, build) of the pairs judged against a build by its code objects (tulo 3.14 against 3.14.2
# where it writes compile_as 3.14.2's bytes, so as that one)
JUDGED = {(tag, build) for tag, build in PAIRS.values() if build}
RUNNER = {"3.12": "3.12.1", "3.13": "3.13.15", "3.14": "3.14.8", "3.15": "3.15.0"}
GOOD = ("same", "same-refusal", "both-refuse", "same-as-one")
FAULTS = ("differs", "bytes-differ", "tulo-refuses", "tulo-accepts", "other-text", "internal-error", "run-differs",
          "pyc-crash", "judge-error")
CANNOT = re.compile(r"Python 3\.\d+\.\w+ cannot compile ")
TP_NAME = "Type does not define the tp_name field"


def minor(tag):
    return TOOLS[tag][2] if tag in TOOLS else OLD[tag]


def main_binaries():
    rel = os.path.join(ROOT, "build", "release")
    return os.path.join(rel, "tulo"), os.path.join(rel, "tools", "class_cells", "compile_as")


# ----- errors as compared -------------------------------------------------------------------------
def normalise_error(message):
    """A SystemError's text as compared: a `_PyST_GetScope` text stops before the address after
    the unit's name (../class_cells/table.py)."""
    m = re.match(r"(SystemError: _PyST_GetScope\(.*?\) failed: unknown scope in unit .*?) \(\d+\); symbols:", message)
    return m.group(1) if m else message


def error_kind(message):
    """A SystemError's or refusal's text without the names of units, for grouping."""
    t = normalise_error(message)
    t = CANNOT.sub("Python 3.X cannot compile ", t)
    t = re.sub(r"failed in \S+?;.*", "failed in UNIT", t)
    t = re.sub(r"in unit .*", "in unit UNIT", t)
    t = re.sub(r"'[^']*'", "'N'", t) if t.startswith("SyntaxError") else t
    t = re.sub(r"`[^`]*`", "`N`", t)
    t = re.sub(r"\(line \d+\)|line \d+", "line L", t)
    return t[:160]


def crash_like(outcome, message):
    return outcome == "crash" or outcome == "system-error" and TP_NAME in message


# ----- running the tools --------------------------------------------------------------------------
def run_tool(tag, root, pyc_dir, tulo, compile_as, old):
    """Compiles root with the tool of tag, moves its __pycache__ to pyc_dir; {file name: (outcome,
    message)}: 'written', 'refused' with the message, 'internal' (exit 101 or an internal error)."""
    if tag in OLD:
        argv = [old, "compile", "--python-version", OLD[tag], "-q", "-j", "4", root]
    elif TOOLS[tag][0] == "tulo":
        argv = [tulo, "compile", "--python-version", TOOLS[tag][2], "-q", "-j", "4", root]
    else:
        argv = [compile_as, TOOLS[tag][1], "compile", "--python-version", TOOLS[tag][2], "-q", root]
    cache = os.path.join(root, "__pycache__")
    shutil.rmtree(cache, ignore_errors=True)
    p = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=1800)
    text = p.stderr.decode("utf-8", "replace")
    said = {}
    for line in text.splitlines():
        m = releases.FAILURE_LINE.match(line)
        if m:
            said[os.path.basename(m.group(2))] = ("internal" if m.group(1) != "failed to compile" or
                                                  "internal error" in m.group(3) else "refused", m.group(3))
    if p.returncode not in (0, 1) and not said:
        raise SystemExit(f"{tag}: {' '.join(argv)} exited {p.returncode}:\n{text[-2000:]}")
    shutil.rmtree(pyc_dir, ignore_errors=True)
    os.makedirs(os.path.dirname(pyc_dir), exist_ok=True)
    if os.path.isdir(cache):
        os.rename(cache, pyc_dir)
    else:
        os.makedirs(pyc_dir)
    out = {}
    suffix = f".cpython-{minor(tag).replace('.', '')}.pyc"
    for name in os.listdir(root):
        if not name.endswith(".py"):
            continue
        pyc = os.path.join(pyc_dir, name[:-3] + suffix)
        if name in said and said[name][0] == "internal":
            out[name] = said[name]
        elif os.path.exists(pyc):
            out[name] = ("written", "")
        else:
            out[name] = said.get(name, ("refused", f"no .pyc (exit status {p.returncode})"))
    return out


def pyc_of(batch_dir, tag, name):
    return os.path.join(batch_dir, "pyc", tag, name[:-3] + f".cpython-{minor(tag).replace('.', '')}.pyc")


# ----- running the builds -------------------------------------------------------------------------
def run_inside(build, command, items, work, tag):
    """{path: record} of bodies_inside.py COMMAND over items in one build, started again after an
    item it dies on (that item: "crash")."""
    label, kind, line, _ = BUILD[build]
    done = run_restarting(kind, line, INSIDE, command, items, work, tag, json.dumps, lambda i: i["path"], 20)
    for rec in done.values():
        rec.setdefault("cmp", {})
        rec.setdefault("fp", {})
    return done


def chunks(items, n):
    size = max(1, -(-len(items) // n))
    return [items[i:i + size] for i in range(0, len(items), size)]


def seen(rec):
    return rec and (rec["outcome"], normalise_error(rec["message"]))


def compile_in_builds(items_of, work, jobs, builds):
    """{build: {path: record}}: every build over its items, `jobs` processes at a time; pyodide's
    again in the reverse order, a program whose outcome moves (or that killed it, or whose code
    objects differ from a tool's) judged alone."""
    tasks = []
    for b in builds:
        parts = jobs if BUILD[b][1] != "pyodide" else 1  # a pyodide process takes seconds to start
        for i, c in enumerate(chunks(items_of[b], parts)):
            tasks.append((b, "judge", c, f"{b}-{i}"))
            if BUILD[b][1] == "pyodide":
                tasks.append((b, "compile", c[::-1], f"{b}-r{i}"))
    results = {b: {} for b in builds}
    again = {b: {} for b in builds}
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = {pool.submit(run_inside, b, cmd, c, work, tag): (b, cmd) for b, cmd, c, tag in tasks}
        for fu in concurrent.futures.as_completed(futures):
            b, cmd = futures[fu]
            (results if cmd == "judge" else again)[b].update(fu.result())
        alone = []
        for b in builds:
            if BUILD[b][1] != "pyodide":
                continue
            for item in items_of[b]:
                p = item["path"]
                # a process that compiled other programs first may compile one otherwise: where its
                # code objects differ from a tool's, a fresh process decides
                differs = any(c not in (None, "not compiled") for t, c in results[b][p].get("cmp", {}).items()
                              if (t, b) in JUDGED)
                if results[b][p]["outcome"] == "crash" or seen(again[b].get(p)) != seen(results[b][p]) or differs:
                    alone.append((b, item, results[b][p] if differs else None))
        futures = {pool.submit(alone_judged, b, item, first, work, f"{b}-a{i}"): b
                   for i, (b, item, first) in enumerate(alone)}
        for fu in concurrent.futures.as_completed(futures):
            results[futures[fu]].update(fu.result())
    return results


def ran_otherwise(rec):
    """The tags whose .pyc holds the build's own code objects and ran otherwise than its own."""
    own = rec.get("fp", {}).get("own")
    if own is None:
        return []
    return [t for t, fp in rec["fp"].items()
            if t != "own" and rec["cmp"].get(t, "") is None and fp["digest"] != own["digest"]]


TRIES = 8  # fresh processes that judge a program whose code objects differ from a tool's


def alone_judged(build, item, first, work, tag):
    """{path: record} of one program judged alone in fresh processes: where its code objects
    differ from a tool's (in `first`, the batch's record, or alone), again up to TRIES times,
    since pyodide's builds take a hash seed per process and CPython's order of some names follows
    it; a tool whose code objects one of the processes has, and another not, is recorded in
    rec["varies"], its comparison taken as equal."""
    recs = [first] if first else []
    for n in range(TRIES):
        rec = run_inside(build, "judge", [item], work, f"{tag}-{n}")[item["path"]]
        recs.append(rec)
        if rec["outcome"] != "compiled" or all(c is None for t, c in rec["cmp"].items() if (t, build) in JUDGED):
            break
    rec = recs[-1]
    compiled = [r for r in recs if r["outcome"] == "compiled"]
    if len(compiled) > 1 and rec["outcome"] == "compiled":
        varies = [t for t in rec["cmp"] if (t, build) in JUDGED and any(r["cmp"].get(t) is None for r in compiled) and
                  any(r["cmp"].get(t) not in (None, "not compiled") for r in compiled)]
        if varies:
            rec = dict(rec, varies=varies, cmp={t: None if t in varies else c for t, c in rec["cmp"].items()})
    return {item["path"]: rec}


def fresh_bytes(paths_pycs, line="3.13"):
    """{path: None (equal) or the offset of the first difference or 'not compiled'}: the marshal
    stream of Debian's build of the line as a fresh process writes it, against the .pyc's."""
    out = {}
    if not paths_pycs:
        return out
    writer = releases.FreshWriter(line)
    try:
        for path, pyc in paths_pycs:
            with open(path, "rb") as f:
                theirs = writer.write(path, f.read())
            with open(pyc, "rb") as f:
                ours = f.read()[16:]
            if theirs is None:
                out[path] = "not compiled"
            elif theirs == ours:
                out[path] = None
            else:
                n = next((i for i, (x, y) in enumerate(zip(ours, theirs)) if x != y), min(len(ours), len(theirs)))
                out[path] = f"marshal streams first differ at offset {n} of {len(theirs)}"
    finally:
        writer.close()
    return out


# ----- a batch ------------------------------------------------------------------------------------
def program_name(index):
    return f"p{index:07d}.py"


def judge_sources(sources, batch_dir, jobs, tulo, compile_as, old=None, builds=None, tags=None):
    """{name: record} of the sources ({name: text}) judged in batch_dir."""
    root = os.path.join(batch_dir, "src")
    work = os.path.join(batch_dir, "work")
    shutil.rmtree(batch_dir, ignore_errors=True)
    os.makedirs(root)
    os.makedirs(work)
    for name, text in sources.items():
        with open(os.path.join(root, name), "w", encoding="utf-8") as f:
            f.write(text)
    builds = builds or [b[0] for b in BUILDS]
    tags = tags or list(TOOLS)
    all_tags = tags + (list(OLD) if old else [])
    t0 = time.time()
    tools = {tag: run_tool(tag, root, os.path.join(batch_dir, "pyc", tag), tulo, compile_as, old) for tag in all_tags}
    sys.stderr.write(f"tools: {time.time() - t0:.1f} s\n") if os.environ.get("BODIES_TIMES") else None
    items_of = {}
    for b in builds:
        line = BUILD[b][2]
        mine = [t for t in tags if minor(t) == line]
        items_of[b] = [{"path": os.path.join(root, name),
                        "pycs": {t: pyc_of(batch_dir, t, name) for t in mine if tools[t][name][0] == "written"},
                        "run": BUILD[b][3]} for name in sorted(sources)]
    t0 = time.time()
    found = compile_in_builds(items_of, work, jobs, builds)
    build_seconds = time.time() - t0
    byte_checks = {}
    if "3.13.15" in builds and "t3.13" in tags:
        todo = [(os.path.join(root, n), pyc_of(batch_dir, "t3.13", n)) for n in sorted(sources)
                if tools["t3.13"][n][0] == "written" and found["3.13.15"][os.path.join(root, n)]["cmp"].get("t3.13", 1) is None]
        byte_checks = fresh_bytes(todo)
    # a .pyc that holds a Debian build's own code objects and ran otherwise than its own compile:
    # the same marshal bytes as a fresh process writes leave the allocator's addresses as the cause
    run_bytes = collections.defaultdict(dict)
    for b in builds:
        if BUILD[b][1] != "debian":
            continue
        odd = [(tag, path) for path, r in found[b].items() for tag in ran_otherwise(r)]
        for tag, path in odd:
            name = os.path.basename(path)
            run_bytes[path][(tag, b)] = fresh_bytes([(path, pyc_of(batch_dir, tag, name))], BUILD[b][2])[path]
    records = {}
    for name in sorted(sources):
        path = os.path.join(root, name)
        rec = {"builds": {}, "tools": {t: list(tools[t][name]) for t in all_tags}, "cmp": {}, "fp": {}}
        for b in builds:
            r = found[b][path]
            rec["builds"][b] = [r["outcome"], r["message"]]
            if r["cmp"]:
                rec["cmp"][b] = r["cmp"]
            if r["fp"]:
                rec["fp"][b] = r["fp"]
            if r.get("varies"):
                rec.setdefault("varies", {})[b] = r["varies"]
        if path in byte_checks:
            rec["bytes_3.13.15"] = byte_checks[path]
        if path in run_bytes:
            rec["run_bytes"] = {f"{tag} {b}": d for (tag, b), d in run_bytes[path].items()}
        rec["same_output"] = same_outputs(batch_dir, name, tools, all_tags)
        judge_program(rec, builds)
        records[name] = rec
    return records, build_seconds


def same_outputs(batch_dir, name, tools, tags):
    """{"a/b": bool}: whether two tools wrote the same (the .pyc after its header, or the refusal
    text) for the pairs that matter: tulo 3.14 and each model of 3.14, old and new tulo."""
    def output(tag):
        o, m = tools[tag][name]
        if o != "written":
            return (o, m)
        with open(pyc_of(batch_dir, tag, name), "rb") as f:
            return ("written", f.read()[16:])
    pairs = [("t3.14", "a3.14.2"), ("t3.14", "a3.14.8")] + [(f"t{v}", f"o{v}") for v in OLD.values()]
    return {f"{a}/{b}": output(a) == output(b) for a, b in pairs if a in tags and b in tags}


def classify(tool, build, cmp):
    """(class, key, detail) of one tool outcome against one build's outcome."""
    o, m = tool
    bo, bm = build
    if o == "internal" or "internal error" in m:
        return "internal-error", error_kind(m), m
    if bo == "tool-error":
        return "judge-error", bm[:80], bm
    if bo == "compiled":
        if o != "written":
            return "tulo-refuses", error_kind(m), m
        if cmp is None:
            return "same", "", ""
        field = cmp.rsplit(": ", 1)[-1]
        unit = cmp.rsplit(": ", 1)[0].rsplit("/", 1)[-1]
        ukind = unit if unit.startswith("<") else ("lambda" if "<lambda>" in unit else "unit")
        return "differs", f"{field} in {ukind}", cmp
    if o == "written":
        return "tulo-accepts", error_kind(bm), bm
    if crash_like(bo, bm):
        if CANNOT.match(m):
            return "both-refuse", "crash", ""
        return "other-text", error_kind(m), f"build: {bm}\ntulo: {m}"
    if bo == "system-error":
        said = m.split("cannot compile this module: ", 1)[-1]
        if CANNOT.match(m) and said == normalise_error(bm):
            return "same-refusal", error_kind(bm), ""
        return "other-text", error_kind(bm), f"build: {normalise_error(bm)}\ntulo: {m}"
    if CANNOT.match(m):
        return "other-text", error_kind(bm), f"build: {bm}\ntulo: {m}"
    return "both-refuse", "refused", ""


def judge_program(rec, builds):
    """rec["pairs"][pair] = [class, key, detail, build] and rec["info"]: the runs and the builds
    no pair follows."""
    pairs, info = {}, []
    tools, found = rec["tools"], rec["builds"]
    for pair, (tag, build) in PAIRS.items():
        if tag not in tools:
            continue
        if build is None:  # 3.14: the build whose model tulo's output is
            same = rec["same_output"]
            build = "3.14.2" if same.get("t3.14/a3.14.2") else "3.14.8" if same.get("t3.14/a3.14.8") else None
            if build is None:
                pairs[pair] = ["shown-by-no-build", *no_build(rec), None]
                continue
        if build not in found:
            continue
        cls, key, detail = classify(tools[tag], found[build], rec["cmp"].get(build, {}).get(tag))
        if cls == "same" and tag in rec.get("varies", {}).get(build, ()):
            cls, key, detail = "same-as-one", "the build's output varies between processes", \
                f"{build} writes these code objects in some processes, others in others (its hash seed)"
        if cls == "same" and build == "3.13.15" and rec.get("bytes_3.13.15"):
            cls, key, detail = "bytes-differ", "marshal bytes", rec["bytes_3.13.15"]
        pairs[pair] = [cls, key, detail, build]
    # runs: each .pyc against the running build's own compile
    for b, fps in rec["fp"].items():
        own = fps.get("own")
        for tag, fp in fps.items():
            if tag == "own":
                continue
            judged = [p for p, (t, _) in PAIRS.items() if t == tag and p in pairs and pairs[p][3] == b]
            crash = fp["status"].startswith("crash")
            if crash and own is not None and own["status"].startswith("crash"):
                continue  # the build's own compile dies the same way
            mine = [p for p, (t, _) in PAIRS.items() if t == tag and p in pairs]
            if crash and mine and all(pairs[p][0] in ("same", "same-as-one") and pairs[p][3] != b for p in mine):
                # the code objects are another build's own, run by this one
                info.append([tag, b, f"dies ({fp['status']}) as {pairs[mine[0]][3]}'s own code objects, which it "
                             f"has, do run by {b}", ""])
                continue
            if crash and (own is not None or tag.startswith("t")):
                for p in mine:
                    if pairs[p][0] in GOOD:
                        pairs[p] = ["pyc-crash", fp["status"], f"{tag}'s .pyc run by {b}: {fp['status']}", pairs[p][3]]
                continue
            if crash:  # a model of another build, which this build does not compile
                info.append([tag, b, f"dies ({fp['status']}) where the build does not compile the source", ""])
                continue
            if own is None or own["digest"] == fp["digest"]:
                continue
            why = rec["cmp"].get(b, {}).get(tag)
            detail = f"{tag} run by {b}:\n  tulo:  {fp['text'][:1500]}\n  build: {own['text'][:1500]}"
            if why is None and rec.get("run_bytes", {}).get(f"{tag} {b}", "") is None:
                info.append([tag, b, "ran otherwise with the build's own bytes (the allocator's addresses)", detail])
                continue
            if judged:
                for p in judged:
                    if pairs[p][0] in GOOD:
                        pairs[p] = ["run-differs", "fingerprint", detail, b]
            else:
                info.append([tag, b, "code objects equal" if why is None else f"code objects differ: {why}", detail])
    rec["pairs"] = pairs
    rec["run_info"] = info


def no_build(rec):
    """(key, detail) of a program on which tulo 3.14 writes neither model's output."""
    def said(tag):
        o, m = rec["tools"][tag]
        if o != "written":
            return error_kind(m.split("cannot compile this module: ", 1)[-1])
        return "written"
    parts = [f"{tag} {said(tag)}" for tag in ("t3.14", "a3.14.2", "a3.14.8")]
    detail = ["tulo 3.14 writes neither compile_as 3.14.2's nor 3.14.8's"]
    for b in ("3.14.2", "3.14.8"):
        c = rec["cmp"].get(b, {})
        if "t3.14" in c:
            detail.append(f"tulo 3.14's code objects against {b}: {c['t3.14'] or 'equal'}")
    return " / ".join(parts), "\n".join(detail)


# ----- keeping examples ---------------------------------------------------------------------------
def slug(key):
    s = re.sub(r"[^A-Za-z0-9_.=-]+", "_", key).strip("_")
    return (s or "none")[:70]


def keep_example(out, pair, cls, key, name, text, detail, max_examples, top="FAILS"):
    with LOCK:
        releases.keep_smallest(os.path.join(out, top, pair, cls, slug(key)), name, text, detail, max_examples)


def detail_text(pair, rec):
    cls, key, detail, build = rec["pairs"][pair]
    lines = [f"pair {pair}: {cls} ({key}) against {build}", "builds:"]
    for b, (o, m) in rec["builds"].items():
        lines.append(f"  {b}: {o} {normalise_error(m)[:300]}")
    lines.append("tools:")
    for t, (o, m) in rec["tools"].items():
        lines.append(f"  {t}: {o} {m[:300]}")
    lines += ["", detail or ""]
    return "\n".join(lines) + "\n"


# ----- the run ------------------------------------------------------------------------------------
def run_batch(args, b, tulo, compile_as):
    t0 = time.time()
    lo = args.start + b * args.batch
    hi = min(args.start + args.count, lo + args.batch)
    sources, features = {}, {}
    for i in range(lo, hi):
        text, feats = bodies_gen.program(args.seed, i)
        sources[program_name(i)] = text
        features[program_name(i)] = feats
    batch_dir = os.path.join(args.out, "work", f"b{b:05d}")
    records, build_seconds = judge_sources(sources, batch_dir, args.jobs, tulo, compile_as, args.old_tulo)
    for name, rec in records.items():
        rec["features"] = features[name]
        for pair, (cls, key, _, _) in rec["pairs"].items():
            if cls not in GOOD or cls == "same-as-one":
                keep_example(args.out, pair, cls, key, name, sources[name], detail_text(pair, rec), args.max_examples)
        for v in OLD.values():
            if rec["same_output"].get(f"t{v}/o{v}") is False:
                cls = rec["pairs"].get(v, ["?"])[0]
                old, new = rec["tools"][f"o{v}"], rec["tools"][f"t{v}"]
                keep_example(args.out, v, cls, "moved", name, sources[name],
                             f"target {v}: the new output is {cls}\nold: {old[0]} {old[1]}\nnew: {new[0]} {new[1]}\n\n"
                             + detail_text(v, rec), args.max_examples, top="MOVED")
        for entry in rec["run_info"]:
            tag, b2, why, detail = entry
            keep_example(args.out, f"info-run-{tag}-{b2}", "differs", why.split(":")[0], name, sources[name],
                         detail_text(next(iter(rec["pairs"])), rec) + "\n" + why + "\n" + detail, args.max_examples)
            del entry[3:]
        # what the summary reads, kept small
        for o in rec["fp"].values():
            for fp in o.values():
                fp.pop("text", None)
                fp["digest"] = fp["digest"] and fp["digest"][:16]
        rec["builds"] = {b: [o, normalise_error(m)[:300]] for b, (o, m) in rec["builds"].items()}
        rec["tools"] = {t: [o, m[:300]] for t, (o, m) in rec["tools"].items()}
        rec["cmp"] = {b: {t: c for t, c in cs.items() if c is not None} for b, cs in rec["cmp"].items()}
        rec["cmp"] = {b: cs for b, cs in rec["cmp"].items() if cs}
        for pr in rec["pairs"].values():
            pr[2] = pr[2][:300]
    shutil.rmtree(batch_dir, ignore_errors=True)
    out = {"batch": b, "seed": args.seed, "first": lo, "seconds": time.time() - t0, "build_seconds": build_seconds,
           "old": bool(args.old_tulo), "programs": records}
    os.makedirs(os.path.join(args.out, "results"), exist_ok=True)
    tmp = os.path.join(args.out, "results", f"b{b:05d}.json.gz.tmp")
    with gzip.open(tmp, "wt", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False)
    os.replace(tmp, tmp[:-4])
    return out


def load_results(out):
    d = os.path.join(out, "results")
    res = []
    if os.path.isdir(d):
        for f in sorted(os.listdir(d)):
            if f.endswith(".json.gz"):
                with gzip.open(os.path.join(d, f), "rt", encoding="utf-8") as fh:
                    res.append(json.load(fh))
    return res


# ----- the summary --------------------------------------------------------------------------------
def summary(results, markdown=False):
    progs = [(r["first"], name, p) for r in results for name, p in r["programs"].items()]
    n = len(progs)
    lines = []
    say = lines.append
    if not n:
        return "no programs judged yet\n"
    seconds = sum(r["seconds"] for r in results)
    say(f"{n} programs (seed {results[0]['seed']}), {len(results)} batches, {seconds:.0f} s of batches "
        f"({n / max(seconds, 1):.1f} programs/s)")
    some = sum(1 for _, _, p in progs if any(o == "compiled" for o, _ in p["builds"].values()))
    say(f"compiled by some build: {some} ({100 * some / n:.1f}%)")
    # per pair
    say("")
    cols = ["same", "same-as-one", "same-refusal", "both-refuse"] + list(FAULTS) + ["shown-by-no-build"]
    table = collections.OrderedDict()
    keys = collections.defaultdict(collections.Counter)
    for _, name, p in progs:
        for pair, (cls, key, _, build) in p["pairs"].items():
            table.setdefault(pair, collections.Counter())[cls] += 1
            if pair == "3.14" and build:
                table[pair][f"against {build}"] += 1
            if cls not in GOOD or cls == "same-as-one":
                keys[(pair, cls)][key] += 1
    used = [c for c in cols if any(t[c] for t in table.values())]
    say("| pair | against | programs | " + " | ".join(used) + " |")
    say("|---|---|---:|" + "---:|" * len(used))
    for pair, t in table.items():
        tag, build = PAIRS[pair]
        against = build or f"3.14.2 {t['against 3.14.2']}, 3.14.8 {t['against 3.14.8']}"
        who = f"{'tulo' if tag.startswith('t') else 'compile_as'} {tag[1:]}"
        say(f"| {pair} ({who}) | {against} | {sum(t[c] for c in cols)} | " + " | ".join(str(t[c]) for c in used) + " |")
    if keys and not markdown:
        say("")
        say("faults and what no build shows, per key:")
        for (pair, cls), c in sorted(keys.items()):
            for key, k in c.most_common(8):
                say(f"  {pair} {cls} {k}: {key}")
    # runs
    say("")
    runs = collections.Counter()
    info = collections.Counter()
    for _, _, p in progs:
        for b, fps in p["fp"].items():
            own = fps.get("own")
            for tag, fp in fps.items():
                if tag == "own":
                    continue
                status = fp["status"]
                if status.startswith("crash") and own is not None and own["status"].startswith("crash"):
                    runs[(tag, b, "dies as the build's own")] += 1
                elif status.startswith("crash"):
                    runs[(tag, b, "crash")] += 1
                elif own is None:
                    runs[(tag, b, "ran (no own compile)")] += 1
                elif own["digest"] == fp["digest"]:
                    runs[(tag, b, "same fingerprint")] += 1
                else:
                    runs[(tag, b, "other fingerprint")] += 1
        for tag, b, why, *_ in p["run_info"]:
            info[(tag, b, why.split(":")[0])] += 1
    columns = ("same fingerprint", "other fingerprint", "ran (no own compile)", "dies as the build's own", "crash")
    say("| .pyc | run by | " + " | ".join(columns) + " |")
    say("|---|---|" + "---:|" * len(columns))
    for tag in TOOLS:
        b = RUNNER[minor(tag)]
        say(f"| {tag} | {b} | " + " | ".join(str(runs[(tag, b, k)]) for k in columns) + " |")
    if info and not markdown:
        say("runs that are information (the build is not the pair's, or the .pyc holds its own bytes):")
        for (tag, b, why), k in sorted(info.items()):
            say(f"  {tag} run by {b}: {k} ({why})")
    # the builds' verdicts
    say("")
    say("| build | compiled | refused | SystemError | crash (or tp_name) |")
    say("|---|---:|---:|---:|---:|")
    texts = collections.defaultdict(collections.Counter)
    for b, _, _, _ in BUILDS:
        c = collections.Counter()
        for _, _, p in progs:
            o, m = p["builds"].get(b, ("-", ""))
            kind = "crash" if crash_like(o, m) else o
            c[kind] += 1
            if kind == "system-error":
                texts[b][error_kind(m)] += 1
        say(f"| {b} | {c['compiled']} | {c['refused']} | {c['system-error']} | {c['crash']} |")
    # the exact releases, as tulo gives them (3.14.5: no build shows it)
    say("")
    say("| tulo (the exact release) | writes | refuses with a SystemError | with its own text (the release dies) | refuses the source |")
    say("|---|---:|---:|---:|---:|")
    exact = {"3.12": "3.12.14", "3.13": "3.13.15", "3.14": "3.14.5", "3.15": "3.15.0rc2"}
    for tag in ("t3.12", "t3.13", "t3.14", "t3.15"):
        c = collections.Counter()
        for _, _, p in progs:
            o, m = p["tools"][tag]
            c["written" if o == "written" else "system" if "cannot compile this module: SystemError" in m else
              "own" if CANNOT.match(m) else "refused"] += 1
        say(f"| {exact[tag[1:]]} | {c['written']} | {c['system']} | {c['own']} | {c['refused']} |")
    if markdown:  # the tables alone
        return "\n".join(lines) + "\n"
    say("SystemError texts per build (units' names left out):")
    for b, c in texts.items():
        for t, k in c.most_common(6):
            say(f"  {b} {k}: {t}")
    # builds no target follows, and 3.15.0rc1 against 3.15.0
    say("")
    for a, b in (("3.12.1", "3.12.7"), ("3.13.0", "3.13.2"), ("3.15.0rc1", "3.15.0")):
        diff = [(name, p) for _, name, p in progs if a in p["builds"] and b in p["builds"] and
                outcome_text(p["builds"][a]) != outcome_text(p["builds"][b])]
        kinds = collections.Counter((short(p["builds"][a]), short(p["builds"][b])) for _, p in diff)
        say(f"{a} against {b}: {len(diff)} programs whose outcome differs" +
            ("".join(f"\n  {k}: {x} / {y}" for (x, y), k in kinds.most_common(6)) if kinds else ""))
        if a == "3.15.0rc1":
            code = sum(1 for _, _, p in progs if p["pairs"].get("3.15-rc1", [""])[0] == "same" and
                       p["pairs"].get("3.15", [""])[0] == "differs" or p["pairs"].get("3.15-rc1", [""])[0] == "differs"
                       and p["pairs"].get("3.15", [""])[0] == "same")
            say(f"  tulo 3.15's code objects equal to one of them only: {code}")
    # old tulo
    if any(r.get("old") for r in results):
        say("")
        say("against the old tulo (--old-tulo): programs whose output moved, per target, by the new output's class")
        for v in OLD.values():
            pair = v if v != "3.15" else "3.15"
            moved = collections.Counter()
            examples = {}
            for _, name, p in progs:
                s = p["same_output"].get(f"t{v}/o{v}")
                if s is False:
                    cls = p["pairs"].get(pair, ["?"])[0]
                    moved[cls] += 1
                    examples.setdefault(cls, name)
            say(f"  {v}: {sum(moved.values())} moved" + "".join(f"; {c} {k} (e.g. {examples[c]})" for c, k in moved.most_common()))
    # the generator's mix
    say("")
    feats = collections.Counter()
    ok = collections.Counter()
    for _, _, p in progs:
        compiled = any(o == "compiled" for o, _ in p["builds"].values())
        for f in p.get("features", []):
            feats[f] += 1
            ok[f] += compiled
    say("the generator's mix: feature, programs, of which some build compiles")
    groups = collections.defaultdict(list)
    for f, k in feats.items():
        groups[f.split(":")[0]].append((f, k))
    for g in sorted(groups):
        say(f"  {g}: " + ", ".join(f"{f.split(':', 1)[1]} {k} ({ok[f]})" for f, k in sorted(groups[g])))
    return "\n".join(lines) + "\n"


def outcome_text(o):
    """A build's outcome as compared between builds: a crash and pyodide's tp_name failure alike."""
    return "crash" if crash_like(*o) else (o[0], normalise_error(o[1]))


def short(o):
    outcome, message = o
    if outcome == "compiled":
        return "compiled"
    if crash_like(outcome, message):
        return "crash"
    return f"{outcome} {error_kind(message)[:70]}"


# ----- reduction ----------------------------------------------------------------------------------
def reduce_program(args, tulo, compile_as):
    """Shrinks args.reduce to a minimal program with the same pair, class and key."""
    with open(args.reduce, encoding="utf-8") as f:
        text = f.read()
    pair = args.pair
    tag, build = PAIRS[pair]
    line = minor(tag)
    builds = [b[0] for b in BUILDS if b[2] == line]
    tags = [t for t in TOOLS if minor(t) == line]
    work = tempfile.mkdtemp(prefix="tulo-bodies-reduce-")

    def verdicts(texts):
        sources = {program_name(i): t for i, t in enumerate(texts)}
        recs, _ = judge_sources(sources, os.path.join(work, "b"), args.jobs, tulo, compile_as, None, builds, tags)
        return [recs[program_name(i)]["pairs"].get(pair) for i in range(len(texts))]

    first = verdicts([text])[0]
    want_cls = args.cls or first[0]
    want_key = args.key if args.key is not None else first[1]
    print(f"reducing for {pair}: {want_cls} ({want_key}); the file itself: {first[0]} ({first[1]})", file=sys.stderr)
    if first[0] != want_cls or first[1] != want_key:
        raise SystemExit("the file does not show that fault")
    rounds = 0
    while True:
        rounds += 1
        cands = candidates(text)
        cands = sorted(set(c for c in cands if len(c) < len(text)), key=len)
        if not cands:
            break
        better = None
        for i in range(0, len(cands), 200):
            part = cands[i:i + 200]
            for c, v in zip(part, verdicts(part)):
                if v and v[0] == want_cls and v[1] == want_key:
                    better = c
                    break
            if better:
                break
        if better is None:
            break
        text = better
        print(f"round {rounds}: {len(text)} characters", file=sys.stderr)
    shutil.rmtree(work, ignore_errors=True)
    out = args.out_file or os.path.splitext(args.reduce)[0] + ".min.py"
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)
    sources = {program_name(0): text}
    recs, _ = judge_sources(sources, os.path.join(tempfile.mkdtemp(prefix="tulo-bodies-reduce-"), "b"), args.jobs,
                            tulo, compile_as, None, builds, tags)
    rec = recs[program_name(0)]
    print(text, end="")
    print("\n" + detail_text(pair, rec))
    return 0


def candidates(text):
    """Smaller variants of a program, made from CPython's syntax tree in Debian's 3.15 build
    (bodies_inside.py's sibling bodies_reduce.py)."""
    with tempfile.TemporaryDirectory(prefix="tulo-bodies-cand-") as d:
        src = os.path.join(d, "in.py")
        out = os.path.join(d, "out.json")
        with open(src, "w", encoding="utf-8") as f:
            f.write(text)
        p = subprocess.run([TARGET_PYTHON, "3.15", os.path.join(HERE, "bodies_reduce.py"), src, out],
                           env=dict(os.environ, KIND="debian"), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if p.returncode != 0 or not os.path.exists(out):
            return line_candidates(text)
        with open(out, encoding="utf-8") as f:
            return json.load(f) + line_candidates(text)


def line_candidates(text):
    lines = text.split("\n")
    return ["\n".join(lines[:i] + lines[i + 1:]) for i in range(len(lines)) if lines[i].strip()]


# ----- the command line ---------------------------------------------------------------------------
def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=None)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--start", type=int, default=0)
    ap.add_argument("--batch", type=int, default=500)
    ap.add_argument("-j", "--jobs", type=int, default=4)
    ap.add_argument("--tulo", default=None, help="tulo (default build/release/tulo of this checkout)")
    ap.add_argument("--compile-as", default=None, help="compile_as (default build/release/tools/class_cells/compile_as of this checkout)")
    ap.add_argument("--old-tulo", default=None)
    ap.add_argument("--max-examples", type=int, default=3)
    ap.add_argument("--summary", action="store_true")
    ap.add_argument("--markdown", action="store_true")
    ap.add_argument("--reduce", default=None)
    ap.add_argument("--pair", default=None, choices=list(PAIRS))
    ap.add_argument("--class", dest="cls", default=None)
    ap.add_argument("--key", default=None)
    ap.add_argument("--out-file", default=None)
    args = ap.parse_args(argv)
    releases.require_oracle()
    tulo, compile_as = main_binaries()
    tulo, compile_as = os.path.abspath(args.tulo or tulo), os.path.abspath(args.compile_as or compile_as)
    if args.reduce:
        if not args.pair:
            ap.error("--reduce needs --pair")
        return reduce_program(args, tulo, compile_as)
    if not args.out:
        ap.error("--out is needed")
    args.out = os.path.abspath(args.out)
    if args.summary:
        text = summary(load_results(args.out), args.markdown)
        print(text, end="")
        return 0
    os.makedirs(args.out, exist_ok=True)
    params = {"seed": args.seed, "start": args.start, "batch": args.batch}
    pfile = os.path.join(args.out, "params.json")
    if os.path.exists(pfile):
        with open(pfile) as f:
            have = json.load(f)
        if {k: have.get(k) for k in params} != params:
            ap.error(f"{args.out} holds a run with other parameters: {have}")
    with open(pfile, "w") as f:
        json.dump(dict(params, count=max(args.count, 0)), f)
    done = {r["batch"] for r in load_results(args.out)}
    batches = [b for b in range(-(-args.count // args.batch)) if b not in done]
    t0 = time.time()
    for b in batches:
        r = run_batch(args, b, tulo, compile_as)
        faults = collections.Counter(cls for p in r["programs"].values() for cls, *_ in p["pairs"].values()
                                     if cls not in GOOD)
        sys.stderr.write(f"batch {b}: {len(r['programs'])} programs in {r['seconds']:.0f} s; "
                         + (", ".join(f"{c} {k}" for c, k in sorted(faults.items())) or "no faults") + "\n")
    text = summary(load_results(args.out), args.markdown)
    with open(os.path.join(args.out, "summary.txt"), "w") as f:
        f.write(text)
    print(text, end="")
    sys.stderr.write(f"{len(batches)} batches in {time.time() - t0:.0f} s\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
