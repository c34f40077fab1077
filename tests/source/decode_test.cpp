/*
 * Compares the decoding of Python source bytes with CPython's results. Rows from fixture files
 * pass through decode_source, whose verdict, text and codec are checked against the recorded ones,
 * and tables inside the tests add cases for target versions, line ends, null bytes and borrowed
 * text. The later tests call the layers below directly: declaration search, codec lookup, UTF-8
 * validation and the single decoders. Codecs that have no enumerator used here are found by name
 * in the codec tables, so an expectation does not depend on their numeric ids.
 */
#include <gtest/gtest.h>

#include <map>

#include "python/unicode.h"
#include "source/legacy_codec_tables.h"
#include "source/multibyte_codec_tables.h"
#include "source/source.h"
#include "support/fixture_file.h"

namespace tulo::source {
namespace {

using tulo::testing::from_hex;

// The module of a codec that the decoder has no name for.
CodecModule module_named(std::string_view name) {
  // Counts up from the first single-byte module until it meets None, so None has to come after the
  // modules searched, and a module numbered below the start is not found. A name without a match
  // records a test failure and yields None, which lets the table of expectations finish building.
  for (uint8_t m = kFirstSingleByteModule; m != static_cast<uint8_t>(CodecModule::None); ++m) {
    if (codec_module_name(static_cast<CodecModule>(m)) == name) return static_cast<CodecModule>(m);
  }
  ADD_FAILURE() << "no codec module " << name;
  return CodecModule::None;
}

struct Expectation {
  // Our message for a rejected source ("" when it is accepted).
  const char* message;
  // None does not mean that the source was UTF-8: `latin1_emacs` expects None, while the alias
  // `l1` expects Latin1. Rejected cases never reach the check of this field or of codec_name.
  CodecModule module = CodecModule::None;
  // nullptr is itself an expectation: the decoder must then report no codec name.
  const char* codec_name = nullptr;
  // CPython accepts what we refuse, on purpose: only these codecs are supported.
  bool unsupported_by_design = false;
};

// Every case of the fixture file, which records CPython's verdict and decoded value.
const std::map<std::string, Expectation>& expectations() {
  // Built once, on the first call, which is also when the module_named lookups run. The encoding
  // named in a message need not be the module's name: `cp1251_0x98` expects `windows-1251`, and
  // `iso8859_7_undefined_byte` expects `greek`. An index in a UTF-8 message is where the bad
  // sequence starts.
  static const std::map<std::string, Expectation> kCases = {
      {"plain_ascii", {""}},
      {"plain_utf8", {""}},
      {"utf8_four_byte", {""}},
      {"crlf_and_lone_cr", {""}},
      {"bom", {""}},
      {"double_bom", {"source contains multiple UTF-8 BOMs"}},
      {"bom_utf8_declaration", {""}},
      {"bom_utf8_alias_declaration", {"encoding problem: UTF-8 BOM conflicts with `utf8`"}},
      {"bom_latin1_declaration", {"encoding problem: UTF-8 BOM conflicts with `latin-1`"}},
      {"bom_unknown_declaration", {"unsupported source encoding `klingon`"}},
      {"null_byte_in_comment", {"source code string cannot contain null bytes"}},
      {"null_byte_after_bom", {"source code string cannot contain null bytes"}},
      {"invalid_utf8_byte", {"source is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 5"}},
      {"invalid_utf8_continuation", {"source is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 5"}},
      {"invalid_utf8_surrogate", {"source is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 5"}},
      {"invalid_utf8_overlong", {"source is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 5"}},
      {"invalid_utf8_above_max", {"source is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 5"}},
      {"invalid_utf8_three_of_four", {"source is not valid UTF-8: invalid utf-8 sequence of 3 bytes from index 5"}},
      {"incomplete_utf8_at_end", {"source is not valid UTF-8: incomplete utf-8 byte sequence from index 9"}},
      {"utf8_declared_invalid", {"source is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 21"}},
      {"utf8_capitals", {""}},
      {"utf8_alias_cp65001", {"", CodecModule::None, "cp65001"}},
      {"utf8_dotted_is_unknown", {"unsupported source encoding `utf.8`"}},
      {"latin1_emacs", {""}},
      {"latin1_alias_l1", {"", CodecModule::Latin1, "l1"}},
      {"latin1_long_name", {""}},
      {"latin1_vim_fileencoding", {""}},
      {"latin1_second_line_after_shebang", {""}},
      {"latin1_second_line_after_blank", {""}},
      {"latin1_second_line_after_statement",
       {"source is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 29"}},
      {"latin1_third_line_ignored", {"source is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 27"}},
      {"latin1_formfeed_indent", {""}},
      {"latin1_tab_after_colon", {""}},
      {"declaration_empty_then_real", {""}},
      {"declaration_after_lone_cr", {""}},
      {"lone_cr_lines_second_line", {""}},
      {"lone_cr_lines_third_line_ignored", {""}},
      {"lone_cr_lines_bom_third_line_ignored", {""}},
      {"lone_cr_lines_statement_first", {""}},
      {"lone_cr_lines_word_on_second_line", {""}},
      {"lone_cr_lines_word_on_third_line", {""}},
      {"crlf_lines_second_line", {""}},
      {"cr_then_lf_ends_two_lines", {""}},
      {"ascii_declared_ascii", {""}},
      {"ascii_declared_non_ascii", {"source is not valid `ascii`"}},
      {"ascii_alias_646", {"", CodecModule::Ascii, "646"}},
      {"ascii_dotted_alias", {"", CodecModule::Ascii, "ansi_x3.4_1968"}},
      {"latin9_euro", {"", CodecModule::Iso8859_15, "latin9"}},
      {"iso8859_15_c1", {"", CodecModule::Iso8859_15, "iso_8859_15"}},
      {"koi8_r", {"", CodecModule::Koi8R, "koi8_r"}},
      {"cp1251", {"", CodecModule::Cp1251, "cp1251"}},
      {"cp1251_0x98", {"source is not valid `windows-1251`"}},
      {"euc_jp_kana_and_wave_dash", {"", CodecModule::EucJp, "euc_jp"}},
      {"euc_jp_corrections", {"", CodecModule::EucJp, "euc_jp"}},
      {"euc_jp_jis0212_tilde", {"", CodecModule::EucJp, "eucjp"}},
      {"euc_jp_halfwidth", {"", CodecModule::EucJp, "ujis"}},
      {"euc_jp_halfwidth_out_of_range", {"source is not valid `euc-jp`"}},
      {"euc_jp_nec_row", {"source is not valid `euc-jp`"}},
      {"euc_jp_ibm_row", {"source is not valid `euc-jp`"}},
      {"euc_jp_fc_row", {"source is not valid `euc-jp`"}},
      {"euc_jp_bad_lead", {"source is not valid `euc-jp`"}},
      {"euc_jp_truncated", {"source is not valid `euc-jp`"}},
      {"unknown_klingon", {"unsupported source encoding `klingon`"}},
      {"cp1252", {"", CodecModule::Cp1252, "cp1252"}},
      {"cp1252_identifier", {"", CodecModule::Cp1252, "1252"}},
      {"cp1252_undefined_byte", {"source is not valid `windows-1252`"}},
      {"cp1252_undefined_byte_in_comment", {"source is not valid `cp1252`"}},
      {"cp1252_dotted_alias", {"", CodecModule::Cp1252, "windows.1252"}},
      {"module_name_dotted", {"unsupported source encoding `mac.roman`"}},
      {"mac_roman_alias", {"", module_named("mac_roman"), "macintosh"}},
      {"cp437_ibm_alias", {"", module_named("cp437"), "ibm437"}},
      {"iso8859_7_undefined_byte", {"source is not valid `greek`"}},
      {"mixed_case_alias_key", {"unsupported source encoding `csHPRoman8`"}},
      {"ebcdic_cp037", {"unsupported source encoding `cp037`"}},
      {"shift_jis", {"", module_named("shift_jis"), "shift_jis"}},
      {"unsupported_utf_16", {"source is not valid `utf-16`"}},
      {"unsupported_utf_32_bom", {"unsupported source encoding `utf_32`"}},
  };
  return kCases;
}

TEST(DecodeSource, AgreesWithCPythonOnEveryFixtureCase) {
  size_t seen = 0;
  // "NAME BYTES VERDICT VALUE": the file's bytes and CPython's verdict ("ok" or "error"), and the
  // value of the literal it assigns ("-" for none). The bytes stay in hex: most cases are
  // encodings or invalid bytes under test.
  for (const auto& row : tulo::testing::read_rows("source/decode_cases.txt",
                                                  {.split = tulo::testing::RowFormat::Split::Spaces, .fields = 4})) {
    const std::string& name = row.fields[0];
    const std::string& bytes_hex = row.fields[1];
    const std::string& verdict = row.fields[2];
    const std::string& value_hex = row.fields[3];
    auto found = expectations().find(name);
    // Has to be an ASSERT, because the next line dereferences the iterator.
    ASSERT_NE(found, expectations().end()) << "no expectation for " << name;
    const Expectation& expected = found->second;
    ++seen;
    SCOPED_TRACE(name);
    // Named and kept for the whole iteration, because the decoded text may borrow these bytes
    // instead of owning a copy.
    std::string bytes = from_hex(bytes_hex, name);
    auto decoded = decode_source(bytes);
    bool cpython_accepts = verdict == "ok";
    // The flag lifts the comparison with CPython's verdict alone; the message or the decoded text
    // is still checked below.
    if (!expected.unsupported_by_design) {
      EXPECT_EQ(decoded.ok(), cpython_accepts);
    }
    if (!decoded) {
      EXPECT_EQ(decoded.error().message(), expected.message);
      continue;
    }
    // Reports a source that was accepted although a rejection message was expected. The opposite
    // mismatch shows up above, where an error message is compared with the empty string.
    EXPECT_STREQ("", expected.message);
    std::string_view text = decoded.value().text();
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
    // The source ends by assigning a literal: our text holds the value CPython gave it.
    std::string value = from_hex(value_hex, name);
    EXPECT_NE(text.find(value), std::string_view::npos) << text;
    EXPECT_EQ(decoded.value().codec_module, expected.module);
    if (expected.codec_name) {
      EXPECT_EQ(decoded.value().codec_name, std::optional<std::string>(expected.codec_name));
    } else {
      EXPECT_EQ(decoded.value().codec_name, std::nullopt);
    }
  }
  // A row without an expectation has already failed above; the count catches an expectation whose
  // row is missing from the fixture file.
  EXPECT_EQ(seen, expectations().size());
}

// The registry's aliases and a few characters changed between releases: the target decides.
// The multi-byte codecs, a fixture file per codec family: CPython's verdict, and the value of
// the literal the source ends with. A case is named after the codec module it leads to.
TEST(DecodeSource, AgreesWithCPythonOnMultiByteCodecs) {
  size_t accepted = 0;
  size_t refused = 0;
  for (const char* family : {"jp", "kr", "cn", "tw", "iso2022"}) {
    std::string file = std::string("source/multibyte_") + family + ".txt";
    for (const auto& row :
         tulo::testing::read_rows(file, {.split = tulo::testing::RowFormat::Split::Spaces, .fields = 4})) {
      const std::string& name = row.fields[0];
      SCOPED_TRACE(name);
      std::string bytes = from_hex(row.fields[1], name);
      auto decoded = decode_source(bytes);
      // A differing verdict ends the whole test, since the code below reads the error or the value
      // according to this result. Unlike the first fixture test, there is no exemption for codecs
      // left out on purpose.
      ASSERT_EQ(decoded.ok(), row.fields[2] == "ok") << (decoded ? "" : decoded.error().message());
      if (!decoded) {
        ++refused;
        EXPECT_TRUE(decoded.error().kind() == SourceDecodeError::Kind::InvalidEncoding ||
                    decoded.error().kind() == SourceDecodeError::Kind::UnsupportedEncoding ||
                    decoded.error().kind() == SourceDecodeError::Kind::Utf8BomConflict);
        continue;
      }
      ++accepted;
      std::string_view text = decoded.value().text();
      std::string value = from_hex(row.fields[3], name);
      EXPECT_NE(text.find(value), std::string_view::npos) << text;
      // The codec is the part of the case name before the first dot. Without a dot, find returns
      // npos and substr keeps the whole name.
      EXPECT_EQ(codec_module_name(decoded.value().codec_module), name.substr(0, name.find('.')));
      EXPECT_TRUE(decoded.value().codec_name.has_value());
    }
  }
  // The lower bounds keep the test from passing on fixture files that are empty or have lost most
  // of their rows.
  EXPECT_GT(accepted, 40u);
  EXPECT_GT(refused, 30u);
}

// What a stateful codec makes of the line breaks the tokenizer hands it: HZ joins a last line
// ending in "~" to nothing, and a decoded character 0 ends the text; either leaves the last
// line without a line break.
TEST(DecodeSource, MultiByteTextsMayEndWithoutALineBreak) {
  struct Case {
    std::string bytes;
    std::string text;
    bool unterminated;
  };
  // A last line without a line break is given one before decoding: `x = 1` becomes `x = 1\n`. With
  // `x = 1~` the codec therefore sees `~` followed by a line break and drops both, which leaves
  // the line open. In the fifth case the text is cut at the decoded character 0, so ` y = )` is
  // lost and the line is unterminated. In the last case that character starts a line of its own,
  // so the text kept already ends in a line break.
  const Case cases[] = {
      {"# coding: hz\nx = 1~", "# coding: hz\nx = 1", true},
      {"# coding: hz\nx = 1~\r\n", "# coding: hz\nx = 1", true},
      {"# coding: hz\nx = 1", "# coding: hz\nx = 1\n", false},
      {"# coding: hz\r\nx = '~{<:~}'\r", "# coding: hz\nx = '\xE5\xB7\xB1'\n", false},
      {"# coding: iso2022_jp_2\nx = 1 #\x1B.F\x1BN\x80 y = )\n", "# coding: iso2022_jp_2\nx = 1 #", true},
      {"# coding: iso2022_jp_2\nx = 1\n\x1B.F\x1BN\x80\n", "# coding: iso2022_jp_2\nx = 1\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto decoded = decode_source(c.bytes);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value().text(), c.text);
    EXPECT_EQ(decoded.value().last_line_unterminated, c.unterminated);
  }
}

TEST(DecodeSource, CodecsFollowTheTarget) {
  struct Case {
    std::string bytes;
    PythonVersion target;
    std::optional<std::string> text;  // none: refused
  };
  const std::string euro = "# coding: cswindows1252\ns = '\x80'\n";
  const std::string palmos = "# coding: palmos\ns = '\x9b'\n";
  const std::string ibm00858 = "# coding: ibm00858\ns = '\xd5'\n";
  const std::string korean = "# coding: korean\ns = '\x81\x41'\n";
  // Most sources appear under two targets, to pin down where the answer changes: byte 0x9b under
  // `palmos` is U+009B for 3.12 and U+203A for 3.13. Support does not simply grow with the
  // version: `ibm00858` is refused for 3.12 and 3.14 but accepted for 3.13 and 3.15, so a single
  // "available since" number could not describe it.
  const Case cases[] = {
      {euro, PythonVersion::Py314, std::nullopt},
      {euro, PythonVersion::Py315, "# coding: cswindows1252\ns = '\u20ac'\n"},
      {palmos, PythonVersion::Py312, "# coding: palmos\ns = '\u009b'\n"},
      {palmos, PythonVersion::Py313, "# coding: palmos\ns = '\u203a'\n"},
      {ibm00858, PythonVersion::Py312, std::nullopt},
      {ibm00858, PythonVersion::Py313, "# coding: ibm00858\ns = '\u20ac'\n"},
      {"# coding: csUTF8\ns = '\xc3\xa9'\n", PythonVersion::Py314, std::nullopt},
      {"# coding: csUTF8\ns = '\xc3\xa9'\n", PythonVersion::Py315, "# coding: csUTF8\ns = '\u00e9'\n"},
      {"# coding: csEUCPkdFmtJapanese\ns = '\xa4\xa2'\n", PythonVersion::Py314, std::nullopt},
      {"# coding: csEUCPkdFmtJapanese\ns = '\xa4\xa2'\n", PythonVersion::Py315,
       "# coding: csEUCPkdFmtJapanese\ns = '\u3042'\n"},
      // 3.15 moved the Korean names from euc_kr to cp949, whose extension euc_kr refuses.
      {korean, PythonVersion::Py314, std::nullopt},
      {korean, PythonVersion::Py315, "# coding: korean\ns = '\uac02'\n"},
      {"# coding: windows-31j\ns = '\x87\x40'\n", PythonVersion::Py312, std::nullopt},
      {"# coding: windows-31j\ns = '\x87\x40'\n", PythonVersion::Py313, "# coding: windows-31j\ns = '\u2460'\n"},
      {"# coding: cseuckr\ns = '\xb0\xa1'\n", PythonVersion::Py313, std::nullopt},
      {"# coding: cseuckr\ns = '\xb0\xa1'\n", PythonVersion::Py314, "# coding: cseuckr\ns = '\uac00'\n"},
      // 3.14.6 added the IANA names with leading zeros; 3.14.5 lacks them.
      {ibm00858, PythonVersion::Py314, std::nullopt},
      {ibm00858, PythonVersion::Py315, "# coding: ibm00858\ns = '\u20ac'\n"},
      // 3.15 added utf8_sig as an alias of utf_8_sig.
      {"# coding: utf8_sig\ns = '\xc3\xa9'\n", PythonVersion::Py314, std::nullopt},
      {"# coding: utf8-sig\ns = '\xc3\xa9'\n", PythonVersion::Py315, "# coding: utf8-sig\ns = '\u00e9'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes + " on " + std::string(version_text(c.target)));
    DecodeOptions options;
    options.target = c.target;
    auto decoded = decode_source(c.bytes, options);
    ASSERT_EQ(decoded.ok(), c.text.has_value());
    if (!decoded) {
      // Both kinds occur: a name the target lacks is unsupported, while a known name may lead to a
      // codec that refuses the bytes, as `korean` does on 3.14, where it still means euc_kr.
      EXPECT_TRUE(decoded.error().kind() == SourceDecodeError::Kind::UnsupportedEncoding ||
                  decoded.error().kind() == SourceDecodeError::Kind::InvalidEncoding);
      continue;
    }
    EXPECT_EQ(decoded.value().text(), *c.text);
  }
}

// The codecs decoded by logic of their own, and charmap and cp864, on every target: what CPython
// refuses may be refused by decoding or later (a UTF-16 source's last line on 3.12, a string a
// decoded line break ends), what it accepts decodes to a text holding the value it gave `s`.
TEST(DecodeSource, TextCodecsDecodeWhatCPythonCompiles) {
  size_t accepted = 0;
  size_t refused = 0;
  for (const auto& row : tulo::testing::read_rows("source/text_codecs.txt",
                                                  {.split = tulo::testing::RowFormat::Split::Spaces, .fields = 5})) {
    const std::string& name = row.fields[0];
    std::optional<PythonVersion> target = parse_python_version(row.fields[1]);
    ASSERT_TRUE(target.has_value()) << name;
    SCOPED_TRACE(name + " on " + row.fields[1]);
    DecodeOptions options;
    options.target = *target;
    // Names in `\N{...}` escapes are resolved through this function, which the caller supplies;
    // the decoder test below passes the same one to decode_unicode_escape.
    options.character_named = &python::lookup_character_name;
    const std::string bytes = from_hex(row.fields[2], name);  // a UTF-8 text borrows it
    auto decoded = decode_source(bytes, options);
    if (row.fields[3] != "ok") {
      ++refused;
      continue;
    }
    ++accepted;
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    // A dash stands for "no value recorded" and is not hex, so it must not reach from_hex. Such a
    // row still has to decode and name its codec module.
    if (row.fields[4] != "-") {
      EXPECT_NE(decoded.value().text().find(from_hex(row.fields[4], name)), std::string_view::npos)
          << decoded.value().text();
    }
    EXPECT_NE(decoded.value().codec_module, CodecModule::None);
  }
  EXPECT_GT(accepted, 90u);
  EXPECT_GT(refused, 90u);
}

// What each decoder refuses by itself, and the text it gives, on bytes as the tokenizer hands
// them over.
TEST(TextCodecs, DecodeAndRefuseAsCPythonsCodecs) {
  using namespace std::string_literals;
  struct Case {
    CodecId codec;
    std::string bytes;
    std::optional<std::string> text;  // none: refused
  };
  // Literals containing `\0` need the `s` suffix, because a std::string built from a plain char
  // pointer ends at the first null. `"\xFF\xFE" "A\0"s` is written in two pieces because a hex
  // escape takes in each hex digit that follows, and `A` is one.
  const Case cases[] = {
      {CodecId::Utf7, "a+AOk-b+-c+AOk\n", "a\u00e9b+c\u00e9\n"},
      {CodecId::Utf7, "+2D3eAA-", "\U0001F600"},
      {CodecId::Utf7, "+AAo-+AA0-+AAA-", "\n\r\0"s},
      {CodecId::Utf7, "A+", "A"},                 // an empty shift at the end
      {CodecId::Utf7, "+ ", std::nullopt},        // "+" before neither "-" nor base64
      {CodecId::Utf7, "+AO-", std::nullopt},      // six bits left over
      {CodecId::Utf7, "+AOl-", std::nullopt},     // padding bits that are not zero
      {CodecId::Utf7, "+2D0-", std::nullopt},     // a high surrogate alone
      {CodecId::Utf7, "+2D0AQQ-", std::nullopt},  // a high surrogate before another unit
      {CodecId::Utf7, "\xE9", std::nullopt},
      {CodecId::Utf16, "\xFF\xFE" "A\0"s, "A"},
      {CodecId::Utf16, "\xFE\xFF\0"s "A", "A"},
      {CodecId::Utf16, "A\0\x3D\xD8\0\xDE"s, "A\U0001F600"},
      {CodecId::Utf16, "A", std::nullopt},
      {CodecId::Utf16Le, "\0\xDC"s, std::nullopt},
      {CodecId::Utf16Be, "\xD8\0\0A"s, std::nullopt},
      {CodecId::Utf16Be, "\xFE\xFF", "\uFEFF"},  // no mark in one byte order
      {CodecId::RawUnicodeEscape, "\\u00e9\\\\u00e9\\\\\\u00e9\xE9", "\u00e9\\\\u00e9\\\\\u00e9\u00e9"},
      {CodecId::RawUnicodeEscape, "\\x41\\n", "\\x41\\n"},
      {CodecId::RawUnicodeEscape, "\\U0010FFFF", "\U0010FFFF"},
      {CodecId::RawUnicodeEscape, "\\U00110000", std::nullopt},
      {CodecId::RawUnicodeEscape, "\\u00e", std::nullopt},
      {CodecId::RawUnicodeEscape, "\\ud800", std::nullopt},
      {CodecId::UnicodeEscape, R"(\x41\101\0\777\u00e9\a\b\f\n\r\t\v\\\'\")",
       "AA\0\u01FF\u00e9\a\b\f\n\r\t\v\\'\""s},
      {CodecId::UnicodeEscape, "a\\\nb\\q\\8\\\xE9", "ab\\q\\8\\\u00e9"},
      {CodecId::UnicodeEscape, R"(\N{bullet}\N{LATIN CAPITAL LETTER GHA})", "\u2022\u01A2"},
      {CodecId::UnicodeEscape, R"(\N{NO SUCH NAME})", std::nullopt},
      {CodecId::UnicodeEscape, R"(\N{})", std::nullopt},
      {CodecId::UnicodeEscape, R"(\N{BULLET)", std::nullopt},
      {CodecId::UnicodeEscape, R"(\N)", std::nullopt},
      {CodecId::UnicodeEscape, R"(\x4)", std::nullopt},
      {CodecId::UnicodeEscape, R"(\U00110000)", std::nullopt},
      {CodecId::UnicodeEscape, R"(\udc00)", std::nullopt},
      {CodecId::UnicodeEscape, "a\\", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::optional<std::string> text;
    bool used_names = false;
    switch (c.codec) {
      // Base64 digits carry six bits each and are regrouped into 16-bit units. `AOk` gives 18
      // bits: the unit 0x00E9 and two zero bits of padding. `AOl` differs only in its last bit,
      // which makes the padding non-zero, so it is refused. `2D3eAA` gives 36 bits: the surrogates
      // D83D and DE00, joined into U+1F600, and four zero bits.
      case CodecId::Utf7: text = decode_utf7(c.bytes); break;
      // FF FE selects little-endian and FE FF big-endian, and the mark is dropped from the text.
      // Without a mark the bytes are read as little-endian, as the case starting with `A\0`
      // expects. With a stated order, as in the next two branches, a mark is kept as U+FEFF.
      case CodecId::Utf16: text = decode_utf16(c.bytes, Utf16Order::FromMark); break;
      case CodecId::Utf16Le: text = decode_utf16(c.bytes, Utf16Order::Little); break;
      case CodecId::Utf16Be: text = decode_utf16(c.bytes, Utf16Order::Big); break;
      case CodecId::RawUnicodeEscape: text = decode_raw_unicode_escape(c.bytes); break;
      default:
        // Reached by the UnicodeEscape cases, the one codec of the table without a branch above.
        // Octal escapes may exceed a byte: `\777` is 511, hence U+01FF. A backslash before a line
        // break removes both, while an unknown escape such as `\q` or `\8` keeps its backslash.
        text = decode_unicode_escape(c.bytes, &python::lookup_character_name, PythonVersion::Py314, used_names);
        // The flag must be set only when a name was really resolved, so it stays false for refused
        // input. The condition relies on the cases with names starting with `\N{`; a case with the
        // escape further in would need a different test.
        EXPECT_EQ(used_names, c.bytes.starts_with("\\N{") && text.has_value());
        break;
    }
    EXPECT_EQ(text, c.text);
  }
}

// IDNA: ASCII stands for itself; where the ACE prefix occurs anywhere (3.12: in lower case
// only) each label is checked, and one of the prefix is not decoded.
TEST(TextCodecs, IdnaChecksLabelsWhereThePrefixOccurs) {
  struct Case {
    std::string bytes;
    PythonVersion target;
    bool valid;
    std::string ace_label;
  };
  // One character over the longest label accepted once labels are checked: 1025 characters fail
  // beside `axn--b`, and the 1024 left by substr(1) pass.
  const std::string long_label(1025, 'a');
  // In `axn--b` the prefix sits inside a label. That is enough to switch the checks on, but the
  // label does not start with it, so none is reported. On 3.12 an upper-case `XN--` is passed
  // over, and in `a.XN--b.xn--c\n` the label reported is `xn--c\n`: only dots separate labels, so
  // the line break belongs to the last one.
  const Case cases[] = {
      {"a.b.c\n", PythonVersion::Py314, true, ""},
      {long_label + "\n", PythonVersion::Py314, true, ""},  // no prefix: no label is checked
      {long_label + ".axn--b\n", PythonVersion::Py314, false, ""},
      {long_label.substr(1) + ".axn--b\n", PythonVersion::Py314, true, ""},
      {"a.xn--bcher-kva.c\n", PythonVersion::Py314, true, "xn--bcher-kva"},
      {"a.XN--bcher-kva.c\n", PythonVersion::Py313, true, "XN--bcher-kva"},
      {"a.XN--bcher-kva.c\n", PythonVersion::Py312, true, ""},
      {"a.XN--b.xn--c\n", PythonVersion::Py312, true, "xn--c\n"},
      {"a.\xC3\xA9\n", PythonVersion::Py314, false, ""},
      {"xn--" + long_label + ".b", PythonVersion::Py314, false, ""},  // a long label outweighs the prefix
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40) + " on " + std::string(version_text(c.target)));
    // A label with the prefix does not make the result invalid. `valid` stays true and the label
    // comes back in `ace_label`, so a caller has to look at both.
    IdnaCheck check = check_idna(c.bytes, c.target);
    EXPECT_EQ(check.valid, c.valid);
    EXPECT_EQ(check.ace_label, c.ace_label);
  }
}

TEST(DecodeSource, BorrowsUtf8WithoutCarriageReturns) {
  std::string bytes = "x = 1\n";
  auto plain = decode_source(bytes);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain.value().is_borrowed());
  // Equal pointers prove that nothing was copied, so `bytes` has to outlive `plain`. Removing a
  // carriage return changes the text, which is why the second source cannot be borrowed.
  EXPECT_EQ(plain.value().text().data(), bytes.data());
  auto crlf = decode_source("x = 1\r\n");
  ASSERT_TRUE(crlf.ok());
  EXPECT_FALSE(crlf.value().is_borrowed());
  EXPECT_EQ(crlf.value().text(), "x = 1\n");
}

// Null bytes and carriage returns are found in one pass over the file, in blocks of 32 bytes
// and then byte by byte: one at each position around a block's end, whatever comes before it.
TEST(DecodeSource, FindsNullBytesAndCarriageReturnsAtAnyOffset) {
  using namespace std::string_literals;
  struct Case {
    std::string head;  // before the ASCII padding
    size_t padding;
    std::string tail;
    bool null_byte;
    std::optional<std::string> text;  // the decoded text, when there is no null byte
  };
  // Padding of 31 puts the tail's first byte at the end of the first 32-byte block, and 32 puts it
  // just past that block. With `\r\n` after 31 letters the pair straddles the boundary and must
  // still become one line break. After a byte order mark, 29 letters place the null byte at offset
  // 32 of the file but at 29 of the text. The last case shows that UTF-8 text without a final line
  // break is not given one.
  const Case cases[] = {
      {"", 31, "\0"s, true, std::nullopt},
      {"", 32, "\0"s, true, std::nullopt},
      {"", 63, "\0x"s, true, std::nullopt},
      {"\xFF", 40, "\0"s, true, std::nullopt},          // invalid UTF-8 first: the null byte wins
      {"\xEF\xBB\xBF", 29, "\0"s, true, std::nullopt},  // after a byte order mark
      {"# coding: latin-1\n", 20, "\0"s, true, std::nullopt},
      {"", 31, "\r\n", false, std::string(31, 'a') + "\n"},
      {"", 32, "\r", false, std::string(32, 'a') + "\n"},
      {"", 70, "\r\nb", false, std::string(70, 'a') + "\nb"},
      {"\xEF\xBB\xBF", 40, "\r\n", false, std::string(40, 'a') + "\n"},
      {"\xC3\xA9", 33, "\r", false, "\xC3\xA9" + std::string(33, 'a') + "\n"},
      {"# coding: ascii\n", 40, "\r\n", false, "# coding: ascii\n" + std::string(40, 'a') + "\n"},
      {"", 64, "", false, std::string(64, 'a')},
  };
  for (const Case& c : cases) {
    std::string bytes = c.head + std::string(c.padding, 'a') + c.tail;
    SCOPED_TRACE(::testing::Message() << c.head.size() << "+" << c.padding << "+" << c.tail.size());
    auto decoded = decode_source(bytes);
    if (c.null_byte) {
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error().kind(), SourceDecodeError::Kind::NullByte);
      continue;
    }
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value().text(), *c.text);
    // In these cases a carriage return can occur only in the tail, so its presence there tells
    // whether the text had to be rewritten.
    EXPECT_EQ(decoded.value().is_borrowed(), c.tail.find('\r') == std::string::npos);
  }
}

TEST(CodingDeclaration, FindsTheNameAsTheTokenizerDoes) {
  struct Case {
    std::string bytes;
    std::optional<std::string> name;
  };
  // The second line is consulted only if the first holds no code, so `x = 1` hides the declaration
  // below it. A name runs over letters, digits, dots, underscores and hyphens: `a.b_c-d!e` gives
  // `a.b_c-d`. Spaces and tabs may stand before the `#`, and the name may follow the colon
  // directly.
  const Case cases[] = {
      {"# -*- coding: latin-1 -*-\n", "latin-1"},
      {"#!/usr/bin/python\n# coding=utf8\n", "utf8"},
      {"x = 1\n# coding: latin-1\n", std::nullopt},
      {"# vim: fileencoding=koi8-r\n", "koi8-r"},
      {"#coding:", std::nullopt},               // no room for a name
      {"# coding: \n# coding: ascii\n", "ascii"},  // an empty first declaration lets line 2 speak
      {"# coding:\f latin-1\n", std::nullopt},  // form feed is not skipped after the colon
      {"# coding: x\n", "x"},
      {"#coding:latin-1", "latin-1"},
      {"# coding: a.b_c-d!e\n", "a.b_c-d"},
      {"  \t# coding=euc_jp\n", "euc_jp"},
      {"#", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> found = find_coding_declaration(c.bytes);
    EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, c.name) << c.bytes;
  }
}

CodecId multi_byte(std::string_view module) {
  for (size_t i = 0; i < tables::kMultiByte.codecs.size(); ++i) {
    // Ids of multi-byte codecs are the table position added to kFirstMultiByteCodec, so the id
    // changes when the table is reordered. Looking it up by module name keeps the cases below
    // valid.
    if (tables::kMultiByte.codecs[i].module == module) return static_cast<CodecId>(kFirstMultiByteCodec + i);
  }
  ADD_FAILURE() << "no multi-byte codec " << module;
  return CodecId::Unknown;
}

TEST(CodecLookup, FollowsTheAliasRules) {
  struct Case {
    const char* name;
    CodecId id;
  };
  // Utf8 and Utf8Alias are kept apart because a byte order mark accepts the first and conflicts
  // with the second, as `bom_utf8_declaration` and `bom_utf8_alias_declaration` expect above. Dots
  // are not interchangeable with underscores everywhere: `windows.1252` and `s.jis` are found,
  // while `cp.1252`, `shift.jis` and `utf.8` are not.
  const Case cases[] = {
      {"utf-8", CodecId::Utf8},         {"UTF_8", CodecId::Utf8},          {"utf-8-sig", CodecId::Utf8},
      {"utf8", CodecId::Utf8Alias},     {"U8", CodecId::Utf8Alias},        {"utf8.ucs2", CodecId::Utf8Alias},
      {"utf.8", CodecId::Unknown},      {"latin-1", CodecId::Latin1},      {"iso-latin-1-x", CodecId::Latin1},
      {"ISO_8859-1:1987", CodecId::Latin1}, {"l1", CodecId::Latin1},      {"us-ascii", CodecId::Ascii},
      {"iso_646.irv:1991", CodecId::Ascii}, {"ansi_x3.4.1968", CodecId::Ascii}, {"L9", CodecId::Iso8859_15},
      {"iso.8859.15", CodecId::Iso8859_15}, {"iso_8859.15", CodecId::Iso8859_15}, {"u.jis", CodecId::EucJp},
      {"EUC-JP", CodecId::EucJp},       {"cskoi8r", CodecId::Koi8R},       {"windows.1251", CodecId::Windows1251},
      {"1251", CodecId::Windows1251},   {"cp1252", CodecId::Windows1252},  {"Shift-JIS", multi_byte("shift_jis")},
      {"s.jis", multi_byte("shift_jis")}, {"shift.jis", CodecId::Unknown}, {"MS_Kanji", multi_byte("cp932")},
      {"ISO-2022-JP-2004", multi_byte("iso2022_jp_2004")}, {"HZ-GB-2312", multi_byte("hz")},
      {"utf-16", CodecId::Utf16},       {"utf_32_le", CodecId::Unknown},
      {"Windows-1252", CodecId::Windows1252}, {"windows.1252", CodecId::Windows1252}, {"cp.1252", CodecId::Unknown},
      {"cp037", CodecId::Unknown},      {"iso8859-1", CodecId::Latin1},
  };
  for (const Case& c : cases) EXPECT_EQ(lookup_codec(c.name, PythonVersion::Py314), c.id) << c.name;
}

TEST(CodecLookup, NormalisesNames) {
  // Lower-cases, turns underscores into hyphens and keeps the first 12 characters, which is why
  // the trailing `Extra` disappears.
  EXPECT_EQ(normalize_encoding_name("ISO_8859-15_Extra"), "iso-8859-15-");
  // Here a run of other characters becomes one underscore, dots are kept, and nothing is left of
  // the runs at either end.
  EXPECT_EQ(normalize_codec_alias("--ISO 8859..1--"), "iso_8859..1");
  EXPECT_EQ(normalize_codec_alias("a--b__c"), "a_b_c");
}

TEST(Utf8, ReportsTheMaximalInvalidSubpart) {
  struct Case {
    std::string bytes;
    size_t valid_up_to;
    std::optional<uint8_t> error_len;
  };
  // No error_len means that the input ended inside a sequence that could still have been
  // completed, as with `ab\xC3`. A number is the length of the part that can no longer become
  // valid: in `\xE2\x82x` two bytes fit before the x, while in `\xE0\x80\x80` the second byte is
  // already not allowed, so only one counts. valid_up_to is a byte offset: 3 for `a\xC3\xA9\xFF`.
  const Case cases[] = {
      {"ab\xC3", 2, std::nullopt},           {"ab\xE2\x82", 2, std::nullopt},     {"\xF0\x9F\x98", 0, std::nullopt},
      {"\xE2\x82x", 0, 2},                   {"\xF0\x9F\x98x", 0, 3},             {"\xC0\x80", 0, 1},
      {"\xE0\x80\x80", 0, 1},                {"\xED\xB0\x80", 0, 1},              {"\xF5\x80", 0, 1},
      {"a\xC3\xA9\xFF", 3, 1},
  };
  for (const Case& c : cases) {
    std::optional<Utf8Error> error = validate_utf8(c.bytes);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->valid_up_to, c.valid_up_to);
    EXPECT_EQ(error->error_len, c.error_len);
  }
  EXPECT_FALSE(validate_utf8("\xF4\x8F\xBF\xBF and \xEF\xBF\xBF").has_value());
  // Each invalid subpart becomes one U+FFFD, so the unfinished pair E2 82 gives a single
  // replacement. The literals are split because `b` after a hex escape would be read as another
  // digit.
  EXPECT_EQ(utf8_lossy("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

// The validation skips ASCII in blocks of 32 bytes, then 8, then byte by byte: a non-ASCII
// byte or an error in each of them, with what the decoder then knows of the text.
TEST(Utf8, TellsWhetherEveryByteIsAscii) {
  struct Case {
    size_t padding;  // ASCII letters before the tail
    std::string tail;
    bool valid;
    bool ascii;
  };
  // The padding chooses the stage that meets the tail: after 5 letters the byte-wise stage, after
  // 32 the position just past one block, after 40 just past a block of 32 and one of 8. 0x7F is
  // the highest byte that still counts as ASCII.
  const Case cases[] = {
      {0, "", true, true},          {100, "x\r\n", true, true},     {31, "\x7f", true, true},
      {0, "\xC3\xA9", true, false}, {40, "\xC3\xA9" + std::string(40, 'b'), true, false},
      {32, "\xE2\x82\xAC", true, false}, {70, "\xF0\x9F\x98\x80z", true, false},
      {5, "\xFF", false, false},     {64, "\xC3", false, false},
  };
  for (const Case& c : cases) {
    std::string bytes(c.padding, 'a');
    bytes += c.tail;
    // Starts with the wrong answer, so a validation that forgets to write the result fails the
    // check, for invalid input as well.
    bool ascii = !c.ascii;
    EXPECT_EQ(!validate_utf8(bytes, &ascii).has_value(), c.valid) << c.padding;
    EXPECT_EQ(ascii, c.ascii) << c.padding;
    auto decoded = decode_source(bytes);
    if (!c.valid) continue;
    ASSERT_TRUE(static_cast<bool>(decoded));
    EXPECT_EQ(decoded.value().ascii, std::optional<bool>(c.ascii)) << c.padding;
  }
  // A text in another codec leaves it unknown.
  auto latin1 = decode_source("# -*- coding: latin-1 -*-\nx = 1\n");
  ASSERT_TRUE(static_cast<bool>(latin1));
  EXPECT_FALSE(latin1.value().ascii.has_value());
}

TEST(LegacyDecoders, MapEveryHighByteLikeCPython) {
  // Spot checks across the tables; the fixture cases check the decoders end to end.
  auto decode = [](CodecId id, std::string_view bytes) {
    // The id has to be that of a single-byte codec, because the optional index is dereferenced
    // without a check.
    return decode_single_byte(bytes, tables::kSingleByteCodecs[*single_byte_index(id)].high[0]);
  };
  EXPECT_EQ(decode(CodecId::Iso8859_15, "\xA4\xA6\xBE"), std::optional<std::string>("\xE2\x82\xAC\xC5\xA0\xC5\xB8"));
  EXPECT_EQ(decode(CodecId::Koi8R, "\xFF\x9A"), std::optional<std::string>("\xD0\xAA\xC2\xA0"));
  EXPECT_EQ(decode(CodecId::Windows1251, "\x88\xB9"), std::optional<std::string>("\xE2\x82\xAC\xE2\x84\x96"));
  EXPECT_EQ(decode(CodecId::Windows1251, "\x98"), std::nullopt);
  EXPECT_EQ(decode(CodecId::Windows1252, "a\x80\x9F\xFF"), std::optional<std::string>("a\xE2\x82\xAC\xC5\xB8\xC3\xBF"));
  // Windows-1252 assigns no character to these five bytes. One of them refuses the whole text,
  // even after the valid `ok`, instead of giving a partial result.
  for (char undefined : {'\x81', '\x8D', '\x8F', '\x90', '\x9D'}) {
    EXPECT_EQ(decode(CodecId::Windows1252, std::string("ok") + undefined), std::nullopt);
  }
  auto euc_jp = *multi_byte_index(CodecId::EucJp);
  // B0 A1 is a two-byte character, and the lead byte 8F announces a three-byte one, so five bytes
  // give two characters. `\x8F\xA1` is refused because its third byte is absent, and `\xFE\xFE`
  // because the pair maps to no character.
  EXPECT_EQ(decode_multibyte("\xB0\xA1\x8F\xB0\xA1", euc_jp), std::optional<std::string>("\xE4\xBA\x9C\xE4\xB8\x82"));
  EXPECT_EQ(decode_multibyte("\x8F\xA1", euc_jp), std::nullopt);
  EXPECT_EQ(decode_multibyte("\xFE\xFE", euc_jp), std::nullopt);
}

}  // namespace
}  // namespace tulo::source
