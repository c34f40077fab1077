// Helpers shared by the phases of syntax validation.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/python_version.h"
#include "compiler/scope/syntax_checks.h"
#include "python/ast.h"

namespace tulo::compiler::syntax {

// An expression statement whose value is a plain string literal: a docstring when it comes
// first in a body.
inline bool is_docstring_statement(const python::Stmt& stmt) {
  const auto* expr = stmt.if_is<python::ExprStmt>();
  return expr != nullptr && expr->value->is<python::StringLiteral>();
}

// CPython's range of a statement (a decorated `def` or `class` starts at its keyword).
using scope::statement_range;

// CPython's range of a generator expression: as the sole argument of a call without its own
// parentheses it takes the call's (`call` is that call, or null).
python::TextRange generator_range(const python::GeneratorExp& genexp, const python::Call* call);

// A constant that the code generator sees as one (after CPython's own folding of the tree).
bool is_constant_expression(const python::Expr& expr, PythonVersion target);

}  // namespace tulo::compiler::syntax
