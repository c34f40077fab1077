// Name resolution: the instruction and operand that serve each load, store and deletion of
// a plain name in a code unit (fast local, cell, free variable, module or class namespace,
// globals, or a code-generator temporary), the closure slots through which a unit hands its
// variables to a nested unit, the names of a unit's variables as its code object lists them,
// and the names that an expression would have used had it not been folded away.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/orchestration/unit.h"
#include "python/ast.h"

namespace tulo::compiler::symbol {

// ---- names and their stored forms ----

// The name as the unit stores it: private names mangled against the unit's class, unless the
// unit's mangling filter leaves the name out.
std::string mangled_name(const Compiler& unit, std::string_view text);
// The NameId of the stored form of a name whose written form is `text` (id `id`).
NameId stored_name_id(const Compiler& unit, std::string_view text, NameId id);

// Whether the class whose scope record the unit carries declares the name `global`.
bool class_declares_global(const Compiler& unit, NameId id);
// Whether the unit's scope record is a class that binds the (stored) name in its own
// namespace.
bool class_binds_name(const Compiler& unit, std::string_view text);
// Whether the unit can hand the name to a nested unit as a closure cell.
bool unit_has_name(const Compiler& unit, NameId stored_id);

// The slot of an active temporary of the code generator.
uint32_t temporary_slot(const Compiler& unit, NameId stored_id);

// The position of a name in the unit's names table (co_names), appended on first use; the
// name is mangled first.
CompileResult<uint32_t> name_index(Compiler& unit, std::string_view text);
// The position of a text exactly as given (no mangling).
CompileResult<uint32_t> name_index_unmangled(Compiler& unit, std::string_view text);

// Emits the one instruction that stores (or deletes) the name.
CompileResult<void> compile_name_store(Compiler& unit, std::string_view text, NameId id, bool del);
// The same, looking the name up first.
CompileResult<void> compile_name_op(Compiler& unit, std::string_view text, bool del = false);
// Emits the load of a name (one value).
CompileResult<void> compile_name_load(Compiler& unit, std::string_view text);

// ---- closures ----

// The unit's slot that provides the (stored) name to a nested unit's closure.
CompileResult<uint32_t> closure_variable_slot(const Compiler& unit, NameId id);
// Loads the cells of a nested unit's free variables and builds the closure tuple.
CompileResult<void> compile_closure_tuple(Compiler& unit, std::span<const NameId> free_ids);
// The slots of a nested unit's free variables, without emitting anything.
CompileResult<std::vector<uint32_t>> closure_slots(const Compiler& unit, std::span<const NameId> free_ids);
// The unit's physical slot of a name compared by its stored text (class definitions).
CompileResult<std::optional<uint32_t>> physical_closure_slot(const Compiler& unit, NameId id);

// ---- unit variable names ----

struct UnitNames {
  std::vector<std::string> texts;
  std::vector<NameId> ids;
};
// The code object's variable names in slot order (an annotation unit's ".format" reads
// "format").
UnitNames resolve_unit_names(const Compiler& unit);

// One name an expression uses: kind 0 a `Name`, kind 1 the attribute name of an `Attribute`.
struct NameUse {
  std::string text;
  uint8_t kind = 0;
};
// The names a folded expression would have used, in the code generator's walk order: lambdas
// give their defaults only, generator expressions their first iterable, `__debug__` nothing.
void collect_name_uses(const python::Expr& expression, std::vector<NameUse>& out);
// Enters the names of a folded expression into the unit's names table, except those the
// unit stores itself (temporaries, fast locals, free variables).
CompileResult<void> register_names_of_folded_expression(Compiler& unit, const python::Expr& expression);
// Whether a name (by text) is one the unit keeps out of its names table when it only appears
// in code that was folded or left out.
bool name_stored_by_unit(const Compiler& unit, std::string_view text);

// ---- small name queries (each stops the process on a text scope analysis never interned) ----

// The ids of the texts, in order.
std::vector<NameId> name_ids_from_list(const CompilationContext& context, std::span<const std::string> texts);
// Whether every text's id is in the set.
bool names_all_in_set(const CompilationContext& context, const std::set<std::string>& texts, const NameSet& set);
// No id when `text` is in `texts`; otherwise its id when the module declares it `global`.
std::optional<NameId> name_in_sorted_tree(const Compiler& module, const std::set<std::string>& texts,
                                          std::string_view text);
// The start and end offsets of an attribute expression when it lies on one line, else those of
// its attribute name.
std::pair<uint32_t, uint32_t> node_location_pair(const Compiler& unit, const python::Attribute& attribute);

}  // namespace tulo::compiler::symbol
