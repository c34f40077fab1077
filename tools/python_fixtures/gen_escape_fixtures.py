# repr() of a set of str and bytes values for the running CPython.
# Usage: gen_escape_fixtures.py OUT
# Output lines: "s CP CP ...\tREPR" (code points in hex, lone surrogates included) or
# "b BYTE BYTE ...\tREPR" (bytes in hex).
import os, sys

def host(path):
    return "/host" + path if os.path.isdir("/host") and os.path.isabs(path) else path

singles = [
    0x00, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x1b, 0x1f, 0x20, 0x22, 0x27, 0x5c, 0x7e,
    0x7f, 0x80, 0x85, 0x9f, 0xa0, 0xad, 0xe9, 0xff, 0x100, 0x378, 0x600, 0x1680, 0x180e,
    0x200b, 0x200d, 0x2028, 0x2029, 0x202f, 0x2060, 0x3000, 0xd800, 0xdbff, 0xdc00, 0xdfff,
    0xe000, 0xf8ff, 0xfeff, 0xfffd, 0xfffe, 0xffff, 0x10000, 0x1f600, 0xe0001, 0xe0100,
    0xf0000, 0x10fffd, 0x10ffff,
    # Assigned in Unicode 15.1, 16.0 and 17.0 (printable from the target that knows them).
    0x2ffc, 0x31ef, 0x2ebf0, 0x2ee5d, 0x2ee5e, 0x897, 0x1c89, 0x10d40, 0x1cc00, 0x88f, 0x20c1,
    0xa7ce, 0xfbc3,
]
strings = [[cp] for cp in singles] + [
    [], list(map(ord, "it's")), list(map(ord, 'say "hi"')), list(map(ord, "'\"")),
    list(map(ord, "a\\b")), [0xd83d, 0xde00], [0x61, 0xd800, 0x62], list(map(ord, "tab\there")),
    [0xe9, 0x27, 0x2028, 0x22, 0x1f600],
]
byte_values = [
    b"", b"abc", b"it's", b'say "hi"', b"'\"", b"\\", b"\x00\x09\x0a\x0d\x1f\x20\x7e\x7f\x80\xff",
]
with open(host(sys.argv[1]), "w", encoding="utf-8") as out:
    for cps in strings:
        text = "".join(map(chr, cps))
        out.write("s " + " ".join(f"{cp:x}" for cp in cps) + "\t" + repr(text) + "\n")
    for value in byte_values:
        out.write("b " + " ".join(f"{b:x}" for b in value) + "\t" + repr(value) + "\n")
