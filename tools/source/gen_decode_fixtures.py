#!/usr/bin/env python3
"""Records whether CPython accepts each source of a table of decoding cases, and what text.

Run under the 3.14 interpreter, the tests' default target:
    KIND=debian tools/target_python.sh 3.14 tools/source/gen_decode_fixtures.py > tests/data/source/decode_cases.txt
(3.12 and 3.13 accept invalid UTF-8 inside comments, 3.14 and later do not: the case
incomplete_utf8_at_end differs. 3.15 lower-cased the alias key csHPRoman8, so it accepts
mixed_case_alias_key, which the registry's lower-casing makes unreachable before.)

Each case is a source whose last line assigns a string literal to `s`. A line is
    NAME BYTES-HEX ok VALUE-UTF8-HEX     CPython compiled it; VALUE is `s` after running it
    NAME BYTES-HEX error -               CPython refused it (SyntaxError, ValueError, ...)
"""
import sys

BOM = b"\xef\xbb\xbf"


def lit(body):
    return b"s = '" + body + b"'\n"


CASES = [
    ("plain_ascii", lit(b"abc")),
    ("plain_utf8", lit(b"caf\xc3\xa9")),
    ("utf8_four_byte", lit(b"\xf0\x9f\x98\x80")),
    ("crlf_and_lone_cr", b"x = 1\r\ns = '''a\r\nb\rc'''\r\n"),
    ("bom", BOM + lit(b"caf\xc3\xa9")),
    ("double_bom", BOM + BOM + lit(b"a")),
    ("bom_utf8_declaration", BOM + b"# -*- coding: utf-8 -*-\n" + lit(b"a")),
    ("bom_utf8_alias_declaration", BOM + b"# coding: utf8\n" + lit(b"a")),
    ("bom_latin1_declaration", BOM + b"# coding: latin-1\n" + lit(b"a")),
    ("bom_unknown_declaration", BOM + b"# coding: klingon\n" + lit(b"a")),
    ("null_byte_in_comment", b"# \x00\n" + lit(b"a")),
    ("null_byte_after_bom", BOM + b"\x00" + lit(b"a")),
    ("invalid_utf8_byte", lit(b"\xff")),
    ("invalid_utf8_continuation", lit(b"\x80")),
    ("invalid_utf8_surrogate", lit(b"\xed\xa0\x80")),
    ("invalid_utf8_overlong", lit(b"\xc0\xaf")),
    ("invalid_utf8_above_max", lit(b"\xf4\x90\x80\x80")),
    ("invalid_utf8_three_of_four", lit(b"\xf0\x9f\x98") + b"x = 1\n"),
    ("incomplete_utf8_at_end", lit(b"a") + b"#\xe2\x82"),
    ("utf8_declared_invalid", b"# coding: utf-8\n" + lit(b"\xe9")),
    ("utf8_capitals", b"# coding: UTF_8\n" + lit(b"\xc3\xa9")),
    ("utf8_alias_cp65001", b"# coding: cp65001\n" + lit(b"\xc3\xa9")),
    ("utf8_dotted_is_unknown", b"# coding: utf.8\n" + lit(b"a")),
    ("latin1_emacs", b"# -*- coding: latin-1 -*-\n" + lit(b"\xe9")),
    ("latin1_alias_l1", b"# coding: l1\n" + lit(b"\xe9\xff")),
    ("latin1_long_name", b"# coding: iso-8859-1-windows\n" + lit(b"\xe9")),
    ("latin1_vim_fileencoding", b"# vim: set fileencoding=latin-1 :\n" + lit(b"\xe9")),
    ("latin1_second_line_after_shebang", b"#!/usr/bin/env python\n# coding: latin-1\n" + lit(b"\xe9")),
    ("latin1_second_line_after_blank", b"\n# coding: latin-1\n" + lit(b"\xe9")),
    ("latin1_second_line_after_statement", b"x = 1\n# coding: latin-1\n" + lit(b"\xe9")),
    ("latin1_third_line_ignored", b"#\n#\n# coding: latin-1\n" + lit(b"\xe9")),
    ("latin1_formfeed_indent", b"\x0c # coding: latin-1\n" + lit(b"\xe9")),
    ("latin1_tab_after_colon", b"# coding:\tlatin-1\n" + lit(b"\xe9")),
    ("declaration_empty_then_real", b"# coding: , coding: latin-1\n" + lit(b"\xe9")),
    ("declaration_after_lone_cr", b"# hi\r# coding: latin-1\n" + lit(b"\xe9")),
    ("lone_cr_lines_second_line", b"# hi\r# coding: latin-1\rs = '\xe9'\r"),
    ("lone_cr_lines_third_line_ignored", b"#\r#\r# coding: latin-1\rs = '\xc3\xa9'\r"),
    ("lone_cr_lines_bom_third_line_ignored", BOM + b"#\r#\r# coding: latin-1\rs = '\xc3\xa9'\r"),
    ("lone_cr_lines_statement_first", b"x = 1\r# coding: latin-1\rs = '\xc3\xa9'\r"),
    ("lone_cr_lines_word_on_second_line", b"#\rdef f(encoding: str): pass\rs = 'a'\r"),
    ("lone_cr_lines_word_on_third_line", b"#!/usr/bin/env python\r# A module\r# x, encoding=None\rs = '\xc3\xa9'\r"),
    ("crlf_lines_second_line", b"#\r\n# coding: latin-1\r\n" + lit(b"\xe9")),
    ("cr_then_lf_ends_two_lines", b"#\n\r# coding: latin-1\n" + lit(b"\xc3\xa9")),
    ("ascii_declared_ascii", b"# coding: ascii\n" + lit(b"abc")),
    ("ascii_declared_non_ascii", b"# coding: ascii\n" + lit(b"\xe9")),
    ("ascii_alias_646", b"# coding: 646\n" + lit(b"abc")),
    ("ascii_dotted_alias", b"# coding: ANSI_X3.4-1968\n" + lit(b"abc")),
    ("latin9_euro", b"# coding: latin9\n" + lit(b"\xa4\xbd")),
    ("iso8859_15_c1", b"# coding: iso-8859-15\n" + lit(b"\x80\x9f")),
    ("koi8_r", b"# coding: koi8-r\n" + lit(b"\xc1\xe1\x80\xff")),
    ("cp1251", b"# coding: cp1251\n" + lit(b"\xc0\xff\x88")),
    ("cp1251_0x98", b"# coding: windows-1251\n" + lit(b"\x98")),
    ("euc_jp_kana_and_wave_dash", b"# coding: euc-jp\n" + lit(b"\xa4\xa2\xa1\xc1")),
    ("euc_jp_corrections", b"# coding: euc_jp\n" + lit(b"\xa1\xc2\xa1\xdd\xa1\xf1\xa1\xf2\xa2\xcc")),
    ("euc_jp_jis0212_tilde", b"# coding: eucjp\n" + lit(b"\x8f\xa2\xb7\x8f\xb0\xa1")),
    ("euc_jp_halfwidth", b"# coding: ujis\n" + lit(b"\x8e\xb1\x8e\xdf")),
    ("euc_jp_halfwidth_out_of_range", b"# coding: euc-jp\n" + lit(b"\x8e\xe0")),
    ("euc_jp_nec_row", b"# coding: euc-jp\n" + lit(b"\xad\xa1")),
    ("euc_jp_ibm_row", b"# coding: euc-jp\n" + lit(b"\xf9\xa1")),
    ("euc_jp_fc_row", b"# coding: euc-jp\n" + lit(b"\xfc\xef")),
    ("euc_jp_bad_lead", b"# coding: euc-jp\n" + lit(b"\xa0\xa1")),
    ("euc_jp_truncated", b"# coding: euc-jp\n" + lit(b"a") + b"#\xa4"),
    ("unknown_klingon", b"# coding: klingon\n" + lit(b"a")),
    ("cp1252", b"# coding: cp1252\n" + lit(b"\x80\x9f\xe9")),
    ("cp1252_identifier", b"# coding: 1252\n\xe9t\xe9 = 1\n" + lit(b"\x8c")),
    ("cp1252_undefined_byte", b"# coding: windows-1252\n" + lit(b"\x81")),
    ("cp1252_undefined_byte_in_comment", b"# coding: cp1252\n# \x90\n" + lit(b"a")),
    ("cp1252_dotted_alias", b"# coding: Windows.1252\n" + lit(b"\x80")),
    ("module_name_dotted", b"# coding: mac.roman\n" + lit(b"\x80")),
    ("mac_roman_alias", b"# coding: macintosh\n" + lit(b"\x80\xa5")),
    ("cp437_ibm_alias", b"# coding: ibm437\n" + lit(b"\x80\xb0\xff")),
    ("iso8859_7_undefined_byte", b"# coding: greek\n" + lit(b"\xae")),
    ("mixed_case_alias_key", b"# coding: csHPRoman8\n" + lit(b"\xa1")),
    ("ebcdic_cp037", b"# coding: cp037\n" + lit(b"a")),
    ("shift_jis", b"# coding: shift_jis\n" + lit(b"\x82\xa0")),
    ("unsupported_utf_16", b"# coding: utf-16\n" + lit(b"a")),
    ("unsupported_utf_32_bom", b"# coding: utf_32\n" + lit(b"a")),
]


def main():
    for name, data in CASES:
        try:
            namespace = {}
            exec(compile(data, "<case>", "exec", dont_inherit=True), namespace)
            value = namespace["s"].encode("utf-8", "surrogatepass")
            print(name, data.hex(), "ok", value.hex())
        except (SyntaxError, ValueError, UnicodeError, LookupError):
            print(name, data.hex(), "error", "-")


if __name__ == "__main__":
    main()
