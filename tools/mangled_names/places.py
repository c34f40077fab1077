#!/usr/bin/env python3
"""Private-name mangling against each target's exact release: a table of every place a name can
stand inside a class, each probed with every spelling, in every context and under every class
name, compiled by tulo and judged code object by code object.

    python3 tools/mangled_names/places.py [--tulo BIN] [--versions 3.12,3.13,3.14,3.15]
                                          [--only REGEX] [--out DIR] [--json OUT]
                                          [--failures] [--sample N] [-j 4]

A probe is one module: a place (the PLACES table: a statement or an expression, $N standing for
the name) put in a context (CONTEXTS: the class body, a method, a function nested in a method,
a class nested in another, and for expressions a list comprehension, a generator expression and
a lambda in the class body), under a class name (CLASS_NAMES, $K), with the name spelled one of
SPELLINGS. The spellings cover each clause of the rule: a leading "__" (and one of three
underscores), a trailing "__" or "_", names of underscores alone, non-ASCII letters, and the
fullwidth forms the parser's NFKC turns into ASCII (the fullwidth low line U+FF3F becomes "_",
in the leading underscores, in the rest, in the trailing "__"); the class names a plain one,
one and two leading underscores, underscores alone (which mangle nothing: "_", "__" and "_＿"),
a non-ASCII one and one whose leading underscores come partly from U+FF3F. Places that
hold annotations are probed again under `from __future__ import annotations` (key suffix
"@future"); places of later syntax (type parameter defaults, t-strings, lazy imports) only on
the targets that have it.

Every probe is written under DIR (default: a temporary directory, removed unless --out),
compiled by tulo for each target (BIN, default build/release/tulo) and judged against the
target's exact release by the release judge (../release_judge/releases.py: code objects field by
field, names, local names, constants and code among them, and Debian's marshal bytes where its
code objects are the target's; a source CPython refuses must be refused). The table prints per
place and target "ok" where every probe passes, else the number of probes that fail out of those
judged ("m" where they fail in the marshal stream alone), and the contexts and the class-name and
spelling pairs of the failures; then the totals (places x
spellings x contexts x class names, per target). --failures prints each failing probe with the
judge's first lines; --json keeps every probe's verdict. --sample N (3.14, 3.15) sends only the
files Debian's build does not settle and every N-th other one to the pyodide build.
"""
import argparse
import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "release_judge"))
import releases  # noqa: E402

TARGETS = ("3.12", "3.13", "3.14", "3.15")
FUTURE = "from __future__ import annotations\n"
FAULTS = ("differs", "tulo-refuses", "tulo-accepts", "wrong-release")  # the judge's classes of a fault

# (label, spelling). Labels are ASCII, for the table and the file names.
SPELLINGS = [
    ("__x", "__x"),
    ("__x__", "__x__"),
    ("_", "_"),
    ("__", "__"),
    ("___x", "___x"),
    ("__x_", "__x_"),
    ("__n~", "__\u00f1"),                    # __ñ
    ("__X(fw)", "__\uff58"),                 # fullwidth x: NFKC __x
    ("_(ll)x", "_\uff3fx"),                  # fullwidth low line in the underscores: NFKC __x
    ("__x(ll)", "__x\uff3f"),                # ... in the rest: NFKC __x_
    ("__x(ll)(ll)", "__x\uff3f\uff3f"),      # ... as the trailing underscores: NFKC __x__
    ("_(ll)", "_\uff3f"),                    # NFKC __
]

CLASS_NAMES = [
    ("K", "K"),
    ("_K", "_K"),
    ("__K", "__K"),
    ("_", "_"),
    ("__", "__"),
    ("_(ll)", "_\uff3f"),                    # NFKC __: underscores alone
    ("N~", "\u00d1"),                        # Ñ
    ("_(ll)K", "_\uff3fK"),                  # NFKC __K
]

# (key, template, for expressions too): $B is the place, indented where it stands.
CONTEXTS = [
    ("body", "class $K:\n$B", False),
    ("method", "class $K:\n    def m(self):\n$B", False),
    ("nested-function", "class $K:\n    def m(self):\n        def g():\n$B\n        return g", False),
    ("nested-class", "class O:\n    class $K:\n$B", False),
    ("comprehension", "class $K:\n    [$E for _i in ()]", True),
    ("generator", "class $K:\n    ($E for _i in ())", True),
    ("lambda", "class $K:\n    lambda: $E", True),
]
DEPTH = {"body": 1, "method": 2, "nested-function": 3, "nested-class": 2}


class Place:
    """A place: TEMPLATE (a statement, or an expression when EXPR), $N for the name; from which
    minor release the syntax exists; whether it holds an annotation (probed again under the
    future import)."""

    def __init__(self, group, key, template, expr=False, since=12, annotation=False):
        self.group, self.key, self.template = group, key, template
        self.expr, self.since, self.annotation = expr, since, annotation


def E(group, key, template, **kw):
    return Place(group, key, template, expr=True, **kw)


def S(group, key, template, **kw):
    return Place(group, key, template, **kw)


def match(case):
    return "match a:\n    case " + case + ":\n        pass"


PLACES = [
    # imports: every form, every part of a dotted name, the bound names
    S("import", "import", "import $N"),
    S("import", "import-dotted-first", "import $N.b"),
    S("import", "import-dotted-middle", "import a.$N.b"),
    S("import", "import-dotted-last", "import a.$N"),
    S("import", "import-as", "import $N as c"),
    S("import", "import-dotted-first-as", "import $N.b as c"),
    S("import", "import-dotted-middle-as", "import a.$N.d as c"),
    S("import", "import-dotted-last-as", "import a.$N as c"),
    S("import", "import-dotted-deep-as", "import a.b.$N as c"),
    S("import", "import-as-target", "import a as $N"),
    S("import", "import-dotted-as-target", "import a.b as $N"),
    S("import", "import-two", "import a, $N.b as c"),
    S("import", "from-module", "from $N import b"),
    S("import", "from-dotted-first", "from $N.b import c"),
    S("import", "from-dotted-last", "from a.$N import c"),
    S("import", "from-name", "from a import $N"),
    S("import", "from-name-as", "from a import $N as c"),
    S("import", "from-as-target", "from a import b as $N"),
    S("import", "from-names", "from a import (b, $N as c, $N)"),
    S("import", "from-relative-module", "from .$N import b"),
    S("import", "from-relative-dotted", "from ..a.$N import b"),
    S("import", "from-relative-name", "from . import $N"),
    S("import", "from-relative-name-as", "from .. import $N as c"),
    S("import", "from-relative-as-target", "from . import b as $N"),
    S("import", "from-star", "from a.$N import *"),
    S("import", "lazy-import-as", "lazy import a.$N as c", since=15),
    S("import", "lazy-from", "lazy from a import $N", since=15),
    # attributes
    E("attribute", "load", "a.$N"),
    E("attribute", "load-first", "$N.b"),
    E("attribute", "chain", "a.$N.b"),
    E("attribute", "method-call", "a.$N(1)"),
    E("attribute", "method-call-keyword", "a.$N(k=1)"),
    S("attribute", "store", "a.$N = 1"),
    S("attribute", "delete", "del a.$N"),
    S("attribute", "augmented", "a.$N += 1"),
    S("attribute", "self-store", "self.$N = 1"),
    S("attribute", "self-augmented", "self.$N += 1"),
    S("attribute", "self-tuple-store", "self.$N, self.b = c"),
    S("attribute", "self-delete", "del self.$N"),
    E("attribute", "self-load", "self.$N"),
    E("attribute", "super-attribute", "super().$N"),
    E("attribute", "super-method", "super().$N(1)"),
    E("attribute", "super-two-arguments", "super(C, self).$N"),
    E("attribute", "class-cell", "(__class__, $N)"),
    # names
    E("name", "load", "$N"),
    S("name", "store", "$N = 1"),
    S("name", "store-chained", "$N = b = 1"),
    S("name", "delete", "del $N"),
    S("name", "augmented", "$N += 1"),
    S("name", "starred-target", "*$N, b = c"),
    S("name", "tuple-target", "($N, b) = c"),
    S("name", "for-target", "for $N in a:\n    pass"),
    S("name", "for-else", "for b in a:\n    pass\nelse:\n    $N = 1"),
    S("name", "with-as", "with a as $N:\n    pass"),
    S("name", "with-as-tuple", "with a as ($N, b):\n    pass"),
    S("name", "except-as", "try:\n    pass\nexcept E as $N:\n    pass"),
    S("name", "except-as-used", "try:\n    pass\nexcept E as $N:\n    b = $N"),
    S("name", "except-star-as", "try:\n    pass\nexcept* E as $N:\n    pass"),
    E("name", "walrus", "($N := 1)"),
    E("name", "walrus-in-comprehension", "[($N := i) for i in a]"),
    E("name", "subscript", "a[$N]"),
    E("name", "slice", "a[$N:1]"),
    S("name", "subscript-store", "a[$N] = 1"),
    S("name", "closure", "$N = 1\ndef h():\n    return $N"),
    S("name", "closure-store", "def h():\n    return $N\n$N = 1"),
    S("name", "global", "global $N\n$N = 1"),
    S("name", "global-unused", "global $N"),
    S("name", "global-in-function", "def h():\n    global $N\n    $N = 1"),
    S("name", "nonlocal", "$N = 0\ndef h():\n    nonlocal $N\n    $N = 1"),
    S("name", "async-for-target", "async def h():\n    async for $N in a:\n        pass"),
    S("name", "async-with-as", "async def h():\n    async with a as $N:\n        pass"),
    S("name", "yield", "def h():\n    yield $N"),
    S("name", "await", "async def h():\n    await $N"),
    S("name", "return", "def h():\n    return $N"),
    S("name", "raise-from", "raise a from $N"),
    S("name", "assert", "assert $N, b"),
    E("name", "dict-unpacking", "{**$N, 'k': b}"),
    E("name", "string-constant", "'$N'"),
    # comprehensions
    E("comprehension", "list-target", "[$N for $N in a]"),
    E("comprehension", "list-iterable", "[i for i in $N]"),
    E("comprehension", "list-condition", "[i for i in a if $N]"),
    E("comprehension", "set-target", "{$N for $N in a}"),
    E("comprehension", "dict-target", "{$N: 1 for $N in a}"),
    E("comprehension", "generator-target", "($N for $N in a)"),
    E("comprehension", "generator-iterable", "(i for i in $N)"),
    E("comprehension", "nested-target", "[[$N for i in a] for $N in b]"),
    E("comprehension", "async-target", "[$N async for $N in a]"),
    # calls
    E("call", "keyword", "f($N=1)"),
    E("call", "keyword-value", "f(k=$N)"),
    E("call", "keyword-after-star", "f(*a, $N=1)"),
    E("call", "keyword-after-kwargs", "f(**a, $N=1)"),
    E("call", "star", "f(*$N)"),
    E("call", "kwargs", "f(**$N)"),
    E("call", "function", "$N(1)"),
    E("call", "many-keywords", "f(a, b=1, $N=2, d=3)"),
    # definitions
    S("definition", "def-name", "def $N():\n    pass"),
    S("definition", "async-def-name", "async def $N():\n    pass"),
    S("definition", "class-name", "class $N:\n    pass"),
    S("definition", "class-name-with-method", "class $N:\n    def m(self):\n        return $N"),
    S("definition", "class-base", "class J($N):\n    pass"),
    S("definition", "class-base-attribute", "class J(a.$N):\n    pass"),
    S("definition", "class-keyword", "class J(metaclass=M, $N=1):\n    pass"),
    S("definition", "class-keyword-value", "class J(metaclass=$N):\n    pass"),
    S("definition", "class-kwargs", "class J(**$N):\n    pass"),
    S("definition", "decorator", "@$N\ndef h():\n    pass"),
    S("definition", "decorator-attribute", "@a.$N\ndef h():\n    pass"),
    S("definition", "decorator-call-keyword", "@a($N=1)\ndef h():\n    pass"),
    S("definition", "class-decorator", "@$N\nclass J:\n    pass"),
    S("definition", "parameter", "def h($N):\n    return $N"),
    S("definition", "parameter-cell", "def h($N):\n    return lambda: $N"),
    S("definition", "positional-only", "def h($N, /):\n    pass"),
    S("definition", "positional-only-default", "def h($N=1, /):\n    pass"),
    S("definition", "keyword-only", "def h(*, $N):\n    pass"),
    S("definition", "keyword-only-default", "def h(*, $N=1):\n    pass"),
    S("definition", "keyword-only-defaults", "def h(*, b=1, $N=2, c):\n    pass"),
    S("definition", "varargs", "def h(*$N):\n    pass"),
    S("definition", "kwargs", "def h(**$N):\n    pass"),
    S("definition", "default-value", "def h(b=$N):\n    pass"),
    S("definition", "keyword-only-default-value", "def h(*, b=$N):\n    pass"),
    S("definition", "method", "def h(self, $N=1, *, b=$N):\n    return self"),
    S("definition", "generator-parameter", "def h($N):\n    yield $N"),
    S("definition", "async-parameter", "async def h(*, $N=1):\n    pass"),
    E("definition", "lambda-parameter", "lambda $N: $N"),
    E("definition", "lambda-default", "lambda $N=1: 0"),
    E("definition", "lambda-default-value", "lambda b=$N: 0"),
    E("definition", "lambda-keyword-only", "lambda *, $N=1: 0"),
    E("definition", "lambda-varargs", "lambda *$N, **b: 0"),
    E("definition", "lambda-kwargs", "lambda **$N: $N"),
    # patterns
    S("pattern", "capture", match("$N")),
    S("pattern", "capture-used", "match a:\n    case $N:\n        b = $N"),
    S("pattern", "as", match("[1] as $N")),
    S("pattern", "sequence-star", match("[*$N]")),
    S("pattern", "sequence-capture", match("[$N, 1]")),
    S("pattern", "mapping-rest", match("{**$N}")),
    S("pattern", "mapping-value", match("{'k': $N}")),
    S("pattern", "mapping-key-attribute", match("{a.$N: 1}")),
    S("pattern", "class", match("$N()")),
    S("pattern", "class-attribute", match("a.$N()")),
    S("pattern", "class-keyword", match("C($N=1)")),
    S("pattern", "class-keywords", match("C(b=1, $N=2)")),
    S("pattern", "class-keyword-capture", match("C(k=$N)")),
    S("pattern", "class-positional-capture", match("C($N)")),
    S("pattern", "value", match("a.$N")),
    S("pattern", "value-middle", match("a.$N.b")),
    S("pattern", "value-first", match("$N.b")),
    S("pattern", "or", match("[$N] | ($N,)")),
    S("pattern", "guard", match("1 if $N")),
    S("pattern", "subject", "match $N:\n    case 1:\n        pass"),
    # type parameters and aliases
    S("type-parameter", "function", "def h[$N]():\n    pass"),
    S("type-parameter", "function-used", "def h[$N](b: $N) -> $N:\n    return $N"),
    S("type-parameter", "class", "class J[$N]:\n    pass"),
    S("type-parameter", "class-used", "class J[$N]:\n    b: $N\n    def m(self) -> $N:\n        return $N"),
    S("type-parameter", "class-base", "class J[T]($N):\n    pass"),
    S("type-parameter", "class-base-generic", "class J[$N](B[$N]):\n    pass"),
    S("type-parameter", "class-keyword", "class J[T](metaclass=$N):\n    pass"),
    S("type-parameter", "class-body-name", "class J[T]:\n    $N = 1\n    b = $N"),
    S("type-parameter", "bound", "def h[T: $N]():\n    pass"),
    S("type-parameter", "bound-attribute", "def h[T: a.$N]():\n    pass"),
    S("type-parameter", "constraints", "def h[T: ($N, int)]():\n    pass"),
    S("type-parameter", "type-var-tuple", "def h[*$N]():\n    pass"),
    S("type-parameter", "param-spec", "def h[**$N]():\n    pass"),
    S("type-parameter", "default", "def h[T = $N]():\n    pass", since=13),
    S("type-parameter", "class-default", "class J[T = $N]:\n    pass", since=13),
    S("type-parameter", "default-name", "def h[$N = int]():\n    pass", since=13),
    S("type-parameter", "generic-method", "def h[T](self, $N: T):\n    return $N"),
    S("type-parameter", "alias-name", "type $N = int"),
    S("type-parameter", "alias-value", "type A = $N"),
    S("type-parameter", "alias-value-attribute", "type A = a.$N"),
    S("type-parameter", "alias-parameter", "type A[$N] = list[$N]"),
    # annotations
    S("annotation", "target", "$N: int", annotation=True),
    S("annotation", "target-value", "$N: int = 1", annotation=True),
    S("annotation", "value", "b: $N", annotation=True),
    S("annotation", "value-attribute", "b: a.$N = 1", annotation=True),
    S("annotation", "attribute-target", "a.$N: int", annotation=True),
    S("annotation", "attribute-target-value", "a.$N: int = 1", annotation=True),
    S("annotation", "self-attribute-target", "self.$N: int = 1", annotation=True),
    S("annotation", "subscript-target", "a[$N]: int", annotation=True),
    S("annotation", "parenthesized-target", "($N): int", annotation=True),
    S("annotation", "conditional-target", "if a:\n    $N: int", annotation=True),
    S("annotation", "parameter", "def h($N: int):\n    pass", annotation=True),
    S("annotation", "parameter-value", "def h(b: $N):\n    pass", annotation=True),
    S("annotation", "parameter-attribute", "def h(b: a.$N):\n    pass", annotation=True),
    S("annotation", "keyword-only", "def h(*, $N: int = 1):\n    pass", annotation=True),
    S("annotation", "positional-only", "def h($N: int, /):\n    pass", annotation=True),
    S("annotation", "varargs", "def h(*$N: int):\n    pass", annotation=True),
    S("annotation", "kwargs", "def h(**$N: int):\n    pass", annotation=True),
    S("annotation", "return", "def h() -> $N:\n    pass", annotation=True),
    S("annotation", "starred-varargs", "def h(*$N: *T):\n    pass", annotation=True),
    S("annotation", "local", "def h():\n    $N: int = 1\n    b: $N = 1", annotation=True),
    S("annotation", "nested-class", "class J:\n    $N: int\n    b: $N", annotation=True),
    S("annotation", "string", "b: '$N'", annotation=True),
    # f-strings and t-strings
    E("f-string", "field", "f'{$N}'"),
    E("f-string", "attribute", "f'{a.$N}'"),
    E("f-string", "debug", "f'{$N=}'"),
    E("f-string", "debug-conversion-spec", "f'{$N=!r:>4}'"),
    E("f-string", "debug-attribute", "f'{a.$N=}'"),
    E("f-string", "spec-field", "f'{a:{$N}}'"),
    E("f-string", "spec-text", "f'{a:$N}'"),
    E("f-string", "nested", "f'{f\"{$N}\"}'"),
    E("f-string", "t-string-field", "t'{$N}'", since=14),
    E("f-string", "t-string-attribute", "t'{a.$N}'", since=14),
    E("f-string", "t-string-debug", "t'{$N=}'", since=14),
    E("f-string", "t-string-spec-field", "t'{a:{$N}}'", since=14),
]


def lines_at(text, pad):
    """The text with `pad` before each of its lines but the empty ones."""
    return "\n".join(pad + line if line else line for line in text.split("\n"))


def indent(text, depth):
    return lines_at(text, "    " * depth)


def probes(places, versions):
    """[(place key, context, class label, spelling label, future, source, versions)]."""
    out = []
    for p in places:
        wanted = [v for v in versions if int(v.split(".")[1]) >= p.since]
        if not wanted:
            continue
        for future in (False, True) if p.annotation else (False,):
            key = f"{p.group}/{p.key}" + ("@future" if future else "")
            for ctx, frame, expr_only in CONTEXTS:
                if expr_only and not p.expr:
                    continue
                for klabel, kname in CLASS_NAMES:
                    for slabel, spelling in SPELLINGS:
                        body = p.template.replace("$N", spelling)
                        if expr_only:
                            src = frame.replace("$E", body)
                        else:
                            src = frame.replace("$B", indent(body, DEPTH[ctx]))
                        src = src.replace("$K", kname) + "\n"
                        out.append((key, ctx, klabel, slabel, future, (FUTURE if future else "") + src, wanted))
    return out


def file_name(i):
    return os.path.join(f"d{i // 1000:03d}", f"p{i:06d}.py")


def run_tulo(tulo, version, root):
    """tulo's message for each probe under root that it refused ({path: message})."""
    p = subprocess.run([tulo, "compile", "--python-version", version, "-q", root],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    text = p.stderr.decode("utf-8", "replace")
    if p.returncode not in (0, 1, 101):  # 1: some probe refused; 101: an internal error in some probe
        raise SystemExit(f"tulo could not compile the probes for {version}:\n{text}")
    return releases.failure_lines(text)


def clear_probes(root):
    """Removes the probes of an earlier run from root (their directories d000, d001, ...)."""
    if not os.path.isdir(root):
        return
    for entry in os.listdir(root):
        if re.fullmatch(r"d\d{3}", entry):
            shutil.rmtree(os.path.join(root, entry))


def arguments(doc, what, only_help=None):
    """The command line of a table judged file by file (this one, ../normalised_words/table.py,
    ../unpacking_places/places.py, ../class_patterns/table.py): `what` names its entries
    ("probe", "row"), `only_help` says what --only matches where it is not the places' GROUP/KEY."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tulo", default=os.path.join(ROOT, "build", "release", "tulo"))
    ap.add_argument("--versions", default=",".join(TARGETS))
    ap.add_argument("--only", default=None, help=only_help or f"only the {what}s of the places whose GROUP/KEY matches this regex")
    ap.add_argument("--out", default=None, help=f"write the {what}s here and keep them")
    ap.add_argument("--json", default=None, help=f"write every {what}'s verdict here")
    ap.add_argument("--failures", action="store_true", help=f"print each failing {what}")
    ap.add_argument("--sample", type=int, default=1, help="the judge's --sample (3.14, 3.15)")
    ap.add_argument("-j", "--jobs", type=int, default=4)
    return ap


def versions_of(ap, a):
    versions = [v for v in a.versions.split(",") if v]
    for v in versions:
        if v not in TARGETS:
            ap.error(f"unknown target {v}")
    return versions


def write_probes(root, sources):
    """Writes each source (text, written as UTF-8, or bytes) as a probe under root, in place of an
    earlier run's; their paths."""
    clear_probes(root)
    paths = []
    for i, source in enumerate(sources):
        path = os.path.join(root, file_name(i))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(source if isinstance(source, bytes) else source.encode("utf-8"))
        paths.append(path)
    return paths


def tulo_outcomes(tulo, version, root, files):
    """{file: (outcome, message)} of tulo compiling the probes under root, as the judge takes
    them: 'written', or 'refused' with tulo's message."""
    said = run_tulo(tulo, version, root)
    return {f: ("written", "") if os.path.exists(releases.pyc_path(f, version)) else ("refused", said.get(f, ""))
            for f in files}


def main(argv=None):
    ap = arguments(__doc__, "probe")
    a = ap.parse_args(argv)
    versions = versions_of(ap, a)
    places = [p for p in PLACES if not a.only or re.search(a.only, f"{p.group}/{p.key}")]
    if not places:
        ap.error("no place matches --only")
    releases.require_oracle()
    table = probes(places, versions)
    root = a.out or tempfile.mkdtemp(prefix="tulo-mangled-")
    try:
        paths = write_probes(root, [probe[5] for probe in table])
        verdicts = {}  # (index, version) -> record
        for v in versions:
            files = [paths[i] for i, probe in enumerate(table) if v in probe[6]]
            tulo = tulo_outcomes(a.tulo, v, root, files)
            records = releases.judge(v, files, tulo, sample=a.sample, jobs=a.jobs)
            index = {p: i for i, p in enumerate(paths)}
            for f, r in records.items():
                verdicts[(index[f], v)] = r
            sys.stderr.write(f"{v}: {len(files)} probes judged\n")
        report(table, versions, verdicts, a)
        if a.json:
            with open(a.json, "w", encoding="utf-8") as f:
                json.dump([{"place": t[0], "context": t[1], "class": t[2], "spelling": t[3], "version": v,
                            "verdict": r["cls"], "key": r.get("key") or "", "source": t[5]}
                           for (i, v), r in sorted(verdicts.items()) for t in (table[i],)], f, ensure_ascii=False,
                          indent=0)
    finally:
        if not a.out:
            shutil.rmtree(root, ignore_errors=True)
    bad = sum(1 for r in verdicts.values() if r["cls"] in FAULTS)
    return 1 if bad else 0


def marshal_only(r):
    """A fault in the marshal stream alone: the code objects are the release's."""
    return (r.get("key") or "").startswith("marshal bytes")


def print_grid(keys, versions, cell, width):
    """A line per place key and a column per target of cell(key, version) ("-" where None)."""
    left = max(len(k) for k in keys)
    print(f"{'place':{left}}  " + "  ".join(f"{v:>{width}}" for v in versions))
    for k in keys:
        print(f"{k:{left}}  " + "  ".join(f"{cell(k, v) or '-':>{width}}" for v in versions))


def report(table, versions, verdicts, a):
    keys = list(dict.fromkeys(t[0] for t in table))
    # (place, version) -> [judged, failed, of them in the marshal stream alone, not judged]
    cells = collections.defaultdict(lambda: [0, 0, 0, 0])
    # (place, version) -> the spellings, contexts, class names and (class name, spelling) pairs of its failures
    what = collections.defaultdict(lambda: (set(), set(), set(), set()))
    for (i, v), r in verdicts.items():
        t = table[i]
        c = cells[(t[0], v)]
        if r["cls"] in FAULTS:
            c[0] += 1
            c[1] += 1
            c[2] += marshal_only(r)
            for part, value in zip(what[(t[0], v)], (t[3], t[1], t[2], f"{t[2]}:{t[3]}")):
                part.add(value)
        elif r["cls"] == "same":
            c[0] += 1
        else:
            c[3] += 1
    def cell(k, v):
        if (k, v) not in cells:
            return None
        judged, failed, stream, unjudged = cells[(k, v)]
        text = "ok" if not failed else f"{failed}/{judged}" + ("m" if stream == failed else "")
        return text + (f"+{unjudged}?" if unjudged else "")
    print_grid(keys, versions, cell, 10)
    print("(N/M: N of the M probes judged fail; m: in the marshal stream alone, the code objects are the "
          "release's; +N?: not judged, the reference builds disagree)")
    for k in keys:
        for v in versions:
            if (k, v) in what:
                s, c, n, pairs = what[(k, v)]
                names = (f"class:name {' '.join(sorted(pairs))}" if len(pairs) <= 12 else
                         f"{len(pairs)} class:name pairs of spellings {' '.join(sorted(s))} and classes "
                         f"{' '.join(sorted(n))}")
                print(f"  {k} {v}: contexts {' '.join(sorted(c))}; {names}")
    print(f"{len(keys)} places x {len(SPELLINGS)} spellings x contexts (4 for statements, {len(CONTEXTS)} for "
          f"expressions) x {len(CLASS_NAMES)} class names:")
    for v in versions:
        mine = [r for (i, w), r in verdicts.items() if w == v]
        same = sum(1 for r in mine if r["cls"] == "same")
        faults = [r for r in mine if r["cls"] in FAULTS]
        stream = sum(1 for r in faults if marshal_only(r))
        print(f"  {v}: {len(mine)} probes, {same} agree, {len(faults)} differ ({stream} in the marshal stream alone), "
              f"{len(mine) - same - len(faults)} not judged; {len({k for (k, w) in what if w == v})} of "
              f"{len({k for (k, w) in cells if w == v})} places differ somewhere")
    if a.failures:
        for (i, v), r in sorted(verdicts.items()):
            if r["cls"] not in FAULTS:
                continue
            t = table[i]
            print(f"--- {t[0]} [{t[1]}, class {t[2]}, name {t[3]}] {v}: {r['cls']} {r.get('key') or ''}")
            print(indent(t[5].rstrip(), 1))
            for line in (r.get("detail") or "").splitlines()[:4]:
                print("  " + line)


if __name__ == "__main__":
    sys.exit(main())
