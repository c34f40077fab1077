#!/usr/bin/env python3
"""Writes code-generator fixtures: CPython's own code generator output for small Python files.

  generate.py DIR [--versions 3.12,3.13,3.14,3.15]

For every DIR/NAME.py and target version V, runs tools/codegen_dump/cpython_codegen.py inside
V's reference interpreter (native 3.12.1 for 3.12, Debian's build for the others: the builds
with _testinternalcapi) and writes DIR/NAME.V.txt; a file the interpreter refuses gets no
fixture for V. Format, one unit after another in pre-order:

  # source: the interpreter's version
  unit DEPTH                 the module is depth 0, its nested units 1, ...
  tables KIND...             the tables CPython shows for the unit (of const, name, varname,
                             cellvar, freevar), listed below it
  const TEXT                 co_consts in index order (canonical text of describe_constant);
  name TEXT                  names, varnames, cellvars, freevars: only where CPython shows
  varname TEXT               them (the module unit; nested units show instructions only)
  cellvar TEXT
  freevar TEXT
  op NAME ARG LINE END_LINE COL END_COL    jump operands are instruction indices

3.12 shows nested units not at all, and lists constant-cache keys, of which the constants are
taken (a tuple's key is (tuple, key of its items)).
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DUMP = os.path.join(ROOT, "tools", "codegen_dump", "cpython_codegen.py")


def strip_key(text):
    # "tuple(tuple(a, b), tuple(...))" (a 3.12 cache key) -> "tuple(a, b)".
    if not text.startswith("tuple(tuple("):
        return text
    inner = text[len("tuple("):-1]
    depth = 0
    for i, ch in enumerate(inner):
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif ch == "," and depth == 0:
            return inner[:i]
    return text


def write_unit(out, unit, depth, version):
    out.append("unit %d" % depth)
    shown = [tag for field, tag in (("consts", "const"), ("names", "name"), ("varnames", "varname"),
                                    ("cellvars", "cellvar"), ("freevars", "freevar")) if field in unit]
    if shown:
        out.append("tables " + " ".join(shown))
    for c in unit.get("consts", []):
        out.append("const " + (strip_key(c) if version == "3.12" else c))
    for field, tag in (("names", "name"), ("varnames", "varname"), ("cellvars", "cellvar"), ("freevars", "freevar")):
        for n in unit.get(field, []):
            out.append("%s %s" % (tag, n))
    for ins in unit["code"]:
        out.append("op " + " ".join(str(x) for x in ins))
    for n in unit["nested"]:
        write_unit(out, n, depth + 1, version)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--versions", default="3.12,3.13,3.14,3.15")
    args = ap.parse_args()
    sources = sorted(os.path.join(args.dir, f) for f in os.listdir(args.dir) if f.endswith(".py"))
    for version in args.versions.split(","):
        kind = "native" if version == "3.12" else "debian"
        env = dict(os.environ, KIND=kind)
        interpreter = subprocess.run([os.path.join(ROOT, "tools", "target_python.sh"), version, "-c",
                                      "import sys; print(sys.version.split()[0])"],
                                     env=env, stdout=subprocess.PIPE, check=True).stdout.decode().strip()
        for source in sources:
            # One process per file: the interpreter's dump can crash on some inputs.
            proc = subprocess.run([os.path.join(ROOT, "tools", "target_python.sh"), version, DUMP,
                                   os.path.abspath(source)], env=env, stdout=subprocess.PIPE)
            target = source[:-3] + "." + version + ".txt"
            lines = [l for l in proc.stdout.decode("utf-8").splitlines() if l.startswith("{")]
            result = json.loads(lines[0]) if lines else {"error": "crashed"}
            if "error" in result:
                if os.path.exists(target):
                    os.remove(target)
                sys.stderr.write("%s %s: %s\n" % (version, os.path.basename(source), result["error"]))
                continue
            out = ["# source: CPython %s (%s)" % (interpreter, kind)]
            write_unit(out, result["unit"], 0, version)
            with open(target, "w", encoding="utf-8") as f:
                f.write("\n".join(out) + "\n")


main()
