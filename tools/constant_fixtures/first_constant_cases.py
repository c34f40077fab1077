# Prints, for the running CPython, one line per module source:
#   KIND <TAB> SOURCE <TAB> FIRST
# KIND "module" takes the module's code object, "function" the code object of the first
# function defined in it; FIRST describes its co_consts[0] ("none" when it has no constant).
# SOURCE writes line breaks as \n. See generate.py.
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from describe import describe_short  # noqa: E402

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
""".strip().split("\n")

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
""".strip().split("\n")


def first(code):
    return describe_short(code.co_consts[0]) if code.co_consts else "none"


def main():
    for source in MODULE_CASES:
        text = source.replace("\\n", "\n")
        try:
            code = compile(text, "<fixture>", "exec")
        except SyntaxError:
            continue
        print("module\t%s\t%s" % (source, first(code)))
    for body in FUNCTION_CASES:
        source = "async def f():\\n " + body
        text = source.replace("\\n", "\n")
        try:
            code = compile(text, "<fixture>", "exec")
        except SyntaxError:
            continue
        function = next(c for c in code.co_consts if hasattr(c, "co_code"))
        print("function\t%s\t%s" % (source, first(function)))


main()
