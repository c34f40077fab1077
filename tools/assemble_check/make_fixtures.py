"""Writes the final layout's test fixtures (tests/data/assemble/cpython-3XX.txt), records in the
format of dump_units.py. Runs inside a reference interpreter; see make_fixtures.sh.

    make_fixtures.py sources OUT    code objects of the programs below, a few per feature
    make_fixtures.py crafted OUT    hand-made final instruction lists assembled by CPython
                                    (needs _testinternalcapi)

`sources` keeps, for every layout feature (EXTENDED_ARG on a forward or backward jump, a
backward jump of exactly 255 or 256 units, each location form, handler entries with and
without lasti, END_ASYNC_FOR, ...), the smallest code objects that show it. `crafted` covers
what compiled code cannot show through co_positions(): instructions whose location tuples differ
but encode alike, and (3.14+) the locations that take the next instruction's.
"""
import dis
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dump_units  # noqa: E402

PROGRAMS = {
    "basics": '''
import os
x = 1
def f(a, b=2, *args, c, d=3, **kw):
    """doc"""
    return a + b * c - d
class C:
    def m(self):
        return super().m()
''',
    "locations": '''
def far():
    x = (1 +
         2)
    y = "................................................................................................................................................" + str(x)


    z = x; w = y
    return [x,
        y,
            z]
def back():
    return (
        g(
        1,
        2) +
    h()
    )
''',
    "long_run": '''
def attrs(o):
    return o.a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t
''',
    "handlers": '''
def t1(x):
    try:
        g(x)
    except ValueError as e:
        return e
    finally:
        h()
def t2(x):
    with open(x) as f:
        return f.read()
async def t3(x):
    async with x as y:
        await y
    async for i in x:
        g(i)
async def t5():
    async for i in x():
        pass
    async for i, j in x():
        pass
    else:
        pass
def t4(x):
    try:
        g()
    except* ValueError:
        pass
''',
    "generators": '''
def gen(n):
    for i in range(n):
        yield i
    yield from gen(n - 1)
g = (i for i in range(3))
''',
    "match": '''
def m(x):
    match x:
        case A.B:
            g()
        case [1, 2, *rest]:
            h(rest)
        case {"k": v}:
            return v
''',
    "big_jumps": "def big(x):\n    if x:\n" + "".join(f"        g({i})\n" for i in range(120)) +
                 "    while x:\n" + "".join(f"        h({i})\n" for i in range(80)) + "    return x\n",
    "many_names": "def names():\n    return (" + " + ".join(f"g{i}" for i in range(260)) + ")\n",
    "big_handler": "def bh(x):\n    try:\n" + "".join(f"        x.a{i}.b.c.d.e.f.g.h\n" for i in range(52)) +
                   "    except Exception:\n        pass\n",
}


LARGE_PROGRAMS = {"big_jumps", "many_names", "big_handler"}


def sweep_programs():
    """Loops whose backward jump lands near 255 code units, after enough instructions that the
    first EXTENDED_ARG sizing decides between 255 without a prefix and 256 with one."""
    for loop in ("while x:", "for z in x:"):
        for pad in range(10, 34):
            for small in range(4):
                lines = ["def f(x, y):"] + [f"    y = {i}" for i in range(130)]
                lines.append("    " + loop)
                for i in range(3):
                    lines.append(f"        if y == {i}: g{i}()")
                lines += ["        h(y)"] * pad + ["        y = -y"] * small
                lines += ["        x = x - 1", "    return y"]
                yield f"sweep_{loop[:3]}_{pad}_{small}", "\n".join(lines) + "\n"


def sized_code(insts, start):
    """The code length after CPython's EXTENDED_ARG sizing from the given first operands
    (a model, used only to pick the code objects whose result depends on the start)."""
    starts = {ins[2]: k for k, ins in enumerate(insts)}
    ops, args, targets, caches = [], [], [], []
    for k, (op, arg, begin, end, op_unit) in enumerate(insts):
        ops.append(op)
        caches.append(end - op_unit - 1)
        target = None
        if op in dump_units.JUMPS:
            target = starts[end - arg if op in dump_units.BACKWARD else end + arg]
        targets.append(target)
        args.append(arg if target is None else start(k, target))
    label_of = {t: n for n, t in enumerate(sorted({t for t in targets if t is not None}))}
    args = [label_of[t] if start is LABEL and t is not None else a for a, t in zip(args, targets)]

    def size(k):
        a = args[k]
        return 1 + (a > 0xFF) + (a > 0xFFFF) + (a > 0xFFFFFF) + caches[k]
    while True:
        offsets, total = [], 0
        for k in range(len(ops)):
            offsets.append(total)
            total += size(k)
        changed, end = False, 0
        for k in range(len(ops)):
            old = size(k)
            end += old
            if targets[k] is None:
                continue
            to = offsets[targets[k]]
            args[k] = end - to if to < end else to - end
            changed |= size(k) != old
        if not changed:
            return total


def LABEL(k, target):
    return 0


def INDEX(k, target):
    return target


def features(co):
    insts, positions = dump_units.instructions(co)
    found = set()
    if any(i[0] in dump_units.JUMPS for i in insts) and not any(i[0] == dump_units.END_ASYNC_FOR for i in insts):
        if sized_code(insts, LABEL) != sized_code(insts, INDEX):
            found.add("sizing_start_decides")
    for op, arg, start, end, op_unit in insts:
        name = dis.opname[op]
        prefixes = op_unit - start
        if op in dump_units.JUMPS or op == dump_units.END_ASYNC_FOR:
            direction = "back" if op in dump_units.BACKWARD else "fwd"
            if prefixes:
                found.add(f"jump_{direction}_prefixed")
            if op in dump_units.BACKWARD and arg in (255, 256):
                found.add(f"back_{arg}")
        elif prefixes:
            found.add(f"prefix_{prefixes}")
        if name in ("END_ASYNC_FOR", "RETURN_GENERATOR", "SEND"):
            found.add(name)
    table = dump_units.parse_exception_table(co)
    for s, e, target, depth, lasti in table:
        found.add("handler_lasti" if lasti else "handler")
        if max(s, e - s, target) >= 64 * 64:
            found.add("handler_wide_numbers")
    if any(table[k][1] == table[k + 1][0] for k in range(len(table) - 1)):
        found.add("handler_adjacent")
    lt = co.co_linetable
    i = 0
    while i < len(lt):
        form = (lt[i] >> 3) & 15
        found.add("loc_" + ("short" if form < 10 else "oneline" if form < 13 else
                            {13: "nocol", 14: "long", 15: "none"}[form]))
        if (lt[i] & 7) == 7:
            found.add("loc_full_chunk")
        i += 1
        while i < len(lt) and not lt[i] & 0x80:
            i += 1
    return found


def sources_mode(out):
    chosen = {}  # feature -> [(size, name, code object)]
    programs = list(PROGRAMS.items()) + list(sweep_programs())
    for name, text in programs:
        module = compile(text, f"{name}.py", "exec", dont_inherit=True)
        for co in dump_units.walk_code(module):
            if name in PROGRAMS and (co is module or name not in LARGE_PROGRAMS):
                chosen.setdefault("program", []).append((0, name, co))
            size = len(co.co_code)
            for feature in features(co):
                chosen.setdefault(feature, []).append((size, name, co))
    keep = {}
    for feature, candidates in sorted(chosen.items()):
        candidates.sort(key=lambda c: c[0])
        # The smallest one, and a second one when it is small too.
        picked = candidates if feature == "program" else candidates[:1] + [c for c in candidates[1:2] if c[0] < 400]
        for size, name, co in picked:
            keep[id(co)] = co
    with open(dump_units.host(out), "a") as f:
        for co in sorted(keep.values(), key=lambda c: (c.co_filename, c.co_firstlineno, c.co_qualname)):
            dump_units.dump_unit(co, f.write)
    print(f"{len(keep)} code objects for {len(chosen)} features: {' '.join(sorted(chosen))}")


# --- crafted final instruction lists --------------------------------------------------------

NEXT = (-2, -2, -2, -2)
NONE = (-1, -1, -1, -1)


def crafted_cases():
    """(name, instructions) with instructions as (opname, oparg, location); straight-line
    code that CPython's assembly path leaves unchanged."""
    def body(*pairs):
        return [("RESUME", 0, (5, 5, 0, 0))] + list(pairs) + [("LOAD_CONST", 0, (9, 9, 0, 4)),
                                                                ("RETURN_VALUE", 0, (9, 9, 0, 4))]
    yield "line_only_pair", body(("LOAD_NAME", 0, (5, -1, -1, -1)), ("POP_TOP", 0, (5, 5, -1, -1)))
    yield "line_only_equal", body(("LOAD_NAME", 0, (5, 5, -1, -1)), ("POP_TOP", 0, (5, 5, -1, -1)))
    yield "none_with_columns", body(("LOAD_NAME", 0, NONE), ("POP_TOP", 0, (-1, -1, 3, 4)))
    yield "end_line_differs", body(("LOAD_NAME", 0, (5, 5, 2, 3)), ("POP_TOP", 0, (5, 6, 2, 3)))
    yield "line_only_multiline", body(("LOAD_NAME", 0, (6, 8, -1, -1)), ("POP_TOP", 0, (3, 3, -1, 7)))
    yield "wide_columns", body(("LOAD_NAME", 0, (7, 7, 130, 300)), ("POP_TOP", 0, (7, 7, 79, 95)),
                               ("LOAD_NAME", 0, (7, 7, 80, 81)), ("POP_TOP", 0, (400, 400, 5, 6)),
                               ("LOAD_NAME", 0, (2, 2, 5, 6)))
    if sys.version_info >= (3, 14):
        yield "next_location_chain", body(("LOAD_NAME", 0, NEXT), ("POP_TOP", 0, NEXT),
                                          ("LOAD_NAME", 0, (7, 7, 1, 2)), ("POP_TOP", 0, (7, 7, 1, 2)))
        yield "next_location_terminator", [("RESUME", 0, (5, 5, 0, 0)), ("LOAD_NAME", 0, NEXT),
                                           ("RETURN_VALUE", 0, NEXT)]


def assemble(instructions):
    import _testinternalcapi
    metadata = {"name": "f", "qualname": "f", "consts": {None: 0}, "names": {"x": 0}, "varnames": {},
                "cellvars": {}, "freevars": {}, "fasthidden": {}, "argcount": 0, "posonlyargcount": 0,
                "kwonlyargcount": 0, "firstlineno": 5, "filename": "crafted.py"}
    if sys.version_info >= (3, 13):
        seq = _testinternalcapi.new_instruction_sequence()
        for name, arg, loc in instructions:
            seq.addop(dis.opmap[name], arg, *loc)
    else:
        seq = [(dis.opmap[name], arg) + loc for name, arg, loc in instructions]
    return _testinternalcapi.assemble_code_object("crafted.py", seq, metadata)


def crafted_mode(out):
    with open(dump_units.host(out), "a") as f:
        for name, instructions in crafted_cases():
            co = assemble(instructions).replace(co_name=name, co_qualname=name)
            insts, _ = dump_units.instructions(co)
            got = [(dis.opname[op], arg) for op, arg, *_ in insts]
            if got != [(n, a) for n, a, _ in instructions]:
                raise SystemExit(f"{name}: CPython changed the instruction list: {got}")
            lp_names, lp_kinds = dump_units.localsplus(co)
            w = f.write
            w(f"unit {co.co_firstlineno}\n")
            w(f"name {dump_units.hx(co.co_name)} {dump_units.hx(co.co_qualname)} {dump_units.hx(co.co_filename)}\n")
            w(f"counts {co.co_argcount} {co.co_posonlyargcount} {co.co_kwonlyargcount} "
              f"{co.co_stacksize} {co.co_flags}\n")
            w(f"names {len(co.co_names)} {' '.join(dump_units.hx(n) for n in co.co_names)}\n")
            w(f"locals {len(lp_names)} \n")
            w(f"consts {len(co.co_consts)} "
              f"{' '.join(dump_units.hx(dump_units.describe(c)) for c in co.co_consts)}\n")
            w("labels 0 \n")
            w(f"insts {len(instructions)}\n")
            for opname, arg, loc in instructions:
                w(f"{opname} {arg} {' '.join(map(str, loc))} -1 -1 0\n")
            w(f"code {co.co_code.hex()}\nlinetable {co.co_linetable.hex()}\n"
              f"exctable {co.co_exceptiontable.hex() or '-'}\nend\n")
    print(f"crafted cases written for {sys.version.split()[0]}")


if __name__ == "__main__":
    mode, out = sys.argv[1], sys.argv[2]
    {"sources": sources_mode, "crafted": crafted_mode}[mode](out)
