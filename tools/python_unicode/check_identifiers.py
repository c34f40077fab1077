#!/usr/bin/env python3
"""Compares tulo's NFKC and the names its parser binds for non-ASCII identifiers with a real
CPython's, on every code point:

    python3 tools/python_unicode/check_identifiers.py BUILD_DIR [VERSION[:KIND] ...]
        [--only nfkc|bind] [--random N]

e.g. `python3 tools/python_unicode/check_identifiers.py build/release 3.12 3.13 3.14 3.15` (the
default). KIND (native, pyodide or debian) picks the interpreter as tools/target_python.sh does;
without it, the target's reference (the one whose data the committed dumps hold). The
interpreter answers as gen_identifier_fixtures.py asks it. Two checks (--only picks one):

nfkc: unicodedata.normalize("NFKC", ...) of strings from the committed dumps of every target
(dumps/nfkc-3.1X.txt):
  - every code point alone (surrogates aside);
  - every code point after "a" and before a mark; the marks, the jamo and the second of every
    pair that composes after a mark, a jamo and a syllable; every code point with a combining
    class among marks of other classes;
  - every pair that composes, and the pair with a mark between of a lower, equal or higher
    class, and the decomposed forms of every composite;
  - Hangul: every syllable, followed by a trailing jamo; leading, vowel and trailing jamo in
    every combination of three, and with marks between;
  - N random strings (200000 by default) of one to twelve characters drawn from the characters
    the data names (marks, composing pairs, decomposing characters, jamo), and some long runs
    of marks.

bind: the name the module "IDENTIFIER = 0" binds (the first of the code object's co_names) or
its refusal (SyntaxError or ValueError), for
  - every code point from U+0080 up (surrogates aside) alone, after "_" and before "_";
  - the identifiers of several characters of gen_identifier_fixtures.py (marks to reorder and
    compose, jamo, names that normalise to keywords and to None, True and False).

Prints a line per group of cases and exits with 1 on any difference. The compiler's own verdict
end to end is tools/e2e's: write the identifier characters into modules
(gen_identifier_fixtures.py --modules DIR) and judge them.
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TARGETS = ["3.12", "3.13", "3.14", "3.15"]
sys.path.insert(0, HERE)


def read_nfkc_dumps():
    classes, decomposing, pairs = {}, set(), set()
    for target in TARGETS:
        with open(os.path.join(HERE, "dumps", f"nfkc-{target}.txt"), encoding="utf-8") as f:
            for line in f:
                kind, *fields = line.split()
                if kind == "class":
                    for cp in range(int(fields[0], 16), int(fields[1], 16) + 1):
                        classes[cp] = int(fields[2])
                elif kind == "decompose":
                    decomposing.add(int(fields[0], 16))
                elif kind == "compose":
                    pairs.add(tuple(int(x, 16) for x in fields))
    return classes, sorted(decomposing), sorted(pairs)


def nfkc_cases(random_count):
    """Groups of strings, each a list of code points: [(title, [[cp, ...], ...])]."""
    classes, decomposing, pairs = read_nfkc_dumps()
    every = [cp for cp in range(0x110000) if not 0xD800 <= cp < 0xE000]
    marks = sorted(classes)
    by_class = {}
    for cp in marks:
        by_class.setdefault(classes[cp], cp)
    class_marks = sorted(by_class.values(), key=lambda cp: classes[cp])  # one mark of each class
    groups = [("every code point", [[cp] for cp in every])]
    contexts = []
    for cp in every:
        contexts += [[0x61, cp], [cp, 0x301]]
    seconds = sorted(set(marks + [pair[1] for pair in pairs] + list(range(0x1100, 0x1200))))
    for cp in seconds:
        contexts += [[0x41, 0x301, cp], [0x1100, cp], [0xAC00, cp], [0xAC01, cp]]
    groups.append(("every code point after a letter and before a mark; marks, jamo and the second "
                   "of each pair after a mark, a jamo, a syllable", contexts))
    runs = []
    for cp in marks:
        runs += [[0x61, cp, 0x301], [0x61, 0x301, cp], [0x61, 0x327, cp, 0x316], [0x61, cp, cp],
                 [0x61] + [m for m in class_marks if classes[m] > classes[cp]][:2] + [cp]]
    groups.append(("every mark among marks", runs))
    composing = []
    for first, second, composite in pairs:
        composing += [[first, second], [first, second, second], [first, second, first, second],
                      [0x61, first, second], [composite, 0x301], [composite, 0x323]]
        for m in class_marks:
            composing.append([first, m, second])
        composing.append(list(decompose_canonical(composite, pairs)))
    groups.append(("every composing pair, with marks between", composing))
    hangul = []
    for s in range(0xAC00, 0xD7A4):
        hangul += [[s], [s, 0x11A8], [s, 0x1161], [s, 0x301]]
    jamo = list(range(0x1100, 0x1113)) + list(range(0x1161, 0x1176)) + list(range(0x11A7, 0x11C3))
    for a in jamo:
        for b in jamo:
            hangul += [[a, b], [a, b, 0x11AB], [a, 0x301, b]]
    groups.append(("Hangul syllables and jamo", hangul))
    rng = random.Random(20240)
    pool = sorted(set(marks + decomposing[::3] + [p for pair in pairs for p in pair[:2]] + jamo +
                      [0x61, 0x65, 0x41, 0x3B1, 0x5F]))
    strings = [[rng.choice(pool) for _ in range(rng.randint(1, 12))] for _ in range(random_count)]
    strings += [[0x61] + [rng.choice(marks) for _ in range(rng.randint(33, 120))] for _ in range(2000)]
    groups.append(("random strings and long runs of marks", strings))
    return groups


def decompose_canonical(cp, pairs):
    """The canonical decomposition of a composite by the pairs (its first part decomposed again)."""
    by_composite = {c: (a, b) for a, b, c in pairs}
    out = []
    while cp in by_composite:
        a, b = by_composite[cp]
        out.append(b)
        cp = a
    return [cp] + out[::-1]


def bind_cases():
    from gen_identifier_fixtures import IDENTIFIERS

    every = [cp for cp in range(0x80, 0x110000) if not 0xD800 <= cp < 0xE000]
    return [("every code point alone", [[cp] for cp in every]),
            ("every code point after _", [[0x5F, cp] for cp in every]),
            ("every code point before _", [[cp, 0x5F] for cp in every]),
            ("identifiers of several characters", [[ord(c) for c in text] for text, _ in IDENTIFIERS])]


def check(mode, groups, tool, targets, tmp):
    """Whether tulo's answers (the tool's `mode`) are the interpreters' on every case."""
    path = os.path.join(tmp, f"cases-{mode}")
    with open(path, "w", encoding="ascii") as f:
        for _, strings in groups:
            for s in strings:
                f.write(" ".join(f"{cp:X}" for cp in s) + "\n")
    with open(path, encoding="ascii") as f:
        lines = f.read().splitlines()
    same = True
    for target in targets:
        version, _, kind = target.partition(":")
        env = dict(os.environ, **({"KIND": kind} if kind else {}))
        answers = os.path.join(tmp, "answers")
        subprocess.run([os.path.join(ROOT, "tools", "target_python.sh"), version,
                        os.path.join(HERE, "gen_identifier_fixtures.py"), "--inside", mode, path, answers],
                       check=True, env=env)
        with open(answers, encoding="ascii") as f:
            theirs = f.read().splitlines()
        with open(path, encoding="ascii") as f:
            ours = subprocess.run([tool, mode, version], stdin=f, check=True, capture_output=True,
                                  text=True).stdout.splitlines()
        if len(theirs) != len(lines) or len(ours) != len(lines):
            raise SystemExit(f"{target}: {len(lines)} cases, {len(theirs)} answers, {len(ours)} results")
        at = 0
        for title, strings in groups:
            rows = range(at, at + len(strings))
            bad = [k for k in rows if ours[k] != theirs[k]]
            if mode == "nfkc":
                counted = f"{sum(1 for k in rows if theirs[k] != lines[k])} changed by NFKC"
            else:
                counted = f"{sum(1 for k in rows if theirs[k] != '-')} bound"
            print(f"{target} {mode} {title}: {len(strings)} cases ({counted}), {len(bad)} differ")
            for k in bad[:5]:
                print(f"    [{lines[k]}]: tulo [{ours[k]}], CPython [{theirs[k]}]")
            same = same and not bad
            at += len(strings)
    return same


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("targets", nargs="*", default=TARGETS)
    parser.add_argument("--only", choices=["nfkc", "bind"])
    parser.add_argument("--random", type=int, default=200000)
    args = parser.parse_args()
    tool = os.path.join(args.build, "tools", "python_unicode", "identifiers")
    same = True
    with tempfile.TemporaryDirectory() as tmp:
        if args.only in (None, "nfkc"):
            same = check("nfkc", nfkc_cases(args.random), tool, args.targets, tmp) and same
        if args.only in (None, "bind"):
            same = check("bind", bind_cases(), tool, args.targets, tmp) and same
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
