// Docstring clean-up as CPython 3.13+ does it at compile time (checked against
// `compile()`'s __doc__ of each case).
#include <gtest/gtest.h>

#include <string>

#include "compiler/definition/docstring.h"

namespace tulo::compiler::definition {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(CleanDocstring, MatchesCPython) {
  const Case cases[] = {
      {"Summary.\n\n    Body.\n    ", "Summary.\n\nBody.\n"},
      {"  x", "x"},
      {"a\n\tb", "a\nb"},
      {"a\n  b\n    c", "a\nb\n  c"},
      {"a\n\n", "a\n\n"},
      {"", ""},
      {"\n    x\n  y\n", "\n  x\ny\n"},
      {"a\n\f b", "a\n\f b"},
      {"a\n\xc2\xa0" "b", "a\n\xc2\xa0" "b"},
      {"x\r\ty", "x\r        y"},
      // Tab stops count characters, not UTF-8 bytes.
      {"\xc3\xa9\tx\n  y", "\xc3\xa9       x\ny"},
      {"  first\n   second\n   third", "first\nsecond\nthird"},
      {"a\n    \n  b", "a\n  \nb"},
      // Indentation of eight spaces and more (counted eight bytes at a time).
      {"a\n          b\n         c", "a\n b\nc"},
      {"a\n            \n        b", "a\n    \nb"},
      {"                 x\n                y", "x\ny"},
      {"a\n        b\n        ", "a\nb\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_docstring(c.input), c.expected) << "input: " << c.input;
  }
}

}  // namespace
}  // namespace tulo::compiler::definition
