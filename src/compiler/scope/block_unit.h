// The code unit that the code generator opens for one block of the symbol table, as far as the
// block alone decides it: its code flags, its cell and free variables in CPython's order, its
// qualified name, and the text CPython shows for its locals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What a code unit takes from its block alone, without a walk of the tree: the code flags
// scope analysis decides, and its cell variables in CPython's cell order (before slots are
// merged) and free variables.
uint32_t unit_flags(const SymbolTable& table, const Block& block);
// Whether a symbol is one of its unit's cells: a name whose scope is CELL, or one that cells an
// inlined comprehension's variable (a class body's implicit cells are the block's own flags).
inline bool symbol_is_cell(const Symbol& symbol) {
  return symbol.scope == SymbolScope::Cell || (symbol.flags & symbol_flag::kDefCompCell);
}
// Whether a symbol is one of its unit's free variables: a name whose scope is FREE, or one that a
// method's free name makes free in the class too.
inline bool symbol_is_free(const Symbol& symbol) {
  return symbol.scope == SymbolScope::Free || (symbol.flags & symbol_flag::kDefFreeClass);
}
// Whether the unit of `block` makes one of a class body's implicit names (`__class__`,
// `__classdict__`, `__conditional_annotations__`) a cell of its own, by the block's flags.
inline bool makes_implicit_cell(const Block& block, NameId name) {
  if (name == well_known::kClass) return block.needs_class_closure;
  if (name == well_known::kClassDict) return block.needs_classdict;
  if (name == well_known::kConditionalAnnotations) {
    return (block.has_conditional_annotations && !block.function_like()) || block.conditional_annotations_cell;
  }
  return false;
}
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

// The text CPython shows for a local of the unit made for `block` (".format" of annotation
// units reads "format").
std::string_view display_name(const Block& block, const NameInterner& interner, NameId id);

}  // namespace tulo::compiler::scope
