/*
 * Checks how a percent format applied to a tuple display is split into literal texts and fields. A
 * helper builds the expression and writes the resulting pieces as one line, which a table of
 * formats compares with the expected text. The remaining test covers expressions of the wrong
 * shape.
 */
#include "constant/percent_format.h"

#include <gtest/gtest.h>

#include "tree_builder.h"

namespace tulo::constant {
namespace {

using testing::TreeBuilder;

// "code:spec" per field ("code" alone without a spec), "'text'" per literal piece, or "none".
std::string pieces_of(TreeBuilder& b, std::string_view format, int elements) {
  std::vector<python::Expr*> names;
  // Only the number of elements matters here, so the same name serves for all of them.
  for (int i = 0; i < elements; ++i) names.push_back(b.name("x"));
  auto* e = b.binary(b.str(format), python::Operator::Mod, b.tuple(names));
  auto pieces = percent_format_pieces(*e);
  if (!pieces) return "none";
  std::string out;
  for (const auto& piece : *pieces) {
    if (!out.empty()) out += ' ';
    if (const auto* text = std::get_if<PercentText>(&piece)) {
      out += (text->text.is(ConstantKind::RawStr) ? "raw'" : "'") + text->text.text() + "'";
    } else {
      const auto& field = std::get<PercentField>(piece);
      out += std::to_string(field.conversion);
      if (field.format_spec) out += ":" + *field.format_spec;
    }
  }
  return out;
}

TEST(PercentFormat, SplitsTheFormatsCPythonRewrites) {
  TreeBuilder b;
  // Percent formatting pads strings on the left but a format spec pads them on the right, so "%5s"
  // needs ">5" and "%-5s" just "5".
  struct Case {
    std::string_view format;
    int elements;
    std::string_view expected;
  } cases[] = {
      {"%s", 1, "1"},
      {"%5s", 1, "1:>5"},
      {"%-5s", 1, "1:5"},
      {"%.3r", 1, "2:.3"},
      {"%5.2a", 1, "3:>5.2"},
      {"%.s", 1, "1:.0"},
      {"%05s", 1, "1:>5"},
      {"%123s", 1, "none"},
      {"%.123s", 1, "none"},
      {"%d", 1, "none"},
      {"%s %s", 1, "none"},
      {"%s", 2, "none"},
      {"abc%", 0, "none"},
      {"100%% sure: %s", 1, "'100% sure: ' 1"},
      {"abc", 0, "'abc'"},
      {"", 0, ""},
      {"x=%s y=%-5r", 2, "'x=' 1 ' y=' 2:5"},
      {"\xed\xa0\x80%s", 1, "raw'\xed\xa0\x80' 1"},
  };
  // An empty format gives an empty list of pieces, written as "", which is a success and differs
  // from "none".
  for (const auto& c : cases) EXPECT_EQ(pieces_of(b, c.format, c.elements), c.expected) << c.format;
}

TEST(PercentFormat, OnlyAStringLiteralWithATupleDisplay) {
  TreeBuilder b;
  EXPECT_FALSE(percent_format_pieces(*b.binary(b.str("%s"), python::Operator::Mod, b.name("x"))));
  EXPECT_FALSE(percent_format_pieces(*b.binary(b.str("%s"), python::Operator::Add, b.tuple({b.name("x")}))));
  EXPECT_FALSE(percent_format_pieces(*b.binary(b.bytes("%s"), python::Operator::Mod, b.tuple({b.name("x")}))));
}

}  // namespace
}  // namespace tulo::constant
