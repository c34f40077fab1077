// First-constant prediction against co_consts[0] of CPython's code objects
// (tests/data/constant/first_constants.txt). Runs once the parser is part of the build.
#if __has_include("python/parser.h")

#include <gtest/gtest.h>

#include "compiler/constant/constant_visitor.h"
#include "fixture_support.h"
#include "python/parser.h"

namespace tulo::compiler::constant {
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

// Whenever the walk finds a constant, it is the one CPython's code generator added first.
TEST(FirstConstant, FoundConstantsAreCPythonsFirst) {
  auto lines = fixture_lines("constant/first_constants.txt");
  ASSERT_GT(lines.size(), 50u);
  int compared = 0, failures = 0;
  for (const auto& line : lines) {
    auto f = split_tabs(line);
    ASSERT_EQ(f.size(), 5u) << line;
    std::string source = unescape_lines(f[2]);
    for (PythonVersion target : parse_versions(f[0])) {
      auto parsed = python::parse_module(source, target);
      ASSERT_TRUE(parsed.ok()) << source;
      python::StmtList body = parsed.module->body;
      bool function = f[1] == "function";
      bool future = source.find("from __future__ import annotations") != std::string::npos;
      if (function) {
        // Before 3.14 a function's first constant is its docstring or None.
        if (!at_least(target, PythonVersion::Py314)) continue;
        body = body[0]->as<python::FunctionDef>().body;
      }
      // A docstring is the body compiler's own first constant.
      if (const auto* first = body[0]->if_is<python::ExprStmt>(); first && first->value->is<python::StringLiteral>()) {
        continue;
      }
      TreeConstantVisitorUnit unit(target, function, future);
      Prediction p = fold_with_visitor(unit, body, nullptr, true, true);
      if (p.kind != PredictionKind::Found) continue;
      ++compared;
      std::string got = normalised(*p.value);
      if (got != f[4] && ++failures <= 40) {
        ADD_FAILURE() << "3." << minor_of(target) << " " << f[2] << ": CPython " << f[4] << ", we " << got;
      }
    }
  }
  EXPECT_GT(compared, 100);
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tulo::compiler::constant

#endif
