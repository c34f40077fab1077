/*
 * Pins down the texts CompileError produces, both message() and debug_string(), and shows that two
 * errors are equal only if their ranges are too.
 */
#include <gtest/gtest.h>

#include "errors/compile_error.h"

namespace tulo::compiler {
namespace {

TEST(CompileError, RendersEveryVariant) {
  struct Case {
    CompileError error;
    const char* rendered;
  };
  // Three rows pass this range, and their expected texts must not contain it; the parse row is the
  // one that shows its own, 10..12.
  const python::TextRange range{3, 9};
  // Parse, pattern and syntax errors share one prefix, while docstring and unsupported errors are
  // rendered without any.
  const Case cases[] = {
      {CompileError::invalid_filename(), "embedded null character"},
      {CompileError::decode(source::SourceDecodeError::null_byte()),
       "failed to decode Python source: source code string cannot contain null bytes"},
      {CompileError::parse(python::ParseError{"Expected an expression", {10, 12}}),
       "failed to parse Python source: Expected an expression at byte range 10..12"},
      {CompileError::invalid_pattern("alternative patterns bind different names", range),
       "failed to parse Python source: alternative patterns bind different names"},
      {CompileError::invalid_syntax("too many nested parentheses", range),
       "failed to parse Python source: too many nested parentheses"},
      {CompileError::invalid_docstring("'utf-8' codec can't encode character '\\udc80': surrogates not allowed", range),
       "'utf-8' codec can't encode character '\\udc80': surrogates not allowed"},
      {CompileError::unsupported("module local count exceeds CPython's u32 limit"),
       "module local count exceeds CPython's u32 limit"},
      {CompileError::internal("parser did not return a module"),
       "internal compiler error: parser did not return a module"},
  };
  // The debug text is printed on a mismatch, to tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.rendered) << c.error.debug_string();
}

TEST(CompileError, KeepsTheRangeWithoutRenderingIt) {
  CompileError error = CompileError::invalid_syntax("'return' outside function", {4, 10});
  EXPECT_EQ(error.kind(), CompileError::Kind::InvalidSyntax);
  EXPECT_EQ(error.range(), (python::TextRange{4, 10}));
  EXPECT_EQ(error.debug_string(), "InvalidSyntax { message: \"'return' outside function\", range: 4..10 }");
  // Only the end differs, 11 against 10, so a comparison by kind and message alone would fail
  // here.
  EXPECT_NE(error, CompileError::invalid_syntax("'return' outside function", {4, 11}));
  EXPECT_EQ(error, CompileError::invalid_syntax("'return' outside function", {4, 10}));
}

}  // namespace
}  // namespace tulo::compiler
