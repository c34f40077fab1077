// The bracket-depth pre-check's own rules. How it stands among the parse's errors (which error
// a module gets) is the parse step's test (tests/pipeline/parse_step_test.cpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "python/bracket_depth.h"

namespace tulo::python::bracket_depth {
namespace {

TEST(BracketDepth, KeywordFollowsNumber) {
  struct Case {
    std::string_view text;
    uint32_t number_end;
    bool refused;
  };
  const Case cases[] = {
      {"1", 1, false},        {"1 x", 1, false},     {"1x", 1, true},       {"1if x", 1, false},
      {"1in x", 1, false},    {"1is x", 1, false},   {"1and x", 1, false},  {"1andy", 1, true},
      {"1else", 1, false},    {"1for", 1, false},    {"1not in", 1, false}, {"1or", 1, false},
      {"1orx", 1, true},      {"1_", 1, true},       {"1a", 1, true},       {"0b12", 3, true},
      {"0o78", 3, true},      {"0x1f", 4, false},    {"12", 1, false},      {"1.", 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keyword_follows_number(c.text, 0, c.number_end), c.refused) << c.text;
  }
}

std::string nest(int n, std::string_view inner = "x") {
  return std::string(n, '(') + std::string(inner) + std::string(n, ')');
}

// The check runs only past 200 opening brackets anywhere in the text, and then reports the
// bracket that opens the 201st level, unless the tokenizer would stop before it.
TEST(BracketDepth, ReportsTheBracketOpeningLevel201) {
  EXPECT_FALSE(needs_bracket_check(nest(200)));
  EXPECT_TRUE(needs_bracket_check(nest(201)));
  // Brackets in strings and comments count for the question, not for the depth.
  const std::string quoted = "'" + std::string(201, '(') + "'\n";
  EXPECT_TRUE(needs_bracket_check(quoted));
  EXPECT_EQ(check_bracket_depth(quoted, PythonVersion::Py314), std::nullopt);
  struct Case {
    std::string text;
    std::optional<TextRange> bracket;
  };
  const Case cases[] = {
      {nest(200) + "\n", std::nullopt},
      {nest(201) + "\n", TextRange{200, 201}},
      {"x = " + nest(250) + "\n", TextRange{204, 205}},
      {"(]\n" + nest(201) + "\n", std::nullopt},  // a mismatched bracket first
      {"'abc\n" + nest(201) + "\n", std::nullopt},  // an unterminated string first
  };
  for (const Case& c : cases) {
    for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py315}) {
      EXPECT_EQ(check_bracket_depth(c.text, target), c.bracket) << c.text.substr(0, 8) << " " << version_text(target);
    }
  }
}

}  // namespace
}  // namespace tulo::python::bracket_depth
