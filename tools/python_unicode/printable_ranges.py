"""Prints the non-ASCII code point ranges that str.isprintable() accepts in the running CPython.

Run inside each target interpreter (see gen_unicode_tables.sh). Output lines:
  printable <first> <last>
"""
import sys
import unicodedata

print("version", sys.version_info[0], sys.version_info[1], unicodedata.unidata_version)
start = None
for cp in range(0x80, 0x110000):
    ok = chr(cp).isprintable()
    if ok and start is None:
        start = cp
    elif not ok and start is not None:
        print("printable", start, cp - 1)
        start = None
if start is not None:
    print("printable", start, 0x10FFFF)
