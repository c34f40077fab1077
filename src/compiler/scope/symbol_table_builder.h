// Pass 1 of the symbol table: its blocks and the flags of every name, in the order CPython's
// symbol table visits the tree, with (given SyntaxChecks) the errors CPython's symbol table
// raises on the way.
#pragma once

#include <optional>
#include <vector>

#include "compiler/scope/symbol_table.h"

namespace tulo::compiler::scope {

struct BlocksBuilt {
  std::optional<CompileError> error;  // the first error met (the table is then incomplete)
  bool saw_nonlocal = false;          // the module has a `nonlocal` statement
  std::vector<Directive> directives;  // checks only: for the resolution's errors
};

// Fills the blocks of `table` (whose version is set) for `module`.
BlocksBuilt build_blocks(SymbolTable& table, const python::Module& module, NameInterner& interner,
                         const SyntaxChecks* checks);

}  // namespace tulo::compiler::scope
