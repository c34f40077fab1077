"""CPython's own code generator output for Python files, as JSON lines (one per file).

Run inside a reference interpreter that has _testinternalcapi (Debian 3.13/3.14/3.15, native
3.12.1/3.13.0):  cpython_codegen.py FILE...

Each line: {"file", "unit": {...}} where a unit is {"consts", "names", "varnames", "cellvars",
"freevars", "code": [[opname, oparg, line, end line, col, end col], ...], "nested": [...]};
constants in the canonical text of tulo's describe_constant; jump opargs are instruction
indices. Nested units (3.14+ only) have code and nested units only.
"""
import ast
import dis
import json
import struct
import sys
import _testinternalcapi

NAMES = {num: name for name, num in dis.opmap.items()}
VERSION = sys.version_info[:2]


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
    if isinstance(v, frozenset):
        return "frozenset(" + ", ".join(describe(e) for e in v) + ")"
    if isinstance(v, slice):
        return "slice(%s, %s, %s)" % (describe(v.start), describe(v.stop), describe(v.step))
    if hasattr(v, "co_qualname"):
        return "code " + v.co_qualname
    return "? " + repr(v)


def instructions(seq):
    items = seq.get_instructions() if hasattr(seq, "get_instructions") else seq
    return [[NAMES.get(t[0], str(t[0])), t[1] if t[1] is not None else 0, t[2], t[3], t[4], t[5]] for t in items]


def keys(d):
    if isinstance(d, dict):
        return [k for k, _ in sorted(d.items(), key=lambda kv: kv[1])]
    return list(d)


def constant_of_key(k):
    # 3.12's constants dict is keyed by _PyCode_ConstantKey: a tuple, frozenset, bool, bytes,
    # float, complex or slice stands as (keys or type, value[, None]).
    return k[1] if VERSION < (3, 13) and isinstance(k, tuple) else k


def unit_of(seq, meta):
    unit = {"code": instructions(seq), "nested": []}
    if meta is not None:
        consts = meta.get("consts", [])
        if isinstance(consts, dict):
            consts = [constant_of_key(k) for k in keys(consts)]
        unit["consts"] = [describe(c) for c in consts]
        for field in ("names", "varnames", "cellvars", "freevars"):
            if field in meta:
                unit[field] = keys(meta[field])
    if hasattr(seq, "get_nested"):
        unit["nested"] = [unit_of(n, None) for n in seq.get_nested()]
    return unit


def main():
    for path in sys.argv[1:]:
        try:
            with open(path, "rb") as f:
                source = f.read()
            tree = compile(source, path, "exec", ast.PyCF_ONLY_AST)
            if VERSION >= (3, 13):
                seq, meta = _testinternalcapi.compiler_codegen(tree, path, 0, 0)
            else:
                seq, meta = _testinternalcapi.compiler_codegen(tree, path, 0)
            print(json.dumps({"file": path, "unit": unit_of(seq, meta)}))
        except Exception as e:  # a file CPython refuses
            print(json.dumps({"file": path, "error": "%s: %s" % (type(e).__name__, e)}))
        sys.stdout.flush()


main()
