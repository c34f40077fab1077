#!/usr/bin/env python3
"""Writes a directory of sources in the codecs that the decoder implements by logic of its own
(UTF-7, UTF-16, unicode_escape, raw_unicode_escape, IDNA, utf_8_sig), in charmap and in cp864,
to compile with tulo and judge against each target's exact release:

    python3 tools/codecs/make_text_codec_corpus.py DIR
    OUT=/tmp/out JOBS=4 tools/e2e/tree.sh VERSION DIR/judged     (every target)

`DIR/judged` holds what tulo decodes as CPython does: every name of these codecs (each alias key
and module name of every target, as written, upper-cased and with "-" for "_"), with and
without a UTF-8 byte-order mark, and per codec the contents that exercise its decoder (escapes
and their errors, shifts, surrogates, line breaks and character 0 that the codec decodes, bytes
the codec refuses, strings equal to the names its loading interns), and `cr_*` the carriage
returns a codec decodes, which 3.12 reads as characters of the text. `DIR/undecoded` holds IDNA
sources with a label of the ACE prefix ("xn--"), which tulo refuses on purpose where CPython
decodes them through Punycode and nameprep (docs/compatibility.md, "Source encodings").
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
VERSIONS = ["3.12", "3.13", "3.14", "3.15"]
BOM = b"\xef\xbb\xbf"
PLAIN = b"x = 'abc'\ndef f(a): return a\n"


def names_of_codecs():
    """Every module name and alias key of the text codecs and of cp864 on any target."""
    names = set()
    for version in VERSIONS:
        with open(os.path.join(HERE, "dumps", f"text_codecs_{version}.txt")) as f:
            for line in f:
                words = line.split()
                if words[0] == "text_codec":
                    names.update(words[1:])
        with open(os.path.join(HERE, "dumps", f"single_byte_{version}.txt")) as f:
            for line in f:
                words = line.split()
                if words[0] == "single_byte" and words[1] == "cp864":
                    names.update(words[1:])
    return names


def spellings(names):
    out = set()
    for n in names:
        out.update({n, n.upper(), n.replace("_", "-")})
    # utf_8_sig's module through spellings the tokenizer does not read as UTF-8 itself.
    out.update({"utf--8--sig", "UTF8-SIG", "utf8-sig", "utf.8.sig", "utf8.sig", "utf-8-sig", "Utf_8_Sig"})
    return sorted(out)


def declared(codec, body, line2=False):
    head = b"#!/usr/bin/env python\n" if line2 else b""
    return head + f"# coding: {codec}\n".encode() + body


# Contents per codec: (name, body after the declaration line).
UNICODE_ESCAPE = [
    ("escapes", b"x = '\\\\u00e9\\\\N{BULLET}\\\\x41\\\\101\\\\q\\\\8'\n"),
    ("decoded_escapes", b"x = 'caf\\u00e9 \\N{BULLET} \\x41\\101 \\U0001F600 \\777'\n"),
    ("name_cases", b"x = '\\N{bullet}\\N{Latin Small Letter A}\\N{LATIN CAPITAL LETTER GHA}'\n"),
    ("name_unicode_15_1", b"x = '\\N{CJK UNIFIED IDEOGRAPH-2EBF0}'\n"),
    ("name_unicode_16", b"x = '\\N{GARAY CAPITAL LETTER A}'\n"),
    ("name_unicode_17", b"x = '\\N{SIDETIC LETTER N01}'\n"),
    ("name_unknown", b"x = '\\N{NO SUCH CHARACTER}'\n"),
    ("name_malformed", b"x = '\\N BULLET'\n"),
    ("name_unclosed", b"x = '\\N{BULLET'\n"),
    ("name_empty", b"x = '\\N{}'\n"),
    ("name_interns", b"x = '\\N{SPACE}'\ny = {'normalize', 'a b'}\nz = ('bidirectional', 'decomposition')\n"),
    ("module_names", b"x = ('unicode_escape', 'IncrementalDecoder._buffer_decode', 'a b')\n"),
    ("latin1_bytes", b"x = '\xe9\xff'\n# \xa4\n\xe9t\xe9 = 1\n"),
    ("invalid_escape_byte", b"x = '\\\\\xe9'\n"),
    ("decoded_line_breaks", b"x = 1\\ny = 2\\n\\nif x:\\n    z = 3\n"),
    ("decoded_tab_indent", b"if 1:\n\\tx = 1\n"),
    ("continuation", b"x = 1 + \\\n2\n"),
    ("continuation_at_end", b"x = 1\\"),
    ("string_newline", b"x = 'a\\nb'\n"),
    ("surrogate", b"x = '\\ud800'\n"),
    ("surrogate_pair", b"x = '\\ud83d\\ude00'\n"),
    ("surrogate_big_u", b"x = '\\U0000dc00'\n"),
    ("out_of_range", b"x = '\\U00110000'\n"),
    ("truncated_x", b"x = '\\x4'\n"),
    ("truncated_u", b"x = '\\u12g4'\n"),
    ("backslash_at_end", b"x = 1 #\\\\"),
    ("nul_in_string", b"x = 'a\\x00b'\n"),
    ("nul_after_statement", b"x = 1\\x00 garbage (\n"),
    ("nul_on_own_line", b"x = 1\n\\0\n"),
    ("cr_in_string", b"x = 'a\\rb'\n"),
    ("cr_in_triple_string", b"x = '''a\\rb\\r\\nc'''\n"),
    ("cr_between_statements", b"x = 1\\ry = 2\n"),
    ("cr_as_white_space", b"x = (1,\\r2)\n"),
    ("crlf_decoded", b"x = 1\\r\\ny = 2\\r\\n"),
    ("crlf_file", b"x = '\\u00e9'\r\ny = 2\r\n"),
    ("cr_file", b"x = '\\u00e9'\ry = 2\r"),
    ("formfeed", b"x = 1\\x0c\n"),
    ("octal_tail", b"x = '\\1234'\n"),
    ("second_line", None),
]
RAW_UNICODE_ESCAPE = [
    ("escapes", b"x = '\\u00e9\\\\u00e9\\\\\\u00e9\\U0001F600'\n"),
    ("other_escapes_stay", b"x = r'\\x41\\n\\N{BULLET}'\ny = '\\x41'\n"),
    ("latin1_bytes", b"x = '\xe9\xff'\n\xe9t\xe9 = 1\n"),
    ("decoded_line_break", b"x = 1\\u000ay = 2\n"),
    ("decoded_cr", b"x = 'a\\u000db'\n"),
    ("decoded_nul", b"x = 'a\\u0000b'\n"),
    ("truncated", b"x = '\\u00e'\n"),
    ("truncated_big", b"x = '\\U0001F60'\n"),
    ("out_of_range", b"x = '\\U00110000'\n"),
    ("surrogate", b"x = '\\udfff'\n"),
    ("module_names", b"x = ('raw_unicode_escape', 'IncrementalDecoder._buffer_decode', 'a b')\n"),
    ("crlf_file", b"x = '\\u00e9'\r\ny = 2\r\n"),
    ("second_line", None),
]
UTF_7 = [
    ("shifts", b"x = '+AOk-+AOkA6Q-'\n"),
    ("plus", b"x = 1 +- 2\n"),
    ("astral", b"x = '+2D3eAA-'\n"),
    ("shift_ended_by_quote", b"x = '+AOk'\n"),
    ("direct_specials", b"x = '~\\\\'  # ~ and backslash\n"),
    ("identifier", b"+AOk-t+AOk- = 1\n"),
    ("ill_formed", b"x = 1 + 2\n"),
    ("partial", b"x = '+AO-'\n"),
    ("padding", b"x = '+AOl-'\n"),
    ("lone_high", b"x = '+2D0-'\n"),
    ("lone_low", b"x = '+3gA-'\n"),
    ("non_ascii_byte", b"x = '\xe9'\n"),
    ("decoded_line_break", b"x = 1+AAo-y = 2\n"),
    ("decoded_cr", b"x = 'a+AA0-b'\n"),
    ("decoded_cr_statements", b"x = 1+AA0-y = 2\n"),
    ("decoded_nul", b"x = 'a+AAA-b'\n"),
    ("plus_at_end", b"x = 1 #+"),
    ("crlf_file", b"x = '+AOk-'\r\ny = 2\r\n"),
    ("module_names", b"x = ('utf_7', 'a b')\n"),
    ("second_line", None),
]
IDNA = [
    ("ascii", b"x = 'a.b.c'\ny = 1.5\n"),
    ("prefix_inside_labels", b"x = 'axn--b'\ny = 'a.bxn--.c'\n"),
    ("prefix_upper_inside", b"x = 'aXN--b'\n"),
    ("long_label_without_prefix", b"x = '" + b"a" * 1100 + b"'\n"),
    ("long_label_with_prefix", b"x = '" + b"a" * 1100 + b"'\ny = 'xn--'\n"),
    ("label_1024", b"x = '" + b"a" * 1010 + b".'\ny = 'axn--b'\n"),
    ("label_1025", b"x = '" + b"a" * 1020 + b".'\ny = 'axn--b'\n"),
    ("empty_labels", b"x = 'a..b.'\ny = 'axn--'\n"),
    ("non_ascii", b"x = '\xc3\xa9'\n"),
    ("non_ascii_with_prefix", b"x = 'xn--' # \xc3\xa9\n"),
    ("empty_ace_label", b"x = 'a.xn--.c'\n"),
    ("module_names", b"x = ('idna', 'ace_prefix', 'a b')\n"),
    ("crlf_file", b"x = 'a.b'\r\ny = 2\r\n"),
    ("second_line", None),
]
UTF_16 = [
    ("utf_16", b"#coding:utf_16\nAA"),
    ("utf_16_le", b"#coding:utf_16_le!\nAA"),
    ("utf_16_be", b"\t#coding:utf_16_be\nAA"),
    ("utf_16_odd", b"#coding:utf_16\nA"),
    ("utf_16_surrogate", b"#coding:utf_16\n\x00\xd8A"),
    ("utf_16_unprintable", b"#coding:utf_16\nNN"),
    ("utf16_alias", b"#coding:utf16\n\xe2\x05"),
    ("u16_alias", b"#coding:u16\nAA"),
    ("utf_16_declared", b"# coding: utf-16\nx = 1\n"),
]
CP864 = [
    ("percent_in_string", b"x = '%'\n# 100%\n"),
    ("percent_operator", b"x = 5 % 2\n"),
    ("high_bytes", b"x = '" + bytes(b for b in range(0x80, 0x100) if b not in (0x9B, 0x9C, 0x9F, 0xA6, 0xA7, 0xFF))
     + b"'\n"),
    ("undefined_byte", b"x = '\x9b'\n"),
    ("arabic_identifier", b"\xe3\xe4 = 1\n"),
    ("module_names", b"x = ('decoding_table', 'encoding_map', 'a b')\n"),
]
CHARMAP = [
    ("latin1", b"x = '\xe9\xff\x80'\n\xe9t\xe9 = 1\n"),
    ("module_names", b"x = ('charmap', 'StreamWriter.encode', 'a b')\n"),
]
UTF_8_SIG = [
    ("utf8", b"x = 'caf\xc3\xa9'\n"),
    ("invalid_in_comment", b"x = 1 # \xff\n"),
    ("module_names", b"x = ('first', 'utf_8_sig', 'IncrementalDecoder._buffer_decode', 'a b')\n"),
]
# Carriage returns that a codec decodes (unicode_escape's \r), which 3.12 reads as characters:
# before each kind of token, in strings, comments and f-strings, at a line's start, around line
# continuations, and before a string (3.12's parser fails there with a SystemError).
CARRIAGE_RETURNS = [
    ("before_operators", b"x = (5\\r+ 2, 5\\r** 2, 5\\r// 2, 5\\r<< 2, 5\\r< 2, 5\\r== 2, 5\\r% 2)\n"),
    ("before_not_equal", b"x = 5\\r!= 2\n"),
    ("before_unary", b"x = [\\r-1, \\r~1, \\r+1]\n"),
    ("before_brackets", b"x = [1]\\r[0] + (2)\\r.real\n"),
    ("before_numbers", b"x = (\\r12, \\r0x10, \\r1_000, \\r0o7, \\r0b1)\n"),
    ("before_float", b"x = \\r1.5\n"),
    ("before_name", b"x = (\\ry)\n"),
    ("before_space", b"x = 1\\r \n"),
    ("doubled", b"x = 1\\r\\r\n"),
    ("before_string", b"x = 1\\r'a'\n"),
    ("before_string_after_error", b"x = = 1\ny = \\r'a'\n"),
    ("before_fstring_field_string", b"x = f'{\\r\"a\"}'\n"),
    ("line_break", b"x = 1\\r\ny = 2\\r\\n"),
    ("ends_comment", b"x = 1 #\\r+2\n"),
    ("ends_comment_before_name", b"x = 1 # a\\rb = 2\n"),
    ("line_start", b"if 1:\n\\r x = 1\n"),
    ("line_start_bracket", b"x = 5\n\\r(x\n)\n"),
    ("line_start_blank", b"def f():\n\\r\n    return 1\nx = f()\n"),
    ("continuation_after", b"x = 1 + \\\\\\r\n 2\n"),
    ("continuation_before", b"x = 1\\r\\\\\n+ 2\n"),
    ("continuation_at_end", b"x = 1\\r\\\\"),
    ("in_strings", b"x = ('a\\rb', '''a\\rb\\r\\nc''', b'a\\rb', r'a\\rb')\n"),
    ("escaped_in_strings", b"x = ('a\\\\\\rb', '''a\\\\\\r'''', 'a\\\\\\r\\\\')\n"),
    ("escaped_quote", b"x = 'a\\\\\\r'\n"),
    ("in_fstrings", b"x = (f'a\\rb{1}', f'a\\\\\\r{1}', f'{1:\\r>3}', f'{1=\\r}', f'{1 =\\r}', f'{\\r1=}',"
     b" f'{1\\r!r}', f'{1!r\\r:>3}')\n"),
    ("fstring_debug_spec", b"x = f'{1=\\r:>3}'\n"),
    ("fstring_conversion_debug", b"x = f'{1=\\r!r}'\n"),
    ("fstring_escaped_quote", b"x = f'a\\\\\\r'\n"),
]
OTHER_CARRIAGE_RETURNS = [
    ("utf_7", "utf_7", b"x = (1,+AA0-2)\ny = 'a+AA0-b'\n"),
    ("raw_unicode_escape", "raw_unicode_escape", b"x = (1,\\u000d2)\ny = 'a\\u000db'\n"),
    ("iso2022_jp_2", "iso2022_jp_2", b"x = 'a\x1b.F\x1bN\x8db'\ny = (1,\x1b.F\x1bN\x8d2)\n"),
    ("iso2022_jp_2_statements", "iso2022_jp_2", b"x = 1\x1b.F\x1bN\x8dy = 2\n"),
]
UNDECODED = [
    ("ace_label", b"# coding: idna\nx = 'a.xn--bcher-kva.c'\n"),
    ("ace_label_upper", b"# coding: idna\nx = 'a.XN--bcher-kva.c'\n"),
    ("ace_label_astral", b"# coding: idna\nx = 'a.xn--ls8h.c'\n"),
    ("ace_label_round_trip", b"# coding: idna\nx = 'a.xn--abc-.c'\n"),
]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    out = sys.argv[1]
    judged = os.path.join(out, "judged")
    index = []
    for i, name in enumerate(spellings(names_of_codecs())):
        for bom in (False, True):
            file = f"name_{i:03d}_{'bom' if bom else 'plain'}.py"
            write(os.path.join(judged, file), (BOM if bom else b"") + declared(name, PLAIN))
            index.append(f"{file}\t{name}\t{'bom' if bom else ''}")
    groups = [("unicode_escape", UNICODE_ESCAPE), ("raw_unicode_escape", RAW_UNICODE_ESCAPE), ("utf_7", UTF_7),
              ("idna", IDNA), ("cp864", CP864), ("charmap", CHARMAP), ("utf--8--sig", UTF_8_SIG)]
    for codec, cases in groups:
        stem = codec.replace("-", "")
        for case, body in cases:
            if body is None:
                data = declared(codec, PLAIN, line2=True)
            else:
                data = declared(codec, body)
            write(os.path.join(judged, f"{stem}_{case}.py"), data)
    for case, body in CARRIAGE_RETURNS:
        write(os.path.join(judged, f"cr_{case}.py"), declared("unicode_escape", body))
    for case, codec, body in OTHER_CARRIAGE_RETURNS:
        write(os.path.join(judged, f"cr_{case}.py"), declared(codec, body))
    for case, data in UTF_16:
        write(os.path.join(judged, f"utf16_{case}.py"), data)
    for case, data in UNDECODED:
        write(os.path.join(out, "undecoded", f"idna_{case}.py"), data)
    with open(os.path.join(out, "names.index"), "w") as f:
        f.write("\n".join(index) + "\n")


if __name__ == "__main__":
    main()
