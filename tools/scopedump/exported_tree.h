// Reads a syntax tree written by export_ast.py (CPython's own parse, in this project's tree
// shape). A developer aid for running the scope analysis on CPython's parse.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "python/ast.h"

namespace tulo::tools {

struct ReadTree {
  std::unique_ptr<python::AstArena> arena;
  python::Module* module = nullptr;
};

// Throws std::runtime_error on malformed input.
ReadTree read_exported_tree(std::string_view text);

}  // namespace tulo::tools
