"""Writes the layout fixtures: CPython's own code, location and exception tables.

Run inside each target's interpreter (see run.sh next to this file); writes one text
file per target, tests/data/layout/cpython-3XX.txt, that the layout tests read.

Format, one record per line, fields separated by single spaces:
  unit NAME FIRSTLINE STACKSIZE NINSTR
  code HEX | codehash FNV64HEX CODEUNITS      (large units store only a hash)
  lines HEX                                     (absent for large units, whose
                                                 instructions carry no positions)
  exc HEX
  I OPNAME OPCODE ARG CACHES DIR TARGET LINE ENDLINE COL ENDCOL
      one per instruction (EXTENDED_ARG prefixes folded into the next instruction);
      DIR is F, B or -, TARGET the index of the jump's target instruction or -1 and,
      for a target at the end of the code, NINSTR; missing positions are -1
  R PERIOD COUNT     the last PERIOD instruction lines repeat COUNT more times
  E START END TARGET DEPTH LASTI     decoded exception-table entry, in code units
  end
"""

import ast
import dis
import os
import sys
import types

VERSION = sys.version_info[:2]
OUT = ("/host" if sys.platform == "emscripten" else "") + sys.argv[1]


def fnv64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def real_instructions(code):
    """(instruction, first offset incl. prefixes) with EXTENDED_ARG folded away."""
    out = []
    prefix_start = None
    for ins in dis.get_instructions(code):
        if ins.opname == "EXTENDED_ARG":
            if prefix_start is None:
                prefix_start = ins.offset
            continue
        out.append((ins, ins.offset if prefix_start is None else prefix_start))
        prefix_start = None
    return out


def jump_direction(ins):
    if ins.opcode not in dis.hasjrel and ins.opcode not in getattr(dis, "hasjump", []):
        return None
    return "B" if "BACKWARD" in ins.opname or ins.opname == "END_ASYNC_FOR" else "F"


def instruction_lines(code, with_positions=True):
    instrs = real_instructions(code)
    starts = {first: i for i, (_, first) in enumerate(instrs)}
    starts[len(code.co_code)] = len(instrs)
    # End of each instruction: the next real instruction's first prefix.
    ends = [first for _, first in instrs[1:]] + [len(code.co_code)]
    lines = []
    for i, (ins, first) in enumerate(instrs):
        caches = (ends[i] - ins.offset) // 2 - 1
        d = jump_direction(ins)
        target = -1
        arg = ins.arg if ins.arg is not None else 0
        if d is not None:
            # dis resolves the jump to a byte offset; map it to an instruction index.
            dest = ins.argval
            target = starts[dest]
        pos = ins.positions
        def v(x):
            return -1 if x is None else x
        loc = (v(pos.lineno), v(pos.end_lineno), v(pos.col_offset), v(pos.end_col_offset)) if pos else (-1, -1, -1, -1)
        if not with_positions:
            loc = (-1, -1, -1, -1)
        lines.append("I %s %d %d %d %s %d %d %d %d %d" % (ins.opname, ins.opcode, arg, caches, d or "-", target, *loc))
    return lines


def compress(lines):
    """Replaces periodic runs (period 1 to 4) by R records."""
    out = []
    i = 0
    n = len(lines)
    while i < n:
        best = None
        for p in (1, 2, 3, 4):
            if i + 2 * p > n:
                break
            reps = 0
            while i + (reps + 2) * p <= n and lines[i + (reps + 1) * p:i + (reps + 2) * p] == lines[i:i + p]:
                reps += 1
            if reps >= 3 and (best is None or reps * p > best[1] * best[0]):
                best = (p, reps)
        if best:
            p, reps = best
            out.extend(lines[i:i + p])
            out.append("R %d %d" % (p, reps))
            i += p * (reps + 1)
        else:
            out.append(lines[i])
            i += 1
    return out


def exception_entries(code):
    entries = dis._parse_exception_table(code)
    return ["E %d %d %d %d %d" % (e.start // 2, e.end // 2, e.target // 2, e.depth, int(e.lasti)) for e in entries]


def write_unit(out, name, code, full=True):
    instrs = instruction_lines(code, full)
    out.append("unit %s %d %d %d" % (name, code.co_firstlineno, code.co_stacksize, len(instrs)))
    if full:
        out.append("code " + code.co_code.hex())
        out.append("lines " + code.co_linetable.hex())
    else:
        out.append("codehash %016x %d" % (fnv64(code.co_code), len(code.co_code) // 2))
    out.append("exc " + code.co_exceptiontable.hex())
    out.extend(compress(instrs))
    out.extend(exception_entries(code))
    out.append("end")


def code_of(src, name, filename="<fixture>"):
    module = compile(src, filename, "exec")
    if name == "<module>":
        return module
    for c in module.co_consts:
        if isinstance(c, types.CodeType) and c.co_name == name:
            return c
    raise KeyError(name)


# Straight-line snippets, at module level and in functions.
SNIPPETS = {
    "assign_const": "x = 1\ny = 'text'\nz = None\n",
    "call_attr": "import os\nos.path.join('a', 'b')\nprint(len('abc'))\n",
    "attr_chain": "a = b.c.d\na.e = f\n",
    "multi_line_call": "print(\n    1,\n    2,\n)\n",
    "wide_columns": "x = " + " + ".join("a%d" % i for i in range(40)) + "\n",
    "far_lines": "x = 1\n\n\n\n\n\n\ny = 2\nz = 3\n",
    "empty": "",
}

FUNCTIONS = """
def ret_local(a, b):
    c = a + b
    return c

def call_method(obj):
    obj.method(1, 2)
    return obj.attr

def branch(a):
    if a:
        x = 1
    else:
        x = 2
    return x

def while_loop(n):
    i = 0
    while i < n:
        i += 1
    return i

def for_loop(xs):
    t = 0
    for x in xs:
        t += x
    return t

def back_lines(a):
    return (a +
            a) + (
        a)

def try_except(a):
    try:
        a()
    except ValueError:
        return 1
    except Exception as e:
        return e
    return 0

def nested_try(a):
    try:
        try:
            a()
        finally:
            a(1)
    except Exception:
        pass
    return 2

def with_stmt(a):
    with a as b:
        b()
    return 3

def gen(a):
    yield a
    yield from a

async def agen(a):
    async for x in a:
        await x
    async with a:
        pass
"""


def big_body(n, indent="    "):
    return "".join("%sx = %d\n" % (indent, i % 2) for i in range(n))


def jump_sources():
    """Functions whose jumps straddle the one- and two-byte operand limits."""
    srcs = []
    for n in list(range(118, 134)) + [32760, 32770]:
        srcs.append(("fwd_%d" % n, "def fwd_%d(a):\n    if a:\n%s    return a\n" % (n, big_body(n, "        "))))
    for n in list(range(118, 134)) + [32760, 32770]:
        srcs.append(("back_%d" % n, "def back_%d(a):\n    while a:\n%s    return a\n" % (n, big_body(n, "        "))))
    return srcs


def no_column_unit():
    tree = ast.parse("x = 1\ny = x\n")
    for node in ast.walk(tree):
        if hasattr(node, "col_offset"):
            node.col_offset = -1
            node.end_col_offset = -1
    return compile(tree, "<fixture>", "exec")


def main():
    out = ["# generated by tools/layout_fixtures/gen.py under CPython %s" % sys.version.split()[0]]
    for name, src in SNIPPETS.items():
        write_unit(out, "snippet_" + name, code_of(src, "<module>"))
    module = compile(FUNCTIONS, "<fixture>", "exec")
    for c in module.co_consts:
        if isinstance(c, types.CodeType):
            write_unit(out, c.co_name, c)
    try:
        write_unit(out, "no_column", no_column_unit())
    except (ValueError, SystemError) as e:
        out.append("# no_column skipped: %s" % e)
    for name, src in jump_sources():
        code = code_of(src, name)
        write_unit(out, name, code, full=len(code.co_code) < 4096)
    # Exception tables with offsets that need 3 and 4 six-bit groups.
    for n in (3000, 140000):
        src = "def big_try_%d(a):\n    try:\n%s    except E:\n        pass\n" % (n, big_body(n, "        "))
        code = code_of(src, "big_try_%d" % n)
        out.append("unit big_try_%d %d %d 0" % (n, code.co_firstlineno, code.co_stacksize))
        out.append("exc " + code.co_exceptiontable.hex())
        out.extend(exception_entries(code))
        out.append("end")
    with open(OUT, "w") as f:
        f.write("\n".join(out) + "\n")


main()
