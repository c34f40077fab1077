# Statements: definitions, control flow, targets, patterns and type parameters.
import os.path as osp, sys
from . import sibling
from ..pkg.mod import (a as b,
                       c,)
from __future__ import annotations


@decorator
@decorator.with_args(1, key=2)
class C[T: int, *Ts, **P](Base, metaclass=Meta):
    attr: int = 1
    (paren): str
    other.attr: list[int]

    @property
    async def method(self, a, /, b: int = 1, *args: *Ts, c, d=4, **kwargs) -> None:
        async with open(a) as f, (yield) as g:
            pass
        async for x in y:
            await x
        return [z async for z in w if z]


def generic[T, *Ts, **P](x: T) -> T: ...


type Alias[K] = dict[K, list[K]]
x = y = z = 1, 2
a, *b, (c, d) = [e, [f]] = range(5)
x += 1; y **= 2;
del a[0], b.c, (d, [e])
global g1, g2
assert x, "message"
raise ValueError("bad") from None

if a:
    pass
elif b:
    pass
elif c: pass
else:
    pass;

while x:
    break
else:
    continue

for i, (j, k) in enumerate(items):
    pass
else:
    pass

try:
    pass
except (A, B) as e:
    pass
except C:
    pass
else:
    pass
finally:
    pass

try:
    pass
except* ValueError:
    pass

with (
    open("a") as fa,
    open("b") as fb,
):
    pass
with (a, b) as c:
    pass
with a, (b):
    pass

match command.split():
    case [action]:
        pass
    case [action, obj, *rest] if obj:
        pass
    case Point(x=0, y=0) | Point(1, 2):
        pass
    case {"key": value, 1: [_, *_], **others}:
        pass
    case -1 | 1.5 | 2j | -3 + 4j | "s" "t" | b"" | None | True | False:
        pass
    case a.b.c as bound:
        pass
    case (1, 2) | [] | ():
        pass
    case _:
        pass

match x, y:
    case 1, 2:
        pass

lambda: 0
lambda a, b=1, /, c=2, *d, e, f=3, **g: 0
lambda *, k: k
print(x for x in y)
print((x for x in y), *args, sep="", **kw)
result = [i for i in range(3) for j in range(i) if i if j]
squares = {k: v ** 2 for k, v in pairs}
unique = {x for x in data}
value = a if b else c if d else e
flag = not a and b or c
cmp = a < b <= c != d is not e not in f
bits = ~a | b & c ^ d << e >> f
arith = -a + b * c / d // e % f @ g ** -h ** i
walrus = [y := f(x), y ** 2]
sliced = a[1:2, ::3, ...][b:][:c][d::e][*f]
call = f(a)(b)[c].d(*e, **f)
