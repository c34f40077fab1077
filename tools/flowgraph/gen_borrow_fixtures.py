"""Writes the fixtures of tests/assembler/passes/borrows_test.cpp: functions chosen for how
their loads of locals become borrowed (LOAD_FAST_BORROW, 3.14+), each dumped as dump_units.py
dumps a corpus file (the code generator's output, optimize_cfg's output, the code objects).

The cases put a load that its block consumes before the instructions that leave their input
on the stack and push more (GET_ITER in 3.15, GET_LEN, MATCH_*, IMPORT_FROM, GET_ANEXT,
GET_YIELD_FROM_ITER, WITH_EXCEPT_START, FORMAT_SIMPLE), next to values that outlive their
block, locals overwritten while their value lives, and loads stored into other locals. The
functions take no parameters but bind their locals first: CPython's optimize_cfg hook does not
know a unit's parameters and would check (LOAD_FAST_CHECK) the first load of each instead.

Run inside each target's Debian interpreter (it has _testinternalcapi):
    KIND=debian tools/target_python.sh 3.14 tools/flowgraph/gen_borrow_fixtures.py \
        tests/data/flowgraph/borrows-314.txt
    KIND=debian tools/target_python.sh 3.15 tools/flowgraph/gen_borrow_fixtures.py \
        tests/data/flowgraph/borrows-315.txt
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dump_units  # noqa: E402

SNIPPETS = [
    # The block after the test starts with a load that the method call consumes; the
    # iterator and its companion stay on the stack when the block ends.
    ("iter_after_method",
     "def f():\n    y, state, slotstate = init()\n    if slotstate is not None:\n        for key, value in slotstate.items():\n"
     "            setattr(y, key, value)\n    return 1\n"),
    # The iterable itself stays under the iterator (3.15) or is consumed (3.14).
    ("iter_of_local", "def f():\n    x, y = init()\n    y.a\n    for i in x:\n        pass\n    for j in [x, y]:\n        x = j\n"),
    ("nested_loops",
     "def f():\n    self, rows = init()\n    for row in rows:\n        if self.skip(row):\n            continue\n"
     "        for cell in self.cells(row):\n            self.out.append(cell)\n    return self.out\n"),
    ("match_patterns",
     "def f():\n    self, x, m = init()\n    match x:\n        case [a, b]:\n            return self.pair(a, b)\n"
     "        case {m.k: v, **rest}:\n            return self.mapping(v, rest)\n        case str() | bytes():\n"
     "            return self.text\n        case C(p=q) if self.ok(q):\n            return q\n"),
    # The join block starts with a load its call consumes; the imported value then goes into a
    # local: 3.14 blames the block's first instruction for that store, 3.15 the import.
    ("import_after_join",
     "def f():\n    c, x = init()\n    if c:\n        g()\n    x.f()\n    from m import a\n    return a\n"),
    ("imports_in_branch",
     "def f():\n    self, flag = init()\n    if flag:\n        from os import path, sep\n        return self.join(path, sep)\n"
     "    import sys\n    return sys\n"),
    ("generators",
     "def g():\n    self, it = init()\n    yield from self.items\n    yield from it\n    x = yield self\n    return x\n"),
    ("async_loops",
     "async def f():\n    self, src = init()\n    async for item in self.stream(src):\n        await self.put(item)\n"
     "    async with self.lock as held:\n        return held\n"),
    ("with_handlers",
     "def f():\n    self, path = init()\n    with self.open(path) as fh:\n        data = fh.read()\n    try:\n        self.parse(data)\n"
     "    except ValueError as e:\n        self.log(e)\n    finally:\n        self.close()\n"),
    ("formatting", "def f():\n    self, a, b = init()\n    if a:\n        s = f'{self}{a!r}{b:>{a}}'\n    else:\n        s = f'{b}'\n    return s\n"),
    ("kills_and_stores",
     "def f():\n    a, b = init()\n    c = a\n    a, b = b, a\n    d = [a, b]\n    del c\n    e = a if b else b\n    w = a or b\n"
     "    b = a.attr\n    return d, e, w, b\n"),
    ("while_self",
     "def f():\n    self, n = init()\n    while self.pos < n:\n        ch = self.text[self.pos]\n        if ch == ' ':\n"
     "            self.pos += 1\n            continue\n        self.tokens.append(ch)\n        self.pos = self.pos + 1\n"),
    ("comprehensions",
     "def f():\n    self, xs = init()\n    a = [self.g(x) for x in xs if x]\n    b = {k: self for k in xs}\n    return a, b\n"),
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
