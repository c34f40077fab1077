// Folding whole expressions, parsed from source, against the constants CPython's compiler of
// each target stores for `x = EXPR` (tests/data/constant/expressions.txt). Runs once the parser
// is part of the build.
#if __has_include("python/parser.h")

#include <gtest/gtest.h>

#include <cstdio>

#include "code_object/code_object.h"
#include "pipeline/pipeline.h"
#include "constant/folding.h"
#include "fixture_support.h"
#include "support/fixture_file.h"
#include "python/parser.h"

namespace tulo::constant {
namespace {

using testing::parse_versions;
using testing::short_description;

// The constant `x = EXPR` stores, compiled through the whole pipeline: the module's first
// constant (3.12 and 3.13 fold in the code generator, which enters the value first).
std::string stored_constant(const std::string& expression, PythonVersion target) {
  pipeline::CompileOptions options;
  options.python_version = target;
  auto compiled =
      pipeline::compile_module("x = " + expression + "\n", pipeline::SourceFileName::from_path("m.py").value(), options);
  if (!compiled.ok()) return "error: " + compiled.error().debug_string();
  const auto& constants = compiled.value().code->constants;
  return constants.empty() ? "no constant" : short_description(constants[0]);
}

TEST(ExpressionFolding, MatchesCPythonConstants) {
  const auto rows = tulo::testing::read_rows("constant/expressions.txt", {.split = tulo::testing::RowFormat::Split::Tabs, .fields = 4});
  ASSERT_GT(rows.size(), 100u);
  int failures = 0;
  for (const auto& row : rows) {
    const auto& f = row.fields;
    for (PythonVersion target : parse_versions(f[0])) {
      // 3.12 compiles an empty f-string to BUILD_STRING 0: code generation, not folding.
      if (target == PythonVersion::Py312 && f[1] == "f''") continue;
      auto parsed = python::parse(f[1], python::ParseOptions{python::ParseMode::ParenthesizedExpression, target});
      ASSERT_TRUE(parsed.ok() && parsed.expression != nullptr) << f[1];
      std::string got;
      if (testing::folded_by_code_generator_only(*parsed.expression, target)) {
        got = stored_constant(f[1], target);
      } else {
        auto value = fold_expression(*parsed.expression, target, at_least(target, PythonVersion::Py314));
        got = value ? short_description(*value) : "-";
      }
      if (got != f[3] && ++failures <= 40) {
        ADD_FAILURE() << "3." << minor_of(target) << " " << f[1] << ": CPython " << f[3] << ", we " << got;
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tulo::constant

#endif
