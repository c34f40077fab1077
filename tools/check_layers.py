#!/usr/bin/env python3
"""Checks that the includes of src/ run one way, down the layers below.

Every file under src/ belongs to exactly one layer; a file may include files of its own layer
and of the layers its layer lists as below it, nothing else. Fails (exit 1) with one line per
include against the order, naming the file, the include and the rule, and on a file that no
layer claims. Needs only python3; takes a fraction of a second.

    tools/check_layers.py [SRC]      check the tree (SRC: another copy of src/)
    tools/check_layers.py --print    print the layers, lowest first

It also checks that docs/architecture.md describes these layers: its drawing names every layer,
and its table gives each layer's folders and what it may include as LAYERS does.
"""

import os
import re
import sys

# Lowest first. Each entry: name, the paths it claims under src/ (a folder ends with "/"; the
# longest claim wins), the layers it may include, and what goes there.
LAYERS = [
    ("common", ["common/"], [],
     "hashing, results, invariants, typed ids, version numbers"),
    ("target", ["target/"], ["common"],
     "opcode numbers and tables of each target release"),
    ("source", ["source/"], ["common", "target"],
     "decoding source bytes to text"),
    ("python", ["python/"], ["common", "target", "source"],
     "tokens, the bracket-depth limit, the syntax tree, the parser, unparsing"),
    ("errors", ["errors/"],
     ["common", "target", "source", "python"],
     "CompileError, the one error type every stage returns"),
    ("values", ["constant/", "code_object/", "marshal/interning/facts.h"],
     ["common", "target", "source", "python", "errors"],
     "constant values, big integers, folding, code-object records, the interning facts they carry"),
    ("assembler", ["assembler/"], ["common", "target", "errors", "values"],
     "instruction sequence, flow graph, optimisation passes, final layout"),
    ("marshal", ["marshal/"], ["common", "target", "source", "errors", "values"],
     "intern state and writing code objects in the marshal format"),
    ("scope", ["compiler/scope/"], ["common", "target", "source", "python", "errors", "values"],
     "symbol tables and the scope analysis of a module"),
    ("codegen",
     ["compiler/codegen/", "compiler/expression/", "compiler/statement/", "compiler/definition/",
      "compiler/syntax/"],
     ["common", "target", "source", "python", "errors", "values", "scope", "assembler"],
     "syntax checks and the code generator emitting instruction sequences"),
    ("driver", ["pipeline/", "cli/"],
     ["common", "target", "source", "python", "errors", "values", "assembler", "marshal", "scope",
      "codegen"],
     "the module pipeline and the command line"),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def layer_of(path):
    """The layer claiming `path` (relative to src/), or None."""
    best, best_length = None, -1
    for name, claims, _, _ in LAYERS:
        for claim in claims:
            matches = path.startswith(claim) if claim.endswith("/") else path == claim
            if matches and len(claim) > best_length:
                best, best_length = name, len(claim)
    return best


DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "architecture.md")


def expand_braces(path):
    """compiler/{codegen,scope}/ -> [compiler/codegen/, compiler/scope/]"""
    match = re.search(r"\{([^}]*)\}", path)
    if not match:
        return [path]
    return [x for part in match.group(1).split(",")
            for x in expand_braces(path[:match.start()] + part + path[match.end():])]


def check_docs(path=DOCS):
    """The differences between LAYERS and the drawing and table of docs/architecture.md."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as error:
        return [f"cannot read {path}: {error}"]
    problems = []
    names = [name for name, *_ in LAYERS]
    rows = {}
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("|") else []
        if len(cells) == 3 and cells[0] in names:
            rows[cells[0]] = cells
    for index, (name, claims, below, _) in enumerate(LAYERS):
        if not re.search(rf"\b{name}: src/", text):
            problems.append(f"docs/architecture.md: the drawing does not show layer {name}")
        if name not in rows:
            problems.append(f"docs/architecture.md: the table has no row for layer {name}")
            continue
        _, folders, includes = (re.sub(r"\([^)]*\)", "", c) for c in rows[name])
        shown = sorted(x for f in re.findall(r"`([^`]+)`", folders) for x in expand_braces(f))
        if shown != sorted(claims):
            problems.append(f"docs/architecture.md: layer {name} shows folders {shown}; LAYERS has {sorted(claims)}")
        includes = includes.strip()
        if includes == "every layer below":
            listed = set(names[:index])
        elif includes == "nothing":
            listed = set()
        else:
            listed = {w.strip() for w in includes.split(",")}
        if listed != set(below):
            problems.append(f"docs/architecture.md: layer {name} may include {sorted(listed)} there; "
                            f"LAYERS has {sorted(below)}")
    return problems


def main():
    arguments = [a for a in sys.argv[1:] if not a.startswith("--")]
    root = arguments[0] if arguments else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    root = os.path.normpath(root)
    if "--print" in sys.argv[1:]:
        for name, claims, below, what in LAYERS:
            print(f"{name:10} {' '.join(claims)}\n{'':10} {what}; includes: {', '.join(below) or '-'}")
        return 0
    allowed = {name: set(below) | {name} for name, _, below, _ in LAYERS}
    problems = []
    checked = 0
    for directory, _, names in os.walk(root):
        for file_name in sorted(names):
            if not file_name.endswith((".h", ".cpp")):
                continue
            full = os.path.join(directory, file_name)
            path = os.path.relpath(full, root)
            layer = layer_of(path)
            if layer is None:
                problems.append(f"src/{path}: no layer claims this file; add it to LAYERS in "
                                f"tools/check_layers.py")
                continue
            checked += 1
            with open(full, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for match in INCLUDE.finditer(text):
                include = match.group(1)
                # An include next to the file resolves first, as the compiler does it.
                beside = os.path.normpath(os.path.join(os.path.dirname(path), include))
                target = beside if os.path.exists(os.path.join(root, beside)) else include
                if not os.path.exists(os.path.join(root, target)):
                    continue
                target_layer = layer_of(target)
                if target_layer in allowed[layer]:
                    continue
                line = text.count("\n", 0, match.start()) + 1
                below = sorted(allowed[layer] - {layer}, key=[n for n, *_ in LAYERS].index)
                problems.append(
                    f"src/{path}:{line}: includes \"{include}\" of layer {target_layer}; layer {layer} "
                    f"may include only {', '.join(below) or 'itself'} (see tools/check_layers.py)")
    if not arguments:
        problems += check_docs()
    for problem in problems:
        print(f"check_layers: {problem}", file=sys.stderr)
    if problems:
        return 1
    print(f"check_layers: {checked} files include only their own and lower layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
