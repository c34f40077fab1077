// The identifier classes, NFKC and the `\N{...}` names per target: each target's Unicode
// database, as its interpreter answers str.isidentifier(), binds names and compiles "\N{name}"
// (the expected values were read from the reference interpreters: 3.12.7, 3.13.15, 3.14.8,
// 3.15.0rc1).
#include "python/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "python/ast.h"
#include "python/parser.h"
#include "source/source.h"
#include "support/fixture_file.h"

namespace tulo::python {
namespace {

TEST(Unicode, IdentifierClassesFollowEachTargetsUnicodeVersion) {
  // Starting and continuing are held apart because the second set is wider: 0x300 may follow a
  // letter but may not begin a name. In these rows whatever can start can also continue.
  struct Case {
    uint32_t code_point;
    bool start[4];  // 3.12, 3.13, 3.14, 3.15
    bool continues[4];
  } cases[] = {
      {0xe9, {true, true, true, true}, {true, true, true, true}},
      {0xd7, {false, false, false, false}, {false, false, false, false}},   // multiplication sign
      {0x300, {false, false, false, false}, {true, true, true, true}},     // combining grave accent
      {0x200c, {false, false, false, false}, {false, true, true, true}},   // zero-width non-joiner: 15.1
      {0x2ebf0, {false, true, true, true}, {false, true, true, true}},     // CJK extension I: 15.1
      {0x1c89, {false, false, true, true}, {false, false, true, true}},    // Unicode 16.0
      {0x88f, {false, false, false, true}, {false, false, false, true}},   // Unicode 17.0
      {0x10ffff, {false, false, false, false}, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    for (int v = 0; v < 4; ++v) {
      // The cast relies on the enumerators of PythonVersion running without gaps from 3.12 at 0 to
      // 3.15 at 3. A new target needs another column in each array and a higher loop bound, here
      // and in the tests below.
      auto target = static_cast<PythonVersion>(v);
      // std::hex stays in force on the stream, so std::dec has to come before the minor version.
      // Otherwise 12 would print as "c".
      EXPECT_EQ(is_identifier_start(c.code_point, target), c.start[v])
          << std::hex << c.code_point << " on 3." << std::dec << 12 + v;
      EXPECT_EQ(is_identifier_continue(c.code_point, target), c.continues[v])
          << std::hex << c.code_point << " on 3." << std::dec << 12 + v;
    }
  }
}

// Code points in hex joined by "." as UTF-8.
std::string from_hex(std::string_view dotted) {
  // Each pass of the loop takes one group off the front. "41.300" gives the byte 41 for the letter
  // A and then CC 80 for U+0300; an empty input gives an empty string.
  std::string out;
  while (!dotted.empty()) {
    // With no dot left, find returns npos, and the minimum turns that into the length, so the last
    // group runs to the end of the text.
    size_t dot = std::min(dotted.find('.'), dotted.size());
    // std::stoul throws on a group without hex digits. The "-" that marks a refused name must
    // therefore be sorted out by the caller before a field comes here.
    source::append_utf8(out, static_cast<uint32_t>(std::stoul(std::string(dotted.substr(0, dot)), nullptr, 16)));
    // The extra 1 skips the dot, but after the last group there is none, and removing more than
    // the view holds is undefined. For "41.300" the first pass removes 3 characters; the second
    // has dot = 3 and removes min(4, 3) = 3, which ends the loop.
    dotted.remove_prefix(std::min(dot + 1, dotted.size()));
  }
  return out;
}

// Every code point that NFKC changes, and identifiers whose marks reorder and compose, bind on
// each target the name its CPython binds (from the target's own Unicode version), or are
// refused where it refuses them: a character it does not let into an identifier, a name that
// 3.13 and later read as None, True or False.
TEST(Unicode, IdentifiersBindTheNamesOfEachTargetsNormalisation) {
  // Field 0 is the spelling written into the program. Fields 1 to 4 hold, in target order, the
  // name it must bind, or "-" where the target must refuse it.
  std::vector<testing::FixtureRow> rows = testing::read_rows(
      "python/identifiers.txt", {.split = testing::RowFormat::Split::Spaces, .fields = 5});
  // A fixture cut short would let the loops below pass while checking next to nothing, so the test
  // stops here.
  ASSERT_GT(rows.size(), 4000u);
  // Accepted rows are joined into one module per target and parsed in a single call, which keeps
  // thousands of rows cheap. Refused rows are parsed one by one.
  for (int v = 0; v < 4; ++v) {
    auto target = static_cast<PythonVersion>(v);
    std::string module;
    // Grows in step with `module`, so statement i of the parsed body belongs to bound[i]. The
    // pointers lead into `rows`, which must not change while they are held.
    std::vector<const testing::FixtureRow*> bound;
    size_t refused = 0;
    for (const testing::FixtureRow& row : rows) {
      std::string line = from_hex(row.fields[0]) + " = 0\n";
      if (row.fields[1 + v] != "-") {
        module += line;
        bound.push_back(&row);
        continue;
      }
      ++refused;
      // Parsed on its own because a failed parse of a joined module would show only that some line
      // was refused, not that each one was.
      EXPECT_FALSE(parse_module(line, target).ok()) << "line " << row.line << " on 3." << 12 + v;
    }
    // Guards against a fixture that has lost its "-" fields, with which the refusal check would
    // run rarely or not at all.
    EXPECT_GT(refused, 1000u);
    ParseResult result = parse_module(module, target);
    ASSERT_TRUE(result.ok()) << "3." << 12 + v << ": " << result.errors[0].message();
    // The loop below pairs statements with rows by index. One statement too many or too few would
    // shift the pairs or run past the end, so a mismatch ends the test.
    ASSERT_EQ(result.module->body.size(), bound.size());
    for (size_t i = 0; i < bound.size(); ++i) {
      // The lines all have the form `name = 0`, so the first target is a Name. Its id must be the
      // normalised form, whatever spelling the source line used.
      const auto& name = result.module->body[i]->as<Assign>().targets[0]->as<Name>();
      EXPECT_EQ(name.id, from_hex(bound[i]->fields[1 + v])) << "line " << bound[i]->line << " on 3." << 12 + v;
    }
  }
}

// Many rows come in pairs around the edge of a range: 4DBF is found and 4DC0 is not. Where a
// version extends a range, the edge moves with the target: 2B739 is found on all four, 2B73A on
// 3.15 alone.
TEST(Unicode, CharacterNamesFollowEachTargetsDatabase) {
  // Negative, so it cannot equal a code point, and "NULL", whose code point is 0, stays distinct
  // from a refusal. This is also why the table holds int64_t rather than uint32_t.
  constexpr int64_t kNo = -1;  // the target refuses the name
  struct Case {
    // An owning string, since one row builds its 200-character name at run time and a pointer or
    // view would outlive that temporary.
    std::string name;
    int64_t code_point[4];  // 3.12, 3.13, 3.14, 3.15
  } cases[] = {
      // Names and aliases in any case, exactly as spelled: no other spaces, no named sequences.
      {"LATIN SMALL LETTER A", {0x61, 0x61, 0x61, 0x61}},
      {"latin small letter a", {0x61, 0x61, 0x61, 0x61}},
      {"Latin Small Letter A", {0x61, 0x61, 0x61, 0x61}},
      {"LATIN SMALL LETTER AA", {0xA733, 0xA733, 0xA733, 0xA733}},
      {"LATIN SMALL LETTER", {kNo, kNo, kNo, kNo}},
      {"LATIN SMALL LETTER A ", {kNo, kNo, kNo, kNo}},
      {" LATIN SMALL LETTER A", {kNo, kNo, kNo, kNo}},
      {"LATIN SMALL  LETTER A", {kNo, kNo, kNo, kNo}},
      {"LATIN_SMALL LETTER A", {kNo, kNo, kNo, kNo}},
      {"LATIN SMALL LETTER \xc3\xa9", {kNo, kNo, kNo, kNo}},
      {"LATIN SMALL LETTER A WITH MACRON AND GRAVE", {kNo, kNo, kNo, kNo}},
      {"", {kNo, kNo, kNo, kNo}},
      {std::string(200, 'A'), {kNo, kNo, kNo, kNo}},
      {"SPACE", {0x20, 0x20, 0x20, 0x20}},
      {"HYPHEN-MINUS", {0x2D, 0x2D, 0x2D, 0x2D}},
      {"BOX DRAWINGS LIGHT DIAGONAL UPPER CENTRE TO MIDDLE RIGHT AND MIDDLE LEFT TO LOWER CENTRE",
       {0x1FBA9, 0x1FBA9, 0x1FBA9, 0x1FBA9}},
      {"NULL", {0x0, 0x0, 0x0, 0x0}},
      {"null", {0x0, 0x0, 0x0, 0x0}},
      {"LF", {0xA, 0xA, 0xA, 0xA}},
      {"BYTE ORDER MARK", {0xFEFF, 0xFEFF, 0xFEFF, 0xFEFF}},
      // Names and aliases each Unicode version adds.
      {"IDEOGRAPHIC DESCRIPTION CHARACTER ROTATION", {kNo, 0x2FFF, 0x2FFF, 0x2FFF}},
      {"CUNEIFORM SIGN KALAM", {kNo, kNo, 0x12327, 0x12327}},
      {"MENDE KIKAKUI SYLLABLE M172 MBO", {kNo, kNo, 0x1E899, 0x1E899}},
      {"TODHRI LETTER A", {kNo, kNo, 0x105C0, 0x105C0}},
      {"GARAY CAPITAL LETTER A", {kNo, kNo, 0x10D50, 0x10D50}},
      {"BAMUM LETTER PHASE-B NGGOM", {kNo, kNo, kNo, 0x1688E}},
      // CJK unified ideographs: in capitals with four or five digits on 3.12, in any case without
      // leading zeros later.
      {"CJK UNIFIED IDEOGRAPH-4E00", {0x4E00, 0x4E00, 0x4E00, 0x4E00}},
      {"cjk unified ideograph-4e00", {kNo, 0x4E00, 0x4E00, 0x4E00}},
      {"CJK UNIFIED IDEOGRAPH-4e00", {kNo, 0x4E00, 0x4E00, 0x4E00}},
      {"Cjk Unified Ideograph-4E00", {kNo, 0x4E00, 0x4E00, 0x4E00}},
      {"CJK UNIFIED IDEOGRAPH-04E00", {0x4E00, kNo, kNo, kNo}},
      {"CJK UNIFIED IDEOGRAPH-020000", {kNo, kNo, kNo, kNo}},
      {"CJK UNIFIED IDEOGRAPH-33FF", {kNo, kNo, kNo, kNo}},
      {"CJK UNIFIED IDEOGRAPH-3400", {0x3400, 0x3400, 0x3400, 0x3400}},
      {"CJK UNIFIED IDEOGRAPH-4DBF", {0x4DBF, 0x4DBF, 0x4DBF, 0x4DBF}},
      {"CJK UNIFIED IDEOGRAPH-4DC0", {kNo, kNo, kNo, kNo}},
      {"CJK UNIFIED IDEOGRAPH-9FFF", {0x9FFF, 0x9FFF, 0x9FFF, 0x9FFF}},
      {"CJK UNIFIED IDEOGRAPH-A000", {kNo, kNo, kNo, kNo}},
      {"CJK UNIFIED IDEOGRAPH-2B739", {0x2B739, 0x2B739, 0x2B739, 0x2B739}},
      {"CJK UNIFIED IDEOGRAPH-2B73A", {kNo, kNo, kNo, 0x2B73A}},
      {"CJK UNIFIED IDEOGRAPH-2CEA1", {0x2CEA1, 0x2CEA1, 0x2CEA1, 0x2CEA1}},
      {"CJK UNIFIED IDEOGRAPH-2CEAD", {kNo, kNo, kNo, 0x2CEAD}},
      {"CJK UNIFIED IDEOGRAPH-2CEAE", {kNo, kNo, kNo, kNo}},
      {"CJK UNIFIED IDEOGRAPH-2EBEF", {kNo, kNo, kNo, kNo}},
      {"CJK UNIFIED IDEOGRAPH-2EBF0", {kNo, 0x2EBF0, 0x2EBF0, 0x2EBF0}},
      {"CJK UNIFIED IDEOGRAPH-2EE5D", {kNo, 0x2EE5D, 0x2EE5D, 0x2EE5D}},
      {"CJK UNIFIED IDEOGRAPH-2EE5E", {kNo, kNo, kNo, kNo}},
      {"CJK UNIFIED IDEOGRAPH-323AF", {0x323AF, 0x323AF, 0x323AF, 0x323AF}},
      {"CJK UNIFIED IDEOGRAPH-323B0", {kNo, kNo, kNo, 0x323B0}},
      {"CJK UNIFIED IDEOGRAPH-33479", {kNo, kNo, kNo, 0x33479}},
      {"CJK UNIFIED IDEOGRAPH-3347A", {kNo, kNo, kNo, kNo}},
      // Hangul syllables: in capitals on 3.12, in any case later; the longest jamo first.
      {"HANGUL SYLLABLE GA", {0xAC00, 0xAC00, 0xAC00, 0xAC00}},
      {"HANGUL SYLLABLE HIH", {0xD7A3, 0xD7A3, 0xD7A3, 0xD7A3}},
      {"HANGUL SYLLABLE GGAGG", {0xAE4E, 0xAE4E, 0xAE4E, 0xAE4E}},
      {"hangul syllable gag", {kNo, 0xAC01, 0xAC01, 0xAC01}},
      {"HANGUL SYLLABLE gag", {kNo, 0xAC01, 0xAC01, 0xAC01}},
      {"Hangul Syllable Gag", {kNo, 0xAC01, 0xAC01, 0xAC01}},
      {"HANGUL SYLLABLE GAGGG", {kNo, kNo, kNo, kNo}},
      {"HANGUL SYLLABLE G", {kNo, kNo, kNo, kNo}},
      {"HANGUL SYLLABLE", {kNo, kNo, kNo, kNo}},
      {"HANGUL SYLLABLE ", {kNo, kNo, kNo, kNo}},
      // Tangut ideographs: from 3.13 on, though only 3.15's unicodedata.name() gives them.
      {"TANGUT IDEOGRAPH-16FFF", {kNo, kNo, kNo, kNo}},
      {"TANGUT IDEOGRAPH-17000", {kNo, 0x17000, 0x17000, 0x17000}},
      {"tangut ideograph-17000", {kNo, 0x17000, 0x17000, 0x17000}},
      {"TANGUT IDEOGRAPH-017000", {kNo, kNo, kNo, kNo}},
      {"TANGUT IDEOGRAPH-187F7", {kNo, 0x187F7, 0x187F7, 0x187F7}},
      {"TANGUT IDEOGRAPH-187F8", {kNo, kNo, kNo, 0x187F8}},
      {"TANGUT IDEOGRAPH-187FF", {kNo, kNo, kNo, 0x187FF}},
      {"TANGUT IDEOGRAPH-18800", {kNo, kNo, kNo, kNo}},
      {"TANGUT IDEOGRAPH-18D08", {kNo, 0x18D08, 0x18D08, 0x18D08}},
      {"TANGUT IDEOGRAPH-18D09", {kNo, kNo, kNo, 0x18D09}},
      {"TANGUT IDEOGRAPH-18D1E", {kNo, kNo, kNo, 0x18D1E}},
      {"TANGUT IDEOGRAPH-18D1F", {kNo, kNo, kNo, kNo}},
      {"TANGUT COMPONENT-001", {0x18800, 0x18800, 0x18800, 0x18800}},
      // The other families: in any case on every target, the code point without leading zeros.
      {"KHITAN SMALL SCRIPT CHARACTER-18AFF", {kNo, kNo, kNo, kNo}},
      {"khitan small script character-18b00", {0x18B00, 0x18B00, 0x18B00, 0x18B00}},
      {"KHITAN SMALL SCRIPT CHARACTER-18CD5", {0x18CD5, 0x18CD5, 0x18CD5, 0x18CD5}},
      {"KHITAN SMALL SCRIPT CHARACTER-18CD6", {kNo, kNo, kNo, kNo}},
      {"KHITAN SMALL SCRIPT CHARACTER-18CFF", {kNo, kNo, 0x18CFF, 0x18CFF}},
      {"NUSHU CHARACTER-1B16F", {kNo, kNo, kNo, kNo}},
      {"NUSHU CHARACTER-1B170", {0x1B170, 0x1B170, 0x1B170, 0x1B170}},
      {"nushu character-1b2fb", {0x1B2FB, 0x1B2FB, 0x1B2FB, 0x1B2FB}},
      {"NUSHU CHARACTER-1B2FC", {kNo, kNo, kNo, kNo}},
      {"CJK COMPATIBILITY IDEOGRAPH-F8FF", {kNo, kNo, kNo, kNo}},
      {"CJK COMPATIBILITY IDEOGRAPH-F900", {0xF900, 0xF900, 0xF900, 0xF900}},
      {"cjk compatibility ideograph-fa6d", {0xFA6D, 0xFA6D, 0xFA6D, 0xFA6D}},
      {"CJK COMPATIBILITY IDEOGRAPH-FA6E", {kNo, kNo, kNo, kNo}},
      {"CJK COMPATIBILITY IDEOGRAPH-0F900", {kNo, kNo, kNo, kNo}},
      {"CJK COMPATIBILITY IDEOGRAPH-2FA1D", {0x2FA1D, 0x2FA1D, 0x2FA1D, 0x2FA1D}},
      {"CJK COMPATIBILITY IDEOGRAPH-2FA1E", {kNo, kNo, kNo, kNo}},
      {"EGYPTIAN HIEROGLYPH-1345F", {kNo, kNo, kNo, kNo}},
      {"EGYPTIAN HIEROGLYPH-13460", {kNo, kNo, 0x13460, 0x13460}},
      {"egyptian hieroglyph-143fa", {kNo, kNo, 0x143FA, 0x143FA}},
      {"EGYPTIAN HIEROGLYPH-143FB", {kNo, kNo, kNo, kNo}},
      {"EGYPTIAN HIEROGLYPH A001", {0x13000, 0x13000, 0x13000, 0x13000}},
  };
  for (const Case& c : cases) {
    for (int v = 0; v < 4; ++v) {
      std::optional<uint32_t> cp = lookup_character_name(c.name, static_cast<PythonVersion>(v));
      // The condition asks whether the optional holds a value, not whether the value is nonzero,
      // so a result of 0 is compared as 0 and only an empty result becomes kNo.
      EXPECT_EQ(cp ? static_cast<int64_t>(*cp) : kNo, c.code_point[v])
          << "\\N{" << c.name << "} on 3." << 12 + v;
    }
  }
}

}  // namespace
}  // namespace tulo::python
