// The first constant of small modules and functions compiled through the whole pipeline, against
// co_consts[0] of CPython's code objects (tests/data/constant/first_constants.txt, made by
// tools/constant_fixtures). The first constant shows the order in which the code generator
// meets the constants, before and after folding.
#include <gtest/gtest.h>

#include <algorithm>

#include "code_object/code_object.h"
#include "compiler/orchestration.h"
#include "fixture_support.h"

namespace tulo::constant {
namespace {

using testing::fixture_lines;
using testing::parse_versions;
using testing::split_tabs;

std::string unescape_lines(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out + "\n";
}

// Frozenset members in CPython's fixture are sorted by description.
std::string normalised(const ConstantValue& value) {
  if (value.kind() != ConstantKind::FrozenSet) return describe_constant(value);
  std::vector<std::string> members;
  for (const auto& m : value.elements()) members.push_back(describe_constant(m));
  std::sort(members.begin(), members.end());
  std::string out = "frozenset(";
  for (size_t i = 0; i < members.size(); ++i) out += (i ? ", " : "") + members[i];
  return out + ")";
}

// co_consts[0] of the module, or of the first function the module defines.
std::string first_constant(const std::string& source, bool function, PythonVersion target) {
  compiler::CompileOptions options;
  options.python_version = target;
  auto compiled =
      compiler::orchestration::compile_module(source, compiler::SourceFileName::from_path("m.py").value(), options);
  if (!compiled.ok()) return "error: " + compiled.error().debug_string();
  const code_object::CodeObject* code = compiled.value().code.get();
  if (function) {
    auto nested = std::find_if(code->constants.begin(), code->constants.end(),
                               [](const ConstantValue& value) { return value.kind() == ConstantKind::Code; });
    if (nested == code->constants.end()) return "no function";
    code = &nested->code_object();
  }
  if (code->constants.empty()) return "no constant";
  return normalised(code->constants[0]);
}

TEST(FirstConstant, IsCPythonsFirstConstant) {
  auto lines = fixture_lines("constant/first_constants.txt");
  ASSERT_GT(lines.size(), 200u);
  int compared = 0, failures = 0;
  for (const auto& line : lines) {
    auto f = split_tabs(line);
    ASSERT_EQ(f.size(), 5u) << line;
    std::string source = unescape_lines(f[2]);
    for (PythonVersion target : parse_versions(f[0])) {
      ++compared;
      std::string got = first_constant(source, f[1] == "function", target);
      if (got != f[4] && ++failures <= 40) {
        ADD_FAILURE() << "3." << minor_of(target) << " " << f[1] << " " << f[2] << ": CPython " << f[4] << ", we "
                      << got;
      }
    }
  }
  EXPECT_GT(compared, 500);
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tulo::constant
