#!/usr/bin/env python3
"""Which names of a source the interpreter has interned before it builds the first code object:
a table of every place in the grammar where a name can stand, each probed in a fresh process of
every target and compared with tulo.

    python3 tools/intern_tables/name_places.py [--tulo BIN] [--versions 3.12,3.13,3.14,3.15]
                                               [--only REGEX] [--json OUT] [--failures] [-j 4]
    python3 tools/intern_tables/name_places.py --fixture tests/data/marshal/parser_names_312.txt

Each probe is a module holding the name in one place, and a constant set display
{'NAME', 'c.', 'd.'} in two code objects (two class bodies, or two functions), before or after
that place. Building the first of those code objects interns its string constants made of name
characters; where the text was interned before (by the parser, or by an earlier code object),
interning replaces the set's member by that object, so the first code object's set is rebuilt
as an object of its own, and so is the second's: two objects. Where it was not, the first code
object's interning makes its member the interned object and the second code object shares the
same set: one object, written once and then as a back-reference. (The other two members are
texts that no interning touches: 3.12 holds interned objects of its own for some shared
one-character strings, 'c' and 'd' among them, so interning replaces those on 3.12 whatever the
name.) So the number of such set
objects in the stream shows whether the name was interned before the code objects were built;
with the sets after the place, only the parser can have interned it. A third witness holds the
set in one class body alone, beside an equal string constant: a set held once is written once,
rebuilt or not, so there the name shows nowhere in the stream.

The name is a fresh ASCII text that no start-up interns ("rust"), the same text in fullwidth
letters (which the parser NFKC-normalises to it), or a soft keyword read as a name or as a
keyword ("case", and 3.15's "lazy"); places that hold annotations are probed again under
`from __future__ import annotations`. On 3.12 the one-character name U+00E9 is probed too,
where the witness is the constant string of that character, written interned (TYPE_INTERNED)
or not (TYPE_UNICODE): 3.12's start-up interned no such one-character string.

CPython's side: Debian's 3.13.15, 3.14.8 and 3.15.0, and on 3.12 pyenv's native 3.12.1 (the only
3.12 build whose marshal flags are a native start-up's), each writing every probe in a fresh
process (../release_judge/fresh.py). tulo's side: BIN (default build/release/tulo). The table
gives per place and target what CPython does ("interned": the parser interned the name; "kept":
it did not) in the probe with the sets after the place, and how many of the place's probes tulo
writes with CPython's bytes; on 3.12, whose native build differs from the target in other parts
of the stream, a probe counts as matching where tulo's number of set objects (or the one-character
string's type) is CPython's. --json keeps every probe's outcome, --failures prints each probe
that differs. --fixture writes 3.12.1's streams of a few probes (FIXTURE_312) for the unit test
of 3.12, whose regression programs compare code objects alone.
"""
import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile

from interpreters import interpreters
from probe_streams import fresh_streams, tulo_streams, write_stream_fixture

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SHARES = os.path.join(HERE, "shares.py")
TARGETS = ("3.12", "3.13", "3.14", "3.15")

ASCII = "rust"
FULLWIDTH = "".join(chr(ord(ch) - ord("a") + 0xFF41) for ch in ASCII)
LATIN1 = "\u00e9"


class Place:
    """One place a name can stand: TEMPLATE with $N for the name (indented by four spaces per
    level), the set members' text (WITNESS, $N for the ASCII name), from which minor release
    the target compiles it, a fixed name (a soft keyword) instead of the variants, and whether
    it holds an annotation (probed again under the future import)."""

    def __init__(self, group, key, template, witness="$N", since=12, name=None, annotation=False):
        self.group, self.key, self.template = group, key, template
        self.witness, self.since, self.name, self.annotation = witness, since, name, annotation


def match(case):
    return "match x:\n    case " + case + ":\n        pass"


PLACES = [
    Place("control", "nothing", "pass"),
    Place("control", "string-constant", "y = '$N'"),
    Place("control", "comment", "# $N"),
    Place("control", "bytes-constant", "y = b'$N'"),
    Place("control", "dotted-string", "y = '$N.a'"),
    Place("control", "docstring", "def f():\n    '$N'"),
    Place("expression", "load", "$N"),
    Place("expression", "store", "$N = 1"),
    Place("expression", "augmented", "$N += 1"),
    Place("expression", "delete", "del $N"),
    Place("expression", "walrus-target", "($N := 1)"),
    Place("expression", "attribute-load", "x.$N"),
    Place("expression", "attribute-store", "x.$N = 1"),
    Place("expression", "attribute-delete", "del x.$N"),
    Place("expression", "call-keyword", "f($N=1)"),
    Place("expression", "call-keyword-after-unpack", "f(**x, $N=1)"),
    Place("expression", "subscript", "x[$N]"),
    Place("expression", "starred-target", "*$N, y = x"),
    Place("expression", "comprehension-target", "[y for $N in x]"),
    Place("expression", "generator-target", "(1 for $N in x)"),
    Place("expression", "lambda-parameter", "lambda $N: 0"),
    Place("expression", "lambda-default", "lambda a=$N: 0"),
    Place("expression", "lambda-keyword-only", "lambda *, $N: 0"),
    Place("expression", "lambda-varargs", "lambda *$N: 0"),
    Place("expression", "lambda-kwargs", "lambda **$N: 0"),
    Place("statement", "for-target", "for $N in x:\n    pass"),
    Place("statement", "with-as", "with x as $N:\n    pass"),
    Place("statement", "except-as", "try:\n    pass\nexcept E as $N:\n    pass"),
    Place("statement", "except-star-as", "try:\n    pass\nexcept* E as $N:\n    pass"),
    Place("statement", "raise", "raise $N"),
    Place("statement", "assert-message", "assert x, $N"),
    Place("statement", "return", "def f():\n    return $N"),
    Place("statement", "yield", "def f():\n    yield $N"),
    Place("statement", "await", "async def f():\n    await $N"),
    Place("statement", "async-with-as", "async def f():\n    async with x as $N:\n        pass"),
    Place("statement", "async-for-target", "async def f():\n    async for $N in x:\n        pass"),
    Place("definition", "def-name", "def $N():\n    pass"),
    Place("definition", "async-def-name", "async def $N():\n    pass"),
    Place("definition", "class-name", "class $N:\n    pass"),
    Place("definition", "parameter", "def f($N):\n    pass"),
    Place("definition", "positional-only", "def f($N, /):\n    pass"),
    Place("definition", "keyword-only", "def f(*, $N):\n    pass"),
    Place("definition", "varargs", "def f(*$N):\n    pass"),
    Place("definition", "kwargs", "def f(**$N):\n    pass"),
    Place("definition", "default", "def f(a=$N):\n    pass"),
    Place("definition", "class-base", "class K($N):\n    pass"),
    Place("definition", "class-keyword", "class K($N=1):\n    pass"),
    Place("definition", "decorator", "@$N\ndef f():\n    pass"),
    Place("definition", "decorator-attribute", "@x.$N\ndef f():\n    pass"),
    Place("definition", "decorator-keyword", "@x($N=1)\ndef f():\n    pass"),
    Place("definition", "class-decorator", "@$N\nclass K:\n    pass"),
    Place("import", "import", "import $N"),
    Place("import", "import-dotted-first", "import $N.a"),
    Place("import", "import-dotted-last", "import a.$N"),
    Place("import", "import-dotted-middle", "import a.$N.b"),
    Place("import", "import-dotted-as", "import a.$N as r"),
    Place("import", "import-dotted-middle-as", "import a.$N.b as r"),
    Place("import", "import-as-target", "import a as $N"),
    Place("import", "import-dotted-as-target", "import a.b as $N"),
    Place("import", "from-module", "from $N import b"),
    Place("import", "from-dotted-first", "from $N.a import b"),
    Place("import", "from-dotted-last", "from a.$N import b"),
    Place("import", "from-name", "from a import $N"),
    Place("import", "from-name-as", "from a import $N as b"),
    Place("import", "from-as-target", "from a import b as $N"),
    Place("import", "from-relative-module", "from .$N import b"),
    Place("import", "from-relative-dotted", "from ..a.$N import b"),
    Place("import", "from-relative-name", "from . import $N"),
    Place("import", "from-dotted-star", "from a.$N import *"),
    Place("import", "function-import-dotted", "def f():\n    import a.$N"),
    Place("import", "function-from-dotted", "def f():\n    from a.$N import b"),
    Place("declaration", "global-module", "global $N"),
    Place("declaration", "global-function-unused", "def f():\n    global $N"),
    Place("declaration", "global-function-used", "def f():\n    global $N\n    $N = 1"),
    Place("declaration", "global-class-unused", "class K:\n    global $N"),
    Place("declaration", "nonlocal-unused", "def f():\n    $N = 1\n    def g():\n        nonlocal $N"),
    Place("declaration", "nonlocal-used", "def f():\n    $N = 1\n    def g():\n        nonlocal $N\n        $N = 2"),
    Place("annotation", "module", "x: $N", annotation=True),
    Place("annotation", "module-value", "x: $N = 1", annotation=True),
    Place("annotation", "module-attribute-first", "x: $N.a = 1", annotation=True),
    Place("annotation", "module-attribute-last", "x: a.$N = 1", annotation=True),
    Place("annotation", "module-subscript", "x: list[$N]", annotation=True),
    Place("annotation", "module-target", "$N: int", annotation=True),
    Place("annotation", "module-target-attribute", "x.$N: int", annotation=True),
    Place("annotation", "module-target-attribute-value", "x.$N: int = 1", annotation=True),
    Place("annotation", "module-target-parenthesized", "(x): $N", annotation=True),
    Place("annotation", "module-target-subscript", "x[0]: $N", annotation=True),
    Place("annotation", "module-conditional", "if x:\n    y: $N", annotation=True),
    Place("annotation", "module-dead", "if 0:\n    y: $N", annotation=True),
    Place("annotation", "module-string", "x: '$N'", annotation=True),
    Place("annotation", "class", "class K:\n    x: $N", annotation=True),
    Place("annotation", "class-value", "class K:\n    x: $N = 1", annotation=True),
    Place("annotation", "class-target", "class K:\n    $N: int", annotation=True),
    Place("annotation", "class-conditional", "class K:\n    if x:\n        y: $N", annotation=True),
    Place("annotation", "local", "def f():\n    x: $N = 1", annotation=True),
    Place("annotation", "local-no-value", "def f():\n    x: $N", annotation=True),
    Place("annotation", "local-target", "def f():\n    $N: int", annotation=True),
    Place("annotation", "local-attribute", "def f():\n    x: a.$N = 1", annotation=True),
    Place("annotation", "parameter", "def f(a: $N):\n    pass", annotation=True),
    Place("annotation", "parameter-attribute", "def f(a: a.$N):\n    pass", annotation=True),
    Place("annotation", "varargs", "def f(*a: $N):\n    pass", annotation=True),
    Place("annotation", "kwargs", "def f(**a: $N):\n    pass", annotation=True),
    Place("annotation", "keyword-only", "def f(*, a: $N):\n    pass", annotation=True),
    Place("annotation", "return", "def f() -> $N:\n    pass", annotation=True),
    Place("annotation", "nested-parameter", "def f():\n    def g(a: $N):\n        pass", annotation=True),
    Place("annotation", "method-parameter", "class K:\n    def f(self, a: $N):\n        pass", annotation=True),
    Place("annotation", "string-parameter", "def f(a: '$N'):\n    pass", annotation=True),
    Place("type-parameter", "function", "def f[$N]():\n    pass"),
    Place("type-parameter", "class", "class K[$N]:\n    pass"),
    Place("type-parameter", "alias", "type X[$N] = int"),
    Place("type-parameter", "bound", "def f[T: $N]():\n    pass"),
    Place("type-parameter", "constraints", "def f[T: ($N, int)]():\n    pass"),
    Place("type-parameter", "type-var-tuple", "def f[*$N]():\n    pass"),
    Place("type-parameter", "param-spec", "def f[**$N]():\n    pass"),
    Place("type-parameter", "default", "def f[T = $N]():\n    pass", since=13),
    Place("type-parameter", "alias-name", "type $N = int"),
    Place("type-parameter", "alias-value", "type X = $N"),
    Place("type-parameter", "alias-value-attribute", "type X = a.$N"),
    Place("pattern", "capture", match("$N")),
    Place("pattern", "class", match("$N()")),
    Place("pattern", "class-dotted", match("a.$N()")),
    Place("pattern", "class-keyword", match("C($N=1)")),
    Place("pattern", "class-positional-capture", match("C($N)")),
    Place("pattern", "value", match("a.$N")),
    Place("pattern", "value-first", match("$N.a")),
    Place("pattern", "mapping-key", match("{a.$N: 1}")),
    Place("pattern", "mapping-rest", match("{**$N}")),
    Place("pattern", "mapping-value-capture", match("{1: $N}")),
    Place("pattern", "sequence-star", match("[*$N]")),
    Place("pattern", "as", match("1 as $N")),
    Place("pattern", "or-capture", match("[$N] | ($N,)")),
    Place("pattern", "guard", match("1 if $N")),
    Place("pattern", "subject", "match $N:\n    case 1:\n        pass"),
    Place("f-string", "field", "f'{$N}'"),
    Place("f-string", "attribute", "f'{x.$N}'"),
    Place("f-string", "debug", "f'{$N=}'"),
    Place("f-string", "spec-field", "f'{x:{$N}}'"),
    Place("f-string", "spec-text", "f'{x:$N}'"),
    Place("f-string", "nested", "f'{f\"{$N}\"}'"),
    Place("f-string", "t-string-field", "t'{$N}'", since=14),
    Place("f-string", "t-string-spec-field", "t'{x:{$N}}'", since=14),
    Place("f-string", "t-string-debug", "t'{$N=}'", since=14),
    Place("dead-code", "if-0", "if 0:\n    $N"),
    Place("dead-code", "if-0-store", "if 0:\n    $N = 1"),
    Place("dead-code", "if-false-attribute", "if False:\n    x.$N"),
    Place("dead-code", "else-of-true", "if 1:\n    pass\nelse:\n    $N"),
    Place("dead-code", "while-0", "while 0:\n    $N"),
    Place("dead-code", "not-debug", "if not __debug__:\n    $N"),
    Place("dead-code", "after-return", "def f():\n    return\n    $N"),
    Place("dead-code", "after-raise-attribute", "def f():\n    raise E\n    x.$N"),
    Place("dead-code", "after-return-import", "def f():\n    return\n    import a.$N"),
    Place("mangled", "class-attribute", "class K:\n    __$N = 1", witness="__$N"),
    Place("mangled", "class-attribute-mangled-text", "class K:\n    __$N = 1", witness="_K__$N"),
    Place("mangled", "self-attribute", "class K:\n    def f(self):\n        self.__$N", witness="__$N"),
    Place("mangled", "global", "class K:\n    def f(self):\n        global __$N", witness="__$N"),
    Place("mangled", "global-mangled-text", "class K:\n    def f(self):\n        global __$N", witness="_K__$N"),
    Place("mangled", "import", "class K:\n    import __$N", witness="__$N"),
    Place("mangled", "from-dotted", "class K:\n    from a.__$N import b", witness="__$N"),
    Place("mangled", "keyword", "class K:\n    f(__$N=1)", witness="__$N"),
    Place("mangled", "parameter", "class K:\n    def f(self, __$N):\n        pass", witness="__$N"),
    Place("mangled", "annotation", "class K:\n    def f(self):\n        x: __$N = 1", witness="__$N",
          annotation=True),
    Place("soft-keyword", "case-keyword", match("1"), name="case"),
    Place("soft-keyword", "case-name", "case = 1", name="case"),
    Place("soft-keyword", "case-capture", match("case"), name="case"),
    Place("soft-keyword", "case-subject", "match case:\n    case 1:\n        pass", name="case"),
    Place("soft-keyword", "case-attribute", "x.case", name="case"),
    Place("soft-keyword", "case-global", "def f():\n    global case", name="case"),
    Place("soft-keyword", "case-import-dotted", "import a.case", name="case"),
    Place("soft-keyword", "case-wildcard", match("_"), name="case"),
    Place("soft-keyword", "case-in-nested-match",
          "match x:\n    case 1:\n        match y:\n            case 2:\n                pass", name="case"),
    Place("soft-keyword", "lazy-import", "lazy import a", name="lazy", since=15),
    Place("soft-keyword", "lazy-from", "lazy from a import b", name="lazy", since=15),
    Place("soft-keyword", "lazy-import-in-try", "try:\n    import a\nexcept E:\n    pass\nlazy import b", name="lazy",
          since=15),
    Place("soft-keyword", "lazy-name", "lazy = 1", name="lazy"),
    Place("soft-keyword", "lazy-global", "def f():\n    global lazy", name="lazy"),
    Place("soft-keyword", "lazy-import-dotted", "import a.lazy", name="lazy"),
]

WITNESSES = {
    "classes": "class A: {'$W', 'c.', 'd.'}\nclass B: {'$W', 'c.', 'd.'}",
    "functions": "def wa():\n    return {'$W', 'c.', 'd.'}\ndef wb():\n    return {'$W', 'c.', 'd.'}",
    # Held once: written once whether or not it was rebuilt, so the name cannot show.
    "once": "class A: {'$W', 'c.', 'd.'}\ny = '$W'",
}
FUTURE = "from __future__ import annotations"


class Probe:
    def __init__(self, place, version, form, witness, position, future):
        self.place, self.version, self.form = place, version, form
        self.witness, self.position, self.future = witness, position, future
        name = place.name or {"ascii": ASCII, "fullwidth": FULLWIDTH, "latin1": LATIN1}[form]
        body = place.template.replace("$N", name)
        if form == "latin1":
            sets = "y = '" + LATIN1 + "'"
            self.member = LATIN1
        else:
            self.member = place.witness.replace("$N", place.name or ASCII)
            sets = WITNESSES[witness].replace("$W", self.member)
        parts = [sets, body] if position == "after" else [body, sets]
        self.source = "\n".join(([FUTURE] if future else []) + parts) + "\n"

    def key(self):
        return "/".join([self.place.group, self.place.key, self.form, self.witness, self.position] +
                        (["future"] if self.future else []))


def probes_of(place, version):
    minor = int(version.split(".")[1])
    if minor < place.since:
        return []
    forms = ["fixed"] if place.name else ["ascii", "fullwidth"] + (["latin1"] if version == "3.12" else [])
    out = []
    for future in ([False, True] if place.annotation else [False]):
        for form in forms:
            for witness in (["constant"] if form == "latin1" else list(WITNESSES)):
                for position in (["after"] if form == "latin1" else ["after", "before"]):
                    out.append(Probe(place, version, form, witness, position, future))
    return out


def set_objects(version, pairs):
    """shares.py's word for each (member, stream) pair, in the target's own interpreter."""
    if not pairs:
        return []
    command = interpreters()[version]["command"]
    text = "".join(f"{member} {stream.hex()}\n" for member, stream in pairs)
    out = subprocess.run(command + ["-I", SHARES], input=text.encode(), stdout=subprocess.PIPE, check=True).stdout
    return out.decode().split()


def one_char_type(stream):
    """The type of the string U+00E9 in a stream: 't' (interned) or 'u', or '?' if absent or mixed."""
    text = b"\x02\x00\x00\x00\xc3\xa9"
    types = {chr(stream[m.start() - 1] & 0x7F) for m in re.finditer(re.escape(text), stream)}
    return types.pop() if len(types) == 1 else "?"


def run_target(version, probes, tulo):
    work = tempfile.mkdtemp(prefix=f"name-places-{version}-")
    names = [f"p{i:05d}.py" for i in range(len(probes))]
    sources = [probe.source.encode() for probe in probes]
    ours = {n: s for n, s in zip(names, tulo_streams(tulo, version, work, names, sources)) if s is not None}
    theirs = dict(zip(names, fresh_streams(version, names, sources)))
    # The number of set objects, or the one-character string's type, on each side.
    pairs, slots = [], []
    for name, probe in zip(names, probes):
        for side, streams in (("cpython", theirs), ("tulo", ours)):
            stream = streams.get(name)
            if stream is not None and probe.form != "latin1":
                slots.append((name, side))
                pairs.append((probe.member, stream))
    words = dict(zip(slots, set_objects(version, pairs)))
    results = {}
    for name, probe in zip(names, probes):
        cp, tu = theirs.get(name), ours.get(name)
        r = {"source": probe.source}
        if cp is None or tu is None:
            r["outcome"] = "both-refuse" if cp is None and tu is None else (
                "cpython-refuses" if cp is None else "tulo-refuses")
            r["cpython"] = r["tulo"] = None
        else:
            if probe.form == "latin1":
                r["cpython"], r["tulo"] = one_char_type(cp), one_char_type(tu)
            else:
                r["cpython"], r["tulo"] = words[(name, "cpython")], words[(name, "tulo")]
            if cp == tu:
                r["outcome"] = "same"
            elif version == "3.12" and r["cpython"] == r["tulo"]:
                r["outcome"] = "same-sets"
            else:
                r["outcome"] = "differs"
        results[probe.key()] = r
    return results


VERDICT = {"separate": "interned", "shared": "kept", "t": "interned", "u": "kept"}


def verdict(results, place, form, future=False):
    probe_key = "/".join([place.group, place.key, form, "constant" if form == "latin1" else "classes", "after"] +
                         (["future"] if future else []))
    r = results.get(probe_key)
    if r is None:
        return "-"
    if r["cpython"] is None:
        return "refused" if r["outcome"] != "tulo-refuses" else "?"
    return VERDICT.get(r["cpython"], r["cpython"])


def print_table(all_results, versions, places):
    for future in (False, True):
        print(f"\n## {'under `from __future__ import annotations`' if future else 'plain'}\n")
        head = "| place | " + " | ".join(f"{v}: CPython | {v}: tulo" for v in versions) + " |"
        print(head)
        print("|" + "---|" * (1 + 2 * len(versions)))
        for place in places:
            if future and not place.annotation:
                continue
            cells = []
            for v in versions:
                results = all_results[v]
                mine = {k: r for k, r in results.items()
                        if k.startswith(f"{place.group}/{place.key}/") and k.endswith("/future") == future}
                if not mine:
                    cells += ["-", "-"]
                    continue
                forms = ["fixed"] if place.name else ["ascii", "fullwidth"] + (["latin1"] if v == "3.12" else [])
                cells.append(" ".join(verdict(results, place, f, future) for f in forms))
                good = sum(r["outcome"] in ("same", "same-sets", "both-refuse") for r in mine.values())
                cells.append(f"{good}/{len(mine)}")
            print(f"| {place.group} {place.key} | " + " | ".join(cells) + " |")
    print("\nCPython: ascii, fullwidth (and on 3.12 U+00E9), with the sets after the place in two class bodies.")
    for v in versions:
        counts = {}
        for r in all_results[v].values():
            counts[r["outcome"]] = counts.get(r["outcome"], 0) + 1
        print(f"{v}: {len(all_results[v])} probes: " + ", ".join(f"{k} {n}" for k, n in sorted(counts.items())))


# The 3.12 probes kept as the fixture of tests/pipeline/pipeline_test.cpp (3.12's regression
# programs compare code objects alone): (group, key, forms), with the sets after the place in
# two class bodies, or for U+00E9 the constant. None of them holds a construct whose locations
# 3.12.1 gives otherwise than the target (loops, `with`, `assert`, comprehensions, lambdas).
FIXTURE_312 = [
    ("control", "comment", ["ascii"]),
    ("control", "string-constant", ["ascii", "latin1"]),
    ("expression", "attribute-load", ["ascii"]),
    ("import", "import-dotted-last", ["ascii", "fullwidth", "latin1"]),
    ("import", "from-dotted-first", ["ascii"]),
    ("import", "from-relative-dotted", ["ascii"]),
    ("declaration", "global-module", ["ascii"]),
    ("declaration", "global-function-unused", ["ascii", "fullwidth", "latin1"]),
    ("annotation", "local", ["ascii"]),
    ("annotation", "module-target-attribute", ["ascii"]),
    ("dead-code", "after-return-import", ["ascii", "latin1"]),
    ("mangled", "class-attribute", ["ascii"]),
    ("mangled", "class-attribute-mangled-text", ["ascii"]),
    ("soft-keyword", "case-keyword", ["fixed"]),
]
FIXTURE_FUTURE_312 = [("annotation", "module"), ("annotation", "parameter")]
FIXTURE_HEADER = """\
# The marshal streams pyenv's native 3.12.1 writes in a fresh process for modules that hold a
# name in one place of the grammar beside a constant set display of its text in two class bodies
# (one frozenset object where the parser did not intern the text, two where it did), or beside
# the constant string U+00E9. Written by tools/intern_tables/name_places.py --fixture.
"""


def write_fixture(path):
    by_key = {(p.group, p.key): p for p in PLACES}
    chosen = []
    for group, key, forms in FIXTURE_312:
        for form in forms:
            chosen.append(Probe(by_key[group, key], "3.12", form, "constant" if form == "latin1" else "classes",
                                "after", False))
    for group, key in FIXTURE_FUTURE_312:
        chosen.append(Probe(by_key[group, key], "3.12", "ascii", "classes", "after", True))
    write_stream_fixture(path, FIXTURE_HEADER, [(probe.key(), probe.source) for probe in chosen])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tulo", default=os.path.join(ROOT, "build", "release", "tulo"))
    ap.add_argument("--versions", default=",".join(TARGETS))
    ap.add_argument("--only", default=None, help="places whose 'group key' matches this regular expression")
    ap.add_argument("--json", default=None)
    ap.add_argument("--failures", action="store_true")
    ap.add_argument("-j", type=int, default=4)
    ap.add_argument("--fixture", default=None, metavar="FILE",
                    help="write the 3.12 fixture (tests/data/marshal/parser_names_312.txt) and stop")
    args = ap.parse_args()
    if args.fixture:
        return write_fixture(args.fixture)
    versions = args.versions.split(",")
    places = [p for p in PLACES if not args.only or re.search(args.only, f"{p.group} {p.key}")]
    tulo = os.path.abspath(args.tulo)
    with concurrent.futures.ThreadPoolExecutor(args.j) as pool:
        jobs = {v: pool.submit(run_target, v, [q for p in places for q in probes_of(p, v)], tulo) for v in versions}
        all_results = {v: job.result() for v, job in jobs.items()}
    print_table(all_results, versions, places)
    if args.failures:
        for v in versions:
            for k, r in all_results[v].items():
                if r["outcome"] not in ("same", "same-sets", "both-refuse"):
                    print(f"\n{v} {k}: {r['outcome']} (CPython {r['cpython']}, tulo {r['tulo']})\n{r['source']}", end="")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(all_results, f, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    sys.exit(main())
