// The scope facts of every code object the pipeline compiles for the scope corpus
// (tests/data/scope/corpus), against CPython's code objects of the same modules: qualified
// names, first lines, argument counts, scope flags, co_varnames, co_cellvars and co_freevars.
// The code generator opens each unit from its symbol-table block and numbers the locals as it
// meets them, without the scope analysis's code-unit layout; both must give CPython's facts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "code_object/code_object.h"
#include "common/str_cat.h"
#include "pipeline/pipeline.h"
#include "support/fixture_file.h"

namespace tulo::compiler {
namespace {

// The co_flags bits scope analysis decides (as the fixtures' generator masks them).
constexpr uint32_t kScopeFlagMask = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x80 | 0x200 | 0x400000 | 0x1000000 | 0x8000000;

std::string hex(uint32_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

// The names of the localsplus entries whose kind has `bit`, as a tuple.
std::string names_with(const code_object::CodeObject& code, unsigned bit) {
  std::string out = "(";
  bool first = true;
  for (size_t i = 0; i < code.localsplus_names.size(); ++i) {
    if ((static_cast<unsigned char>(code.localsplus_kinds[i]) & bit) == 0) continue;
    if (!first) out += ", ";
    out += code.localsplus_names[i];
    first = false;
  }
  return out + ")";
}

void describe(const code_object::CodeObject& code, std::vector<std::string>& out) {
  out.push_back(str_cat(code.qualified_name, " @", code.first_line, " name=", code.name, " args=", code.arg_count, "/",
                        code.posonly_arg_count, "/", code.kwonly_arg_count, " flags=", hex(code.flags & kScopeFlagMask),
                        " vars=", names_with(code, 0x20), " cells=", names_with(code, 0x40),
                        " frees=", names_with(code, 0x80)));
  for (const constant::ConstantValue& value : code.constants) {
    if (value.is(constant::ConstantKind::Code)) describe(value.code_object(), out);
  }
}

// CPython's lines per target ("3.12" ...) of a corpus module.
std::map<std::string, std::vector<std::string>> expected_lines(const std::string& name) {
  std::map<std::string, std::vector<std::string>> expected;
  std::istringstream in(tulo::testing::read_file(tulo::testing::data_path(str_cat("scope/corpus/", name, ".cpython.txt"))));
  std::string line;
  std::string target;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      target = line.substr(3);
      expected[target];
    } else if (!target.empty()) {
      expected[target].push_back(line);
    }
  }
  return expected;
}

TEST(UnitFactsTest, CorpusCodeObjectsMatchCPython) {
  size_t compared = 0;
  for (const std::string& file : tulo::testing::data_files("scope/corpus", ".py")) {
    const std::string name = file.substr(0, file.size() - 3);
    const std::string source = tulo::testing::read_file(tulo::testing::data_path(str_cat("scope/corpus/", file)));
    auto expected = expected_lines(name);
    for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
      std::vector<std::string> lines = expected[std::string(version_text(target))];
      if (lines.empty() || lines[0].rfind("error:", 0) == 0) continue;
      pipeline::CompileOptions options;
      options.python_version = target;
      auto compiled = pipeline::compile_module(source, pipeline::SourceFileName::from_path(file).value(), options);
      ASSERT_TRUE(compiled.ok()) << file << " for " << version_text(target) << ": " << compiled.error().debug_string();
      std::vector<std::string> ours;
      describe(*compiled.value().code, ours);
      std::sort(ours.begin(), ours.end());
      std::sort(lines.begin(), lines.end());
      EXPECT_EQ(ours, lines) << file << " for " << version_text(target);
      ++compared;
    }
  }
  EXPECT_GT(compared, 50u);
}

}  // namespace
}  // namespace tulo::compiler
