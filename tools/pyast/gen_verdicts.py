#!/usr/bin/env python3
"""Writes tests/data/python/verdicts.txt: small programs with CPython's verdict on each target.

  gen_verdicts.py [--limit N] [--max-bytes N] [--keep] [--programs FILE]... SNIPPET_DIR...

The programs: the snippets collected by collect_snippets.py in the pyenv 3.12 and 3.13
interpreters from their test modules test_syntax, test_grammar, test_exceptions, test_fstring,
test_patma, test_type_params, test_positional_only_arg, test_unpack_ex, test_genexps, test_eof,
test_string_literals, test_keywordonlyarg, test_named_expressions, test_unpack, test_listcomps,
test_setcomps, test_dictcomps, test_ast, test_compile, test_type_aliases, test_tokenize,
test_future_stmt, test_print (and test_type_annotations on 3.13), and for syntax validation
also test_coroutines, test_asyncgen, test_generators, test_scope, test_global, test_with,
test_except_star, test_exception_group, test_flufl, test_symtable, test_class, test_typing,
test_super, test_raise, test_decorators and test_lambda; the hand-written programs of
--programs (tests/data/syntax/programs.txt: programs separated by lines "#===="); and programs
at the bracket-depth limit (nesting_programs below).

Every candidate is run in each target's interpreter by compile_verdicts.py (3.12: pyodide's
3.12.7; 3.13, 3.14 and 3.15: Debian's builds, see gen_fixtures.sh), which reports ast.parse's
verdict and compile()'s (3.12: with 3.13.15's refusal of `__classdict__` as a type-parameter
name, which 3.12.9 brought; 3.14: pyodide's 3.14.2 verdict where 3.14.8 refuses nested
comprehensions that 3.14.5 compiles). Kept: with --keep, every program of the current table; every
hand-written and bracket-depth program; every snippet that compile() refuses after ast.parse
accepted it on some target; then (without --keep) every snippet whose parse verdict differs
between targets and a sample of those rejected everywhere and of those accepted everywhere,
--limit in all. Each is written as
  ### VERDICTS LENGTH
  program text (LENGTH bytes exactly), then a line break
  @ 3.12 RESULT        (one line per target whose VERDICTS letter is not 'r')
VERDICTS holds one letter per target 3.12..3.15 for ast.parse: 'a' accepted, 'r' rejected by
the parser, 'l' rejected by the checks of `__future__` imports that ast.parse makes from 3.14
on (they belong to syntax validation). RESULT is compile()'s: "a", or the exception's type, line,
column, end line and end column (CPython's: 1-based, columns in bytes of the line; "-" where
CPython gives none) and its message. The tests tests/python/verdicts_test.cpp (the parser with
the bracket-depth check and the unsupported-syntax report against ast.parse) and
tests/compiler/syntax/verdicts_test.cpp (syntax validation against compile()) read it.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
TARGET_PYTHON = os.path.join(ROOT, "tools", "target_python.sh")
COMPILE_VERDICTS = os.path.join(HERE, "compile_verdicts.py")
OUT = os.path.join(ROOT, "tests", "data", "python", "verdicts.txt")
VERSIONS = ["3.12", "3.13", "3.14", "3.15"]
KINDS = {"3.12": "pyodide", "3.13": "debian", "3.14": "debian", "3.15": "debian"}
# Messages of the checks of `__future__` imports that ast.parse makes from 3.14 on.
LATER_PASSES = ("future feature", "not a chance")
SEPARATOR = "#====\n"


def verdicts(version, files, kind=None):
    """{path: (parse letter, compile result)} from compile_verdicts.py in the interpreter."""
    with tempfile.NamedTemporaryFile("w", suffix=".list", delete=False, dir=tempfile.gettempdir()) as f:
        f.write("\n".join(files) + "\n")
        listfile = f.name
    env = dict(os.environ, KIND=kind or KINDS[version])
    run = subprocess.run([TARGET_PYTHON, version, COMPILE_VERDICTS, listfile], capture_output=True, text=True,
                         errors="surrogateescape", env=env, cwd=os.path.dirname(listfile))
    os.unlink(listfile)
    out = {}
    for line in run.stdout.splitlines():
        path, parse, comp = json.loads(line)
        if parse == "a":
            letter = "a"
        elif any(m in (parse[1] or "") for m in LATER_PASSES):
            letter = "l"
        else:
            letter = "r"
        out[path] = (letter, comp)
    return out


def result_line(version, comp):
    if comp == "a":
        return f"@ {version} a"
    kind, msg = comp[0], comp[1]
    pos = " ".join("-" if x is None else str(x) for x in comp[2:6])
    msg = (msg or "").replace("\n", "\\n")
    return f"@ {version} {kind} {pos} {msg}"


# 3.12.9 and later refuse `__classdict__` as a type-parameter name, as 3.13 does; pyodide's
# 3.12.7 does not. 3.12's target (3.12.14) takes 3.13.15's verdict there.
CLASSDICT_TYPE_PARAM = "reserved name '__classdict__' cannot be used for type parameter"


def exact_release_312(comp312, comp313):
    """3.12.14's compile() result from 3.12.7's and 3.13.15's: 3.13.15's refusal where 3.12.7
    accepts, or refuses at a later place (symbol-table errors come in source order)."""
    if comp313 == "a" or comp313[1] != CLASSDICT_TYPE_PARAM:
        return comp312
    if comp312 == "a" or (None not in comp312[2:4] and tuple(comp312[2:4]) > tuple(comp313[2:4])):
        return comp313
    return comp312


# Debian's 3.14.8 counts the blocks of inlined comprehensions with the statements' against the
# limit of statically nested blocks (gh-156091); 3.14.5 does not: there 3.14's target takes
# pyodide's 3.14.2 verdict (or 3.14.8's where 3.14.2 crashes, as 3.14.5 does).
NESTED_BLOCKS = "too many statically nested blocks"


def exact_release_314(paths, by_version):
    refused = [p for p in paths if p in by_version["3.14"] and by_version["3.14"][p][1] != "a"
               and by_version["3.14"][p][1][1] == NESTED_BLOCKS]
    if refused:
        for path, (letter, comp) in verdicts("3.14", refused, kind="pyodide").items():
            by_version["3.14"][path] = (by_version["3.14"][path][0], comp)


def nest(open_, close, n, inner):
    return open_ * n + inner + close * n


def nesting_programs():
    """Programs at and past the 200 open brackets of CPython's tokenizer, and what stops or does
    not stop the bracket check before them. (Programs at the parser's own stack limit are too
    deep for the oracle's tree dump; parser_test.cpp covers those.)"""
    deep = nest("(", ")", 201, "x") + "\n"
    programs = [
        nest("(", ")", 200, "x") + "\n", deep, nest("{", "}", 201, "x") + "\n",
        nest("[", "]", 101, nest("(", ")", 100, "x")) + "\n",
        "x = [" + nest("(", ")", 199, "x") + "]\n", "x = [" + nest("(", ")", 200, "x") + "]\n",
        deep + "$$ = )\n", "(]\n" + deep, "1x\n" + deep, "1if x else y\n" + deep,
        "0b12\n" + deep, "$\n" + deep, "\x01\n" + deep, "'abc\n" + deep,
        "x = 1\n  y = 2\n" + deep, "if x:\n    " + deep, "def f():\n    return " + deep,
        "t'{" + nest("(", ")", 200, "x") + "}'\n", "f'{" + nest("(", ")", 200, "x") + "}'\n",
        "f'{" + nest("(", ")", 199, "x") + "}'\n",
    ]
    return programs


def read_table(path):
    """The programs of an existing table, in order."""
    data = open(path, "rb").read().decode("utf-8", errors="surrogateescape")
    programs = []
    pos = 0
    while pos < len(data):
        eol = data.index("\n", pos)
        header = data[pos + 4:eol].split()
        length = int(header[1])
        body = data[eol + 1:].encode("utf-8", errors="surrogateescape")[:length].decode("utf-8", errors="surrogateescape")
        programs.append(body)
        pos = eol + 1 + len(body) + 1
        while pos < len(data) and data.startswith("@ ", pos):
            pos = data.index("\n", pos) + 1
    return programs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--limit", type=int, default=800)
    ap.add_argument("--max-bytes", type=int, default=300)
    ap.add_argument("--keep", action="store_true", help="keep every program of the current table")
    ap.add_argument("--programs", action="append", default=[], help="hand-written programs, kept")
    ap.add_argument("dirs", nargs="*")
    args = ap.parse_args()
    work = tempfile.mkdtemp()
    seen = set()
    files = []

    def add(text, origin):
        data = text.encode("utf-8", errors="surrogateescape") if isinstance(text, str) else text
        if data in seen or not data.strip():
            return None
        seen.add(data)
        path = os.path.join(work, f"{len(files):05d}.py")
        with open(path, "wb") as fh:
            fh.write(data)
        files.append((path, origin))
        return path

    if args.keep:
        for text in read_table(OUT):
            add(text, "keep")
    for name in args.programs:
        for text in open(name, encoding="utf-8").read().split(SEPARATOR):
            add(text, "programs")
    for text in nesting_programs():
        add(text, "nesting")
    for d in args.dirs:
        for n in sorted(os.listdir(d)):
            p = os.path.join(d, n)
            if n.endswith(".py") and os.path.getsize(p) <= args.max_bytes:
                text = open(p, "rb").read()
                if b"###" not in text and b"\n@ " not in text:
                    add(text, "snippet")
    paths = [p for p, _ in files]
    by_version = {v: verdicts(v, paths) for v in VERSIONS}
    for path in paths:
        if path in by_version["3.12"] and path in by_version["3.13"]:
            letter, comp = by_version["3.12"][path]
            by_version["3.12"][path] = (letter, exact_release_312(comp, by_version["3.13"][path][1]))
    exact_release_314(paths, by_version)
    rows = []
    for path, origin in files:
        if not all(path in by_version[v] for v in VERSIONS):
            continue
        letters = "".join(by_version[v][path][0] for v in VERSIONS)
        # Refused after the parse on some target: syntax validation's cases.
        late = any(by_version[v][path][0] != "r" and by_version[v][path][1] != "a" for v in VERSIONS)
        rows.append((letters, path, origin, late))
    keep = [r for r in rows if r[2] != "snippet" or r[3]]
    if not args.keep:
        rest = [r for r in rows if r not in keep]
        mixed = [r for r in rest if r[0] not in ("aaaa", "rrrr")]
        rejected = [r for r in rest if r[0] == "rrrr"]
        accepted = [r for r in rest if r[0] == "aaaa"]
        random.seed(1)
        keep += mixed[:args.limit]
        keep += random.sample(rejected, min(len(rejected), max(0, args.limit - len(keep)) * 3 // 4))
        keep += random.sample(accepted, min(len(accepted), max(0, args.limit - len(keep))))
    with open(OUT, "w", encoding="utf-8", errors="surrogateescape", newline="") as out:
        for letters, path, _, _ in keep:
            data = open(path, "rb").read()
            out.write(f"### {letters} {len(data)}\n")
            out.write(data.decode("utf-8", errors="surrogateescape") + "\n")
            for v, letter in zip(VERSIONS, letters):
                if letter != "r":
                    out.write(result_line(v, by_version[v][path][1]) + "\n")
    print(f"{len(keep)} programs written to {OUT}")


if __name__ == "__main__":
    sys.exit(main())
