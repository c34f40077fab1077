// The first constant of small modules and functions compiled through the whole pipeline, against
// co_consts[0] of CPython's code objects (tests/data/constant/first_constants.txt, made by
// tools/constant_fixtures). The first constant shows the order in which the code generator
// meets the constants, before and after folding.
#include <gtest/gtest.h>

#include <algorithm>

#include "code_object/code_object.h"
#include "pipeline/pipeline.h"
#include "fixture_support.h"
#include "support/fixture_file.h"

namespace tulo::constant {
namespace {

using testing::parse_versions;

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
  pipeline::CompileOptions options;
  options.python_version = target;
  auto compiled = pipeline::compile_module(source, pipeline::SourceFileName::from_path("m.py").value(), options);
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
  const auto cases = tulo::testing::read_records("constant/first_constants.txt", {.record = "case", .texts = {"source"}});
  ASSERT_GT(cases.size(), 150u);
  int compared = 0, failures = 0;
  for (const auto& c : cases) {
    const std::string& source = c.text_of("source");
    const std::vector<std::string> firsts = c.values("first");
    ASSERT_FALSE(firsts.empty()) << c.where();
    for (const std::string& first : firsts) {
      // "VERSIONS FIRST": the targets whose co_consts[0] is FIRST.
      const size_t space = first.find(' ');
      ASSERT_NE(space, std::string::npos) << c.where();
      const std::string expected = first.substr(space + 1);
      for (PythonVersion target : parse_versions(first.substr(0, space))) {
        ++compared;
        std::string got = first_constant(source, c.name == "function", target);
        if (got != expected && ++failures <= 40) {
          ADD_FAILURE() << c.where() << ": 3." << minor_of(target) << " " << c.name << "\n" << source << "CPython "
                        << expected << ", we " << got;
        }
      }
    }
  }
  EXPECT_GT(compared, 500);
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tulo::constant
