// The module pipeline up to the parse: the bracket-depth pre-check, parse errors and syntax the
// target does not support.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pipeline/pipeline.h"

namespace tulo::compiler {
namespace {

std::optional<CompileError> compile_outcome(std::string_view text, PythonVersion target) {
  pipeline::CompileOptions options;
  options.python_version = target;
  auto name = pipeline::SourceFileName::from_path("m.py");
  auto result = pipeline::compile_module(text, name.value(), options);
  if (result.ok()) return std::nullopt;
  return result.error();
}

CompileError compile_error(std::string_view text, PythonVersion target = PythonVersion::Py314) {
  std::optional<CompileError> error = compile_outcome(text, target);
  EXPECT_TRUE(error.has_value()) << text;
  return error.value_or(CompileError::internal("compiled"));
}

std::string nest(std::string_view open, std::string_view close, int n, std::string_view inner) {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  s += inner;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

// The whole pipeline runs: the module compiles.
bool compiles(std::string_view text, PythonVersion target = PythonVersion::Py314) {
  std::optional<CompileError> error = compile_outcome(text, target);
  if (error) ADD_FAILURE() << error->debug_string();
  return !error;
}

TEST(ParseStep, BracketDepthLimit) {
  EXPECT_TRUE(compiles(nest("(", ")", 200, "x") + "\n"));
  CompileError deep = compile_error(nest("(", ")", 201, "x") + "\n");
  EXPECT_EQ(deep.kind(), CompileError::Kind::InvalidSyntax);
  EXPECT_EQ(deep.message(), "failed to parse Python source: too many nested parentheses");
  EXPECT_EQ(deep.range(), (python::TextRange{200, 201}));
  // Mixed brackets count together; the error is at the innermost one.
  CompileError mixed = compile_error(nest("[", "]", 101, nest("(", ")", 100, "x")) + "\n");
  EXPECT_EQ(mixed.kind(), CompileError::Kind::InvalidSyntax);
  EXPECT_EQ(mixed.range(), (python::TextRange{200, 201}));
  // 300 brackets that never nest deeper than 2 pass the check.
  std::string shallow;
  for (int i = 0; i < 150; ++i) shallow += "f((x))\n";
  EXPECT_TRUE(compiles(shallow));
  // The error wins over later syntax errors.
  EXPECT_EQ(compile_error(nest("(", ")", 201, "x") + "\n$$ = )\n").kind(),
            CompileError::Kind::InvalidSyntax);
}

TEST(ParseStep, BracketCheckStopsWhereCPythonsTokenizerWouldFailFirst) {
  std::string deep = nest("(", ")", 201, "x") + "\n";
  // A closing bracket that does not match, before the deep nesting.
  EXPECT_EQ(compile_error("(]\n" + deep).kind(), CompileError::Kind::Parse);
  // A number directly followed by a name; `1if` is fine.
  EXPECT_EQ(compile_error("1x\n" + deep).kind(), CompileError::Kind::Parse);
  EXPECT_EQ(compile_error("1if x else y\n" + deep).kind(), CompileError::Kind::InvalidSyntax);
  // `$` does not stop the check; another unknown character does.
  EXPECT_EQ(compile_error("$\n" + deep).kind(), CompileError::Kind::InvalidSyntax);
  EXPECT_EQ(compile_error("\x01\n" + deep).kind(), CompileError::Kind::Parse);
  // An unterminated string stops it.
  EXPECT_EQ(compile_error("'abc\n" + deep).kind(), CompileError::Kind::Parse);
}

TEST(ParseStep, BracketCheckAndIndentation) {
  std::string deep = nest("(", ")", 201, "x") + "\n";
  CompileError indented = compile_error("x = 1\n  y = 2\n" + deep);
  ASSERT_EQ(indented.kind(), CompileError::Kind::Parse);
  EXPECT_EQ(indented.parse_error().kind, python::ParseErrorKind::UnexpectedIndentation);
  // Deep nesting on an indented line of a valid block is the nesting error.
  EXPECT_EQ(compile_error("if x:\n    " + deep).kind(), CompileError::Kind::InvalidSyntax);
}

TEST(ParseStep, TemplateStringBracesCountOnlyWhereTStringsExist) {
  // A replacement field's brace plus 200 parentheses: 201 levels where t-strings exist.
  std::string braces = "t'{" + nest("(", ")", 200, "x") + "}'\n";
  EXPECT_EQ(compile_error(braces, PythonVersion::Py314).kind(), CompileError::Kind::InvalidSyntax);
  EXPECT_EQ(compile_error(braces, PythonVersion::Py314).text(), "too many nested parentheses");
  // 3.12 sees a name and a plain string: no nesting there, and the t-string is then unsupported.
  CompileError old = compile_error(braces, PythonVersion::Py312);
  EXPECT_NE(old.message().find("t-string"), std::string::npos) << old.debug_string();
}

TEST(ParseStep, ParseErrorsAndUnsupportedSyntax) {
  CompileError parse = compile_error("x = (1,\n");
  EXPECT_EQ(parse.kind(), CompileError::Kind::Parse);
  EXPECT_EQ(parse.message(),
            "failed to parse Python source: unexpected EOF while parsing at byte range 8..8");
  CompileError tstring = compile_error("x = t'{a}'\n", PythonVersion::Py312);
  EXPECT_EQ(tstring.kind(), CompileError::Kind::InvalidSyntax);
  EXPECT_EQ(tstring.message(),
            "failed to parse Python source: Cannot use t-strings on Python 3.12 (syntax was added "
            "in Python 3.14)");
  EXPECT_EQ(tstring.range(), (python::TextRange{4, 10}));
  CompileError except = compile_error("try: pass\nexcept A, B: pass\n", PythonVersion::Py313);
  EXPECT_EQ(except.text(),
            "Multiple exception types must be parenthesized on Python 3.13 (syntax was added in "
            "Python 3.14)");
  // Parse errors win over unsupported syntax.
  EXPECT_EQ(compile_error("x = t'{a}'\ny = (\n", PythonVersion::Py312).kind(),
            CompileError::Kind::Parse);
  EXPECT_TRUE(compiles("match x:\n    case 1: pass\n", PythonVersion::Py312));
  EXPECT_TRUE(compiles("", PythonVersion::Py312));
}

}  // namespace
}  // namespace tulo::compiler
