"""Prints the Unicode data of the running CPython that NFKC needs, the normalisation the parser
applies to non-ASCII identifiers; run it inside each target interpreter (dump_all.sh does, and
commits the output as dumps/nfkc-3.1X.txt).

    dump_normalization.py

Output lines (code points in hex, ranges closed):
  version <python version> <unicode version>
  class <first> <last> <class>
      a range of code points with one nonzero canonical combining class
  decompose <code point> <code point>...
      the full compatibility decomposition (NFKD) of a code point that it changes, in canonical
      order; the Hangul syllables are left out: they decompose by the algorithm of the Unicode
      standard, which this script checks the interpreter follows
  compose <first> <second> <composite>
      a primary composite: a character whose canonical decomposition is the two code points and
      that canonical composition (NFC) writes for them; the Hangul syllables are left out, as
      they compose by the standard's algorithm (which later releases of a series also report
      as their decomposition)
"""
import sys
import unicodedata

S_BASE, L_BASE, V_BASE, T_BASE = 0xAC00, 0x1100, 0x1161, 0x11A7
L_COUNT, V_COUNT, T_COUNT = 19, 21, 28
S_COUNT = L_COUNT * V_COUNT * T_COUNT


def hangul_decomposition(cp):
    index = cp - S_BASE
    out = [L_BASE + index // (V_COUNT * T_COUNT), V_BASE + index % (V_COUNT * T_COUNT) // T_COUNT]
    if index % T_COUNT:
        out.append(T_BASE + index % T_COUNT)
    return out


def main():
    out = [f"version {sys.version.split()[0]} {unicodedata.unidata_version}"]
    runs = []
    for cp in range(0x110000):
        value = unicodedata.combining(chr(cp))
        if value and runs and runs[-1][1] == cp - 1 and runs[-1][2] == value:
            runs[-1][1] = cp
        elif value:
            runs.append([cp, cp, value])
    out += [f"class {first:X} {last:X} {value}" for first, last, value in runs]
    for cp in range(0x110000):
        c = chr(cp)
        decomposed = unicodedata.normalize("NFKD", c)
        if S_BASE <= cp < S_BASE + S_COUNT:
            assert [ord(d) for d in decomposed] == hangul_decomposition(cp), hex(cp)
            assert unicodedata.normalize("NFKC", decomposed) == c, hex(cp)
            continue
        if decomposed != c:
            out.append("decompose " + " ".join(f"{ord(d):X}" for d in [c] + list(decomposed)))
    for cp in range(0x110000):
        if S_BASE <= cp < S_BASE + S_COUNT:
            continue
        mapping = unicodedata.decomposition(chr(cp))
        if not mapping or mapping.startswith("<"):
            continue
        parts = [int(p, 16) for p in mapping.split()]
        if len(parts) == 2 and unicodedata.normalize("NFC", chr(parts[0]) + chr(parts[1])) == chr(cp):
            out.append(f"compose {parts[0]:X} {parts[1]:X} {cp:X}")
    sys.stdout.write("\n".join(out) + "\n")


main()
