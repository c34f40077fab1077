#!/usr/bin/env python3
"""The order in which the symbol table reads the parts of a statement or expression, against each
target's exact release: a table of declarations, uses, scopes and the symbol table's errors in
two parts of every compound statement and expression, compiled by tulo and judged probe by probe.

    python3 tools/clause_order/table.py [--tulo BIN] [--versions 3.12,3.13,3.14,3.15]
                                        [--only REGEX] [--out DIR] [--json OUT]
                                        [--failures] [--list] [--show N] [-j 4]

A probe is one module: a statement (STATEMENTS: `try` with two handlers, `else` and `finally`,
the same with `except*`, `for`, `while`, `if`/`elif`/`else`, `with` of two items, `match` of
two cases with guards) or an expression holder (HOLDERS: displays, operators, calls, subscripts,
f-strings, the four comprehensions, lambdas, the heads of `def` and `class`, assignments,
`raise`, `assert`, type aliases) with one thing in one of its parts and another in another,
the rest of the parts filled with names that bind nothing, put at a level (LEVELS: the module,
a function, a class body, a function in a function that binds the name, a class in such a
function, a function with the name as a parameter, and a function whose two things stand each
inside an `if` of their part). Its key is FAMILY/STATEMENT/LEVEL/PART>PART/FIRST+SECOND. The
families:
  - declarations: `global x` or `nonlocal x` in one part, a use of `x` in another (USES: an
    assignment, a read, `del`, an augmented assignment, an annotation with and without a value,
    a parenthesised annotation target, tuple and starred targets, a subscript and an attribute
    stored, `for`, `with`, `except ... as`, `import`, `import ... as`, `from ... import`, `def`,
    `class`, `:=` bare and in a comprehension, a `case` capture, `type`, a lambda's default, an
    f-string field; as controls a read inside a comprehension and inside a lambda, which are
    uses of their own scopes; in an expression part a read, `:=` and the controls; in a target
    part the part's own binding);
  - directives: two declarations of `x` (`global` and `nonlocal`, either first, and two
    `global`s) in two parts: the first one is the place of the error;
  - errors: one of the symbol table's errors (ERRORS: duplicate parameters, `yield` in a
    comprehension, `:=` in a comprehension's iterable, rebinding its variable or rebound by an
    inner loop, an asynchronous comprehension outside an async function, `await`, `from m import
    *` outside the module, a declaration after an assignment, an annotated global, a duplicate
    type parameter, `nonlocal` without a binding, `__debug__` assigned, a lazy import; as
    controls `return`, an error of the code generator) in one part, the same kind or another in
    another, each of a name of its own;
  - scopes: lambdas, comprehensions (binding, through `:=`, holding a closure), generator
    expressions, functions and classes in two parts, reading and binding names of the unit
    around them: the order of the blocks they open and of their names, which the judge compares
    byte for byte where the release compiles;
  - expressions: two errors in two parts of an expression holder.

tulo compiles every probe for each target (BIN, default build/release/tulo) and the release
judge judges it against the target's exact release (../release_judge/releases.py: the verdict,
code objects field by field, Debian's marshal bytes where its code objects are the target's).
Every build of the target's line compiles every probe too (3.12: pyenv's 3.12.1 and pyodide's
3.12.7; 3.13: Debian's 3.13.15; 3.14: pyodide's 3.14.2 and Debian's 3.14.8; 3.15: pyodide's
3.15.0rc1 and Debian's 3.15.0), and the table counts the probes on which they give another
verdict, text or place. Where both refuse, the SyntaxError of the build whose messages the
target has (../unpacking_places/places.py, MESSAGE_BUILD) is set beside tulo's refusal
(../error_positions/measure.py): whether tulo's message names CPython's fault (measure.py's
pairs and FAULTS below, and the same names quoted where both quote one) and whether its start
is CPython's line and column.

The table prints per family and statement and target how many probes the release compiles, how
many differ (a verdict or a byte), and of the refusals how many name CPython's fault and how
many start at CPython's position; then, for the declarations of every statement, the refusals
by the part of the declaration and the part of the use, per target where they differ (the
rule: which part the symbol table reads first); then per target the totals, the probes the
builds disagree on, and the groups of refusals that name another fault or start elsewhere
(--show N). --failures prints each probe that differs; --json keeps every probe's record;
--list prints the keys and sources. The exit status is 1 where a probe differs.

Measured (32,672 probes a target, the same on every target; about ten minutes for the four at
-j 4): 3.12 (3.12.1 and 3.12.7 alike) reads a `try` statement's body, its `else` block, each
handler (type, `as` name, body), then `finally`; 3.13 and later read the handlers before the
`else` block; `try`/`except*` reads as `try`; no other part of any statement or holder is read
in another order on any target, and the builds of each line agree on every probe. tulo: 0
probes differ on every target; every refusal names CPython's fault and starts at its line and
column but the lazy imports of 3.12 to 3.14 (480 probes), syntax the target lacks, which tulo
names as such without a position.
"""
import collections
import importlib.util
import itertools
import os
import re
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# The unpacking table's judging and report, and the mangled-name table's command line and
# probe writing that it uses.
_spec = importlib.util.spec_from_file_location("unpacking_places", os.path.join(ROOT, "tools", "unpacking_places", "places.py"))
unpacking = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(unpacking)
mangled = unpacking.mangled
measure = unpacking.measure
releases = unpacking.releases

# tulo's texts and CPython's that name the same fault, beside measure.py's pairs.
FAULTS = unpacking.FAULTS + [
    (r'^Duplicate parameter "', r"^duplicate (argument|parameter) '"),
    (r"^duplicate type parameter$", r"^duplicate type parameter '"),
    (r"^`from .* import \*` only allowed at module level$", r"^import \* only allowed at module level$"),
    # the scopes that src/compiler/syntax/syntax.cpp's project_wording names in its own words
    (r"cannot be used within a generic definition$", r"cannot be used within the definition of a generic$"),
    (r"cannot be used within a type annotation$", r"cannot be used within an annotation$"),
    (r"cannot be used within a TypeVar bound$", r"cannot be used within a TypeVar constraint$"),
    (r"^assignment expression cannot rebind comprehension variable$",
     r"^assignment expression cannot rebind comprehension iteration variable '"),
]
# Every build of each target's line: (label, KIND of target_python.sh).
BUILDS = {
    "3.12": [("native 3.12.1", "native"), ("pyodide 3.12.7", "pyodide")],
    "3.13": [("debian 3.13.15", "debian")],
    "3.14": [("pyodide 3.14.2", "pyodide"), ("debian 3.14.8", "debian")],
    "3.15": [("pyodide 3.15.0rc1", "pyodide"), ("debian 3.15.0", "debian")],
}
QUOTED = re.compile(r"""'([^'\s]+)'|"([^"\s]+)"|`([^`\s]+)`""")

# ---- the things put into parts ------------------------------------------------------------------
# A part is a statement list ("S"), an expression ("E") or a binding target ("T"). A thing is
# written for each kind of part it can stand in: {kind: text}, `x` the declared name, `$n` a
# letter that keeps the names of the two things of one probe apart.

DECLARATIONS = [("global", "global x"), ("nonlocal", "nonlocal x")]

USES = [
    ("assign", {"S": "x = 1"}),
    ("read", {"S": "x", "E": "x"}),
    ("del", {"S": "del x"}),
    ("augmented", {"S": "x += 1"}),
    ("annotation", {"S": "x: int"}),
    ("annotation-value", {"S": "x: int = 1"}),
    ("annotation-parenthesised", {"S": "(x): int"}),
    ("tuple-target", {"S": "x, y = r"}),
    ("starred-target", {"S": "*x, y = r"}),
    ("subscript-store", {"S": "x[0] = 1"}),
    ("attribute-store", {"S": "x.a = 1"}),
    ("for", {"S": "for x in r:\n    pass"}),
    ("with", {"S": "with r as x:\n    pass"}),
    ("except-as", {"S": "try:\n    pass\nexcept E as x:\n    pass"}),
    ("import", {"S": "import x"}),
    ("import-as", {"S": "import m as x"}),
    ("from-import", {"S": "from m import x"}),
    ("def", {"S": "def x():\n    pass"}),
    ("class", {"S": "class x:\n    pass"}),
    ("walrus", {"S": "(x := 1)", "E": "(x := 1)"}),
    ("comprehension-walrus", {"S": "[(x := z) for z in r]", "E": "[(x := z) for z in r]"}),
    ("case-capture", {"S": "match r:\n    case x:\n        pass"}),
    ("type-alias", {"S": "type x = int"}),
    ("lambda-default", {"S": "(lambda y=x: y)", "E": "(lambda y=x: y)"}),
    ("f-string", {"S": "f'{x}'", "E": "f'{x}'"}),
    ("comprehension-read", {"S": "[x for z in r]", "E": "[x for z in r]"}),
    ("lambda-read", {"S": "(lambda: x)", "E": "(lambda: x)"}),
    ("target", {"T": "x"}),
]

ERRORS = [
    ("duplicate-parameter", {"S": "(lambda $n, $n: 0)", "E": "(lambda $n, $n: 0)"}),
    ("yield-in-comprehension", {"S": "[(yield $n) for z in r]", "E": "[(yield $n) for z in r]"}),
    ("walrus-in-iterable", {"S": "[z for z in ($n := r)]", "E": "[z for z in ($n := r)]"}),
    ("walrus-rebinds-variable", {"S": "[($n := 1) for $n in r]", "E": "[($n := 1) for $n in r]"}),
    ("walrus-rebound-by-inner-loop", {"S": "[($n := 1) for z in r for $n in r]",
                                      "E": "[($n := 1) for z in r for $n in r]"}),
    ("async-comprehension", {"S": "[z async for z in $n]", "E": "[z async for z in $n]"}),
    ("await", {"S": "await $n", "E": "(await $n)"}),
    ("import-star", {"S": "from $nm import *"}),
    ("assigned-then-declared", {"S": "$n = 1\nglobal $n"}),
    ("annotated-global", {"S": "global $n\n$n: int"}),
    ("duplicate-type-parameter", {"S": "def g$n[T, T]():\n    pass"}),
    ("nonlocal-unbound", {"S": "nonlocal $n$n"}),
    ("debug-assigned", {"S": "__debug__ = $n"}),
    ("lazy-import", {"S": "lazy import $n"}),
    ("return", {"S": "return $n"}),
]
# The errors of the expressions family: those that stand in an expression.
EXPRESSION_ERRORS = [(k, forms) for k, forms in ERRORS if "E" in forms]

# Scopes that read or bind `a$n` and read `r`, for the bytes the order of their blocks may move.
SCOPES = [
    ("lambda", {"S": "(lambda: a$n)", "E": "(lambda: a$n)"}),
    ("lambda-shared", {"S": "(lambda: a0 + a$n)", "E": "(lambda: a0 + a$n)"}),
    ("comprehension", {"S": "[a$n for a$n in r]", "E": "[a$n for a$n in r]"}),
    ("comprehension-walrus", {"S": "[(a$n := z) for z in r]", "E": "[(a$n := z) for z in r]"}),
    ("comprehension-closure", {"S": "[lambda: a$n for a$n in r]", "E": "[lambda: a$n for a$n in r]"}),
    ("comprehension-nested", {"S": "[[a$n for b$n in r] for a$n in r]", "E": "[[a$n for b$n in r] for a$n in r]"}),
    ("dict-comprehension", {"S": "{a$n: z for a$n, z in r}", "E": "{a$n: z for a$n, z in r}"}),
    ("generator", {"S": "(a$n for a$n in r)", "E": "(a$n for a$n in r)"}),
    ("closure", {"S": "def g$n():\n    return a$n, a0"}),
    ("class", {"S": "class C$n:\n    a$n = 1\n    def m(self):\n        return __class__, a$n"}),
    ("bound", {"S": "a$n = 1\n(lambda: a$n)"}),
]

# ---- statements ---------------------------------------------------------------------------------
# (label, parts [(name, kind)], render(filled parts) -> source). An unfilled statement part holds
# `pass`, an expression part a name of its own, a target part nothing where it may be left out.


def block(text, depth=4):
    return "\n".join((" " * depth + line) if line else line for line in text.splitlines())


def try_statement(star):
    handler = "except*" if star else "except"

    def render(p):
        out = "try:\n" + block(p.get("body", "pass")) + "\n"
        for i in ("", "2"):
            name = f" as {p['name' + i]}" if "name" + i in p else ""
            out += f"{handler} {p.get('type' + i, 'E' if not i else 'F')}{name}:\n" + block(p.get("handler" + i, "pass")) + "\n"
        out += "else:\n" + block(p.get("else", "pass")) + "\n"
        return out + "finally:\n" + block(p.get("finally", "pass")) + "\n"
    return render


def for_statement(p):
    return (f"for {p.get('target', 't0')} in {p.get('iter', 'r')}:\n" + block(p.get("body", "pass"))
            + "\nelse:\n" + block(p.get("else", "pass")) + "\n")


def while_statement(p):
    return (f"while {p.get('test', 'c0')}:\n" + block(p.get("body", "pass"))
            + "\nelse:\n" + block(p.get("else", "pass")) + "\n")


def if_statement(p):
    return (f"if {p.get('test', 'c0')}:\n" + block(p.get("body", "pass"))
            + f"\nelif {p.get('elif-test', 'c1')}:\n" + block(p.get("elif", "pass"))
            + "\nelse:\n" + block(p.get("else", "pass")) + "\n")


def with_statement(p):
    first = p.get("item", "m0") + (f" as {p['as']}" if "as" in p else "")
    second = p.get("item2", "m1") + (f" as {p['as2']}" if "as2" in p else "")
    return f"with {first}, {second}:\n" + block(p.get("body", "pass")) + "\n"


def match_statement(p):
    guard = f" if {p['guard']}" if "guard" in p else ""
    guard2 = f" if {p['guard2']}" if "guard2" in p else ""
    return (f"match {p.get('subject', 's0')}:\n"
            + f"    case [{p.get('pattern', '0')}]{guard}:\n" + block(p.get("case", "pass"), 8)
            + f"\n    case {p.get('pattern2', '_')}{guard2}:\n" + block(p.get("case2", "pass"), 8) + "\n")


TRY_PARTS = [("body", "S"), ("type", "E"), ("name", "T"), ("handler", "S"), ("type2", "E"), ("name2", "T"),
             ("handler2", "S"), ("else", "S"), ("finally", "S")]
STATEMENTS = [
    ("try", TRY_PARTS, try_statement(False)),
    ("try-star", TRY_PARTS, try_statement(True)),
    ("for", [("target", "T"), ("iter", "E"), ("body", "S"), ("else", "S")], for_statement),
    ("while", [("test", "E"), ("body", "S"), ("else", "S")], while_statement),
    ("if", [("test", "E"), ("body", "S"), ("elif-test", "E"), ("elif", "S"), ("else", "S")], if_statement),
    ("with", [("item", "E"), ("as", "T"), ("item2", "E"), ("as2", "T"), ("body", "S")], with_statement),
    ("match", [("subject", "E"), ("pattern", "T"), ("guard", "E"), ("case", "S"), ("pattern2", "T"),
               ("guard2", "E"), ("case2", "S")], match_statement),
]

# Expression holders: (label, template with <PART> for each part, in source order).
# Every part is an expression; an unfilled one holds a name of its own.
HOLDERS = [
    ("dict", "{<k1>: <v1>, <k2>: <v2>}"),
    ("if-expression", "(<body> if <test> else <orelse>)"),
    ("or", "(<left> or <right>)"),
    ("binary", "(<left> + <right>)"),
    ("compare", "(<left> < <middle> < <right>)"),
    ("call", "<func>(<arg>, *<star>, k=<keyword>, **<double>)"),
    ("subscript", "<value>[<index>]"),
    ("slice", "r[<lower>:<upper>:<step>]"),
    ("list", "[<first>, *<second>]"),
    ("f-string", "f'{<first>}{<second>!r:{<spec>}}'"),
    ("list-comprehension", "[<element> for z in <iter> if <cond> for w in <iter2> if <cond2>]"),
    ("set-comprehension", "{<element> for z in <iter> if <cond> for w in <iter2>}"),
    ("generator", "(<element> for z in <iter> if <cond> for w in <iter2>)"),
    ("dict-comprehension", "{<key>: <value> for z in <iter> if <cond>}"),
    ("lambda", "(lambda y=<default>, *, k=<kwdefault>: <body>)"),
    ("def", "@<decorator>\ndef g(y: <annotation> = <default>, *, k=<kwdefault>) -> <returns>:\n    pass"),
    ("class", "@<decorator>\nclass G(<base>, metaclass=<keyword>):\n    pass"),
    ("assign", "r[<target>] = <value>"),
    ("augmented", "r[<target>] += <value>"),
    ("annotated", "r[<target>]: <annotation> = <value>"),
    ("raise", "raise <exc> from <cause>"),
    ("assert", "assert <test>, <msg>"),
    ("for", "for r[<target>] in <iter>:\n    pass"),
    ("type-alias", "type G[T: <bound>] = <value>"),
    ("generic-def", "def g[T: <bound>](y=<default>) -> <returns>:\n    pass"),
]

# (label, template with $S where the statement goes, whether the two things stand each inside an
# `if` of their part).
LEVELS = [
    ("module", "$S", False),
    ("function", "def f(r):\n$S", False),
    ("class", "class K:\n$S", False),
    ("closure", "def o():\n    x = a0 = 0\n    def f(r):\n$S\n    return f", False),
    ("class-in-function", "def o():\n    x = a0 = 0\n    class K:\n$S\n    return K", False),
    ("parameter", "def f(x, r):\n$S", False),
    ("nested-items", "def f(r):\n$S", True),
]
DEPTH = {"module": 0, "function": 4, "class": 4, "closure": 8, "class-in-function": 8, "parameter": 4,
         "nested-items": 4}


def at_level(level, text):
    label, template, _ = level
    return template.replace("$S", block(text, DEPTH[label])).rstrip() + "\n"


def thing(forms, kind, letter, nested):
    """The text of a thing in a part of `kind`, or None where it cannot stand there."""
    text = forms.get(kind)
    if text is None:
        return None
    text = text.replace("$n", letter)
    return "if c9:\n" + block(text) if nested and kind == "S" else text


# The levels of `except*`, whose parts the symbol table reads as those of `try`: a function and
# a closure.
STAR_LEVELS = ("function", "closure")


def statement_probes(add, family, firsts, seconds, levels):
    """Probes of `family` in every statement: a thing of `firsts` in one part, one of `seconds` in
    another, at each level."""
    for label, parts, render in STATEMENTS:
        for (pa, ka), (pb, kb) in itertools.permutations(parts, 2):
            for level in levels:
                if label == "try-star" and level[0] not in STAR_LEVELS:
                    continue
                nested = level[2]
                for fa, forms_a in firsts:
                    for fb, forms_b in seconds:
                        a = thing(forms_a, ka, "a", nested)
                        b = thing(forms_b, kb, "b", nested)
                        if a is None or b is None:
                            continue
                        add(f"{family}/{label}/{level[0]}/{pa}>{pb}/{fa}+{fb}", at_level(level, render({pa: a, pb: b})))


def probes(only=None):
    """[(key, source)], each source once."""
    out, add = unpacking.probe_collector(only)
    declarations = [(k, {"S": t}) for k, t in DECLARATIONS]
    statement_probes(add, "declarations", declarations, USES, LEVELS)
    directives = [("global", {"S": "global x"}), ("nonlocal", {"S": "nonlocal x"})]
    statement_probes(add, "directives", directives, directives, [LEVELS[1], LEVELS[3], LEVELS[4]])
    same_kind = [((k, f), (k, f)) for k, f in ERRORS]
    for label, parts, render in STATEMENTS:
        for (pa, ka), (pb, kb) in itertools.permutations(parts, 2):
            for level in LEVELS[:5]:
                if label == "try-star" and level[0] not in STAR_LEVELS:
                    continue
                pairs = same_kind if label != "try" or {pa, pb} != {"handler", "else"} else \
                    list(itertools.product(ERRORS, ERRORS))
                for (fa, forms_a), (fb, forms_b) in pairs:
                    a, b = thing(forms_a, ka, "a", False), thing(forms_b, kb, "b", False)
                    if a is not None and b is not None:
                        add(f"errors/{label}/{level[0]}/{pa}>{pb}/{fa}+{fb}", at_level(level, render({pa: a, pb: b})))
    for label, parts, render in STATEMENTS:
        for (pa, ka), (pb, kb) in itertools.combinations(parts, 2):
            for level in (LEVELS[0], LEVELS[1], LEVELS[2], LEVELS[3]):
                for (fa, forms_a), (fb, forms_b) in itertools.product(SCOPES, repeat=2):
                    a, b = thing(forms_a, ka, "1", False), thing(forms_b, kb, "2", False)
                    mixed = label == "try" and {pa, pb} in ({"handler", "else"}, {"type", "else"})
                    if a is not None and b is not None and (fa == fb or mixed):
                        add(f"scopes/{label}/{level[0]}/{pa}>{pb}/{fa}+{fb}", at_level(level, render({pa: a, pb: b})))
    for label, template in HOLDERS:
        parts = re.findall(r"<([\w-]+)>", template)
        for pa, pb in itertools.permutations(parts, 2):
            for level in (LEVELS[0], LEVELS[1], LEVELS[2]):
                for fa, forms in EXPRESSION_ERRORS:
                    filled = {p: f"n{i}" for i, p in enumerate(parts)}
                    filled[pa], filled[pb] = thing(forms, "E", "a", False), thing(forms, "E", "b", False)
                    source = re.sub(r"<([\w-]+)>", lambda m: filled[m.group(1)], template)
                    add(f"expressions/{label}/{level[0]}/{pa}>{pb}/{fa}+{fa}", at_level(level, source))
    return out


FAMILIES = ("declarations", "directives", "errors", "scopes", "expressions")


# ---- judging ------------------------------------------------------------------------------------
def same_names(ours, theirs):
    """Where both texts quote names, do they quote the same ones?"""
    a = {next(g for g in m.groups() if g) for m in QUOTED.finditer(ours or "")}
    b = {next(g for g in m.groups() if g) for m in QUOTED.finditer(theirs or "")}
    return not a or not b or a == b


def builds_outcomes(version, paths, jobs):
    """{label: {path: compile}} of every build of the target's line ("a", or the SyntaxError's
    [type, msg, line, column, end line, end column])."""
    out = {}
    for label, kind in BUILDS[version]:
        runs = measure.cpython(version, kind, paths, jobs)
        out[label] = {p: runs.get(p, ("crash", "crash"))[1] for p in paths}
    return out


def judge_target(version, table, paths, root, args):
    """{index: record} of every probe of one target: the judge's class, the release's verdict,
    where both refuse whether tulo names CPython's fault and starts at its place, and whether the
    builds of the target's line agree."""
    records = unpacking.judge_target(version, table, paths, root, args, FAULTS)
    by_build = builds_outcomes(version, paths, args.jobs)
    for i, f in enumerate(paths):
        r = records[i]
        outcomes = [by_build[label][f] for label, _ in BUILDS[version]]
        r["builds_agree"] = all(o == outcomes[0] for o in outcomes)
        if not r["builds_agree"]:
            r["builds"] = dict(zip((label for label, _ in BUILDS[version]), outcomes))
        if "fault" in r:
            r["fault"] = r["fault"] and same_names(r["tulo"], r["cpython"])
    return records


def run(a, versions, table):
    releases.require_oracle()
    root = a.out or tempfile.mkdtemp(prefix="tulo-clause-order-")
    results = {}
    try:
        paths = mangled.write_probes(root, [source for _, source in table])
        for v in versions:
            results[v] = judge_target(v, table, paths, root, a)
            sys.stderr.write(f"{v}: {len(paths)} probes judged\n")
    finally:
        if not a.out:
            shutil.rmtree(root, ignore_errors=True)
    return results


# ---- the report ---------------------------------------------------------------------------------
def group_of(r):
    family, statement = r["key"].split("/")[:2]
    return f"{family}/{statement}"


def grid(versions, results):
    """A line per family and statement, a column per target, as unpacking_places' grid."""
    groups = list(dict.fromkeys(group_of(r) for v in versions for r in results[v].values()))
    left = max(len(g) for g in groups)
    print(f"{'family/statement':{left}}  " + "  ".join(f"{v:>30}" for v in versions))
    for g in groups:
        row = []
        for v in versions:
            mine = [r for r in results[v].values() if group_of(r) == g]
            compiled = sum(1 for r in mine if r["accepts"])
            bad = sum(1 for r in mine if r["cls"] in unpacking.FAULTS_OF_JUDGE)
            refusals = [r for r in mine if "fault" in r]
            fault = sum(1 for r in refusals if r["fault"])
            placed = sum(1 for r in refusals if r["place"] == "CPython's")
            row.append(f"{f'{compiled}/{len(mine)} {bad}d {fault}f {placed}p':>30}")
        print(f"{g:{left}}  " + "  ".join(row))
    print("(C/N D d F f P p: the release compiles C of N probes; D differ from it; of its refusals tulo's message "
          "names CPython's fault in F, starts at CPython's line and column in P)")


def order_report(versions, results):
    """The declarations family: per statement, the part of the declaration and the part of the
    use, the refusals of each target ("refused/probes"; one figure where every target has it)."""
    cells = collections.defaultdict(lambda: collections.defaultdict(lambda: [0, 0]))
    for v in versions:
        for r in results[v].values():
            family, statement, _, parts, _ = r["key"].split("/")
            if family == "declarations":
                c = cells[(statement, parts)][v]
                c[0] += r["accepts"] is False
                c[1] += 1
    if not cells:
        return
    print("\nThe declarations family: refused/probes by statement and the parts of the declaration > the use "
          "(every target alike, else per target " + ",".join(versions) + "); * where the targets differ")
    for (statement, parts), per in sorted(cells.items()):
        figures = [tuple(per[v]) for v in versions]
        text = f"{figures[0][0]}/{figures[0][1]}" if len(set(figures)) == 1 else \
            " ".join(f"{a}/{b}" for a, b in figures) + " *"
        print(f"  {statement:9} {parts:20} {text}")


def builds_report(versions, results, show):
    """Per target the probes on which the builds of its line give another outcome, with examples."""
    for v in versions:
        differ = [r for r in results[v].values() if not r["builds_agree"]]
        print(f"\n{v}: the builds of the line ({', '.join(label for label, _ in BUILDS[v])}) disagree on {len(differ)}")
        for r in sorted(differ, key=lambda r: len(r["source"]))[:show]:
            print(f"  {r['key']}: " + "; ".join(f"{label}: {o if o == 'a' else o[1:4]}" for label, o in r["builds"].items()))


def main(argv=None):
    ap = unpacking.arguments(__doc__, "probe only the keys (FAMILY/STATEMENT/LEVEL/PARTS/THINGS) that match")
    a, versions, table = unpacking.parse(ap, argv, probes)
    if unpacking.listed(a, table):
        return 0
    results = run(a, versions, table)
    grid(versions, results)
    order_report(versions, results)
    builds_report(versions, results, a.show)
    unpacking.refusal_groups(versions, results, a.show)
    return unpacking.finish(a, versions, results)


if __name__ == "__main__":
    sys.exit(main())
