"""Writes the name-resolution fixtures: for every module NAME.py of tests/data/symbol/names,
the name operations of each code object CPython compiles for it, to NAME.cpython-3XX.txt.

Run inside each target's interpreter (see run.sh next to this file).

Format, one record per line:
  unit QUALNAME                 a code object, depth first in co_consts order
  local NAME KIND               co_localsplusnames with CPython's kind byte (hex)
  op OPNAME ARG                 one name operation of the final code, in order

The operations kept are the instructions whose operand is a name or a variable slot, plus
COPY_FREE_VARS, RETURN_GENERATOR and the first RESUME. They are normalised so that the
optimiser's rewrites do not show: superinstructions are split, every LOAD_FAST variant and
3.12's LOAD_CLOSURE read "LOAD_FAST". ARG is the slot for FAST and DEREF forms, MAKE_CELL and
COPY_FREE_VARS, else the name. Names a class body stores for itself (__module__,
__qualname__, ...) and its load of __name__ are left out.
"""

import dis
import os
import sys
import types

IMPLICIT_CLASS_NAMES = {
    "__module__", "__qualname__", "__firstlineno__", "__static_attributes__",
    "__classcell__", "__classdictcell__", "__name__",
}
SLOT_OPS = {
    "STORE_FAST", "DELETE_FAST", "STORE_DEREF", "DELETE_DEREF", "LOAD_DEREF", "MAKE_CELL",
    "LOAD_FROM_DICT_OR_DEREF",
}
NAME_OPS = {
    "STORE_NAME", "DELETE_NAME", "LOAD_NAME", "STORE_GLOBAL", "DELETE_GLOBAL", "LOAD_GLOBAL",
    "LOAD_FROM_DICT_OR_GLOBALS",
}
LOAD_FAST_FORMS = {"LOAD_FAST", "LOAD_FAST_CHECK", "LOAD_FAST_BORROW", "LOAD_CLOSURE"}
PAIRS = {
    "STORE_FAST_STORE_FAST": ("STORE_FAST", "STORE_FAST"),
    "STORE_FAST_LOAD_FAST": ("STORE_FAST", "LOAD_FAST"),
    "LOAD_FAST_LOAD_FAST": ("LOAD_FAST", "LOAD_FAST"),
    "LOAD_FAST_BORROW_LOAD_FAST_BORROW": ("LOAD_FAST", "LOAD_FAST"),
}


def localsplus(code):
    names = []
    while True:
        try:
            names.append(code._varname_from_oparg(len(names)))
        except (IndexError, ValueError):
            return names


def kinds(code):
    # Kind bytes as CPython computes them: 0x20 local, 0x40 cell, 0x80 free, 0x04 argument.
    args = code.co_argcount + code.co_kwonlyargcount
    args += bool(code.co_flags & 0x04) + bool(code.co_flags & 0x08)
    out = []
    for i, name in enumerate(localsplus(code)):
        kind = 0
        if i < len(code.co_varnames):
            kind |= 0x20
            if i < args:
                kind |= 0x04
        if name in code.co_cellvars:
            kind |= 0x40
        if name in code.co_freevars and i >= len(localsplus(code)) - len(code.co_freevars):
            kind = 0x80
        out.append(kind)
    return out


def operations(code, is_class):
    names = localsplus(code)
    out = []
    seen_resume = False
    for ins in dis.get_instructions(code):
        op = ins.opname
        if op in PAIRS:
            first, second = PAIRS[op]
            out.append((first, ins.arg >> 4, names[ins.arg >> 4]))
            out.append((second, ins.arg & 15, names[ins.arg & 15]))
        elif op in LOAD_FAST_FORMS:
            out.append(("LOAD_FAST", ins.arg, names[ins.arg]))
        elif op in SLOT_OPS:
            out.append((op, ins.arg, names[ins.arg]))
        elif op in NAME_OPS:
            out.append((op, None, ins.argval))
        elif op == "COPY_FREE_VARS":
            out.append((op, ins.arg, None))
        elif op in ("RETURN_GENERATOR", "LOAD_LOCALS"):
            out.append((op, None, None))
        elif op == "RESUME" and not seen_resume:
            seen_resume = True
            out.append((op, ins.arg, None))
    lines = []
    for op, slot, name in out:
        if is_class and name in IMPLICIT_CLASS_NAMES:
            continue
        if slot is not None:
            lines.append(f"op {op} {slot}")
        elif name is not None:
            lines.append(f"op {op} {name}")
        else:
            lines.append(f"op {op} -")
    return lines


def dump(code, is_class, lines):
    lines.append(f"unit {code.co_qualname}")
    for name, kind in zip(localsplus(code), kinds(code)):
        lines.append(f"local {name} {kind:02x}")
    lines.extend(operations(code, is_class))
    for const in code.co_consts:
        if isinstance(const, types.CodeType):
            # A class body is the code object whose qualname the parent stores as __qualname__;
            # CPython marks neither, so tell it by the absence of CO_OPTIMIZED.
            dump(const, not (const.co_flags & 0x1), lines)


def main():
    prefix = "/host" if sys.platform == "emscripten" else ""
    folder = prefix + sys.argv[1]
    tag = f"{sys.version_info[0]}{sys.version_info[1]}"
    for entry in sorted(os.listdir(folder)):
        if not entry.endswith(".py"):
            continue
        with open(os.path.join(folder, entry), encoding="utf-8") as f:
            source = f.read()
        lines = []
        dump(compile(source, entry, "exec"), False, lines)
        with open(os.path.join(folder, f"{entry[:-3]}.cpython-{tag}.txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")


main()
