// Unemitted code compared with CPython: the body of an `if 0:` statement walked as the `if`
// compiler hands it over, followed by live assignments of string literals, against the
// module's co_names and the constants CPython's code generator added (fixtures of
// tools/symbol_fixtures/unemitted.py). Code objects of definitions are left out of the
// comparison: the scratch unit that compiles them is thrown away, as CPython's optimiser
// drops them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/str_cat.h"
#include "compiler/constant/constant_value.h"
#include "compiler/constant/folding.h"
#include "compiler/orchestration/code_units.h"
#include "compiler/scope/module_analysis.h"
#include "compiler/symbol/symbol.h"
#include "python/line_index.h"
#include "python/parser.h"

namespace tulo::compiler::symbol {
namespace {

using constant::ConstantKind;
using constant::ConstantValue;
using namespace python;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Python's repr() for the constants these modules produce.
std::string python_repr(const ConstantValue& value) {
  switch (value.kind()) {
    case ConstantKind::None:
      return "None";
    case ConstantKind::Bool:
      return value.truthiness() ? "True" : "False";
    case ConstantKind::Ellipsis:
      return "Ellipsis";
    case ConstantKind::Str:
      return str_cat("'", value.text(), "'");
    case ConstantKind::Tuple: {
      std::string out = "(";
      const auto& elements = value.elements();
      for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += ", ";
        out += python_repr(elements[i]);
      }
      return out + (elements.size() == 1 ? ",)" : ")");
    }
    case ConstantKind::FrozenSet: {
      std::string out = "frozenset({";
      const auto& elements = value.elements();
      for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += ", ";
        out += python_repr(elements[i]);
      }
      return out + "})";
    }
    default: {
      std::string described = constant::describe_constant(value);
      for (size_t at = described.find("int "); at != std::string::npos; at = described.find("int ")) {
        described.erase(at, 4);
      }
      return described;
    }
  }
}

struct Case {
  const char* module;
  PythonVersion target;
  // Match statements add constants of their own checks (lengths, key tuples) that the walk
  // does not record; only their names are compared.
  bool compare_constants = true;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.module << " 3." << minor_of(c.target); }

class UnemittedTest : public ::testing::TestWithParam<Case> {};

TEST_P(UnemittedTest, NamesAndConstantsMatchCPython) {
  const Case& c = GetParam();
  std::string base = str_cat(TULO_TEST_DATA, "/symbol/unemitted/", c.module);
  std::string source = read_file(str_cat(base, ".py"));
  ParseResult parse = parse_module(source, c.target);
  ASSERT_TRUE(parse.ok());
  auto analysis = scope::analyze_module(*parse.module, c.target);
  ASSERT_TRUE(analysis);
  CompilationContext context;
  context.target = c.target;
  context.source = source;
  context.lines = LineIndex::build(source);
  context.analysis = &analysis.value();
  CompilerBox module = orchestration::enter_module_unit(context);

  // A leading `from __future__ import`, then `if 0:`, which loads its test constant and
  // leaves its body out, then the live assignments.
  StmtList body = parse.module->body;
  std::string_view name = c.module;
  // 3.14 and later: a module with conditional annotations starts by creating their set, and
  // without the future import ends by storing its `__annotate__` function.
  bool annotate_module = at_least(c.target, PythonVersion::Py314) && name.find("annotations") != std::string_view::npos;
  if (annotate_module) {
    ASSERT_TRUE(name_index(*module, "__conditional_annotations__"));
  }
  uint32_t at = 0;
  for (; body[at]->kind == NodeKind::ImportFrom; ++at) {
    const auto& import = body[at]->as<ImportFrom>();
    ASSERT_TRUE(module->add_constant(ConstantValue::from_u64(import.level)));
    constant::ConstantVector aliases;
    for (const Alias* alias : import.names) aliases.push_back(ConstantValue::str(std::string(alias->name.text)));
    ASSERT_TRUE(module->add_constant(ConstantValue::tuple(std::move(aliases))));
    ASSERT_TRUE(name_index(*module, import.module.text));
    for (const Alias* alias : import.names) ASSERT_TRUE(name_index(*module, alias->name.text));
  }
  ASSERT_TRUE(module->add_constant(ConstantValue::from_u64(0)));
  ASSERT_EQ(body[at]->kind, NodeKind::If);
  auto walked = compile_tagged_body(*module, body[at]->as<If>().body);
  ASSERT_TRUE(walked) << walked.error().message();
  for (uint32_t i = at + 1; i < body.size(); ++i) {
    const auto& assign = body[i]->as<Assign>();
    ASSERT_TRUE(module->add_constant(*constant::literal_constant(*assign.value)));
    ASSERT_TRUE(name_index(*module, assign.targets[0]->as<Name>().id));
  }
  if (annotate_module && name == "annotations") {
    ASSERT_TRUE(name_index(*module, "__annotate__"));
  }
  ASSERT_TRUE(module->add_constant(ConstantValue::none()));

  std::string ours;
  for (const std::string& name : module->names) ours += str_cat("name ", name, "\n");
  if (c.compare_constants) {
    for (const ConstantValue& value : module->constants.values) ours += str_cat("const ", python_repr(value), "\n");
  }
  std::string expected;
  std::istringstream in(read_file(str_cat(base, ".cpython-3", minor_of(c.target), ".txt")));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("const <code object", 0) == 0) continue;
    if (!c.compare_constants && line.rfind("const ", 0) == 0) continue;
    expected += line + "\n";
  }
  EXPECT_EQ(ours, expected);
}

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (const char* module : {"imports_calls", "displays", "loops_slices", "definitions", "fstrings", "match_names",
                             "annotations", "future_annotations", "finally_exits"}) {
    for (PythonVersion v : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
      out.push_back(Case{module, v, std::string_view(module) != "match_names"});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Modules, UnemittedTest, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return str_cat(info.param.module, "_3", minor_of(info.param.target));
                         });

}  // namespace
}  // namespace tulo::compiler::symbol
