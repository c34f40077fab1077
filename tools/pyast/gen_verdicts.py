#!/usr/bin/env python3
"""Writes tests/data/python/verdicts.txt: small programs with CPython's verdict on each target.

  gen_verdicts.py [--limit N] [--max-bytes N] SNIPPET_DIR...

The committed fixture: --limit 1500 over two snippet directories, collected by
collect_snippets.py in the pyenv 3.12 and 3.13 interpreters from their test modules
test_syntax, test_grammar, test_exceptions, test_fstring, test_patma, test_type_params,
test_positional_only_arg, test_unpack_ex, test_genexps, test_eof, test_string_literals,
test_keywordonlyarg, test_named_expressions, test_unpack, test_listcomps, test_setcomps,
test_dictcomps, test_ast, test_compile, test_type_aliases, test_tokenize, test_future_stmt,
test_print (and test_type_annotations on 3.13).

Every .py file of the snippet directories (see collect_snippets.py) up to --max-bytes long is
handed to the oracle's `ast` command on each target (3.15: Debian's 3.15.0 build, see
gen_fixtures.sh); the ones kept (every one whose verdict differs between targets, then a sample
of those rejected everywhere and of those accepted everywhere, --limit in all, content-unique)
are written as
  ### VERDICTS LENGTH
  program text (LENGTH bytes exactly), then a line break
where VERDICTS holds one letter per target 3.12..3.15: 'a' accepted, 'r' rejected. The test
tests/python/verdicts_test.cpp checks that the parser (with the bracket-depth check and the
unsupported-syntax report) accepts and rejects the same. Programs that CPython rejects with
an error of its later passes (from 3.14 on, ast.parse also checks the names of __future__
imports) are left out: the parser accepts those, and the semantic checks report them.
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ORACLE = os.environ.get("ORACLE", os.path.join(HERE, "..", "..", "..", "shared", "oracle", "oracle"))
if not os.path.exists(ORACLE):
    ORACLE = "/work/shared/oracle/oracle"
OUT = os.path.join(HERE, "..", "..", "tests", "data", "python", "verdicts.txt")
VERSIONS = ["3.12", "3.13", "3.14", "3.15"]
# Messages of checks that run after the parse proper.
LATER_PASSES = ("future feature", "not a chance")


def verdicts(version, files):
    env = dict(os.environ)
    if version == "3.15":
        env["ORACLE_SOURCE"] = "debian"  # 3.15.0 (see gen_fixtures.sh)
    out = {}
    for i in range(0, len(files), 400):
        pending = files[i:i + 400]
        while pending:
            run = subprocess.run([ORACLE, version, "ast"] + pending, capture_output=True,
                                 text=True, errors="surrogateescape", env=env)
            current = None
            for line in run.stdout.split("\n"):
                if line.startswith("== "):
                    current = line[3:]
                elif current is not None and current not in out:
                    if line.startswith("Module("):
                        out[current] = "a"
                    elif not line.startswith("error:"):
                        out[current] = "unknown"  # the dump itself failed
                    elif any(m in line for m in LATER_PASSES):
                        out[current] = "later"
                    else:
                        out[current] = "r"
            # An interpreter that dies (deep recursion in a wasm build) loses the rest of its
            # batch: leave out the file it was on and go on after it.
            rest = [f for f in pending if f not in out]
            pending = rest[1:] if rest and len(rest) < len(pending) + 1 else []
    return out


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--limit", type=int, default=800)
    ap.add_argument("--max-bytes", type=int, default=300)
    ap.add_argument("dirs", nargs="+")
    args = ap.parse_args()
    files = []
    seen = set()
    for d in args.dirs:
        for n in sorted(os.listdir(d)):
            p = os.path.join(d, n)
            if n.endswith(".py") and os.path.getsize(p) <= args.max_bytes:
                text = open(p, "rb").read()
                if b"###" not in text and text.strip() and text not in seen:
                    seen.add(text)
                    files.append(p)
    extra_dir = tempfile.mkdtemp()
    extras = []
    for i, text in enumerate(nesting_programs()):
        path = os.path.join(extra_dir, f"nesting{i:02d}.py")
        with open(path, "w", encoding="utf-8", newline="") as fh:
            fh.write(text)
        extras.append(path)
    files += extras
    by_version = {v: verdicts(v, files) for v in VERSIONS}
    rows = []
    for f in files:
        if not all(by_version[v].get(f) in ("a", "r") for v in VERSIONS):
            continue
        rows.append(("".join(by_version[v][f] for v in VERSIONS), f))
    # Every program whose verdict depends on the target, then a sample of the ones rejected
    # everywhere (3/4 of the rest) and accepted everywhere.
    mixed = [r for r in rows if r[0] not in ("aaaa", "rrrr")]
    rejected = [r for r in rows if r[0] == "rrrr"]
    accepted = [r for r in rows if r[0] == "aaaa"]
    random.seed(1)
    keep = [r for r in rows if r[1] in extras]
    mixed = [r for r in mixed if r not in keep]
    rejected = [r for r in rejected if r not in keep]
    accepted = [r for r in accepted if r not in keep]
    keep += mixed[:args.limit]
    keep += random.sample(rejected, min(len(rejected), (args.limit - len(keep)) * 3 // 4))
    keep += random.sample(accepted, min(len(accepted), args.limit - len(keep)))
    with open(OUT, "w", encoding="utf-8", errors="surrogateescape", newline="") as out:
        for v, f in keep:
            data = open(f, "rb").read()
            out.write(f"### {v} {len(data)}\n")
            out.write(data.decode("utf-8", errors="surrogateescape") + "\n")
    print(f"{len(keep)} programs written to {OUT}")


if __name__ == "__main__":
    sys.exit(main())
