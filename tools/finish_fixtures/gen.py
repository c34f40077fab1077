"""Writes the finishing fixtures: CPython's code objects of a few small modules, with the
instructions, constants, names and locals needed to emit each unit again.

Run inside each target's interpreter (see run.sh next to this file); writes
tests/data/finish/cpython-3XX.txt. Units are listed children first, so a code constant
refers to a unit listed earlier.

Format, one record per line (the source excepted), fields separated by single spaces:
  module NAME                  a new snippet; its source and units follow (or "error": refused)
  source LENGTH                the snippet's text as it is: LENGTH bytes of UTF-8 on the lines
                               that follow, closed by one more newline
  unit INDEX NAME QUALNAME FIRSTLINE ARGCOUNT POSONLY KWONLY FLAGS STACKSIZE
  const TOKENS     one per co_consts entry: N None, T/F bool, E Ellipsis, i<dec> int,
                   f<16 hex digits> float bits, s<hex> str (UTF-8), b<hex> bytes,
                   c<unit index> code, t<count> tuple followed by its items
  name HEX         co_names entry (UTF-8 hex, "-" for the empty string)
  local HEX KIND   co_localsplusnames entry with its storage bits (0x20 local, 0x40 cell,
                   0x80 free)
  code HEX | lines HEX | exc HEX
  I OPNAME ARG DIR TARGET LINE ENDLINE COL ENDCOL
                   one per instruction (EXTENDED_ARG folded in); DIR F, B or -;
                   TARGET the target instruction index (n: the end); -1 for none
  E START END TARGET DEPTH LASTI   exception entries as instruction indices
  end
"""

import dis
import struct
import sys
import types

OUT = ("/host" if sys.platform == "emscripten" else "") + sys.argv[1]

SNIPPETS = [
    ("assign_constants", "a = 1\nb = 'text'\nc = None\nd = 2.5\ne = (1, 'x')\n"),
    ("call_attribute", "import os\nos.path.join('a', 'b')\nx = f(1, k=2)\ny = x.attr.other\n"),
    ("function_return", "def f(a, b):\n    c = a.x + b\n    return c\n"),
    ("branch_function", "def g(x):\n    if x:\n        return 1\n    return 2\n"),
    ("branch_module", "if a:\n    b = 1\nelse:\n    b = 2\nc = b\n"),
    ("try_except", "try:\n    f()\nexcept E:\n    g()\n"),
    ("generator", "def gen(n):\n    yield n\n    yield n + 1\n"),
    ("empty_function", "def f(): pass\n"),
    ("try_finally", "try:\n    f()\nfinally:\n    g()\n"),
    ("with_statement", "with a as b:\n    c = 1\n"),
    ("and_value", "x = a and b\n"),
    ("long_jump", "def h(x):\n    if x:\n" + "".join("        y%d = x.a%d\n" % (i, i) for i in range(90)) + "    return x\n"),
    # 3.12: generator expressions start at depth 1 for the stack-depth count; a POP_BLOCK kept
    # until the line numbers are resolved stays as a NOP on the loop's line; a one-line body
    # keeps the NOP after RESUME; a lambda returns at its body; a spec ending with a field has
    # no empty string after it. Every target: a name both free and a cell is the free one.
    ("generator_expression", "g = (a for a in b)\n"),
    ("loop_in_with", "with a as b:\n    for c in b.d:\n        e = c\n"),
    ("one_line_bodies", "def a(self): pass\ndef b(self): x = 1; pass\ndef c(self): x; pass\n"
                        "class C:\n    def h(self): pass\n"),
    ("lambda_body", "f = lambda: (\n  1)\ng = lambda: x if y else z\n"),
    ("spec_fields", "x = f'{a:{b}}', f'{a:x{b}}', f'{a:{b:{c}}}'\n"),
    ("free_and_cell", "class T:\n    def m(self):\n        class X:\n            x = __class__\n"
                      "            def f():\n                __class__\n        return X\n"
                      "def t():\n    type A[T: [lambda: T for T in (T, [1])[1]]] = 1\n"),
    # From 3.13 a unit that never pushes still gets a stack of one slot.
    ("no_stack", "def a(): raise\ndef b():\n    while True: pass\n"),
    # From 3.14 the class makes its `__class__` cell for a function nested in an inlined
    # comprehension (3.12 and 3.13 refuse the module).
    ("class_cell_through_comprehension", "class C:\n    res = [(__class__, lambda: __class__) for _ in [1]]\n    nested = [[lambda: __class__ for _ in [1]] for _ in [2]]\n    names = [(lambda: __classdict__)() for _ in [1]]\n"),
]


def hexs(text):
    data = text.encode("utf-8", "surrogatepass")
    return data.hex() if data else "-"


def const_tokens(value, unit_index):
    if value is None:
        return ["N"]
    if value is True:
        return ["T"]
    if value is False:
        return ["F"]
    if value is Ellipsis:
        return ["E"]
    if isinstance(value, int):
        return ["i%d" % value]
    if isinstance(value, float):
        return ["f" + struct.pack(">d", value).hex()]
    if isinstance(value, str):
        return ["s" + value.encode("utf-8", "surrogatepass").hex()]
    if isinstance(value, bytes):
        return ["b" + value.hex()]
    if isinstance(value, types.CodeType):
        return ["c%d" % unit_index[id(value)]]
    if isinstance(value, tuple):
        out = ["t%d" % len(value)]
        for item in value:
            out += const_tokens(item, unit_index)
        return out
    raise ValueError("unsupported constant %r" % (value,))


def real_instructions(code):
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


def dump_unit(out, code, index, unit_index):
    out.append("unit %d %s %s %d %d %d %d %d %d" % (
        index, hexs(code.co_name), hexs(code.co_qualname), code.co_firstlineno, code.co_argcount,
        code.co_posonlyargcount, code.co_kwonlyargcount, code.co_flags, code.co_stacksize))
    for value in code.co_consts:
        out.append("const " + " ".join(const_tokens(value, unit_index)))
    for name in code.co_names:
        out.append("name " + hexs(name))
    # co_localsplusnames order: the variables, the cells that are no variables, the free
    # variables; the kind's storage bits (0x20 local, 0x40 cell, 0x80 free).
    for name in code.co_varnames:
        out.append("local %s %d" % (hexs(name), 0x20 | (0x40 if name in code.co_cellvars else 0)))
    for name in code.co_cellvars:
        if name not in code.co_varnames:
            out.append("local %s %d" % (hexs(name), 0x40))
    for name in code.co_freevars:
        out.append("local %s %d" % (hexs(name), 0x80))
    out.append("code " + code.co_code.hex())
    out.append("lines " + code.co_linetable.hex())
    out.append("exc " + code.co_exceptiontable.hex())
    instrs = real_instructions(code)
    starts = {first: i for i, (_, first) in enumerate(instrs)}
    starts[len(code.co_code)] = len(instrs)
    for ins, first in instrs:
        d = jump_direction(ins)
        target = starts[ins.argval] if d is not None else -1
        arg = ins.arg if ins.arg is not None else 0
        pos = ins.positions
        def v(x):
            return -1 if x is None else x
        loc = (v(pos.lineno), v(pos.end_lineno), v(pos.col_offset), v(pos.end_col_offset)) if pos else (-1,) * 4
        out.append("I %s %d %s %d %d %d %d %d" % ((ins.opname, arg, d or "-", target) + loc))
    entries = dis._parse_exception_table(code) if hasattr(dis, "_parse_exception_table") else []
    for e in entries:
        out.append("E %d %d %d %d %d" % (starts[e.start], starts[e.end], starts[e.target], e.depth, 1 if e.lasti else 0))
    out.append("end")


def main():
    out = ["# generated by tools/finish_fixtures/gen.py under CPython %s" % sys.version.split()[0]]
    for name, source in SNIPPETS:
        out.append("module " + name)
        out.append("source %d" % len(source.encode("utf-8")))
        out.append(source)
        try:
            module = compile(source, name + ".py", "exec")
        except (SyntaxError, SystemError):
            out.append("error")  # the target refuses the module
            continue
        order = []

        def walk(code):
            for c in code.co_consts:
                if isinstance(c, types.CodeType):
                    walk(c)
            order.append(code)
        walk(module)
        unit_index = {}
        for i, code in enumerate(order):
            unit_index[id(code)] = i
            dump_unit(out, code, i, unit_index)
    with open(OUT, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(out) + "\n")


main()
