#!/usr/bin/env python3
"""Writes the pattern-matching fixtures: for each tests/data/patterns/NAME.py, what CPython's
code generator (before its flow-graph optimiser) emits for it on each target, in
tests/data/patterns/NAME.cpython-3XX.txt. Runs on the host; the reference interpreters are
reached through tools/target_python.sh (run `oracle setup` first) and
tools/codegen_dump/cpython_codegen.py.

  gen.py [VERSION...]        (default: 3.12 3.13 3.14 3.15)

Format, one record per line:
  unit PATH      a code unit: "0" the module, "0.1" its second nested unit, ... (depth first;
                 nested units are listed only where the interpreter exposes them, 3.13+)
  const TEXT     a constant, in the canonical text of describe_constant (module unit only)
  name|varname|cellvar|freevar NAME
                 the unit's tables (module unit only)
  I OPNAME ARG LINE ENDLINE COL ENDCOL
                 an instruction; a jump's ARG is the index of its target instruction
  error TEXT     CPython refuses the file (TEXT: the exception)
"""
import ast
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "codegen_dump"))
from later_312_locations import module_code_uses_later_312_locations  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DATA = os.path.join(ROOT, "tests", "data", "patterns")


def unit_lines(unit, path, out):
    out.append("unit " + path)
    for c in unit.get("consts", []):
        out.append("const " + c)
    for field, tag in (("names", "name"), ("varnames", "varname"), ("cellvars", "cellvar"), ("freevars", "freevar")):
        for n in unit.get(field, []):
            out.append(tag + " " + n)
    for ins in unit["code"]:
        out.append("I " + " ".join(str(x) for x in ins))
    for i, nested in enumerate(unit["nested"]):
        unit_lines(nested, "%s.%d" % (path, i), out)


def main():
    versions = sys.argv[1:] or ["3.12", "3.13", "3.14", "3.15"]
    sources = sorted(os.path.join(DATA, f) for f in os.listdir(DATA) if f.endswith(".py"))
    for v in versions:
        env = dict(os.environ, KIND="native" if v == "3.12" else "debian")
        for source in sources:
            target = source[:-3] + ".cpython-%s.txt" % v.replace(".", "")
            if v == "3.12":
                with open(source) as f:
                    if module_code_uses_later_312_locations(ast.parse(f.read())):
                        if os.path.exists(target):
                            os.remove(target)
                        print("no 3.12 fixture for", os.path.relpath(source, ROOT))
                        continue
            # One interpreter per file: a refused file must not take the others down with it.
            proc = subprocess.run([os.path.join(ROOT, "tools", "target_python.sh"), v,
                                   os.path.join(ROOT, "tools", "codegen_dump", "cpython_codegen.py"), source],
                                  stdout=subprocess.PIPE, env=env, check=True)
            result = json.loads(proc.stdout.decode("utf-8").splitlines()[-1])
            out = []
            if "error" in result:
                out.append("error " + result["error"])
            else:
                unit_lines(result["unit"], "0", out)
            with open(target, "w") as f:
                f.write("\n".join(out) + "\n")
            print("wrote", os.path.relpath(target, ROOT))


main()
