// Syntax validation against CPython's compile(): for every program of
// tests/data/python/verdicts.txt that the front end accepts, validation refuses exactly what
// CPython refuses after parsing, with CPython's message and position (line and byte column of
// both ends; kNoLocation where CPython reports line -1), and the error variant that goes with it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../python/verdicts_table.h"
#include "common/python_version.h"
#include "common/str_cat.h"
#include "python/bracket_depth.h"
#include "compiler/syntax/syntax.h"
#include "python/line_index.h"
#include "python/parser.h"
#include "python/visitor.h"
#include "source/source.h"

namespace tulo::compiler::syntax {
namespace {

using testing::CompileVerdict;
using testing::VerdictCase;

// Slot t here goes with `c.compiled[t]` in the verdict cases, so the order of the targets is part
// of the table's layout and cannot be changed alone.
constexpr PythonVersion kTargets[] = {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314,
                                      PythonVersion::Py315};

// What one program gave on one target. An empty `error` has two readings, a program the front end
// refused or one that validation accepted, and `front_end_accepted` tells them apart. The text and
// the tree stay here because `expected_text` later looks up nodes by CPython's line and column.
struct Outcome {
  bool front_end_accepted = false;
  std::optional<CompileError> error;  // validation's
  std::string text;                   // the decoded source
  python::ParseResult parsed;
};

// Runs decoding, the bracket check, parsing and validation in that order, and returns at the first
// stage that refuses. Each of those early returns leaves `front_end_accepted` false, which makes
// the verdict test skip the program.
Outcome validate(const std::string& bytes, PythonVersion target) {
  Outcome out;
  auto decoded = source::decode_source(bytes);
  if (!decoded) return out;
  // `decoded` ends with this function, so the outcome keeps a string of its own.
  out.text = std::string(decoded.value().text());
  namespace nesting = python::bracket_depth;
  if (nesting::needs_bracket_check(out.text) && nesting::check_bracket_depth(out.text, target)) return out;
  out.parsed = python::parse_module(out.text, target);
  // Syntax the parser reports as unsupported counts as a front-end refusal, just as an error does.
  // The module is dereferenced only past this line.
  if (!out.parsed.errors.empty() || !out.parsed.unsupported.empty()) return out;
  out.front_end_accepted = true;
  CompileResult<void> result = validate_module(*out.parsed.module, target, out.text);
  if (!result) out.error = std::move(result).error();
  return out;
}

// (line, column) of a byte offset as CPython reports them after parsing: 1-based, bytes.
std::pair<long, long> position(const python::LineIndex& index, uint32_t offset) {
  uint32_t line = index.line_of(offset);
  // With the text "x = 1\ny = 2", offset 7 is on line index 1, which starts at offset 6, so the
  // result is (2, 2).
  return {static_cast<long>(line) + 1, static_cast<long>(offset - index.line_start(line)) + 1};
}

// Checks only the parts of the position that the verdict holds: an absent line or column is passed
// over, not taken for a mismatch.
void expect_position(const CompileVerdict& expected, const CompileError& error, const std::string& text,
                     const std::string& where) {
  python::TextRange range = error.range();
  // Without a range there are no offsets to convert, so the line alone is compared. An absent
  // expected line is not equal to -1 and fails here too.
  if (range == kNoLocation) {
    EXPECT_EQ(expected.line, -1) << where;
    return;
  }
  auto index = python::LineIndex::build(text);
  auto [line, column] = position(*index, range.start);
  // The end offset is exclusive, and so is the column made from it: a range from 0 to 3 on the
  // first line gives columns 1 and 4.
  auto [end_line, end_column] = position(*index, range.end);
  if (expected.line) {
    EXPECT_EQ(*expected.line, line) << where;
  }
  if (expected.column) {
    EXPECT_EQ(*expected.column, column) << where;
  }
  if (expected.end_line) {
    EXPECT_EQ(*expected.end_line, end_line) << where;
  }
  if (expected.end_column) {
    EXPECT_EQ(*expected.end_column, end_column) << where;
  }
}

// Derives the error variant from the exception type and the message, since the verdict has no
// field for it.
CompileError::Kind expected_kind(const CompileVerdict& expected) {
  if (expected.type == "UnicodeEncodeError") return CompileError::Kind::InvalidDocstring;
  // The code generator's errors about `match` patterns.
  static constexpr std::string_view kPatternMessages[] = {
      "makes remaining patterns unreachable", "in pattern", "alternative patterns bind different names",
      "repeated in class pattern", "mapping pattern", "patterns may only match", "in sequence pattern",
      "star-unpacking sequence pattern"};
  for (std::string_view m : kPatternMessages) {
    // Fragments are searched for because the messages carry names from the program: "multiple
    // assignments to name 'a' in pattern" is found through "in pattern".
    if (expected.message.find(m) != std::string::npos) return CompileError::Kind::InvalidPattern;
  }
  return CompileError::Kind::InvalidSyntax;
}

// The `from ... import *` statement and the parameter list at an offset of the module.
struct NodesAt : python::Visitor<NodesAt> {
  uint32_t offset = 0;
  const python::ImportFrom* import_from = nullptr;
  const python::Parameters* parameters = nullptr;

  void visit_stmt(const python::Stmt& stmt) {
    const auto* from = stmt.if_is<python::ImportFrom>();
    if (from != nullptr && from->range.start <= offset && offset < from->range.end) import_from = from;
    // The walk goes on below each statement, because a star import that CPython refuses sits
    // inside another statement, such as a function's body.
    walk_stmt(stmt);
  }
  void visit_parameters(const python::Parameters& list) {
    for (const python::Parameter* p : binding_order(list)) {
      if (p->range.start == offset) parameters = &list;
    }
    walk_parameters(list);
  }
  // The order in which CPython's symbol table binds them: keyword-only before `*args`.
  static std::vector<const python::Parameter*> binding_order(const python::Parameters& list) {
    // For `def f(a, *b, c)` the result is a, c, b.
    std::vector<const python::Parameter*> out;
    for (const auto* group : {&list.posonlyargs, &list.args, &list.kwonlyargs}) {
      for (const python::ParameterWithDefault* a : *group) out.push_back(a->parameter);
    }
    if (list.vararg != nullptr) out.push_back(list.vararg);
    if (list.kwarg != nullptr) out.push_back(list.kwarg);
    return out;
  }
};

// CPython's message in this project's wording. Two texts carry what CPython's does not: the
// module of a `from M import *` and, for a parameter written twice (not two names that only
// private-name mangling makes equal), the project's own wording; the module's tree supplies both.
std::string expected_text(const CompileVerdict& expected, const Outcome& outcome, PythonVersion target) {
  const std::string& cpython = expected.message;
  bool star_import = cpython == "import * only allowed at module level";
  std::string name;
  for (std::string_view word : {"argument", "parameter"}) {
    std::string prefix = str_cat("duplicate ", word, " '");
    std::string suffix = "' in function definition";
    // The size test keeps the name from being empty and the subtraction below from wrapping.
    // Prefix and suffix could otherwise share one quote, as in "duplicate argument ' in function
    // definition", which is one byte shorter than the two together.
    if (cpython.starts_with(prefix) && cpython.ends_with(suffix) && cpython.size() > prefix.size() + suffix.size()) {
      // In "duplicate argument 'x' in function definition" the prefix takes 20 of the 45 bytes and
      // the suffix 24, which leaves the one byte `x`.
      name = cpython.substr(prefix.size(), cpython.size() - prefix.size() - suffix.size());
    }
  }
  // The tree is searched only for these two messages and only when the verdict gives a place to
  // look; other verdicts go straight to `project_wording`.
  if ((star_import || !name.empty()) && expected.line && expected.column) {
    auto index = python::LineIndex::build(outcome.text);
    NodesAt at;
    at.offset = index->line_start(static_cast<uint32_t>(*expected.line - 1)) + static_cast<uint32_t>(*expected.column - 1);
    at.visit_module(*outcome.parsed.module);
    if (star_import && at.import_from != nullptr) {
      // The level is written back as dots, so level 2 with module `pkg` reads `from ..pkg import
      // *`.
      return str_cat("`from ", std::string(at.import_from->level, '.'), at.import_from->module.text,
                     " import *` only allowed at module level");
    }
    if (!name.empty() && at.parameters != nullptr) {
      // Written twice: the parameter bound before it under the same name is written alike.
      for (const python::Parameter* p : NodesAt::binding_order(*at.parameters)) {
        // Stopping at the reported parameter keeps it from matching itself. If no earlier one is
        // spelled like `name`, the message falls through to `project_wording`.
        if (p->range.start == at.offset) break;
        if (p->name.text == name) return str_cat("Duplicate parameter \"", name, "\"");
      }
    }
  }
  return project_wording(cpython, target);
}

// `expected_text` takes most of its answers from `project_wording`, so the verdict test cannot
// vouch for that function's texts by itself. The fixed strings here pin them down.
TEST(SyntaxWording, KeepsTheProjectsTextsAndCPythonsForTheRest) {
  struct Case {
    const char* cpython;
    const char* ours;
  };
  const Case cases[] = {
      {"keyword argument repeated: x", "Duplicate keyword argument `x`"},
      {"multiple starred expressions in assignment", "Two starred expressions in assignment"},
      {"future feature spam is not defined", "Future feature `spam` is not defined"},
      {"from __future__ imports must occur at the beginning of the file",
       "__future__ imports must be at the top of the file"},
      {"cannot assign to __debug__", "cannot assign to `__debug__`"},
      {"cannot delete __debug__", "cannot delete `__debug__` on Python 3.13 (syntax was removed in 3.9)"},
      {"assignment expression cannot rebind comprehension iteration variable 'i'",
       "assignment expression cannot rebind comprehension variable"},
      {"duplicate type parameter 'T'", "duplicate type parameter"},
      {"mapping pattern checks duplicate key ('a')", "mapping pattern checks duplicate key `'a'`"},
      {"attribute name repeated in class pattern: x", "attribute name `x` repeated in class pattern"},
      {"'return' with value in async generator", "`return` with value in async generator"},
      {"name 'x' is used prior to global declaration", "name `x` is used prior to global declaration"},
      {"name 'x' is nonlocal and global", "name `x` is nonlocal and global"},
      {"annotated name 'x' can't be nonlocal", "annotated name `x` can't be nonlocal"},
      {"no binding for nonlocal 'x' found", "no binding for nonlocal `x` found"},
      {"non-default type parameter 'T' follows default type parameter",
       "non default type parameter `T` follows default type parameter"},
      {"yield expression cannot be used within the definition of a generic",
       "yield expression cannot be used within a generic definition"},
      {"named expression cannot be used within an annotation", "named expression cannot be used within a type annotation"},
      {"await expression cannot be used within a TypeVar constraint",
       "await expression cannot be used within a TypeVar bound"},
      // CPython's own texts pass unchanged.
      {"name capture 'x' makes remaining patterns unreachable", "name capture 'x' makes remaining patterns unreachable"},
      {"yield expression cannot be used within a TypeVar default",
       "yield expression cannot be used within a TypeVar default"},
      {"assignment expression within a comprehension cannot be used within the definition of a generic",
       "assignment expression within a comprehension cannot be used within the definition of a generic"},
      {"'await' outside async function", "'await' outside async function"},
      {"'return' outside function", "'return' outside function"},
      {"multiple assignments to name 'a' in pattern", "multiple assignments to name 'a' in pattern"},
      {"too many statically nested blocks", "too many statically nested blocks"},
  };
  // The target matters to the row about deleting `__debug__`, whose text names Python 3.13.
  for (const Case& c : cases) EXPECT_EQ(project_wording(c.cpython, PythonVersion::Py313), c.ours) << c.cpython;
}

// Takes each program through each target that has a verdict, and compares acceptance first, then
// variant, text and position.
TEST(SyntaxVerdicts, RefuseWhatCPythonRefusesAfterParsing) {
  const std::vector<VerdictCase> cases = testing::read_verdict_cases();
  // Both counters count pairs of program and target, so one program can add up to four to each.
  size_t compared = 0;
  size_t refused = 0;
  for (const VerdictCase& c : cases) {
    for (size_t t = 0; t < 4; ++t) {
      // No verdict is recorded for this target, so there is nothing to compare.
      if (!c.compiled[t]) continue;
      const CompileVerdict& expected = *c.compiled[t];
      Outcome outcome = validate(c.program, kTargets[t]);
      // A program the front end refuses is the parser's test's business.
      if (!outcome.front_end_accepted) continue;
      ++compared;
      std::string where = str_cat("program at line ", c.line, " on ", version_text(kTargets[t]), ":\n",
                                  c.program.substr(0, 300));
      if (expected.accepted) {
        // The streamed part is evaluated only when the expectation fails, which is when
        // `outcome.error` holds a value to dereference.
        EXPECT_FALSE(outcome.error.has_value()) << where << "\nrefused: " << outcome.error->debug_string();
        continue;
      }
      // Counts CPython's refusals, whether or not validation agrees.
      ++refused;
      if (!outcome.error) {
        ADD_FAILURE() << where << "\naccepted; CPython: " << expected.type << ": " << expected.message;
        // The checks below dereference the error, so a program wrongly accepted has to stop here.
        continue;
      }
      const CompileError& error = *outcome.error;
      EXPECT_EQ(error.kind(), expected_kind(expected)) << where << "\n" << error.debug_string();
      EXPECT_EQ(error.text(), expected_text(expected, outcome, kTargets[t])) << where;
      // A UnicodeEncodeError verdict is held to its variant and text, not to a position.
      if (expected.type == "SyntaxError") expect_position(expected, error, outcome.text, where);
    }
  }
  // A table without the validation cases proves nothing.
  EXPECT_GE(compared, 4000u);
  EXPECT_GE(refused, 2000u);
}

}  // namespace
}  // namespace tulo::compiler::syntax
