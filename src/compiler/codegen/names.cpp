// Name operations: the load, store and delete instruction of each name use, chosen from the
// name's scope in the current unit, as CPython's code generator chooses them.
#include <algorithm>

#include "compiler/codegen/codegen.h"
#include "compiler/scope/mangling.h"

namespace tulo::compiler::codegen {

using python::ExprContext;
using scope::SymbolScope;

std::optional<uint32_t> NameIndex::find(std::string_view name) const {
  const scope::NameId id = interner_->lookup(name);
  if (id == scope::kNoName) return std::nullopt;
  return find(id);
}

namespace {

// The texts of a run of ids, as an iterator over the ids: a vector built from a pair of them
// sizes itself once and writes each text in a plain loop.
class TextsOfIds {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = code_object::NameRef;
  using difference_type = std::ptrdiff_t;
  using pointer = const code_object::NameRef*;
  using reference = const code_object::NameRef&;

  TextsOfIds(const code_object::NameRef* all, const scope::NameId* id) : all_(all), id_(id) {}
  reference operator*() const { return all_[id_->position()]; }
  TextsOfIds& operator++() {
    ++id_;
    return *this;
  }
  TextsOfIds operator++(int) {
    TextsOfIds before = *this;
    ++id_;
    return before;
  }
  TextsOfIds& operator--() {
    --id_;
    return *this;
  }
  TextsOfIds& operator+=(difference_type n) {
    id_ += n;
    return *this;
  }
  difference_type operator-(const TextsOfIds& other) const { return id_ - other.id_; }
  bool operator==(const TextsOfIds& other) const { return id_ == other.id_; }

 private:
  const code_object::NameRef* all_;
  const scope::NameId* id_;
};

}  // namespace

std::vector<code_object::NameRef> NameIndex::filled_texts(size_t extra) const {
  // Every id was issued by the interner (add and append_new take only its ids).
  const code_object::NameRef* const all = interner_->texts().data();
  std::vector<code_object::NameRef> views;
  views.reserve(ids_.size() + extra);
  views.insert(views.end(), TextsOfIds(all, ids_.data()), TextsOfIds(all, ids_.data() + ids_.size()));
  return views;
}

uint32_t NameIndex::append(scope::NameId id) {
  const uint32_t raw = id.raw();
  // Growth is rare and out of line: the common append stores into two arrays and returns.
  if (ids_.size() == ids_.capacity() || raw >= slots_.size()) [[unlikely]] return grow_and_append(id);
  const auto index = static_cast<uint32_t>(ids_.size());
  ids_.push_back(id);
  slots_[raw] = Slot{generation_, index};
  return index;
}

std::optional<uint32_t> NameIndex::find_sparse(uint32_t raw) const {
  // Below kDenseIds an id without a slot was never added.
  if (raw < kDenseIds || sparse_ == nullptr) return std::nullopt;
  auto it = sparse_->find(raw);
  if (it == sparse_->end()) return std::nullopt;
  return it->second;
}

uint32_t NameIndex::grow_and_append(scope::NameId id) {
  const uint32_t raw = id.raw();
  if (ids_.size() == ids_.capacity()) ids_.reserve(std::max<size_t>(8, 2 * ids_.capacity()));
  if (raw >= kDenseIds) {
    const auto index = static_cast<uint32_t>(ids_.size());
    ids_.push_back(id);
    if (sparse_ == nullptr) sparse_ = std::make_unique<FxHashMap<uint32_t, uint32_t>>();
    sparse_->emplace(raw, index);
    return index;
  }
  if (raw >= slots_.size()) {
    // Room for every id the interner has issued so far, and for some it will issue.
    const size_t known = interner_ != nullptr ? interner_->size() + 1 : 0;
    slots_.resize(std::min(kDenseIds, std::max({size_t{raw} + 1, known, slots_.size() * 2, size_t{64}})));
  }
  return append(id);
}

void NameIndex::clear_filled() {
  ids_.clear();
  if (sparse_ != nullptr && !sparse_->empty()) {
    if (sparse_->bucket_count() > kKeptSparseBuckets) {
      sparse_.reset();
    } else {
      sparse_->clear();
    }
  }
  if (++generation_ == 0) {
    // Every stamp could be taken for the new generation: the slots start over.
    std::fill(slots_.begin(), slots_.end(), Slot{});
    generation_ = 1;
  }
}

std::string_view Codegen::mangle_private(std::string_view name, scope::NameId id, std::string& buffer) const {
  const Unit& u = unit();
  // Only names that start with two underscores change.
  if (!scope::is_private_name(name)) return name;
  const scope::Block& block = symbols();
  if (block.mangled_names) {
    // A generic class's type-parameter scopes mangle only the names the class mangles.
    if (id == scope::kNoName) id = analysis_->interner.lookup(name);
    if (id == scope::kNoName || !block.mangled_names->contains(id)) return name;
  }
  std::optional<std::string> mangled = scope::mangle_private_name(name, u.private_name);
  if (!mangled) return name;
  buffer = std::move(*mangled);
  return buffer;
}

std::string Codegen::mangle(std::string_view name) const {
  std::string buffer;
  const std::string_view mangled = mangle_into(name, buffer);
  if (mangled.data() == buffer.data()) return buffer;
  return std::string(mangled);
}

Codegen::NameCacheEntry* Codegen::name_entry(std::string_view mangled, scope::NameId id) const {
  if (id == scope::kNoName) id = analysis_->interner.lookup(mangled);
  if (id == scope::kNoName) return nullptr;
  return &name_entry(id);
}

void Codegen::reset_name_entry(NameCacheEntry& entry, scope::NameId id) const {
  entry = NameCacheEntry{unit().serial, symbols().scope_of(id)};
}

SymbolScope Codegen::scope_of(std::string_view mangled) const {
  const Unit& u = unit();
  if (!u.scope_overrides.empty()) {
    if (auto it = u.scope_overrides.find(mangled); it != u.scope_overrides.end()) return it->second;
  }
  const NameCacheEntry* entry = name_entry(mangled);
  return entry == nullptr ? SymbolScope::None : entry->scope;
}

uint32_t Codegen::deref_index(std::string_view mangled) { return deref_index(analysis_->interner.lookup(mangled)); }

uint32_t Codegen::deref_index(scope::NameId id) {
  Unit& u = unit();
  if (id != scope::kNoName) {
    if (auto cell = u.cellvars.find(id)) return *cell;
    if (auto free = u.freevars.find(id)) return static_cast<uint32_t>(u.cellvars.size()) + *free;
  }
  TULO_CHECK(false, "name `", id == scope::kNoName ? std::string_view("?") : analysis_->interner.name(id),
             "` is neither a cell nor a free variable of `", u.qualname, "`");
  return 0;
}

CompileResult<void> Codegen::mangled_nameop(std::string_view name, scope::NameId id, ExprContext context,
                                            const Location& location) {
  std::string buffer;
  const std::string_view mangled = mangle_private(name, id, buffer);
  // The id is that of the text as written: a mangled name is looked up by its new text.
  return stored_nameop(mangled, mangled.data() == name.data() ? id : scope::kNoName, context, location);
}

CompileResult<void> Codegen::stored_nameop(std::string_view mangled, scope::NameId id, ExprContext context,
                                           const Location& location) {
  enum class Kind { Fast, Global, Deref, Name };
  Unit& u = unit();
  // The scope an inlined comprehension gave the name, or the block's (and what is known of the
  // name's slots in this unit).
  // Every name gets an id: one that no symbol table knows has no scope anywhere.
  if (id == scope::kNoName) id = analysis_->interner.intern_str(mangled);
  NameCacheEntry* entry = nullptr;
  SymbolScope scope = SymbolScope::None;
  if (auto it = u.scope_overrides.empty() ? u.scope_overrides.end() : u.scope_overrides.find(mangled);
      it != u.scope_overrides.end()) {
    scope = it->second;
  } else {
    entry = &name_entry(id);
    scope = entry->scope;
  }
  const scope::Block& block = symbols();
  // The index of the name in varnames or co_names, added when new.
  auto fast_index = [&] {
    if (entry == nullptr) return u.varnames.add(id);
    if (entry->fast == NameCacheEntry::kUnknown) entry->fast = u.varnames.add(id);
    return entry->fast;
  };
  auto name_index = [&] {
    if (entry == nullptr) return u.names.add(id);
    if (entry->name == NameCacheEntry::kUnknown) entry->name = u.names.add(id);
    return entry->name;
  };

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
      } else if (!u.fast_hidden.empty()) {
        // A module or class name that an inlined comprehension being compiled made a fast local.
        if (auto hidden = u.fast_hidden.find(mangled); hidden != u.fast_hidden.end() && hidden->second) {
          kind = Kind::Fast;
        }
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
          addop_i(Opcode::LOAD_DEREF, deref_index(scope::well_known::kClassDict), location);
        }
      } else {
        op = context == ExprContext::Store ? Opcode::STORE_DEREF : Opcode::DELETE_DEREF;
      }
      // A free name that is also a cell here (a class's own `__class__` next to an enclosing
      // method's, a comprehension's cell over a free name) is the free one.
      const std::optional<uint32_t> free_slot = free ? u.freevars.find(id) : std::nullopt;
      addop_i(op, free_slot ? static_cast<uint32_t>(u.cellvars.size()) + *free_slot : deref_index(id), location);
      return Ok();
    }
    case Kind::Fast: {
      const Opcode op = context == ExprContext::Load    ? Opcode::LOAD_FAST
                        : context == ExprContext::Store ? Opcode::STORE_FAST
                                                        : Opcode::DELETE_FAST;
      addop_i(op, fast_index(), location);
      return Ok();
    }
    case Kind::Global: {
      if (context == ExprContext::Load) {
        if (block.can_see_class_scope && scope == SymbolScope::GlobalImplicit) {
          addop_i(Opcode::LOAD_DEREF, deref_index(scope::well_known::kClassDict), location);
          addop_i(Opcode::LOAD_FROM_DICT_OR_GLOBALS, name_index(), location);
        } else {
          addop_i(Opcode::LOAD_GLOBAL, static_cast<int64_t>(name_index()) << 1, location);
        }
      } else {
        addop_i(context == ExprContext::Store ? Opcode::STORE_GLOBAL : Opcode::DELETE_GLOBAL, name_index(),
                location);
      }
      return Ok();
    }
    case Kind::Name: {
      if (context == ExprContext::Load) {
        if (block.kind == scope::BlockKind::Class && u.in_inlined_comprehension) {
          addop_i(Opcode::LOAD_GLOBAL, static_cast<int64_t>(name_index()) << 1, location);
        } else {
          addop_i(Opcode::LOAD_NAME, name_index(), location);
        }
      } else {
        addop_i(context == ExprContext::Store ? Opcode::STORE_NAME : Opcode::DELETE_NAME, name_index(),
                location);
      }
      return Ok();
    }
  }
  return Ok();
}

}  // namespace tulo::compiler::codegen
