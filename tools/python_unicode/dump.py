"""Prints the Unicode data of the running CPython that the compiler needs; run it inside each
target interpreter (dump_all.sh does, and commits the output as dumps/3.1X.txt).

    dump.py

Output lines (code points in hex, ranges closed, only code points from U+0080 up: the
tokenizer and repr() handle ASCII themselves):
  version <python version> <unicode version>
  start <first> <last>       code points that may start an identifier (XID_Start)
  continue <first> <last>    code points that may continue one (XID_Continue)
  printable <first> <last>   code points that repr() of a str leaves unescaped
(The names `\\N{...}` accepts are dump_names.py's.)
"""
import sys
import unicodedata


def ranges(pred):
    out = []
    start = None
    for cp in range(0x80, 0x110000):
        ok = pred(chr(cp))
        if ok and start is None:
            start = cp
        elif not ok and start is not None:
            out.append((start, cp - 1))
            start = None
    if start is not None:
        out.append((start, 0x10FFFF))
    return out


def main():
    out = [f"version {sys.version.split()[0]} {unicodedata.unidata_version}"]
    for kind, pred in [("start", str.isidentifier), ("continue", lambda c: ("a" + c).isidentifier()),
                       ("printable", lambda c: repr(c) == "'" + c + "'")]:
        out += [f"{kind} {a:X} {b:X}" for a, b in ranges(pred)]
    sys.stdout.write("\n".join(out) + "\n")


main()
