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
#include "compiler/syntax/declarations.h"
#include "compiler/syntax/future_imports.h"
#include "python/ast.h"

namespace tulo::compiler::syntax {

std::optional<CompileError> check_code(const python::Module& module, PythonVersion target,
                                       const FutureImports& futures, const declarations::DeclarationTable& table,
                                       std::string_view source);

// The message of the UnicodeEncodeError CPython raises (3.13+) for a docstring holding a lone
// surrogate, or none. CPython expands tabs before encoding, so positions count code points of
// the expanded text.
std::optional<std::string> docstring_encode_error(const python::StringLiteral& docstring);

}  // namespace tulo::compiler::syntax
