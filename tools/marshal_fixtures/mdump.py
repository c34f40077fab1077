"""Prints a marshal stream (or the stream of a .pyc) as an indented list of objects with
their type codes, reference flags and reference indices; for reading differences.

    python3 mdump.py FILE [--pyc] | python3 mdump.py --hex HEX
"""
import struct
import sys


class Reader:
    def __init__(self, data, out):
        self.d, self.i, self.refs, self.out = data, 0, 0, out

    def u8(self):
        v = self.d[self.i]; self.i += 1; return v

    def i32(self):
        v = struct.unpack_from("<i", self.d, self.i)[0]; self.i += 4; return v

    def take(self, n):
        v = self.d[self.i:self.i + n]; self.i += n; return v

    def obj(self, depth, label=""):
        at = self.i
        code = self.u8()
        flag = code & 0x80
        t = chr(code & 0x7F)
        ref = ""
        if flag:
            ref = f" ref#{self.refs}"
            self.refs += 1
        pad = "  " * depth
        head = f"{at:6d} {pad}{label}{t}{'*' if flag else ' '}{ref}"
        if t in "NTF.":
            self.out.append(f"{head}")
        elif t == "i":
            self.out.append(f"{head} {self.i32()}")
        elif t == "l":
            n = self.i32()
            digits = [struct.unpack_from('<H', self.take(2))[0] for _ in range(abs(n))]
            self.out.append(f"{head} n={n} {digits}")
        elif t == "g":
            self.out.append(f"{head} {struct.unpack('<d', self.take(8))[0]!r}")
        elif t == "y":
            self.out.append(f"{head} {struct.unpack('<dd', self.take(16))!r}")
        elif t in "zZ":
            self.out.append(f"{head} {self.take(self.u8())!r}")
        elif t in "aAuts":
            n = struct.unpack_from("<I", self.d, self.i)[0]; self.i += 4
            self.out.append(f"{head} {self.take(n)!r}")
        elif t == "r":
            self.out.append(f"{head} -> #{struct.unpack_from('<I', self.take(4))[0]}")
        elif t in ")(<>[":
            n = self.u8() if t == ")" else struct.unpack_from("<I", self.take(4))[0]
            self.out.append(f"{head} len={n}")
            for k in range(n):
                self.obj(depth + 1)
        elif t == ":":
            self.out.append(f"{head}")
            for k in range(3):
                self.obj(depth + 1)
        elif t == "c":
            ints = struct.unpack_from("<5i", self.take(20))
            self.out.append(f"{head} args={ints}")
            for name in ("code", "consts", "names", "localsplusnames", "localspluskinds",
                         "filename", "name", "qualname"):
                self.obj(depth + 1, name + ": ")
            self.out.append(f"{self.i:6d} {pad}  firstlineno: {self.i32()}")
            for name in ("linetable", "exceptiontable"):
                self.obj(depth + 1, name + ": ")
        else:
            raise ValueError(f"unknown type {t!r} at {at}")


def main():
    args = sys.argv[1:]
    if args[0] == "--hex":
        data = bytes.fromhex(args[1])
    else:
        data = open(args[0], "rb").read()
        if "--pyc" in args:
            data = data[16:]
    out = []
    Reader(data, out).obj(0)
    print("\n".join(out))


if __name__ == "__main__":
    main()
