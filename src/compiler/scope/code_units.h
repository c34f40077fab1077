// The name layout of every code object a module compiles into: for each code unit (the
// module, class bodies, functions, lambdas, comprehensions that are not inlined, generator
// expressions, type-parameter, type-variable and type-alias scopes, `__annotate__`
// functions) its local variables in slot order, its cell and free variables, argument
// counts and scope flags, exactly as CPython's code object lists them (co_varnames,
// co_cellvars, co_freevars).
//
// Local variables beyond the parameters are numbered by CPython's code generator in the
// order it first emits a fast-local access to them, so the layout walks each unit in
// CPython's compile order: values before targets, decorators and defaults before the
// definition, a `finally` body again at every `return`, `break` and `continue` that
// leaves it, inlined comprehensions pushing their hidden locals first.
//
// Only tools and tests lay units out (AnalysisOptions::code_units, scopedump, the scope
// records): the compiler does not. The code generator opens each unit from its block
// (block_unit.h) and numbers the locals as it meets them; the layout is the check that scope
// analysis gives every unit CPython's names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/typed_index.h"
#include "compiler/scope/block_unit.h"
#include "compiler/scope/symbol_table.h"

namespace tulo::compiler::scope {

struct UnitIdTag {
  static constexpr const char* kName = "code unit";
};
// A code unit's position in the layout, in compile order (the module first).
using UnitId = ZeroBasedIndex<UnitIdTag>;
inline constexpr UnitId kModuleUnit = UnitId::from_raw(0);
inline constexpr UnitId kNoUnit = UnitId::from_raw(UINT32_MAX);

struct CodeUnit {
  BlockId block = kNoBlock;
  UnitId parent = kNoUnit;
  std::vector<UnitId> children;  // in compile order
  // A source offset on the line CPython gives as co_firstlineno.
  uint32_t first_offset = 0;
  std::string name;              // co_name
  std::string qualname;          // co_qualname
  uint32_t argcount = 0;
  uint32_t posonlyargcount = 0;
  uint32_t kwonlyargcount = 0;
  uint32_t flags = 0;
  // co_varnames, co_cellvars and co_freevars as NameIds. An annotation unit's
  // parameter ".format" is shown to Python as "format" (see `display_name`).
  std::vector<NameId> varnames;
  std::vector<NameId> cellvars;
  std::vector<NameId> freevars;
  // The cell variables in CPython's cell order before slots are merged (sorted, then the
  // implicit class cells), and the number of varnames that are also cells.
  std::vector<NameId> cell_order;
};

struct CodeUnits {
  std::vector<CodeUnit> units;  // by UnitId: the module first

  const CodeUnit& unit(UnitId id) const { return units[id.position()]; }
  CodeUnit& unit(UnitId id) { return units[id.position()]; }
};

// Lays out every code unit of the analysed module.
CodeUnits layout_code_units(const python::Module& module, const SymbolTable& table, NameInterner& interner);

// The text CPython shows for a local of `unit` (display_name of its block).
std::string_view display_name(const CodeUnit& unit, const SymbolTable& table, const NameInterner& interner,
                              NameId id);

}  // namespace tulo::compiler::scope
