"""Writes the flow-graph fixtures: small modules, each dumped as dump_units.py dumps a corpus
file (the code generator's output, optimize_cfg's output and the compiled code objects; from
3.13 the nested units too), for tests/assembler/cfg_passes_test.cpp.

Run inside each target's interpreter (see run.sh next to this file):
    gen_fixtures.py OUT
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dump_units  # noqa: E402

SNIPPETS = [
    ("empty", ""),
    ("docstring", '"""doc"""\nx = 1\n'),
    ("if_else", "x = 1\nif x:\n    y = 2\nelif z:\n    y = 3\nelse:\n    y = 4\n"),
    ("while_loop",
     "i = 0\nwhile i < 10:\n    i += 1\n    if i == 5:\n        continue\n    if i == 7:\n        break\n"
     "else:\n    z = 1\n"),
    ("for_loop", "for a in b:\n    if a:\n        break\nelse:\n    c = 1\n"),
    ("constant_conditions",
     "if 1:\n    a = 1\nwhile 0:\n    b()\nif None:\n    pass\nx = y if True else z\nwhile True:\n"
     "    if a:\n        break\n"),
    ("bool_ops", "x = a and b or c\nif a and (b or c):\n    d()\ny = not a\nif not a:\n    e()\nz = a or b or c\n"),
    ("is_none", "if a is None:\n    b()\nif a is not None:\n    c()\nx = a is None\nif not (a is None):\n    d()\n"),
    ("folding",
     "x = (1, 2, (3, 4))\ny = [1, 2, 3]\nz = {1, 2, 3}\nw = a in [1, 2]\nfor q in [1, 2, 3]:\n    pass\n"
     "v = -1\nu = 2 ** 10\nt = 'ab' * 3\ns = (1, 2)[0]\nr = 'abc'[1:]\nq = ~5\np = not 1\no = +2.5\n"
     "n = (*a, 1)\nm = [x, 1, 2]\nl = {a, 1, 2} | b\nk = -(1 + 2j)\n"),
    ("swaps", "a, b = b, a\na, b, c = c, b, a\n(a, b), c = d\nx[0], y = y, x[0]\n"),
    ("comprehension", "x = [i for i in range(10) if i]\ny = {k: v for k, v in d.items()}\nz = (i for i in a)\n"),
    ("assert_stmt", "assert a, 'msg'\nassert b\n"),
    ("match_stmt",
     "match x:\n    case 1:\n        y = 1\n    case [a, b, *c]:\n        y = a\n    case {'k': v}:\n        y = v\n"
     "    case C(a=1) | D():\n        y = 2\n    case _:\n        y = 0\n"),
    ("try_except",
     "try:\n    f()\nexcept (A, B) as e:\n    g(e)\nexcept C:\n    pass\nelse:\n    h()\nfinally:\n    i()\n"),
    ("try_in_loop", "for x in y:\n    try:\n        continue\n    finally:\n        z()\nwhile a:\n    try:\n        break\n"
     "    except E:\n        pass\n"),
    ("with_stmt", "with a as b, c:\n    d(b)\nwith e:\n    pass\n"),
    ("exception_groups", "try:\n    f()\nexcept* E as e:\n    g(e)\nexcept* F:\n    pass\n"),
    ("functions",
     "def f(a, b=1, *args, c, d=2, **kw):\n    x = a\n    del x\n    if b:\n        y = 1\n    return y + a + b\n"),
    ("closures", "def outer(a, b):\n    c = 1\n    def inner():\n        nonlocal c\n        c += a\n        return c\n"
     "    return inner\n"),
    ("generator", "def g(n):\n    for i in range(n):\n        yield i\n    x = yield\n    return (yield from h(x))\n"),
    ("coroutine",
     "async def c(x):\n    async with x as y:\n        await y\n    async for i in x:\n        pass\n"
     "    return [j async for j in x]\n"),
    ("class_body", "class C(B):\n    '''doc'''\n    x = 1\n    def m(self):\n        return super().m() + __class__.x\n"),
    ("many_locals",
     "def f(p):\n" + "".join("    v%d = p\n" % i for i in range(70)) + "    del v65\n    return v0 + v65 + v69\n"),
    ("superinstructions",
     "def f(a, b):\n    c = a + b\n    d = c\n    e, g = a, b\n    h = i = a\n    return c, d, e, g, h, i\n"),
    ("borrows",
     "def f(a, b):\n    x = a.attr\n    y = [a, b]\n    for i in a:\n        b = i\n    z = a if b else b\n"
     "    w = a or b\n    return f'{a}{b}'\n"),
    ("try_return", "def f():\n    try:\n        return 1\n    finally:\n        g()\n"),
    ("with_return", "def f():\n    with a as b:\n        return b\n"),
    ("nested_conditions",
     "def f(a, b, c):\n    if a and b or c:\n        return 1\n    elif not (a or b):\n        return 2\n"
     "    while a:\n        if b:\n            break\n    return 3\n"),
    ("lambda_defaults", "f = lambda x, y=2: x + y\ng = lambda *a, k=None: (a, k)\n"),
    ("fstrings", "x = f'{a}{b!r}{c:>{w}}'\ny = f'{a=}'\n"),
    ("calls", "print(len(x))\nf(a, b=1)\nf(*a, **k)\no.m(1)\nsuper(A, self).m()\n"),
    ("augmented", "x += 1\ny[0] += 2\nz.a *= 3\n"),
    ("slices", "x = a[1:2]\ny = a[::2]\nz = 'abc'[::-1]\nw = (1, 2, 3)[-1]\na[1:2] = b\n"),
    ("imports", "import a.b as c\nfrom d import (e, f)\nfrom . import g\nfrom h import *\n"),
    ("annotations", "x: int = 1\ny: str\nif x:\n    z: float = 2.0\ndef f(a: int) -> str:\n    pass\n"),
    ("chains", "x = a if b else c if d else e\ny = a < b < c\nif 1 < a < 3:\n    pass\n"),
    ("delete", "del a, b[0], c.d\n"),
    ("type_params", "def f[T](x: T) -> T:\n    return x\ntype A = list[int]\nclass K[U]:\n    pass\n"),
    ("unreachable", "def f(a):\n    return a\n    print(a)\ndef g():\n    raise E\n    x = 1\n"),
    ("long_jumps", "if a:\n" + "".join("    x%d = y%d\n" % (i, i) for i in range(150)) + "else:\n    pass\n"),
]


def main():
    out_path = dump_units.PREFIX + sys.argv[1]
    dump_units.set_nested(True)
    lines = []
    for name, source in SNIPPETS:
        lines.extend(dump_units.dump_isolated(name, lambda out: dump_units.dump_source(name, source.encode(), out)))
    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")


main()
