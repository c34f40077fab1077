"""Writes the definition fixtures: for small modules made of definitions, every code object
CPython compiles them into, so that the units our definition compilers emit and finish can
be compared with CPython's field by field.

Run inside each target's interpreter (see run.sh next to this file); writes
tests/data/definition/cpython-3XX.txt.

Format, one record per line, fields separated by single spaces (texts as UTF-8 hex, "-" for
the empty text), except the snippet's source, which is kept as it is:
  module NAME                 a new snippet; its code objects follow, a unit before the code
                              objects among its constants (depth first)
  source LENGTH               the snippet's text: LENGTH bytes of UTF-8 on the lines that
                              follow, closed by one more newline
  error                       the snippet is not valid for this target
  unit PATH NAME QUALNAME FIRSTLINE ARGCOUNT POSONLY KWONLY FLAGS STACKSIZE
                              PATH: "0" for the module, "0.2" for the code object that is
                              constant 2 of the module, ...
  local NAME KIND             co_localsplusnames with their kinds (as bits: 0x20 local,
                              0x40 cell, 0x80 free)
  name NAME                   co_names
  const TOKENS                co_consts: N None, T/F booleans, E Ellipsis, i<dec> int,
                              f<hex> float bits, s<hex> str, b<hex> bytes, c<PATH> code,
                              t<n> and z<n> tuple and frozenset followed by their items
  code HEX                    co_code
  I OPNAME ARG LINE ENDLINE COL ENDCOL
                              one instruction of the unit as CPython's code generator emits
                              it, before any optimisation (`_testinternalcapi.compiler_codegen`),
                              with its location (-1 for none). ARG is symbolic: n<hex> a name
                              (+<low bits> of LOAD_GLOBAL and LOAD_ATTR), c<TOKENS> a module
                              constant (c? in nested units, whose code-generator constants
                              CPython does not expose), j<label> a jump, i<dec> a number, - none
  nocodegen                   the interpreter gives no sequence for this unit (3.12's nested
                              units)
  F OPNAME ARG                3.12's nested units: their final instructions instead (ARG as
                              for I records; locals and cells by name)
  end
"""

import ast
import dis
import struct
import sys
import types

import _testinternalcapi

V = sys.version_info[:2]
PREFIX = "/host" if sys.platform == "emscripten" else ""
OUT = PREFIX + sys.argv[1]

# Small modules made of definitions whose other code needs only the simplest expressions and
# statements: names, constants, attribute loads, subscripts, calls with positional arguments,
# `pass`, `return`, expression statements and assignments to a name.
SNIPPETS = [
    ("plain", "def f(a, b):\n    return a\n"),
    ("defaults", "def f(a, b=1, *args, c, d=2, **kw):\n    return b\n"),
    ("defaults_names", "def f(a=x, b=1):\n    pass\n"),
    ("defaults_const", "def f(a=1, b='s', c=None, d=2.5):\n    pass\n"),
    ("kwdefaults_only", "def f(a, *, b, c=2):\n    pass\n"),
    ("posonly", "def f(a, b=1, /, c=2):\n    pass\n"),
    ("decorated", "@d1\n@d2.attr\ndef f():\n    pass\n"),
    ("async_def", "async def f(x):\n    return x\n"),
    ("docstring", "def f():\n    \"\"\"  Doc.\n\n        more\n    \"\"\"\n"),
    ("docstring_body", "def f(x):\n    'Doc.'\n    return x\n"),
    ("annotated", "def f(a: int, *b: str, c: 'x' = 1, **d: float) -> None:\n    pass\n"),
    ("annotated_posonly", "def f(a: int, /, b: str) -> bool:\n    pass\n"),
    ("future_annotations", "from __future__ import annotations\ndef f(a: int, b: list[int]) -> str:\n    pass\n"),
    ("closure", "def g(a):\n    def h():\n        return a\n    return h\n"),
    ("closure_two", "def g(a, b):\n    def h(c):\n        return b(a, c)\n    return h\n"),
    ("nested_global", "def g():\n    global f\n    def f():\n        pass\n"),
    ("method", "class C:\n    def m(self, x):\n        return self.x\n"),
    ("method_annotated", "class C:\n    def m(self, x: int) -> C:\n        pass\n"),
    ("class_empty", "class C:\n    pass\n"),
    ("class_bases", "class C(B, D.E):\n    x = 1\n"),
    ("class_keywords", "class C(B, metaclass=M, flag=1):\n    pass\n"),
    ("class_unpack", "class C(*bases, **kw):\n    pass\n"),
    ("class_unpack_keywords", "class C(B, x=1, y=2, **kw):\n    pass\n"),
    ("class_docstring", "class C:\n    \"\"\"Doc.\n       more\"\"\"\n    x = 1\n"),
    ("class_decorated", "@dec\nclass C:\n    pass\n"),
    ("class_cell", "class C:\n    def m(self):\n        return __class__\n"),
    ("class_in_function", "def f(b):\n    class C(b):\n        def m(self):\n            return b\n    return C\n"),
    ("class_annotations", "class C:\n    x: int\n    y: str = 'a'\n"),
    ("class_private_kwdefault", "class C:\n    def f(self, *, __a=1):\n        pass\n"),
    ("generic_function", "def f[T](x):\n    return x\n"),
    ("generic_function_annotated", "def f[T](x: T) -> T:\n    return x\n"),
    ("generic_function_defaults", "def f[T](a=1, *, b=2):\n    pass\n"),
    ("generic_function_kwdefaults", "def f[T](*, b=2):\n    pass\n"),
    ("generic_function_bounds", "def f[T: int, U: (int, str), *Ts, **P]():\n    pass\n"),
    ("generic_function_decorated", "@dec\ndef f[T]():\n    return T\n"),
    ("generic_method", "class C:\n    def m[T](self, x: T):\n        pass\n"),
    ("generic_nested", "def g(u):\n    def f[T: u]():\n        pass\n    return f\n"),
    ("generic_defaults", "def f[T = int, *Ts = *tuple[int], **P = [int]]():\n    pass\n"),
    ("generic_class", "class C[T](B):\n    pass\n"),
    ("generic_class_in_function", "def f():\n    class C[T]:\n        x = T\n    return C\n"),
    ("generic_class_keywords", "class C[T](B, metaclass=M):\n    pass\n"),
    ("generic_class_private", "class C[__T, U]:\n    pass\n"),
    ("type_alias", "type X = int\n"),
    ("type_alias_generic", "type L[T] = list[T]\n"),
    ("type_alias_bound", "type P[T: int, *Ts] = tuple[T, Ts]\n"),
    ("type_alias_in_class", "class C:\n    type A = int\n"),
    ("type_alias_in_function", "def f(u):\n    type A[T] = u[T]\n    return A\n"),
    ("class_many_keywords", "class C(B, " + ", ".join("k%d=%d" % (i, i) for i in range(16)) + "):\n    pass\n"),
    ("class_many_bases", "class C(" + ", ".join("b%d" % i for i in range(30)) + "):\n    pass\n"),
    ("class_starred_keywords", "class C(A, *bases, B, k=1, **kw, m=2):\n    pass\n"),
    ("class_single_keyword", "class C(k=v, **kw):\n    pass\n"),
    ("class_in_class", "class A:\n    class B:\n        def m(self):\n            return __class__\n"),
    ("class_global_method", "class C:\n    global f\n    def f(self):\n        pass\n"),
    ("class_tab_docstring", "class C:\n    \"\"\"Doc.\n\tmore\n    \"\"\"\n"),
    ("class_private_annotations", "class C:\n    __x: __T\n    def m(self, __a: __U) -> __V:\n        pass\n"),
    ("class_method_classdict", "class C:\n    T = int\n    def m(self, x: T) -> T:\n        return x\n"),
    ("future_class_annotations", "from __future__ import annotations\nclass C:\n    x: int\n    y: list[int] = 1\n"),
    ("decorated_method", "class C:\n    @staticmethod\n    def m(x):\n        return x\n"),
    ("closure_defaults", "def g(a):\n    def h(b=a, *, c=a):\n        return a\n    return h\n"),
    ("docstring_only_tabs", "def f():\n    \"\"\"First.\n\tSecond.\n    \"\"\"\n"),
    ("many_defaults", "def f(" + ", ".join("a%d=%d" % (i, i) for i in range(31)) + "):\n    pass\n"),
    ("nested_generic_class", "class A:\n    class B[T]:\n        x = T\n"),
    ("generic_class_bound", "class C[T: int, *Ts, **P](B[T]):\n    pass\n"),
    ("type_alias_generic_in_class", "class C:\n    type A[T] = list[T]\n"),
    ("generic_method_classdict", "class C:\n    U = int\n    def m[T: U](self, x: T) -> U:\n        pass\n"),
    ("module_annotations", "x: int\ny: m.T = 1\n"),
    ("module_annotations_nested", "x: int\nclass C:\n    pass\ndef f(a: int):\n    pass\n"),
    ("class_conditional_annotations", "class C:\n    if c:\n        x: int\n        z: C\n    y: str\n"),
    ("generic_function_closure", "def g(u):\n    def f[T](x: u) -> T:\n        return u\n    return f\n"),
]


def hexs(text):
    data = text.encode("utf-8", "surrogatepass")
    return data.hex() if data else "-"


def const_tokens(value, path):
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
        return ["s" + hexs(value)]
    if isinstance(value, bytes):
        return ["b" + (value.hex() or "-")]
    if isinstance(value, types.CodeType):
        return ["c" + path]
    if isinstance(value, tuple):
        out = ["t%d" % len(value)]
        for item in value:
            out += const_tokens(item, path)
        return out
    if isinstance(value, frozenset):
        out = ["z%d" % len(value)]
        for item in sorted(value, key=repr):
            out += const_tokens(item, path)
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


def dump_sequence(out, seq, code, consts, names, path):
    cells = list(code.co_cellvars)
    frees = list(code.co_freevars)
    for entry in seq:
        op, arg = entry[0], entry[1]
        loc = entry[2:6]
        opname = opname_of(op)
        if arg is None:
            token = "-"
        elif opname in ("LOAD_CONST", "RETURN_CONST", "LOAD_CONST_IMMORTAL", "LOAD_CONST_MORTAL"):
            token = "c" + ",".join(const_tokens(consts[arg], path + ".?")) if consts is not None else "c?"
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


def dump_final(out, code, path):
    """3.12's final instructions of a unit, for the units its code generator cannot show."""
    for ins in dis.get_instructions(code):
        name = ins.opname
        if name == "CACHE":
            continue
        if ins.arg is None:
            token = "-"
        elif name in ("LOAD_CONST", "RETURN_CONST"):
            token = "c" + ",".join(const_tokens(ins.argval, path + ".?"))
        elif name in NAME_OPS:
            token = name_arg(name, ins.arg, list(code.co_names))
        elif name in FAST_OPS or name in DEREF_OPS:
            token = "n" + hexs(ins.argval)
        elif ins.opcode in dis.hasjrel or ins.opcode in dis.hasjabs:
            token = "j"
        else:
            token = "i%d" % ins.arg
        out.append("F %s %s" % (name, token))


def constant_of_key(key):
    """The constant behind a key of 3.12's and 3.13's constant dictionaries."""
    if isinstance(key, tuple) and len(key) == 2 and isinstance(key[0], type):
        return key[1]
    if isinstance(key, tuple) and len(key) == 2 and isinstance(key[0], tuple) and key[0] == key[1]:
        return key[0]
    return key


def codegen(source):
    tree = ast.parse(source)
    try:
        return _testinternalcapi.compiler_codegen(tree, "<s>", 0)
    except TypeError:
        return _testinternalcapi.compiler_codegen(tree, "<s>", 0, 0)


def dump(out, code, path, sequence, consts=None):
    out.append("unit %s %s %s %d %d %d %d %d %d" % (
        path, hexs(code.co_name), hexs(code.co_qualname), code.co_firstlineno, code.co_argcount,
        code.co_posonlyargcount, code.co_kwonlyargcount, code.co_flags, code.co_stacksize))
    cells = set(code.co_cellvars)
    for name in code.co_varnames:
        out.append("local %s %d" % (hexs(name), 0x20 | (0x40 if name in cells else 0)))
    for name in code.co_cellvars:
        if name not in code.co_varnames:
            out.append("local %s %d" % (hexs(name), 0x40))
    for name in code.co_freevars:
        out.append("local %s %d" % (hexs(name), 0x80))
    for name in code.co_names:
        out.append("name " + hexs(name))
    for i, value in enumerate(code.co_consts):
        out.append("const " + " ".join(const_tokens(value, "%s.%d" % (path, i))))
    out.append("code " + code.co_code.hex())
    nested = []
    if sequence is None:
        out.append("nocodegen")
        if V == (3, 12) and path != "0":
            dump_final(out, code, path)
    else:
        instructions = sequence if isinstance(sequence, list) else sequence.get_instructions()
        dump_sequence(out, instructions, code, consts, list(code.co_names), path)
        if hasattr(sequence, "get_nested"):
            nested = list(sequence.get_nested())
    k = 0
    for i, value in enumerate(code.co_consts):
        if isinstance(value, types.CodeType):
            dump(out, value, "%s.%d" % (path, i), nested[k] if k < len(nested) else None)
            k += 1


def main():
    out = ["# generated by tools/definition_fixtures/gen.py under CPython %s" % sys.version.split()[0]]
    for name, source in SNIPPETS:
        out.append("module " + name)
        out.append("source %d" % len(source.encode("utf-8")))
        out.append(source)
        try:
            module = compile(source, name + ".py", "exec")
        except SyntaxError:
            out.append("error")
        else:
            if name.startswith("module_annotations"):
                # The code generator of 3.14 and 3.15 cannot run alone over module annotations
                # (it crashes): their records only.
                dump(out, module, "0", None)
                out.append("end")
                continue
            sequence, meta = codegen(source)
            consts = meta["consts"]
            if isinstance(consts, dict):
                consts = [key for key, _ in sorted(consts.items(), key=lambda kv: kv[1])]
                consts = [constant_of_key(key) for key in consts]
            dump(out, module, "0", sequence, consts)
        out.append("end")
    with open(OUT, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(out) + "\n")


main()
