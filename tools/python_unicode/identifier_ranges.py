"""Prints the identifier character classes of the running CPython as code point ranges.

Run inside each target interpreter (see gen_unicode_tables.sh). Output lines:
  start <first> <last>      code points that may start an identifier (XID_Start and '_')
  continue <first> <last>   code points that may continue one (XID_Continue)
Only non-ASCII code points are listed; ASCII is handled by the tokenizer itself.
"""
import sys
import unicodedata


def ranges(pred):
    out = []
    start = None
    for cp in range(0x80, 0x110000):
        ok = pred(cp)
        if ok and start is None:
            start = cp
        elif not ok and start is not None:
            out.append((start, cp - 1))
            start = None
    if start is not None:
        out.append((start, 0x10FFFF))
    return out


def is_start(cp):
    c = chr(cp)
    return c.isidentifier()


def is_continue(cp):
    c = chr(cp)
    return ("a" + c).isidentifier()


print("version", sys.version_info[0], sys.version_info[1], unicodedata.unidata_version)
for a, b in ranges(is_start):
    print("start", a, b)
for a, b in ranges(is_continue):
    print("continue", a, b)
