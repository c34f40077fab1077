#!/usr/bin/env python3
"""Records, on every target, whether CPython accepts sources in the codecs that the decoder
implements by logic of its own (UTF-7, UTF-16, unicode_escape, raw_unicode_escape, IDNA,
utf_8_sig) and in charmap and cp864, and what text:

    python3 tools/source/gen_codec_fixtures.py > tests/data/source/text_codecs.txt

runs itself inside the build each target's decoding follows (3.12: pyenv's 3.12.1, whose
codecs are 3.12.7's; 3.13, 3.14, 3.15: Debian's 3.13.15, 3.14.8 and 3.15.0, which decode as
3.13.15, 3.14.5 and 3.15.0rc2 do; needs `oracle setup`). A line per case and target:
    NAME VERSION BYTES-HEX ok VALUE-UTF8-HEX     CPython compiled it; VALUE is `s` after running it
    NAME VERSION BYTES-HEX error -               CPython refused it
where each accepted source's last line assigns a string to `s` (a raw string where the codec's
own escapes are under test, so that its value is the decoded text between the quotes); a
source in UTF-16 is one name, and its VALUE is "-".
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILDS = [("3.12", "native"), ("3.13", "debian"), ("3.14", "debian"), ("3.15", "debian")]


def src(codec, *lines):
    return b"# coding: " + codec.encode() + b"\n" + b"".join(lines)


def raw(body):
    return b"s = r'" + body + b"'\n"


def lit(body):
    return b"s = '" + body + b"'\n"


CASES = [
    # unicode_escape: every escape the codec reads, each name form, and what it refuses.
    ("unicode_escape.escapes", src("unicode_escape", raw(b"\\x41\\101\\u00e9\\U0001F600\\777\\t\\\\\\'"))),
    ("unicode_escape.invalid_escapes_stay", src("unicode_escape", raw(b"\\\\q\\\\8\\\\\xe9"))),
    ("unicode_escape.names", src("unicode_escape", raw(b"\\N{BULLET}\\N{bullet}\\N{LATIN CAPITAL LETTER GHA}"))),
    ("unicode_escape.name_of_unicode_15_1", src("unicode_escape", raw(b"\\N{CJK UNIFIED IDEOGRAPH-2EBF0}"))),
    ("unicode_escape.name_of_unicode_16", src("unicode_escape", raw(b"\\N{GARAY CAPITAL LETTER A}"))),
    ("unicode_escape.name_unknown", src("unicode_escape", raw(b"\\N{NO SUCH CHARACTER}"))),
    ("unicode_escape.name_unclosed", src("unicode_escape", raw(b"\\N{BULLET"))),
    ("unicode_escape.name_without_brace", src("unicode_escape", raw(b"\\N"))),
    ("unicode_escape.name_empty", src("unicode_escape", raw(b"\\N{}"))),
    ("unicode_escape.latin1_bytes", src("unicode_escape", b"\xe9t\xe9 = 1\n", raw(b"\xe9\xff\x80"))),
    ("unicode_escape.line_break", src("unicode_escape", b"x = 1\\ny = 2\\n", raw(b"a"))),
    ("unicode_escape.line_break_in_string", src("unicode_escape", lit(b"a\\nb"))),
    ("unicode_escape.continuation", src("unicode_escape", b"x = 1 + \\\n2\n", raw(b"a"))),
    ("unicode_escape.continuation_at_end", src("unicode_escape", raw(b"a"), b"x = 1\\")),
    ("unicode_escape.surrogate", src("unicode_escape", raw(b"\\ud800"))),
    ("unicode_escape.surrogate_pair", src("unicode_escape", raw(b"\\ud83d\\ude00"))),
    ("unicode_escape.out_of_range", src("unicode_escape", raw(b"\\U00110000"))),
    ("unicode_escape.truncated_x", src("unicode_escape", raw(b"\\x4"))),
    ("unicode_escape.truncated_u", src("unicode_escape", raw(b"\\u12g4"))),
    ("unicode_escape.nul_ends_the_text", src("unicode_escape", raw(b"a"), b"x = 1\\x00 (\n")),
    ("unicode_escape.nul_in_string", src("unicode_escape", raw(b"a\\x00b"))),
    ("unicode_escape.crlf_file", src("unicode_escape", b"x = 1\r\n", raw(b"\\u00e9"))),
    ("unicode_escape.bom", b"\xef\xbb\xbf" + src("unicode_escape", raw(b"a"))),
    ("unicode_escape.dashed_name", src("Unicode-Escape", raw(b"\\x41"))),
    # A carriage return a codec decodes: 3.12 reads it as a character, later releases as a
    # line break.
    ("unicode_escape.cr_in_string", src("unicode_escape", lit(b"a\\rb"))),
    ("unicode_escape.cr_in_triple_string", src("unicode_escape", b"s = '''a\\rb\\r\\nc'''\n")),
    ("unicode_escape.cr_between_tokens", src("unicode_escape", b"x = (1,\\r2)\n", raw(b"a"))),
    ("unicode_escape.cr_ends_statement", src("unicode_escape", b"x = 1\\ry = 2\n", raw(b"a"))),
    ("unicode_escape.cr_before_string", src("unicode_escape", b"x = 1\\r's'\n", raw(b"a"))),
    ("unicode_escape.cr_before_continuation", src("unicode_escape", b"x = 1 + \\\\\\r\n 2\n", raw(b"a"))),
    ("utf_7.cr_in_string", src("utf_7", lit(b"a+AA0-b"))),
    ("raw_unicode_escape.cr_in_string", src("raw_unicode_escape", b"s = '''a\\u000db'''\n")),
    ("iso2022_jp_2.cr_in_string", src("iso2022_jp_2", lit(b"a\x1b.F\x1bN\x8db"))),
    # raw_unicode_escape: \u and \U after an odd run of backslashes only.
    ("raw_unicode_escape.escapes", src("raw_unicode_escape", raw(b"\\u00e9\\\\u00e9\\\\\\u00e9\\U0001F600"))),
    ("raw_unicode_escape.others_stay", src("raw_unicode_escape", raw(b"\\x41\\N{BULLET}\\n"))),
    ("raw_unicode_escape.latin1_bytes", src("raw_unicode_escape", raw(b"\xe9\xff"))),
    ("raw_unicode_escape.line_break", src("raw_unicode_escape", b"x = 1\\u000ay = 2\n", raw(b"a"))),
    ("raw_unicode_escape.truncated", src("raw_unicode_escape", raw(b"\\u00e"))),
    ("raw_unicode_escape.out_of_range", src("raw_unicode_escape", raw(b"\\U00110000"))),
    ("raw_unicode_escape.surrogate", src("raw_unicode_escape", raw(b"\\udfff"))),
    # UTF-7: shifts, "+-", surrogate pairs, and the errors.
    ("utf_7.shifts", src("utf-7", raw(b"+AOk-+AOkA6Q-~\\ "))),
    ("utf_7.plus", src("u7", b"x = 1 +- 2\n", raw(b"+-"))),
    ("utf_7.astral", src("utf7", raw(b"+2D3eAA-"))),
    ("utf_7.shift_ended_by_quote", src("utf_7", raw(b"+AOk"))),
    ("utf_7.identifier", src("utf_7", b"+AOk-t+AOk- = 1\n", raw(b"a"))),
    ("utf_7.line_break", src("utf_7", b"x = 1+AAo-y = 2\n", raw(b"a"))),
    ("utf_7.ill_formed", src("utf_7", b"x = 1 + 2\n", raw(b"a"))),
    ("utf_7.partial", src("utf_7", raw(b"+AO-"))),
    ("utf_7.padding", src("utf_7", raw(b"+AOl-"))),
    ("utf_7.lone_high", src("utf_7", raw(b"+2D0-"))),
    ("utf_7.lone_low", src("utf_7", raw(b"+3gA-"))),
    ("utf_7.non_ascii", src("utf_7", raw(b"\xe9"))),
    ("utf_7.nul_in_string", src("utf_7", raw(b"a+AAA-b"))),
    ("utf_7.unicode_1_1", src("unicode-1-1-utf-7", raw(b"+AOk-"))),
    ("utf_7.csutf7", src("csUTF7", raw(b"+AOk-"))),
    # UTF-16: each source is one name; 3.12 refuses a last line without a line break.
    ("utf_16.one_name", b"#coding:utf_16\nAA"),
    ("utf_16_le.one_name", b"#coding:utf_16_le!\nAA"),
    ("utf_16_be.one_name", b"\t#coding:utf_16_be\nAA"),
    ("utf_16.odd_length", b"#coding:utf_16\nA"),
    ("utf_16.lone_surrogate", b"#coding:utf_16\n\x00\xd8A"),
    ("utf_16.ascii_source", src("utf-16", raw(b"a"))),
    # IDNA: ASCII as itself, label checks where the ACE prefix occurs.
    ("idna.ascii", src("idna", raw(b"a.b.c"))),
    ("idna.prefix_inside_label", src("idna", raw(b"axn--b.c"))),
    ("idna.upper_prefix_inside_label", src("idna", raw(b"aXN--b.c"))),
    ("idna.long_label", src("idna", raw(b"a" * 1100))),
    ("idna.long_label_with_prefix", src("idna", raw(b"a" * 1100 + b".xn"), b"x = 'axn--'\n")),
    # (the first label runs from the file's start: "# coding: idna\nx = '" is 20 bytes)
    ("idna.label_of_1024", src("idna", b"x = '" + b"a" * 1004 + b".'\n", raw(b"axn--b"))),
    ("idna.label_of_1025", src("idna", b"x = '" + b"a" * 1005 + b".'\n", raw(b"axn--b"))),
    ("idna.non_ascii", src("idna", raw(b"\xc3\xa9"))),
    ("idna.empty_ace_label", src("idna", raw(b"a.xn--.c"))),
    # utf_8_sig through spellings that the tokenizer does not read as UTF-8 itself.
    ("utf_8_sig.module_spelling", src("utf--8--sig", raw(b"caf\xc3\xa9"))),
    ("utf_8_sig.alias", src("utf8_sig", raw(b"caf\xc3\xa9"))),
    ("utf_8_sig.alias_dashed", src("UTF8-SIG", raw(b"caf\xc3\xa9"))),
    ("utf_8_sig.alias_with_bom", b"\xef\xbb\xbf" + src("utf8_sig", raw(b"a"))),
    ("utf_8_sig.invalid_in_comment", src("utf--8--sig", b"# \xff\n", raw(b"a"))),
    # charmap: Latin-1; cp864: its 0x25 is U+066A.
    ("charmap.latin1", src("charmap", b"\xe9t\xe9 = 1\n", raw(b"\xe9\xff\x80"))),
    ("cp864.percent", src("cp864", b"# 100%\n", raw(b"%\xa5\xe3"))),
    ("cp864.percent_operator", src("ibm864", b"x = 5 % 2\n", raw(b"a"))),
    ("cp864.undefined_byte", src("864", raw(b"\xff"))),
]


def inside():
    version = "%d.%d" % sys.version_info[:2]
    for name, data in CASES:
        try:
            code = compile(data, "<case>", "exec", dont_inherit=True)
        except (SyntaxError, ValueError, UnicodeError, LookupError, SystemError):
            # (3.12 fails with a SystemError on a string that starts at a decoded "\r")
            print(name, version, data.hex(), "error", "-")
            continue
        if name.startswith("utf_16"):
            print(name, version, data.hex(), "ok", "-")
            continue
        namespace = {}
        exec(code, namespace)
        print(name, version, data.hex(), "ok", namespace["s"].encode("utf-8", "surrogatepass").hex())


def main():
    if sys.argv[1:] == ["--inside"]:
        inside()
        return
    for version, kind in BUILDS:
        out = subprocess.run([os.path.join(ROOT, "tools", "target_python.sh"), version, os.path.abspath(__file__),
                              "--inside"], env=dict(os.environ, KIND=kind), check=True, capture_output=True,
                             text=True).stdout
        sys.stdout.write(out)


if __name__ == "__main__":
    main()
