// Three questions the code generator asks about a name while it compiles a code unit:
// whether the unit can hand the name to a nested unit's closure, whether a load of it finds a
// variable of the unit or of an enclosing function (rather than a global or builtin), and
// which of the names a nested function refers to it takes from the unit.
//
// The queries read the unit's plan through a view the code generator fills from its own
// state, and the module's scope records.
#pragma once

#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "common/hash_map.h"
#include "compiler/scope/module_analysis.h"
#include "compiler/scope/name_ops.h"
#include "compiler/scope/name_set.h"

namespace tulo::compiler::scope {

// The unit kinds of a plan: the module, two function-like kinds (the second one lambdas and
// other expression units included) and the kind that carries data (treated like kind 1).
enum class PlanKind : uint8_t { Module = 0, Kind1 = 1, FunctionLike = 2, Data = 3 };

struct UnitPlanView {
  PlanKind kind = PlanKind::Module;
  bool generator_unit = false;  // the unit was opened for a generator expression
  std::string_view unit_name;
  ScopeId scope_id = kNoScope;
  const NameSet* global_names = nullptr;
  const NameSet* active_temporaries = nullptr;
  const NameSet* cell_names = nullptr;
  const NameSet* cell_temporaries = nullptr;
  const NameSet* cell_temporary_exclusions = nullptr;
  const FxHashMap<NameId, uint32_t>* local_slots = nullptr;
  const FxHashMap<NameId, uint32_t>* closure_slots = nullptr;
  std::span<const NameSet> name_set_stack;
};

bool unit_has_name(const UnitPlanView& unit, NameId name);

// `mangled_name` gives the unit's stored form of a text.
bool resolve_load_scope(const ModuleAnalysis& analysis, const UnitPlanView& unit, const MangledNameFn& mangled_name,
                        std::string_view text);

}  // namespace tulo::compiler::scope
