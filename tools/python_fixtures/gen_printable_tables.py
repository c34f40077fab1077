# Prints, for the running CPython, the ranges of code points from U+0080 up that `repr(str)`
# leaves as they are (its Unicode database's printable characters), as a C++ array body.
# Usage: gen_printable_tables.py OUT
import os, sys, unicodedata

def host(path):
    return "/host" + path if os.path.isdir("/host") and os.path.isabs(path) else path

ranges = []
start = None
for cp in range(0x80, 0x110001):
    printable = cp < 0x110000 and repr(chr(cp)) == "'" + chr(cp) + "'"
    if printable and start is None:
        start = cp
    elif not printable and start is not None:
        ranges.append((start, cp))
        start = None
with open(host(sys.argv[1]), "w") as out:
    out.write(f"// Unicode {unicodedata.unidata_version} (CPython {sys.version.split()[0]}): "
              f"{len(ranges)} ranges\n")
    for i in range(0, len(ranges), 4):
        out.write(" ".join(f"{{0x{a:x}, 0x{b:x}}}," for a, b in ranges[i:i + 4]) + "\n")
