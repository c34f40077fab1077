#!/usr/bin/env python3
"""Unpacking in comprehensions and displays against each target's exact release: a table of every
kind of expression after `*` and `**`, in every comprehension and display that can hold one, in
every context, compiled by tulo and judged program by program.

    python3 tools/unpacking_places/places.py [--tulo BIN] [--versions 3.12,3.13,3.14,3.15]
                                             [--only REGEX] [--out DIR] [--json OUT]
                                             [--failures] [--show N] [-j 4]

A probe is one module: an operand (OPERANDS: every level of the expression grammar, from a name
to a lambda, conditional expressions with and without `else`, assignment expressions, `yield`,
`await`, a starred or double-starred operand, tuples, literals, comprehensions, f-strings)
written bare or in parentheses, after the `*` or `**` of a holder (HOLDERS: the list, set, dict
and generator comprehensions, a generator as a call's argument, alone, after another or after
`**`, a dict comprehension's key, and as controls the displays, tuples and calls that unpack),
with one of CLAUSES where the holder is a comprehension
(one `for`, `for ... if`, two `for`s, `async for`), put in one of CONTEXTS (the module, a
function, an async function, a class body, a class in a function, inside another comprehension,
a lambda). Its key is HOLDER/CLAUSE/CONTEXT/OPERAND (CLAUSE "-" for a display), the operand's
key ending in "()" where it stands in parentheses.

tulo compiles every probe for each target (BIN, default build/release/tulo) and the release
judge judges it against the target's exact release (../release_judge/releases.py: the verdict,
code objects field by field, Debian's marshal bytes in a fresh process where its code objects
are the target's). Where the release refuses a probe, its SyntaxError is taken from the build
that shows the target's messages (3.12: pyodide's 3.12.7; 3.13: Debian's 3.13.15; 3.14:
pyodide's 3.14.2; 3.15: pyodide's 3.15.0rc1, whose messages rc2 keeps, where Debian's 3.15.0
is rc3 with texts of its own; probes on which the two builds place an error otherwise are
counted) and set beside tulo's refusal (../error_positions/measure.py): whether tulo's message
names CPython's fault (a parse error's text, or that of syntax the target lacks, in FAULTS
below or in measure.py's list), and where its start stands against CPython's line and column
(a parse error's byte range; the place the syntax-verdict tool built beside BIN gives a
validation error; syntax the target lacks carries none).

The table prints per holder and target how many probes the release compiles, how many differ
(a verdict or a byte), and of the refusals how many name CPython's fault and how many start at
CPython's position; then per target the totals and the groups of refusals that name another
fault or start elsewhere, by tulo's message and CPython's, with an example (--show N groups).
--failures prints every probe that differs with the judge's first lines; --json keeps every
probe's record. The exit status is 1 where a probe differs.
"""
import collections
import importlib.util
import json
import os
import re
import shutil
import sys
import tempfile
from types import SimpleNamespace

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "release_judge"))
sys.path.insert(0, os.path.join(ROOT, "tools", "error_positions"))
import releases  # noqa: E402
import measure  # noqa: E402  (CPython's refusals, and tulo's positions against them)

# The mangled-name table's way of writing probes and running tulo over them.
_spec = importlib.util.spec_from_file_location("mangled_places", os.path.join(ROOT, "tools", "mangled_names", "places.py"))
mangled = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(mangled)

TARGETS = ("3.12", "3.13", "3.14", "3.15")
FAULTS_OF_JUDGE = ("differs", "tulo-refuses", "tulo-accepts", "wrong-release")
# The build whose SyntaxError is the target's (its label in measure.BUILDS).
MESSAGE_BUILD = {"3.12": "pyodide 3.12.7", "3.13": "debian 3.13.15", "3.14": "pyodide 3.14.2",
                 "3.15": "pyodide 3.15.0rc1"}
# tulo's texts for syntax a target lacks, and CPython's, that name the same fault.
FAULTS = [
    (r"Cannot use iterable unpacking in a (list|set) comprehension|Cannot use iterable unpacking in a generator",
     r"iterable unpacking cannot be used in comprehension"),
    (r"Cannot use dictionary unpacking in a dict comprehension", r"dict unpacking cannot be used in dict comprehension"),
]

# (key, text): the operand after the `*` or `**`, in the names x (the clause's variable), y, w.
OPERANDS = [
    ("name", "x"),
    ("attribute", "x.y"),
    ("subscript", "x[0]"),
    ("slice", "x[1:]"),
    ("call", "x()"),
    ("call-arguments", "y(x, k=1)"),
    ("await", "await x"),
    ("power", "x ** 2"),
    ("negative", "-x"),
    ("positive", "+x"),
    ("invert", "~x"),
    ("product", "x * y"),
    ("matmul", "x @ y"),
    ("sum", "x + y"),
    ("shift", "x << y"),
    ("bitand", "x & y"),
    ("bitxor", "x ^ y"),
    ("bitor", "x | y"),
    ("less", "x < y"),
    ("chain", "x < y <= w"),
    ("equal", "x == y"),
    ("is", "x is y"),
    ("is-not", "x is not y"),
    ("in", "x in y"),
    ("not-in", "x not in y"),
    ("not", "not x"),
    ("not-is", "not x is y"),
    ("and", "x and y"),
    ("or", "x or y"),
    ("or-and", "x or y and w"),
    ("not-or", "not x or y"),
    ("conditional", "x if y else w"),
    ("conditional-or", "x or y if w else {}"),
    ("conditional-lambda", "x if y else lambda: w"),
    ("conditional-no-else", "x if y"),
    ("lambda", "lambda: x"),
    ("lambda-parameter", "lambda y: y"),
    ("lambda-conditional", "lambda: x if y else w"),
    ("walrus", "y := x"),
    ("yield", "yield x"),
    ("yield-from", "yield from x"),
    ("starred", "*x"),
    ("double-starred", "**x"),
    ("tuple", "x, y"),
    ("trailing-comma", "x,"),
    ("constant", "1"),
    ("none", "None"),
    ("string", "'ab'"),
    ("strings", "'a' 'b'"),
    ("f-string", "f'{x}'"),
    ("dict", "{1: x}"),
    ("constant-dict", "{'k': 1}"),
    ("list", "[x, 1]"),
    ("constant-list", "[1, 2]"),
    ("constant-tuple", "(1, 2)"),
    ("set", "{x}"),
    ("dict-comprehension", "{k: x for k in y}"),
    ("list-comprehension", "[k for k in x]"),
    ("generator", "(k for k in x)"),
    ("unpacking-comprehension", "{**k for k in x}"),
    ("or-display", "x or {}"),
    ("or-comprehension", "[*k for k in x] or y"),
]

# (key, template, comprehension): $E the operand, $C the clauses of a comprehension.
HOLDERS = [
    ("list", "[*$E $C]", True),
    ("set", "{*$E $C}", True),
    ("dict", "{**$E $C}", True),
    ("generator", "(*$E $C)", True),
    ("call-generator", "y(*$E $C)", True),
    ("call-generator-double", "y(**$E $C)", True),
    ("call-generator-second", "y(w, *$E $C)", True),
    ("dict-key", "{**$E: w $C}", True),
    # controls: the displays, tuples and calls that unpacked before 3.15
    ("dict-display", "{**$E}", False),
    ("dict-display-first", "{**$E, 1: w}", False),
    ("dict-display-later", "{1: w, **$E}", False),
    ("dict-display-comma", "{**$E,}", False),
    ("list-display", "[*$E]", False),
    ("list-display-later", "[w, *$E]", False),
    ("set-display", "{*$E}", False),
    ("set-display-later", "{w, *$E}", False),
    ("tuple", "(*$E,)", False),
    ("tuple-later", "(w, *$E)", False),
    ("parenthesized", "(*$E)", False),
    ("call", "y(*$E)", False),
    ("call-keywords", "y(**$E)", False),
]

CLAUSES = [
    ("for", "for x in z"),
    ("for-if", "for x in z if x"),
    ("for-for", "for w in z for x in w"),
    ("async-for", "async for x in z"),
]

# (key, template): $X the holder, read as an expression.
CONTEXTS = [
    ("module", "v = $X\n"),
    ("function", "def f(z, y):\n    return $X\n"),
    ("async-function", "async def f(z, y):\n    return $X\n"),
    ("class", "class C:\n    v = $X\n"),
    ("class-in-function", "def f(z, y):\n    class C:\n        v = $X\n    return C\n"),
    ("comprehension", "v = [$X for z in q]\n"),
    ("lambda", "v = lambda z, y: $X\n"),
]


def probes(only=None):
    """[(key, source)], each source once."""
    out, seen = [], set()
    for holder, template, comprehension in HOLDERS:
        for clause, clause_text in CLAUSES if comprehension else [("-", "")]:
            for context, frame in CONTEXTS:
                for operand, text in OPERANDS:
                    for paren in (False, True):
                        key = f"{holder}/{clause}/{context}/{operand}" + ("()" if paren else "")
                        if only and not re.search(only, key):
                            continue
                        written = f"({text})" if paren else text
                        if written.startswith("*"):
                            written = " " + written  # `* *x`, not the token `**`
                        holder_text = template.replace("$E", written)
                        source = frame.replace("$X", holder_text.replace("$C", clause_text))
                        if source not in seen:
                            seen.add(source)
                            out.append((key, source))
    return out


def probe_collector(only=None):
    """(probes, add): add(key, source) appends the pair to probes where `only` (a pattern) finds
    the key and the same source is not there yet."""
    out, seen = [], set()

    def add(key, source):
        if only and not re.search(only, key):
            return
        if source not in seen:
            seen.add(source)
            out.append((key, source))
    return out, add


def names_fault(message, cpython, faults=FAULTS):
    """Does tulo's message name the fault CPython's names (measure.py's pairs, or `faults`)?"""
    message = re.sub(r"^failed to parse Python source: ", "", message)
    message = measure.RANGE.sub(r"\1", message)
    return measure.same_fault(message, cpython) or any(
        re.search(a, message) and re.search(b, cpython or "") for a, b in faults)


def refusal(path, said, validation, comp, faults=FAULTS):
    """(names CPython's fault, where tulo's start stands) of a refusal both make."""
    rec = measure.compare(path, said, validation, comp)
    return names_fault(said, comp[1], faults), rec["place"] if rec else "no position"


def judge_target(version, table, paths, root, args, faults=FAULTS):
    """{index: record} of every probe of one target ((key, source) of `table` at the index of
    its path in `paths`); `faults` pairs tulo's texts with CPython's that name the same fault."""
    tulo = mangled.tulo_outcomes(args.tulo, version, root, paths)
    records = releases.judge(version, paths, tulo, jobs=args.jobs)
    refused = [f for f in paths if tulo[f][0] == "refused"]
    validation = measure.validation_positions(SimpleNamespace(tulo=args.tulo), version,
                                              [f for f in refused if not measure.RANGE.search(tulo[f][1])])
    by_build = measure.releases(version, refused, args.jobs) if refused else {}
    out = {}
    for i, f in enumerate(paths):
        r = records[f]
        rec = {"key": table[i][0], "source": table[i][1], "cls": r["cls"], "judge_key": r.get("key") or "",
               "detail": r.get("detail") or "", "accepts": r.get("cpython_accepts"), "tulo": tulo[f][1]}
        if f in refused and r["cls"] == "same":
            comps = {label: runs.get(f, ("crash", "crash"))[1] for label, runs in by_build.items()}
            comp = comps.get(MESSAGE_BUILD[version])
            if comp not in (None, "a", "crash"):
                rec["cpython"] = comp[1]
                rec["cpython_at"] = comp[2:4]
                rec["fault"], rec["place"] = refusal(f, tulo[f][1], validation.get(f), comp, faults)
                others = [c for label, c in comps.items() if label != MESSAGE_BUILD[version]]
                rec["builds_differ"] = any(c != comp for c in others)
        out[i] = rec
    return out


def report(versions, results, show):
    grid(versions, results, "holder", [h for h, _, _ in HOLDERS])
    refusal_groups(versions, results, show)


def grid(versions, results, title, groups):
    """A line per group (the first part of a probe's key) and a column per target: how many
    probes the release compiles, how many differ, and of the refusals how many name CPython's
    fault and how many start at its line and column."""
    left = max(len(title), *(len(g) for g in groups))
    print(f"{title:{left}}  " + "  ".join(f"{v:>30}" for v in versions))
    for g in groups:
        row = []
        for v in versions:
            mine = [r for r in results[v].values() if r["key"].split("/")[0] == g]
            if not mine:
                row.append(f"{'-':>30}")
                continue
            compiled = sum(1 for r in mine if r["accepts"])
            bad = sum(1 for r in mine if r["cls"] in FAULTS_OF_JUDGE)
            refusals = [r for r in mine if "fault" in r]
            fault = sum(1 for r in refusals if r["fault"])
            placed = sum(1 for r in refusals if r["place"] == "CPython's")
            row.append(f"{f'{compiled}/{len(mine)} {bad}d {fault}f {placed}p':>30}")
        print(f"{g:{left}}  " + "  ".join(row))
    print("(C/N D d F f P p: the release compiles C of N probes; D differ from it; of its refusals tulo's message "
          "names CPython's fault in F, starts at CPython's line and column in P)")


def refusal_groups(versions, results, show):
    """Per target the outcomes, and the groups of refusals that name another fault than CPython's
    or start elsewhere, by tulo's message and CPython's, with the smallest probe of each."""
    for v in versions:
        mine = list(results[v].values())
        counts = collections.Counter(r["cls"] for r in mine)
        refusals = [r for r in mine if "fault" in r]
        places = collections.Counter(r["place"] for r in refusals)
        print(f"\n{v}: {len(mine)} probes, the release compiles {sum(1 for r in mine if r['accepts'])}; "
              + ", ".join(f"{k} {n}" for k, n in sorted(counts.items())))
        print(f"  {len(refusals)} refusals: tulo names CPython's fault in {sum(r['fault'] for r in refusals)}; "
              "starts " + ", ".join(f"{p} {n}" for p, n in places.most_common())
              + f"; the builds' errors differ on {sum(r['builds_differ'] for r in refusals)}")
        groups = collections.defaultdict(list)
        for r in refusals:
            if not r["fault"] or r["place"] != "CPython's":
                message = measure.RANGE.sub(r"\1", re.sub(r"^failed to parse Python source: ", "", r["tulo"]))
                groups[(measure.template(message), measure.template(r["cpython"] or ""), r["fault"],
                        r["place"])].append(r)
        for (ours, theirs, fault, place), g in sorted(groups.items(), key=lambda kv: -len(kv[1]))[:show]:
            small = min(g, key=lambda r: len(r["source"]))
            print(f"  {len(g):6}  {ours} | {theirs} | {'same fault' if fault else 'another fault'}, start {place}")
            print(f"          e.g. {small['key']}: CPython at {small['cpython_at']}: "
                  + small["source"].strip().replace("\n", " / "))


def print_failures(versions, results):
    """Every probe that differs, with the judge's first lines."""
    for v in versions:
        for r in results[v].values():
            if r["cls"] in FAULTS_OF_JUDGE:
                print(f"--- {v} {r['key']}: {r['cls']} {r['judge_key']}")
                print(mangled.indent(r["source"].rstrip(), 1))
                for line in r["detail"].splitlines()[:4]:
                    print("  " + line)


def arguments(doc, only_help):
    """The probe tables' command line: the mangled-name table's, with --show and --list."""
    ap = mangled.arguments(doc, "probe", only_help)
    ap.add_argument("--show", type=int, default=20, help="groups of refusals shown per target")
    ap.add_argument("--list", action="store_true", help="print the keys and sources and stop")
    return ap


def listed(a, table):
    """With --list, prints each probe's key and source (table: (key, source)) and the count."""
    if not a.list:
        return False
    for key, source in table:
        print(f"{key}\n{mangled.indent(source.rstrip(), 1)}")
    print(f"{len(table)} probes", file=sys.stderr)
    return True


def parse(ap, argv, probes_of):
    """The command line of `ap` parsed, its targets, and the probes ((key, source)) that
    `probes_of` gives for --only."""
    a = ap.parse_args(argv)
    a.tulo = os.path.abspath(a.tulo)
    versions = mangled.versions_of(ap, a)
    table = probes_of(a.only)
    if not table:
        ap.error("no probe matches --only")
    return a, versions, table


def run(a, versions, table, prefix, faults=FAULTS):
    """{version: {index: record}} of the probes of `table` ((key, source)), written under a.out
    (else a temporary directory named from `prefix`, removed afterwards) and judged per target."""
    releases.require_oracle()
    root = a.out or tempfile.mkdtemp(prefix=prefix)
    results = {}
    try:
        paths = mangled.write_probes(root, [source for _, source in table])
        for v in versions:
            results[v] = judge_target(v, table, paths, root, a, faults)
            sys.stderr.write(f"{v}: {len(paths)} probes judged\n")
    finally:
        if not a.out:
            shutil.rmtree(root, ignore_errors=True)
    return results


def finish(a, versions, results):
    """Prints the probes that differ (--failures), writes --json, and gives the exit status: 1
    where a probe differs."""
    if a.failures:
        print_failures(versions, results)
    if a.json:
        with open(a.json, "w", encoding="utf-8") as f:
            json.dump({v: list(results[v].values()) for v in versions}, f, ensure_ascii=False, indent=0)
    return 1 if any(r["cls"] in FAULTS_OF_JUDGE for v in versions for r in results[v].values()) else 0


def main(argv=None):
    ap = arguments(__doc__, "probe only the keys (HOLDER/CLAUSE/CONTEXT/OPERAND) that match")
    a, versions, table = parse(ap, argv, probes)
    if listed(a, table):
        return 0
    results = run(a, versions, table, "tulo-unpacking-")
    report(versions, results, a.show)
    return finish(a, versions, results)


if __name__ == "__main__":
    sys.exit(main())
