// The warnings CPython issues after parsing and before code generation, told from the syntax
// tree: from 3.13 on the first warning a compilation issues imports the interpreter's warnings
// machinery, whose names are then interned before any code object is built.
#pragma once

#include "common/python_version.h"
#include "python/ast.h"

namespace tulo::compiler::syntax {

// Whether a pass between the parser and the code generator warns of the module:
// - 3.13's syntax-tree optimiser, when it folds `~` of a bool (`~True`, `~__debug__`,
//   `~(not 0)`): in every expression it folds, which under `from __future__ import
//   annotations` leaves out the annotations (never compiled or not, everything else counts);
// - 3.14's preprocessing of the tree, of a `return`, `break` or `continue` inside a `finally`
//   body, unless a function, class or loop body between them holds it (a loop's `else` does
//   not).
// The parser's notes (Module::inversions, Module::exits_inside_finally) spare the walks where
// no such construct stands. `future_annotations`: the module imports `annotations` from
// `__future__` (as the scope analysis read it).
bool warns_before_code_generation(const python::Module& module, PythonVersion target, bool future_annotations);

}  // namespace tulo::compiler::syntax
