// scopedump: the code units of Python modules as scope analysis lays them out, one line per
// code object, in the text form of cpython_scopes.py (see there), for comparison with the
// code objects CPython compiles.
//
//   scopedump --python-version 3.13 [--keep-order] [--tree-from DIR] FILE...
//
// With --tree-from, the syntax tree of FILE is read from DIR/<FILE's path with "/" as
// "%">.sx, written by export_ast.py (CPython's own parse) instead of parsing FILE.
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
#include "python/line_index.h"
#include "tree_reader.h"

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

struct Dumper {
  const SymbolTable& table;
  const NameInterner& interner;
  const python::LineIndex& lines;

  uint32_t line_of(uint32_t offset) const { return lines.line_of(offset) + 1; }

  uint32_t first_line(const CodeUnit& unit) const { return line_of(unit.first_offset); }

  std::string names(const CodeUnit& unit, const std::vector<NameId>& ids) const {
    std::string out = "(";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i) out += ", ";
      out += display_name(unit, table, interner, ids[i]);
    }
    return out + ")";
  }

  std::string line(const CodeUnit& unit) const {
    char flags[32];
    std::snprintf(flags, sizeof flags, "%#x", unit.flags);
    if (unit.flags == 0) std::snprintf(flags, sizeof flags, "0x0");
    return str_cat(unit.qualname, " @", first_line(unit), " name=", unit.name, " args=", unit.argcount, "/",
                   unit.posonlyargcount, "/", unit.kwonlyargcount, " flags=", std::string_view(flags),
                   " vars=", names(unit, unit.varnames), " cells=", names(unit, unit.cellvars),
                   " frees=", names(unit, unit.freevars));
  }
};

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
  if (tree_dir.empty()) {
    std::cerr << "scopedump: parsing is not available yet; use --tree-from\n";
    return 2;
  }
  int status = 0;
  for (const std::string& file : files) {
    std::cout << "== " << file << "\n";
    std::string text = normalize_newlines(read_file(file));
    std::string key = file;
    std::replace(key.begin(), key.end(), '/', '%');
    std::string tree_text = read_file(tree_dir + "/" + key + ".sx");
    if (tree_text.empty()) {
      std::cout << "error: no tree\n";
      status = 1;
      continue;
    }
    tools::ReadTree tree;
    try {
      tree = tools::read_exported_tree(tree_text);
    } catch (const std::exception& e) {
      std::cout << "error: " << e.what() << "\n";
      status = 1;
      continue;
    }
    auto analysis = analyze_module(*tree.module, *version);
    if (!analysis) {
      std::cout << "error: " << analysis.error().message() << "\n";
      status = 1;
      continue;
    }
    const ModuleAnalysis& a = analysis.value();
    auto lines = python::LineIndex::build(text);
    Dumper dumper{a.symbols, a.interner, *lines};
    std::vector<std::string> out;
    for (const CodeUnit& unit : a.units.units) out.push_back(dumper.line(unit));
    if (!keep_order) std::sort(out.begin(), out.end());
    for (const std::string& l : out) std::cout << l << "\n";
  }
  return status;
}
