#!/usr/bin/env python3
"""Writes a directory of sources in the multi-byte codecs, to compile with tulo and compare with
CPython through the oracle's `tree` (and, one file a process, for the interning flags):

    python3 tools/codecs/make_multibyte_corpus.py DIR
    build/release/tulo compile -q --python-version VERSION DIR
    ORACLE_SOURCE=both ../shared/oracle/oracle VERSION tree DIR

Per codec (declared by its module name, `mb_<codec>_all.py`): every character the codec
decodes (from dumps/multibyte_tables.txt) in string literals, then an identifier, a comment
and a bytes literal of escapes, and the string constants whose interning the codec's loading
changes. Per codec also small files for declarations by alias and on the second line, the
codec's tricky bytes (Shift-JIS 0x5C as a trail byte and alone, HKSCS pairs, gb18030 four-byte
sequences, the KS X 1001 make-up sequences), and sources that CPython refuses: invalid and
truncated sequences in strings, comments and code, a UTF-8 byte-order mark before the
declaration. The ISO-2022 and HZ files exercise escape sequences, shifts and line breaks in
shifted state; `tail_*` files end in a line HZ joins to nothing, which 3.12 reads otherwise.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import multibyte  # noqa: E402

INTERNED = ["codec", "mbc", "getcodec", "_multibytecodec", "MultibyteIncrementalDecoder", "__create_codec",
            "_codecs_jp", "_codecs_kr", "_codecs_cn", "_codecs_tw", "_codecs_hk", "_codecs_iso2022",
            "__map_jisx0208", "__map_big5", "__map_gb2312", "__map_ksx1001", "streamreader", "getregentry"]


def printable(text):
    return all(ord(c) >= 0xA0 or (0x20 <= ord(c) < 0x7F and c not in "'\\") for c in text) and \
        not any(0x80 <= ord(c) < 0xA0 for c in text)


def valid_sequences(tree):
    out = []
    for prefix, node in sorted(tree.items()):
        for b, v in sorted(node.items()):
            if isinstance(v, str):
                out.append((prefix + bytes([b]), v))
    return out


def literal_lines(pieces, per_line=48):
    """`s = [` lines of string literals made of byte pieces."""
    lines = [b"s = ["]
    for i in range(0, len(pieces), per_line):
        lines.append(b"    '" + b"".join(pieces[i:i + per_line]) + b"',")
    lines.append(b"]")
    return b"\n".join(lines) + b"\n"


def identifier(sequences):
    letters = []
    for seq, text in sequences:
        if len(text) == 1 and ("a" + text).isidentifier() and ord(text) < 0x3000 + 0x7000 and len(letters) < 4:
            letters.append(seq)
    return b"v_" + b"".join(letters)


def interned_block(codec):
    names = [codec] + INTERNED
    return (b"names = (" + b", ".join(b"'" + n.encode() + b"'" for n in names) + b")\n"
            + b"def getcodec(codec, mbc=None):\n    return codec, mbc, 'getcodec'\n"
            + b"class Codec:\n    codec = '" + codec.encode() + b"'\n    def decode(self, input, errors='strict'):\n"
            + b"        return input\n")


def table_files(codec, tree, four):
    seqs = [(s, t) for s, t in valid_sequences(tree) if printable(t)]
    pieces = [s for s, _ in seqs]
    if codec == "gb18030":
        # A few four-byte sequences of every range, BMP and beyond.
        for index, count, _ in four:
            for k in sorted({0, count // 2, count - 1}):
                n = index + k
                a, r = divmod(n, 12600)
                b, r = divmod(r, 1260)
                c, d = divmod(r, 10)
                pieces.append(bytes([0x81 + a, 0x30 + b, 0x81 + c, 0x30 + d]))
        pieces += [b"\x90\x30\x81\x30", b"\xe3\x32\x9a\x35"]
    if codec == "euc_kr":
        pieces += [b"\xa4\xd4\xa4\xa1\xa4\xbf\xa4\xd4", b"\xa4\xd4\xa4\xbe\xa4\xd3\xa4\xbe"]
    ident = identifier(seqs)
    first = pieces[:40]
    decl = b"# -*- coding: " + codec.encode() + b" -*-\n"
    files = {
        f"mb_{codec}_all.py": decl + literal_lines(pieces) + ident + b" = len(s)\n"
        + b"# " + b"".join(first) + b"\n"
        + b"def f(" + ident + b"):\n    return " + ident + b", '" + b"".join(first[:8]) + b"'\n"
        + b"bs = b'" + b"".join(b"\\x%02x" % c for c in b"".join(first[:6])) + b"'\n"
        + interned_block(codec),
        f"mb_{codec}_line2.py": b"#!/usr/bin/env python3\n# vim: set fileencoding=" + codec.encode() + b" :\n"
        + b"x = '" + b"".join(first[:10]) + b"'\n",
        f"bad_{codec}_string.py": decl + b"x = 'a\x80\xff'\n",
        f"bad_{codec}_comment.py": decl + b"x = 1\n# \xff\xff\n",
        f"bad_{codec}_truncated.py": decl + b"x = 1\n#" + pieces[-1][:-1],
        f"bad_{codec}_bom.py": b"\xef\xbb\xbf" + decl + b"x = 1\n",
        f"bad_{codec}_line2_after_code.py": b"x = 1\n# coding: " + codec.encode() + b"\ny = '" + first[0] + b"'\n",
        f"bad_{codec}_bytes_literal.py": decl + b"x = b'" + first[0] + b"'\n",
        f"mb_{codec}_crlf.py": decl.replace(b"\n", b"\r\n") + b"x = '''" + first[0] + b"\r\n" + first[1] + b"\r"
        + first[2] + b"'''\r\n",
    }
    return files


def iso2022_files(codec, config, dump):
    trees = dump["trees"]
    decl = b"# coding: " + codec.encode() + b"\n"
    files = {}
    body = []
    for escape, g, charset in config["designations"]:
        if charset == "ascii" or g != 0:
            continue
        seqs = [(s, t) for s, t in valid_sequences(trees[dump["charsets"][charset]["tree"]]) if printable(t)]
        if not seqs:
            continue
        pieces = [s for s, _ in seqs]
        for i in range(0, len(pieces), 40):
            body.append(b"    '\x1b" + escape + b"".join(pieces[i:i + 40]) + b"\x1b(B',")
    text = decl + b"s = [\n" + b"\n".join(body) + b"\n]\n" + interned_block(codec)
    files[f"mb_{codec}_all.py"] = text
    kanji = b"\x1b$B\x30\x21\x1b(B"
    kr = codec == "iso2022_kr"
    if kr:
        files[f"mb_{codec}_shift.py"] = (decl + b"\x1b$)C" + b"# header\nx = '\x0e\x30\x21\x0fb'\n"
                                         + b"y = '\x0e\x30\x21\nb'\n" + b"z = 'a\x0e\x30\x21\r\nb'\n")
        files[f"bad_{codec}_shifted_quote.py"] = decl + b"\x1b$)C\nx = '\x0e\x30\x21'\n"
        files[f"mb_{codec}_g0.py"] = decl + b"x = '\x1b$C\x30\x21\x1b(B'\n"
    else:
        files[f"mb_{codec}_lines.py"] = (decl + b"x = '''a" + kanji + b"\nb\x1b$B\x30\x21\n\x1b(Bc'''\n"
                                         + b"# \x1b$B\x30\x21\x1b(B\ny = 1 # \x1b$B\x30\x21\n")
        files[f"bad_{codec}_shifted_quote.py"] = decl + b"x = '\x1b$B\x30\x21'\n"
        files[f"mb_{codec}_ext.py"] = decl + b"x = '\x1b&@\x1b$B\x30\x21\x1b(B'\ny = '\x1b$q\x1b$B\x30\x21\x1b(B'\n"
        files[f"mb_{codec}_no_shift.py"] = decl + b"x = 'a\x0eb\x0fc'\n"
    files[f"mb_{codec}_passthrough.py"] = decl + b"x = '\x1bx\xe9\xff'\ny = '\x1bzA'\n"
    files[f"bad_{codec}_escape.py"] = decl + b"x = '\x1b(Z'\n"
    files[f"bad_{codec}_high_byte.py"] = decl + b"x = '\xe9'\n"
    files[f"bad_{codec}_unterminated_escape.py"] = decl + b"x = 1\n#\x1b$"
    files[f"mb_{codec}_esc_at_end.py"] = decl + b"x = 1\n#\x1b"
    if "g2" in config["flags"]:
        files[f"mb_{codec}_single_shift.py"] = (decl + b"x = '\x1b.A\x1bNi\x1b.F\x1bNa\x1bNb\x1b.B\x1bNq'\n")
        files[f"mb_{codec}_nul.py"] = decl + b"x = 1\n#\x1b.F\x1bN\x80 rest is cut\ny = )\n"
        files[f"bad_{codec}_nul_in_string.py"] = decl + b"x = '\x1b.F\x1bN\x80'\n"
        files[f"mb_{codec}_nul_after_code.py"] = decl + b"x = 1\ny = 2 \x1b.F\x1bN\x80 z\n"
    return files


def hz_files():
    decl = b"# coding: hz\n"
    return {
        "mb_hz_modes.py": decl + b"x = 'a~{<:~}b~~c'\ny = 'a~\nb'\nz = '~{0!0\"~}'\n# ~{<:~}\n",
        "mb_hz_crlf_join.py": decl + b"x = 'a~\r\nb'\r\n",
        "bad_hz_shifted_newline.py": decl + b"x = 'a~{<:\nb'\n",
        "bad_hz_tilde.py": decl + b"x = '~x'\n",
        "bad_hz_high.py": decl + b"x = '\xb0\xa1'\n",
        "tail_hz_comment.py": decl + b"x = 1\n#~",
        "tail_hz_statement.py": decl + b"x = 1~",
        "tail_hz_statement_newline.py": decl + b"x = 1~\n",
        "tail_hz_comment_in_block.py": decl + b"if x:\n  y = 1\n  # c~",
        "tail_hz_spaces.py": decl + b"x = 1\n   ~",
        "tail_hz_formfeed.py": decl + b"if x:\n  y = 1\n\x0c~",
        "tail_hz_blank.py": decl + b"x = 1\n\n~",
        "tail_hz_comment_col0.py": decl + b"x = 1\n# c~",
        "tail_hz_block_comment_col0.py": decl + b"if x:\n  y = 1\n# c~",
    }


def alias_files(aliases):
    """A declaration by each alias of any target, spelled in capitals with "-" (a target that
    lacks the alias refuses it, as CPython does), and a few dotted spellings."""
    files = {}
    for codec, names in aliases.items():
        for alias in sorted(names):
            spelled = alias.upper().replace("_", "-")
            files[f"alias_{codec}_{alias}.py"] = (b"# -*- coding: " + spelled.encode() + b" -*-\nx = 'abc'\nn = '"
                                                  + alias.encode() + b"'\n")
    for dotted in ("s.jis", "shift.jis", "ks.c.5601.1987", "iso.2022.jp", "big5.tw", "euc.kr"):
        files[f"alias_dotted_{dotted.replace('.', '_')}.py"] = (b"# coding: " + dotted.encode()
                                                                + b"\nx = 'abc'\n")
    return files


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    dump = multibyte.read_tables()
    files = {}
    for codec, config in dump["codecs"].items():
        if config["kind"] == "table":
            files.update(table_files(codec, dump["trees"][config["tree"]], dump["four"]))
        elif config["kind"] == "iso2022":
            files.update(iso2022_files(codec, config, dump))
    files.update(hz_files())
    aliases = {}
    for version in ("3.12", "3.13", "3.14", "3.15"):
        for codec, names in multibyte.read_names(version)[1].items():
            aliases.setdefault(codec, set()).update(names)
    files.update(alias_files(aliases))
    # Names whose codec moved in 3.15 (euc_kr before, cp949 since), and a Shift-JIS trail 0x5C.
    files["alias_korean_moved.py"] = b"# coding: korean\nx = '\xb0\xa1\x81\x41'\n"
    files["mb_shift_jis_5c.py"] = b"# coding: sjis\nx = '\x95\x5c\x5cn'\ny = 1\n"
    files["mb_shift_jis_2004_5c.py"] = b"# coding: shift_jis_2004\nx = '\x5cn'\n"
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"{len(files)} files in {out}")


main()
