"""Writes the unemitted-code fixtures: for every module NAME.py of tests/data/symbol/unemitted
(an `if 0:` body, then plain assignments of string literals), the module's co_names and the
constants its code generator added, before optimisation, to NAME.cpython-3XX.txt.

Run inside each target's interpreter with `_testinternalcapi.compiler_codegen` (see
run_unemitted.sh next to this file); further arguments name the modules to write (default:
all).

Format, one record per line:
  name TEXT        co_names, in order
  const REPR       the code generator's constants, in order (repr of each value)
"""

import ast
import os
import sys

import _testinternalcapi


def codegen_constants(source):
    tree = ast.parse(source)
    try:
        result = _testinternalcapi.compiler_codegen(tree, "<s>", 0)
    except TypeError:
        result = _testinternalcapi.compiler_codegen(tree, "<s>", 0, 0)
    consts = result[1]["consts"]
    if isinstance(consts, list):
        return consts
    # 3.12: a dict from CPython's constant keys to indices; tuples are keyed (key, value) and
    # floats (value, type).
    out = [None] * len(consts)
    for key, index in consts.items():
        if isinstance(key, tuple) and len(key) == 2 and isinstance(key[1], type):
            key = key[0]
        elif isinstance(key, tuple) and len(key) == 2 and isinstance(key[1], (tuple, frozenset)):
            key = key[1]
        out[index] = key
    return out


def main():
    prefix = "/host" if sys.platform == "emscripten" else ""
    folder = prefix + sys.argv[1]
    tag = f"{sys.version_info[0]}{sys.version_info[1]}"
    wanted = {f"{name}.py" for name in sys.argv[2:]}
    for entry in sorted(os.listdir(folder)):
        if not entry.endswith(".py") or (wanted and entry not in wanted):
            continue
        with open(os.path.join(folder, entry), encoding="utf-8") as f:
            source = f.read()
        code = compile(source, entry, "exec")
        lines = [f"name {n}" for n in code.co_names]
        lines += [f"const <code object {c.co_name}>" if hasattr(c, "co_code") else f"const {c!r}"
                  for c in codegen_constants(source)]
        with open(os.path.join(folder, f"{entry[:-3]}.cpython-{tag}.txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")


main()
