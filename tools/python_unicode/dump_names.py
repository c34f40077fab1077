"""Prints the character names that `\\N{...}` accepts in the running CPython; run it inside each
target interpreter (dump_all.sh does, and commits the output as dumps/names-3.1X.txt).

Output lines (code points in hex, ranges closed):
  version <python version> <unicode version>
  hangul <rule> <first> <last>
      the Hangul syllables, named "HANGUL SYLLABLE " and their jamo
  family <prefix> <rule> <first> <last>
      a range of code points named <prefix> and the code point in hex (at least four digits):
      a line per range, for every prefix of FAMILIES whose names `\\N{...}` accepts (asked
      of every code point, so a range the interpreter accepts but unicodedata.name() does not
      give, as 3.13's Tangut ideographs, is found too)
  name <code point> <name>
      every other name unicodedata.name() gives
  alias <code point> <name>
      a name alias: the interpreter keeps them as the names of code points from U+F0000 up,
      which the "namereplace" error handler shows (the named sequences that follow them are
      not characters, and `\\N{...}` refuses them)
<rule> is "folded" where `\\N{...}` accepts the name in lower case (and, for a family, the
hex digits too), "exact" where it takes only capital letters.
"""
import re
import sys
import unicodedata

FAMILIES = ["CJK UNIFIED IDEOGRAPH-", "CJK COMPATIBILITY IDEOGRAPH-", "TANGUT IDEOGRAPH-",
            "KHITAN SMALL SCRIPT CHARACTER-", "NUSHU CHARACTER-", "EGYPTIAN HIEROGLYPH-"]
HANGUL = "HANGUL SYLLABLE "


def accepted(name):
    """The code point `\\N{name}` in a string literal gives, or None."""
    try:
        value = eval('"\\N{' + name + '}"')
    except SyntaxError:
        return None
    assert len(value) == 1, name
    return ord(value)


def ranges(code_points):
    out = []
    for cp in code_points:
        if out and out[-1][1] == cp - 1:
            out[-1][1] = cp
        else:
            out.append([cp, cp])
    return out


def rule(name, cp):
    """folded or exact, from the name in lower case."""
    lower = accepted(name.lower())
    assert lower in (cp, None), name
    return "folded" if lower == cp else "exact"


def main():
    out = [f"version {sys.version.split()[0]} {unicodedata.unidata_version}"]
    names = []
    hangul = []
    for cp in range(0x110000):
        name = unicodedata.name(chr(cp), None)
        if name is None:
            continue
        if name.startswith(HANGUL):
            hangul.append(cp)
            continue
        m = re.fullmatch(r"(.*-)([0-9A-F]{4,6})", name)
        if m and int(m.group(2), 16) == cp:
            if m.group(1) not in FAMILIES:
                raise SystemExit(f"a family of names not in FAMILIES: {m.group(1)}")
            continue
        names.append((cp, name))
    for first, last in ranges(hangul):
        out.append(f"hangul {rule(unicodedata.name(chr(first)), first)} {first:X} {last:X}")
    for prefix in FAMILIES:
        found = []
        for cp in range(0x110000):
            try:
                unicodedata.lookup(f"{prefix}{cp:04X}")
            except KeyError:
                continue
            found.append(cp)
        for first, last in ranges(found):
            out.append(f"family {prefix} {rule(f'{prefix}{first:04X}', first)} {first:X} {last:X}")
    for cp, name in names:
        assert accepted(name) == cp, name
        out.append(f"name {cp:X} {name}")
    for cp in range(0xF0000, 0xF0200):
        text = chr(cp).encode("ascii", "namereplace").decode("ascii")
        if not text.startswith("\\N{"):
            continue
        name = text[3:-1]
        target = unicodedata.lookup(name)
        if len(target) != 1:
            continue
        assert accepted(name) == ord(target), name
        out.append(f"alias {ord(target):X} {name}")
    sys.stdout.write("\n".join(out) + "\n")


main()
