"""Prints CPython's verdict on source files: ast.parse and compile(..., 'exec').

  compile_verdicts.py LISTFILE     (run inside a reference interpreter; see gen_verdicts.py)

LISTFILE holds one path per line (absolute host paths are read through /host in pyodide).
For every file one line of JSON: [path, parse, compile], where parse is "a" (accepted) or
[type, msg] and compile is "a" or [type, msg, lineno, offset, end_lineno, end_offset] of the
exception that compile() raises (SyntaxError positions as CPython gives them: 1-based lines,
1-based columns, which count bytes of the UTF-8 line for errors raised after parsing;
null where CPython has none).
"""
import ast
import json
import sys
import warnings


def host(path):
    return "/host" + path if sys.platform == "emscripten" and path.startswith("/") else path


def error_record(e, located):
    out = [type(e).__name__, getattr(e, "msg", None) if isinstance(e, SyntaxError) else str(e)]
    if located:
        out += [getattr(e, "lineno", None), getattr(e, "offset", None),
                getattr(e, "end_lineno", None), getattr(e, "end_offset", None)]
    return out


def main(argv):
    warnings.simplefilter("ignore")
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 1000))
    with open(host(argv[1]), encoding="utf-8") as f:
        paths = [line.rstrip("\n") for line in f if line.strip()]
    for path in paths:
        try:
            with open(host(path), "rb") as f:
                source = f.read()
        except OSError:
            continue
        try:
            ast.parse(source, "x.py")
            parse = "a"
        except (SyntaxError, ValueError, RecursionError, MemoryError, UnicodeError) as e:
            parse = error_record(e, False)
        try:
            compile(source, "x.py", "exec")
            result = "a"
        except (SyntaxError, ValueError, RecursionError, MemoryError, UnicodeError, OverflowError) as e:
            result = error_record(e, True)
        print(json.dumps([path, parse, result]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
