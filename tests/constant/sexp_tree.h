// Rebuilds our syntax tree from CPython's tree written by tools/constant_fixtures/sexp_tree.py.
#pragma once

#include <string_view>

#include "python/ast.h"
#include "tree_builder.h"

namespace tulo::constant::testing {

// The statements of a module.
python::StmtList read_module_tree(TreeBuilder& builder, std::string_view text);

}  // namespace tulo::constant::testing
