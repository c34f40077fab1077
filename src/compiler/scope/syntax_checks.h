// The errors CPython's symbol table raises, raised while the table is built: declarations
// (`global`, `nonlocal`, annotated names), duplicate parameters and type parameters,
// `yield`, `await` and assignment expressions where they are refused, comprehension
// iteration variables, and from 3.14 on `__debug__` targets, asynchronous constructs outside
// `async def` and late `__future__` imports; then the resolution of `nonlocal` and `global`
// over the finished table. The first error met in the table's order is the one reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/python_version.h"
#include "errors/compile_error.h"
#include "python/ast.h"
#include "python/text_range.h"

namespace tulo::compiler::scope {

class NameInterner;
class SymbolTable;

// What the checks need beyond the tree. A build given none raises only the nesting error.
struct SyntaxChecks {
  std::string_view source;  // the decoded text the module was parsed from
  // `from __future__ import annotations` in the module's leading block of future imports.
  bool future_annotations = false;
  // The last import of that block, absent when there is none: a `from __future__` import
  // that starts after it is misplaced.
  const python::ImportFrom* last_future_import = nullptr;
};

// Whether `import` names the `__future__` module as CPython's checks of the target do
// (3.12 ignores the leading dots of a relative import).
bool is_future_import(const python::ImportFrom& import, PythonVersion target);

// Whether `import` stands after the module's leading block of future imports, whose last
// import is `last` (null when there is none): the misplaced-import check of the symbol table,
// 3.14+, and of the code generator, 3.12 and 3.13.
bool is_late_future_import(const python::ImportFrom& import, const python::ImportFrom* last, PythonVersion target);

// CPython's range of a statement: a decorated `def` or `class` starts at its keyword (the
// tree starts it at the first `@`).
python::TextRange statement_range(const python::Stmt& stmt, std::string_view source);

// A `global` or `nonlocal` statement's name (or an assignment expression that binds outside
// its comprehension), as stored in its block: errors about the name point at `range`.
struct Directive {
  uint32_t block = 0;  // BlockId raw value
  uint32_t name = 0;   // NameId raw value
  python::TextRange range;
};

// The resolution of `nonlocal` and `global` over a built table, before its analysis: each
// block's names in the order the block met them, then its child blocks. A `nonlocal` name
// must be bound in an enclosing function scope that does not declare it global, and must
// not be a type parameter there.
std::optional<CompileError> resolve_declarations(const SymbolTable& table, const NameInterner& interner,
                                                 const std::vector<Directive>& directives);

}  // namespace tulo::compiler::scope
