#!/usr/bin/env python3
"""Records whether CPython accepts sources in the multi-byte codecs, and what text, one fixture
file per codec family (the interpreter's `_codecs_*` modules: jp, kr, cn, tw with hk, iso2022).

Run under the 3.14 interpreter, the tests' default target:
    for f in jp kr cn tw iso2022; do
      KIND=debian tools/target_python.sh 3.14 tools/source/gen_multibyte_fixtures.py $f > tests/data/source/multibyte_$f.txt
    done

Lines as in decode_cases.txt (gen_decode_fixtures.py): each source's last line assigns a
string literal to `s`; a case is named MODULE.WHAT after the codec module the declaration
leads to (CPython's verdict only says whether it compiled, so the test checks the module).
Every source CPython refuses is refused by its decoding.
    NAME BYTES-HEX ok VALUE-UTF8-HEX     CPython compiled it; VALUE is `s` after running it
    NAME BYTES-HEX error -               CPython refused it (SyntaxError, RuntimeError, ...)
"""
import sys


def lit(body):
    return b"s = '" + body + b"'\n"


def decl(name):
    return b"# coding: " + name.encode() + b"\n"


JP = [
    ("shift_jis.kana_kanji", decl("shift_jis") + lit(b"\x82\xa0\x88\x9f\xb1\xdf")),
    ("shift_jis.trail_5c", decl("sjis") + lit(b"\x95\x5c\x94\x5c")),
    ("shift_jis.backslash_and_tilde", decl("shift_jis") + b"t = '\\x41~'\n" + lit(b"\x5c\x5c~")),
    ("shift_jis.wave_dash", decl("x-mac-japanese") + lit(b"\x81\x60\x81\x5f")),
    ("shift_jis.identifier", decl("shift_jis") + b"\x88\x9f\x82\xa0 = 1\n" + lit(b"\x88\x9f")),
    ("shift_jis.bad_lead", decl("shift_jis") + lit(b"\xf0\x40")),
    ("shift_jis.bad_trail", decl("shift_jis") + lit(b"\x82\x20")),
    ("shift_jis.cp932_only", decl("shift_jis") + lit(b"\x87\x40")),
    ("shift_jis.truncated_in_comment", decl("shift_jis") + lit(b"a") + b"# \x82"),
    ("shift_jis.bad_in_comment", decl("shift_jis") + b"# \x82\x20\n" + lit(b"a")),
    ("shift_jis.second_line", b"#!/usr/bin/python\n# vim: fileencoding=s_jis\n" + lit(b"\x82\xa0")),
    ("shift_jis.bom", b"\xef\xbb\xbf" + decl("shift_jis") + lit(b"a")),
    ("cp932.nec_ibm", decl("cp932") + lit(b"\x87\x40\xfa\x40\xed\x40")),
    ("cp932.wave_dash", decl("ms_kanji") + lit(b"\x81\x60\x81\x5f")),
    ("cp932.single_bytes", decl("windows-31j") + lit(b"\x80\xa0\xfd\xfe\xff")),
    ("cp932.bad_trail", decl("cp932") + lit(b"\x81\x7f")),
    ("euc_jis_2004.pair_and_plane2", decl("euc_jis_2004") + lit(b"\xa4\xf7\xae\xa2\x8f\xa1\xa1")),
    ("euc_jis_2004.added_2004", decl("jisx0213") + lit(b"\xae\xa1")),
    ("euc_jisx0213.not_added_2000", decl("euc_jisx0213") + lit(b"\xae\xa1")),
    ("euc_jisx0213.plane2_differs", decl("eucjisx0213") + lit(b"\x8f\xfd\xbb")),
    ("shift_jis_2004.yen_and_overline", decl("shift_jis_2004") + lit(b"\x5cn\x7e")),
    ("shift_jis_2004.pair_and_plane2", decl("sjis_2004") + lit(b"\x82\xf5\x88\x9e\xf0\x40")),
    ("shift_jisx0213.kanji", decl("shift_jisx0213") + lit(b"\x88\x9f\x82\xf5")),
    ("euc_jp.unknown_spelled", decl("euc.jp") + lit(b"a")),
]

KR = [
    ("euc_kr.hangul_hanja", decl("euc_kr") + lit(b"\xb0\xa1\xec\xe9\xa1\xa1")),
    ("euc_kr.makeup", decl("euckr") + lit(b"\xa4\xd4\xa4\xa1\xa4\xbf\xa4\xd4\xa4\xd4\xa4\xbe\xa4\xd3\xa4\xbe")),
    ("euc_kr.filler_alone", decl("euc_kr") + lit(b"\xa4\xd4")),
    ("euc_kr.makeup_bad_jamo", decl("euc_kr") + lit(b"\xa4\xd4\xa4\xa1\xa4\xa1\xa4\xd4")),
    ("euc_kr.cp949_only", decl("euc_kr") + lit(b"\x81\x41")),
    ("euc_kr.korean_alias", decl("korean") + lit(b"\xb0\xa1")),
    ("euc_kr.bad_trail", decl("euc_kr") + lit(b"\xb0\x41")),
    ("cp949.extension", decl("cp949") + lit(b"\x81\x41\xc6\x52\xb0\xa1")),
    ("cp949.uhc_alias", decl("uhc") + lit(b"\x81\x41")),
    ("cp949.bad_trail", decl("cp949") + lit(b"\x81\x5b")),
    ("johab.hangul_and_symbols", decl("johab") + lit(b"\x88\x61\xd9\x32\xe0\x31")),
    ("johab.cp1361_alias", decl("cp1361") + lit(b"\x88\x61")),
    ("johab.filler", decl("johab") + lit(b"\x84\x41")),
    ("johab.bad_lead", decl("johab") + lit(b"\x80\x41")),
]

CN = [
    ("gb2312.hanzi", decl("gb2312") + lit(b"\xb0\xa1\xd7\xf9\xa1\xa4\xa1\xaa")),
    ("gb2312.gbk_only", decl("euc-cn") + lit(b"\x81\x40")),
    ("gbk.extension", decl("gbk") + lit(b"\x81\x40\xfe\x4f\xa1\xa4\xa1\xaa")),
    ("gbk.cp936_alias", decl("cp936") + lit(b"\x81\x40")),
    ("gbk.bad_lead", decl("gbk") + lit(b"\x80\x40")),
    ("gbk.four_byte", decl("gbk") + lit(b"\x81\x30\x81\x30")),
    ("gb18030.four_byte", decl("gb18030") + lit(b"\x81\x30\x81\x30\x84\x31\xa4\x39\x90\x30\x81\x30\xe3\x32\x9a\x35")),
    ("gb18030.pua", decl("gb18030") + lit(b"\xa2\xab\xfe\xfe")),
    ("gb18030.past_the_end", decl("gb18030") + lit(b"\xe3\x32\x9a\x36")),
    ("gb18030.bmp_gap", decl("gb18030") + lit(b"\x84\x31\xa5\x30")),
    ("gb18030.bad_shape", decl("gb18030") + lit(b"\x81\x30\x30\x30")),
    ("gb18030.truncated", decl("gb18030") + lit(b"a") + b"# \x81\x30\x81"),
    ("hz.modes", decl("hz") + lit(b"a~{<:~}b~~c")),
    ("hz.line_joined", decl("hz-gb-2312") + lit(b"a~\nb")),
    ("hz.crlf_joined", decl("hz") + b"t = 1 + ~\r\n2\r\n" + lit(b"a~\r\nb~\rc")),
    ("hz.newline_in_gb", decl("hz") + b"# ~{<:\n" + lit(b"a")),
    ("hz.gb_left_open", decl("hz") + lit(b"a") + b"# ~{<:"),
    ("hz.bad_tilde", decl("hz") + lit(b"~x")),
    ("hz.eight_bit", decl("hz") + lit(b"\xb0\xa1")),
]

TW = [
    ("big5.hanzi", decl("big5") + lit(b"\xa4\x40\xa1\x45\xa1\xc2\xf9\xd5")),
    ("big5.cp950_only", decl("big5-tw") + lit(b"\xf9\xd6")),
    ("big5.bad_trail", decl("big5") + lit(b"\xa4\x80")),
    ("cp950.extension", decl("cp950") + lit(b"\xf9\xd6\xa3\xe1\xa1\x45\xa1\xc2")),
    ("cp950.ms950_alias", decl("ms950") + lit(b"\xa4\x40")),
    ("big5hkscs.pairs_and_plane2", decl("big5hkscs") + lit(b"\x88\x62\x88\x64\x88\xa3\x88\xa5\x87\x45")),
    ("big5hkscs.hkscs_alias", decl("hkscs") + lit(b"\xa4\x40\x87\x40")),
    ("big5hkscs.bad_lead", decl("big5hkscs") + lit(b"\x80\x40")),
]

JIS = b"\x1b$B"
ASCII = b"\x1b(B"
ISO2022 = [
    ("iso2022_jp.kanji", decl("iso2022_jp") + lit(JIS + b"0!4A" + ASCII + b"x")),
    ("iso2022_jp.roman", decl("csiso2022jp") + lit(b"\x1b(J\\~" + ASCII + b"\\\\")),
    ("iso2022_jp.old_jis", decl("iso2022jp") + lit(b"\x1b$@0!" + ASCII)),
    ("iso2022_jp.jis_1990", decl("iso2022_jp") + lit(b"\x1b&@\x1b$B0!" + ASCII)),
    ("iso2022_jp.any_prefix", decl("iso2022_jp") + lit(b"\x1b$q\x1b$B0!" + ASCII)),
    ("iso2022_jp.line_break_keeps_set", decl("iso2022_jp") + b"s = '''" + JIS + b"0!\n0!" + ASCII + b"'''\n"),
    ("iso2022_jp.shifted_quote", decl("iso2022_jp") + lit(JIS + b"0!")),
    ("iso2022_jp.no_shift", decl("iso2022_jp") + lit(b"a\x0eb\x0fc")),
    ("iso2022_jp.unknown_escape", decl("iso2022_jp") + lit(b"\x1bx\xe9\xffA")),
    ("iso2022_jp.unknown_escape_runs_on", decl("iso2022_jp") + lit(b"\x1bx\xe9") + b"t = 1\n" + lit(b"A")),
    ("iso2022_jp.unknown_set", decl("iso2022_jp") + lit(b"\x1b(Z")),
    ("iso2022_jp.jis0212_refused", decl("iso2022_jp") + lit(b"\x1b$(D0!" + ASCII)),
    ("iso2022_jp.eight_bit", decl("iso2022_jp") + lit(b"\xe9")),
    ("iso2022_jp.escape_at_end", decl("iso2022_jp") + lit(b"a") + b"#\x1b"),
    ("iso2022_jp.cut_escape_at_end", decl("iso2022_jp") + lit(b"a") + b"#\x1b$("),
    ("iso2022_jp.space_in_jis", decl("iso2022_jp") + lit(JIS + b"0 " + ASCII)),
    ("iso2022_jp_1.jis0212", decl("iso2022_jp_1") + lit(b"\x1b$(D0!" + ASCII)),
    ("iso2022_jp_2.other_sets", decl("iso2022_jp_2") + lit(b"\x1b$(C0!\x1b$A0!\x1b$(D0!" + ASCII)),
    ("iso2022_jp_2.single_shift", decl("iso2022_jp_2") + lit(b"\x1b.A\x1bNi\x1b.F\x1bNa\x1b.B\x1bNq")),
    ("iso2022_jp_2.single_shift_roman", decl("iso2022_jp_2") + lit(b"\x1b.J\x1bNA")),
    ("iso2022_jp_2.latin1_g0_refused", decl("iso2022_jp_2") + lit(b"\x1b(AA")),
    ("iso2022_jp_2.nul_ends_text", decl("iso2022_jp_2") + lit(b"a") + b"# \x1b.F\x1bN\x80 x = )\n"),
    ("iso2022_jp_2004.pair_and_plane2", decl("iso2022_jp_2004") + lit(b"\x1b$(Q$w\x1b$(P!!" + ASCII)),
    ("iso2022_jp_3.plane1", decl("iso2022_jp_3") + lit(b"\x1b$(O$w" + ASCII)),
    ("iso2022_jp_ext.halfwidth", decl("iso2022_jp_ext") + lit(b"\x1b(I12" + ASCII)),
    ("iso2022_kr.shifts", decl("iso2022_kr") + b"\x1b$)C\n" + lit(b"a\x0e0!\x0fb")),
    ("iso2022_kr.line_break_ends_shift", decl("csiso2022kr") + b"\x1b$)C\n" + b"s = '''\x0e0!\n0!'''\n"),
    ("iso2022_kr.shift_without_set", decl("iso2022_kr") + lit(b"a\x0e0!\x0fb")),
    ("iso2022_kr.g0_dbcs", decl("iso2022_kr") + lit(b"\x1b$C0!" + ASCII)),
]

FAMILIES = {"jp": JP, "kr": KR, "cn": CN, "tw": TW, "iso2022": ISO2022}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in FAMILIES:
        raise SystemExit(__doc__)
    for name, data in FAMILIES[sys.argv[1]]:
        try:
            namespace = {}
            exec(compile(data, "<case>", "exec", dont_inherit=True), namespace)
            value = namespace["s"].encode("utf-8", "surrogatepass")
            print(name, data.hex(), "ok", value.hex())
        except (SyntaxError, ValueError, UnicodeError, LookupError, RuntimeError):
            print(name, data.hex(), "error", "-")


if __name__ == "__main__":
    main()
