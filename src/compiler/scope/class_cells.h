// Pass 3 of the symbol table: what the release's code generator meets where it builds the cells
// and free variables of each unit and makes the closures of its children, for the names a
// class body's implicit cells decide (`__class__`, `__classdict__`, `__conditional_annotations__`).
#pragma once

#include "compiler/scope/symbol_table.h"

namespace tulo::compiler::scope {

// Adds the reads of `__classdict__` that the code generator adds where the analysis made the
// name no free variable (Block::classdict_read_added), and appends to the table's failures
// those the release's code generator meets: a unit whose code adds a free variable beside cells,
// a closure that takes a name its unit does not provide. Needs the analysed table.
void find_class_cell_failures(SymbolTable& table, const NameInterner& interner);

}  // namespace tulo::compiler::scope
