// The code-generation phase of syntax validation: the errors CPython's code generator raises,
// met in its compile order. The walk models the generator's units (module, class body,
// function, lambda, comprehension compiled as its own unit, type-parameter and annotation
// scopes) and, per unit, its stack of statically nested blocks (loops, `try` regions, `with`
// blocks, handlers), through which `break`, `continue` and `return` unwind as they do in
// CPython: replaying `finally` bodies, and refusing to leave an `except*` handler.
#pragma once

#include <optional>
#include <string_view>

#include "common/python_version.h"
#include "errors/compile_error.h"
#include "compiler/scope/symbol_table.h"
#include "compiler/syntax/future_imports.h"
#include "python/ast.h"

namespace tulo::compiler::syntax {

// Whether the code-generation checks look at this expression itself, whatever its context:
// it opens a unit or a block (lambdas, comprehensions), is refused or checked by where it
// stands (`await`, `yield`, starred expressions), has keywords to compare, or names
// `__debug__`. Below an expression, only these can fail (besides the nesting limit): the
// parser marks the statements whose own expressions hold none of them (Stmt::plain_nodes),
// and the checks pass over those expressions. The parser's count of such nodes
// (Parser::checked_by_validation) shares the kinds through
// python::opens_unit_or_depends_on_place and counts `__debug__` names and calls with several
// keywords itself: it must take in every case here, or a statement it marks plain would hide
// one from the checks.
inline bool checked_by_code_walk(const python::Expr& e) {
  using python::NodeKind;
  switch (e.kind) {
    case NodeKind::Name:
      return e.as<python::Name>().id == "__debug__";
    case NodeKind::Attribute:
      return e.as<python::Attribute>().attr.text == "__debug__";
    case NodeKind::Call: {
      const auto& keywords = e.as<python::Call>().arguments->keywords;
      return keywords.size() > 1 || (keywords.size() == 1 && keywords[0]->arg.text == "__debug__");
    }
    default:
      return python::opens_unit_or_depends_on_place(e.kind);
  }
}

std::optional<CompileError> check_code(const python::Module& module, PythonVersion target,
                                       const FutureImports& futures, const scope::SymbolTable& table,
                                       std::string_view source);

// The message of the UnicodeEncodeError CPython raises (3.13+) for a docstring holding a lone
// surrogate, or none. CPython expands tabs before encoding, so positions count code points of
// the expanded text.
std::optional<std::string> docstring_encode_error(const python::StringLiteral& docstring);

}  // namespace tulo::compiler::syntax
