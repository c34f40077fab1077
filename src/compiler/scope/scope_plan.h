// The plan of name storage of a function-like code unit: its local, cell and free variables
// in slot order (the code object's localsplusnames), the slot of every name, and the name
// sets the code generator works with while it compiles the unit's body.
//
// A unit is described by a UnitScopeDescription (what the unit's names are); the plan lays
// it out as CPython does: the local section keeps the description's order, the cells that are
// not locals follow sorted by text, the free variables come last.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/hash_map.h"
#include "compiler/compile_error.h"
#include "compiler/scope/module_analysis.h"
#include "compiler/scope/name_interner.h"
#include "compiler/scope/name_set.h"

namespace tulo::compiler::scope {

struct UnitScopeDescription {
  // Parameters, then the other local names, in the order CPython enters them in co_varnames;
  // the cells that are not locals may follow (they are split off and sorted).
  std::vector<NameId> ordered_names;
  std::vector<NameAlias> local_aliases;  // names sharing the slot of a local name
  std::vector<NameAlias> free_aliases;   // names sharing the slot of a free variable
  std::vector<NameId> free_names;        // in slot order
  FxHashMap<NameId, std::string> name_texts;  // texts that replace a name's own when cells are sorted
  NameIdSet explicit_globals;
  NameIdSet cells;
  NameIdSet cells_kept_local;  // cells that keep their place in the local section
};

// The exact description of a function-like code unit of the analysis (a def, lambda,
// comprehension that is not inlined, generator expression, annotation or type-parameter scope).
UnitScopeDescription describe_unit(const ModuleAnalysis& analysis, UnitId unit);

// The name tables of a function unit.
struct FunctionNameTables {
  NameSet cells;
  NameSet explicit_globals;
  FxHashMap<NameId, uint32_t> local_slots;  // local and cell sections, aliases included
  FxHashMap<NameId, uint32_t> free_slots;   // free variables, aliases included
};

struct ScopePlan {
  std::vector<NameId> localsplus;  // locals, then pure cells, then free variables
  NameSet cell_names;
  std::vector<NameId> free_names;
  NameSet tracked_names_a;
  NameSet tracked_names_b;
  NameSet tracked_names_c;
  NameSet tracked_names_d;
  NameSet bound_names;  // the parameters
  NameSet tracked_names_e;
  NameSet plain_names_a;
  NameSet plain_names_b;
  NameSet plain_names_c;
  FxHashMap<NameId, uint32_t> alias_slots;  // both members of each local alias pair
  size_t local_count = 0;                   // length of the local section
};

struct FunctionUnitPlan {
  ScopePlan plan;
  FunctionNameTables tables;
  AliasList aliases;  // absent without local aliases
};

// Lays out a function-like unit. The parameter count is argcount + kwonlyargcount, plus one
// each for `*args` (flags 0x4) and `**kwargs` (flags 0x8). Fails when a slot does not fit in
// 32 bits ("local variable count", "free variable count").
CompileResult<FunctionUnitPlan> plan_function_unit(const UnitScopeDescription& description,
                                                   const NameInterner& interner, uint32_t argcount,
                                                   uint32_t kwonlyargcount, uint32_t flags);

// A name stays in the local section when it is a parameter, not a cell, or a cell kept local.
bool keeps_local_slot(const UnitScopeDescription& description, size_t index, size_t parameter_count, NameId name);
bool is_cell_only(const UnitScopeDescription& description, size_t index, size_t parameter_count, NameId name);

}  // namespace tulo::compiler::scope
