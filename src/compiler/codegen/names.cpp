// Name operations: the load, store and delete instruction of each name use, chosen from the
// name's scope in the current unit, as CPython's code generator chooses them.
#include "compiler/codegen/codegen.h"
#include "compiler/scope/mangling.h"

namespace tulo::compiler::codegen {

using python::ExprContext;
using scope::SymbolScope;

uint32_t NameIndex::add(std::string_view name) {
  if (std::optional<uint32_t> found = find(name)) return *found;
  const auto index = static_cast<uint32_t>(names_.size());
  names_.emplace_back(name);
  if (!index_.empty()) {
    index_.emplace(std::string(name), index);
  } else if (names_.size() > kLinearSearchLimit) {
    index_.reserve(names_.size() * 2);
    for (uint32_t i = 0; i < names_.size(); ++i) index_.emplace(names_[i], i);
  }
  return index;
}

std::optional<uint32_t> NameIndex::find(std::string_view name) const {
  if (index_.empty()) {
    for (uint32_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return i;
    }
    return std::nullopt;
  }
  // The map's hash and equality are transparent: the lookup takes the view without a copy.
  if (auto it = index_.find(name); it != index_.end()) return it->second;
  return std::nullopt;
}

std::string Codegen::mangle(std::string_view name) const {
  const Unit& u = unit();
  if (u.private_name.empty()) return std::string(name);
  const scope::Block& block = symbols();
  if (block.mangled_names) {
    // A generic class's type-parameter scopes mangle only the names the class mangles.
    const scope::NameId id = analysis_->interner.lookup(name);
    if (id == scope::kNoName || !block.mangled_names->contains(id)) return std::string(name);
  }
  return scope::mangled_text(name, u.private_name);
}

SymbolScope Codegen::scope_of(std::string_view mangled) const {
  const Unit& u = unit();
  if (auto it = u.scope_overrides.find(mangled); it != u.scope_overrides.end()) return it->second;
  const scope::NameId id = analysis_->interner.lookup(mangled);
  if (id == scope::kNoName) return SymbolScope::None;
  return symbols().scope_of(id);
}

uint32_t Codegen::deref_index(std::string_view mangled) {
  Unit& u = unit();
  if (auto cell = u.cellvars.find(mangled)) return *cell;
  if (auto free = u.freevars.find(mangled)) return static_cast<uint32_t>(u.cellvars.size()) + *free;
  TULO_CHECK(false, "name `", mangled, "` is neither a cell nor a free variable of `", u.qualname, "`");
  return 0;
}

CompileResult<void> Codegen::nameop(std::string_view name, ExprContext context, const Location& location) {
  enum class Kind { Fast, Global, Deref, Name };
  const std::string mangled = mangle(name);
  const SymbolScope scope = scope_of(mangled);
  const scope::Block& block = symbols();
  Unit& u = unit();

  Kind kind = Kind::Name;
  bool free = false;
  switch (scope) {
    case SymbolScope::Free:
      kind = Kind::Deref;
      free = true;
      break;
    case SymbolScope::Cell:
      kind = Kind::Deref;
      break;
    case SymbolScope::Local:
      if (block.function_like()) {
        kind = Kind::Fast;
      } else if (auto hidden = u.fast_hidden.find(mangled); hidden != u.fast_hidden.end() && hidden->second) {
        // A module or class name that an inlined comprehension being compiled made a fast local.
        kind = Kind::Fast;
      }
      break;
    case SymbolScope::GlobalImplicit:
      if (block.function_like()) kind = Kind::Global;
      break;
    case SymbolScope::GlobalExplicit:
      kind = Kind::Global;
      break;
    case SymbolScope::None:
      break;
  }

  switch (kind) {
    case Kind::Deref: {
      Opcode op = Opcode::LOAD_DEREF;
      if (context == ExprContext::Load) {
        if (block.kind == scope::BlockKind::Class && !u.in_inlined_comprehension) {
          op = Opcode::LOAD_FROM_DICT_OR_DEREF;
          addop(Opcode::LOAD_LOCALS, location);
        } else if (block.can_see_class_scope) {
          op = Opcode::LOAD_FROM_DICT_OR_DEREF;
          addop_i(Opcode::LOAD_DEREF, deref_index("__classdict__"), location);
        }
      } else {
        op = context == ExprContext::Store ? Opcode::STORE_DEREF : Opcode::DELETE_DEREF;
      }
      // A free name that is also a cell here (a class's own `__class__` next to an enclosing
      // method's, a comprehension's cell over a free name) is the free one.
      const auto free_slot = free ? u.freevars.find(mangled) : decltype(u.freevars.find(mangled)){};
      addop_i(op, free_slot ? static_cast<uint32_t>(u.cellvars.size()) + *free_slot : deref_index(mangled), location);
      return Ok();
    }
    case Kind::Fast: {
      const Opcode op = context == ExprContext::Load    ? Opcode::LOAD_FAST
                        : context == ExprContext::Store ? Opcode::STORE_FAST
                                                        : Opcode::DELETE_FAST;
      addop_i(op, u.varnames.add(mangled), location);
      return Ok();
    }
    case Kind::Global: {
      if (context == ExprContext::Load) {
        if (block.can_see_class_scope && scope == SymbolScope::GlobalImplicit) {
          addop_i(Opcode::LOAD_DEREF, deref_index("__classdict__"), location);
          addop_i(Opcode::LOAD_FROM_DICT_OR_GLOBALS, u.names.add(mangled), location);
        } else {
          addop_i(Opcode::LOAD_GLOBAL, static_cast<int64_t>(u.names.add(mangled)) << 1, location);
        }
      } else {
        addop_i(context == ExprContext::Store ? Opcode::STORE_GLOBAL : Opcode::DELETE_GLOBAL, u.names.add(mangled),
                location);
      }
      return Ok();
    }
    case Kind::Name: {
      if (context == ExprContext::Load) {
        if (block.kind == scope::BlockKind::Class && u.in_inlined_comprehension) {
          addop_i(Opcode::LOAD_GLOBAL, static_cast<int64_t>(u.names.add(mangled)) << 1, location);
        } else {
          addop_i(Opcode::LOAD_NAME, u.names.add(mangled), location);
        }
      } else {
        addop_i(context == ExprContext::Store ? Opcode::STORE_NAME : Opcode::DELETE_NAME, u.names.add(mangled),
                location);
      }
      return Ok();
    }
  }
  return Ok();
}

}  // namespace tulo::compiler::codegen
