#!/usr/bin/env python3
"""Compares tulo's `\\N{...}` look-up with what a real CPython's compiler accepts, name by name:

    python3 tools/python_unicode/check_names.py BUILD_DIR [VERSION[:KIND] ...]

e.g. `python3 tools/python_unicode/check_names.py build/release 3.12 3.13 3.14 3.15` (the
default). KIND (native, pyodide or debian) picks the interpreter as tools/target_python.sh does;
without it, the target's reference (the one whose names the committed dumps hold). The
interpreter compiles a string literal `"\\N{name}"` for every case:
  - every name and alias of the dumps of all targets, as written and in lower case;
  - every Hangul syllable's name, in capitals, in lower case and in mixed case, and broken
    ones (a jamo too many, a missing vowel, a stray letter);
  - for each family of names made of a prefix and the code point in hex, every code point of
    the ranges any target has and sixteen on each side of each range: the name in capitals,
    in lower case, with lower-case digits, with a lower-case prefix, with one leading zero more,
    and with one digit less;
  - the interpreter's own named sequences (which `\\N{...}` refuses), and names a space, an
    underscore, a letter or a digit away from real ones.
Prints a line per group of cases and exits with 1 on any difference.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TARGETS = ["3.12", "3.13", "3.14", "3.15"]
HANGUL = "HANGUL SYLLABLE "
LEADING = ["G", "GG", "N", "D", "DD", "R", "M", "B", "BB", "S", "SS", "", "J", "JJ", "C", "K", "T", "P", "H"]
VOWELS = ["A", "AE", "YA", "YAE", "EO", "E", "YEO", "YE", "O", "WA", "WAE", "OE", "YO", "U", "WEO", "WE", "WI",
          "YU", "EU", "YI", "I"]
TRAILING = ["", "G", "GG", "GS", "N", "NJ", "NH", "D", "L", "LG", "LM", "LB", "LS", "LT", "LP", "LH", "M", "B",
            "BS", "S", "SS", "NG", "J", "C", "K", "T", "P", "H"]


def answer(path, out_path):
    """Inside the interpreter: what `\\N{name}` gives for each line of the file, then for its
    named sequences; writes lines "RESULT NAME" to out_path (a pyodide build's standard output
    can lose its end in a pipe), RESULT the code point in hex or "-"."""
    import unicodedata

    def verdict(name):
        try:
            value = eval('"\\N{' + name + '}"')
        except SyntaxError:
            return "-"
        return f"{ord(value):X}" if len(value) == 1 else "?"

    if os.path.isdir("/host"):
        path, out_path = "/host" + path, "/host" + out_path
    out = []
    with open(path, encoding="ascii") as f:
        for line in f:
            name = line.rstrip("\n")
            out.append(f"{verdict(name)} {name}")
    for cp in range(0xF0000, 0xF1000):
        text = chr(cp).encode("ascii", "namereplace").decode("ascii")
        if text.startswith("\\N{") and len(unicodedata.lookup(text[3:-1])) > 1:
            for name in (text[3:-1], text[3:-1].lower()):
                out.append(f"{verdict(name)} {name}")
    with open(out_path, "w", encoding="ascii") as f:
        f.write("\n".join(out) + "\n")


def read_dumps():
    entries, families = set(), {}
    for target in TARGETS:
        with open(os.path.join(HERE, "dumps", f"names-{target}.txt"), encoding="utf-8") as f:
            for line in f:
                kind, _, rest = line.rstrip("\n").partition(" ")
                if kind in ("name", "alias"):
                    entries.add(rest.partition(" ")[2])
                elif kind == "family":
                    prefix, _, first, last = rest.rsplit(" ", 3)
                    families.setdefault(prefix, set()).add((int(first, 16), int(last, 16)))
    return sorted(entries), families


def cases():
    """Groups of names: [(title, [name, ...])]."""
    entries, families = read_dumps()
    groups = [("names and aliases", entries), ("names and aliases in lower case", [n.lower() for n in entries])]
    near = []
    for name in entries[::7]:
        near += [name + " ", " " + name, name.replace(" ", "  ", 1), name.replace(" ", "_", 1), name[:-1],
                 name + "A", name + "1", name.replace("-", " ", 1)]
    near += ["", " ", "-", "A", "HANGUL SYLLABLE", "HANGUL SYLLABLE ", "CJK UNIFIED IDEOGRAPH-",
             "CJK UNIFIED IDEOGRAPH", "TANGUT IDEOGRAPH-", "NULL\t"]
    groups.append(("near misses", near))
    hangul, hangul_other, broken = [], [], []
    for leading in LEADING:
        for vowel in VOWELS:
            for trailing in TRAILING:
                syllable = leading + vowel + trailing
                hangul.append(HANGUL + syllable)
                hangul_other += [(HANGUL + syllable).lower(), HANGUL + syllable.lower(),
                                 HANGUL.lower() + syllable, (HANGUL + syllable).title()]
            broken += [HANGUL + leading + "X" + vowel, HANGUL + leading + vowel + "GGG",
                       HANGUL + leading + vowel + vowel, HANGUL + leading + leading]
    groups += [("Hangul syllables", hangul), ("Hangul syllables in other cases", hangul_other),
               ("broken Hangul syllables", broken)]
    for prefix, ranges in sorted(families.items()):
        code_points = sorted({cp for first, last in ranges for cp in range(max(first - 16, 0), last + 17)})
        names = []
        for cp in code_points:
            digits = f"{cp:04X}"
            names += [prefix + digits, (prefix + digits).lower(), prefix + digits.lower(), prefix.lower() + digits,
                      prefix + "0" + digits, prefix + digits[1:]]
        groups.append((f"{prefix}XXXX, {len(code_points)} code points", names))
    return groups


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--answer":
        answer(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    tool = os.path.join(sys.argv[1], "tools", "python_unicode", "character_name")
    targets = sys.argv[2:] or TARGETS
    groups = cases()
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "cases")
        with open(path, "w", encoding="ascii", errors="backslashreplace") as f:
            for _, names in groups:
                for name in names:
                    f.write(name + "\n")
        for target in targets:
            version, _, kind = target.partition(":")
            env = dict(os.environ, **({"KIND": kind} if kind else {}))
            answers = os.path.join(tmp, "answers")
            subprocess.run([os.path.join(ROOT, "tools", "target_python.sh"), version, os.path.abspath(__file__),
                            "--answer", path, answers], check=True, env=env)
            with open(answers, encoding="ascii") as f:
                theirs = f.read().splitlines()
            names = [line.partition(" ")[2] for line in theirs]
            ours = subprocess.run([tool], input="\n".join(names) + "\n", check=True, capture_output=True,
                                  text=True).stdout.splitlines()
            column = TARGETS.index(version)
            at = 0
            sizes = [len(names) for _, names in groups]
            titles = [title for title, _ in groups]
            sizes.append(len(theirs) - sum(sizes))
            titles.append("named sequences")
            for title, size in zip(titles, sizes):
                bad = []
                accepted = 0
                for k in range(at, at + size):
                    result, _, name = theirs[k].partition(" ")
                    mine = ours[k].split(" ")[column]
                    accepted += result != "-"
                    if mine != result:
                        bad.append((name, mine, result))
                at += size
                print(f"{target} {title}: {size} names ({accepted} accepted), {len(bad)} differ")
                for name, mine, result in bad[:5]:
                    print(f"    {name!r}: tulo {mine}, CPython {result}")
                failed = failed or bool(bad)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
