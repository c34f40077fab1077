"""Writes the definition fixtures: for small modules, every code unit's code-object fields and
the instruction sequence CPython's code generator emits for it before any optimisation
(`_testinternalcapi.compiler_codegen`), so that the units our definition compilers emit can
be compared with CPython's instruction by instruction.

Run inside each target's interpreter (see run.sh next to this file); reads the snippets from
snippets.py beside it and writes tests/data/definition/cpython-3XX.txt.

Format, one record per line, fields separated by single spaces (texts as UTF-8 hex, "-" for
the empty text):
  module NAME                    a new snippet; its units follow in depth-first order of
                                 their code constants (a unit before its children)
  unit PATH NAME QUALNAME FIRSTLINE ARGCOUNT POSONLY KWONLY FLAGS
                                 PATH: "0" for the module, "0.2" for the third code
                                 constant of the module, ...
  local NAME KIND                co_localsplusnames with their kinds
  name NAME                      co_names
  const TOKENS                   co_consts (see const_tokens); code constants as c<PATH>
  cgconst TOKENS                 the module's constants as the code generator left them
  I OPNAME ARG                   one code-generator instruction with its location
    LINE ENDLINE COL ENDCOL      (-1 for none). ARG is symbolic: n<hex> a name, c<TOKENS>
                                 a constant (c? in nested units, whose code-generator
                                 constants CPython does not expose), j<INDEX> a jump target,
                                 i<dec> a number, - none
  nocodegen                      the interpreter gives no sequence for this unit (3.12's
                                 nested units)
  end
"""

import ast
import dis
import os
import struct
import sys
import types

import _testinternalcapi

HERE = os.path.dirname(os.path.abspath(__file__))
PREFIX = "/host" if sys.platform == "emscripten" else ""
OUT = PREFIX + sys.argv[1]
sys.path.insert(0, HERE)
from snippets import SNIPPETS  # noqa: E402

V = sys.version_info[:2]


def hexs(text):
    data = text.encode("utf-8", "surrogatepass")
    return data.hex() if data else "-"


def const_tokens(value, paths):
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
    if isinstance(value, complex):
        return ["j" + struct.pack(">dd", value.real, value.imag).hex()]
    if isinstance(value, str):
        return ["s" + hexs(value)]
    if isinstance(value, bytes):
        return ["b" + (value.hex() or "-")]
    if isinstance(value, types.CodeType):
        return ["c" + paths.get(id(value), "?")]
    if isinstance(value, tuple):
        out = ["t%d" % len(value)]
        for item in value:
            out += const_tokens(item, paths)
        return out
    if isinstance(value, frozenset):
        out = ["z%d" % len(value)]
        for item in sorted(value, key=repr):
            out += const_tokens(item, paths)
        return out
    raise ValueError("unsupported constant %r" % (value,))


def opname_of(op):
    names = getattr(dis, "_all_opname", None) or dis.opname
    if op < len(names) and not names[op].startswith("<"):
        return names[op]
    pseudo = getattr(dis, "_pseudo_ops", None) or {}
    for name, value in getattr(__import__("opcode"), "_pseudo_ops", {}).items():
        if value == op:
            return name
    return "op%d" % op


NAME_OPS = {"LOAD_NAME", "STORE_NAME", "DELETE_NAME", "LOAD_GLOBAL", "STORE_GLOBAL", "DELETE_GLOBAL",
            "LOAD_ATTR", "STORE_ATTR", "DELETE_ATTR", "IMPORT_NAME", "IMPORT_FROM", "LOAD_METHOD",
            "LOAD_SUPER_ATTR", "LOAD_FROM_DICT_OR_GLOBALS", "LOAD_ZERO_SUPER_ATTR", "LOAD_ZERO_SUPER_METHOD",
            "LOAD_SUPER_METHOD"}
FAST_OPS = {"LOAD_FAST", "STORE_FAST", "DELETE_FAST", "LOAD_FAST_CHECK", "LOAD_FAST_AND_CLEAR",
            "LOAD_FAST_BORROW", "STORE_FAST_MAYBE_NULL"}
DEREF_OPS = {"LOAD_DEREF", "STORE_DEREF", "DELETE_DEREF", "MAKE_CELL", "LOAD_CLOSURE",
             "LOAD_FROM_DICT_OR_DEREF", "LOAD_CLASSDEREF"}


def name_arg(opname, arg, names):
    shift = 0
    if opname == "LOAD_GLOBAL" or (opname == "LOAD_ATTR" and V >= (3, 12)) or opname.startswith("LOAD_SUPER"):
        shift = 1 if opname != "LOAD_SUPER_ATTR" else 2
    index = arg >> shift
    low = arg & ((1 << shift) - 1)
    text = names[index] if index < len(names) else "?%d" % index
    return "n%s%s" % (hexs(text), "+%d" % low if shift else "")


def dump_sequence(out, seq, code, consts, names, paths):
    cells = list(code.co_cellvars)
    frees = list(code.co_freevars)
    for entry in seq:
        op, arg = entry[0], entry[1]
        loc = entry[2:6]
        opname = opname_of(op)
        if arg is None:
            token = "-"
        elif opname in ("LOAD_CONST", "RETURN_CONST", "LOAD_CONST_IMMORTAL", "LOAD_CONST_MORTAL"):
            token = "c" + ",".join(const_tokens(consts[arg], paths)) if consts is not None else "c?"
        elif opname in NAME_OPS:
            token = name_arg(opname, arg, names)
        elif opname in FAST_OPS:
            token = "n" + hexs(code.co_varnames[arg]) if arg < len(code.co_varnames) else "?%d" % arg
        elif opname in DEREF_OPS:
            # Cell and free variables are numbered cells first, then frees, until assembly.
            both = cells + frees
            token = "n" + hexs(both[arg]) if arg < len(both) else "?%d" % arg
        elif op in dis.hasjrel or op in getattr(dis, "hasjump", []) or opname in (
                "JUMP", "JUMP_NO_INTERRUPT", "SETUP_FINALLY", "SETUP_CLEANUP", "SETUP_WITH", "JUMP_IF_FALSE",
                "JUMP_IF_TRUE", "POP_JUMP_IF_FALSE", "POP_JUMP_IF_TRUE", "POP_JUMP_IF_NONE",
                "POP_JUMP_IF_NOT_NONE", "JUMP_FORWARD", "JUMP_BACKWARD", "SEND", "FOR_ITER"):
            token = "j%d" % arg
        else:
            token = "i%d" % arg
        out.append("I %s %s %d %d %d %d" % ((opname, token) + tuple(loc)))


def codegen(tree):
    try:
        return _testinternalcapi.compiler_codegen(tree, "<s>", 0)
    except TypeError:
        return _testinternalcapi.compiler_codegen(tree, "<s>", 0, 0)


def main():
    out = ["# generated by tools/definition_fixtures/gen.py under CPython %s" % sys.version.split()[0]]
    for name, source in SNIPPETS:
        try:
            module = compile(source, name + ".py", "exec")
        except SyntaxError as e:
            out.append("module " + name)
            out.append("error " + hexs(str(e)))
            out.append("end")
            continue
        seq, meta = codegen(ast.parse(source))
        paths = {}
        order = []

        def walk(code, path, sequence):
            paths[id(code)] = path
            order.append((code, path, sequence))
            nested = []
            if sequence is not None and hasattr(sequence, "get_nested"):
                nested = list(sequence.get_nested())
            k = 0
            for i, c in enumerate(code.co_consts):
                if isinstance(c, types.CodeType):
                    walk(c, "%s.%d" % (path, i), nested[k] if k < len(nested) else None)
                    k += 1

        walk(module, "0", seq)
        out.append("module " + name)
        for code, path, sequence in order:
            out.append("unit %s %s %s %d %d %d %d %d" % (
                path, hexs(code.co_name), hexs(code.co_qualname), code.co_firstlineno, code.co_argcount,
                code.co_posonlyargcount, code.co_kwonlyargcount, code.co_flags))
            kinds = _testinternalcapi.get_co_localskinds(code) if hasattr(_testinternalcapi, "get_co_localskinds") else None
            for name_ in code.co_varnames:
                out.append("local %s %d" % (hexs(name_), 0x20 | (0x40 if name_ in code.co_cellvars else 0)))
            for name_ in code.co_cellvars:
                if name_ not in code.co_varnames:
                    out.append("local %s %d" % (hexs(name_), 0x40))
            for name_ in code.co_freevars:
                out.append("local %s %d" % (hexs(name_), 0x80))
            for name_ in code.co_names:
                out.append("name " + hexs(name_))
            for value in code.co_consts:
                out.append("const " + " ".join(const_tokens(value, paths)))
            if path == "0":
                consts = meta["consts"]
                if isinstance(consts, dict):
                    consts = [k for k, _ in sorted(consts.items(), key=lambda kv: kv[1])]
                    consts = [k[0] if isinstance(k, tuple) and len(k) == 2 and isinstance(k[0], tuple) and k[0] == k[1] else k for k in consts]
                for value in consts:
                    out.append("cgconst " + " ".join(const_tokens(value, paths)))
                names = meta.get("names")
                names = [k for k, _ in sorted(names.items(), key=lambda kv: kv[1])] if names else list(code.co_names)
                instructions = seq if isinstance(seq, list) else seq.get_instructions()
                dump_sequence(out, instructions, code, consts, names, paths)
            elif sequence is not None:
                dump_sequence(out, sequence.get_instructions(), code, None, list(code.co_names), paths)
            else:
                out.append("nocodegen")
            out.append("end")
    with open(OUT, "w") as f:
        f.write("\n".join(out) + "\n")


main()
