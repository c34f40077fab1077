"""Prints the name aliases that `\\N{...}` accepts in the running CPython.

  python name_aliases.py CANDIDATES

CANDIDATES holds lines "HEX NAME" (any list of character names, e.g. from a Unicode name
table); each one that the interpreter's unicodedata.lookup() resolves, but that is not the
character's own name, is an alias: printed as "alias HEX NAME".
"""
import sys
import unicodedata

print("version", sys.version_info[0], sys.version_info[1], unicodedata.unidata_version)
seen = set()
for line in open(sys.argv[1], encoding="utf-8"):
    hexcp, _, name = line.rstrip("\n").partition(" ")
    if not name or name in seen:
        continue
    seen.add(name)
    try:
        c = unicodedata.lookup(name)
    except KeyError:
        continue
    if len(c) != 1:
        continue  # a named sequence: not accepted by \N{...}
    if unicodedata.name(c, None) == name:
        continue
    try:
        eval('"\\N{' + name + '}"')
    except SyntaxError:
        continue
    print("alias", f"{ord(c):X}", name)
