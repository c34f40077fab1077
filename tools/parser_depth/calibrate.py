#!/usr/bin/env python3
"""Finds the parser's nesting limit shape by shape in a reference CPython and in tulo.

  calibrate.py --python-version V [--tulo BIN] [--kind K] [--wrap N] [--runs N]
               [--only REGEX] [--all] [--json] [--cache DIR]

Each shape is a context with a `@` (a statement, a function body, brackets, every expression
slot of every statement kind and definition...), a link repeated at the `@` (`-`, `not `,
`1 if y else `, `lambda: `, an `elif` clause...) and what ends the chain (a name, a literal, a
call, a statement, a pattern nested PATTERN_NEST deep...), or stands inside it (comparisons,
boolean operations, brackets nested NEST deep: displays, constant tuples, calls, subscripts).
The largest number of links that compile() still accepts is found by bisection in the
reference interpreter (tools/target_python.sh, KIND: native for 3.12, which is pyenv's 3.12.1,
Debian's builds for the others), and again with `tulo compile --check`; the reference
marshals the code as py_compile does, so that a chain only marshal's nesting limit refuses
counts alike on both sides. Printed: the shapes where the two differ (all with --all), with
both depths and what the reference says one link deeper (COMPILER: its compiler, not its
parser, stopped the chain, as 3.12.1's does for chains of `elif` clauses near 3,000, and the
shape says nothing of the parser); with --json, every shape as a JSON line.

--wrap N puts the chain inside N parentheses. 3.12.1 refuses chains near 3,000 links in its
compiler (and ast.parse in building its tree) long before its parser's limit; parentheses
add to the parser's depth alone, so with --wrap 160 (the default for 3.12) the chain is short
enough for the compiler and the parser's limit is what stops it. --runs N runs the reference
N times and reports the range it gives (from 3.14 CPython's parser may also stop where the C
stack ends, which moves from run to run; Debian's 3.14.8 gives the same depths run after run).
--cache DIR keeps the reference's depths there and reads them again while the shapes and
options are the same.
"""
import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
TARGET_PYTHON = os.path.join(ROOT, "tools", "target_python.sh")
KINDS = {"3.12": "native", "3.13": "debian", "3.14": "debian", "3.15": "debian"}
HIGH = 6200  # refused on every target, whatever the shape

ATOMS = ["x", "x.y", "f()", "True", "None", "...", "1", "1.5", "1j", "'s'", "b's'",
         "'a' 'b'", "f'{x}'", "f's'", "f''", "f's{x}'", "f'{x}s'", "'a' f's'", "f's' 'a'",
         "'a' f'{x}'", 'rf"""s"""', "t's'", "t''", "t'{x}'"]
# A few atoms, one of each path through CPython's atom rule, for the other tables.
FEW = ["x", "True", "...", "1", "'s'", "f's'"]
UNARY = ["-", "~", "not ", "+"]
CONTEXTS = [
    "@\n", "x = @\n", "x += @\n", "x: int = @\n", "a, @\n", "pass; @\n", "assert @\n",
    "if @:\n    pass\n", "def f():\n    @\n", "def f():\n    return @\n",
    "def f():\n    x = @\n", "def f():\n    yield @\n", "class C:\n    @\n",
    "(@)\n", "[@]\n", "{@}\n", "{a: @}\n", "f(@)\n", "f(x, @)\n", "f(x=@)\n", "f(*@)\n",
    "x[@]\n", "del x[@]\n", "[@ for x in y]\n", "[x for x in y if @]\n", "f'{@}'\n",
    "def f(x=@):\n    pass\n", "lambda: @\n", "f'{x:{@}}'\n", "f'{x}{@}'\n", "f's{@}'\n",
    "f'{x!r:{@}}'\n", "f'{x=:{@}}'\n", "f'{x:a{@}b}'\n", "f'{x:{y:{@}}}'\n", "t'{@}'\n",
    "x = @,\n", "x = 1, @,\n", "def f():\n    return @,\n", "f(@,)\n", "x[@,]\n",
    "(@,)\n", "[@,]\n", "[*@]\n", "[x, *@]\n", "{*@}\n", "{x, *@}\n", "(*@,)\n", "(x, *@)\n",
    "{**@}\n", "{x: y, **@}\n", "f(**@)\n", "f(x, *@)\n", "f(x, **@)\n", "*@, x\n",
    "x = *@, y\n", "a, *@\n", "x = a, *@\n", "def f():\n    return *@, x\n",
    "for x in *@, y:\n    pass\n", "x[*@]\n", "(x, y, *@)\n", "[x, y, *@]\n", "{x, y, *@}\n",
    "{*@, x}\n", "[*@, x]\n", "(*@, x)\n", "{**@, x: y}\n",
    "x = 1, (@)\n", "x = (1, @)\n", "1, (@)\n", "a, (@)\n", "x = a, (@)\n", "a.b, (@)\n",
    "f(x), (@)\n", "(a, b), (@)\n", "[a], (@)\n", "*a, (@)\n", "a[0], (@)\n", "1, x, (@)\n",
    "a, 1, (@)\n", "x = 1, a, (@)\n", "(a), (@)\n", "(), (@)\n", "a, [@]\n", "1, [@]\n",
    "x = 1, f(@)\n", "x = a, f(@)\n", "*(@), x\n", "x = *(@), y\n", "a, *(@)\n", "*f(@), x\n",
    "*[@], x\n", "x = a, *[@]\n", "1, *(@)\n",
    "x[x, *@]\n", "x[x:y, *@, z]\n", "f(k=x, *x, k2=@)\n", "f(k=x, *x, *@)\n",
    "f(k=x, *x, **@)\n", "f(x, k=x, *x, **@)\n",
    # Unpacking in comprehensions (3.15): a dict comprehension's `**` takes a whole expression.
    "[*@ for x in y]\n", "{*@ for x in y}\n", "(*@ for x in y)\n", "f(*@ for x in y)\n",
    "(*x or @ for x in y)\n", "{**@ for x in y}\n", "{**x or @ for x in y}\n",
    "{**x < @ for x in y}\n", "{**x if @ else y for x in y}\n", "{**x if y else @ for x in y}\n",
    "{**not @ for x in y}\n", "{**lambda: @ for x in y}\n", "{**x or y for x in @}\n",
    "{**x, **@}\n",
]
# Statement headers and definitions: every expression slot of every statement kind, the
# bodies of each block, and the `else`/`elif` clauses. A chain in a decorator stands at the
# last `@`; one after `await`, `async with` or `async for` is put inside `async def`.
HEADERS = [
    # `with` items and targets, without parentheses, in them, and a parenthesized tuple.
    "with @: pass\n", "with @ as x: pass\n", "with a, @: pass\n", "with a as b, @: pass\n",
    "with a, @ as x: pass\n", "with a, b, @: pass\n", "with @, a: pass\n",
    "with (@): pass\n", "with (@) as x: pass\n", "with (@ as x): pass\n", "with (@,): pass\n",
    "with (@, a): pass\n", "with (@ as x, a): pass\n", "with (a, @): pass\n",
    "with (a as b, @): pass\n", "with (a, @ as x): pass\n", "with (a as b, @ as c): pass\n",
    "with (a, b, @): pass\n", "with (a, @,): pass\n", "with (a, @) as x: pass\n",
    "with a as x[@]: pass\n", "with a as (x, y[@]): pass\n", "with a as x.y[@]: pass\n",
    "with a, b as x[@]: pass\n", "with (a as x[@]): pass\n", "with (a as x[@], b): pass\n",
    "with (a, b as x[@]): pass\n", "with (a, b) as x[@]: pass\n", "with a:\n    with @: pass\n",
    "async with @: pass\n", "async with a, @: pass\n", "async with (a, @ as x): pass\n",
    "async with a as x[@]: pass\n", "with (@)[0]: pass\n", "with (@) + 1: pass\n",
    "with (a, @), b: pass\n", "with (a, @) as x, b: pass\n", "with (x := @): pass\n",
    "with (a, x := @): pass\n", "with (a, b), (c, @): pass\n", "with ((@)): pass\n",
    "with (@ for x in y): pass\n", "with (a as (x, y[@])): pass\n",
    # `except` and `except*`: the type, parenthesized or not, with `as`.
    "try: pass\nexcept @: pass\n", "try: pass\nexcept @ as e: pass\n",
    "try: pass\nexcept (@): pass\n", "try: pass\nexcept (@) as e: pass\n",
    "try: pass\nexcept (@, a): pass\n", "try: pass\nexcept (a, @): pass\n",
    "try: pass\nexcept (a, @) as e: pass\n", "try: pass\nexcept a, @: pass\n",
    "try: pass\nexcept @, a: pass\n", "try: pass\nexcept a, b, @: pass\n",
    "try: pass\nexcept a: pass\nexcept @: pass\n", "try: pass\nexcept* @: pass\n",
    "try: pass\nexcept* @ as e: pass\n", "try: pass\nexcept* (a, @): pass\n",
    "try: pass\nexcept* a, @: pass\n", "try: pass\nexcept* @, a: pass\n",
    # `raise`, `assert`, `del`.
    "raise @\n", "raise @ from x\n", "raise x from @\n", "def f():\n    raise x from @\n",
    "assert x, @\n", "assert @, x\n", "del x, y[@]\n", "del (x[@])\n", "del [x[@]]\n",
    "del (a, x[@])\n", "del [a, x[@]]\n", "del x.y[@]\n", "del x[@].y\n", "del x[@], y\n",
    "del x, y, z[@]\n",
    # `return`, `yield`, `await`.
    "def f():\n    return x, @\n", "def f():\n    return *@, x\n", "def f():\n    yield x, @\n",
    "def f():\n    yield *@, x\n", "def f():\n    yield from @\n", "def f():\n    x = yield @\n",
    "def f():\n    x = yield from @\n", "def f():\n    x += yield @\n",
    "def f():\n    x: int = yield @\n", "def f():\n    return (yield @)\n", "await (@)\n",
    "x = await (@)\n", "await f(@)\n", "return await x[@]\n",
    # Decorators.
    "@@\ndef f(): pass\n", "@@\nclass C: pass\n", "@x\n@@\ndef f(): pass\n",
    "@@\nasync def f(): pass\n", "@x(@)\ndef f(): pass\n", "class C:\n    @@\n    def f(): pass\n",
    "@(@)\ndef f(): pass\n", "@x[@]\ndef f(): pass\n", "def f() -> x[@]: pass\n",
    # Parameters: defaults, annotations, `*args`, `**kwargs`, the return annotation, lambdas.
    "def f(a, x=@): pass\n", "def f(*, x=@): pass\n", "def f(a, /, x=@): pass\n",
    "def f(x=@, /): pass\n", "def f(*a, x=@): pass\n", "def f(x: @): pass\n",
    "def f(a, x: @): pass\n", "def f(x: @ = 1): pass\n", "def f(x: int = @): pass\n",
    "def f(*, x: @): pass\n", "def f(x: @, /): pass\n", "def f() -> @: pass\n",
    "def f(x) -> @: pass\n", "def f(*a: @): pass\n", "def f(*a: *@): pass\n",
    "def f(a, *b: @): pass\n", "def f(a, *b: *@): pass\n", "def f(**k: @): pass\n",
    "def f(a, **k: @): pass\n", "def f(*a, **k: @): pass\n", "async def f(x=@): pass\n",
    "async def f(x: @): pass\n", "async def f() -> @: pass\n", "lambda x=@: 0\n",
    "lambda a, x=@: 0\n", "lambda *, x=@: 0\n", "lambda x=@, /: 0\n", "lambda *a, x=@: 0\n",
    "x = lambda x=@: 0\n", "class C:\n    def f(self, x=@): pass\n",
    "def f(a, /, x: @): pass\n", "def f(a, /, x: @ = 1): pass\n", "def f(a, /, b, x=@): pass\n",
    "def f(a=1, /, x=@): pass\n", "def f(a, /, *, x=@): pass\n", "def f(a, /, *b: @): pass\n",
    "def f(a, /, **k: @): pass\n", "lambda a, /, x=@: 0\n", "lambda a=1, /, x=@: 0\n",
    "def f(a=1, x=@): pass\n", "def f(a, b=1, x=@): pass\n", "def f(x=1, *, y=@): pass\n",
    "def f(*, a, x=@): pass\n", "def f(*, a=1, x=@): pass\n", "def f(x: int = 1, y: @ = 2): pass\n",
    "lambda a=1, x=@: 0\n", "lambda *, a, x=@: 0\n",
    # Class bases and keywords.
    "class C(@): pass\n", "class C(a, @): pass\n", "class C(a, b, @): pass\n",
    "class C(@, a): pass\n", "class C(*@): pass\n", "class C(a, *@): pass\n",
    "class C(*a, @): pass\n", "class C(*a, *@): pass\n", "class C(x=@): pass\n",
    "class C(a, x=@): pass\n", "class C(x=a, y=@): pass\n", "class C(**@): pass\n",
    "class C(a, **@): pass\n", "class C(x=a, **@): pass\n", "class C(x=a, *@): pass\n",
    "class C(**a, x=@): pass\n", "class C(@,): pass\n", "class C[T](@): pass\n",
    # Type parameters: bounds, constraints, defaults; type aliases.
    "def f[T: @](): pass\n", "def f[T: (a, @)](): pass\n", "def f[T: (@, a)](): pass\n",
    "def f[T = @](): pass\n", "def f[T: a = @](): pass\n", "def f[*T = @](): pass\n",
    "def f[*T = *@](): pass\n", "def f[**P = @](): pass\n", "def f[A, T: @](): pass\n",
    "def f[A, T = @](): pass\n", "def f[A, *T = *@](): pass\n", "def f[A, **P = @](): pass\n",
    "class C[T: @]: pass\n", "class C[T = @]: pass\n", "class C[A, T: @]: pass\n",
    "type X = @\n", "type X[T] = @\n", "type X[T: @] = int\n", "type X[T = @] = int\n",
    "type X[*T = *@] = int\n", "type X[A, T: @] = int\n", "type X[**P = @] = int\n",
    # `match` subjects; the guard.
    "match @:\n    case _: pass\n", "match @,:\n    case _: pass\n",
    "match x, @:\n    case _: pass\n", "match @, x:\n    case _: pass\n",
    "match x, y, @:\n    case _: pass\n", "match x, @,:\n    case _: pass\n",
    "match *@, x:\n    case _: pass\n", "match *@,:\n    case _: pass\n",
    "match x, *@:\n    case _: pass\n", "match x, y, *@:\n    case _: pass\n",
    "match (@):\n    case _: pass\n", "match f(@):\n    case _: pass\n",
    "match x:\n    case y if @: pass\n", "match x:\n    case [y] if @: pass\n",
    "match x:\n    case y if z := @: pass\n", "match x:\n    case 1: pass\n    case y if @: pass\n",
    # `for`: targets and iterables; comprehensions' targets.
    "for x in @: pass\n", "for x in a, @: pass\n", "for x in @, a: pass\n",
    "for x in a, *@: pass\n", "for x[@] in y: pass\n", "for x, y[@] in z: pass\n",
    "for (x[@]) in y: pass\n", "for [x[@]] in y: pass\n", "for x.y[@] in z: pass\n",
    "for *x[@], in y: pass\n", "async for x in @: pass\n", "async for x[@] in y: pass\n",
    "for x[@][a] in y: pass\n", "for x[a][@] in y: pass\n", "for x(@).y in z: pass\n",
    "for x[@].y in z: pass\n", "for (a, x[@]) in y: pass\n", "for [a, x[@]] in y: pass\n",
    "for a, *x[@] in y: pass\n", "with a as x(@).y: pass\n", "[x for x[@] in y]\n",
    "[x for x in @]\n", "[x for x in y for z in @]\n", "[x for x, y[@] in z]\n",
    "[x for x(@).y in z]\n", "[x for x in y for z[@] in w]\n", "[x for x in y if z for w[@] in v]\n",
    "{x for x[@] in y}\n", "{x: y for x[@] in z}\n", "(x for x[@] in y)\n", "f(x for x[@] in y)\n",
    "[x async for x[@] in y]\n",
    # Assignments: targets, augmented and annotated ones.
    "x[@] = 1\n", "x, y[@] = 1\n", "x = y[@] = 1\n", "x = y = @\n", "x[@] += 1\n",
    "x.y[@] += 1\n", "x += a, @\n", "x: @ = 1\n", "x: @\n", "x[@]: int\n", "x[@]: int = 1\n",
    "(x): int = @\n", "x.y: int = @\n", "x: int = a, @\n", "x: int = *@, a\n",
    # Blocks, inline and indented, and the `else` and `elif` clauses.
    "while @: pass\n", "while x := @: pass\n", "if x := @: pass\n", "if (x := @): pass\n",
    "if x: pass\nelif @: pass\n", "if x: pass\nelif y: pass\nelif @: pass\n",
    "if x: pass\nelif x := @: pass\n", "if x: pass\nelif @: pass\nelse: pass\n",
    "if x: pass\nelse: @\n", "if x: pass\nelse:\n    @\n", "if x: pass\nelif y: @\n",
    "if x: pass\nelif y:\n    @\n", "if x: pass\nelif y: pass\nelse: @\n",
    "while x: @\n", "while x:\n    @\n", "while x: pass\nelse: @\n",
    "while x: pass\nelse:\n    @\n", "for x in y: @\n", "for x in y:\n    @\n",
    "for x in y: pass\nelse: @\n", "with x: @\n", "with x:\n    @\n", "try: @\nexcept: pass\n",
    "try:\n    @\nexcept: pass\n", "try: pass\nexcept: @\n", "try: pass\nexcept E:\n    @\n",
    "try: pass\nexcept* E: @\n", "try: pass\nexcept: pass\nelse: @\n",
    "try: pass\nexcept: pass\nelse:\n    @\n", "try: pass\nfinally: @\n",
    "try: pass\nfinally:\n    @\n", "def f(): @\n", "class C: @\n", "async def f(): @\n",
    "async def f():\n    @\n", "def f():\n    def g():\n        @\n",
    "class C:\n    def f(self):\n        @\n", "if x:\n    if y:\n        @\n",
    "match x:\n    case 1: @\n", "match x:\n    case 1:\n        @\n",
    "async with x: @\n", "async for x in y: @\n",
]
# What ends a chain of `-`, with `{}` standing for a name, an integer and a string in turn.
COMBINED = [
    "({})", "[{}]", "[x, {}]", "{{{}}}", "{{x: {}}}", "{{{}: x}}", "({},)", "(x, {})",
    "f({})", "f(x, {})", "f(x={})", "f(*{})", "f(**{})", "x[{}]", "x[{}:y]", "x[y:{}]",
    "x[{}, y]", "{} ** x", "x ** {}", "{} < x", "x < {}", "x < y < {}", "{} + x", "x + {}",
    "{} if x else y", "x if {} else y", "x if y else {}", "lambda: {}", "lambda x={}: x",
    "[{} for x in y]", "[x for x in {}]", "[x for x in y if {}]", "f'{{{}}}'",
    "f'{{x:{{{}}}}}'", "f'{{x:{{y:{{{}}}}}}}'", "f'{{x!r:{{{}}}}}'", "f'{{x:a{{{}}}}}'",
    "f'{{x}}{{{}}}'", "f's{{{}}}'", "t'{{{}}}'", "t'{{x:{{{}}}}}'", "{}.y", "{}[x]", "{}(x)",
    "x and {}", "{} or x", "(x := {})", "(yield {})", "await {}", "()", "[]", "{{}}",
    "[{},]", "{{{},}}", "{{x: {},}}", "f({},)", "x[{},]", "x[{}, y,]", "(x, {},)", "x[{}:]",
    "x[:{}]", "x[::{}]", "x[{}::]", "x[:]", "[*{}]", "{{**{}}}", "f(x for x in {})",
    "f({} for x in y)", "f(x={},)", "f(*{},)", "f(**{},)", "f(x, y={},)", "f(x, **{},)",
    "f(y=x, *{},)", "(*{},)", "[x, *{}]", "{{*{}}}", "{{x: y, **{}}}", "f(x, *{})",
    "f(x, **{})", "f(x, *y, **{})", "f(x=y, **{})", "f(**y, x={})", "f(x, y=z, **{})",
    "x[y, *{}]", "x[y, *{}, z]",
]
LINKS = ["1 if y else ", "x if y else ", "lambda: ", "a ** "]
# What ends a chain of `elif` clauses (CPython nests them).
CLAUSE_ENDS = ["elif x: pass\n", "elif 1: pass\n", "elif 's': pass\n"] + [
    "else: %s\n" % s
    for s in ("x", "1", "...", "'s'", "f's'", "f'{x}'", "f'{x:{y}}'", "'s'.y", "'s' + x",
              "x = 's'", "'s', x", "x, 's'", "('s')", "['s']", "[x,]", "f(x,)", "x = 1,")] + [
    "else:\n    match y:\n        case %s: pass\n" % p
    for p in ("x", "x.y", "None", "1", "-1", "1 + 2j", "'s'", "(x)", "[x]", "[1]", "{'k': x}",
              "C(x)", "C(1)")] + [
    "else: %s\n" % s
    for s in ("pass", "import x", "from x import y", "global g", "raise", "raise x",
              "raise x from y", "del x", "assert x", "assert x, 's'", "x += 1", "x: int",
              "x: int = 1", "type X = int", "x = y = 1", "with x: pass", "for x in y: pass",
              "while x: pass", "def f(): pass", "class C: pass", "if x: pass")] + [
    "else:\n    %s\n" % s
    for s in ("try: pass\n    except: pass", "@d\n    def f(): pass", "async def f(): pass",
              "match y:\n        case x if y: pass", "match y, z:\n        case x: pass")]
# What ends a chain of `elif` clauses in a function's loop.
DEF_CLAUSE_ENDS = ["else: %s\n" % s for s in (
    "return", "return x", "return 's'", "yield", "yield x", "break", "continue", "pass",
    "nonlocal n")]
# Patterns nested PATTERN_NEST deep at the end of a chain of `elif` clauses (beside a nested
# pattern only `_` and literals, which bind no name twice).
PATTERN_NEST = 30
PATTERNS = [
    ("[", "]"), ("[_, ", "]"), ("[", ", _]"), ("(", ",)"), ("(", ")"), ("(_, ", ")"),
    ("C(", ")"), ("C(_, ", ")"), ("C(a=", ")"), ("C(_, a=", ")"), ("a.C(", ")"), ("{'k': ", "}"),
    ("{1: ", "}"), ("{a.b: ", "}"), ("{None: ", "}"), ("{-1: ", "}"), ("{'j': _, 'k': ", "}"),
    ("(", " | 1)"), ("(1 | ", ")"), ("[*_, ", "]"), ("[", ", *_]")]
PATTERN_ENDS = ["x", "_", "1", "-1", "1 + 2j", "'s'", "None", "a.b", "[]", "C()", "{}", "*r",
                "()", "a.b.c.d", "-1 - 2j", "1j", "True", "b's'", "'a' 's'"]
# Where a nested pattern stands in a `case` clause (`%s`: a list pattern PATTERN_NEST deep).
PATTERN_PLACES = [
    "_, %s", "%s, _", "_, _, %s", "*_, %s", "%s as z", "1 | %s", "%s | 1", "{'k': %s, **r}",
    "C(%s, a=_)", "C(a=_, b=%s)", "{'k': %s,}", "[%s,]", "(%s,)", "C(%s,)", "C(a=%s,)",
    "%s if x", "[_, _, %s]", "(_, _, %s)", "C(_, _, %s)", "{'j': _, 'k': _, 'l': %s}",
    "C(a=_, b=_, c=%s)", "(*_, %s)", "[*_, _, %s]"]

# What stands inside a chain. A comparison's comparators and the later operands of `and` and
# `or` lie deeper than the first operand: comparisons under `not` (which binds looser), boolean
# operations in parentheses under `-`.
COMPARISONS = [
    "a == b", "a != b", "a < b", "a <= b", "a > b", "a >= b", "a in b", "a not in b", "a is b",
    "a is not b", "a < b < c", "a == b in c is not d", "a < 1", "a in 's'", "a < f'{x}'",
    "a < (b)", "a < -b", "a < b ** c", "a < b | c", "a in (1, 2)", "a in [b]", "a in {b: c}"]
BOOLEANS = [
    "(a or b)", "(a and b)", "(a or b or c)", "(a and b and c)", "(a or b and c)",
    "(a and b or c)", "(not a or b)", "(a or not b)", "(a and not b)", "(a or b < c)",
    "(a < b or c)", "(a and b < c)", "(a or b and not c < d)", "(a or 1)", "(a and 's')",
    "(a or (b))", "(a or b if c else d)", "(a if b or c else d)", "(a if b else c or d)",
    "(lambda: a or b)", "(a or (b := c))", "[a or b]", "f(a and b)", "x[a or b]"]
# Brackets nested in one another NEST times around what ends the chain: displays, constant
# tuples, calls, subscripts, and comparisons and boolean operations holding them (one bracket a
# level: with 3.12's 160 parentheses they stay below the tokenizer's 200).
NEST = 30
NESTED = [
    ("(", ",)"), ("(1, ", ")"), ("(", ", 1)"), ("(x, y, ", ")"), ("[", "]"), ("[x, ", "]"),
    ("[", ", x]"), ("{", "}"), ("{x, ", "}"), ("{", ": x}"), ("{x: ", "}"), ("{**", "}"),
    ("f(", ")"), ("f(x, ", ")"), ("f(x=", ")"), ("f(*", ")"), ("f(**", ")"), ("x[", "]"),
    ("x[", ", y]"), ("x[y, ", "]"), ("x[", ":]"), ("x[:", "]"), ("x[::", "]"), ("-(", ")"),
    ("(a < ", ")"), ("(", " < a)"), ("(a in ", ",)"), ("{a not in ", "}"), ("(a or ", ")"),
    ("(", " or a)"), ("(a and b and ", ")"), ("(not ", ")"), ("(a if ", " else b)"),
    ("[a < ", "]"), ("{a or ", "}"), ("f(a in ", ")"), ("x[a < ", "]"), ("(a, b < ", ")"),
    ("{x: a < ", "}"), ("f(x=a or ", ")"), ("x[a, *", "]"), ("f(a=1, *b, c=", ")")]


def shapes():
    """(context, link, end) triples."""
    return list(dict.fromkeys(all_shapes()))


def all_shapes():
    for atom in ATOMS:
        for link in UNARY:
            yield "x = @\n", link, atom
    for context in CONTEXTS:
        for atom in FEW:
            yield context, "-", atom
    for combined in COMBINED:
        for atom in ("x", "1", "'s'"):
            yield "x = @\n", "-", combined.format(atom)
    for link in LINKS:
        for atom in FEW:
            yield "x = @\n", link, atom
    for atom in FEW:
        yield "def f():\n    return @\n", "lambda: ", atom
    for end in CLAUSE_ENDS:
        yield "if x: pass\n@", "elif x: pass\n", end
    for end in COMPARISONS:
        yield "x = @\n", "not ", end
    for end in BOOLEANS:
        yield "x = @\n", "-", end
    for context in CONTEXTS:
        yield context, "not ", "a < 's'"
        yield context, "-", "(a and b or c)"
    for opener, closer in NESTED:
        for end in ("x", "1", "(a < b)"):
            yield "x = @\n", "-", opener * NEST + end + closer * NEST
    for context in HEADERS:
        for atom in FEW:
            yield context, "-", atom
        yield context, "not ", "a < 's'"
        yield context, "-", "(a and b or c)"
    for opener, closer in PATTERNS:
        for end in PATTERN_ENDS:
            if end == "*r" and not opener.startswith("[") and not closer.startswith(","):
                continue
            pattern = opener * PATTERN_NEST + end + closer * PATTERN_NEST
            yield ("if x: pass\n@", "elif x: pass\n",
                   "else:\n    match y:\n        case %s: pass\n" % pattern)
    for place in PATTERN_PLACES:
        pattern = place % ("[" * PATTERN_NEST + "_" + "]" * PATTERN_NEST)
        yield ("if x: pass\n@", "elif x: pass\n",
               "else:\n    match y:\n        case %s: pass\n" % pattern)
    for end in DEF_CLAUSE_ENDS:
        yield ("def f():\n  n = 0\n  def g():\n   while x:\n    if x: pass\n    @",
               "elif x: pass\n    ", end)


def source(shape, n, wrap):
    context, link, end = shape
    chain = link * n + end
    if "\n" not in link:
        chain = "(" * wrap + chain + ")" * wrap
    before, _, after = context.rpartition("@")
    text = before + chain + after
    if not text.startswith(("def", "async def")) and (
            "await" in text or "async with" in text or "async for" in text or "yield" in text):
        text = "async def g():\n" + "".join("    " + line + "\n" for line in text.splitlines())
    return text


def describe(shape):
    """The source with one link, a run of NEST brackets shown once with its count."""
    text = repr(source(shape, 1, 0))
    return re.sub(r"(.+?)\1{%d}" % (NEST - 1), lambda m: "[%s]*%d" % (m.group(1), NEST), text)


def largest(accepts, shape, wrap):
    """The largest accepted number of links, and the verdict one link deeper."""
    if not accepts(source(shape, 0, wrap))[0]:
        return -1, "refused without links"
    lo, hi = 0, HIGH
    while lo + 1 < hi:
        mid = (lo + hi) // 2
        if accepts(source(shape, mid, wrap))[0]:
            lo = mid
        else:
            hi = mid
    return lo, accepts(source(shape, lo + 1, wrap))[1]


# ---- inside the reference interpreter ----

def reference_accepts(text):
    import marshal
    import warnings
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            marshal.dumps(compile(text, "<shape>", "exec"))
        return True, ""
    except BaseException as e:  # MemoryError, RecursionError and SyntaxError alike
        return False, "%s: %s" % (type(e).__name__, str(e)[:60])


def reference_main(wrap, only):
    for shape in shapes():
        if only and not re.search(only, repr(shape)):
            continue
        depth, deeper = largest(reference_accepts, shape, wrap)
        print(json.dumps([list(shape), depth, deeper]), flush=True)


# ---- on the host ----

def tulo_accepts(tulo, version, path):
    def accepts(text):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        r = subprocess.run([tulo, "compile", "-q", "--check", "--python-version", version, path],
                           capture_output=True, text=True)
        return r.returncode == 0, (r.stderr.splitlines() or [""])[0][:70]
    return accepts


def reference_runs(version, kind, wrap, only, runs, cache):
    """{shape: (min depth, max depth, what one link deeper gives)} over `runs` runs."""
    path = None
    if cache:
        key = json.dumps([version, kind, wrap, only, runs, shapes()])
        name = "%s-%s-%08x.json" % (version, kind, zlib.crc32(key.encode()))
        path = os.path.join(cache, name)
        if os.path.exists(path):
            with open(path) as f:
                return {tuple(shape): tuple(found) for shape, found in json.load(f)}
    found = {}
    env = dict(os.environ, KIND=kind)
    for _ in range(runs):
        command = [TARGET_PYTHON, version, os.path.abspath(__file__), "--reference",
                   "--wrap", str(wrap)] + (["--only", only] if only else [])
        out = subprocess.run(command, env=env, check=True, capture_output=True, text=True,
                             cwd=ROOT).stdout
        for line in out.splitlines():
            shape, depth, deeper = json.loads(line)
            shape = tuple(shape)
            lo, hi, _ = found.get(shape, (depth, depth, deeper))
            found[shape] = (min(lo, depth), max(hi, depth), deeper)
    if path:
        os.makedirs(cache, exist_ok=True)
        with open(path, "w") as f:
            json.dump([[list(shape), list(v)] for shape, v in found.items()], f)
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--python-version", choices=sorted(KINDS))
    ap.add_argument("--tulo", default=os.path.join(ROOT, "build", "release", "tulo"))
    ap.add_argument("--kind", help="the reference build (target_python.sh's KIND)")
    ap.add_argument("--wrap", type=int, help="parentheses around the chain")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--only", help="the shapes whose repr matches this expression")
    ap.add_argument("--all", action="store_true", help="print the shapes that agree too")
    ap.add_argument("--json", action="store_true")
    ap.add_argument("--cache", help="a directory for the reference's depths")
    ap.add_argument("--reference", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.reference:
        return reference_main(args.wrap or 0, args.only)
    if not args.python_version:
        ap.error("--python-version is required")
    version = args.python_version
    wrap = args.wrap if args.wrap is not None else (160 if version == "3.12" else 0)
    found = reference_runs(version, args.kind or KINDS[version], wrap, args.only, args.runs,
                           args.cache)
    differ = 0
    compiler = 0  # shapes the reference's compiler stops before its parser
    with tempfile.TemporaryDirectory() as directory:
        def tulo_depth(item):
            index, shape = item
            path = os.path.join(directory, "shape%d.py" % index)
            return largest(tulo_accepts(args.tulo, version, path), shape, wrap)
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            our_depths = list(pool.map(tulo_depth, enumerate(found)))
        for (shape, (lo, hi, deeper)), (ours, our_deeper) in zip(found.items(), our_depths):
            same = lo <= ours <= hi
            in_compiler = not same and deeper.startswith("RecursionError")
            compiler += in_compiler
            differ += not same and not in_compiler
            if args.json:
                print(json.dumps({"shape": shape, "cpython": [lo, hi], "tulo": ours,
                                  "cpython_deeper": deeper, "tulo_deeper": our_deeper}))
            elif args.all or not same:
                cpython = str(lo) if lo == hi else "%d-%d" % (lo, hi)
                status = "ok" if same else "COMPILER" if in_compiler else "DIFFER"
                print("%-8s %-9s %5s  %s | %s" % (status, cpython, ours, describe(shape)[:72],
                                                    deeper))
    print("%s: %d shapes, %d differ, %d stopped by the reference's compiler instead" %
          (version, len(found), differ, compiler), file=sys.stderr)
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
