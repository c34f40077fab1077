"""Scope facts of CPython's own code objects, in the text form `scopedump` prints.

  cpython_scopes.py [--keep-order] FILE...

Runs inside the target interpreter. For each FILE: a line "== FILE", then one line per code
object of the module (the module included), sorted, or "error: MESSAGE" when CPython
rejects the file. A line reads

  QUALNAME @LINE name=NAME args=A/P/K flags=0xF vars=(...) cells=(...) frees=(...)

A/P/K are co_argcount, co_posonlyargcount and co_kwonlyargcount; flags are co_flags without
the bits that do not come from scope analysis (see FLAG_MASK); the three tuples are
co_varnames, co_cellvars and co_freevars.
"""
import sys
import types

# Scope-analysis flags: OPTIMIZED, NEWLOCALS, VARARGS, VARKEYWORDS, NESTED, GENERATOR,
# COROUTINE, ASYNC_GENERATOR, the two future flags that reach code objects, and (3.14+)
# CO_METHOD. CO_HAS_DOCSTRING (0x4000000) is left out: it is a code-generation fact.
FLAG_MASK = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x80 | 0x200 | 0x400000 | 0x1000000 | 0x8000000


def names(t):
    return "(" + ", ".join(t) + ")"


def line(co):
    return (f"{co.co_qualname} @{co.co_firstlineno} name={co.co_name} "
            f"args={co.co_argcount}/{co.co_posonlyargcount}/{co.co_kwonlyargcount} "
            f"flags={co.co_flags & FLAG_MASK:#x} vars={names(co.co_varnames)} "
            f"cells={names(co.co_cellvars)} frees={names(co.co_freevars)}")


def walk(co, out):
    out.append(line(co))
    for c in co.co_consts:
        if isinstance(c, types.CodeType):
            walk(c, out)


def main(argv):
    keep = "--keep-order" in argv
    paths = [a for a in argv[1:] if a != "--keep-order"]
    for path in paths:
        host = "/host" + path if sys.platform == "emscripten" and path.startswith("/") else path
        print(f"== {path}")
        try:
            with open(host, "rb") as f:
                source = f.read()
            code = compile(source, path, "exec", dont_inherit=True, optimize=-1)
        except (SyntaxError, ValueError, UnicodeDecodeError, RecursionError, MemoryError, SystemError) as e:
            print(f"error: {type(e).__name__}: {e}")
            continue
        out = []
        walk(code, out)
        if not keep:
            out.sort()
        print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
