// Every code unit of the corpus modules, laid out by scope analysis for each target, against
// the code objects CPython compiles (co_varnames, co_cellvars, co_freevars, argument counts,
// scope flags, qualified names, first lines).
#include <gtest/gtest.h>

#include <algorithm>

#include "compiler/scope/unit_dump.h"
#include "scope_test_support.h"

namespace tulo::compiler::scope {
namespace {

using testing::CorpusModule;

struct Case {
  std::string module;
  PythonVersion target;
};

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (const std::string& m : testing::corpus_modules()) {
    for (PythonVersion v : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
      cases.push_back(Case{m, v});
    }
  }
  return cases;
}

class CorpusTest : public ::testing::TestWithParam<Case> {};

TEST_P(CorpusTest, CodeUnitsMatchCPython) {
  const Case& c = GetParam();
  CorpusModule m = testing::load_corpus_module(c.module);
  std::vector<std::string> expected = m.expected.at(std::string(version_text(c.target)));
  if (!expected.empty() && expected[0].rfind("error:", 0) == 0) {
    GTEST_SKIP() << "CPython " << version_text(c.target) << " rejects " << c.module << ".py";
  }
  ModuleAnalysis analysis = testing::analyze_corpus(m, c.target);
  std::vector<std::string> ours = dump_code_units(analysis, *m.lines);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ours, expected) << c.module << ".py for " << version_text(c.target);
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string v(version_text(info.param.target));
  v.erase(std::remove(v.begin(), v.end(), '.'), v.end());
  return info.param.module + "_" + v;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTest, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace tulo::compiler::scope
