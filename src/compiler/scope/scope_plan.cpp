/*
 * Lays out the names of a function-like unit in two steps. describe_unit gathers the unit's
 * parameters, locals, cells, free variables and private-name aliases from the analysis;
 * plan_function_unit then splits, sorts and numbers them. A slot is an index into one sequence of
 * locals, pure cells and free variables, so each section must be complete before the next is
 * numbered, and aliases are resolved only once their representative has a slot.
 */
#include "compiler/scope/scope_plan.h"

#include <algorithm>

#include "common/invariant.h"
#include "common/str_cat.h"

namespace tulo::compiler::scope {

UnitScopeDescription describe_unit(const ModuleAnalysis& analysis, UnitId id) {
  const CodeUnit& unit = analysis.unit(id);
  const Block& block = analysis.symbols.block(unit.block);
  UnitScopeDescription d;
  NameIdSet varnames(unit.varnames.begin(), unit.varnames.end());
  d.ordered_names = unit.varnames;
  // A cell that is also a varname already has its place. With varnames [a, b] and cell_order [b,
  // c], ordered_names becomes [a, b, c], and b alone enters cells_kept_local.
  for (NameId c : unit.cell_order) {
    if (!varnames.contains(c)) d.ordered_names.push_back(c);
  }
  d.cells.insert(unit.cellvars.begin(), unit.cellvars.end());
  for (NameId v : unit.varnames) {
    if (d.cells.contains(v)) d.cells_kept_local.insert(v);
  }
  d.free_names = unit.freevars;
  NameIdSet frees(unit.freevars.begin(), unit.freevars.end());
  NameIdSet locals(d.ordered_names.begin(), d.ordered_names.end());
  for (const auto& [name, sym] : block.symbols) {
    if (sym.scope == SymbolScope::GlobalExplicit) d.explicit_globals.insert(name);
  }
  // A private name written in the unit shares the slot of its stored form.
  for (const auto& [plain, stored] : block.manglings) {
    if (locals.contains(stored)) d.local_aliases.push_back(NameAlias{plain, stored});
    if (frees.contains(stored)) d.free_aliases.push_back(NameAlias{plain, stored});
    if (d.explicit_globals.contains(stored)) d.explicit_globals.insert(plain);
  }
  return d;
}

bool keeps_local_slot(const UnitScopeDescription& d, size_t index, size_t parameter_count, NameId name) {
  return index < parameter_count || !d.cells.contains(name) || d.cells_kept_local.contains(name);
}

bool is_cell_only(const UnitScopeDescription& d, size_t index, size_t parameter_count, NameId name) {
  return !keeps_local_slot(d, index, parameter_count, name);
}

CompileResult<FunctionUnitPlan> plan_function_unit(const UnitScopeDescription& d, const NameInterner& interner,
                                                   uint32_t argcount, uint32_t kwonlyargcount, uint32_t flags) {
  uint32_t parameter_count = argcount + kwonlyargcount + ((flags & 0x4) ? 1 : 0) + ((flags & 0x8) ? 1 : 0);
  std::vector<NameId> locals;
  std::vector<NameId> pure_cells;
  for (size_t i = 0; i < d.ordered_names.size(); ++i) {
    NameId name = d.ordered_names[i];
    // The index must be the one in ordered_names, where the parameters come first, so a captured
    // parameter stays a local. With one parameter, names [a, x, c] and cells {a, c}, none kept
    // local, locals is [a, x] and pure_cells is [c].
    if (d.cells.empty() || keeps_local_slot(d, i, parameter_count, name)) {
      locals.push_back(name);
    } else {
      pure_cells.push_back(name);
    }
  }
  auto text_of = [&](NameId id) -> std::string_view {
    if (!d.name_texts.empty()) {
      auto it = d.name_texts.find(id);
      if (it != d.name_texts.end()) return it->second;
    }
    return interner.name(id);
  };
  // Replacement texts affect this order only; the slots stay keyed by NameId. Cells with equal
  // text keep the order of the description.
  std::stable_sort(pure_cells.begin(), pure_cells.end(), [&](NameId a, NameId b) { return text_of(a) < text_of(b); });

  FunctionUnitPlan out;
  ScopePlan& plan = out.plan;
  plan.localsplus = locals;
  plan.localsplus.insert(plan.localsplus.end(), pure_cells.begin(), pure_cells.end());
  plan.local_count = locals.size();
  FunctionNameTables& tables = out.tables;
  // Checked before numbering, so the casts to uint32_t below cannot truncate.
  if (plan.localsplus.size() > UINT32_MAX) {
    return Err(CompileError::unsupported(str_cat("local variable count", " exceeds CPython's u32 limit")));
  }
  for (size_t i = 0; i < plan.localsplus.size(); ++i) tables.local_slots[plan.localsplus[i]] = static_cast<uint32_t>(i);
  for (const NameAlias& pair : d.local_aliases) {
    // Needs the representative numbered by the loop above; a missing one is a broken invariant,
    // not a compile error.
    auto target = tables.local_slots.find(pair.representative);
    TULO_CHECK(target != tables.local_slots.end(), "no entry found for key");
    uint32_t slot = target->second;
    tables.local_slots[pair.alias] = slot;
    plan.alias_slots[pair.alias] = slot;
    plan.alias_slots[pair.representative] = slot;
  }
  uint64_t first_free = plan.localsplus.size();
  // The last free slot is first_free + size - 1, so a sum of exactly 2^32 still fits. The sum is
  // taken in 64 bits to keep it from wrapping.
  if (first_free + d.free_names.size() > uint64_t{UINT32_MAX} + 1) {
    return Err(CompileError::unsupported(str_cat("free variable count", " exceeds CPython's u32 limit")));
  }
  for (size_t j = 0; j < d.free_names.size(); ++j) {
    tables.free_slots[d.free_names[j]] = static_cast<uint32_t>(first_free + j);
  }
  for (const NameAlias& pair : d.free_aliases) {
    auto target = tables.free_slots.find(pair.representative);
    TULO_CHECK(target != tables.free_slots.end(), "no entry found for key");
    uint32_t slot = target->second;
    tables.free_slots[pair.alias] = slot;
  }
  // Appended only now, because first_free was read from the size without the free names.
  plan.localsplus.insert(plan.localsplus.end(), d.free_names.begin(), d.free_names.end());
  plan.free_names = d.free_names;

  // All the sets below share this one list, which stays null without local aliases; free aliases
  // are not part of it.
  if (!d.local_aliases.empty()) out.aliases = std::make_shared<const std::vector<NameAlias>>(d.local_aliases);
  auto with = [&](NameSet set) { return NameSet::with_aliases(std::move(set), out.aliases); };
  tables.cells = with(NameSet::from_id_set(d.cells));
  tables.explicit_globals = with(NameSet::from_id_set(d.explicit_globals));
  plan.cell_names = tables.cells;
  plan.tracked_names_a = with(NameSet());
  plan.tracked_names_b = with(NameSet());
  plan.tracked_names_c = with(NameSet());
  plan.tracked_names_d = with(NameSet());
  NameSet parameters;
  // Parameters keep their index through the split, so they are the first entries of localsplus.
  for (size_t i = 0; i < parameter_count && i < plan.localsplus.size(); ++i) parameters.insert(plan.localsplus[i]);
  plan.bound_names = with(std::move(parameters));
  plan.tracked_names_e = with(NameSet());
  return out;
}

}  // namespace tulo::compiler::scope
