#!/usr/bin/env python3
"""Dumps the multi-byte source codecs (Japanese, Korean, Chinese: the `_codecs_*` modules)
from a real CPython, the input of generate.py. Run it in the interpreters of the targets:

    KIND=debian tools/target_python.sh 3.15 tools/codecs/dump_multibyte.py tables > tools/codecs/dumps/multibyte_tables.txt
    KIND=native tools/target_python.sh 3.12 tools/codecs/dump_multibyte.py names > tools/codecs/dumps/multibyte_3.12.txt
    KIND=debian tools/target_python.sh 3.13 tools/codecs/dump_multibyte.py names > tools/codecs/dumps/multibyte_3.13.txt
    (3.14 and 3.15 alike)

`names` prints "version X.Y.Z", a line "codec MODULE ALIAS..." per multi-byte codec (the
keys of `encodings.aliases` that lead to it) and "tables SHA256", the digest of what `tables`
prints in that interpreter below its version line: generate.py refuses a target whose
interpreter decodes any sequence differently from the committed tables.

`tables` describes every decoder as the interpreter runs it, found by decoding byte strings
(`bytes.decode(codec)`, strict), in lines of words:

  codec MODULE KIND          KIND: table (a decoder reading one character at a time through
                             the byte tree below), iso2022 or hz (stateful: shifts and
                             escape sequences, whose logic the C++ decoder holds)
  node PREFIX                a node of the byte tree of the last codec (or charset): the
                             bytes that may follow PREFIX (hex, "-" for the root), then
                             entries BYTE:VALUES, where VALUES are the characters of the
                             consecutive bytes from BYTE on, in hex: "-" for a byte that
                             ends no sequence, "C+N" for N characters counting up from C,
                             "C,D" for a byte that gives two characters, ">" for a byte
                             that continues a sequence (a node of its own follows),
                             "*4" a gb18030 four-byte sequence, "*8" a KS X 1001 make-up
                             sequence; bytes not listed end no sequence
  same PREFIX CODEC PREFIX2 SHIFT
                             a node whose entries are those of node PREFIX2 of CODEC (a
                             codec or charset written earlier), with SHIFT (hex, signed)
                             added to each byte
  charset NAME WIDTH         the byte tree of a character set of the ISO-2022 codecs
                             (WIDTH 1 or 2 bytes, 7-bit) or of HZ's GB mode
  designate CODEC ESCAPE G CHARSET
                             an escape sequence (hex, after ESC) that CODEC accepts, the
                             graphic set G it sets and the charset (ascii for ASCII)
  flags CODEC FLAG...        no_shift: SO and SI are plain characters; g2: ESC N takes a
                             character from G2; jisx0208_ext: ESC & @ ESC $ B designates
                             JIS X 0208
  single_shift CODEC CHARSET BYTE:VALUES
                             the characters ESC N gives for G2 = CHARSET
  makeup euc_kr initial|medial|final BYTE:VALUES
                             the jamo indices of A4 D4 A4 x A4 y A4 z (KS X 1001 annex 3)
  four gb18030 INDEX COUNT CODE
                             four-byte sequences numbered from 81 30 81 30 on: COUNT
                             sequences from INDEX decode to COUNT characters from CODE

Before printing, the script checks the properties the C++ decoders rely on that the tree
alone does not show: a sequence decodes alike wherever it stands, ASCII bytes that a tree
does not list decode to themselves, the makeup and four-byte rules hold for every byte
listed, and the escape-sequence, shift and newline rules of the ISO-2022 and HZ decoders
(tools/codecs/check_multibyte.py compares the C++ decoders with the interpreter's on every
short sequence and on random text).
"""
import encodings.aliases
import hashlib
import sys

TABLE_CODECS = ["shift_jis", "cp932", "euc_jp", "euc_jis_2004", "euc_jisx0213", "shift_jis_2004",
                "shift_jisx0213", "euc_kr", "cp949", "johab", "gb2312", "gbk", "gb18030", "big5",
                "big5hkscs", "cp950"]
ISO2022_CODECS = ["iso2022_jp", "iso2022_jp_1", "iso2022_jp_2", "iso2022_jp_2004", "iso2022_jp_3",
                  "iso2022_jp_ext", "iso2022_kr"]
CODECS = TABLE_CODECS + ISO2022_CODECS + ["hz"]

ESC = 0x1B
OK, TOOFEW, ILLEGAL = "ok", "toofew", "illegal"
# Node values other than characters.
CHILD, FOUR, MAKEUP = ("child",), ("four",), ("makeup",)
MARKS = {CHILD: ">", FOUR: "*4", MAKEUP: "*8"}


def dec(data, codec):
    """(OK, text) or (TOOFEW|ILLEGAL, (start, end)) or ("exception", name)."""
    try:
        return OK, data.decode(codec)
    except UnicodeDecodeError as e:
        kind = TOOFEW if e.reason.startswith("incomplete") else ILLEGAL
        return kind, (e.start, e.end)
    except Exception as e:  # RuntimeError("internal codec error")
        return "exception", type(e).__name__


def text_of(data, codec):
    kind, value = dec(data, codec)
    return value if kind == OK else None


def hexs(b):
    return b.hex().upper() if b else "-"


# --- byte trees -----------------------------------------------------------------------------

def explore(decode, prefix, special, first=0, last=255):
    """{byte: value} for the bytes after prefix: a str of one or two characters, ">" (a longer
    sequence), or a special marker."""
    node = {}
    for b in range(first, last + 1):
        seq = prefix + bytes([b])
        mark = special(seq)
        if mark:
            node[b] = mark
            continue
        kind, value = decode(seq)
        if kind == OK:
            assert 1 <= len(value) <= 2, (seq, value)
            assert all(not 0xD800 <= ord(c) <= 0xDFFF and c != "\0" for c in value) or seq == b"\0", seq
            node[b] = value
        elif kind == TOOFEW:
            node[b] = CHILD
    return node


def tree(decode, special, first=0, last=255, child_range=(0, 255)):
    """{prefix: node} of the whole tree. A prefix whose continuations are all refused is
    dropped (the decoder asks for more bytes before it looks at the lead)."""
    nodes = {}

    def walk(prefix, lo, hi):
        node = explore(decode, prefix, special, lo, hi)
        for b, v in list(node.items()):
            if v is CHILD and not walk(prefix + bytes([b]), *child_range):
                del node[b]
        if node or not prefix:
            nodes[prefix] = node
        return bool(node)

    walk(b"", first, last)
    return nodes


def value_word(v):
    if v in MARKS:
        return MARKS[v]
    return ",".join(f"{ord(c):X}" for c in v)


class Writer:
    """Writes nodes; a stretch of a node equal to a stretch of a node written before (holes
    included) becomes a reference to it."""
    GRAM = 4
    MIN_REFERENCE = 12

    def __init__(self):
        self.lines = []
        self.rows = {}   # (owner, prefix) -> {byte: value} over lo..hi, None for holes
        self.index = {}  # GRAM values -> [(owner, prefix, byte)]

    def nodes(self, owner, nodes):
        for prefix in sorted(nodes, key=lambda p: (len(p), p)):
            self.node(owner, prefix, nodes[prefix])

    def node(self, owner, prefix, node):
        self.lines.append(f"node {hexs(prefix)}")
        if not node:
            return
        lo, hi = min(node), max(node)
        row = {b: node.get(b) for b in range(lo, hi + 1)}
        words = []
        literal_at = None  # the byte the pending literal values continue at
        b = lo
        while b <= hi:
            v = row[b]
            if v is None:
                n = 1
                while b + n <= hi and row[b + n] is None:
                    n += 1
                if n < 3 and literal_at == b:
                    words += ["-"] * n
                    literal_at = b + n
                b += n
                continue
            match = self.longest_match(row, b, hi)
            if match:
                other_owner, other_prefix, at, n = match
                words.append(f"{b:02X}:={other_owner}@{hexs(other_prefix)}@{at:02X}@{n:X}")
                literal_at = None
                b += n
                continue
            # Characters counting up.
            n = 1
            if isinstance(v, str) and len(v) == 1:
                while b + n <= hi and isinstance(row[b + n], str) and len(row[b + n]) == 1 \
                        and ord(row[b + n]) == ord(v) + n:
                    n += 1
            word = f"{ord(v):X}+{n}" if n >= 3 else value_word(v)
            if n < 3:
                n = 1
            words.append(word if literal_at == b else f"{b:02X}:{word}")
            literal_at = b + n
            b += n
        self.remember(owner, prefix, row, lo, hi)
        for i in range(0, len(words), 16):
            self.lines.append(" ".join(words[i:i + 16]))

    def gram(self, row, b):
        values = tuple(row.get(b + k) for k in range(self.GRAM))
        if any(v is None or v is CHILD for v in values):
            return None
        return values

    def longest_match(self, row, b, hi):
        key = self.gram(row, b)
        if key is None:
            return None
        best = None
        for owner, prefix, at in self.index.get(key, ()):
            other = self.rows[(owner, prefix)]
            n = 0
            while b + n <= hi and (at + n) in other and row[b + n] == other[at + n] and row[b + n] is not CHILD:
                n += 1
            while n and row[b + n - 1] is None:
                n -= 1
            if n >= self.MIN_REFERENCE and (best is None or n > best[3]):
                best = (owner, prefix, at, n)
        return best

    def remember(self, owner, prefix, row, lo, hi):
        self.rows[(owner, prefix)] = row
        for b in range(lo, hi - self.GRAM + 2):
            key = self.gram(row, b)
            if key is not None:
                self.index.setdefault(key, []).append((owner, prefix, b))


# --- table codecs ---------------------------------------------------------------------------

def table_special(codec):
    def special(seq):
        if codec == "gb18030" and len(seq) == 2 and 0x30 <= seq[1] <= 0x39:
            return FOUR
        if codec == "euc_kr" and seq == b"\xa4\xd4":
            return MAKEUP
        return None
    return special


def check_context(codec, nodes):
    """A character decodes alike before and after ASCII and before every other character
    of its codec's first row: the decoder reads one sequence at a time."""
    sequences = []
    for prefix, node in nodes.items():
        for b, v in node.items():
            if isinstance(v, str):
                sequences.append((prefix + bytes([b]), v))
    probes = [s for s, _ in sequences[::97]]
    for seq, v in sequences:
        for other in (b"a", b"\n") + tuple(probes[:3]):
            assert text_of(other + seq + other, codec) == text_of(other, codec) + v + text_of(other, codec), (codec, seq)


def makeup_tables():
    fill, lead = 0xD4, 0xA4

    def jamo(position, c):
        parts = [0xA1, 0xBF, fill]
        parts[position] = c
        seq = bytes([lead, fill, lead, parts[0], lead, parts[1], lead, parts[2]])
        return text_of(seq, "euc_kr")
    tables = {}
    for position, name in enumerate(["initial", "medial", "final"]):
        base = ord(jamo(position, [0xA1, 0xBF, fill][position]))
        scale = [588, 28, 1][position]
        found = {}
        for c in range(256):
            t = jamo(position, c)
            if t is not None:
                assert len(t) == 1 and (ord(t) - base) % scale == 0, (name, c)
                found[c] = (ord(t) - base) // scale + (0 if position == 2 else 0)
        tables[name] = found
    # The syllable is U+AC00 + (initial * 21 + medial) * 28 + final for every combination.
    for i, ci in tables["initial"].items():
        for m, cm in tables["medial"].items():
            for f, cf in tables["final"].items():
                seq = bytes([0xA4, fill, 0xA4, i, 0xA4, m, 0xA4, f])
                assert text_of(seq, "euc_kr") == chr(0xAC00 + (ci * 21 + cm) * 28 + cf), seq
    # Anything else after A4 D4 is refused, a short one as incomplete.
    for tail in (b"", b"\xa4\xa1\xa4\xbf\xa4", b"\xa5\xa1\xa4\xbf\xa4\xd4", b"\xa4\xa1\xa5\xbf\xa4\xd4",
                 b"\xa4\xa1\xa4\xbf\xa5\xd4", b"AAAAAA"):
        assert text_of(b"\xa4\xd4" + tail, "euc_kr") is None, tail
    return tables


def four_byte_ranges():
    """[(index, count, code)] for the four-byte sequences of gb18030, checked against every
    sequence with a valid shape."""
    ranges = []
    index = 0
    for a in range(0x81, 0xFF):
        for b in range(0x30, 0x3A):
            for c in range(0x81, 0xFF):
                # One decode call a row of ten.
                data = b"".join(bytes([a, b, c, d]) for d in range(0x30, 0x3A))
                text = text_of(data, "gb18030")
                if text is not None:
                    assert len(text) == 10
                    codes = [ord(t) for t in text]
                else:
                    codes = [ord(t) if t else None
                             for t in (text_of(bytes([a, b, c, d]), "gb18030") for d in range(0x30, 0x3A))]
                for code in codes:
                    if code is not None:
                        if ranges and ranges[-1][0] + ranges[-1][1] == index and ranges[-1][2] + ranges[-1][1] == code:
                            ranges[-1][1] += 1
                        else:
                            ranges.append([index, 1, code])
                    index += 1
    # Any other shape after a lead and a digit is refused.
    for a in (0x80, 0xFF, 0x81, 0xFE):
        for c in (0x30, 0x80, 0xFF, 0x41):
            for d in (0x30, 0x39, 0x2F, 0x3A, 0x81):
                if 0x81 <= a <= 0xFE and 0x81 <= c <= 0xFE and 0x30 <= d <= 0x39:
                    continue
                assert text_of(bytes([a, 0x30, c, d]), "gb18030") is None, (a, c, d)
    return ranges


# --- ISO-2022 and HZ ------------------------------------------------------------------------

FINALS = [chr(c) for c in range(0x40, 0x5B)]


def designations(codec):
    """[(escape bytes after ESC, G, charset name)] that the codec accepts, and its flags."""
    found = []
    forms = [("(", 0, False), (")", 1, False), (".", 2, False), ("$", 0, True), ("$(", 0, True),
             ("$)", 1, True), ("$.", 2, True)]
    for inter, g, dbcs in forms:
        for f in FINALS:
            esc = ("\x1b" + inter + f).encode()
            if text_of(esc, codec) == "":
                name = "ascii" if (f == "B" and not dbcs) else f"{'$' if dbcs else ''}{f}"
                found.append((esc[1:], g, name))
    if text_of(b"\x1b&@\x1b$B", codec) == "":
        found.append((b"&@\x1b$B", 0, "$B"))
    flags = []
    if text_of(b"\x0e", codec) == "\x0e":
        flags.append("no_shift")
    if text_of(b"\x1bNA", codec) == "A":
        flags.append("g2")
    if any(e == b"&@\x1b$B" for e, _, _ in found):
        flags.append("jisx0208_ext")
    return found, flags


def charset_tree(codec, escape, dbcs, shift=b""):
    prefix = b"\x1b" + escape + shift

    def decode(seq):
        kind, value = dec(prefix + seq, codec)
        return kind, value
    # The decoder reads a character of the charset from any byte 0x20..0x7F.
    if dbcs:
        return tree(decode, lambda s: None, 0x20, 0x7F, (0x00, 0xFF))
    return tree(decode, lambda s: None, 0x20, 0x7F)


def g2_values(codec, escape):
    out = {}
    for c in range(256):
        t = text_of((b"\x1b" + escape if escape else b"") + b"\x1bN" + bytes([c]), codec)
        if t is not None:
            out[c] = t
    return out


def hz_tree():
    def decode(seq):
        return dec(b"~{" + seq, "hz")
    # "~" is read as an escape in either mode, bytes from 0x80 on are refused in both.
    return tree(decode, lambda s: None, 0x00, 0x7D, (0x00, 0xFF))


def check_iso2022(codec, flags):
    """The rules of the C++ decoder that the tables do not show."""
    t = lambda b: text_of(b, codec)
    kr = codec == "iso2022_kr"
    # Bytes from 0x80 on are refused outside an unknown escape; C0 controls pass in any mode.
    for b in range(0x80, 0x100):
        assert t(bytes([b])) is None
    dbcs_escape = b"\x1b$)C\x0e" if kr else b"\x1b$B"
    for c in range(0x20):
        if c in (ESC, 0x0E, 0x0F) and not (c != ESC and "no_shift" in flags):
            continue
        assert t(dbcs_escape + bytes([c])) == chr(c), (codec, c)
    # A newline ends SO (and only that): a DBCS G0 stays.
    if kr:
        assert t(b"\x1b$)C\x0e\n0!") == "\n0!"
    else:
        assert t(b"\x1b$B\n0!") == "\n" + t(b"\x1b$B0!")
    # An escape that is not ISO-2022's passes through with what follows, up to a final byte.
    assert t(b"\x1bx\xe9\n'A0!") == "\x1bx\xe9\n'A0!"
    assert t(b"\x1b") is None and t(b"\x1b$") is None and t(b"\x1b(") is None
    assert t(b"\x1b$(") is None and t(b"\x1b(Z") is None


def dump_tables():
    w = Writer()
    out = w.lines
    for codec in TABLE_CODECS:
        out.append(f"codec {codec} table")
        nodes = tree(lambda s: dec(s, codec), table_special(codec))
        check_context(codec, nodes)
        for prefix, node in nodes.items():
            if len(prefix) == 0:
                for b in range(0x80):
                    if b not in node:
                        assert text_of(bytes([b]), codec) is None
        w.nodes(codec, nodes)
        if codec == "euc_kr":
            for name, values in makeup_tables().items():
                out.append(f"makeup euc_kr {name} " + " ".join(f"{b:02X}:{v:X}" for b, v in sorted(values.items())))
        if codec == "gb18030":
            for index, count, code in four_byte_ranges():
                out.append(f"four gb18030 {index:X} {count:X} {code:X}")
    charsets = []  # [(name, final, nodes)]
    for codec in ISO2022_CODECS:
        out.append(f"codec {codec} iso2022")
        found, flags = designations(codec)
        check_iso2022(codec, flags)
        out.append(" ".join(["flags", codec] + flags))
        if "g2" in flags:
            # G2 starts as ASCII.
            out.append(f"single_shift {codec} ascii")
            w.node(f"{codec}/g2/ascii", b"", g2_values(codec, b""))
        for escape, g, final in found:
            if final != "ascii":
                dbcs = final.startswith("$")
                esc = (b"$" if final[1:] in "@AB" else b"$(") + final[1:].encode() if dbcs else b"(" + final.encode()
                assert text_of(b"\x1b" + esc, codec) == "", (codec, esc)
                nodes = charset_tree(codec, esc, dbcs)
                name = next((n for n, f, t in charsets if f == final and t == nodes), None)
                if name is None:
                    name = f"{codec}/{final}"
                    charsets.append((name, final, nodes))
                    out.append(f"charset {name} {2 if dbcs else 1}")
                    w.nodes(name, nodes)
            else:
                name = "ascii"
            out.append(f"designate {codec} {escape.hex().upper()} {g} {name}")
            if g == 2 and "g2" in flags and final != "ascii":
                values = g2_values(codec, escape)
                out.append(f"single_shift {codec} {name}")
                w.node(f"{codec}/g2/{name}", b"", values)
    out.append("codec hz hz")
    out.append("charset hz/gb 2")
    w.nodes("hz/gb", hz_tree())
    return out


def dump_names():
    aliases = encodings.aliases.aliases
    lines = []
    for codec in CODECS:
        keys = sorted(k for k, v in aliases.items() if v == codec)
        lines.append(" ".join(["codec", codec] + keys))
    return lines


def main():
    what = sys.argv[1] if len(sys.argv) == 2 else ""
    if what not in ("tables", "names"):
        raise SystemExit(__doc__)
    print("version " + sys.version.split()[0])
    tables = dump_tables()
    if what == "tables":
        print("\n".join(tables))
        return
    print("\n".join(dump_names()))
    print("tables " + hashlib.sha256(("\n".join(tables) + "\n").encode()).hexdigest())


if __name__ == "__main__":
    main()
