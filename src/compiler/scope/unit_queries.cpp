/*
 * Decides whether a code unit holds a name, and whether loading a text finds a variable rather
 * than a global or builtin. resolve_load_scope looks the text up among the interned names, asks
 * unit_has_name, then tries the unit's scope record and leaves what is still open to
 * resolve_in_enclosing_scopes. Both functions only read the view and the analysis.
 */
#include "compiler/scope/unit_queries.h"

#include "common/invariant.h"

namespace tulo::compiler::scope {

namespace {

bool in(const NameSet* set, NameId id) { return set != nullptr && set->contains(id); }
bool in(const FxHashMap<NameId, uint32_t>* map, NameId id) { return map != nullptr && !map->empty() && map->contains(id); }

}  // namespace

bool unit_has_name(const UnitPlanView& u, NameId n) {
  auto a = [&] {
    return in(u.local_slots, n) && in(u.cell_names, n) && (!in(u.global_names, n) || in(u.active_temporaries, n));
  };
  auto b = [&] { return in(u.closure_slots, n); };
  // In a generator expression a name in global_names must be an active temporary and also sit in
  // some set of name_set_stack. Failing either gives false, even when closure_slots holds the
  // name.
  if (u.generator_unit && u.kind == PlanKind::FunctionLike) {
    if (in(u.global_names, n)) {
      if (!in(u.active_temporaries, n)) return false;
      bool stacked = false;
      for (const NameSet& set : u.name_set_stack) {
        if (set.contains(n)) {
          stacked = true;
          break;
        }
      }
      if (!stacked) return false;
    }
    return a() || b();
  }
  switch (u.kind) {
    case PlanKind::Module:
      return in(u.cell_temporaries, n) && in(u.active_temporaries, n);
    case PlanKind::Kind1:
    case PlanKind::Data:
      return (in(u.cell_temporaries, n) && (!in(u.cell_temporary_exclusions, n) || in(u.active_temporaries, n))) || b();
    case PlanKind::FunctionLike:
      return a() || b();
  }
  return false;
}

bool resolve_load_scope(const ModuleAnalysis& analysis, const UnitPlanView& u, const MangledNameFn& mangled_name,
                        std::string_view text) {
  const NameInterner& interner = analysis.interner;
  NameId plain = interner.lookup(text);
  if (plain != kNoName && unit_has_name(u, plain)) return true;
  NameId n = interner.lookup(mangled_name(text));
  if (n == kNoName) n = plain;
  TULO_CHECK(n != kNoName, "module analysis did not intern `", text, "`");
  std::string_view lambda = "<lambda>";
  // For a lambda a local slot is enough, while unit_has_name also asks for a cell name.
  if (u.unit_name.size() >= lambda.size() && u.unit_name.substr(u.unit_name.size() - lambda.size()) == lambda &&
      u.kind == PlanKind::FunctionLike && in(u.local_slots, n)) {
    return true;
  }
  const ScopeRecord& record = analysis.scope(u.scope_id);
  if (const FunctionScope* f = record.kind.function()) {
    // The global test comes first: an id in both global_ids and bound_ids gives false.
    if (f->global_ids.contains(n)) return false;
    if (f->bound_ids.contains(n) || f->free_ids.contains(n)) return true;
  } else if (const ClassScope* c = record.kind.class_scope()) {
    if (interner.name(n) == "__class__") return true;
    if (c->free_ids.contains(n)) return true;
  } else {
    return false;
  }
  return resolve_in_enclosing_scopes(analysis, u.scope_id, n);
}

}  // namespace tulo::compiler::scope
