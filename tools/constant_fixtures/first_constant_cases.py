# Prints, for the running CPython, one line per module source:
#   KIND <TAB> SOURCE <TAB> TREE <TAB> FIRST
# KIND "module" takes the module's code object, "function" the code object of the first
# function defined in it; FIRST describes its co_consts[0] ("none" when it has no constant).
# SOURCE writes line breaks as \n; TREE is CPython's syntax tree of the module (sexp_tree.py).
# See generate.py.
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from describe import describe_short  # noqa: E402
from sexp_tree import sexp  # noqa: E402

EXTRA_MODULE = ["x = {'a': 1, 'b': 2, 'c': 3, 'd': 4, 'e': 5, 'f': 6, 'g': 7, 'h': 8, 'i': 9, 'j': 10, 'k': 11, 'l': 12, 'm': 13, 'n': 14, 'o': 15, 'p': 16}", "x = {'a': v, 'b': w}", "x = {k: 1, 'b': 2}", 'f(*a, k1=1, k2=2, k3=3, k4=4, k5=5, k6=6, k7=7, k8=8, k9=9, k10=10, k11=11, k12=12, k13=13, k14=14, k15=15, k16=16)', 'f(a, b, c, d, e, g, h, i, j, k, l, m, n, o, p, q, r, s, t, u, v, w, x, y, z, aa, bb, cc, dd, ee, ff)', 'f(*a, *b)', 'f(1, 2, 3, *a)', 'f(x, 2, 3, *a)', 'x = [1, 2, *a]', 'x = [*a, 1]', 'x = {*a, 1, 2}', 'x = [y for y in z if y > 7]', 'x = {y: 2 for y in z}', 'x = [1 for y in z]', "x = f'{a:>10}'", "x = f'{a!r}'", "x = f'a' f'{b}' 'c'", 'del a[1]', 'del a.b, c', 'raise E from F', 'assert x', 'while 1: pass', 'with a as b, c as d: pass', 'try: pass\\nexcept E as e: pass', 'x = a[1]', 'x = a[-1]', 'x = a.b.c', 'x = (a, 1)', 'x = y if 0 else 2', 'x = y and 0', 'x = -x', 'x = not x', 'x = x is not None', 'x = x not in y', 'x = x in (1, 2)', 'if x in [1, 2, 3]: pass', 'x = 1 if y else 2', 'x = [a, b][0]', 'x = (yield)']
EXTRA_FUNCTION = ['return [1, 2, 3]', 'with a as b:\\n  return b', 'try:\\n  pass\\n except E as e:\\n  return 1', 'while True:\\n  try:\\n   break\\n  finally:\\n   x = 3', 'for x in y:\\n  try:\\n   continue\\n  finally:\\n   z = 4', 'async with a as b: return b', 'return f(*a)', 'try:\\n  return x\\n finally:\\n  return 2', 'x = lambda: 1', 'def g(): pass', 'class C: pass', 'nonlocal_ = 1', 'return await x']

MODULE_CASES = r"""
import os
from .. import x
from . import y
x = a if b else 3
x = f(a, b=c)
f(*a, b=1, c=2)
f(*a, b=1)
f(*a, **k)
f(**k, b=1)
f(1, 2, 3, *a)
x.m(1, k=2)
for x in [1, 2]: pass
for x in []: pass
for x in {1, 2}: pass
x in {1, 2}
x in [3, 4]
x < 5
[1, 2, 3]
[1, 2]
[x, 1, 2, 3]
{1, 2, 3}
{1, 1.0, 2}
{'a': 1, 'b': 2}
{'a': x}
{**d, 'a': 1}
[y for y in [1, 2]]
[y for y in z if y > 7]
{k: v for k, v in z}
(y for y in [1, 2])
a[0] += 1
a.b += 1
a[0:2] += 1
a += 1
a[0] = 1
del a[0]
type X = 1
type X[T] = list[T]
x = 5
x = -1
x = 1 + 2
x = not 5
x = ~True
x = (1, 2)
x = ()
x = ''
x = b''
x = ...
x = None
x = __debug__
x = f'a{b}'
x = f'{b}'
x = f'{b}c'
x = f'{b=}'
x = f'{b:>{w}}'
x = a[1:2]
x = a[::]
x = a[y:]
x = lambda: 1
def g(): pass
class C: pass
x = await_ = 1
if x: y = 1\nelse: y = 2
while x: y = 4
with a: b = 3
with a as b: c = 5
try: x = 1\nexcept E: y = 2
try: x = 1\nfinally: y = 2
assert x, 'm'
raise E('e')
x: int = 5
x: int
a.b: int
a[0]: int
from __future__ import annotations\nx: int
match p:\n case [a, b]: pass
match p:\n case {'k': v}: pass
match p:\n case C(a=1): pass
match p:\n case None: pass
match p:\n case 5: pass
global g
pass
x = 'a' * 3
x = 2 ** 100
x = 1 and 2
x = y or 3
print('hi', end='')
""".strip().split("\n") + EXTRA_MODULE

FUNCTION_CASES = r"""
return
return 5
return x
return (1, 2)
with a: pass
async with a: pass
x = 1
try: pass\n finally: x = 7
for x in y:\n  with m: break
while c: break
for x in y: continue
try:\n  return 1\n finally:\n  x = 2
try: pass\n except E as e: pass
try: pass\n except E: pass
await x
yield
yield 1
yield from y
async for x in y: pass
1 + 2\n x = 3
'doc'\n x = 4
match p:\n  case [a, b]: pass
match p:\n  case [a, *b]: pass
match p:\n  case [*b]: pass
match p:\n  case {'k': v}: pass
match p:\n  case {**r}: pass
match p:\n  case C(a=1, b=2): pass
match p:\n  case True: pass
x = (y for y in z)
x = [y async for y in z]
""".strip().split("\n") + EXTRA_FUNCTION


def first(code):
    return describe_short(code.co_consts[0]) if code.co_consts else "none"


def main():
    for source in MODULE_CASES:
        text = source.replace("\\n", "\n")
        try:
            code = compile(text, "<fixture>", "exec")
        except SyntaxError:
            continue
        import ast
        print("module\t%s\t%s\t%s" % (source, sexp(ast.parse(text)), first(code)))
    for body in FUNCTION_CASES:
        source = "async def f():\\n " + body
        text = source.replace("\\n", "\n")
        try:
            code = compile(text, "<fixture>", "exec")
        except SyntaxError:
            continue
        function = next(c for c in code.co_consts if hasattr(c, "co_code"))
        import ast
        print("function\t%s\t%s\t%s" % (source, sexp(ast.parse(text)), first(function)))


main()
