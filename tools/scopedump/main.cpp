// scopedump: the code units of Python modules as scope analysis lays them out, one line per
// code object, in the text form of cpython_scopes.py (see there), for comparison with the
// code objects CPython compiles.
//
//   scopedump --python-version 3.13 [--keep-order] [--tree-from DIR] FILE...
//
// FILE is decoded and parsed with the project's parser for the target. With --tree-from, the
// syntax tree is read instead from DIR/<FILE's path with "/" as "%">.sx, written by
// export_ast.py (CPython's own parse).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/python_version.h"
#include "compiler/scope/code_units.h"
#include "compiler/scope/module_analysis.h"
#include "compiler/scope/symbol_table.h"
#include "compiler/scope/unit_dump.h"
#include "python/line_index.h"
#include "python/parser.h"
#include "source/source.h"
#include "exported_tree.h"

using namespace tulo;
using namespace tulo::compiler::scope;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The decoded text as CPython's parser sees it for offsets: "\r\n" and "\r" as "\n".
std::string normalize_newlines(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

int usage() {
  std::cerr << "usage: scopedump --python-version 3.12|3.13|3.14|3.15 [--keep-order] [--tree-from DIR] FILE...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<PythonVersion> version;
  bool keep_order = false;
  std::string tree_dir;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--python-version" && i + 1 < argc) {
      version = parse_python_version(argv[++i]);
      if (!version) return usage();
    } else if (a == "--keep-order") {
      keep_order = true;
    } else if (a == "--tree-from" && i + 1 < argc) {
      tree_dir = argv[++i];
    } else {
      files.push_back(a);
    }
  }
  if (!version || files.empty()) return usage();
  int status = 0;
  for (const std::string& file : files) {
    std::cout << "== " << file << "\n";
    std::string text;
    const python::Module* module = nullptr;
    tools::ReadTree tree;
    python::ParseResult parsed;
    if (!tree_dir.empty()) {
      text = normalize_newlines(read_file(file));
      std::string key = file;
      std::replace(key.begin(), key.end(), '/', '%');
      std::string tree_text = read_file(str_cat(tree_dir, "/", key, ".sx"));
      if (tree_text.empty()) {
        std::cout << "error: no tree\n";
        status = 1;
        continue;
      }
      try {
        tree = tools::read_exported_tree(tree_text);
      } catch (const std::exception& e) {
        std::cout << "error: " << e.what() << "\n";
        status = 1;
        continue;
      }
      module = tree.module;
    } else {
      std::string bytes = read_file(file);
      auto decoded = source::decode_source(bytes);
      if (!decoded) {
        std::cout << "error: cannot decode\n";
        status = 1;
        continue;
      }
      text = std::string(decoded.value().text());
      parsed = python::parse_module(text, *version);
      if (!parsed.ok()) {
        std::cout << "error: parse: " << parsed.errors.front().message() << "\n";
        status = 1;
        continue;
      }
      module = parsed.module;
    }
    auto analysis = analyze_module(*module, *version, AnalysisOptions{.code_units = true});
    if (!analysis) {
      std::cout << "error: " << analysis.error().message() << "\n";
      status = 1;
      continue;
    }
    const ModuleAnalysis& a = analysis.value();
    auto lines = python::LineIndex::build(text);
    std::vector<std::string> out;
    if (keep_order) {
      for (const CodeUnit& unit : a.units.units) out.push_back(dump_code_unit(a, *lines, unit));
    } else {
      out = dump_code_units(a, *lines);
    }
    for (const std::string& l : out) std::cout << l << "\n";
  }
  return status;
}
