// Closure slots: which slot of a unit provides a variable to a nested unit's closure.
#include <algorithm>

#include "common/invariant.h"
#include "compiler/symbol/symbol.h"

namespace tulo::compiler::symbol {

namespace {

size_t own_slot_count(const Compiler& unit) { return unit.localsplus_names.size() - unit.free_names.size(); }

std::string quoted_list(const Compiler& unit, std::span<const NameId> ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += str_cat("\"", unit.context->interner().name(ids[i]), "\"");
  }
  out += "]";
  return out;
}

bool in_inlined_scope(const Compiler& unit, NameId id) {
  return std::any_of(unit.inlined_scopes.begin(), unit.inlined_scopes.end(),
                     [&](const NameSet& set) { return set.contains(id); });
}

}  // namespace

CompileResult<uint32_t> closure_variable_slot(const Compiler& unit, NameId id) {
  if (unit.active_temporaries.contains(id) && unit.free_backed_temporaries.contains(id)) {
    return temporary_slot(unit, id);
  }
  bool in_comprehension = !unit.inlined_scopes.empty();
  bool cell_backed = unit.cell_backed_names.contains(id);
  bool shortcut = !(cell_backed && (at_least(unit.target(), PythonVersion::Py314) || !in_comprehension));
  if (shortcut && unit.kind == UnitKind::Class) {
    if (auto free = unit.free_slots.find(id); free != unit.free_slots.end()) {
      if (!cell_backed) return free->second;
      std::string_view text = unit.context->interner().name(id);
      if (text != "__class__" && text != "__classdict__" && !in_inlined_scope(unit, id)) return free->second;
    }
  }
  switch (unit.kind) {
    case UnitKind::Module: {
      auto slot = unit.temporary_slots.find(id);
      if (slot != unit.temporary_slots.end() && cell_backed) return slot->second;
      return Err(CompileError::internal(
          str_cat("module cannot provide closure variable `", unit.context->interner().name(id), "`")));
    }
    case UnitKind::Class: {
      size_t own = own_slot_count(unit);
      for (size_t i = 0; i < own; ++i) {
        if (unit.localsplus_names[i] == id) return checked_u32(i, "class closure variable index");
      }
      if (auto free = unit.free_slots.find(id); free != unit.free_slots.end()) return free->second;
      return Err(CompileError::internal(str_cat(
          "class `", unit.unit.name, "` cannot provide closure variable `", unit.context->interner().name(id),
          "` (locals: ", quoted_list(unit, std::span(unit.localsplus_names.data(), own)),
          "; free names: ", quoted_list(unit, unit.free_names), ")")));
    }
    case UnitKind::Function: {
      auto local = unit.local_slots.find(id);
      auto free = unit.free_slots.find(id);
      if (unit.active_temporaries.contains(id)) {
        if (local != unit.local_slots.end()) return local->second;
        if (free != unit.free_slots.end()) return free->second;
      } else {
        if (free != unit.free_slots.end()) return free->second;
        if (local != unit.local_slots.end()) return local->second;
      }
      return Err(CompileError::internal(
          str_cat("missing closure variable `", unit.context->interner().name(id), "`")));
    }
  }
  return Err(CompileError::internal("unknown unit kind"));
}

CompileResult<std::vector<uint32_t>> closure_slots(const Compiler& unit, std::span<const NameId> free_ids) {
  std::vector<uint32_t> slots;
  slots.reserve(free_ids.size());
  for (NameId id : free_ids) {
    auto slot = closure_variable_slot(unit, id);
    if (!slot) return Err(std::move(slot).error());
    slots.push_back(slot.value());
  }
  return slots;
}

CompileResult<void> compile_closure_tuple(Compiler& unit, std::span<const NameId> free_ids) {
  auto slots = closure_slots(unit, free_ids);
  if (!slots) return Err(std::move(slots).error());
  if (auto error = assembler::mark_post_analysis_closure_load(unit, slots.value())) return Err(std::move(*error));
  return {};
}

CompileResult<std::optional<uint32_t>> physical_closure_slot(const Compiler& unit, NameId id) {
  std::string_view text = unit.context->interner().name(id);
  std::vector<NameId> cells = unit.cell_backed_names.to_ids();
  for (NameId candidate : cells) {
    if (mangled_name(unit, unit.context->interner().name(candidate)) != text) continue;
    if (unit.hidden_local_names.contains(candidate) && !unit.active_temporaries.contains(candidate)) continue;
    if (!unit_has_name(unit, candidate)) continue;
    auto slot = closure_variable_slot(unit, candidate);
    if (!slot) return Err(std::move(slot).error());
    return std::optional<uint32_t>(slot.value());
  }
  if (unit.free_names.empty()) return std::optional<uint32_t>();
  for (size_t k = 0; k < unit.free_names.size(); ++k) {
    NameId free = unit.free_names[k];
    bool same = unit.has_mangle_filter ? free == id : mangled_name(unit, unit.context->interner().name(free)) == text;
    if (!same) continue;
    auto slot = checked_u32(own_slot_count(unit) + k, "physical closure variable index");
    if (!slot) return Err(std::move(slot).error());
    return std::optional<uint32_t>(slot.value());
  }
  return std::optional<uint32_t>();
}

UnitNames resolve_unit_names(const Compiler& unit) {
  UnitNames names;
  names.texts.reserve(unit.localsplus_names.size());
  names.ids.reserve(unit.localsplus_names.size());
  const scope::NameInterner& interner = unit.context->interner();
  size_t first_free = own_slot_count(unit);
  for (size_t i = 0; i < unit.localsplus_names.size(); ++i) {
    NameId id = unit.localsplus_names[i];
    std::string_view text = interner.name(id);
    if (unit.has_mangle_filter && i >= first_free) {
      // A generic class's free variables keep the form the enclosing scope gave them.
      names.texts.emplace_back(text);
      names.ids.push_back(id);
    } else if (unit.is_annotation_unit && id == scope::well_known::kDotFormat) {
      names.texts.emplace_back("format");
      names.ids.push_back(scope::well_known::kFormat);
    } else {
      std::string stored = mangled_name(unit, text);
      names.ids.push_back(stored == text ? id : unit.context->name_id(stored));
      names.texts.push_back(std::move(stored));
    }
  }
  return names;
}

}  // namespace tulo::compiler::symbol
