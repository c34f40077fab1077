// Acceptance against CPython: tests/data/python/verdicts.txt holds small programs (mostly the
// invalid inputs of CPython's own syntax tests) with CPython's verdict on each target, from
// tools/pyast/gen_verdicts.py. The front end (decoding, the bracket-depth check, the parse and
// the target's unsupported syntax) must accept and reject exactly the same programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/python_version.h"
#include "common/str_cat.h"
#include "compiler/delimiter_nesting.h"
#include "python/parser.h"
#include "source/source.h"

namespace {

namespace fs = std::filesystem;
using tulo::PythonVersion;

struct Case {
  std::string verdicts;  // one letter per target 3.12..3.15: 'a' accepted, 'r' rejected
  std::string program;
  size_t line;  // of its header in the fixture
};

std::vector<Case> read_cases() {
  std::ifstream in(fs::path(TULO_TEST_DATA) / "python" / "verdicts.txt", std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string data = buffer.str();
  std::vector<Case> cases;
  size_t pos = 0;
  size_t line = 1;
  while (pos < data.size()) {
    size_t eol = data.find('\n', pos);
    if (eol == std::string::npos || data.compare(pos, 4, "### ") != 0) {
      ADD_FAILURE() << "bad header at line " << line;
      break;
    }
    std::istringstream header(data.substr(pos + 4, eol - pos - 4));
    Case c;
    size_t length = 0;
    header >> c.verdicts >> length;
    c.line = line;
    c.program = data.substr(eol + 1, length);
    for (size_t i = pos; i < eol + 1 + length + 1 && i < data.size(); ++i) line += data[i] == '\n';
    pos = eol + 1 + length + 1;
    cases.push_back(std::move(c));
  }
  return cases;
}

// Whether the front end accepts the program for the target, as CPython's ast.parse does.
bool accepts(const std::string& bytes, PythonVersion target) {
  auto decoded = tulo::source::decode_source(bytes);
  if (!decoded) return false;
  std::string_view text = decoded.value().text();
  namespace nesting = tulo::compiler::delimiter_nesting;
  if (nesting::needs_bracket_check(text) && nesting::check_bracket_depth(text, target)) return false;
  tulo::python::ParseResult result = tulo::python::parse_module(text, target);
  return result.errors.empty() && result.unsupported.empty();
}

TEST(Verdicts, AcceptAndRejectAsCPythonDoes) {
  const std::vector<Case> cases = read_cases();
  const PythonVersion targets[] = {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314,
                                   PythonVersion::Py315};
  size_t rejected = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(c.verdicts.size(), 4u) << "line " << c.line;
    for (size_t t = 0; t < 4; ++t) {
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
