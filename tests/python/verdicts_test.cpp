// Acceptance against CPython: tests/data/python/verdicts.txt holds small programs (mostly the
// invalid inputs of CPython's own syntax tests) with CPython's verdict on each target, from
// tools/pyast/gen_verdicts.py. The front end (decoding, the bracket-depth check, the parse and
// the target's unsupported syntax) must accept and reject exactly the programs ast.parse
// accepts and rejects. (What compile() refuses after that is syntax validation's test.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/python_version.h"
#include "common/str_cat.h"
#include "python/bracket_depth.h"
#include "python/parser.h"
#include "source/source.h"
#include "verdicts_table.h"

namespace {

using tulo::PythonVersion;

// Whether the front end accepts the program for the target, as CPython's ast.parse does.
bool accepts(const std::string& bytes, PythonVersion target) {
  auto decoded = tulo::source::decode_source(bytes);
  if (!decoded) return false;
  std::string_view text = decoded.value().text();
  namespace nesting = tulo::python::bracket_depth;
  if (nesting::needs_bracket_check(text) && nesting::check_bracket_depth(text, target)) return false;
  tulo::python::ParseResult result = tulo::python::parse_module(text, target);
  return result.errors.empty() && result.unsupported.empty();
}

TEST(Verdicts, AcceptAndRejectAsCPythonDoes) {
  const std::vector<tulo::testing::VerdictCase> cases = tulo::testing::read_verdict_cases();
  const PythonVersion targets[] = {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314,
                                   PythonVersion::Py315};
  size_t rejected = 0;
  for (const tulo::testing::VerdictCase& c : cases) {
    ASSERT_EQ(c.verdicts.size(), 4u) << "line " << c.line;
    for (size_t t = 0; t < 4; ++t) {
      // The checks of `__future__` imports belong to syntax validation (its own test).
      if (c.verdicts[t] == 'l') continue;
      bool expected = c.verdicts[t] == 'a';
      rejected += expected ? 0 : 1;
      EXPECT_EQ(accepts(c.program, targets[t]), expected)
          << "program at line " << c.line << " on " << tulo::version_text(targets[t]) << ":\n"
          << c.program.substr(0, 300);
    }
  }
  // The fixture is mostly invalid programs; an empty or truncated one proves nothing.
  EXPECT_GE(cases.size(), 300u);
  EXPECT_GE(rejected, 600u);
}

}  // namespace
