#!/usr/bin/env python3
"""What the first compile-time warning of a process interns, and when: every warning the parser
and the compiler of each target issue, in every kind of place, probed in a fresh process of every
target and compared with tulo.

    python3 tools/intern_tables/warning_places.py [--tulo BIN] [--versions 3.12,3.13,3.14,3.15]
                                                  [--only REGEX] [--json OUT] [--failures] [-j 4]
    python3 tools/intern_tables/warning_places.py --fixture tests/data/marshal/warning_places.txt
                                                  (a run of every target, writing the fixture too)

From 3.13 on, the first warning a process issues imports the warnings machinery (`warnings`,
`linecache`, `tokenize`, `re`, `enum`, `functools`, `collections` and more), whatever the
warning's category and the filters (a DeprecationWarning the default filters ignore too), and
every name those modules hold is interned from then on (derive.py dumps them: "warning" in
dumps/3.1X.json). 3.12 imports nothing for it. Where the warning comes before a code object is
built, building it replaces a frozenset member of such a name by the interned object and so
rebuilds the set (see name_places.py): two code objects holding {'IGNORECASE', 'c.', 'd.'} then
hold two objects, where without the warning they share one.

Each probe is a module holding one warning (WARNINGS: an escape the tokenizer finds invalid, a
number followed by a keyword, a `return`, `break` or `continue` in a `finally` block, a
comparison with `is` and a literal, an assertion of a tuple, a call or subscript of a literal, an
index of a wrong type, 3.13's `~` on a bool, an escape the unicode_escape codec finds invalid,
3.15's `from . lazy import`, and forms that warn on no target beside them) in one place (PLACES: statements of every block,
expression slots, annotations evaluated, deferred and never compiled, dead code, definitions
whose parts are compiled before or after their bodies), beside witnesses before or after it:
frozensets held by two class bodies or two functions (shares.py counts their objects), a set
held once beside a string constant, a class body's dotted qualified name that the warning's
modules intern (and one of dead code beside an equal constant), a constant tuple equal to a
names tuple, string constants equal to names. A place that holds $S holds one of the
two sets in its own code object, the other in a class body after it: whether that code object
was built after the warning. CPython's side: Debian's 3.13.15, 3.14.8 and 3.15.0, and on 3.12
pyenv's native 3.12.1, each writing every probe in a fresh process (../release_judge/fresh.py),
and warns.py, which says whether compiling the probe imported the warnings machinery at all.
tulo's side: BIN (default build/release/tulo).

The tables give per warning (at module level) and per place (with one warning of each stage)
CPython's verdict on each target and how many of the probes tulo writes with CPython's bytes:
  start       the warning comes before any code object is built (the sets after it and before
              it are rebuilt): the codec, the tokenizer, the parser, the passes over the tree
  codegen     it comes while the code generator runs: the sets before it are shared
  late        it comes after the witnesses' code objects were built wherever they stand (a
              module annotation from 3.14, compiled last; witnesses left in dead code)
  none        no warning
  own         (a place holding $S) its code object was built after the warning
  before-own  (a place holding $S) its code object was built before the warning
On 3.12, whose native build differs from the target in other parts of the stream, only the
witnesses of two code objects are probed, and a probe counts as matching where tulo's number
of set objects is CPython's. A run of the four targets takes about four minutes. --fixture writes the verdicts of the
probes with classes as witnesses (every warning at module level, FIXTURE_PLACE_WARNINGS in every
place; 3.13 to 3.15) for the unit test of the detection (tests/pipeline/warning_test.cpp).
"""
import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from interpreters import interpreters
from probe_streams import fresh_streams, tulo_streams
from name_places import TARGETS, set_objects

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
WARNS = os.path.join(HERE, "warns.py")

MEMBER = "IGNORECASE"  # interned by the warning's modules on 3.13 to 3.15, not at start-up
SET = "{'IGNORECASE', 'c.', 'd.'}"


class Warning_:
    """One construct: STMT a statement (block) holding it, EXPR the same as an expression for the
    expression places (None: statement places only), from/until which minor release the target
    compiles it, HEADER a first line (a coding declaration) that only the module place takes."""

    def __init__(self, group, key, stmt, expr=None, since=12, until=99, header=None):
        self.group, self.key, self.stmt, self.since, self.until, self.header = group, key, stmt, since, until, header
        self.expr = expr

    def name(self):
        return f"{self.group} {self.key}"


def E(group, key, expr, since=12, until=99):
    return Warning_(group, key, expr, expr, since, until)


def finally_in(body, loop=False):
    block = "try:\n    pass\nfinally:\n    " + body.replace("\n", "\n    ")
    if loop:
        return "for q in r:\n    " + block.replace("\n", "\n    ")
    return "def g():\n    " + block.replace("\n", "\n    ")


WARNINGS = [
    # The tokenizer and the parser: escapes in string, bytes, f-string and t-string text.
    E("escape", "str", r"'\d'"),
    E("escape", "str-digit-8", r"'\8'"),
    E("escape", "str-octal", r"'\777'"),
    E("escape", "str-octal-400", r"'\400'"),
    E("escape", "str-octal-377", r"'\377'"),
    E("escape", "str-valid", r"'\n\x41\u0041\N{SPACE}\'\\'"),
    E("escape", "str-line-continuation", "'a\\\nb'"),
    E("escape", "raw", r"r'\d'"),
    E("escape", "triple", r"'''\d'''"),
    E("escape", "concatenated", r"'a' '\d'"),
    E("escape", "bytes", r"b'\d'"),
    E("escape", "bytes-u", r"b'\u0041'"),
    E("escape", "bytes-N", r"b'\N{SPACE}'"),
    E("escape", "bytes-octal", r"b'\777'"),
    E("escape", "bytes-valid", r"b'\n\x41\101'"),
    E("escape", "raw-bytes", r"rb'\d'"),
    E("escape", "f-string-text", r"f'\d{x}'"),
    E("escape", "f-string-only-text", r"f'\d'"),
    E("escape", "f-string-octal", r"f'\777{x}'"),
    E("escape", "f-string-spec", r"f'{x:\d}'"),
    E("escape", "f-string-spec-after-field", r"f'{x:{y}\d}'"),
    E("escape", "f-string-debug-spec", r"f'{x=!r:\d}'"),
    E("escape", "f-string-field-string", r"""f'{"\d"}'"""),
    E("escape", "f-string-before-field", r"f'\{x}'"),
    E("escape", "f-string-spec-before-field", r"f'{x:\{y}}'"),
    E("escape", "bytes-brace", r"b'\{'"),
    E("escape", "f-string-valid", r"f'\n{x:\x41}'"),
    E("escape", "raw-f-string", r"rf'\d{x}'"),
    E("escape", "raw-f-string-spec", r"rf'{x:\d}'"),
    E("escape", "t-string-text", r"t'\d{x}'", since=14),
    E("escape", "t-string-spec", r"t'{x:\d}'", since=14),
    E("escape", "raw-t-string", r"rt'\d{x}'", since=14),
    # A number literal followed directly by a keyword.
    E("number", "decimal-if", "1if x else 2"),
    E("number", "decimal-else", "x if 1else 2"),
    E("number", "decimal-and", "1and x"),
    E("number", "decimal-or", "1or x"),
    E("number", "decimal-in", "1in x"),
    E("number", "decimal-not-in", "1not in x"),
    E("number", "decimal-is", "1is x"),
    E("number", "decimal-for", "[1for x in z]"),
    E("number", "zero-if", "0if x else 2"),
    E("number", "underscore-if", "1_0if x else 2"),
    E("number", "hexadecimal-or", "[0x1for x in z]"),
    E("number", "octal-if", "0o1if x else 2"),
    E("number", "binary-if", "0b1if x else 2"),
    E("number", "float-if", "1.0if x else 2"),
    E("number", "float-dot-if", "1.if x else 2"),
    E("number", "exponent-if", "1e1if x else 2"),
    E("number", "imaginary-if", "1jif x else 2"),
    E("number", "spaced", "1 if x else 2"),
    # 3.14's `return`, `break` and `continue` in a `finally` block.
    Warning_("finally", "return", finally_in("return")),
    Warning_("finally", "return-value", finally_in("return 1")),
    Warning_("finally", "return-nested-try", finally_in("try:\n    return\nexcept E:\n    pass")),
    Warning_("finally", "break", finally_in("break", loop=True)),
    Warning_("finally", "continue", finally_in("continue", loop=True)),
    Warning_("finally", "break-in-if", finally_in("if x:\n    break", loop=True)),
    Warning_("finally", "loop-inside", "try:\n    pass\nfinally:\n    for q in r:\n        break"),
    Warning_("finally", "def-inside", "try:\n    pass\nfinally:\n    def g():\n        return"),
    Warning_("finally", "except-return", "def g():\n    try:\n        pass\n    except E:\n        return"),
    # The compiler: `is` with a literal.
    E("compare", "is-int", "x is 1"),
    E("compare", "is-not-str", "x is not 'a'"),
    E("compare", "literal-left", "1 is x"),
    E("compare", "is-bytes", "x is b''"),
    E("compare", "is-float", "x is 1.5"),
    E("compare", "is-complex", "x is 1j"),
    E("compare", "is-constant-tuple", "x is (1, 2)"),
    E("compare", "is-empty-tuple", "x is ()"),
    E("compare", "is-negative", "x is -1"),
    E("compare", "is-sum", "x is 1 + 1"),
    E("compare", "is-f-string-constant", "x is f'a'"),
    E("compare", "is-f-string", "x is f'{y}'"),
    E("compare", "chained", "x < y is 1"),
    E("compare", "chained-left", "x == 1 is y"),
    E("compare", "under-not", "not x is 1"),
    E("compare", "negative-tuple", "x is (-1, 2)"),
    E("compare", "nested-tuple", "x is ((1, 2), 3)"),
    E("compare", "tuple-of-empty-tuple", "x is ((),)"),
    E("compare", "none-tuple", "x is (None,)"),
    E("compare", "ellipsis-tuple", "x is (..., 1)"),
    E("compare", "concatenated-tuple", "x is ('a' 'b',)"),
    E("compare", "f-string-tuple", "x is (f'a',)"),
    E("compare", "starred-tuple", "x is (*(),)"),
    E("compare", "name-tuple", "x is (1, y)"),
    E("compare", "repeated-str", "x is 'a' * 2"),
    E("compare", "inverted-int", "x is ~1"),
    E("compare", "plus", "x is +1"),
    E("compare", "not-constant", "x is (not 1)"),
    E("compare", "debug", "x is __debug__"),
    E("compare", "indexed-tuple", "x is (1,)[0]"),
    E("compare", "concatenated-bytes", "x is b'a' b'b'"),
    E("compare", "list", "x is [1]"),
    E("compare", "debug-tuple", "x is (__debug__,)"),
    E("compare", "is-tuple", "x is (y, 1)"),
    E("compare", "is-none", "x is None"),
    E("compare", "is-true", "x is True"),
    E("compare", "is-ellipsis", "x is ..."),
    E("compare", "equal", "x == 1"),
    # Assertions of a tuple.
    Warning_("assert", "tuple", "assert (x, 1)"),
    Warning_("assert", "constant-tuple", "assert (1, 2)"),
    Warning_("assert", "one", "assert (x,)"),
    Warning_("assert", "message", "assert (x, 1), 'm'"),
    Warning_("assert", "parenthesized-twice", "assert ((x, 1))"),
    Warning_("assert", "starred", "assert (*x,)"),
    Warning_("assert", "repeated", "assert (1,)*2"),
    Warning_("assert", "repeated-empty", "assert (1,)*0"),
    Warning_("assert", "negated", "assert not (x, 1)"),
    Warning_("assert", "empty", "assert ()"),
    Warning_("assert", "plain", "assert x, 1"),
    # Calls of literals and displays.
    E("call", "int", "1(x)"),
    E("call", "str", "'a'(x)"),
    E("call", "bytes", "b'a'(x)"),
    E("call", "none", "None(x)"),
    E("call", "true", "True(x)"),
    E("call", "ellipsis", "...(x)"),
    E("call", "negative", "(-1)(x)"),
    E("call", "sum", "(1+1)(x)"),
    E("call", "not-constant", "(not 1)(x)"),
    E("call", "negative-tuple", "(1, -1)(x)"),
    E("call", "nested-tuple", "((1,),)(x)"),
    E("call", "starred-list", "[*x](y)"),
    E("call", "starred-tuple", "(*x,)(y)"),
    E("call", "unpacked-dict", "{**x}(y)"),
    E("call", "conditional", "(x if y else 1)(z)"),
    E("call", "walrus", "(x := 1)(y)"),
    E("call", "debug", "__debug__(x)"),
    E("call", "t-string-constant", "t'a'(x)", since=14),
    Warning_("call", "decorator-int", "@1\ndef g():\n    pass".replace("\\n", "\n")),
    Warning_("call", "decorator-list", "@[x]\ndef g():\n    pass".replace("\\n", "\n")),
    Warning_("call", "class-base-int", "class C(1):\n    pass".replace("\\n", "\n")),
    E("call", "star-argument-int", "f(*1)"),
    E("call", "tuple", "(x, 1)(y)"),
    E("call", "constant-tuple", "(1, 2)(x)"),
    E("call", "list", "[x](y)"),
    E("call", "set", "{x}(y)"),
    E("call", "dict", "{x: y}(z)"),
    E("call", "list-comprehension", "[x for x in y](z)"),
    E("call", "set-comprehension", "{x for x in y}(z)"),
    E("call", "dict-comprehension", "{x: x for x in y}(z)"),
    E("call", "generator", "(x for x in y)(z)"),
    E("call", "f-string", "f'{x}'(y)"),
    E("call", "f-string-constant", "f'a'(x)"),
    E("call", "t-string", "t'{x}'(y)", since=14),
    E("call", "keyword", "1(a=x)"),
    E("call", "lambda", "(lambda: 0)(x)"),
    E("call", "name", "f(x)"),
    # Subscripts of what cannot be subscripted.
    E("subscript", "int", "1[x]"),
    E("subscript", "float", "1.5[x]"),
    E("subscript", "complex", "1j[x]"),
    E("subscript", "none", "None[x]"),
    E("subscript", "true", "True[x]"),
    E("subscript", "ellipsis", "...[x]"),
    E("subscript", "set", "{x}[y]"),
    E("subscript", "set-comprehension", "{x for x in y}[0]"),
    E("subscript", "generator", "(x for x in y)[0]"),
    E("subscript", "lambda", "(lambda: 0)[0]"),
    E("subscript", "slice", "1[0:1]"),
    E("subscript", "negative", "(-1)[x]"),
    E("subscript", "not-constant", "(not 1)[x]"),
    E("subscript", "indexed-tuple", "(1,)[0][x]"),
    E("subscript", "bytes", "b'a'[x]"),
    E("subscript", "debug", "__debug__[x]"),
    E("subscript", "t-string", "t'{x}'[0]", since=14),
    E("subscript", "f-string", "f'{x}'[0]"),
    E("subscript", "generator-slice", "(x for x in y)[0:1]"),
    E("subscript", "list-comprehension", "[x for x in y][0]"),
    Warning_("subscript", "store", "{x}[0] = 1"),
    Warning_("subscript", "augmented", "{x}[0] += 1"),
    Warning_("subscript", "delete", "del {x}[0]"),
    E("subscript", "str", "'a'[0]"),
    E("subscript", "dict", "{x: y}[z]"),
    # Indices of a wrong type.
    E("index", "str-str", "'abc'['x']"),
    E("index", "bytes-str", "b'ab'['x']"),
    E("index", "constant-tuple-str", "(1, 2)['x']"),
    E("index", "tuple-str", "(x, 1)['a']"),
    E("index", "list-str", "[x]['a']"),
    E("index", "list-comprehension-str", "[x for x in y]['a']"),
    E("index", "f-string-str", "f'{x}'['a']"),
    E("index", "str-float", "'abc'[1.5]"),
    E("index", "str-negative-float", "'abc'[-1.5]"),
    E("index", "str-none", "'abc'[None]"),
    E("index", "str-tuple", "'abc'[1, 2]"),
    E("index", "str-list", "'abc'[[1]]"),
    E("index", "str-dict", "'abc'[{}]"),
    E("index", "str-lambda", "'abc'[lambda: 0]"),
    E("index", "str-f-string", "'abc'[f'{x}']"),
    E("index", "str-t-string", "'abc'[t'{x}']", since=14),
    E("index", "str-generator", "'abc'[(x for x in y)]"),
    E("index", "str-set-comprehension", "'abc'[{x for x in y}]"),
    E("index", "str-dict-comprehension", "'abc'[{x: y for x in y}]"),
    E("index", "str-list-comprehension", "'abc'[[x for x in y]]"),
    E("index", "str-conditional", "'abc'[x if y else 'a']"),
    E("index", "str-sum", "'abc'[1+0.5]"),
    E("index", "str-concatenated", "'abc'['a' 'b']"),
    E("index", "str-bytes", "'abc'[b'a']"),
    E("index", "str-complex", "'abc'[1j]"),
    E("index", "str-ellipsis", "'abc'[...]"),
    E("index", "str-empty-tuple", "'abc'[()]"),
    E("index", "str-not", "'abc'[not 1]"),
    E("index", "str-inverted", "'abc'[~1]"),
    E("index", "str-slice-of-str", "'abc'[x:'a']"),
    E("index", "t-string-str", "t'{x}'['a']", since=14),
    E("index", "tuple-none", "(1, 2)[None]"),
    E("index", "list-float", "[x][1.5]"),
    E("index", "f-string-float", "f'{x}'[1.5]"),
    E("index", "name-str", "x[1]['a']"),
    E("index", "str-int", "'abc'[0]"),
    E("index", "str-bool", "'abc'[True]"),
    E("index", "str-negative", "'abc'[-1]"),
    E("index", "str-slice", "'abc'[1:2]"),
    E("index", "str-name", "'abc'[x]"),
    E("index", "dict-str", "{1: 2}['a']"),
    Warning_("index", "store", "[x]['a'] = 1"),
    Warning_("index", "delete", "del 'abc'['x']"),
    Warning_("index", "augmented", "'abc'['x'] += 1"),
    # 3.13's `~` on a bool.
    E("invert", "true", "~True"),
    E("invert", "false", "~False"),
    E("invert", "parenthesized", "~(True)"),
    E("invert", "debug", "~__debug__"),
    E("invert", "not-constant", "~(not 0)"),
    E("invert", "indexed-tuple", "~(True,)[0]"),
    E("invert", "twice", "~~True"),
    E("invert", "in-sum", "~True + 1"),
    E("invert", "sum", "~(True + 0)"),
    E("invert", "compare", "~(1 == 1)"),
    E("invert", "bool-operator", "~(x and True)"),
    E("invert", "name", "~x"),
    E("invert", "int", "~1"),
    E("invert", "not", "not True"),
    # 3.15's relative import of a module `lazy` written apart from its dots.
    Warning_("import", "lazy-apart", "from . lazy import x"),
    Warning_("import", "lazy-apart-dots", "from .. . lazy import x"),
    Warning_("import", "lazy-ellipsis", "from ... lazy import *"),
    Warning_("import", "lazy-continuation", "from .\\\nlazy import x"),
    Warning_("import", "lazy-tab", "from .\tlazy import (x)"),
    Warning_("import", "lazy-adjacent", "from .lazy import x"),
    Warning_("import", "lazy-dotted", "from . lazy.b import x"),
    Warning_("import", "lazy-longer", "from . lazyx import x"),
    Warning_("import", "lazy-fullwidth", "from . \uff4c\uff41\uff5a\uff59 import x"),
    Warning_("import", "lazy-absolute", "from lazy import x"),
    # The unicode_escape codec, decoding the source before it is read.
    Warning_("codec", "unicode-escape-comment", "# \\d", header="# coding: unicode_escape"),
    Warning_("codec", "unicode-escape-octal", "# \\777", header="# coding: unicode_escape"),
    Warning_("codec", "unicode-escape-digit-8", "# \\8", header="# coding: unicode_escape"),
    Warning_("codec", "unicode-escape-octal-400", "# \\400", header="# coding: unicode_escape"),
    Warning_("codec", "unicode-escape-octal-377", "# \\377", header="# coding: unicode_escape"),
    Warning_("codec", "unicode-escape-string", "y = '\\\\d'", header="# coding: unicode_escape"),
    Warning_("codec", "unicode-escape-valid", "# \\x41\\n", header="# coding: unicode_escape"),
    Warning_("codec", "raw-unicode-escape-comment", "# \\d", header="# coding: raw_unicode_escape"),
    Warning_("codec", "latin-1", "y = '\\d'", header="# coding: latin-1"),
]


class Place:
    """One place a warning can stand: TEMPLATE with $W for a statement or $E for an expression
    (indented by four spaces per level), $S for a set display its own code object holds, from
    which minor release the target compiles it."""

    def __init__(self, group, key, template, since=12, future=False):
        self.group, self.key, self.template, self.since, self.future = group, key, template, since, future

    def name(self):
        return f"{self.group} {self.key}"


PLACES = [
    Place("block", "module", "$W"),
    Place("block", "function", "def f():\n    $W"),
    Place("block", "class", "class K:\n    $W"),
    Place("block", "async-function", "async def f():\n    $W"),
    Place("block", "if", "if x:\n    $W"),
    Place("block", "else", "if x:\n    pass\nelse:\n    $W"),
    Place("block", "while", "while x:\n    $W"),
    Place("block", "for", "for q in r:\n    $W"),
    Place("block", "for-else", "for q in r:\n    pass\nelse:\n    $W"),
    Place("block", "try", "try:\n    $W\nexcept E:\n    pass"),
    Place("block", "except", "try:\n    pass\nexcept E:\n    $W"),
    Place("block", "except-star", "try:\n    pass\nexcept* E:\n    $W"),
    Place("block", "try-else", "try:\n    pass\nexcept E:\n    pass\nelse:\n    $W"),
    Place("block", "finally", "try:\n    pass\nfinally:\n    $W"),
    Place("block", "with", "with x:\n    $W"),
    Place("block", "match-case", "match x:\n    case 1:\n        $W"),
    Place("block", "nested-function", "def f():\n    def g():\n        $W"),
    Place("own", "function", "def f():\n    $W\n    return $S"),
    Place("own", "function-after", "def f():\n    y = $S\n    $W"),
    Place("own", "class", "class K:\n    $S\n    $W"),
    Place("own", "class-before", "class K:\n    $W\n    $S"),
    Place("own", "class-nested-function", "class K:\n    $S\n    def f():\n        $W"),
    Place("own", "lambda", "y = lambda: ($S, $E)"),
    Place("own", "generator", "y = ($S for q in $E)"),
    Place("own", "generator-element", "y = (($S, $E) for q in r)"),
    Place("own", "class-base", "class K($E):\n    $S"),
    Place("own", "class-keyword", "class K(metaclass=$E):\n    $S"),
    Place("own", "class-decorator", "@($E)\nclass K:\n    $S"),
    Place("own", "decorator", "@($E)\ndef f():\n    return $S"),
    Place("own", "default", "def f(a=$E):\n    return $S"),
    Place("own", "keyword-default", "def f(*, a=$E):\n    return $S"),
    Place("own", "parameter-annotation", "def f(a: $E):\n    return $S"),
    Place("own", "return-annotation", "def f() -> $E:\n    return $S"),
    Place("own", "type-parameter-bound", "def f[T: ($E)]():\n    return $S"),
    Place("own", "type-alias", "type X = ($S, $E)"),
    Place("dead", "if-0", "if 0:\n    $W"),
    Place("dead", "if-false", "if False:\n    $W"),
    Place("dead", "while-0", "while 0:\n    $W"),
    Place("dead", "not-debug", "if not __debug__:\n    $W"),
    Place("dead", "else-of-true", "if 1:\n    pass\nelse:\n    $W"),
    Place("dead", "after-return", "def f():\n    return\n    $W"),
    Place("dead", "after-raise", "raise E\n$W"),
    Place("dead", "after-break", "for q in r:\n    break\n    $W"),
    Place("dead", "if-0-function", "if 0:\n    def f():\n        $W"),
    Place("dead", "and-0", "y = 0 and ($E)"),
    Place("dead", "or-1", "y = 1 or ($E)"),
    Place("dead", "if-expression-0", "y = z if 0 else ($E)"),
    Place("dead", "assert-false-message", "assert 0, ($E)"),
    Place("expression", "assignment", "y = $E"),
    Place("expression", "augmented", "y += $E"),
    Place("expression", "walrus", "(y := $E)"),
    Place("expression", "call-argument", "f($E)"),
    Place("expression", "call-keyword", "f(a=$E)"),
    Place("expression", "subscript", "z[$E]"),
    Place("expression", "conditional", "y = ($E) if x else z"),
    Place("expression", "assert-test", "assert ($E)"),
    Place("expression", "assert-message", "assert x, ($E)"),
    Place("expression", "return", "def f():\n    return $E"),
    Place("expression", "yield", "def f():\n    yield $E"),
    Place("expression", "await", "async def f():\n    await ($E)"),
    Place("expression", "lambda", "y = lambda: ($E)"),
    Place("expression", "lambda-default", "y = lambda a=($E): 0"),
    Place("expression", "list-comprehension", "y = [($E) for q in r]"),
    Place("expression", "comprehension-condition", "y = [q for q in r if ($E)]"),
    Place("expression", "comprehension-iterable", "y = [q for q in ($E)]"),
    Place("expression", "comprehension-inner-iterable", "y = [q for q in r for p in ($E)]"),
    Place("expression", "generator", "y = (($E) for q in r)"),
    Place("expression", "generator-iterable", "y = (q for q in ($E))"),
    Place("expression", "dict-comprehension", "y = {q: ($E) for q in r}"),
    Place("expression", "f-string-field", 'y = f"{($E)}"'),
    Place("expression", "f-string-spec-field", 'y = f"{x:{($E)}}"'),
    Place("expression", "t-string-field", 'y = t"{($E)}"', since=14),
    Place("expression", "match-subject", "match ($E):\n    case _:\n        pass"),
    Place("expression", "match-guard", "match x:\n    case _ if ($E):\n        pass"),
    Place("expression", "with-item", "with ($E):\n    pass"),
    Place("expression", "for-iterable", "for q in ($E):\n    pass"),
    Place("expression", "delete-subscript", "del z[$E]"),
    Place("expression", "raise", "raise ($E)"),
    Place("expression", "starred", "y = [*($E)]"),
    Place("annotation", "module", "x: $E"),
    Place("annotation", "module-value", "x: $E = 1"),
    Place("annotation", "module-attribute-target", "x.y: $E"),
    Place("annotation", "class", "class K:\n    x: $E"),
    Place("annotation", "local", "def f():\n    x: $E = 1"),
    Place("annotation", "local-no-value", "def f():\n    x: $E"),
    Place("annotation", "parameter", "def f(a: $E):\n    pass"),
    Place("annotation", "return", "def f() -> $E:\n    pass"),
    Place("annotation", "lambda-in-local", "def f():\n    x: (lambda: ($E)) = 1"),
    Place("annotation", "module-future", "x: $E", future=True),
    Place("annotation", "class-future", "class K:\n    x: $E", future=True),
    Place("annotation", "parameter-future", "def f(a: $E):\n    pass", future=True),
    Place("annotation", "return-future", "def f() -> $E:\n    pass", future=True),
    Place("generic", "type-alias", "type X = $E"),
    Place("generic", "type-parameter-bound", "def f[T: ($E)]():\n    pass"),
    Place("generic", "type-parameter-default", "def f[T = ($E)]():\n    pass", since=13),
    Place("generic", "class-type-parameter-bound", "class K[T: ($E)]:\n    pass"),
    Place("generic", "generic-class-base", "class K[T]($E):\n    pass"),
]

# Witnesses before or after a place: two code objects holding the set, and forms the warning must
# leave alone (their bytes are compared all the same).
WITNESSES = {
    "classes": "class A: $S\nclass B: $S",
    "functions": "def wa():\n    return $S\ndef wb():\n    return $S",
    "once": "class A: $S\ny = 'IGNORECASE'",
    "qualname": "class ChainMap:\n    class clear:\n        pass",
    "dropped-qualname": "if 0:\n    class ChainMap:\n        class copy:\n            pass\ny = 'ChainMap.copy'",
    "name-tuple": "t = ('IGNORECASE', 'MULTILINE')\ndef wa(IGNORECASE, MULTILINE):\n    pass",
    "string-name": "y = 'IGNORECASE'\nIGNORECASE = 1\nz = 'IGNORECASE.c'",
}
OWN_WITNESS = "class B: $S"
FUTURE = "from __future__ import annotations"
# The warnings each place is probed with besides the module place's every warning: the first
# warning of each stage (tokenizer, number, finally, compiler kinds, 3.13's inversion).
PLACE_WARNINGS = ["escape str", "escape f-string-spec", "number decimal-if", "finally return", "compare is-int",
                  "assert tuple", "call int", "call generator", "subscript int", "subscript lambda", "index str-str",
                  "invert true", "import lazy-apart"]
# The places every witness is probed at (elsewhere, the classes alone).
EVERY_WITNESS = {"block module", "block function", "block class", "dead if-0", "annotation module"}


def indent_into(template, slot, text):
    """TEMPLATE with each line holding SLOT replaced by TEXT, indented as the slot is."""
    out = []
    for line in template.split("\n"):
        at = line.find(slot)
        if at < 0:
            out.append(line)
            continue
        pad = line[:at]
        block = text.replace("\n", "\n" + " " * len(pad)) if pad.strip() == "" else text
        out.append(line[:at] + block + line[at + len(slot):])
    return "\n".join(out)


class Probe:
    def __init__(self, warning, place, witness, position):
        self.warning, self.place, self.witness, self.position = warning, place, witness, position
        body = place.template
        if "$W" in body:
            body = indent_into(body, "$W", warning.stmt)
        body = body.replace("$E", warning.expr or "").replace("$S", SET)
        self.body = body
        if position == "own":
            parts = [body, OWN_WITNESS.replace("$S", SET)]
        else:
            sets = WITNESSES[witness].replace("$S", SET)
            parts = [sets, body] if position == "before" else [body, sets]
        head = ([warning.header] if warning.header else []) + ([FUTURE] if place.future else [])
        self.source = "\n".join(head + parts) + "\n"

    def key(self):
        return "/".join([self.warning.group, self.warning.key, self.place.group, self.place.key, self.witness,
                         self.position])


def fits(warning, place, minor):
    if not (warning.since <= minor <= warning.until and place.since <= minor):
        return False
    if warning.header and place.name() != "block module":
        return False
    return ("$E" in place.template and warning.expr is not None) or "$W" in place.template


def probes_of(warning, place, version):
    minor = int(version.split(".")[1])
    if not fits(warning, place, minor):
        return []
    if "$S" in place.template:
        return [Probe(warning, place, "classes", "own")]
    witnesses = list(WITNESSES) if place.name() in EVERY_WITNESS else ["classes"]
    if minor == 12:
        # 3.12.1's stream differs from the target's elsewhere: only the number of sets is judged.
        witnesses = [w for w in witnesses if w in ("classes", "functions")]
    return [Probe(warning, place, w, p) for w in witnesses for p in ("before", "after")]


def all_probes(version, warnings, places):
    chosen = [w for w in warnings]
    out = []
    for place in places:
        for warning in chosen:
            if place.name() != "block module" and warning.name() not in PLACE_WARNINGS:
                continue
            out += probes_of(warning, place, version)
    return out


def warns(version, work, names, sources):
    command = interpreters()[version]["command"]
    data = b"".join(b"%d %d\n" % (len(n.encode()), len(s)) + n.encode() + s for n, s in zip(names, sources))
    out = subprocess.run(command + ["-I", WARNS], input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True,
                         cwd=work).stdout
    return out.decode().split()


def run_target(version, probes, tulo):
    work = tempfile.mkdtemp(prefix=f"warning-places-{version}-")
    names = [f"p{i:05d}.py" for i in range(len(probes))]
    sources = [probe.source.encode("latin-1" if probe.warning.header == "# coding: latin-1" else "utf-8")
               for probe in probes]
    ours = tulo_streams(tulo, version, work, names, sources)
    theirs = fresh_streams(version, names, sources, cwd=work)
    warned = warns(version, work, names, sources)
    shutil.rmtree(work)
    pairs, slots = [], []
    for i, probe in enumerate(probes):
        if probe.witness in ("classes", "functions"):
            for side, stream in (("cpython", theirs[i]), ("tulo", ours[i])):
                if stream is not None:
                    slots.append((i, side))
                    pairs.append((MEMBER, stream))
    words = dict(zip(slots, set_objects(version, pairs)))
    results = {}
    for i, probe in enumerate(probes):
        cp, tu = theirs[i], ours[i]
        r = {"source": probe.source, "warns": warned[i], "cpython": words.get((i, "cpython")),
             "tulo": words.get((i, "tulo"))}
        if cp is None or tu is None:
            r["outcome"] = "both-refuse" if cp is None and tu is None else (
                "cpython-refuses" if cp is None else "tulo-refuses")
        elif cp == tu:
            r["outcome"] = "same"
        elif version == "3.12" and r["cpython"] == r["tulo"] and probe.witness in ("classes", "functions"):
            r["outcome"] = "same-sets"
        else:
            r["outcome"] = "differs"
        results[probe.key()] = r
    return results


GOOD = ("same", "same-sets", "both-refuse")


def verdict(results, warning, place):
    """CPython's verdict for a warning in a place, from the probes with classes as witnesses."""
    stem = f"{warning.group}/{warning.key}/{place.group}/{place.key}/classes/"
    own = results.get(stem + "own")
    if own is not None:
        if own["warns"] == "refused":
            return "refused"
        if own["warns"] == "quiet":
            return "none"
        return "own" if own["cpython"] == "separate" else "before-own"
    before, after = results.get(stem + "before"), results.get(stem + "after")
    if before is None:
        return "-"
    if before["warns"] == "refused":
        return "refused"
    if before["warns"] == "quiet":
        return "none"
    if before["cpython"] == "separate":
        return "start"
    return "codegen" if after["cpython"] == "separate" else "late"


def print_table(all_results, versions, rows, title):
    print(f"\n## {title}\n")
    print("| " + title.split()[0] + " | " + " | ".join(f"{v}: CPython | {v}: tulo" for v in versions) + " |")
    print("|" + "---|" * (1 + 2 * len(versions)))
    for label, warning, place in rows:
        cells = []
        for v in versions:
            results = all_results[v]
            stem = f"{warning.group}/{warning.key}/{place.group}/{place.key}/"
            mine = [r for k, r in results.items() if k.startswith(stem)]
            if not mine:
                cells += ["-", "-"]
                continue
            cells.append(verdict(results, warning, place))
            cells.append(f"{sum(r['outcome'] in GOOD for r in mine)}/{len(mine)}")
        print(f"| {label} | " + " | ".join(cells) + " |")


def summary(all_results, versions):
    for v in versions:
        counts = {}
        for r in all_results[v].values():
            counts[r["outcome"]] = counts.get(r["outcome"], 0) + 1
        print(f"{v}: {len(all_results[v])} probes: " + ", ".join(f"{k} {n}" for k, n in sorted(counts.items())))


FIXTURE_HEADER = """\
# Where the first compile-time warning comes, as a fresh process of each target shows it
# (tools/intern_tables/warning_places.py --fixture), for every warning at module level and the
# first warning of each stage in every place. Each record: the warning and the place, per
# target the verdict, and the probe's first lines (a coding declaration, the future import)
# and body. A test puts the witnesses before and after the body as the tool does: two class
# bodies A and B holding {'IGNORECASE', 'c.', 'd.'} (or, for a place whose own code object
# holds that set, the body and then class B alone). Verdicts:
#   none        no warning
#   start       before any code object is built (decoding, the parser, a pass before code
#               generation)
#   codegen     while the code generator runs: A and B are built after it where they follow
#               the body, before it where they precede it
#   late        while the code generator runs, after A and B wherever they stand
#   own         the place's own code object is built after it (or it comes at the start)
#   before-own  the code generator warns after the place's own code object is built
"""
# The warnings probed in every place for the fixture (all of them are at module level).
FIXTURE_PLACE_WARNINGS = ["escape str", "finally return", "compare is-int", "call generator", "invert true",
                          "import lazy-apart"]


def write_fixture(path, all_results, versions):
    module = next(p for p in PLACES if p.name() == "block module")
    rows = [(w, module) for w in WARNINGS] + [(w, p) for p in PLACES if p is not module for w in WARNINGS
                                               if w.name() in FIXTURE_PLACE_WARNINGS]
    with open(path, "w", encoding="utf-8") as f:
        f.write(FIXTURE_HEADER)
        for warning, place in rows:
            words = []
            for v in versions:
                word = verdict(all_results[v], warning, place)
                if word not in ("-", "refused"):
                    words.append(f"{v}={word}")
            if not words:
                continue
            probe = Probe(warning, place, "classes", "own" if "$S" in place.template else "after")
            head = "\n".join(([warning.header] if warning.header else []) + ([FUTURE] if place.future else []))
            body = probe.body
            f.write(f"\nprobe {warning.group}/{warning.key} {place.group}/{place.key}\nverdicts {' '.join(words)}\n")
            if head:
                f.write(f"head {len(head.encode())}\n{head}\n")
            f.write(f"body {len(body.encode())}\n{body}\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tulo", default=os.path.join(ROOT, "build", "release", "tulo"))
    ap.add_argument("--versions", default=",".join(TARGETS))
    ap.add_argument("--only", default=None, help="warnings and places whose names match this regular expression")
    ap.add_argument("--json", default=None)
    ap.add_argument("--failures", action="store_true")
    ap.add_argument("--fixture", default=None, metavar="FILE", help="also write the detection fixture")
    ap.add_argument("-j", type=int, default=4)
    args = ap.parse_args()
    versions = args.versions.split(",")
    pick = (lambda s: re.search(args.only, s)) if args.only else (lambda s: True)
    warnings = [w for w in WARNINGS if pick(w.name()) or any(pick(p.name()) for p in PLACES)]
    places = [p for p in PLACES if pick(p.name()) or any(pick(w.name()) for w in WARNINGS)]
    tulo = os.path.abspath(args.tulo)
    with concurrent.futures.ThreadPoolExecutor(args.j) as pool:
        jobs = {v: pool.submit(run_target, v, all_probes(v, warnings, places), tulo) for v in versions}
        all_results = {v: job.result() for v, job in jobs.items()}
    module = next(p for p in PLACES if p.name() == "block module")
    warning_rows = [(w.name(), w, module) for w in warnings if module in places]
    first = {w.name(): w for w in WARNINGS}
    place_rows = [(f"{p.name()} ({w})", first[w], p) for p in places if p is not module
                  for w in PLACE_WARNINGS if first[w] in warnings]
    print_table(all_results, versions, warning_rows, "warning at module level")
    print_table(all_results, versions, place_rows, "place (warning)")
    print()
    summary(all_results, versions)
    if args.failures:
        for v in versions:
            for k, r in all_results[v].items():
                if r["outcome"] not in GOOD:
                    print(f"\n{v} {k}: {r['outcome']} (warns {r['warns']}, CPython {r['cpython']}, tulo {r['tulo']})\n"
                          f"{r['source']}", end="")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(all_results, f, indent=1, ensure_ascii=False)
    if args.fixture:
        write_fixture(args.fixture, all_results, [v for v in versions if v != "3.12"])


if __name__ == "__main__":
    sys.exit(main())
