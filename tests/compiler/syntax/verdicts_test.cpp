// Syntax validation against CPython's compile(): for every program of
// tests/data/python/verdicts.txt that the front end accepts, validation refuses exactly what
// CPython refuses after parsing, with CPython's message and position (line and byte column of
// both ends; kNoLocation where CPython reports line -1), and the error variant that goes with it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../python/verdicts_table.h"
#include "common/python_version.h"
#include "compiler/delimiter_nesting.h"
#include "compiler/syntax/syntax.h"
#include "python/line_index.h"
#include "python/parser.h"
#include "source/source.h"

namespace tulo::compiler::syntax {
namespace {

using testing::CompileVerdict;
using testing::VerdictCase;

constexpr PythonVersion kTargets[] = {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314,
                                      PythonVersion::Py315};

struct Outcome {
  bool front_end_accepted = false;
  std::optional<CompileError> error;  // validation's
  std::string text;                   // the decoded source
};

Outcome validate(const std::string& bytes, PythonVersion target) {
  Outcome out;
  auto decoded = source::decode_source(bytes);
  if (!decoded) return out;
  out.text = std::string(decoded.value().text());
  namespace nesting = delimiter_nesting;
  if (nesting::needs_bracket_check(out.text) && nesting::check_bracket_depth(out.text, target)) return out;
  python::ParseResult parsed = python::parse_module(out.text, target);
  if (!parsed.errors.empty() || !parsed.unsupported.empty()) return out;
  out.front_end_accepted = true;
  CompileResult<void> result = validate_module(*parsed.module, target, out.text);
  if (!result) out.error = std::move(result).error();
  return out;
}

// (line, column) of a byte offset as CPython reports them after parsing: 1-based, bytes.
std::pair<long, long> position(const python::LineIndex& index, uint32_t offset) {
  uint32_t line = index.line_of(offset);
  return {static_cast<long>(line) + 1, static_cast<long>(offset - index.line_start(line)) + 1};
}

void expect_position(const CompileVerdict& expected, const CompileError& error, const std::string& text,
                     const std::string& where) {
  python::TextRange range = error.range();
  if (range == kNoLocation) {
    EXPECT_EQ(expected.line, -1) << where;
    return;
  }
  auto index = python::LineIndex::build(text);
  auto [line, column] = position(*index, range.start);
  auto [end_line, end_column] = position(*index, range.end);
  if (expected.line) EXPECT_EQ(*expected.line, line) << where;
  if (expected.column) EXPECT_EQ(*expected.column, column) << where;
  if (expected.end_line) EXPECT_EQ(*expected.end_line, end_line) << where;
  if (expected.end_column) EXPECT_EQ(*expected.end_column, end_column) << where;
}

CompileError::Kind expected_kind(const CompileVerdict& expected) {
  if (expected.type == "UnicodeEncodeError") return CompileError::Kind::InvalidDocstring;
  // The code generator's errors about `match` patterns.
  static constexpr std::string_view kPatternMessages[] = {
      "makes remaining patterns unreachable", "in pattern", "alternative patterns bind different names",
      "repeated in class pattern", "mapping pattern", "patterns may only match", "in sequence pattern",
      "star-unpacking sequence pattern"};
  for (std::string_view m : kPatternMessages) {
    if (expected.message.find(m) != std::string::npos) return CompileError::Kind::InvalidPattern;
  }
  return CompileError::Kind::InvalidSyntax;
}

TEST(SyntaxVerdicts, RefuseWhatCPythonRefusesAfterParsing) {
  const std::vector<VerdictCase> cases = testing::read_verdict_cases();
  size_t compared = 0;
  size_t refused = 0;
  for (const VerdictCase& c : cases) {
    for (size_t t = 0; t < 4; ++t) {
      if (!c.compiled[t]) continue;
      const CompileVerdict& expected = *c.compiled[t];
      Outcome outcome = validate(c.program, kTargets[t]);
      // A program the front end refuses is the parser's test's business.
      if (!outcome.front_end_accepted) continue;
      ++compared;
      std::string where = str_cat("program at line ", c.line, " on ", version_text(kTargets[t]), ":\n",
                                  c.program.substr(0, 300));
      if (expected.accepted) {
        EXPECT_FALSE(outcome.error.has_value()) << where << "\nrefused: " << outcome.error->debug_string();
        continue;
      }
      ++refused;
      if (!outcome.error) {
        ADD_FAILURE() << where << "\naccepted; CPython: " << expected.type << ": " << expected.message;
        continue;
      }
      const CompileError& error = *outcome.error;
      EXPECT_EQ(error.kind(), expected_kind(expected)) << where << "\n" << error.debug_string();
      EXPECT_EQ(error.text(), expected.message) << where;
      if (expected.type == "SyntaxError") expect_position(expected, error, outcome.text, where);
    }
  }
  // A table without the validation cases proves nothing.
  EXPECT_GE(compared, 4000u);
  EXPECT_GE(refused, 2000u);
}

}  // namespace
}  // namespace tulo::compiler::syntax
