// Loading the scope-analysis fixtures: a module of tests/data/scope/corpus with CPython's
// syntax tree for it (NAME.sx) and the code objects CPython compiles for it per target
// (NAME.cpython.txt, written by tools/scopedump/make_fixtures.sh).
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/python_version.h"
#include "common/str_cat.h"
#include "compiler/scope/module_analysis.h"
#include "exported_tree.h"
#include "python/line_index.h"

namespace tulo::compiler::scope::testing {

inline std::string corpus_dir() { return str_cat(TULO_TEST_DATA, "/scope/corpus"); }
// A file of tests/data/scope/shapes.
inline std::string shapes_path(std::string_view file) { return str_cat(TULO_TEST_DATA, "/scope/shapes/", file); }

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct CorpusModule {
  std::string source;
  tools::ReadTree tree;
  std::shared_ptr<const python::LineIndex> lines;
  // Per target ("3.12" ...): CPython's lines, or one "error: ..." line.
  std::map<std::string, std::vector<std::string>> expected;
};

inline CorpusModule load_corpus_module(const std::string& name) {
  CorpusModule m;
  std::string base = str_cat(corpus_dir(), "/", name);
  m.source = read_text(str_cat(base, ".py"));
  m.tree = tools::read_exported_tree(read_text(str_cat(base, ".sx")));
  m.lines = python::LineIndex::build(m.source);
  std::istringstream in(read_text(str_cat(base, ".cpython.txt")));
  std::string line;
  std::string target;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      target = line.substr(3);
      m.expected[target];
    } else if (!target.empty()) {
      m.expected[target].push_back(line);
    }
  }
  return m;
}

// The analysis of a corpus module; fails the test when analysis fails.
inline ModuleAnalysis analyze_corpus(const CorpusModule& m, PythonVersion target) {
  auto result = analyze_module(*m.tree.module, target);
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(result.value());
}

}  // namespace tulo::compiler::scope::testing
