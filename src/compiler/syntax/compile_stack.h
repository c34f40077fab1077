// Whether a module runs CPython's compiler out of C stack (3.14 and later; see
// target/compile_stack.h): each of its recursive passes spends a measured amount of stack per
// step down the tree, and the first pass whose deepest path passes its budget refuses the
// module with RecursionError.
#pragma once

#include "common/python_version.h"
#include "compiler/scope/symbol_table.h"
#include "python/ast.h"
#include "target/compile_stack.h"

namespace tulo::compiler::syntax {

// Whether `pass` runs out of stack on `module`. The code generator's walk follows its
// compilation: the jumps out of a try-finally compile the finally body again below the jump,
// and the inlined comprehensions (as `table` decided them; the other passes need no table and
// take null) cost what inlined ones cost. Under `from __future__ import annotations`
// (`future_annotations`) no pass walks the annotations.
bool runs_out_of_stack(const python::Module& module, PythonVersion target, target::CompilerPass pass,
                       const scope::SymbolTable* table, bool future_annotations);

}  // namespace tulo::compiler::syntax
