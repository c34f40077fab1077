#!/usr/bin/env python3
"""Where tulo places a refusal, against the line and column of the exact release's SyntaxError.

  measure.py [--version V...] [--generated N] [--seed S] [--invalid-rate R] [--fixtures]
             [--mutations M] [--library DIR] [--max-file-size B] [--tulo PATH] [-j 4] [--show N]
             [--jsonl FILE] [PATH...]
  measure.py --write

The programs: N generated ones (tools/random_programs/generate.py, seed S, a share R of them
near misses CPython refuses), with --fixtures the programs of the syntax-verdict fixtures
(tests/data/python/verdicts.txt and the hand-written tests/data/syntax/programs.txt), M
mutations of the real files of at most B bytes under DIR (default: the target's own library,
LIBRARIES below; seed S; each with one mistake of a kind that mutations.py beside this script
lists, which runs in the target's own interpreter), and the .py files of any PATH. tulo compiles them (`tulo compile
--check`); each build that shows the target runs compile() on them
(tools/pyast/compile_verdicts.py):

  3.12  pyodide's 3.12.7; for a program that refuses `__classdict__` as a type parameter or
        imports barry_as_FLUFL, Debian's 3.13.15 (the 3.12.9/3.12.10 fixes, as the judge has them)
  3.13  Debian's 3.13.15
  3.14  pyodide's 3.14.2 and Debian's 3.14.8, where they agree
  3.15  pyodide's 3.15.0rc1 and Debian's 3.15.0, where they agree

Two kinds of refusal carry a position:
  - a parse error: tulo's message ends "at byte range A..B" in the decoded source. Its start
    is compared with CPython's line and column (columns in characters, as CPython's parser and
    tokenizer count them), its end with CPython's end;
  - an error of syntax validation: the message carries none, but tulo places it
    (tools/syntax_verdicts, the same validation); compared in bytes, as CPython counts
    columns after parsing.
The summary counts, per target and kind, the refusals whose start is CPython's, on CPython's
line one, two or more columns away, or on another line, and how many ends are CPython's too;
then the same for the parse errors that name the fault CPython's message names (SAME_FAULT
below; the others name another fault, found elsewhere); then per corpus, and for the
mutations per kind the programs, the refusals, the parse errors and those whose start is
CPython's; then the differences by tulo's message and CPython's, with the smallest program of
each (--show N groups). Before them, how many of tulo's texts are CPython's word for word (or
but for tulo's backticks where CPython quotes), with and without a byte range, and which. On 3.14 and 3.15 the programs on which the two builds give other
positions or verdicts are counted apart. --jsonl
writes one line per refusal. Verdicts are only counted here: run.py judges them.

--write runs the builds on the programs of programs.py beside this script (groups of programs
CPython places alike) and writes tests/data/python/error_positions.txt, CPython's
position of each on each target, which tests/python/error_positions_test.cpp holds tulo's
parse errors to.
"""
import argparse
import collections
import concurrent.futures
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import tokenize

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
TARGET_PYTHON = os.path.join(ROOT, "tools", "target_python.sh")
COMPILE_VERDICTS = os.path.join(ROOT, "tools", "pyast", "compile_verdicts.py")
GENERATE = os.path.join(ROOT, "tools", "random_programs", "generate.py")
VERDICTS = os.path.join(ROOT, "tests", "data", "python", "verdicts.txt")
PROGRAMS = os.path.join(ROOT, "tests", "data", "syntax", "programs.txt")
POSITION_FIXTURE = os.path.join(ROOT, "tests", "data", "python", "error_positions.txt")
ORACLE_HOME = os.environ.get("ORACLE_HOME", os.path.join(os.path.expanduser("~"), ".cache", "tulo-oracle"))
PYENV = os.path.join(os.environ.get("PYENV_ROOT", os.path.join(os.path.expanduser("~"), ".pyenv")), "versions")
# Each target's own library, mutated in its own interpreter (KIND of target_python.sh): pyenv's
# 3.12.1 (with its tests and site-packages) for 3.12, Debian's for the others.
LIBRARIES = {
    "3.12": (os.path.join(PYENV, "3.12.1", "lib", "python3.12"), "native"),
    "3.13": (os.path.join(ORACLE_HOME, "debian-testing", "root", "usr", "lib", "python3.13"), "debian"),
    "3.14": (os.path.join(ORACLE_HOME, "debian-testing", "root", "usr", "lib", "python3.14"), "debian"),
    "3.15": (os.path.join(ORACLE_HOME, "debian-testing", "root", "usr", "lib", "python3.15"), "debian"),
}
MUTATIONS = os.path.join(HERE, "mutations.py")
sys.path.insert(0, os.path.join(ROOT, "tools", "pyast"))
import gen_verdicts  # noqa: E402  (the fixture reader and 3.12's exact-release rule)
sys.path.insert(0, os.path.join(ROOT, "tools", "release_judge"))
import inside  # noqa: E402  (the judge's detector of a barry_as_FLUFL import)
sys.path.insert(0, HERE)
import programs  # noqa: E402
import mutations  # noqa: E402

VERSIONS = ["3.12", "3.13", "3.14", "3.15"]
# The builds that show each target: (label, KIND of target_python.sh).
BUILDS = {
    "3.12": [("pyodide 3.12.7", "pyodide")],
    "3.13": [("debian 3.13.15", "debian")],
    "3.14": [("pyodide 3.14.2", "pyodide"), ("debian 3.14.8", "debian")],
    "3.15": [("pyodide 3.15.0rc1", "pyodide"), ("debian 3.15.0", "debian")],
}
FAILED = re.compile(r"^tulo: failed to (?:compile|decode) (.*?): (.*)$")
RANGE = re.compile(r"^(?:failed to parse Python source: )?(.*) at byte range (\d+)\.\.(\d+)$")

# tulo's parse-error texts and CPython's that name the same fault (tulo's texts are its own).
# A pair of texts equal but for their quotes names the same fault too.
SAME_FAULT = [
    (r"Unexpected indentation", r"unexpected indent"),
    (r"expected an indented block", r"expected an indented block"),
    (r"Expected a newline after line continuation character", r"unexpected character after line continuation"),
    (r"unexpected EOF while parsing", r"unexpected EOF while parsing"),
    (r"Positional argument cannot follow keyword argument unpacking", r"positional argument follows keyword argument unpacking"),
    (r"Positional argument cannot follow keyword argument$", r"positional argument follows keyword argument$"),
    (r"Iterable argument unpacking cannot follow keyword argument unpacking",
     r"iterable argument unpacking follows keyword argument unpacking"),
    (r"Expected one or more keyword parameter after", r"named (arguments|parameters) must follow bare \*"),
    (r"Parameter without a default cannot follow", r"parameter without a default follows"),
    (r"Parameter cannot follow var-keyword parameter", r"(arguments|parameters) cannot follow var-keyword"),
    (r"Parameter with `\*` or `\*\*` cannot have default value", r"var-(positional|keyword) (argument|parameter) cannot have"),
    (r"Unparenthesized generator expression", r"Generator expression must be parenthesized"),
    (r"Invalid assignment target", r"cannot assign to"),
    (r"Invalid augmented assignment target", r"illegal expression for augmented assignment"),
    (r"Invalid delete target", r"cannot delete"),
    (r"Invalid annotated assignment target", r"illegal target for annotation|only single target"),
    (r"Assignment expression target must be an identifier", r"cannot use assignment expressions with"),
    (r"Starred expression cannot be used here", r"cannot use starred expression here|cannot delete starred"),
    (r"Expected a real number in complex literal pattern", r"real number required in complex literal"),
    (r"Expected an imaginary number in complex literal pattern", r"imaginary number required in complex literal"),
    (r"Expected an expression", r"expression expected after dictionary key|expected (default|argument) value"),
    (r"missing closing quote in string literal", r"unterminated (triple-quoted )?string literal"),
    (r"[ft]-string: expecting `}`", r"[ft]-string: expecting '}'"),
    (r"[ft]-string: unterminated (triple-quoted )?string", r"unterminated (triple-quoted )?[ft]-string literal"),
    (r"[ft]-string: conversion type must come right after", r"[ft]-string: missing conversion character"),
    (r"[ft]-string: invalid conversion character", r"[ft]-string: invalid conversion character"),
    (r"\* argument may appear only once", r"\* (argument )?may appear only once"),
    (r"at least one parameter must precede /", r"at least one (argument|parameter) must precede /"),
    (r"found dedent$", r"unexpected unindent"),
    (r"^Got unexpected token", r"^invalid (non-printable )?character"),
    (r"^t-string: unterminated (triple-quoted )?string", r"^unterminated (triple-quoted )?string literal"),
    (r"^Expected `except` or `finally`", r"^expected 'except' or 'finally' block"),
]
# tulo's "Expected `X`, found Y" and CPython's "expected 'X'" (or "'X' expected ...") name the same
# fault: X missing.
EXPECTED = re.compile(r"^Expected `([^`]+)`, found ")


def same_fault(ours, theirs):
    def plain(text):
        return re.sub(r"[`'\"]", "", text).rstrip(".").lower()
    if theirs is None:
        return False
    if plain(ours) == plain(theirs):
        return True
    m = EXPECTED.match(ours)
    if m and (theirs.startswith(f"expected '{m.group(1)}'") or theirs.startswith(f"'{m.group(1)}' expected")):
        return True
    return any(re.search(a, ours) and re.search(b, theirs) for a, b in SAME_FAULT)


def text_relation(ours, theirs):
    """How tulo's text stands to CPython's: word for word, the same but for tulo's backticks where
    CPython quotes (`x` for 'x'), or another text."""
    if ours == theirs:
        return "word for word"
    return "but for quotes" if theirs is not None and ours.replace("`", "'") == theirs else "another text"


TEXT_RELATIONS = ["word for word", "but for quotes", "another text"]


# ----- the programs ------------------------------------------------------------------------------
def split_programs(path):
    return [t for t in open(path, encoding="utf-8").read().split(gen_verdicts.SEPARATOR)[1:] if t.strip()]


def write_texts(d, texts, origin, files):
    """Writes each text once into d; `origin` names the corpus, or is a list of one per text."""
    os.makedirs(d, exist_ok=True)
    seen = set()
    for i, text in enumerate(texts):
        data = text.encode("utf-8", errors="surrogateescape")
        if data in seen or not data.strip():
            continue
        seen.add(data)
        p = os.path.join(d, f"f{len(seen):05d}.py")
        with open(p, "wb") as f:
            f.write(data)
        files.append((p, origin[i] if isinstance(origin, list) else origin))


def library_files(root, max_size):
    """The .py files under root of at most max_size bytes, outside __pycache__."""
    out = []
    for dirpath, dirnames, names in os.walk(root):
        dirnames[:] = sorted(n for n in dirnames if n != "__pycache__")
        paths = [os.path.join(dirpath, n) for n in sorted(names) if n.endswith(".py")]
        out += [p for p in paths if os.path.isfile(p) and os.path.getsize(p) <= max_size]
    return out


def mutate_in_target(version, kind, sources, count, seed):
    """[(text, kind)] of mutations.py run in the target's interpreter over the files."""
    with tempfile.NamedTemporaryFile("w", suffix=".list", delete=False) as f:
        f.write("\n".join(sources) + "\n")
    with tempfile.TemporaryFile() as fo:
        subprocess.run([TARGET_PYTHON, version, MUTATIONS, f.name, str(count), str(seed)], stdout=fo, check=True,
                       env=dict(os.environ, KIND=kind), cwd=tempfile.gettempdir())
        fo.seek(0)
        lines = fo.read().decode("utf-8", "surrogatepass").splitlines()
    os.unlink(f.name)
    return [(text, k) for k, text in map(json.loads, lines)]


def write_programs(args, work, version):
    """[(path, origin)] of every program for a target, written under work."""
    files = []
    if args.generated:
        d = os.path.join(work, version, "generated")
        subprocess.run([sys.executable, GENERATE, "--version", version, "--seed", str(args.seed), "--count",
                        str(args.generated), "--out", d, "--invalid-rate", str(args.invalid_rate)],
                       check=True, stdout=subprocess.DEVNULL)
        files += [(os.path.join(d, n), "generated") for n in sorted(os.listdir(d)) if n.endswith(".py")]
    if args.fixtures:
        write_texts(os.path.join(work, version, "fixtures"), gen_verdicts.read_table(VERDICTS) + split_programs(PROGRAMS),
                    "fixtures", files)
    if args.mutations:
        library, kind = LIBRARIES[version]
        library = args.library or library
        sources = library_files(library, args.max_file_size)
        if not sources:
            sys.exit(f"measure.py: no .py files under {library} (run `oracle setup`, or give --library)")
        mutated = mutate_in_target(version, kind, sources, args.mutations, args.seed)
        write_texts(os.path.join(work, version, "mutated"), [t for t, _ in mutated], [f"mutated/{k}" for _, k in mutated],
                    files)
    for path in args.paths:
        if os.path.isdir(path):
            for dirpath, _, names in sorted(os.walk(path)):
                files += [(os.path.abspath(os.path.join(dirpath, n)), "given") for n in sorted(names) if n.endswith(".py")]
        else:
            files.append((os.path.abspath(path), "given"))
    return files


# ----- tulo ---------------------------------------------------------------------------------------
def tulo_refusals(args, version, paths):
    """{path: reason} of the files tulo refuses."""
    out = {}
    for i in range(0, len(paths), 500):
        run = subprocess.run([args.tulo, "compile", "--check", "-q", "-j", str(args.jobs), "--python-version",
                              version, "--"] + paths[i:i + 500], capture_output=True, text=True, errors="replace")
        for line in run.stderr.splitlines():
            m = FAILED.match(line)
            if m:
                out[m.group(1)] = m.group(2)
    return out


def validation_positions(args, version, paths):
    """{path: [kind, message, line, column, end line, end column]} of tools/syntax_verdicts."""
    if not paths:
        return {}
    tool = os.path.join(os.path.dirname(os.path.abspath(args.tulo)), "tools", "syntax_verdicts", "syntax_verdicts")
    with tempfile.NamedTemporaryFile("w", suffix=".list", delete=False) as f:
        f.write("\n".join(paths) + "\n")
    run = subprocess.run([tool, "--python-version", version, f.name], capture_output=True, text=True,
                         errors="surrogateescape", check=True)
    os.unlink(f.name)
    return {path: v for path, v in map(json.loads, run.stdout.splitlines())}


# ----- CPython ------------------------------------------------------------------------------------
def cpython_run(version, kind, paths):
    """{path: (parse, compile)} of one run of compile_verdicts.py; a program that ends the
    process is missing."""
    with tempfile.NamedTemporaryFile("w", suffix=".list", delete=False) as f:
        f.write("\n".join(paths) + "\n")
    # output to a file, not a pipe: node (pyodide) exits before a pipe has taken all of it
    with tempfile.TemporaryFile() as fo:
        subprocess.run([TARGET_PYTHON, version, COMPILE_VERDICTS, f.name], stdout=fo, stderr=subprocess.DEVNULL,
                       env=dict(os.environ, KIND=kind), cwd=tempfile.gettempdir(), timeout=3600)
        fo.seek(0)
        lines = fo.read().decode("utf-8", "surrogateescape").splitlines()
    os.unlink(f.name)
    out = {}
    for line in lines:
        try:
            path, parse, comp = json.loads(line)
        except ValueError:
            continue
        out[path] = (parse, comp)
    return out


def cpython_chunk(version, kind, paths):
    """As cpython_run, going on after a program that ends the process; that program is run
    once more alone, and marked ("crash", "crash") where it ends that process too."""
    out = {}
    todo = list(paths)
    while todo:
        out.update(cpython_run(version, kind, todo))
        rest = [p for p in todo if p not in out]
        if rest:
            out.update(cpython_run(version, kind, rest[:1]))
            out.setdefault(rest[0], ("crash", "crash"))
            rest = rest[1:]
        todo = rest
    return out


def cpython(version, kind, paths, jobs):
    chunks = [c for c in (paths[i::jobs] for i in range(jobs)) if c]
    out = {}
    with concurrent.futures.ThreadPoolExecutor(max(1, len(chunks))) as pool:
        for part in pool.map(lambda c: cpython_chunk(version, kind, c), chunks):
            out.update(part)
    return out


def releases(version, paths, jobs, counts=None):
    """{label: {path: (parse, compile)}} of every build that shows the target."""
    by_build = {label: cpython(version, kind, paths, jobs) for label, kind in BUILDS[version]}
    if len(BUILDS[version]) == 2:
        # Where pyodide's build runs out of its WebAssembly stack, Debian's decides (as the judge has it).
        (wasm, _), (native, _) = BUILDS[version]
        for p, (parse, comp) in by_build[wasm].items():
            if (comp == "crash" or (comp != "a" and comp[0] == "MemoryError")) and p in by_build[native]:
                by_build[wasm][p] = by_build[native][p]
                if counts is not None:
                    counts[f"{wasm} runs out of its stack (Debian's build decides)"] += 1
    if version == "3.12":
        # The 3.12.9/3.12.10 fixes: Debian's 3.13.15 decides where one of them is in the program.
        fixed = [p for p in paths if names_barry(read(p)) or b"__classdict__" in read(p)]
        later = cpython("3.13", "debian", fixed, jobs) if fixed else {}
        primary = by_build["pyodide 3.12.7"]
        for p in fixed:
            if p not in primary or p not in later:
                continue
            parse, comp = primary[p]
            if names_barry(read(p)):
                primary[p] = later[p]
            elif later[p][1] != "crash" and comp != "crash":
                primary[p] = (parse, gen_verdicts.exact_release_312(comp, later[p][1]))
    return by_build


def names_barry(data):
    """Does the source name barry_as_FLUFL, or import it in another Unicode form of its name?"""
    return b"barry_as_FLUFL" in data or not data.isascii() and inside.barry_import(data)


# ----- positions ----------------------------------------------------------------------------------
def read(path):
    with open(path, "rb") as f:
        return f.read()


def decoded(data):
    """The source as tulo's byte ranges count it: decoded, UTF-8, line breaks made '\\n'."""
    try:
        encoding, _ = tokenize.detect_encoding(io.BytesIO(data).readline)
        text = data.decode(encoding)
    except (SyntaxError, LookupError, UnicodeDecodeError):
        return None
    if text.startswith("\ufeff"):
        text = text[1:]
    return text.replace("\r\n", "\n").replace("\r", "\n").encode("utf-8", "surrogatepass")


def position(text, offset, characters):
    """CPython's (line, column) of a byte offset: 1-based, the column in characters or bytes."""
    line = text.count(b"\n", 0, offset) + 1
    start = text.rfind(b"\n", 0, offset) + 1
    prefix = text[start:offset]
    column = len(prefix.decode("utf-8", "replace")) if characters else len(prefix)
    return line, column + 1


def place(ours, theirs):
    """How tulo's (line, column) stands to CPython's."""
    if theirs[0] is None:
        return "CPython gives no line"
    if ours[0] != theirs[0]:
        return "another line"
    if theirs[1] is None:
        return "CPython's line (no column)"
    d = abs(ours[1] - theirs[1])
    return "CPython's" if d == 0 else "1 column away" if d == 1 else "2 columns away" if d == 2 else "3+ columns away"


PLACES = ["CPython's", "1 column away", "2 columns away", "3+ columns away", "another line",
          "CPython's line (no column)", "CPython gives no line"]


def template(message):
    """A message without the names and tokens that vary, for grouping."""
    message = re.sub(r"\bline \d+", "line N", message)
    return re.sub(r"`[^`]*`|'[^']*'|\"[^\"]*\"", "_", message)[:90]


def compare(path, reason, validation, comp):
    """The record of one refusal both sides make, or None where tulo's carries no position."""
    m = RANGE.match(reason)
    data = read(path)
    text = decoded(data)
    if m:
        kind, message, start, end = "parse", m.group(1), int(m.group(2)), int(m.group(3))
        if text is None:
            return None
        ours = position(text, start, True) + position(text, end, True)
    elif validation and validation[0] in ("InvalidSyntax", "InvalidPattern", "InvalidDocstring") and validation[2] > 0:
        kind, message = "validation", validation[1]
        ours = tuple(validation[2:6])
    else:
        return None
    theirs = tuple(comp[2:6])
    end_same = theirs[2] is None or (ours[2], ours[3]) == (theirs[2], theirs[3] if theirs[3] is not None else ours[3])
    return {"path": path, "kind": kind, "tulo": message, "cpython": comp[1], "ours": list(ours),
            "theirs": list(theirs), "place": place(ours[:2], theirs[:2]), "end_same": end_same,
            "same_fault": same_fault(message, comp[1]), "size": len(data)}


# ----- the report ---------------------------------------------------------------------------------
def count_places(label, rs):
    counts = collections.Counter(r["place"] for r in rs)
    print(f"-- {label}: {len(rs)}")
    for p in PLACES:
        if counts[p]:
            print(f"   start {p:28} {counts[p]:6}  {100.0 * counts[p] / len(rs):5.1f}%")
    same = [r for r in rs if r["place"] == "CPython's"]
    print(f"   start and end CPython's      {sum(r['end_same'] for r in same):6}")


def corpus(record):
    """The corpus of a record: generated, fixtures, mutated or given."""
    return record["origin"].split("/")[0]


def report(version, show, records, notes):
    print(f"== {version}: {notes['programs']} programs ({notes['origins']}), "
          f"{notes['refused_both']} refused by tulo and the release")
    for line in notes["lines"]:
        print("   " + line)
    for kind in ("with a byte range", "without a position"):
        n = sum(notes["texts"][(kind, relation)] for relation in TEXT_RELATIONS)
        if n:
            print(f"-- texts of the refusals {kind}: {n}, " +
                  ", ".join(f"{notes['texts'][(kind, relation)]} {relation}" for relation in TEXT_RELATIONS))
    for (text, kind), n in sorted(notes["same_texts"].items(), key=lambda kv: (-kv[1], kv[0]))[:show]:
        print(f"   {n:5}  CPython's text ({kind}): {text}")
    for kind in ("parse", "validation"):
        rs = [r for r in records if r["kind"] == kind]
        if not rs:
            continue
        count_places("parse errors (the message's byte range)" if kind == "parse"
                     else "validation errors (no position in the message)", rs)
        if kind == "parse":
            count_places("  of them naming CPython's fault", [r for r in rs if r["same_fault"]])
            count_places("  of them naming another fault", [r for r in rs if not r["same_fault"]])
            corpora = sorted({corpus(r) for r in rs})
            for c in corpora if len(corpora) > 1 else []:
                count_places(f"  of the {c} programs", [r for r in rs if corpus(r) == c])
            kinds = [k for k in mutations.KINDS if notes["by_origin"][f"mutated/{k}"]["programs"]]
            if kinds:
                print("   of the mutations, by kind: programs, refused by both (verdicts that differ), parse errors,")
                print("   starting at CPython's line and column, and of those naming CPython's fault")
            for k in kinds:
                counted = notes["by_origin"][f"mutated/{k}"]
                of_kind = [r for r in rs if r["origin"] == f"mutated/{k}"]
                same = [r for r in of_kind if r["same_fault"]]
                at = sum(r["place"] == "CPython's" for r in of_kind)
                same_at = sum(r["place"] == "CPython's" for r in same)
                print(f"     {k:20} {counted['programs']:5} {counted['refused']:5} ({counted['verdict differs']}) "
                      f"{len(of_kind):5} {at:5} {100.0 * at / max(1, len(of_kind)):5.1f}%   {same_at:5} of {len(same):5}")
        groups = collections.defaultdict(list)
        for r in rs:
            if r["place"] != "CPython's":
                groups[(template(r["tulo"]), template(r["cpython"] or ""), r["place"])].append(r)
        if groups and show:
            print("   where the start differs, by tulo's message | CPython's | place:")
        for (ours, theirs, p), g in sorted(groups.items(), key=lambda kv: (-len(kv[1]), kv[0]))[:show]:
            small = min(g, key=lambda r: r["size"])
            print(f"   {len(g):5}  {ours} | {theirs} | {p}")
            print(f"          e.g. {small['path']}: tulo {tuple(small['ours'])}, CPython {tuple(small['theirs'])}")


def measure(args, version, work):
    files = write_programs(args, work, version)
    paths = [p for p, _ in files]
    origin_of = dict(files)
    refused = tulo_refusals(args, version, paths)
    validation = validation_positions(args, version, [p for p in paths if p in refused and not RANGE.match(refused[p])])
    counts = collections.Counter()
    texts = collections.Counter()  # (the kind of message, its text's relation to CPython's)
    same_texts = collections.Counter()  # (template, kind) of the texts that are CPython's
    examples = collections.defaultdict(list)
    by_build = releases(version, paths, args.jobs, counts)
    labels = [label for label, _ in BUILDS[version]]
    records = []
    by_origin = collections.defaultdict(collections.Counter)
    for path in paths:
        by_origin[origin_of[path]]["programs"] += 1
        results = [by_build[label].get(path, ("crash", "crash"))[1] for label in labels]
        if any(r == "crash" for r in results):
            counts["a build crashes"] += 1
            continue
        if len(labels) == 2 and (results[0] == "a") != (results[1] == "a"):
            key = f"the builds' verdicts differ (tulo {'refuses' if path in refused else 'accepts'})"
            counts[key] += 1
            examples[key].append(path)
            continue
        cp_refuses = results[0] != "a"
        if cp_refuses != (path in refused):
            key = "tulo's verdict differs" + (" (tulo accepts)" if cp_refuses else " (tulo refuses)")
            counts[key] += 1
            by_origin[origin_of[path]]["verdict differs"] += 1
            examples[key].append(path)
            continue
        if not cp_refuses:
            continue
        counts["refused"] += 1
        by_origin[origin_of[path]]["refused"] += 1
        m = RANGE.match(refused[path])
        ours = m.group(1) if m else refused[path].removeprefix("failed to parse Python source: ")
        relation = text_relation(ours, results[0][1])
        texts[("with a byte range" if m else "without a position", relation)] += 1
        if relation != "another text":
            same_texts[(template(ours), "with a byte range" if m else "without a position")] += 1
        recs = [compare(path, refused[path], validation.get(path), r) for r in results]
        if recs[0] is None:
            counts["tulo's message carries no position"] += 1
            continue
        if len(recs) == 2 and recs[0]["theirs"] != recs[1]["theirs"]:
            agree = [label for label, r in zip(labels, recs) if r["place"] == "CPython's"]
            key = f"the builds' positions differ (tulo's start is {' and '.join(agree) or 'neither'}'s)"
            counts[key] += 1
            examples[key].append(path)
            continue
        records.append(dict(recs[0], version=version, origin=origin_of[path]))
    origins = collections.Counter(o.split("/")[0] for _, o in files)
    notes = {"programs": len(files), "origins": ", ".join(f"{n} {o}" for o, n in sorted(origins.items())),
             "refused_both": counts["refused"], "by_origin": by_origin, "texts": texts, "same_texts": same_texts,
             "lines": [f"{k}: {n}" + (f" (e.g. {', '.join(examples[k][:3])})" if examples[k] else "")
                       for k, n in sorted(counts.items()) if k != "refused"]}
    report(version, args.show, records, notes)
    return records


# ----- the fixture --------------------------------------------------------------------------------
def write_fixture(args):
    """CPython's position of every hand-written program on every target."""
    work = tempfile.mkdtemp(prefix="tulo-positions-")
    files = []
    write_texts(work, programs.PROGRAMS, "programs", files)
    paths = [p for p, _ in files]
    rows = {}
    for version in VERSIONS:
        by_build = releases(version, paths, args.jobs)
        for path in paths:
            results = [by_build[label].get(path, ("crash", "crash"))[1] for label, _ in BUILDS[version]]
            if any(r == "crash" for r in results) or any(r != results[0] for r in results):
                print(f"{version}: the builds disagree or crash on {path}; left out", file=sys.stderr)
                continue
            rows.setdefault(path, {})[version] = results[0]
    out = ["# CPython's position of the first error of each program of tools/error_positions/programs.py,",
           "# per target: `TARGET LINE COLUMN MESSAGE` (1-based, the column in characters as CPython's",
           "# parser and tokenizer count it), or `TARGET accepted`. Written by",
           "# tools/error_positions/measure.py --write from the exact releases' builds;",
           "# tests/python/error_positions_test.cpp reads it.", ""]
    kept = 0
    for path in paths:
        if set(rows.get(path, {})) != set(VERSIONS):
            continue
        lines = []
        for version in VERSIONS:
            comp = rows[path][version]
            if comp == "a":
                lines.append(f"{version} accepted")
            elif comp[0] in ("SyntaxError", "IndentationError", "TabError") and comp[2] is not None and comp[3] is not None:
                lines.append(f"{version} {comp[2]} {comp[3]} {comp[1]}")
            else:
                break
        else:
            data = read(path).decode("utf-8", "surrogateescape")
            kept += 1
            out += [f"program {kept}", f"source {len(read(path))}", data] + lines + [""]
    with open(POSITION_FIXTURE, "w", encoding="utf-8", errors="surrogateescape", newline="") as f:
        f.write("\n".join(out))
    print(f"{kept} programs written to {POSITION_FIXTURE}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--version", nargs="+", choices=VERSIONS, default=VERSIONS)
    ap.add_argument("--generated", type=int, default=0, help="how many generated programs")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--invalid-rate", type=float, default=0.5)
    ap.add_argument("--fixtures", action="store_true", help="the programs of the syntax-verdict fixtures")
    ap.add_argument("--mutations", type=int, default=0, help="how many mutations of the library's files")
    ap.add_argument("--library", help="the files to mutate (default: each target's own library, see LIBRARIES)")
    ap.add_argument("--max-file-size", type=int, default=50000, help="the largest file mutated, in bytes")
    ap.add_argument("--tulo", default=os.path.join(ROOT, "build", "release", "tulo"))
    ap.add_argument("-j", "--jobs", type=int, default=4)
    ap.add_argument("--show", type=int, default=25, help="groups of differences shown per kind")
    ap.add_argument("--jsonl", help="write every refusal's record here")
    ap.add_argument("--work", help="keep the programs in this directory (default: a temporary one)")
    ap.add_argument("--write", action="store_true", help="write tests/data/python/error_positions.txt")
    ap.add_argument("paths", nargs="*")
    args = ap.parse_args()
    if args.write:
        return write_fixture(args)
    if not (args.generated or args.fixtures or args.mutations or args.paths):
        ap.error("no programs: give --generated N, --fixtures, --mutations M or paths")
    work = args.work or tempfile.mkdtemp(prefix="tulo-positions-")
    os.makedirs(work, exist_ok=True)
    records = []
    for version in args.version:
        records += measure(args, version, work)
    if args.jsonl:
        with open(args.jsonl, "w") as f:
            for r in records:
                f.write(json.dumps(r) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
