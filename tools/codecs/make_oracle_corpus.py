#!/usr/bin/env python3
"""Writes a directory of sources that exercise the single-byte source codecs, to compile with
tulo and compare with CPython through the oracle's `tree`:

    python3 tools/codecs/make_oracle_corpus.py DIR [VERSION]
    build/<you>/tulo compile -q --python-version VERSION DIR
    ORACLE_SOURCE=both ../shared/oracle/oracle VERSION tree DIR

One file per codec of dumps/single_byte_VERSION.txt (default 3.14), declared by its first
lower-case alias (or its module name): every byte that the codec defines in a string and a
comment, an identifier made of its letters, and the string constants whose interning the
codec's loading changes (its module name, the tables it builds). Then alias spellings of
cp1252 and sources with undefined bytes, which CPython refuses and tulo must too.
"""
import os
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))


def read(version):
    codecs, current = [], None
    with open(os.path.join(HERE, "dumps", f"single_byte_{version}.txt")) as f:
        for line in f:
            words = line.split()
            if words[0] == "single_byte":
                current = (words[1], words[2:], [])
                codecs.append(current)
            elif words[0] != "version":
                current[2].extend(int(w, 16) for w in words)
    return codecs


def source_for(module, aliases, table):
    declared = next((a for a in aliases if a == a.lower()), module)
    defined, letters = [], []
    for b in range(0x80, 0x100):
        c = table[b - 0x80]
        if c == 0 or chr(c) in "'\\":  # mac_arabic and mac_farsi map high bytes to ASCII punctuation
            continue
        defined.append(b)
        ch = chr(c)
        if ("a" + ch).isidentifier() and unicodedata.normalize("NFKC", ch) == ch and len(letters) < 6:
            letters.append(b)
    ident = b"v_" + bytes(letters)
    return (b"# -*- coding: " + declared.encode() + b" -*-\n"
            + b"s = '" + bytes(defined) + b"'\n"
            + b"# comment " + bytes(defined[:20]) + b"\n"
            + ident + b" = ('" + module.encode() + b"', 'decoding_table', 'encoding_table', 'encoding_map', "
            + b"'decoding_map', 'make_identity_dict', '" + declared.encode() + b"')\n"
            + b"def f(" + ident + b"):\n    return " + ident + b", s, '" + bytes(letters) + b"'\n"
            + b"class C:\n    name = '" + module.encode() + b"'\n"
            + b"    def decode(self, input, errors='strict'):\n        return input\n")


EXTRA = {
    "alias_windows_1252.py": b"# vim: set fileencoding=Windows-1252 :\nx = '\x80\xe9'\ny = 'windows_1252'\n\xe9l\xe8ve = 1\n",
    "alias_1252.py": b"#!/usr/bin/env python\n# coding=1252\nx = '\x9c'\nz = ('cp1252', '1252', 'decoding_table')\n",
    "alias_dotted.py": b"# coding: windows.1252\nx = '\x80'\nw = 'windows.1252'\nv = 'windows_1252'\n",
    "bad_cp1252.py": b"# coding: cp1252\nx = '\x81'\n",
    "bad_cp1252_comment.py": b"# coding: cp1252\n# \x8d\nx = 1\n",
    "bad_iso8859_6.py": b"# coding: arabic\nx = '\xa1'\n",
}


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    out = sys.argv[1]
    version = sys.argv[2] if len(sys.argv) == 3 else "3.14"
    os.makedirs(out, exist_ok=True)
    for module, aliases, table in read(version):
        with open(os.path.join(out, f"sb_{module}.py"), "wb") as f:
            f.write(source_for(module, aliases, table))
    for name, data in EXTRA.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


main()
