#!/usr/bin/env python3
"""Writes tests/data/python/identifiers.txt: non-ASCII identifiers and the name CPython binds
for each on every target, from the target's reference interpreter (tools/target_python.sh's:
pyodide's 3.12.7 and 3.15.0rc1, Debian's 3.13.15 and 3.14.8; a release series keeps its Unicode
version):

    python3 tools/python_unicode/gen_identifier_fixtures.py            # the fixture
    python3 tools/python_unicode/gen_identifier_fixtures.py --modules DIR

The identifiers: every code point whose NFKC form differs from it on some target (written as
the identifier itself where some target lets it start one, else after "_"), and IDENTIFIERS
below. Each row:
    IDENTIFIER NAME-3.12 NAME-3.13 NAME-3.14 NAME-3.15
code points in hex joined by ".", NAME the one name that the module "IDENTIFIER = 0" binds on
the target (its code object's co_names) or "-" where the target refuses the module (SyntaxError,
ValueError). tests/python/unicode_test.cpp reads it.

--modules DIR writes, for the end-to-end judge (tools/e2e/tree.sh V DIR/V), into DIR/3.1X/ the
modules of every identifier character of the target (from dumps/3.1X.txt): each code point that
may start an identifier alone, each that may continue one after "_", 2000 assignments a module;
and a module of its own for each identifier the target refuses: the identifiers above that the
fixture's target refuses, and every code point of a later target's identifier classes alone and
after "_".
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TARGETS = ["3.12", "3.13", "3.14", "3.15"]
OUT = os.path.join(ROOT, "tests", "data", "python", "identifiers.txt")

# Identifiers of several characters: (text, what it shows).
IDENTIFIERS = [
    ("cafe\u0301", "a mark composes with the letter before it"),
    ("e\u0301\u0323", "marks reorder by class, then the lower one composes"),
    ("o\u0323\u031b", "marks reorder, then both compose: U+1EE3"),
    ("o\u031b\u0323", "the same, already in order"),
    ("q\u0307\u0323", "marks reorder, nothing composes"),
    ("\u1e9b\u0323", "compatibility decomposition, reordering and composition: U+1E69"),
    ("A\u030a\u0301", "a composite composes again: U+01FA"),
    ("\uff21\u030a", "a fullwidth letter decomposes to ASCII, which composes with the mark"),
    ("\u212b", "a singleton decomposition: U+00C5"),
    ("\u03b1\u0345\u0301", "Greek: marks reorder and compose: U+1FB4"),
    ("\u0958", "a composition exclusion decomposes and stays decomposed"),
    ("\u0915\u093c", "the decomposed form of an exclusion stays"),
    ("_\u0301", "a mark after a character it does not compose with"),
    ("a" + "\u0316\u0301" * 20, "a long run of marks of two classes"),
    ("a" + "".join(chr(0x300 + (i * 7) % 0x70) for i in range(60)), "a long run of marks of many classes"),
    ("\u1100\u1161\u11a8", "conjoining jamo compose into a syllable"),
    ("\uac00\u11a8", "a syllable and a trailing jamo compose"),
    ("\u1100\u1161\u0300\u11a8", "a mark between a syllable and a trailing jamo blocks them"),
    ("\u3131\u314f", "compatibility jamo decompose to conjoining jamo, which compose"),
    ("\uffa1\uffc2", "halfwidth jamo decompose and compose"),
    ("\u00b5\u017f\u2160", "micro sign, long s, Roman numeral one"),
    ("x\uff10\u2167", "a fullwidth digit and a Roman numeral continue a name"),
    ("\ufb01nally", "a ligature: the name has a keyword's text"),
    ("\U0001d41d\U0001d41e\U0001d41f", "mathematical letters: the name has a keyword's text"),
    ("\U0001d40done", "the name None: bound by 3.12, a ValueError from 3.13"),
    ("\U0001d413rue", "the name True"),
    ("\uff26alse", "the name False"),
    ("\U0001d40dones", "a longer name that begins as None"),
    ("a\U0001ccf5\U0001ccf9", "outlined digits (Unicode 16): 5 and 9"),
    ("\ua7f1\ua7f1", "U+A7F1 (Unicode 17): S"),
    ("\U000105d2\u0307", "a composite of Unicode 16 (Todhri): U+105C9"),
    ("\U00016d63\U00016d67", "a composite of Unicode 16 (Kirat Rai): U+16D69"),
    ("_\U00011382\U000113c9", "a composite of Unicode 16 (Tulu-Tigalari): U+11383"),
    ("x\u2080", "a subscript digit is no identifier character"),
    ("\ufdfa", "a ligature whose NFKC holds spaces is no identifier character"),
    ("\u00aa\u00ba", "ordinal indicators"),
    ("_\u0e33\u0eb3", "Thai and Lao AM decompose into a mark and a vowel"),
    ("\u0f40\u0f71\u0f72", "Tibetan: two marks that a composition exclusion decomposes into stay apart"),
    ("\u0f40\u0f73", "Tibetan: the exclusion decomposes into two marks"),
]


def hex_text(text):
    return ".".join(f"{ord(c):X}" for c in text)


def inside(mode, path, out_path):
    """Inside the interpreter. `candidates`: for every code point whose NFKC form differs, its
    hex, whether it may start an identifier, whether it may continue one. For each line of the
    file (code points in hex), the same way: `bind` the name "IDENTIFIER = 0" binds, or "-";
    `nfkc` the NFKC form (check_identifiers.py asks these two)."""
    import unicodedata
    import warnings

    warnings.simplefilter("ignore")
    if os.path.isdir("/host"):
        path, out_path = "/host" + path, "/host" + out_path
    out = []
    if mode == "candidates":
        for cp in range(0x80, 0x110000):
            c = chr(cp)
            if not 0xD800 <= cp < 0xE000 and unicodedata.normalize("NFKC", c) != c:
                out.append(f"{cp:X} {int(c.isidentifier())} {int(('a' + c).isidentifier())}")
    elif mode == "nfkc":
        with open(path, encoding="ascii") as f:
            for line in f:
                text = "".join(chr(int(x, 16)) for x in line.split())
                out.append(" ".join(f"{ord(c):X}" for c in unicodedata.normalize("NFKC", text)))
    else:
        with open(path, encoding="ascii") as f:
            for line in f:
                text = "".join(chr(int(x, 16)) for x in line.split())
                try:
                    names = compile(text + " = 0\n", "m", "exec").co_names
                except (SyntaxError, ValueError):
                    out.append("-")
                    continue
                out.append(" ".join(f"{ord(c):X}" for c in names[0]))
    with open(out_path, "w", encoding="ascii") as f:
        f.write("\n".join(out) + "\n")


def run_inside(version, mode, lines, tmp):
    path = os.path.join(tmp, f"in-{version}")
    out_path = os.path.join(tmp, f"out-{version}")
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    subprocess.run([os.path.join(ROOT, "tools", "target_python.sh"), version, os.path.abspath(__file__),
                    "--inside", mode, path, out_path], check=True)
    with open(out_path, encoding="ascii") as f:
        return f.read().splitlines()


def fixture_identifiers(tmp):
    """[text]: the identifiers of the fixture, in its order."""
    starts, candidates = set(), set()
    for version in TARGETS:
        for line in run_inside(version, "candidates", [], tmp):
            cp, start, _ = line.split()
            candidates.add(int(cp, 16))
            if start == "1":
                starts.add(int(cp, 16))
    return [chr(cp) if cp in starts else "_" + chr(cp) for cp in sorted(candidates)] + [t for t, _ in IDENTIFIERS]


def write_fixture():
    with tempfile.TemporaryDirectory() as tmp:
        texts = fixture_identifiers(tmp)
        lines = [" ".join(f"{ord(c):X}" for c in t) for t in texts]
        names = {version: run_inside(version, "bind", lines, tmp) for version in TARGETS}
    notes = {t: note for t, note in IDENTIFIERS}
    out = [
        "# Generated by `python3 tools/python_unicode/gen_identifier_fixtures.py`; do not edit.",
        "# Non-ASCII identifiers and the name the module \"IDENTIFIER = 0\" binds on 3.12, 3.13, 3.14 and",
        "# 3.15 (pyodide's 3.12.7, Debian's 3.13.15 and 3.14.8, pyodide's 3.15.0rc1), \"-\" where the",
        "# target refuses it; code points in hex joined by \".\". First every code point that NFKC",
        "# changes (alone where a target lets it start an identifier, else after \"_\"), then",
        "# identifiers of several characters.",
    ]
    for k, text in enumerate(texts):
        if text in notes:
            out.append(f"# {notes[text]}")
        row = [hex_text(text)]
        for version in TARGETS:
            name = names[version][k]
            row.append("-" if name == "-" else name.replace(" ", "."))
        out.append(" ".join(row))
    with open(OUT, "w", encoding="ascii") as f:
        f.write("\n".join(out) + "\n")
    print(f"wrote {OUT}: {len(texts)} identifiers")


def read_classes(version):
    classes = {"start": [], "continue": []}
    with open(os.path.join(HERE, "dumps", f"{version}.txt"), encoding="ascii") as f:
        for line in f:
            kind, *fields = line.split()
            if kind in classes:
                classes[kind].append((int(fields[0], 16), int(fields[1], 16)))
    return {kind: {cp for a, b in ranges for cp in range(a, b + 1)} for kind, ranges in classes.items()}


def write_modules(root):
    classes = {version: read_classes(version) for version in TARGETS}
    refused_fixture = {}
    with open(OUT, encoding="ascii") as f:
        for line in f:
            if line.startswith("#"):
                continue
            fields = line.split()
            text = "".join(chr(int(x, 16)) for x in fields[0].split("."))
            for version, name in zip(TARGETS, fields[1:]):
                if name == "-":
                    refused_fixture.setdefault(version, []).append(text)
    for index, version in enumerate(TARGETS):
        directory = os.path.join(root, version)
        os.makedirs(os.path.join(directory, "refused"), exist_ok=True)
        own = classes[version]
        lines = [f"{chr(cp)} = 0" for cp in sorted(own["start"])]
        lines += [f"_{chr(cp)} = 0" for cp in sorted(own["continue"])]
        for k in range(0, len(lines), 2000):
            with open(os.path.join(directory, f"identifiers_{k // 2000:03d}.py"), "w", encoding="utf-8") as f:
                f.write("\n".join(lines[k:k + 2000]) + "\n")
        refused = list(refused_fixture.get(version, []))
        later_start, later_continue = set(), set()
        for other in TARGETS[index + 1:]:
            later_start |= classes[other]["start"] - own["start"]
            later_continue |= classes[other]["continue"] - own["continue"]
        refused += [chr(cp) for cp in sorted(later_start)] + ["_" + chr(cp) for cp in sorted(later_continue)]
        for k, text in enumerate(refused):
            with open(os.path.join(directory, "refused", f"refused_{k:05d}.py"), "w", encoding="utf-8") as f:
                f.write(f"{text} = 0\n")
        print(f"{directory}: {len(lines)} identifiers in {(len(lines) + 1999) // 2000} modules, "
              f"{len(refused)} refused modules")


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--inside":
        inside(sys.argv[2], sys.argv[3], sys.argv[4])
    elif len(sys.argv) == 3 and sys.argv[1] == "--modules":
        write_modules(sys.argv[2])
    elif len(sys.argv) == 1:
        write_fixture()
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
