#!/usr/bin/env python3
"""Class patterns' arguments against each target's exact release: a table of positional and
keyword patterns of every kind, `_` and other names in each keyword's place, compiled by tulo
and judged probe by probe.

    python3 tools/class_patterns/table.py [--tulo BIN] [--versions 3.12,3.13,3.14,3.15]
                                          [--only REGEX] [--out DIR] [--json OUT]
                                          [--failures] [--list] [--show N] [-j 4]

A probe is one module holding a `match` statement with a class pattern. Its key is
FAMILY/CONTEXT/HOLDER/CLASS/ARGUMENTS. The families:
  - arguments: 0 to 3 positional patterns (POSITIONAL_KINDS: a capture, `_`, `_ as b`, value
    and dotted names, number, negative, complex and string literals, `None`, groups, sequences,
    a tuple, a mapping, class patterns, or-patterns, an as-pattern, a capture spelled with a
    fullwidth low line; each kind in each place beside captures, and three of a kind) before
    no keyword pattern or one named one of NAMES (`_`, `__`, `_x`, a normal name, the soft
    keywords `match`, `case`, `type`, names NFKC turns into `__`, `x_` and `x`, the fullwidth
    and dashed low lines alone, which start no name) alone, first or second of two, or between
    two, with and without a trailing comma;
  - values: every kind of pattern as the value of the keyword `_`, `__`, `_x`, `x` and `match`
    (alone, first or second of two), after no positional pattern, a capture, `_`, two captures
    and `_` before a capture;
  - spacing: blanks, a tab, a line break, a comment and a line continuation around the `=`,
    around the comma before the keyword, and before the closing parenthesis;
  - misplaced: positional patterns after keyword patterns, and near misses of a keyword (`==`,
    a missing value, a parenthesized name, `:=`, a second `=`);
  - classes, nesting, contexts: the arguments of CORE under every class name of CLASSES
    (dotted ones, the soft keywords, `_`), inside every pattern of HOLDERS (sequences, an open
    sequence, mappings, or-patterns, `as`, a group, another class pattern's positional and
    keyword arguments, several levels deep) and in every statement of CONTEXTS (a function, an
    async function, a class, a method, a nested `match`, a guard, a second `case`, a loop, and
    a source whose tokenizer fails on a later line), there bare, in a sequence and as another
    class pattern's keyword after a positional one.

tulo compiles every probe for each target (BIN, default build/release/tulo) and the release
judge judges it against the target's exact release (../release_judge/releases.py: the verdict,
code objects field by field, Debian's marshal bytes where its code objects are the target's).
Where both refuse, the SyntaxError of the build whose messages the target has
(../unpacking_places/places.py, MESSAGE_BUILD) is set beside tulo's refusal
(../error_positions/measure.py): whether tulo's message names CPython's fault (measure.py's
pairs, and FAULTS below) and whether its start is CPython's line and column.

The table prints per family and target how many probes the release compiles, how many differ
(a verdict or a byte), and of the refusals how many name CPython's fault and how many start at
CPython's position; then the refusals of the arguments family by keyword name, number of
positional patterns and the keyword's place (the rule: which ones CPython refuses); then per
target the totals and the groups of refusals that name another fault or start elsewhere
(--show N). --failures prints each probe that differs; --json keeps every probe's record;
--list prints the keys and sources. The exit status is 1 where a probe differs.

Measured (19,910 probes a target, the same on every target; about nine minutes for the four at
-j 3): every target's release refuses a keyword pattern named `_` (as written) right after one
or more positional patterns, with "invalid syntax" at its `=`, and compiles one as the first
argument or after another keyword pattern; `__`, `_x`, the soft keywords and the names that
NFKC makes `__`, `x_` or `x` are names like any other; the fullwidth and dashed low lines alone
are refused as characters that start no name. The release compiles 15,556 probes a target.
tulo: 0 verdicts or bytes differ on every target; of the 4,354 refusals a target, all start at
CPython's line and column and 4,330 name its fault (1,721 of them "invalid syntax: unexpected
`=`" at a keyword `_`); the 24 others are near misses of a keyword (`C(_==1)`, `C(_=)`,
`C(a, _ _=1)`, `C(a, *_=1)`), where tulo names the token it expected or says "Star pattern
cannot be used here" and CPython says "invalid syntax".
"""
import collections
import importlib.util
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# The unpacking table's judging and report, and the mangled-name table's command line and
# probe writing that it uses.
_spec = importlib.util.spec_from_file_location("unpacking_places", os.path.join(ROOT, "tools", "unpacking_places", "places.py"))
unpacking = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(unpacking)
mangled = unpacking.mangled

# tulo's texts and CPython's that name the same fault, beside measure.py's pairs: CPython's bare
# "invalid syntax" at a token, tulo's "invalid syntax: unexpected TOKEN" there.
FAULTS = unpacking.FAULTS + [(r"^invalid syntax: unexpected ", r"^invalid syntax$")]

# (label, pattern): $n a suffix that keeps the names of one probe apart.
POSITIONAL_KINDS = [
    ("capture", "a$n"),
    ("wildcard", "_"),
    ("wildcard-as", "_ as b$n"),
    ("value", "e.f"),
    ("dotted", "e.f.g"),
    ("number", "1"),
    ("negative", "-1"),
    ("complex", "1+2j"),
    ("string", "'s'"),
    ("none", "None"),
    ("group", "(a$n)"),
    ("group-wildcard", "(_)"),
    ("sequence", "[a$n, *c$n]"),
    ("empty-sequence", "[]"),
    ("tuple", "(a$n, b$n)"),
    ("mapping", "{1: a$n, **r$n}"),
    ("class", "D()"),
    ("class-arguments", "D(a$n, k=1)"),
    ("or", "1 | 2"),
    ("or-wildcard", "1 | _"),
    ("as", "[a$n] as d$n"),
    ("capture-fullwidth", "_\uff3fa$n"),  # NFKC __a
]
KIND = dict(POSITIONAL_KINDS)

# (label, name) of a keyword pattern. Labels are ASCII.
NAMES = [
    ("_", "_"),
    ("__", "__"),
    ("_x", "_x"),
    ("x", "x"),
    ("match", "match"),
    ("case", "case"),
    ("type", "type"),
    ("_(fw)", "_\uff3f"),    # fullwidth low line after `_`: NFKC __
    ("_(wavy)", "_\ufe4f"),  # wavy low line after `_`: NFKC __
    ("x(fw)", "x\uff3f"),    # NFKC x_
    ("(fw)x", "\uff58"),     # fullwidth x: NFKC x
    ("(fw)", "\uff3f"),      # fullwidth low line alone: starts no name
    ("(dashed)", "\ufe4d"),  # dashed low line alone: starts no name
]

# (label, [keywords]): $K the probed keyword's name, $V its value; the others are named k and m.
KEYWORD_PLACES = [
    ("alone", ["$K=$V"]),
    ("first", ["$K=$V", "k=2"]),
    ("second", ["k=1", "$K=$V"]),
    ("between", ["k=1", "$K=$V", "m=3"]),
]


def keywords(place, name, value):
    return [k.replace("$K", name).replace("$V", value) for k in place]


def positional_lists():
    """[(label, [patterns])]: none; each kind alone; each kind before and after a capture, in
    each of three places among captures, and three of a kind."""
    out, seen = [], set()

    def add(kinds):
        label = "+".join(kinds) or "none"
        if label not in seen:
            seen.add(label)
            out.append((label, [KIND[k].replace("$n", str(i + 1)) for i, k in enumerate(kinds)]))
    add([])
    for k, _ in POSITIONAL_KINDS:
        add([k])
    for k, _ in POSITIONAL_KINDS:
        add([k, "capture"])
        add(["capture", k])
    for k, _ in POSITIONAL_KINDS:
        add([k, "capture", "capture"])
        add(["capture", k, "capture"])
        add(["capture", "capture", k])
        add([k, k, k])
    return out


def arguments(positional, keywords, comma):
    return ", ".join(positional + keywords) + ("," if comma and (positional or keywords) else "")


# The arguments of the classes, nesting and contexts families: (label, text).
CORE = [
    ("none", ""),
    ("a", "a1"),
    ("_", "_"),
    ("a,_", "a1, _"),
    ("a,_as", "a1, _ as b1"),
    ("_=1", "_=1"),
    ("_=c", "_=c1"),
    ("_=1,x=2", "_=1, x=2"),
    ("a,x=1", "a1, x=1"),
    ("a,x=1,_=2", "a1, x=1, _=2"),
    ("a,__=1", "a1, __=1"),
    ("a,_x=1", "a1, _x=1"),
    ("a,match=1", "a1, match=1"),
    ("a,_=1", "a1, _=1"),
    ("1,_=1", "1, _=1"),
    ("a.b,_=1", "a.b, _=1"),
    ("[x],_=1", "[x1], _=1"),
    ("_,_=1", "_, _=1"),
    ("a,_=1,", "a1, _=1,"),
    ("a,_ = 1", "a1, _ = 1"),
    ("a,_=1,b=2", "a1, _=1, b=2"),
    ("a,b,_=1", "a1, b1, _=1"),
    ("a,_=[1,*c]", "a1, _=[1, *c1]"),
    ("a,_=c", "a1, _=c1"),
    ("a,_=_", "a1, _=_"),
    ("a,_=D()", "a1, _=D()"),
    ("a,_=1|2", "a1, _=1 | 2"),
    ("a,_=[c]as d", "a1, _=[c1] as d1"),
    ("_=1,a", "_=1, a1"),
    ("a,_=1,b", "a1, _=1, b1"),
    ("a,_(fw)=1", "a1, _\uff3f=1"),
]

CLASSES = [
    ("C", "C"),
    ("D.E", "D.E"),
    ("D.E.F", "D.E.F"),
    ("match", "match"),
    ("case", "case"),
    ("type", "type"),
    ("_x", "_x"),
    ("__", "__"),
    ("(fw)C", "\uff23"),  # fullwidth C: NFKC C
    ("_", "_"),
]

# (label, template): $P the class pattern.
HOLDERS = [
    ("none", "$P"),
    ("sequence", "[$P]"),
    ("sequence-later", "[b9, $P]"),
    ("sequence-after-star", "[*r9, $P]"),
    ("tuple", "($P, b9)"),
    ("open-sequence", "$P, b9"),
    ("open-sequence-later", "b9, $P"),
    ("mapping", "{1: $P}"),
    ("mapping-later", "{0: b9, 'k': $P, **r9}"),
    ("or-first", "$P | E()"),
    ("or-last", "E() | $P"),
    ("as", "$P as z9"),
    ("group", "($P)"),
    ("class-positional", "E($P)"),
    ("class-positional-later", "E(b9, $P)"),
    ("class-keyword", "E(k9=$P)"),
    ("class-keyword-after-positional", "E(b9, k9=$P)"),
    ("deep", "[{1: E(b9, k9=($P))}]"),
]

# (label, template): $C the case's pattern.
CONTEXTS = [
    ("module", "match x:\n    case $C:\n        pass\n"),
    ("function", "def f(x):\n    match x:\n        case $C:\n            return 1\n"),
    ("async-function", "async def f(x):\n    match x:\n        case $C:\n            await x\n"),
    ("class", "class K:\n    match x:\n        case $C:\n            y = 1\n"),
    ("method", "class K:\n    def f(self, x):\n        match x:\n            case $C:\n                return self\n"),
    ("nested-match", "match y:\n    case [1]:\n        match x:\n            case $C:\n                pass\n"),
    ("guard", "match x:\n    case $C if x:\n        pass\n"),
    ("second-case", "match x:\n    case 0:\n        pass\n    case $C:\n        pass\n"),
    ("loop", "for x in y:\n    match x:\n        case $C:\n            break\n"),
    ("later-token-error", "match x:\n    case $C:\n        pass\ny = 'z\n"),
]
MODULE = CONTEXTS[0][1]

# (label, keyword): spellings of `$K=1` and of the text around it.
SPACINGS = [
    ("tight", "$K=1"),
    ("before", "$K =1"),
    ("after", "$K= 1"),
    ("around", "$K = 1"),
    ("tabs", "$K\t=\t1"),
    ("line-break-before", "$K\n    =1"),
    ("line-break-after", "$K=\n    1"),
    ("comment", "$K  # c\n    =1"),
    ("continuation", "$K \\\n=1"),
]
# (label, text between the positional patterns and the keyword, text before the `)`)
JOINS = [
    ("comma", ", ", ""),
    ("tight-comma", ",", ""),
    ("blank-comma", " , ", ""),
    ("line-break-comma", ",\n    ", ""),
    ("trailing-comma", ", ", ","),
    ("trailing-comma-line-break", ", ", ",\n"),
]

MISPLACED = [
    ("_=1,a", "_=1, a1"),
    ("x=1,a", "x=1, a1"),
    ("a,_=1,b", "a1, _=1, b1"),
    ("a,x=1,b", "a1, x=1, b1"),
    ("_=1,_", "_=1, _"),
    ("x=1,_", "x=1, _"),
    ("_=1,x=2,a", "_=1, x=2, a1"),
    ("a,_==1", "a1, _==1"),
    ("_==1", "_==1"),
    ("a,x==1", "a1, x==1"),
    ("a,_=", "a1, _="),
    ("_=", "_="),
    ("a,x=", "a1, x="),
    ("a,(_)=1", "a1, (_)=1"),
    ("(_)=1", "(_)=1"),
    ("a,_:=1", "a1, _:=1"),
    ("a,x:=1", "a1, x:=1"),
    ("a,_=1=2", "a1, _=1=2"),
    ("_=1=2", "_=1=2"),
    ("a,_.b=1", "a1, _.b=1"),
    ("a,_(b)=1", "a1, _(b)=1"),
    ("a,*_=1", "a1, *_=1"),
    ("a,_ _=1", "a1, _ _=1"),
    ("a,_=1 _=2", "a1, _=1 _=2"),
    ("_,_", "_, _"),
]


def case_source(context, holder, cls, args):
    return context.replace("$C", holder.replace("$P", f"{cls}({args})"))


def probes(only=None):
    """[(key, source)], each source once."""
    out, add = unpacking.probe_collector(only)
    lists = positional_lists()
    for plabel, positional in lists:
        for nlabel, name in [("-", None)] + NAMES:
            for klabel, place in [("-", [])] if name is None else KEYWORD_PLACES:
                for comma in (False, True):
                    args = arguments(positional, keywords(place, name, "1"), comma)
                    key = f"{plabel}|{nlabel}@{klabel}" + ("," if comma else "")
                    add(f"arguments/module/none/C/{key}", case_source(MODULE, "$P", "C", args))
    for plabel, positional in lists[:3] + [(p, v) for p, v in lists if p in ("capture+capture", "wildcard+capture")]:
        for nlabel, name in NAMES[:4] + [("match", "match")]:
            for vlabel, value in POSITIONAL_KINDS:
                for klabel, place in KEYWORD_PLACES[:3]:
                    args = arguments(positional, keywords(place, name, value.replace("$n", "k")), False)
                    add(f"values/module/none/C/{plabel}|{nlabel}={vlabel}@{klabel}", case_source(MODULE, "$P", "C", args))
    for plabel, positional in [("none", []), ("a", ["a1"]), ("_", ["_"]), ("a,b", ["a1", "b2"])]:
        for nlabel, name in NAMES[:4]:
            for slabel, spelled in SPACINGS:
                for jlabel, join, close in JOINS:
                    if not positional and jlabel not in ("comma", "trailing-comma", "trailing-comma-line-break"):
                        continue
                    keyword = spelled.replace("$K", name)
                    args = (", ".join(positional) + join if positional else "") + keyword + close
                    add(f"spacing/module/none/C/{plabel}|{nlabel}:{slabel}:{jlabel}", case_source(MODULE, "$P", "C", args))
    for label, args in MISPLACED:
        for comma in (False, True):
            add(f"misplaced/module/none/C/{label}" + ("," if comma else ""),
                case_source(MODULE, "$P", "C", args + ("," if comma else "")))
    for clabel, cls in CLASSES:
        for label, args in CORE:
            add(f"classes/module/none/{clabel}/{label}", case_source(MODULE, "$P", cls, args))
    for hlabel, holder in HOLDERS:
        for label, args in CORE:
            add(f"nesting/module/{hlabel}/C/{label}", case_source(MODULE, holder, "C", args))
    for xlabel, context in CONTEXTS:
        for hlabel, holder in [HOLDERS[0], HOLDERS[1], HOLDERS[16]]:
            for label, args in CORE:
                add(f"contexts/{xlabel}/{hlabel}/C/{label}", case_source(context, holder, "C", args))
    return out


FAMILIES = ("arguments", "values", "spacing", "misplaced", "classes", "nesting", "contexts")


def rule_report(versions, results):
    """The arguments family's refusals by keyword name (rows), number of positional patterns and
    whether the keyword follows them or another keyword (columns), each cell "refused/probes" on
    every target, or per target where they differ."""
    cells = collections.defaultdict(lambda: collections.defaultdict(lambda: [0, 0]))
    for v in versions:
        for r in results[v].values():
            family, _, _, _, key = r["key"].split("/", 4)
            if family != "arguments":
                continue
            plabel, rest = key.split("|")
            name, place = rest.rstrip(",").split("@")
            count = 0 if plabel == "none" else plabel.count("+") + 1
            c = cells[(name, count, place not in ("second", "between"))][v]
            c[0] += r["accepts"] is False
            c[1] += 1
    if not cells:
        return
    columns = [(n, first) for n in range(4) for first in (True, False)]
    print("\nThe arguments family: refused/probes by keyword name, number of positional patterns (0-3) and the "
          "keyword's place: right after them (p: alone, or first of two; - no keyword) or after another keyword "
          "(k); every target alike, else per target")
    print(f"{'keyword':10}" + "".join(f"{str(n) + ('p' if first else 'k'):>12}" for n, first in columns))
    for name in ["-"] + [n for n, _ in NAMES]:
        row = []
        for n, first in columns:
            per = [tuple(cells[(name, n, first)][v]) for v in versions]
            text = f"{per[0][0]}/{per[0][1]}" if len(set(per)) == 1 else " ".join(f"{a}/{b}" for a, b in per)
            row.append(f"{text:>12}")
        print(f"{name:10}" + "".join(row))


def main(argv=None):
    ap = unpacking.arguments(__doc__, "probe only the keys (FAMILY/CONTEXT/HOLDER/CLASS/ARGUMENTS) that match")
    a, versions, table = unpacking.parse(ap, argv, probes)
    if unpacking.listed(a, table):
        return 0
    results = unpacking.run(a, versions, table, "tulo-class-patterns-", FAULTS)
    unpacking.grid(versions, results, "family", FAMILIES)
    rule_report(versions, results)
    unpacking.refusal_groups(versions, results, a.show)
    return unpacking.finish(a, versions, results)


if __name__ == "__main__":
    sys.exit(main())
