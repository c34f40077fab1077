#!/usr/bin/env python3
"""Self-test of the shape detectors (inside.py, SHAPES) that tell the listed release-note changes
apart: each source snippet must show the shapes it names and must not show those it rules out.

    test_shapes.py [--agree] [--judge [--tulo build/release/tulo]] [-v]

Each snippet is detected inside Debian's build of every version it lists (3.13 stands for the
3.12 fixes, whose shapes the 3.12 judge finds there; t-strings need 3.14), as the judge does.
--agree also asks the oracle (`oracle VERSION agree`) whether the target's two builds differ on
the snippets that say so, and checks that they do (or do not): that the shape is where the
builds part, and only there. --judge also judges the programs of JUDGED with the release
judge, both builds run on each (tulo compiles them; about a minute): each must get its verdict,
with the reasons it names. Exit status 0 when every check holds.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import releases  # noqa: E402
TARGET_PYTHON = releases.TARGET_PYTHON

L31 = ", ".join(str(i) for i in range(31))
L30 = ", ".join(str(i) for i in range(30))
T, F, S = "3.14 3.15", "3.13 3.14 3.15", "3.14"  # where t-strings parse; everywhere; 3.14 only


def DEEP(n):  # noqa: N802 - a source fragment, as the constants beside it
    """`[...[x for x in ()]...]`, n deep, and the line's end."""
    return "[" * n + "x" + " for x in ()]" * n + "\n"


def LOOPS(n, body):  # noqa: N802
    """`body` in n nested `for` loops."""
    return "".join(" " * i + "for a in b:\n" for i in range(n)) + " " * n + body + "\n"


# (name, versions, source, shapes it must show, shapes it must not show, do the builds differ
# on 3.14/3.15: {version: bool} or None where not checked). A shape where the builds agree is
# harmless (3.15's two builds both fold a long display a comprehension iterates).
CASES = [
    # a 31+-item constant display under for/in
    ("for over a 31-list", F, f"for x in [{L31}]: pass\n", ["long-constant-display"], [],
     {"3.14": True, "3.15": True}),
    ("for over a 30-list", F, f"for x in [{L30}]: pass\n", [], ["long-constant-display"],
     {"3.14": False, "3.15": False}),
    ("in a 31-set", F, f"y = 1 in {{{L31}}}\n", ["long-constant-display"], [], {"3.14": True, "3.15": True}),
    ("not in a 31-list", F, f"y = 1 not in [{L31}]\n", ["long-constant-display"], [], {"3.14": True, "3.15": True}),
    ("comprehension over a 31-list", F, f"y = [x for x in [{L31}]]\n", ["long-constant-display"], [],
     {"3.14": True, "3.15": False}),
    ("for over a 31-tuple", F, f"for x in ({L31}): pass\n", ["long-constant-display"], [],
     {"3.14": True, "3.15": True}),
    ("comprehension over a 31-tuple", F, f"y = [x for x in ({L31})]\n", ["long-constant-display"], [],
     {"3.14": True, "3.15": False}),
    ("in a 31-tuple", F, f"y = 1 in ({L31})\n", [], ["long-constant-display"], {"3.14": False, "3.15": False}),
    # `yield from` starts with GET_ITER on 3.15 (not 3.14): its long displays fold there alone
    ("yield from a 31-list", F, f"def g():\n    yield from [{L31}]\n", [], [], {"3.14": False, "3.15": True}),
    ("yield from a 31-list (3.15)", "3.15", f"def g():\n    yield from [{L31}]\n", ["long-constant-display"], [],
     None),
    ("yield from a 31-list (3.14)", "3.14", f"def g():\n    yield from [{L31}]\n", [], ["long-constant-display"],
     None),
    ("yield from a 31-tuple of strings in a lambda", "3.15",
     "f = lambda: (yield from (" + ", ".join(repr(str(i)) for i in range(31)) + "))\n", ["long-constant-display"],
     [], {"3.15": True}),
    ("yield from a 31-set, nested", "3.15", f"def g():\n    x = yield from (yield from {{{L31}}})\n",
     ["long-constant-display"], [], {"3.15": True}),
    ("a 31-list starred in a generator expression", "3.15", f"g = (*[{L31}] for x in y)\n",
     ["long-constant-display"], [], {"3.15": True}),
    ("a 31-set starred in a generator expression in a function", "3.15",
     f"def f(y):\n    return (*{{{L31}}} for x in y)\n", ["long-constant-display"], [], {"3.15": True}),
    ("a 31-list starred in a list or set comprehension", "3.15",
     f"a = [*[{L31}] for x in y]\nb = {{*({L31}) for x in y}}\n", [], ["long-constant-display"], {"3.15": False}),
    ("a 30-list starred in a generator expression", "3.15", f"g = (*[{L30}] for x in y)\n", [],
     ["long-constant-display"], {"3.15": False}),
    ("yield from a 30-list", F, f"def g():\n    yield from [{L30}]\n", [], ["long-constant-display"],
     {"3.14": False, "3.15": False}),
    ("yield from a 31-list of lists", F, "def g():\n    yield from [" + ", ".join(f"[{i}]" for i in range(31)) + "]\n",
     [], ["long-constant-display"], {"3.14": False, "3.15": False}),
    # the same display anywhere else is built as it was: no GET_ITER or CONTAINS_OP follows it
    ("31-list unpacked into a display or a call", F,
     f"x = [*[{L31}]]\ny = {{*[{L31}]}}\nz = (*[{L31}],)\nf(*[{L31}])\nf(*{{{L31}}})\n", [],
     ["long-constant-display"], {"3.14": False, "3.15": False}),
    ("31-dict unpacked", F, "x = {**{" + ", ".join(f"{i}: {i}" for i in range(31)) + "}}\n"
     "f(**{" + ", ".join(f"'k{i}': {i}" for i in range(31)) + "})\n", [], ["long-constant-display"],
     {"3.14": False, "3.15": False}),
    ("31-list unpacked in a for iterable", F, f"for x in [*[{L31}]]: pass\nfor x in (0, *[{L31}]): pass\n", [],
     ["long-constant-display"], {"3.14": False, "3.15": False}),
    ("31-list under iter, async for, await, with, match", F,
     f"i = iter([{L31}])\nasync def h():\n    async for x in [{L31}]: pass\n    await [{L31}]\n"
     f"with [{L31}]: pass\nmatch [{L31}]:\n    case _: pass\na, *b = [{L31}]\n", [], ["long-constant-display"],
     {"3.14": False, "3.15": False}),
    ("async comprehension over a 31-list", F, f"async def h():\n    return [x async for x in [{L31}]]\n", [],
     ["long-constant-display"], {"3.14": False, "3.15": False}),
    ("async comprehension, then a comprehension over a 31-list", F,
     f"async def h():\n    return [x async for x in y for z in [{L31}]]\n", ["long-constant-display"], [],
     {"3.14": True, "3.15": True}),
    ("31-list in dead code", F, f"def g():\n    return\n    yield from [{L31}]\n    for x in [{L31}]: pass\n",
     [], [], {"3.14": False, "3.15": False}),
    ("31-list with a name", F, f"for x in [{L31}, z]: pass\n", [], ["long-constant-display"],
     {"3.14": False, "3.15": False}),
    ("31-list assigned", F, f"x = [{L31}]\n", [], ["long-constant-display"], {"3.14": False, "3.15": False}),
    ("31-list of negative numbers and tuples", F, "for x in [" + ", ".join(f"-{i}" for i in range(30)) + ", (1, 2)]: pass\n",
     ["long-constant-display"], [], {"3.14": True, "3.15": True}),
    # a t-string field with trailing blanks
    ("t-string field with a trailing blank", T, 'x = 1\ny = t"{x }"\n', ["tstring-trailing-blank"], [],
     {"3.14": True, "3.15": True}),
    ("t-string debug field with a blank before =", T, 'x = 1\ny = t"{x =}"\n', ["tstring-trailing-blank"], [],
     {"3.14": True, "3.15": True}),
    ("t-string field with a tab before the spec", T, 'x = 1\ny = t"{x\t:>3}"\n', ["tstring-trailing-blank"], [],
     {"3.14": True, "3.15": True}),
    ("t-string debug field with a conversion", T, 'x = 1\ny = t"{x =!r}"\n', ["tstring-trailing-blank"], [],
     {"3.14": True, "3.15": True}),
    ("t-string debug field ended by a line continuation", T, 'x = 1\ny = t"{x =\\\n}"\n',
     ["tstring-trailing-blank"], [], {"3.14": True, "3.15": True}),
    ("t-string debug field with a blank after =", T, 'x = 1\ny = t"{x= }"\n', [], ["tstring-trailing-blank"],
     {"3.14": False, "3.15": False}),
    ("t-string field without blanks", T, 'x = 1\ny = t"{x}{x!r:>3}"\n', [], ["tstring-trailing-blank"],
     {"3.14": False, "3.15": False}),
    ("f-string field with a trailing blank", T, 'x = 1\ny = f"{x }"\n', [], ["tstring-trailing-blank"],
     {"3.14": False, "3.15": False}),
    ("t-string field holding an f-string, then a newline", T, 'x = 1\ny = t"""{\n    f"{x!a:}"\n}"""\n',
     ["tstring-trailing-blank"], [], {"3.14": True, "3.15": True}),
    ("t-string field holding an f-string", T, 'x = 1\ny = t"""{f"{x!a:}"}"""\n', [], ["tstring-trailing-blank"],
     {"3.14": False, "3.15": False}),
    ("t-string field with a trailing comment", T, 'x = 1\ny = t"""{x # c\n}"""\n', ["tstring-trailing-blank"], [], None),
    # a `+` in a pattern
    ("unary + in a value pattern", "3.15", "match x:\n    case +1:\n        pass\n", ["pattern-unary-plus"], [],
     {"3.15": True}),
    ("unary + in a mapping key", "3.15", "match x:\n    case {+1: y}:\n        pass\n", ["pattern-unary-plus"], [],
     None),
    ("unary - and complex in patterns", F, "match x:\n    case -1 | 1+2j | -1-2j:\n        pass\n", [],
     ["pattern-unary-plus"], {"3.14": False, "3.15": False}),
    ("unary + outside a pattern", F, "match +x:\n    case 1:\n        y = +x\n", [], ["pattern-unary-plus"],
     {"3.14": False, "3.15": False}),
    # a field's text rebuilt without its comments, holding an escaped quote
    ("debug field with an escaped quote and a comment", F, 'y = f"""{"\\"" # c\n=}"""\n', ["debug-comment-escape"], [],
     {"3.14": True, "3.15": True}),
    ("debug field with a comment before a string holding an escaped quote and #", F,
     'y = f"""{(1,  # c\n "\\"#")=}"""\n', ["debug-comment-escape"], [], {"3.14": True, "3.15": True}),
    ("debug field with a comment and an escape that is no quote", F, 'y = f"""{"\\n" # c\n=}"""\n', [], [],
     {"3.14": False, "3.15": False}),
    ("debug field with an escaped quote and no comment", F, 'y = f"""{"\\"" =}"""\n', [], ["debug-comment-escape"],
     {"3.14": False, "3.15": False}),
    ("f-string field with an escaped quote and a comment, not debug", F, 'y = f"""{"\\"" # c\n}"""\n', [],
     ["debug-comment-escape"], {"3.14": False, "3.15": False}),
    ("t-string field with a comment before a string holding an escaped quote and #", T,
     'y = t"""{(1,  # c\n "\\"#")}"""\n', ["debug-comment-escape"], ["tstring-trailing-blank"],
     {"3.14": True, "3.15": True}),
    # a `!=` debug field with a spec
    ("!= debug field with a spec", F, 'a = b = 1\ny = f"{a!=b=:>5}"\n', ["debug-noteq-spec", "debug-noteq"], [],
     {"3.14": True, "3.15": True}),
    ("!= debug field without a spec", F, 'a = b = 1\ny = f"{a!=b=}"\n', ["debug-noteq"], ["debug-noteq-spec"],
     {"3.14": False, "3.15": False}),
    ("!= debug field with a conversion and spec", F, 'a = b = 1\ny = f"{a!=b=!r:>5}"\n', ["debug-noteq"],
     ["debug-noteq-spec"], None),
    ("!= in brackets of a debug field", F, 'a = b = 1\ny = f"{(a!=b)=:>5}"\n', [], ["debug-noteq-spec", "debug-noteq"],
     {"3.14": False, "3.15": False}),
    ("!= in a field that is not debug", F, 'a = b = 1\ny = f"{a!=b:>5}"\n', [], ["debug-noteq-spec", "debug-noteq"],
     {"3.14": False, "3.15": False}),
    ("!= debug field of a t-string with a spec", T, 'a = b = 1\ny = t"{a!=b=:>5}"\n', ["debug-noteq-spec"],
     ["debug-noteq"], None),
    ("!= in a t-string field with a spec", T, 'a = b = 1\ny = t"{a!=b:>5}"\n', ["debug-noteq-spec"], [],
     {"3.14": True, "3.15": True}),
    ("!= in a t-string field without a spec", T, 'a = b = 1\ny = t"{a!=b}{a!=b!r:>5}"\n', [], ["debug-noteq-spec"],
     {"3.14": False, "3.15": False}),
    ("t-string debug field in an implicit concatenation, in a method", T,
     'class C:\n    def f(self):\n        while t"""{1}\n""" t\'{1 =!s: s}\': pass\n', ["tstring-trailing-blank"], [],
     {"3.14": True, "3.15": True}),
    # the forms of generated programs: a spec holding a field, a comment holding braces, `=` on
    # a line of its own; and beside them 3.15's `{**m for ...}` in a class body (a dict
    # comprehension with no value, which the class-body detectors must take)
    ("t-string debug field whose spec holds a field with a conversion", T, 'x = a = 1\ny = t"{x =:s{a!r} }"\n',
     ["tstring-trailing-blank"], [], {"3.14": True, "3.15": True}),
    ("t-string field on lines of its own, a comment holding braces, then a conversion", T,
     'x = 1\ny = t"""{\n    x  # note {x}\n!r}"""\n', ["tstring-trailing-blank"], [], {"3.14": True, "3.15": True}),
    ("t-string debug field whose = is on the next line", T, 'x = 1\ny = t"""{\n    x\n=}"""\n',
     ["tstring-trailing-blank"], [], {"3.14": True, "3.15": True}),
    ("a class's dict comprehension unpacking mappings, then a t-string's trailing blank", "3.15",
     'class C:\n    d = {**m for m in ms}\n    e = [{**m for m in n} for n in ms]\nx = 1\ny = t"{x }"\n',
     ["tstring-trailing-blank"], [], {"3.15": True}),
    # a field nested in a t-string field's spec keeps no expression text: its texts are an
    # f-string field's (a debug one's text differs as an f-string's does)
    ("fields nested in a t-string field's spec", T,
     'x = a = b = 1\ny = t"{x:{a }}{x!r:{a!=b:>2}}"\nz = t"""{x:{(1,  # c\n "\\"#")}}"""\n', [],
     ["tstring-trailing-blank", "debug-comment-escape", "debug-noteq-spec"], {"3.14": False, "3.15": False}),
    ("!= debug field nested in a t-string field's spec", T, 'a = b = x = 1\ny = t"{x:{a!=b=:>5}}"\n',
     ["debug-noteq-spec"], ["tstring-trailing-blank"], {"3.14": True, "3.15": True}),
    # nested right after a spec's literal text, a `!=` debug field's text is whole in both builds,
    # but at the start of a debug field's spec
    ("!= debug fields nested after a spec's text", T,
     'a = b = x = y = 1\nz = f"{x:s{a!=b=:>2}}{x!r: {a!=b=:>2}}"\nw = t"{x=:{y}s{a!=b=:>2}}"\n', [],
     ["debug-noteq-spec"], {"3.14": False, "3.15": False}),
    ("!= debug field nested after the text at the start of a debug field's spec", F,
     'a = b = x = 1\nz = f"{x=:s{a!=b=:>2}}"\n', ["debug-noteq-spec"], [], {"3.14": True, "3.15": True}),
    # wasm32's 32-bit sizes (not a release-note change: the 64-bit build decides)
    ("repetition past 2**31-1", F, 'x = "" * 2147483648\ny = (1,) * -4294967296 * 0\n', ["wasm32-size"], [],
     {"3.14": True, "3.15": True}),
    ("repetition by a folded count past 2**31-1", F, 'x = (1 << 31) * ""\ny = (2147483648 if 1 else w) * ()\n',
     ["wasm32-size"], [], {"3.14": True, "3.15": True}),
    ("repetition by a folded power or quotient past 2**31-1", F, 'x = 10 ** 10 * ""\ny = (2 ** 40 // 3) * b""\n',
     ["wasm32-size"], [], {"3.14": True, "3.15": True}),
    ("repetition within 2**31-1", F, 'x = "" * 2147483647\n', [], ["wasm32-size"], {"3.14": False, "3.15": False}),
    ("power of a complex constant by infinity", F, 'x = 1.5j ** 1e400\n', ["libm-pow"], [],
     {"3.14": True, "3.15": True}),
    ("power of integer constants", F, 'x = 2 ** 10\n', [], ["libm-pow"], {"3.14": False, "3.15": False}),
    # the 3.12.9/3.12.10 fixes (detected in 3.13, as the 3.12 judge does)
    ("debug text with an escape", F, "y = f\"{'\\n'=}\"\n", ["debug-escape"], [], None),
    ("debug text with an escape in a string the tokenize module fails on", F,
     'c = f"""{(lambda e: int)}{f"""\\101\\n\n""" =!r:,+>10}{a:e.2f}"""\n', ["debug-escape"], [], None),
    ("raw debug text with a backslash", F, "y = rf\"{'\\n'=}\"\n", [], ["debug-escape"], None),
    ("debug field without a backslash", F, 'x = 1\ny = f"{x=}"\n', [], ["debug-escape", "debug-noteq"], None),
    ("__classdict__ as a type parameter", F, "def f[__classdict__](): pass\nclass C[T, *__classdict__]: pass\n",
     ["classdict-type-param"], [], None),
    ("other type parameters", F, "def f[T, *Ts, **P](): pass\n__classdict__ = 1\n", [], ["classdict-type-param"], None),
    ("barry_as_FLUFL imported", F, "from __future__ import barry_as_FLUFL\ny = 1 <> 2\n", ["barry"], [], None),
    ("barry_as_FLUFL imported in another form", F,
     "from __\uff46uture__ import \U0001d41barry_as_FLUFL\ny = 1 <> 2\n", ["barry"], [], None),
    ("barry_as_FLUFL only named", F, "# from __future__ import barry_as_FLUFL\ny = 'barry_as_FLUFL'\n", [], ["barry"],
     None),
    # the 3.14.3/3.14.4 changes and 3.14.8's depth limit
    ("class-scope comprehension naming __classdict__", S, "class C:\n    x = [__classdict__ for _ in ()]\n",
     ["classdict-comprehension"], [], None),
    ("class-scope comprehension", S, "class C:\n    x = [y for y in ()]\n", [], ["classdict-comprehension"], None),
    ("class-scope comprehension naming a __classdict__ a function around holds in a cell", S,
     "def f():\n    __classdict__ = 1\n    k = lambda: __classdict__\n    class C:\n        x = [__classdict__ for q in r]\n",
     ["classdict-comprehension"], [], {"3.14": True}),
    ("class-scope comprehension naming __classdict__ in an annotation never compiled", S,
     "class C:\n    a[0]: [__classdict__ for __classdict__ in b] = 1\n    (c): {__classdict__ for _ in b}\n", [],
     ["classdict-comprehension"], {"3.14": False}),
    # 3.14.6's __classdict__ cell (gh-149805)
    ("a class binding __classdict__ beside an annotation", S, "class C:\n    __classdict__ = 1\n    x: 0\n",
     ["classdict-annotation"], [], {"3.14": True}),
    ("a class annotating __classdict__", S, "class C:\n    __classdict__: 0\n", ["classdict-annotation"], [],
     {"3.14": True}),
    ("a class whose comprehension's target binds __classdict__ beside an annotation", S,
     "class C:\n    z = [(lambda: __classdict__) for __classdict__ in r]\n    x: 0\n", ["classdict-annotation"], [],
     {"3.14": True}),
    ("a class whose comprehension reads __classdict__ beside an annotation", S,
     "class C:\n    z = [__classdict__ for q in r]\n    x: 0\n", [], ["classdict-annotation"], None),
    # 3.14.6's cells of closures in class-scope comprehensions (gh-150700)
    ("a lambda in a class-scope comprehension reading __class__ beside a comprehension binding it", S,
     "class C:\n    z = [(lambda: __class__) for q in r]\n    x = [(lambda: __class__) for __class__ in r]\n",
     ["class-cell-closure"],
     [], {"3.14": True}),
    ("a generator expression in a nested class-scope comprehension calling super", S,
     "class C:\n    z = [[(super() for p in r) for q in r] for s in r]\n", ["class-cell-closure"], [], None),
    ("a lambda in a class-scope comprehension reading another name", S, "class C:\n    z = [(lambda: q) for q in r]\n",
     [], ["class-cell-closure"], None),
    ("a lambda in a class-scope comprehension reading the __class__ the comprehension binds", S,
     "class C:\n    z = [(lambda: __class__) for __class__ in r]\n", [], ["class-cell-closure"], None),
    ("a nested comprehension's target binding __classdict__ beside an annotation", S,
     "class C:\n    x = [[(__classdict__ for _ in r) for __classdict__ in r] for q in r]\n    x: int\n",
     ["classdict-annotation"], ["classdict-comprehension"], None),
    ("a lambda in a method's comprehension reading __class__", S,
     "class C:\n    def m(self):\n        return [(lambda: __class__) for q in r]\n", [], ["class-cell-closure"], None),
    ("a class declaring __classdict__ global, an annotation under if", S,
     "class C:\n    global __classdict__\n    if a:\n        x.y: lambda: 0\n", ["classdict-annotation"], [],
     {"3.14": True}),
    ("a class importing __classdict__ beside an annotation", S,
     "class C:\n    import a as __classdict__\n    x: __debug__[0]\n", ["classdict-annotation"], [], {"3.14": True}),
    ("a class binding __classdict__ in a method", S,
     "class C:\n    def m(self):\n        __classdict__ = 1\n    x: 0\n", [], ["classdict-annotation"],
     {"3.14": False}),
    ("a class loading __classdict__ beside an annotation", S, "class C:\n    c = __classdict__\n    x: 0\n", [],
     ["classdict-annotation"], {"3.14": False}),
    ("a class binding __classdict__ beside a method's annotation", S,
     "class C:\n    __classdict__ = 1\n    def m(self) -> 0: pass\n", [], ["classdict-annotation"], {"3.14": False}),
    ("lower-case CJK name", S, 'y = "\\N{cjk unified ideograph-4e00}"\n', ["named-escape-lowercase"], [], None),
    ("lower-case Latin name", S, 'y = "\\N{latin small letter a}"\n', [], ["named-escape-lowercase"], None),
    ("a carriage return a codec decodes", S, "# coding: unicode_escape\nx = 1\\ry = 2\n", ["codec-newlines"], [],
     {"3.14": True}),
    ("a line break a codec decodes", S, "# coding: unicode_escape\nx = 1\\ny = 2\n", [], ["codec-newlines"],
     {"3.14": False}),
    ("a source in UTF-16, whose text has no line break", S, "#coding:utf_16\nAA", ["codec-newlines"], [],
     {"3.14": True}),
    # 3.14.6's codec aliases
    ("an IANA codec name with leading zeros", S, "# coding: IBM00858\ny = 1\n", ["iana-codec-names"], [],
     {"3.14": True}),
    ("the IANA codec name without them", S, "# coding: ibm858\ny = 1\n", [], ["iana-codec-names"], {"3.14": False}),
    # 3.14.8 refuses inlined comprehensions past its limit of blocks, counting the statements'
    ("comprehensions 12 deep", S, "y = " + DEEP(12), ["nested-comprehensions"], [], None),
    ("comprehensions 11 deep", S, "y = " + DEEP(11), [], ["nested-comprehensions"], None),
    ("comprehensions 21 deep", S, "y = " + DEEP(21), ["nested-comprehensions"], [], {"3.14": False}),
    ("comprehensions 22 deep", S, "y = " + DEEP(22), ["nested-comprehensions"], [], {"3.14": True}),
    ("a comprehension in 21 loops", S, LOOPS(21, "y = [x for x in ()]"), ["nested-comprehensions"], [],
     {"3.14": True}),
    ("comprehensions 11 deep in a function in a loop", S, "for a in b:\n def f():\n  y = " + DEEP(11), [],
     ["nested-comprehensions"], None),
    # 3.12.7 ends a debug text at a `}` one bracket deep after a keyword argument's `=` too
    ("debug text with a display closed after a keyword argument", F,
     'x = f"{ {1: g(k=1)} =}{ {g(k=1)}.pop() =}{ {**g(k=1)}=!r}"\n', ["debug-kwarg-stretch"], [], None),
    ("debug text with a call or subscript closed after a keyword argument", F,
     'x = f"{ (g(k=1)) =}{ [g(k=1)] =}{[{1: g(k=1)}]=}"\n', [], ["debug-kwarg-stretch"], None),
    # 3.14.2 inlines tuple/all/any of a generator expression, an asynchronous one too
    ("tuple, all and any of asynchronous generator expressions", S,
     "async def f(y):\n    a = tuple(x async for x in y)\n    b = all(await x for x in y)\n"
     "    c = any(x for x in y for z in await x)\n", ["async-genexp-call"], [], {"3.14": True}),
    ("generator expressions that are not asynchronous, or not inlined", S,
     "async def f(y):\n    a = tuple(x for x in await y)\n    b = list(x async for x in y)\n"
     "    c = tuple(x for x in (w async for w in y))\n    d = builtins.any(x async for x in y)\n", [],
     ["async-genexp-call"], {"3.14": False}),
]

L31S = "{" + L31 + "}"
# Changes of both sides whose instructions or table entries lie outside their shapes: 3.14.2
# inlines the call on line 3, which moves the table entry of a branch after it (INLINED_BESIDE; in
# INLINED_AND_FOLDED one between the call and a display that 3.14.8 folds); 3.15.0 folds the
# display and gives its constant the location of the `elif` test, which holds the t-string
# (ELIF_FOLD), of the t-string itself, or of the pattern (PATTERN_FOLD). In NESTED the display
# is the inlined call's.
INLINED_BESIDE = ('async def f3(opt, y, items):\n    tmp = [0]\n    tuple(x async for x in opt)\n'
                  '    tmp[0] ^= not (items and y) or 7\n    return t"{ opt | y }"\n')
INLINED_AND_FOLDED = (f'async def f(y, z):\n    a = tuple(x async for x in y)\n    if z and y:\n        a = 1\n'
                      f'    for i in [{L31}]:\n        pass\n    return t"{{a }}"\n')
ELIF_FOLD = f'if n < 0:\n    pass\nelif n >= t"{{x = }}":\n    for b in [{L31}]:\n        print(b)\n'
ELIF_FOLD_MODULE = "n = x = 0\n" + ELIF_FOLD
PATTERN_FOLD = f"match x:\n    case +1:\n        for b in [{L31}]:\n            pass\n"
NESTED = f"async def f(y):\n    return any(await x for x in [{L31}])\n"
# Programs judged whole (--judge): (name, version, source, the source tulo compiles in its place
# or None, the verdict, reasons the verdict must give). A stand-in source gives tulo's output a
# fault (its code objects are another program's, at the same positions).
JUDGED = [
    # 3.12.14's debug texts are 3.13.2's: stretched past braces, escapes kept as written
    ("a debug text holding a display", "3.12", 'def g(k): return k\nx = f"{ {1: g(k=1)} =}"\n', None, "same",
     ["debug-kwarg-stretch"]),
    ("debug texts holding displays, with a conversion or a spec", "3.12",
     'def g(k): return k\nx = f"{ {1: g(k=1)}=!r}{ {1: {2: g(k=1)}} =}{ {1: g(k=1)}=:>3}"\n', None, "same",
     ["debug-kwarg-stretch"]),
    ("a debug text of surrogate escapes", "3.12", "x = f\"{'\\ud800\\udfff'=}\"\n", None, "same", ["debug-escape"]),
    # powers that pyodide's 3.12.7 and the native 3.12.1 fold alike: no platform difference
    ("a power folded alike, beside a fault", "3.12", "x = 9223372036854775808 ** 1000.5\ny = 1\n",
     "x = 9223372036854775808 ** 1000.5\ny = 2\n", "differs", []),
    ("a complex power folded alike, beside a fault", "3.12", "x = (-2) ** 0.5\ny = 1\n", "x = (-2) ** 0.5\ny = 2\n",
     "differs", []),
    ("an overflowing power left alike, beside a fault", "3.12", "x = (-100000.0) ** 33990\ny = 1\n",
     "x = (-100000.0) ** 33990\ny = 2\n", "differs", []),
    # every release crashes past 22 handlers in one unit: refused as 3.14.8 refuses it
    ("comprehensions 23 deep", "3.12", "y = " + DEEP(23), None, "same", ["comprehension-crash"]),
    ("comprehensions 23 deep", "3.13", "y = " + DEEP(23), None, "same", ["comprehension-crash"]),
    ("comprehensions 23 deep", "3.14", "y = " + DEEP(23), None, "same", ["comprehension-crash"]),
    ("comprehensions 23 deep", "3.15", "y = " + DEEP(23), None, "same", ["comprehension-crash"]),
    ("comprehensions 23 deep, compiled", "3.13", "y = " + DEEP(23), "y = 1\n", "tulo-accepts",
     ["comprehension-crash"]),
    # 3.14.8 refuses these, 3.14.5 compiles them
    ("comprehensions 22 deep", "3.14", "y = " + DEEP(22), None, "same", ["nested-comprehensions"]),
    ("a comprehension in 21 loops", "3.14", LOOPS(21, "y = [x for x in ()]"), None, "same",
     ["nested-comprehensions"]),
    # 3.14.5 lacks 3.14.6's __classdict__ cell (gh-149805) where 3.14.2 compiles the class, and
    # compiles it as 3.14.8 where 3.14.2 raises SystemError
    ("a class binding __classdict__ beside an annotation", "3.14", "class C:\n    __classdict__ = 1\n    x: 0\n",
     None, "same", ["classdict-annotation"]),
    ("a class binding __classdict__ beside a comprehension naming it in an annotation never compiled", "3.14",
     "class C:\n    __classdict__ = 1\n    a[0]: [__classdict__ for __classdict__ in b] = 1\n", None, "same",
     ["classdict-annotation"]),
    ("a class whose lambda in a comprehension reads __class__ beside a comprehension binding it", "3.14",
     "class C:\n    z = [(lambda: __class__) for q in r]\n    x = [(lambda: __class__) for __class__ in r]\n", None,
     "same", ["class-cell-closure"]),
    ("a class whose comprehension's target binds __classdict__ beside an annotation", "3.14",
     "class C:\n    x = [(lambda: __classdict__) for __classdict__ in r]\n    x: int\n", None, "same", []),
    ("a class binding __classdict__ beside an annotation that loads a name", "3.14",
     "class C:\n    __classdict__ = 1\n    x: int\n", None, "same", ["primary-crash"]),
    # 3.14.5 reads __classdict__ in a class-scope comprehension as a global (gh-145701, 3.14.4):
    # the function around builds the class without the closure 3.14.2 gives it
    ("a class-scope comprehension naming a __classdict__ a function around holds in a cell", "3.14",
     "def f():\n    __classdict__ = 1\n    k = lambda: __classdict__\n    class C:\n        x = [__classdict__ for q in r]\n",
     None, "same", ["classdict-comprehension"]),
    # 3.14.5 calls an asynchronous generator expression under tuple/all/any (3.14.2 inlines it)
    ("tuple of an asynchronous generator expression", "3.14", "def f(y): return tuple(x async for x in y)\n", None,
     "same", ["async-genexp-call"]),
    # 3.14.5 and 3.15.0rc2 keep the old texts of a field rebuilt without its comments; a stand-in
    # whose text is the later builds' gives tulo their output
    ("a debug text with an escaped quote and a comment", "3.14", 'y = f"""{"\\"" # c\n=}"""\n', None, "same",
     ["debug-comment-escape"]),
    ("the same, written as the later build writes it", "3.14", 'y = f"""{"\\"" # c\n=}"""\n',
     'y = f"""{"\\"" \n=}"""\n', "wrong-release", ["debug-comment-escape"]),
    ("a t-string text with a comment and an escaped quote", "3.15", 'y = t"""{(1,  # c\n "\\"#")}"""\n', None,
     "same", ["debug-comment-escape"]),
    # every shape of a file is lost where one detector fails on it
    ("a t-string's trailing blank beside a class's dict comprehension unpacking mappings", "3.15",
     'class C:\n    d = {**m for m in ms}\nx = 1\ny = t"{x }"\n', None, "same", ["tstring-trailing-blank"]),
    # changes of both sides in one code object, judged part by part
    ("a folded display and a t-string's trailing blank", "3.15",
     f"x = 1\nfor i in [{L31}]: pass\ny = t\"{{x }}\"\n", None, "same", ["mixed"]),
    ("both, across jumps and a handler", "3.15",
     f"x = 1\nif x:\n    for i in [{L31}]:\n        y = t\"{{x }}\"\nelse:\n    z = 2\ntry:\n    w = 1 in {L31S}\n"
     "except E:\n    pass\n", None, "same", ["mixed"]),
    ("an asynchronous generator expression called and a t-string's trailing blank", "3.14",
     'async def f(y):\n    a = tuple(x async for x in y)\n    return t"{a }"\n', None, "same", ["mixed"]),
    ("both, with a fault in the folded display", "3.15", f"x = 1\nfor i in [{L31}]: pass\ny = t\"{{x }}\"\n",
     f"x = 1\nfor i in [{L30}, 99]: pass\ny = t\"{{x }}\"\n", "differs", ["mixed"]),
    # a change's stretch holds what it moves, wherever that is located; a fault beside it is one
    ("an inlined call moving a table entry of the next line, and a t-string's trailing blank", "3.14",
     INLINED_BESIDE, None, "same", ["mixed", "async-genexp-call", "tstring-trailing-blank"]),
    ("both, with a fault on the line whose table entry moves", "3.14", INLINED_BESIDE,
     INLINED_BESIDE.replace("or 7", "or 8"), "differs", ["mixed"]),
    ("both, with a fault in the call", "3.14", INLINED_BESIDE, INLINED_BESIDE.replace("in opt)", "in y  )"), "differs",
     ["mixed"]),
    ("an inlined call and a folded display, a table entry moved between them", "3.14", INLINED_AND_FOLDED, None,
     "same", ["mixed", "async-genexp-call", "long-constant-display"]),
    ("both, with a fault in the branch between them", "3.14", INLINED_AND_FOLDED,
     INLINED_AND_FOLDED.replace("z and y", "z or  y"), "differs", ["mixed"]),
    ("a folded display whose constant takes the location of an elif test holding a t-string", "3.15",
     "def g(n, x):\n" + textwrap.indent(ELIF_FOLD, "    "), None, "same",
     ["mixed", "long-constant-display", "tstring-trailing-blank"]),
    ("the same at module level", "3.15", ELIF_FOLD_MODULE, None, "same", ["mixed"]),
    ("the same, with a fault in the elif test", "3.15", ELIF_FOLD_MODULE, ELIF_FOLD_MODULE.replace(">=", "<="),
     "differs", ["mixed"]),
    ("a folded set whose constant takes the location of the t-string left of `not in`", "3.15",
     "x = 1\ny = t\"{x }\" not in {" + ", ".join(repr(str(i)) for i in range(31)) + "}\n", None, "same",
     ["mixed", "long-constant-display", "tstring-trailing-blank"]),
    ("a folded display whose constant takes the location of a pattern's +", "3.15", PATTERN_FOLD, None, "same",
     ["mixed", "long-constant-display", "pattern-unary-plus"]),
    ("the same, with a fault in the pattern", "3.15", PATTERN_FOLD, PATTERN_FOLD.replace("+1", "+2"), "differs",
     ["mixed"]),
    # one shape inside the other: the target's instructions there are some of each build's
    ("a folded display as the first iterable of an inlined call", "3.14", NESTED, None, "reference-disagreement",
     ["mixed", "async-genexp-call", "long-constant-display"]),
    ("the same, with a fault in the display", "3.14", NESTED, NESTED.replace(", 30]", ", 99]"), "differs", ["mixed"]),
]

DETECT = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import inside
out = {}
for p in sys.argv[3:]:
    with open(p, 'rb') as f:
        out[p] = sorted({s['kind'] for s in inside.detect(f.read(), p)})
with open(sys.argv[2], 'w') as f:
    json.dump(out, f)
"""


def detect_all(version, paths, work):
    script = os.path.join(work, "detect.py")
    out = os.path.join(work, f"detect-{version}.json")
    with open(script, "w") as f:
        f.write(DETECT)
    p = subprocess.run([TARGET_PYTHON, version, script, HERE, out] + paths, env=dict(os.environ, KIND="debian"),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        sys.exit(f"detection in Debian's {version} failed: {p.stderr.decode()[-500:]}")
    with open(out) as f:
        return json.load(f)


def builds_differ(version, paths):
    """{path: do the target's two builds differ on it} (one `oracle agree` run)."""
    p = subprocess.run([releases.require_oracle(releases.ORACLE), version, "agree"] + paths, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    text = p.stdout.decode("utf-8", "replace")
    if not re.search(r"^\d+ agree, \d+ disagree", text, re.M):
        sys.exit(f"oracle {version} agree failed: {text[-500:]}")
    differ = set(re.findall(r"^--- (.*?): ", text, re.M))
    return {q: q in differ for q in paths}


def judge_all(tulo, work):
    """[(name, failure or None)] of the JUDGED programs: each compiled by tulo (a stand-in
    source under the program's name where one is given), then judged with both builds."""
    out = []
    for version in sorted({c[1] for c in JUDGED}):
        cases = [c for c in JUDGED if c[1] == version]
        d = os.path.join(work, "judged-" + version)
        os.makedirs(d)
        files = []
        for i, (_, _, source, stand_in, _, _) in enumerate(cases):
            p = os.path.join(d, f"j{i:02d}.py")
            with open(p, "w", encoding="utf-8") as f:
                f.write(stand_in or source)
            files.append(p)
        done = subprocess.run([tulo, "compile", "-q", "--python-version", version] + files,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        message = done.stdout.decode("utf-8", "replace")
        for p, case in zip(files, cases):
            if case[3]:  # the program itself, judged by the .pyc tulo wrote for its stand-in
                with open(p, "w", encoding="utf-8") as f:
                    f.write(case[2])
                pyc = releases.pyc_path(p, version)
                if os.path.exists(pyc):  # the header's source size, as the program's
                    with open(pyc, "r+b") as f:
                        f.seek(12)
                        f.write(os.path.getsize(p).to_bytes(4, "little"))
        tulo_out = {p: ("written" if os.path.exists(releases.pyc_path(p, version)) else "refused", message)
                    for p in files}
        records = releases.judge(version, files, tulo_out, sample=1)
        for p, (name, _, _, _, cls, reasons) in zip(files, cases):
            r = records[p]
            missing = [k for k in reasons if k not in (r.get("reasons") or [])]
            out.append((f"{version} {name}", None if r["cls"] == cls and not missing else
                        f"{r['cls']} {r.get('key') or ''} (reasons {r.get('reasons')}), expected {cls} with {reasons}"))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--agree", action="store_true", help="also check with the oracle where the builds differ")
    ap.add_argument("--judge", action="store_true", help="also judge the programs of JUDGED, with both builds")
    ap.add_argument("--tulo", default=os.path.join(ROOT, "build", "release", "tulo"))
    ap.add_argument("-v", "--verbose", action="store_true")
    a = ap.parse_args()
    failures, checks = [], 0
    with tempfile.TemporaryDirectory(prefix="tulo-shapes-") as work:
        paths = {}
        for i, case in enumerate(CASES):
            p = os.path.join(work, f"case{i:02d}.py")
            with open(p, "w", encoding="utf-8") as f:
                f.write(case[2])
            paths[i] = p
        for version in ("3.13", "3.14", "3.15"):
            idx = [i for i, c in enumerate(CASES) if version in c[1].split()]
            found = detect_all(version, [paths[i] for i in idx], work)
            for i in idx:
                name, _, _, must, must_not, _ = CASES[i]
                got = set(found[paths[i]])
                checks += 1
                bad = [f"lacks {k}" for k in must if k not in got] + [f"shows {k}" for k in must_not if k in got]
                if bad:
                    failures.append(f"{version} {name}: {', '.join(bad)} (found {sorted(got)})")
                elif a.verbose:
                    print(f"ok {version} {name}: {sorted(got)}")
        if a.agree:
            for version in ("3.14", "3.15"):
                idx = [i for i, c in enumerate(CASES) if version in (c[5] or {})]
                got = builds_differ(version, [paths[i] for i in idx])
                for i in idx:
                    name, want = CASES[i][0], CASES[i][5][version]
                    checks += 1
                    if got[paths[i]] != want:
                        failures.append(f"{version} {name}: the builds {'differ' if got[paths[i]] else 'agree'}, "
                                        f"expected them to {'differ' if want else 'agree'}")
                    elif a.verbose:
                        print(f"ok {version} {name}: builds {'differ' if want else 'agree'}")
        if a.judge:
            for name, failure in judge_all(a.tulo, work):
                checks += 1
                if failure:
                    failures.append(f"{name}: {failure}")
                elif a.verbose:
                    print(f"ok {name}")
    for f in failures:
        print("FAIL " + f)
    print(f"{checks - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
