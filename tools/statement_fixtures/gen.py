"""Writes the statement fixtures: for small modules made of statements, the instruction
sequence CPython's code generator emits for every unit (before the flow graph), so that the
statement compilers can be compared with it instruction by instruction.

Run inside each target's interpreter (see run.sh next to this file); writes
tests/data/statement/cpython-3XX.txt.

Format, one record per line (the source excepted):
  snippet NAME        a new module; its units follow
  source LENGTH       the module's text as it is: LENGTH bytes of UTF-8 on the lines that
                      follow, closed by one more newline
  unit PATH           "0" for the module, "0.1" for its second nested unit, ... (3.12's
                      code generator shows the module unit only)
  const TEXT          the unit's constants in index order (the module unit; nested units where
                      the interpreter gives them), in the text of describe_constant
  name TEXT           co_names in index order (where the interpreter gives them)
  I OPNAME ARG LINE ENDLINE COL ENDCOL
                      one instruction; a jump's ARG is the index of its target instruction,
                      -1 for an absent location field
  end
"""

import ast
import dis
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "codegen_dump"))
from later_312_locations import module_code_uses_later_312_locations  # noqa: E402

import _testinternalcapi

V = sys.version_info[:2]
OUT = sys.argv[1]
NAMES = {num: name for name, num in dis.opmap.items()}

# Every statement kind, alone and in the combinations whose code depends on what surrounds it
# (unwinding through loops, handlers, finally bodies and with blocks; conditions; locations
# over several lines). Module-level snippets reach 3.12's code generator too.
SNIPPETS = [
    ("assign", "x = 1\na = b = c\na.b = c[d] = e\n(a, b) = c\n"),
    ("augassign_name", "x += 1\nx **= y\nx @= y\n"),
    ("augassign_attribute", "a.b -= 2\n(a\n .\n bb) += 1\n"),
    ("augassign_subscript", "a[b] *= 3\na[b, c] %= 4\n"),
    ("augassign_slice", "a[b:c] //= 4\na[:] |= 5\na[::2] ^= 6\na[1:2] += 7\na[x:] >>= 1\n"),
    ("expression_statements", "1\n'doc'\n-1\n(1, 2)\nf()\nf'x'\nnot 1\n...\n__debug__\na + 1\n"),
    ("pass_global", "global g\npass\n"),
    ("delete", "del x\ndel a.b, a[1], a[1:2], (a, b), [c]\n"),
    ("raise", "raise\nraise E\nraise E from F\nraise E(\n  1) from None\n"),
    ("assert", "assert x\nassert x, 'msg'\nassert (a,\n b), c\nassert not x\n"),
    # Before 3.14 a negated `in`/`is` test is replaced by its inverted comparison, whose
    # location the raise takes.
    ("assert_negated", "assert not (m in [])\nassert not (m  is  None), 'msg'\nassert not not (a not in b)\n"),
    ("import", "import os\nimport os.path\nimport a.b.c as d\nimport a as b, c\n"),
    ("import_from", "from . import x\nfrom .. import y as z\nfrom m import a, b as c\nfrom .m.n import q\n"),
    ("import_star", "from m import *\n"),
    ("import_mangled", "class C:\n    import __m\n    from __p import __q\n    import __a.b as __c\n"),
    # The parts of a dotted name stay as written, the names bound and stored are mangled.
    ("import_as_dotted_mangled",
     "class C:\n    import a.__b as c\n    __b = c\n    import a.b.__c.d as e\n    e.__c, __c = 1, 2\n"
     "    from .__m import __q as r\n"),
    ("if", "if a:\n    b\nif a:\n    b\nelse:\n    c\n"),
    ("if_elif", "if a:\n    b\nelif c:\n    d\nelif e:\n    f\nelse:\n    g\nif a:\n    pass\nelif b:\n    pass\n"),
    # Nodes met on the line of the previous one, on the next line, a few lines and many lines
    # further, back on an earlier line, and over several lines; an `elif` chain over many lines.
    ("line_walks", "a = b; c = d\ne = f(g,\n      h)\nx = (1,\n\n\n     2)\ny = [p,\n\n\n\n\n\n     q]\n"
                   "z = (u\n     +\n     v)\nif a:\n    b\nelif (c\n\n\n\n\n      ):\n    d\nelif e:\n\n\n\n\n\n    f\n"
                   "w = \\\n  k\n"),
    ("if_conditions", "if a and b or c:\n    pass\nelif (a if b else c):\n    pass\nelif not a < b < c:\n    pass\n"),
    ("if_constant", "if 0:\n    a\nif 1:\n    b\nelse:\n    c\nif __debug__:\n    d\n"),
    ("while", "while a:\n    b\nwhile a:\n    if b:\n        break\n    if c:\n        continue\nelse:\n    d\n"),
    ("while_constant", "while 1:\n    d\nwhile True:\n    break\nwhile 0:\n    e\nelse:\n    f\n"),
    ("for", "for x in y:\n    z\nfor x, *y in z:\n    break\nelse:\n    w\n"),
    ("for_iterables", "for x in [a, b]:\n    pass\nfor x in [1, 2]:\n    pass\nfor x in {a, b}:\n    pass\n"),
    ("for_multiline", "for (i,\n     j) in (x\n     ):\n    continue\n"),
    ("nested_loops", "while 1:\n    for x in y:\n        break\n    else:\n        continue\n    for z in w:\n        for q in z:\n            continue\n        break\n"),
    ("try_except", "try:\n    a\nexcept E as e:\n    b\nexcept (F, G):\n    c\nexcept:\n    d\nelse:\n    f\n"),
    ("try_finally", "try:\n    a\nfinally:\n    b\ntry:\n    a\nexcept E:\n    b\nelse:\n    c\nfinally:\n    d\n"),
    ("try_star", "try:\n    a\nexcept* E as e:\n    b\nexcept* F:\n    c\nelse:\n    d\n"),
    ("try_star_finally", "try:\n    a\nexcept* E:\n    b\nfinally:\n    c\n"),
    ("loop_unwinding", "for x in y:\n    try:\n        break\n    finally:\n        z\nwhile x:\n    try:\n        continue\n    except E as e:\n        break\n    except:\n        continue\n"),
    ("with", "with a:\n    b\nwith a as b, c as (d, e):\n    f\nwith (a as b,\n      c):\n    pass\n"),
    ("with_unwinding", "for x in y:\n    with a:\n        break\n    with b as c:\n        continue\n"),
    ("return", "def f():\n    return\ndef g():\n    return 1\ndef h():\n    return x\ndef k():\n    return (\n        x)\ndef m():\n    return (\n        -1)\n"),
    ("return_unwinding", "def f():\n    for x in y:\n        with a:\n            return x\n    with b:\n        return\n    while c:\n        try:\n            return c\n        finally:\n            q\n"),
    ("return_handlers", "def f():\n    try:\n        pass\n    except E as e:\n        return e\n    except:\n        return 1\n"),
    ("return_nested_finally", "def f():\n    try:\n        return a\n    finally:\n        try:\n            b\n        finally:\n            c\n"),
    ("finally_exits", "def f():\n    for i in y:\n        try:\n            try:\n                continue\n            finally:\n                break\n        except E as e:\n            return e\n        finally:\n            return i\n"),
    ("async_statements", "async def f():\n    async with a as b:\n        return b\n    async for x in y:\n        break\n    else:\n        w\n    async with a, b:\n        pass\n"),
    ("async_loops", "async def f():\n    async for x in y:\n        async with a:\n            return x\n        for z in x:\n            return z\n"),
    ("function_body", "def f():\n    global g\n    g = 1\n    import a.b\n    from m import c\n    x = c\n    del x\n"),
    ("class_body", "class C:\n    x = 1\n    x += 1\n    for i in y:\n        pass\n    del x\n"),
]

if V >= (3, 15):
    SNIPPETS += [
        ("lazy_import", "lazy import a\nlazy import a.b as c\nlazy from a import b\nimport d\n"),
        ("import_regions", "try:\n    import a\nexcept:\n    import b\nelse:\n    import c\nfinally:\n    import d\nwith x:\n    import e\ndef f():\n    import g\n"),
    ]


def quoted(data):
    out = ["'"]
    for c in data:
        if 0x20 <= c < 0x7F and c not in (0x5C, 0x27):
            out.append(chr(c))
        else:
            out.append("\\x%02x" % c)
    out.append("'")
    return "".join(out)


def fbits(x):
    return "0x%016x" % struct.unpack("<Q", struct.pack("<d", x))[0]


def describe(v):
    if v is None:
        return "None"
    if v is Ellipsis:
        return "Ellipsis"
    if isinstance(v, bool):
        return "True" if v else "False"
    if isinstance(v, int):
        return "int %d" % v
    if isinstance(v, float):
        return "float " + fbits(v)
    if isinstance(v, complex):
        return "complex %s %s" % (fbits(v.real), fbits(v.imag))
    if isinstance(v, str):
        return "str " + quoted(v.encode("utf-8", "surrogatepass"))
    if isinstance(v, bytes):
        return "bytes " + quoted(v)
    if isinstance(v, tuple):
        return "tuple(" + ", ".join(describe(e) for e in v) + ")"
    if isinstance(v, slice):
        return "slice(%s, %s, %s)" % (describe(v.start), describe(v.stop), describe(v.step))
    if hasattr(v, "co_qualname"):
        return "code " + v.co_qualname
    raise ValueError("no description for %r" % (v,))


def ordered(table):
    """A metadata table in index order; 3.12's constants are keyed by their constant keys."""
    if isinstance(table, dict):
        keys = [k for k, _ in sorted(table.items(), key=lambda kv: kv[1])]
        if V < (3, 13):
            keys = [k[1] if isinstance(k, tuple) else k for k in keys]
        return keys
    return list(table)


def write_unit(out, path, seq, meta):
    out.append("unit %s" % path)
    if meta is not None:
        for c in ordered(meta.get("consts", [])):
            out.append("const " + describe(c))
        if meta.get("names") is not None:
            for n in ordered(meta["names"]):
                out.append("name " + n)
    items = seq.get_instructions() if hasattr(seq, "get_instructions") else seq
    for t in items:
        arg = t[1] if t[1] is not None else 0
        out.append("I %s %d %d %d %d %d" % (NAMES.get(t[0], str(t[0])), arg, t[2], t[3], t[4], t[5]))
    if hasattr(seq, "get_nested"):
        for i, nested in enumerate(seq.get_nested()):
            write_unit(out, "%s.%d" % (path, i), nested, None)


def main():
    out = ["# generated by tools/statement_fixtures/gen.py under CPython %s" % sys.version.split()[0]]
    for name, source in SNIPPETS:
        tree = compile(source, "<fixture>", "exec", ast.PyCF_ONLY_AST)
        if V < (3, 13) and module_code_uses_later_312_locations(tree):
            continue
        if V >= (3, 13):
            seq, meta = _testinternalcapi.compiler_codegen(tree, "<fixture>", 0, 0)
        else:
            seq, meta = _testinternalcapi.compiler_codegen(tree, "<fixture>", 0)
        out.append("snippet " + name)
        out.append("source %d" % len(source.encode("utf-8")))
        out.append(source)
        write_unit(out, "0", seq, meta)
        out.append("end")
    with open(OUT, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(out) + "\n")


main()
