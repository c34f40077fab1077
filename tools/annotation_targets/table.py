#!/usr/bin/env python3
"""Annotated-assignment targets against every reference build and each target's exact release:
a table of targets built from a primary and its trailers, every part of the chain in zero to
three parentheses, compiled by tulo and judged probe by probe.

    python3 tools/annotation_targets/table.py [--tulo BIN] [--versions 3.12,3.13,3.14,3.15]
                                              [--only REGEX] [--out DIR] [--json OUT]
                                              [--failures] [--list] [--show N] [--sample N] [-j 4]

A target is a primary (PRIMARIES: a name, `self`, literals, strings, f-strings and t-strings,
displays, comprehensions, tuples, calls, a call or subscript holding a parenthesised target,
and the expressions that stand in a chain only in parentheses: a conditional, `:=`, a lambda,
operators, `not`, a comparison, `or`, `await`, `yield`, a starred expression) followed by a
chain of trailers (CHAINS: none, one attribute, subscript, slice, tuple index, call or empty
call, two and three of them), each part of the chain (the primary, the primary with its first
trailer, ..., the whole target) in its own zero to three parentheses (every depth of each
part for chains of up to one trailer, for longer ones every part in none or one and each part
alone two and three deep). The key is FAMILY/CONTEXT/STATEMENT/PRIMARY/CHAIN/PARENTHESES,
PARENTHESES the depth of each part (`0.1`: the primary bare, the primary with its trailer in
one pair). The families:
  - annotated: every target as `TARGET: int` and `TARGET: int = 1` at module level;
  - levels: the targets of LEVEL_PRIMARIES (chains of up to one trailer and `.b.x`) at class,
    function, method and async-function level with and without a value, and in the body of
    `if`, `for`, `try`, `except`, `with`, a `case`, a nested function, on a header's line and
    beside another statement on one line (LEVELS);
  - statements: the targets of STATEMENT_PRIMARIES (the same chains) as the target of `=`, an
    augmented assignment, `del`, `for`, `with ... as`, a comprehension's `for` and `:=`
    (STATEMENTS), which no parentheses refuse;
  - errors: a refused target (`(a).b`, `((a.b))[0]`), an accepted one (`(a.b)`) and a plain one
    (`a.b`) annotated beside another error (ERRORS: a parse error on an earlier or later line or
    later on its line, a later error of the tokenizer, an error of the symbol table or the code
    generator before and after, an annotation that breaks off after an operand or before one or
    holds an error of its own, a broken value), at module and function level.

Every probe is compiled by each of the nine reference builds (BUILDS, with
../pyast/compile_verdicts.py: compiled, or the SyntaxError's text, line, column and end). The
target's verdict and message are its exact release's (RELEASE_BUILD: pyodide's 3.12.7 for 3.12,
Debian's 3.13.15, pyodide's 3.14.2 and 3.15.0rc1; the builds of each line are compared with one
another). tulo compiles every probe for each target (BIN, default build/release/tulo) and the
release judge judges it (../release_judge/releases.py: the verdict, code objects field by field,
Debian's marshal bytes where its code objects are the target's); where both refuse, tulo's text
is set beside CPython's (word for word, or another text) and its start beside CPython's line and
column (../error_positions/measure.py: a parse error's byte range; the place the syntax-verdict
tool built beside BIN gives a validation error; syntax a target lacks carries none).

The table prints per family and target how many probes the release compiles, how many differ (a
verdict or a byte), and of the refusals how many have CPython's text word for word and how many
start at CPython's line and column; then the rule: of the annotated targets that end in an
attribute or a subscript, the refused per content of the parenthesised group that starts the
target, its depth and the trailer after it; then where the builds of a line disagree; then per
target the totals and the groups of refusals whose text or start is not CPython's (--show N).
--failures prints each probe that differs; --json keeps every probe's record; --list prints the
keys and sources. The exit status is 1 where a probe differs.

Measured (26,734 probes a target; about eight minutes for the four at -j 4): every build refuses,
with "illegal target for annotation" from the target's start to its end, an annotated target
whose chain of trailers starts from a group in one to three pairs of parentheses holding a name,
an attribute or a subscript, with or without a value, at every level, and compiles one whose
group holds a call, a literal, a display, a tuple or another expression, the whole target in
parentheses, and a group inside a call or a subscript; `=`, augmented assignment, `del`, `for`,
`with` and a comprehension's `for` take every such target (`:=` a name alone). The builds of each line agree but for 3.12.1's text of `x(*)` in an annotation. tulo: 0
probes differ on any target; the 2,235 such refusals on 3.12 and 3.13 and 2,283 on 3.14 and 3.15
have CPython's text, start and end (before, tulo compiled 2,089 and 2,145 of them). The other
refusals keep tulo's texts (the 5,048 and 5,148 other illegal targets of CPython's are tulo's
"Invalid annotated assignment target", at CPython's start).
"""
import collections
import importlib.util
import itertools
import json
import os
import re
import shutil
import sys
import tempfile
from types import SimpleNamespace

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# The unpacking table's judging helpers, the error-position measure and the release judge that
# it uses, and the mangled-name table's command line and probe writing.
_spec = importlib.util.spec_from_file_location("unpacking_places", os.path.join(ROOT, "tools", "unpacking_places", "places.py"))
unpacking = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(unpacking)
mangled = unpacking.mangled
measure = unpacking.measure
releases = unpacking.releases

# (label, minor, KIND of target_python.sh): every reference build, oldest first in each line.
BUILDS = [("3.12.1", "3.12", "native"), ("3.12.7", "3.12", "pyodide"), ("3.13.0", "3.13", "native"),
          ("3.13.2", "3.13", "pyodide"), ("3.13.15", "3.13", "debian"), ("3.14.2", "3.14", "pyodide"),
          ("3.14.8", "3.14", "debian"), ("3.15.0rc1", "3.15", "pyodide"), ("3.15.0", "3.15", "debian")]
# The build whose verdict and SyntaxError are the target's.
RELEASE_BUILD = {"3.12": "3.12.7", "3.13": "3.13.15", "3.14": "3.14.2", "3.15": "3.15.0rc1"}

# (label, text, kind, stands in a chain bare): kind is what CPython's grammar sees in the
# primary: a name, a subscript or a call (the target inside them is no group that leads the
# chain), or another expression.
PRIMARIES = [
    ("name", "a", "name", True),
    ("self", "self", "name", True),
    ("int", "1", "literal", True),
    ("string", "'s'", "literal", True),
    ("f-string", "f'{a}'", "literal", True),
    ("t-string", "t'{a}'", "literal", True),
    ("none", "None", "literal", True),
    ("ellipsis", "...", "literal", True),
    ("list", "[a]", "display", True),
    ("list-comprehension", "[a for a in b]", "display", True),
    ("dict", "{a: b}", "display", True),
    ("set", "{a}", "display", True),
    ("tuple", "(a, b)", "display", True),
    ("starred-tuple", "(*a,)", "display", True),
    ("generator", "(a for a in b)", "display", True),
    ("call", "f()", "call", True),
    ("call-holding-target", "f((a).b)", "call", True),
    ("subscript-holding-target", "a[(b).c]", "subscript", True),
    ("conditional", "a if b else c", "expression", False),
    ("walrus", "a := b", "expression", False),
    ("lambda", "lambda: a", "expression", False),
    ("sum", "a + b", "expression", False),
    ("negative", "-a", "expression", False),
    ("not", "not a", "expression", False),
    ("comparison", "a < b", "expression", False),
    ("or", "a or b", "expression", False),
    ("await", "await a", "expression", False),
    ("yield", "yield a", "expression", False),
    ("starred", "*a", "expression", False),
]
PRIMARY = {p[0]: p for p in PRIMARIES}

# (text, kind) of a trailer; the chains are tuples of trailer texts.
TRAILERS = {".b": "attribute", ".c": "attribute", ".x": "attribute", "[0]": "subscript", "[b:c]": "subscript",
            "[b, c]": "subscript", "(b)": "call", "()": "call"}
CHAINS = [(), (".x",), ("[0]",), ("[b:c]",), ("[b, c]",), ("(b)",), ("()",),
          (".b", ".x"), ("[0]", ".x"), ("(b)", ".x"), (".b", "[0]"), ("()", ".x"), (".b", "()"),
          (".c", "[0]", ".x"), ("(b)", ".c", ".x")]
SHORT_CHAINS = [c for c in CHAINS if len(c) <= 1] + [(".b", ".x")]

LEVEL_PRIMARIES = ("name", "self", "int", "tuple", "conditional")
STATEMENT_PRIMARIES = ("name", "int", "string", "tuple", "call", "call-holding-target", "conditional", "walrus")

# (label, template, value): $S the statement, indented as the template's last line.
LEVELS = [
    ("class", "class C:\n    $S\n", None),
    ("function", "def f():\n    $S\n", None),
    ("method", "class C:\n    def m(self):\n        $S\n", None),
    ("async-function", "async def f():\n    $S\n", None),
    ("class", "class C:\n    $S\n", "= 1"),
    ("function", "def f():\n    $S\n", "= 1"),
    ("method", "class C:\n    def m(self):\n        $S\n", "= 0"),
    ("async-function", "async def f():\n    $S\n", "= 1"),
    ("if", "if x:\n    $S\n", None),
    ("for", "for i in x:\n    $S\n", None),
    ("try", "try:\n    $S\nexcept E:\n    pass\n", None),
    ("except", "try:\n    pass\nexcept E:\n    $S\n", None),
    ("with", "with x:\n    $S\n", None),
    ("case", "match x:\n    case 1:\n        $S\n", None),
    ("nested-function", "def f():\n    def g():\n        $S\n", None),
    ("header-line", "if x: $S\n", None),
    ("after-semicolon", "x = 1; $S\n", "= 1"),
]

# (label, template): $T the target.
STATEMENTS = [
    ("assign", "$T = 1\n"),
    ("augmented", "$T += 1\n"),
    ("delete", "del $T\n"),
    ("for", "for $T in x:\n    pass\n"),
    ("with", "with x as $T:\n    pass\n"),
    ("comprehension", "[0 for $T in x]\n"),
    ("walrus", "($T := 1)\n"),
]

# (label, target) of the errors family.
ERROR_TARGETS = [("refused", "(a).b"), ("refused-deep", "((a.b))[0]"), ("accepted", "(a.b)"), ("plain", "a.b")]
# (label, template): $A the annotated assignment `$T: int`, $T the target.
ERRORS = [
    ("alone", "$A"),
    ("value", "$A = 1"),
    ("earlier-parse", "x = (1 2)\n$A"),
    ("later-parse", "$A\nx = (1 2)"),
    ("later-on-line", "$A; x = (1 2)"),
    ("later-unterminated-string", "$A\nx = 'abc"),
    ("later-number", "$A\nx = 1abc"),
    ("later-unmatched", "$A\nx = 1)"),
    ("later-unclosed", "$A\nx = ("),
    ("later-indent", "$A\n    x = 1"),
    ("earlier-symbol", "def g(a, a): pass\n$A"),
    ("later-symbol", "$A\ndef g(a, a): pass"),
    ("earlier-code", "break\n$A"),
    ("later-code", "$A\nbreak"),
    ("later-nonlocal", "$A\nnonlocal x"),
    ("annotation-operator", "$T: 1 +"),
    ("annotation-if", "$T: int if"),
    ("annotation-no-else", "$T: x if y"),
    ("annotation-else", "$T: x if y else"),
    ("annotation-dot", "$T: x."),
    ("annotation-call-operator", "$T: x(1 +)"),
    ("annotation-unary-operator", "$T: - x +"),
    ("annotation-lambda-operator", "$T: lambda: x +"),
    ("annotation-group-operator", "$T: (x) +"),
    ("annotation-broken-group", "$T: (x +)"),
    ("annotation-power", "$T: x **"),
    ("annotation-else-group", "$T: x if y else (1 +)"),
    ("annotation-dict-value", "$T: x + {1:}"),
    ("annotation-keyword-value", "$T: x(a=)"),
    ("annotation-star-argument", "$T: x(*)"),
    ("annotation-unclosed", "$T: x["),
    ("annotation-subscript", "$T: x[1 +]"),
    ("annotation-comma", "$T: x(1 2)"),
    ("annotation-generator", "$T: f(x for x in y, 1)"),
    ("annotation-yield", "$T: yield"),
    ("annotation-starred", "$T: *x"),
    ("annotation-not", "$T: not"),
    ("annotation-missing", "$T:"),
    ("annotation-lambda", "$T: lambda"),
    ("annotation-two", "$T: x y"),
    ("annotation-tuple", "$T: int, str"),
    ("annotation-walrus", "$T: x := 1"),
    ("annotation-strings", "$T: 'a' 'b'"),
    ("annotation-f-string", "$T: f'{'"),
    ("value-operator", "$A = 1 +"),
    ("value-missing", "$A ="),
    ("value-yield", "$A = yield"),
    ("value-starred", "$A = *x"),
    ("value-generator", "$A = x for x in y"),
    ("value-twice", "$A = 1 = 2"),
]
ERROR_CONTEXTS = [("module", "$S\n"), ("function", "def f():\n    $S\n")]


class Probe:
    def __init__(self, family, context, statement, primary, chain, parens, source):
        self.family, self.context, self.statement = family, context, statement
        self.primary, self.chain, self.parens, self.source = primary, chain, parens, source

    def key(self):
        chain = "".join(self.chain) or "-"
        parens = ".".join(map(str, self.parens)) if self.parens else "-"
        return f"{self.family}/{self.context}/{self.statement}/{self.primary}/{chain}/{parens}"


def depths(chain):
    """The parentheses of each part of a chain: every depth of each for up to one trailer; else
    each part in none or one, and each alone two and three deep."""
    parts = len(chain) + 1
    if parts <= 2:
        return list(itertools.product(range(4), repeat=parts))
    out = list(itertools.product(range(2), repeat=parts))
    for i in range(parts):
        for d in (2, 3):
            out.append(tuple(d if j == i else 0 for j in range(parts)))
    return out


def target_text(primary, chain, parens):
    """The target, or None where the primary cannot stand bare in a chain."""
    _, text, _, bare = PRIMARY[primary]
    if not bare and parens[0] == 0 and (chain or primary == "starred"):
        return None
    out = "(" * parens[0] + text + ")" * parens[0]
    for trailer, d in zip(chain, parens[1:]):
        if out[-1].isdigit() and trailer.startswith("."):
            out += " "  # `1 .x`, not the number `1.`
        out = "(" * d + out + trailer + ")" * d
    return out


def targets(primaries, chains):
    for primary in primaries:
        for chain in chains:
            for parens in depths(chain):
                text = target_text(primary, chain, parens)
                if text is not None:
                    yield primary, chain, parens, text


def fill(template, statement):
    """The template with the statement in its place, each line of it indented as the first."""
    line = next(l for l in template.split("\n") if "$S" in l)
    pad = line[:len(line) - len(line.lstrip())]
    return template.replace("$S", statement.replace("\n", "\n" + pad))


def probes(only=None):
    """[Probe], each source once."""
    out, seen = [], set()

    def add(probe):
        if only and not re.search(only, probe.key()):
            return
        if probe.source not in seen:
            seen.add(probe.source)
            out.append(probe)
    every = [p[0] for p in PRIMARIES]
    for primary, chain, parens, text in targets(every, CHAINS):
        for value in (None, "= 1"):
            statement = "annotated" + ("-value" if value else "")
            add(Probe("annotated", "module", statement, primary, chain, parens,
                      f"{text}: int" + (f" {value}" if value else "") + "\n"))
    for primary, chain, parens, text in targets(LEVEL_PRIMARIES, SHORT_CHAINS):
        for level, template, value in LEVELS:
            statement = "annotated" + ("-value" if value else "")
            add(Probe("levels", level, statement, primary, chain, parens,
                      fill(template, f"{text}: int" + (f" {value}" if value else ""))))
    for primary, chain, parens, text in targets(STATEMENT_PRIMARIES, SHORT_CHAINS):
        for statement, template in STATEMENTS:
            add(Probe("statements", "module", statement, primary, chain, parens, template.replace("$T", text)))
    for tlabel, target in ERROR_TARGETS:
        for elabel, template in ERRORS:
            for context, frame in ERROR_CONTEXTS:
                body = template.replace("$A", "$T: int").replace("$T", target)
                add(Probe("errors", context, elabel, tlabel, (), (), fill(frame, body)))
    return out


FAMILIES = ("annotated", "levels", "statements", "errors")


# ----- CPython -----------------------------------------------------------------------------------
def compile_in_builds(paths, jobs):
    """{build: {path: "a" or [type, message, line, column, end line, end column]}} of every
    reference build, with a line on standard error per build."""
    out = {}
    for label, minor, kind in BUILDS:
        out[label] = {p: comp for p, (_, comp) in measure.cpython(minor, kind, paths, jobs).items()}
        sys.stderr.write(f"{label}: {len(out[label])} probes compiled\n")
    return out


def verdict_text(comp):
    """A build's outcome as one short text: compiled, or the message at its start."""
    if comp == "a":
        return "compiled"
    if comp in (None, "crash"):
        return "crash"
    return f"{comp[1]} at {comp[2]}:{comp[3]}"


def end_text(comp):
    return "" if comp in ("a", None, "crash") else f"{comp[4]}:{comp[5]}"


# ----- the targets -------------------------------------------------------------------------------
def tulo_text(message):
    """tulo's text of a refusal, without its byte range and the stage's prefix."""
    message = re.sub(r"^failed to parse Python source: ", "", message)
    return measure.RANGE.sub(r"\1", message)


def judge_target(version, table, paths, root, builds, a):
    """{index: record} of every probe of one target."""
    tulo = mangled.tulo_outcomes(a.tulo, version, root, paths)
    records = releases.judge(version, paths, tulo, sample=a.sample, jobs=a.jobs)
    refused = [f for f in paths if tulo[f][0] == "refused"]
    validation = measure.validation_positions(SimpleNamespace(tulo=a.tulo), version,
                                              [f for f in refused if not measure.RANGE.search(tulo[f][1])])
    release = builds[RELEASE_BUILD[version]]
    out = {}
    for i, (probe, f) in enumerate(zip(table, paths)):
        r = records[f]
        comp = release.get(f, "crash")
        rec = {"key": probe.key(), "source": probe.source, "cls": r["cls"], "judge_key": r.get("key") or "",
               "detail": r.get("detail") or "", "accepts": comp == "a", "judge_accepts": r.get("cpython_accepts"),
               "tulo": tulo[f][1], "cpython": verdict_text(comp), "cpython_end": end_text(comp)}
        if tulo[f][0] == "refused" and comp not in ("a", "crash"):
            text = tulo_text(tulo[f][1])
            rec["text"] = measure.text_relation(text, comp[1])
            c = measure.compare(f, tulo[f][1], validation.get(f), comp)
            rec["place"] = c["place"] if c else "no position"
            rec["end_same"] = bool(c and c["place"] == "CPython's" and c["end_same"])
        out[i] = rec
    return out


def run(a, versions, table):
    releases.require_oracle()
    root = a.out or tempfile.mkdtemp(prefix="tulo-annotation-targets-")
    try:
        paths = mangled.write_probes(root, [p.source for p in table])
        builds = compile_in_builds(paths, a.jobs)
        results = {}
        for v in versions:
            results[v] = judge_target(v, table, paths, root, builds, a)
            sys.stderr.write(f"{v}: {len(paths)} probes judged\n")
        by_probe = [{label: builds[label].get(p, "crash") for label, _, _ in BUILDS} for p in paths]
    finally:
        if not a.out:
            shutil.rmtree(root, ignore_errors=True)
    return results, by_probe


# ----- the report --------------------------------------------------------------------------------
FAULTS = ("differs", "tulo-refuses", "tulo-accepts", "wrong-release")
CPYTHONS = measure.PLACES[0]  # a start at CPython's line and column


def wrong(r):
    """Does tulo differ from the release on the probe: its verdict or a byte (or the judge's
    verdict from the release build's)?"""
    return r["cls"] in FAULTS or r["accepts"] != r["judge_accepts"]


def grid(versions, table, results):
    print(f"{'family':12}  " + "  ".join(f"{v:>34}" for v in versions))
    for family in FAMILIES:
        row = []
        for v in versions:
            mine = [results[v][i] for i, p in enumerate(table) if p.family == family]
            if not mine:
                row.append(f"{'-':>34}")
                continue
            compiled = sum(r["accepts"] for r in mine)
            bad = sum(wrong(r) for r in mine)
            refusals = [r for r in mine if "text" in r]
            words = sum(r["text"] == "word for word" for r in refusals)
            placed = sum(r["place"] == "CPython's" for r in refusals)
            row.append(f"{f'{compiled}/{len(mine)} {bad}d {len(refusals)}r {words}w {placed}p':>34}")
        print(f"{family:12}  " + "  ".join(row))
    print("(C/N D d R r W w P p: the release compiles C of N probes; D differ from it (verdict or bytes); of the R "
          "refusals tulo's text is CPython's word for word in W, starts at CPython's line and column in P)")


def leading_group(probe):
    """(content, depth, trailer after it) of the parenthesised group that starts an annotated
    target whose chain ends in an attribute or a subscript; None for other probes."""
    if probe.family != "annotated" or not probe.chain or TRAILERS[probe.chain[-1]] == "call":
        return None
    n = len(probe.chain)
    wrapped = [i for i, d in enumerate(probe.parens) if d]
    if not wrapped:
        return ("no group", 0, "-")
    i = wrapped[-1]
    if i == n:
        return ("the whole target", probe.parens[n], "-")
    content = PRIMARY[probe.primary][2] if i == 0 else TRAILERS[probe.chain[i - 1]]
    return (content, probe.parens[i], TRAILERS[probe.chain[i]])


def illegal(r):
    """Does the release refuse the probe as an illegal target for annotation?"""
    return r["cpython"].startswith("illegal target for annotation at ")


def rule_report(versions, table, results):
    cells = collections.defaultdict(lambda: collections.defaultdict(lambda: [0, 0]))
    for i, p in enumerate(table):
        g = leading_group(p)
        if g is None:
            continue
        for v in versions:
            c = cells[g][v]
            c[0] += illegal(results[v][i])
            c[1] += 1
    if not cells:
        return
    print("\nThe rule: annotated targets ending in an attribute or a subscript, those the release refuses as an illegal "
          "target for annotation/probes, by the content of the parenthesised group that starts the target, its depth "
          "and the trailer after it (every target alike, else per target)")
    for g in sorted(cells, key=lambda g: (g[0], g[1], g[2])):
        per = [tuple(cells[g][v]) for v in versions]
        text = f"{per[0][0]}/{per[0][1]}" if len(set(per)) == 1 else " ".join(f"{x}/{y}" for x, y in per)
        content, depth, after = g
        where = f"{content}, {depth} deep, then {after}" if after != "-" else f"{content}" + (f", {depth} deep" if depth else "")
        print(f"  {where:48} {text}")


def builds_report(table, by_probe):
    """Per line, the probes on which its builds give other verdicts, texts or starts, or other
    ends alone, with the commonest patterns."""
    print("\nThe builds of each line against one another:")
    for minor in ("3.12", "3.13", "3.14", "3.15"):
        labels = [b[0] for b in BUILDS if b[1] == minor]
        kinds = collections.Counter()
        patterns = collections.defaultdict(list)
        for p, seen in zip(table, by_probe):
            starts = {verdict_text(seen[b]) for b in labels}
            ends = {end_text(seen[b]) for b in labels}
            if len(starts) > 1:
                kinds["verdict, text or start"] += 1
            elif len(ends) > 1:
                kinds["end alone"] += 1
            else:
                continue
            pattern = " | ".join(f"{b}: {verdict_text(seen[b])} {end_text(seen[b])}".strip() for b in labels)
            patterns[re.sub(r"\d+:\d+", "L:C", pattern)].append(p)
        print(f"  {minor} ({', '.join(labels)}): " + (", ".join(f"{k} {n}" for k, n in kinds.items()) or "all agree"))
        for pattern, ps in sorted(patterns.items(), key=lambda kv: -len(kv[1]))[:5]:
            small = min(ps, key=lambda q: len(q.source))
            print(f"    {len(ps):6}  {pattern[:150]}\n            e.g. {small.key()}: {small.source.strip()[:80]!r}")


def refusal_groups(versions, table, results, show):
    for v in versions:
        mine = list(results[v].values())
        counts = collections.Counter(r["cls"] for r in mine)
        refusals = [r for r in mine if "text" in r]
        places = collections.Counter(r["place"] for r in refusals)
        print(f"\n{v}: {len(mine)} probes, the release compiles {sum(r['accepts'] for r in mine)}; "
              + ", ".join(f"{k} {n}" for k, n in sorted(counts.items())))
        print(f"  {len(refusals)} refusals: CPython's text word for word in "
              f"{sum(r['text'] == 'word for word' for r in refusals)}; starts "
              + ", ".join(f"{p} {n}" for p, n in places.most_common())
              + f"; start and end CPython's in {sum(r['end_same'] for r in refusals)}")
        illegals = [r for r in refusals if illegal(r)]
        same = [r for r in illegals if r["text"] == "word for word" and r["place"] == CPYTHONS]
        print(f"  CPython's \"illegal target for annotation\": {len(illegals)}, tulo's text and start in "
              f"{len(same)}, its end too in {sum(r['end_same'] for r in same)}; tulo's own \"Invalid annotated assignment "
              f"target\" in {sum(tulo_text(r['tulo']) == 'Invalid annotated assignment target' for r in illegals)}")
        groups = collections.defaultdict(list)
        for r in refusals:
            if r["text"] != "word for word" or r["place"] != "CPython's":
                groups[(measure.template(tulo_text(r["tulo"])), measure.template(re.sub(r" at \d+:\d+$", "", r["cpython"])),
                        r["text"], r["place"])].append(r)
        for (ours, theirs, text, place), g in sorted(groups.items(), key=lambda kv: -len(kv[1]))[:show]:
            small = min(g, key=lambda r: len(r["source"]))
            print(f"  {len(g):6}  {ours} | {theirs} | {text}, start {place}")
            print(f"          e.g. {small['key']}: CPython {small['cpython']}: "
                  + small["source"].strip().replace("\n", " / "))


def print_failures(versions, results):
    for v in versions:
        for r in results[v].values():
            if wrong(r):
                print(f"--- {v} {r['key']}: {r['cls']} {r['judge_key']}; CPython {r['cpython']}; "
                      f"tulo {r['tulo'] or 'compiles'}")
                print(mangled.indent(r["source"].rstrip(), 1))
                for line in r["detail"].splitlines()[:4]:
                    print("  " + line)


def main(argv=None):
    ap = unpacking.arguments(__doc__, "probe only the keys (FAMILY/CONTEXT/STATEMENT/PRIMARY/CHAIN/PARENTHESES) that match")
    a, versions, table = unpacking.parse(ap, argv, probes)
    if unpacking.listed(a, [(p.key(), p.source) for p in table]):
        return 0
    results, by_probe = run(a, versions, table)
    grid(versions, table, results)
    rule_report(versions, table, results)
    builds_report(table, by_probe)
    refusal_groups(versions, table, results, a.show)
    if a.failures:
        print_failures(versions, results)
    if a.json:
        with open(a.json, "w", encoding="utf-8") as f:
            json.dump({v: list(results[v].values()) for v in versions}, f, ensure_ascii=False, indent=0)
    return 1 if any(wrong(r) for v in versions for r in results[v].values()) else 0


if __name__ == "__main__":
    sys.exit(main())
