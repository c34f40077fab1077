"""Prints the Unicode data of the running CPython that the compiler needs; run it inside each
target interpreter (dump_all.sh does, and commits the output as dumps/3.1X.txt).

    dump.py CANDIDATES

Output lines (code points in hex, ranges closed, only code points from U+0080 up: the
tokenizer and repr() handle ASCII themselves):
  version <python version> <unicode version>
  start <first> <last>       code points that may start an identifier (XID_Start)
  continue <first> <last>    code points that may continue one (XID_Continue)
  printable <first> <last>   code points that repr() of a str leaves unescaped
  alias <code point> <name>  a name alias that \\N{...} accepts
CANDIDATES holds lines "HEX NAME" (any list of character names, e.g. a Unicode name table):
each one that unicodedata.lookup() resolves, but that is not the character's own name, is
an alias. In a pyodide build the host file system is mounted at /host.
"""
import os
import sys
import unicodedata


def host(path):
    return "/host" + path if os.path.isdir("/host") and os.path.isabs(path) else path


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


def aliases(candidates):
    seen = set()
    found = []
    for line in open(host(candidates), encoding="utf-8"):
        _, _, name = line.rstrip("\n").partition(" ")
        if not name or name in seen:
            continue
        seen.add(name)
        try:
            c = unicodedata.lookup(name)
        except KeyError:
            continue
        if len(c) != 1 or unicodedata.name(c, None) == name:
            continue  # a named sequence (not accepted by \N{...}), or the character's own name
        try:
            eval('"\\N{' + name + '}"')
        except SyntaxError:
            continue
        found.append((name, ord(c)))
    return sorted(found)


def main():
    out = [f"version {sys.version.split()[0]} {unicodedata.unidata_version}"]
    for kind, pred in [("start", str.isidentifier), ("continue", lambda c: ("a" + c).isidentifier()),
                       ("printable", lambda c: repr(c) == "'" + c + "'")]:
        out += [f"{kind} {a:X} {b:X}" for a, b in ranges(pred)]
    out += [f"alias {cp:X} {name}" for name, cp in aliases(sys.argv[1])]
    sys.stdout.write("\n".join(out) + "\n")


main()
