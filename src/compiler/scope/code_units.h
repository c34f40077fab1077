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
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/typed_index.h"
#include "compiler/scope/symbol_table.h"

namespace tulo::compiler::scope {

// Code flags that scope analysis decides.
namespace code_flag {
inline constexpr uint32_t kOptimized = 0x1;
inline constexpr uint32_t kNewLocals = 0x2;
inline constexpr uint32_t kVarargs = 0x4;
inline constexpr uint32_t kVarkeywords = 0x8;
inline constexpr uint32_t kNested = 0x10;
inline constexpr uint32_t kGenerator = 0x20;
inline constexpr uint32_t kCoroutine = 0x80;
inline constexpr uint32_t kAsyncGenerator = 0x200;
inline constexpr uint32_t kMethod = 0x8000000;  // 3.14+
}  // namespace code_flag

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

// What a code unit takes from its block alone, without a walk of the tree: the code flags
// scope analysis decides, and its cell variables in CPython's cell order (before slots are
// merged) and free variables.
uint32_t unit_flags(const SymbolTable& table, const Block& block);
void unit_cells_and_frees(const NameInterner& interner, const Block& block, std::vector<NameId>& cells,
                          std::vector<NameId>& frees);

// An enclosing code unit as a qualified name sees it.
struct EnclosingUnit {
  BlockId block = kNoBlock;
  std::string_view qualname;
};

// co_qualname of a unit `name` made for `block`, given the unit it is compiled in (`parent`;
// null for the module's own unit) and that unit's own enclosing unit (`grandparent`; null
// when there is none): the name prefixed by the enclosing unit's qualified name; functions
// add ".<locals>"; a type-parameter scope (from 3.14 on also an annotation or type-alias
// scope) is looked through; a global declaration of the name in the enclosing scope makes it
// bare, when `global_name` (3.15 names a function's `__annotate__` by its enclosing scopes
// whatever the declaration).
std::string unit_qualname(const SymbolTable& table, const NameInterner& interner, const EnclosingUnit* parent,
                          const EnclosingUnit* grandparent, std::string_view name, BlockId block,
                          bool global_name = true);

// 3.15: co_qualname of the `__annotate__` unit of the function `function_name` (its block
// `function_block`), the units around it given as for unit_qualname: named after the
// function, by the function's enclosing scopes even where its name is declared global;
// nothing directly in a module-level type-parameter scope, whose children take bare names.
std::optional<std::string> function_annotate_qualname(const SymbolTable& table, const NameInterner& interner,
                                                      const EnclosingUnit* parent, const EnclosingUnit* grandparent,
                                                      std::string_view function_name, BlockId function_block);

// Lays out every code unit of the analysed module.
CodeUnits layout_code_units(const python::Module& module, const SymbolTable& table, NameInterner& interner);

// The text CPython shows for a local of `unit` (".format" of annotation units reads
// "format"), and the same for a local of the unit made for `block`.
std::string_view display_name(const CodeUnit& unit, const SymbolTable& table, const NameInterner& interner,
                              NameId id);
std::string_view display_name(const Block& block, const NameInterner& interner, NameId id);

}  // namespace tulo::compiler::scope
