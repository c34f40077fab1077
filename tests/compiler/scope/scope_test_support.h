// Loading the scope-analysis fixtures: a module of tests/data/scope/corpus with the code
// objects CPython compiles for it per target (NAME.cpython.txt, written by
// tools/scopedump/make_fixtures.sh), and the small cases of tests/data/scope/shapes.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/python_version.h"
#include "common/str_cat.h"
#include "compiler/scope/module_analysis.h"
#include "python/parser.h"
#include "python/line_index.h"
#include "support/fixture_file.h"

namespace tulo::compiler::scope::testing {

inline std::string corpus_dir() { return tulo::testing::data_path("scope/corpus").string(); }
// The names (without ".py") of the corpus modules, sorted.
inline std::vector<std::string> corpus_modules() {
  std::vector<std::string> out;
  for (const std::string& file : tulo::testing::data_files("scope/corpus", ".py")) out.push_back(file.substr(0, file.size() - 3));
  return out;
}

// A file of tests/data/scope/shapes.
inline std::string shapes_path(std::string_view file) { return tulo::testing::data_path(str_cat("scope/shapes/", file)).string(); }

inline std::string read_text(const std::string& path) { return tulo::testing::read_file(path); }

// A module parsed with the project's parser (for the newest target: the tree has the same
// shape for every target; syntax a target lacks is only reported).
struct ParsedModule {
  std::string source;
  python::ParseResult parse;
  const python::Module* module = nullptr;
  std::shared_ptr<const python::LineIndex> lines;
};

inline ParsedModule parse_file(const std::string& path) {
  ParsedModule m;
  m.source = read_text(path);
  m.parse = python::parse_module(m.source, PythonVersion::Py315);
  if (!m.parse.ok()) throw std::runtime_error(str_cat(path, ": ", m.parse.errors.front().message()));
  m.module = m.parse.module;
  m.lines = python::LineIndex::build(m.source);
  return m;
}

struct CorpusModule : ParsedModule {
  // Per target ("3.12" ...): CPython's lines, or one "error: ..." line.
  std::map<std::string, std::vector<std::string>> expected;
};

inline CorpusModule load_corpus_module(const std::string& name) {
  CorpusModule m;
  std::string base = str_cat(corpus_dir(), "/", name);
  static_cast<ParsedModule&>(m) = parse_file(str_cat(base, ".py"));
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

// The analysis of a corpus module, scope records included; fails the test when analysis fails.
inline ModuleAnalysis analyze_corpus(const CorpusModule& m, PythonVersion target) {
  auto result = analyze_module(*m.module, target, AnalysisOptions{.scope_records = true});
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(result.value());
}

}  // namespace tulo::compiler::scope::testing
