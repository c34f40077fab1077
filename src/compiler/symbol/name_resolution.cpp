// Stores, deletions and loads of plain names.
#include <algorithm>

#include "common/invariant.h"
#include "compiler/scope/mangling.h"
#include "compiler/symbol/symbol.h"

namespace tulo::compiler::symbol {

using assembler::Opcode;
using scope::SymbolScope;

namespace {

const scope::ScopeRecord* class_record(const Compiler& unit) {
  if (unit.scope_id == scope::kNoScope) return nullptr;
  const scope::ScopeRecord& record = unit.analysis().scope(unit.scope_id);
  return record.kind.tag() == scope::ScopeKindTag::Class ? &record : nullptr;
}

bool in_inlined_scope(const Compiler& unit, NameId id) {
  return std::any_of(unit.inlined_scopes.begin(), unit.inlined_scopes.end(),
                     [&](const NameSet& set) { return set.contains(id); });
}

// Whether the name is served by a code-generator temporary. In a generator expression's unit
// a global of the plan that no active comprehension binds keeps its global form.
bool is_temporary(const Compiler& unit, NameId id) {
  if (!unit.active_temporaries.contains(id)) return false;
  if (unit.is_generator_expression_unit && unit.function_like() && unit.global_names.contains(id) &&
      !in_inlined_scope(unit, id)) {
    return false;
  }
  return true;
}

Opcode store_form(bool del, Opcode store, Opcode remove) { return del ? remove : store; }

CompileResult<void> emit_name_form(Compiler& unit, bool del, Opcode store, Opcode remove, std::string_view text) {
  auto index = name_index(unit, text);
  if (!index) return Err(std::move(index).error());
  return unit.emit(store_form(del, store, remove), index.value());
}

CompileResult<void> emit_global_load(Compiler& unit, std::string_view text) {
  auto index = name_index(unit, text);
  if (!index) return Err(std::move(index).error());
  return unit.emit(Opcode::LOAD_GLOBAL, index.value() << 1);
}

// The text under which a name is looked up in a class namespace from an annotation unit.
std::string class_lookup_text(const Compiler& unit, std::string_view text) {
  if (unit.private_class_name) return mangled_name(unit, text);
  constexpr std::string_view kSuffix = ".__annotate__";
  const std::string& qualname = unit.unit.qualname;
  if (scope::is_private_name(text) && qualname.size() > kSuffix.size() &&
      qualname.compare(qualname.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    std::string_view owner(qualname.data(), qualname.size() - kSuffix.size());
    size_t dot = owner.rfind('.');
    if (dot != std::string_view::npos) owner.remove_prefix(dot + 1);
    while (!owner.empty() && owner.front() == '_') owner.remove_prefix(1);
    if (!owner.empty()) return str_cat("_", owner, text);
  }
  return std::string(text);
}

CompileResult<void> emit_classdict_load(Compiler& unit) { return unit.emit(Opcode::LOAD_DEREF, *unit.classdict_slot); }

}  // namespace

std::string mangled_name(const Compiler& unit, std::string_view text) {
  if (unit.mangle_filter && !unit.mangle_filter->contains(std::string(text))) return std::string(text);
  if (!unit.private_class_name) return std::string(text);
  return scope::mangled_text(text, *unit.private_class_name);
}

NameId stored_name_id(const Compiler& unit, std::string_view text, NameId id) {
  std::string stored = mangled_name(unit, text);
  if (stored == text) return id;
  return unit.context->name_id(stored);
}

bool class_declares_global(const Compiler& unit, NameId id) {
  const scope::ScopeRecord* record = class_record(unit);
  if (record == nullptr) return false;
  const scope::ClassScope* data = record->kind.class_scope();
  if (data->global_ids.empty() && data->mangled_global_ids.empty()) return false;
  std::string text(unit.context->interner().name(id));
  NameId stored = unit.context->name_id(mangled_name(unit, text));
  return unit.analysis().symbols.block(record->block).scope_of(stored) == SymbolScope::GlobalExplicit;
}

bool class_binds_name(const Compiler& unit, std::string_view text) {
  const scope::ScopeRecord* record = class_record(unit);
  if (record == nullptr) return false;
  std::string stored = unit.private_class_name ? scope::mangled_text(text, *unit.private_class_name) : std::string(text);
  NameId id = unit.context->interner().lookup(stored);
  if (id == scope::kNoName) return false;
  return unit.analysis().symbols.block(record->block).scope_of(id) == SymbolScope::Local;
}

bool unit_has_name(const Compiler& unit, NameId id) {
  if (unit.provided_names.contains(id)) return true;
  switch (unit.kind) {
    case UnitKind::Module:
      return unit.cell_backed_names.contains(id) && unit.temporary_slots.contains(id);
    case UnitKind::Class:
      return unit.cell_backed_names.contains(id) || unit.free_slots.contains(id);
    case UnitKind::Function:
      return unit.local_slots.contains(id) || unit.free_slots.contains(id);
  }
  return false;
}

uint32_t temporary_slot(const Compiler& unit, NameId id) {
  if (unit.free_backed_temporaries.contains(id) && unit.function_like()) {
    auto it = unit.free_slots.find(id);
    TULO_CHECK(it != unit.free_slots.end(), "no entry found for key");
    return it->second;
  }
  auto it = unit.temporary_slots.find(id);
  TULO_CHECK(it != unit.temporary_slots.end(), "active temporary should have an index");
  return it->second;
}

CompileResult<uint32_t> name_index_unmangled(Compiler& unit, std::string_view text) {
  std::string key(text);
  if (auto it = unit.name_positions.find(key); it != unit.name_positions.end()) return it->second;
  if (unit.names.size() >= UINT32_MAX) return Err(CompileError::unsupported("name count exceeds CPython's u32 limit"));
  auto position = static_cast<uint32_t>(unit.names.size());
  unit.names.push_back(key);
  unit.name_ids.push_back(unit.context->interner().lookup(text));
  unit.name_positions.emplace(std::move(key), position);
  return position;
}

CompileResult<uint32_t> name_index(Compiler& unit, std::string_view text) {
  // Attribute names are mangled too, and scope analysis interns no attribute name.
  return name_index_unmangled(unit, mangled_name(unit, text));
}

CompileResult<void> compile_name_store(Compiler& unit, std::string_view text, NameId id, bool del) {
  NameId sid = stored_name_id(unit, text, id);
  if (is_temporary(unit, sid)) {
    uint32_t slot = temporary_slot(unit, sid);
    bool deref = unit.cell_backed_names.contains(sid) && !unit.cell_shadowing_temporaries.contains(sid);
    Opcode op = deref ? store_form(del, Opcode::STORE_DEREF, Opcode::DELETE_DEREF)
                      : store_form(del, Opcode::STORE_FAST, Opcode::DELETE_FAST);
    return unit.emit(op, slot);
  }
  switch (unit.kind) {
    case UnitKind::Module:
      if (unit.module_global_names.contains(sid)) {
        return emit_name_form(unit, del, Opcode::STORE_GLOBAL, Opcode::DELETE_GLOBAL, text);
      }
      return emit_name_form(unit, del, Opcode::STORE_NAME, Opcode::DELETE_NAME, text);
    case UnitKind::Class: {
      if (class_declares_global(unit, id)) {
        return emit_name_form(unit, del, Opcode::STORE_GLOBAL, Opcode::DELETE_GLOBAL, text);
      }
      auto free = unit.free_slots.find(sid);
      if (unit.class_nonlocal_names.contains(sid)) {
        if (free == unit.free_slots.end()) {
          return Err(CompileError::internal(str_cat("missing class nonlocal variable `", text, "`")));
        }
        return unit.emit(store_form(del, Opcode::STORE_DEREF, Opcode::DELETE_DEREF), free->second);
      }
      if (free != unit.free_slots.end() && !class_binds_name(unit, text)) {
        return unit.emit(store_form(del, Opcode::STORE_DEREF, Opcode::DELETE_DEREF), free->second);
      }
      return emit_name_form(unit, del, Opcode::STORE_NAME, Opcode::DELETE_NAME, text);
    }
    case UnitKind::Function: {
      if (unit.global_names.contains(sid)) {
        return emit_name_form(unit, del, Opcode::STORE_GLOBAL, Opcode::DELETE_GLOBAL, text);
      }
      if (auto free = unit.free_slots.find(sid); free != unit.free_slots.end()) {
        return unit.emit(store_form(del, Opcode::STORE_DEREF, Opcode::DELETE_DEREF), free->second);
      }
      auto local = unit.local_slots.find(sid);
      if (local == unit.local_slots.end()) {
        return Err(CompileError::internal(str_cat("missing local variable `", text, "`")));
      }
      if (del) {
        unit.bound_locals.remove(sid);
      } else {
        unit.bound_locals.insert(sid);
      }
      if (unit.cell_names.contains(sid)) {
        return unit.emit(store_form(del, Opcode::STORE_DEREF, Opcode::DELETE_DEREF), local->second);
      }
      return unit.emit(store_form(del, Opcode::STORE_FAST, Opcode::DELETE_FAST), local->second);
    }
  }
  return {};
}

CompileResult<void> compile_name_op(Compiler& unit, std::string_view text, bool del) {
  return compile_name_store(unit, text, unit.context->name_id(text), del);
}

CompileResult<void> compile_name_load(Compiler& unit, std::string_view text) {
  NameId id = unit.context->name_id(text);
  NameId sid = stored_name_id(unit, text, id);
  if (is_temporary(unit, sid)) {
    uint32_t slot = temporary_slot(unit, sid);
    bool deref = unit.cell_backed_names.contains(sid) && !unit.cell_shadowing_temporaries.contains(sid);
    return unit.emit(deref ? Opcode::LOAD_DEREF : Opcode::LOAD_FAST, slot);
  }
  bool class_view = unit.classdict_slot.has_value() && !(unit.is_annotation_unit && class_declares_global(unit, id));
  switch (unit.kind) {
    case UnitKind::Module: {
      if (unit.module_global_names.contains(sid)) return emit_global_load(unit, text);
      auto index = name_index(unit, text);
      if (!index) return Err(std::move(index).error());
      return unit.emit(Opcode::LOAD_NAME, index.value());
    }
    case UnitKind::Class: {
      bool in_comprehension = !unit.inlined_scopes.empty();
      auto free = unit.free_slots.find(sid);
      bool has_free = free != unit.free_slots.end();
      if (class_declares_global(unit, id) && !(in_comprehension && has_free)) return emit_global_load(unit, text);
      if (!has_free) {
        if (in_comprehension) return emit_global_load(unit, text);
        auto index = name_index(unit, text);
        if (!index) return Err(std::move(index).error());
        return unit.emit(Opcode::LOAD_NAME, index.value());
      }
      if (in_comprehension) return unit.emit(Opcode::LOAD_DEREF, free->second);
      if (class_binds_name(unit, text)) {
        auto index = name_index(unit, text);
        if (!index) return Err(std::move(index).error());
        return unit.emit(Opcode::LOAD_NAME, index.value());
      }
      TULO_TRY(unit.emit(Opcode::LOAD_LOCALS));
      return unit.emit(Opcode::LOAD_FROM_DICT_OR_DEREF, free->second);
    }
    case UnitKind::Function: {
      const scope::Block& block = unit.symbol_block();
      bool is_classdict = text == "__classdict__";
      if (unit.global_names.contains(sid)) {
        bool implicit = block.scope_of(sid) != SymbolScope::GlobalExplicit;
        if (class_view && !is_classdict && implicit) {
          TULO_TRY(emit_classdict_load(unit));
          auto index = name_index_unmangled(unit, class_lookup_text(unit, text));
          if (!index) return Err(std::move(index).error());
          return unit.emit(Opcode::LOAD_FROM_DICT_OR_GLOBALS, index.value());
        }
        return emit_global_load(unit, text);
      }
      if (auto free = unit.free_slots.find(sid); free != unit.free_slots.end()) {
        if (class_view && !is_classdict) {
          TULO_TRY(emit_classdict_load(unit));
          return unit.emit(Opcode::LOAD_FROM_DICT_OR_DEREF, free->second);
        }
        return unit.emit(Opcode::LOAD_DEREF, free->second);
      }
      if (auto local = unit.local_slots.find(sid); local != unit.local_slots.end()) {
        if (unit.cell_names.contains(sid)) {
          if (class_view && !is_classdict) {
            TULO_TRY(emit_classdict_load(unit));
            return unit.emit(Opcode::LOAD_FROM_DICT_OR_DEREF, local->second);
          }
          return unit.emit(Opcode::LOAD_DEREF, local->second);
        }
        return unit.emit(unit.bound_locals.contains(sid) ? Opcode::LOAD_FAST : Opcode::LOAD_FAST_CHECK, local->second);
      }
      if (class_view) {
        TULO_TRY(emit_classdict_load(unit));
        auto index = name_index(unit, text);
        if (!index) return Err(std::move(index).error());
        return unit.emit(Opcode::LOAD_FROM_DICT_OR_GLOBALS, index.value());
      }
      return emit_global_load(unit, text);
    }
  }
  return {};
}

}  // namespace tulo::compiler::symbol
