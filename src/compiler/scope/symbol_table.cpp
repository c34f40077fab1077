#include "compiler/scope/symbol_table.h"

#include <algorithm>
#include <optional>
#include <string>

#include "common/stack_guard.h"
#include "common/str_cat.h"
#include "compiler/scope/block_unit.h"
#include "compiler/scope/mangling.h"
#include "compiler/scope/symbol_table_builder.h"
#include "target/changes.h"
#include "target/mod.h"

namespace tulo::compiler::scope {

using namespace python;
using namespace symbol_flag;

uint32_t future_flags_of(const Module& module) {
  uint32_t flags = 0;
  for (const Stmt* s : module.body) {
    const ImportFrom* from = s->if_is<ImportFrom>();
    if (from == nullptr || from->level != 0 || !from->module.present() || from->module.text != "__future__") {
      continue;
    }
    for (const Alias* alias : from->names) {
      if (alias->name.text == "annotations") flags |= kFutureAnnotations;
      if (alias->name.text == "barry_as_FLUFL") flags |= kFutureBarryAsBdfl;
    }
  }
  return flags;
}

std::pair<SymbolMap::iterator, bool> SymbolMap::try_emplace(NameId id, Symbol symbol) {
  size_t at = position(id);
  if (at != entries_.size()) return {entries_.begin() + at, false};
  return {append_new(id, symbol), true};
}

SymbolMap::iterator SymbolMap::append_new(NameId id, Symbol symbol) {
  const size_t at = entries_.size();
  // Room for the names a small block has, at once rather than doubling from one.
  if (entries_.capacity() == 0) entries_.reserve(kLinearLimit);
  entries_.emplace_back(id, symbol);
  index_.appended(static_cast<uint32_t>(at), hash_of(id), kLinearLimit,
                  [&](size_t i) { return hash_of(entries_[i].first); });
  return entries_.begin() + at;
}

size_t SymbolMap::erase(NameId id) {
  size_t at = position(id);
  if (at == entries_.size()) return 0;
  entries_.erase(entries_.begin() + at);
  if (index_.built()) index_.rebuild(entries_.size(), [&](size_t i) { return hash_of(entries_[i].first); });
  return 1;
}

BlockId SymbolTable::find(const Node* node, BlockRole role) const {
  uint32_t id = node->node_id.raw();
  if (id >= node_slot_count_ || node_slots_[id].block == 0) return kNoBlock;
  for (BlockId b = BlockId::from_raw(node_slots_[id].block - 1); b != kNoBlock; b = blocks_[b.position()].earlier_for_node) {
    if (blocks_[b.position()].role == role) return b;
  }
  return kNoBlock;
}

NameId SymbolTable::mangle(const Block& block, NameId name, NameInterner& interner) const {
  if (block.private_name.empty()) return name;
  if (block.mangled_names && !block.mangled_names->contains(name)) return name;
  std::optional<std::string> m = mangle_private_name(interner.name(name), block.private_name);
  return m ? interner.intern_str(*m) : name;
}

namespace {

// The refusal where the target's compiler reads a class's `__classdict__` through a symbol
// the class does not give it: 3.12.7's SystemError on 3.12; on the later targets, whose builds
// die there, "Python {release} " and the words of `what`.
template <typename... Parts>
CompileError misread_classdict(PythonVersion version, const Parts&... what) {
  if (target::misread_classdict_raises_system_error(version)) {
    return CompileError::refused_by_release(version, "SystemError: Type does not define the tp_name field.");
  }
  return CompileError::unsupported(str_cat("Python ", target::release_text(version), " ", what...));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pass 2: the scope of every name, free variables, cells, comprehension inlining.
//
// The sets the analysis passes down and up are kept without hashing. The names bound in the
// enclosing functions (what a child may take as free) are one flag per NameId, changed for a
// child and changed back through an undo log when it is done, since NameIds are dense per
// module. The free names a block hands up and the cells of its inlined comprehensions are
// small sorted vectors (sorted by NameId, which is also the order new free symbols are appended
// in).

namespace {

bool sorted_contains(const std::vector<NameId>& set, NameId name) {
  return std::binary_search(set.begin(), set.end(), name);
}

bool sorted_erase(std::vector<NameId>& set, NameId name) {
  auto it = std::lower_bound(set.begin(), set.end(), name);
  if (it == set.end() || *it != name) return false;
  set.erase(it);
  return true;
}

void sort_unique(std::vector<NameId>& set) {
  if (set.size() < 2) return;
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
}

}  // namespace

class SymbolTableAnalyzer {
 public:
  SymbolTableAnalyzer(SymbolTable& table, const NameInterner& interner)
      : t_(table), interner_(interner), bound_(interner.size() + 1, 0) {}

  // The failures of the target's compiler that the analysis finds, one per class at most (see
  // class_cell_read), appended to `failures`.
  void analyze(std::vector<SymbolTable::CodegenFailure>& failures) {
    failures_ = &failures;
    std::vector<NameId> free;
    analyze_block(kModuleBlock, false, free, kNoBlock);
  }

 private:
  Block& blk(BlockId id) { return t_.block(id); }

  // ---- the bound names an enclosing scope provides ----

  bool is_bound(NameId name) const { return bound_[name.raw()] != 0; }

  void set_bound(NameId name, bool value) {
    uint8_t& mark = bound_[name.raw()];
    if (mark == static_cast<uint8_t>(value)) return;
    bound_log_.emplace_back(name, mark);
    mark = static_cast<uint8_t>(value);
  }

  // Restores the bound names as they were when the log had `checkpoint` entries.
  void undo_bound(size_t checkpoint) {
    while (bound_log_.size() > checkpoint) {
      auto [name, mark] = bound_log_.back();
      bound_[name.raw()] = mark;
      bound_log_.pop_back();
    }
  }

  // The scope of one name of the block. A global declaration also hides an enclosing binding
  // of the name from the block (and, but for a class body, from its children): the caller
  // applies that.
  void analyze_name(Symbol& sym, NameId name, bool has_bound, std::vector<NameId>& free, BlockId class_entry) {
    uint32_t flags = sym.flags;
    if (flags & kDefGlobal) {
      sym.scope = SymbolScope::GlobalExplicit;
      return;
    }
    if (flags & kDefNonlocal) {
      // (A missing binding is a syntax error reported before analysis.)
      sym.scope = SymbolScope::Free;
      free.push_back(name);
      return;
    }
    if (flags & kDefBound) {
      sym.scope = SymbolScope::Local;
      return;
    }
    if (class_entry != kNoBlock) {
      const Symbol* cs = blk(class_entry).find(name);
      uint32_t class_flags = cs == nullptr ? 0 : cs->flags;
      if (class_flags & kDefGlobal) {
        sym.scope = SymbolScope::GlobalExplicit;
        return;
      }
      if ((class_flags & kDefBound) && !(class_flags & kDefNonlocal)) {
        sym.scope = SymbolScope::GlobalImplicit;
        return;
      }
    }
    if (has_bound && is_bound(name)) {
      sym.scope = SymbolScope::Free;
      free.push_back(name);
      return;
    }
    sym.scope = SymbolScope::GlobalImplicit;
  }

  // Hides the enclosing bindings of the names the block's first `count` symbols declare global.
  void hide_declared_globals(Block& b, size_t count) {
    auto it = b.symbols.begin();
    for (size_t i = 0; i < count; ++i, ++it) {
      if (it->second.flags & kDefGlobal) set_bound(it->first, false);
    }
  }

  // How an inlined comprehension of a class body reads a name that is free in it, bound by
  // the class's implicit cells: `__class__` as a global name on every target, `__classdict__`
  // and `__conditional_annotations__` so from 3.13 on. 3.12 keeps `__classdict__` free: the
  // class then takes it from the unit around it (where that unit has no cell or free name of
  // it, the class's closure fails as CPython's does), except where the class holds a symbol of
  // its own of the name that is not free and the comprehension's own code loads it: there
  // 3.12's compiler reads past what it holds (3.12.7 raises a SystemError of what it found,
  // 3.12.1 dies), and the module is refused with 3.12.7's text.
  enum class ClassCellRead : uint8_t { Ordinary, Global, Free, Fails };

  ClassCellRead class_cell_read(NameId name, const Symbol& comp_symbol, const Symbol* class_symbol) const {
    if (name == well_known::kClass) return ClassCellRead::Global;
    if (name != well_known::kClassDict && name != well_known::kConditionalAnnotations) return ClassCellRead::Ordinary;
    if (target::comprehensions_read_classdict_as_global(t_.version_)) return ClassCellRead::Global;
    if (name != well_known::kClassDict) return ClassCellRead::Ordinary;
    const bool own = class_symbol != nullptr && class_symbol->scope != SymbolScope::Free;
    return own && (comp_symbol.flags & kUse) ? ClassCellRead::Fails : ClassCellRead::Free;
  }

  // Whether a child of class body `b` that sees the class scope and uses `__classdict__`
  // finds it free (analyze_name with the class as its class entry, the name bound around
  // it), which gives the class the cell: unless the class declares it global or binds it.
  static bool classdict_free_in_child(const Block& b) {
    const Symbol* s = b.find(well_known::kClassDict);
    const uint32_t flags = s == nullptr ? 0 : s->flags;
    if (flags & kDefGlobal) return false;
    return !((flags & kDefBound) && !(flags & kDefNonlocal));
  }

  // The names free in some child of a comprehension (computed once per comprehension), sorted.
  std::vector<NameId> free_in_children(BlockId comp) {
    std::vector<NameId> out;
    for (BlockId child : blk(comp).children) {
      for (const auto& [name, sym] : blk(child).symbols) {
        if (sym.scope == SymbolScope::Free) out.push_back(name);
      }
    }
    sort_unique(out);
    return out;
  }

  void inline_comprehension(BlockId outer_id, BlockId comp_id, std::vector<NameId>& comp_free,
                            std::vector<NameId>& inlined_cells) {
    Block& outer = blk(outer_id);
    std::vector<NameId> removed_implicit_cells;
    std::optional<std::vector<NameId>> child_free;
    for (auto it = blk(comp_id).symbols.begin(); it != blk(comp_id).symbols.end(); ++it) {
      NameId name = it->first;
      uint32_t comp_flags = it->second.flags;
      if (comp_flags & kDefParam) continue;
      SymbolScope scope = it->second.scope;
      if (scope == SymbolScope::Cell || (comp_flags & kDefCompCell)) inlined_cells.push_back(name);
      const Symbol* existing = outer.find(name);
      const ClassCellRead read = scope == SymbolScope::Free && outer.kind == BlockKind::Class
                                     ? class_cell_read(name, it->second, existing)
                                     : ClassCellRead::Ordinary;
      if (read != ClassCellRead::Ordinary) t_.class_cells_read_by_comprehensions_ = true;
      if (read == ClassCellRead::Fails &&
          std::none_of(failures_->begin(), failures_->end(), [&](const auto& f) { return f.met_in == outer_id; })) {
        // Met as the class body's code is finished.
        failures_->push_back(SymbolTable::CodegenFailure{
            misread_classdict(t_.version_, "cannot compile the comprehension of class `", interner_.name(outer.name),
                              "`, which holds `__classdict__` itself"),
            outer_id});
      }
      // A class's implicit cells read as global names: where a function nested in the
      // comprehension reads one, it stays free on the way out with the fix, so that the class
      // makes its cell.
      if (read == ClassCellRead::Global) {
        scope = SymbolScope::GlobalImplicit;
        bool nested_reads = false;
        if (t_.closures_give_class_cells()) {
          if (!child_free) child_free = free_in_children(comp_id);
          nested_reads = sorted_contains(*child_free, name);
        }
        if (!nested_reads) sorted_erase(comp_free, name);
        removed_implicit_cells.push_back(name);
      }
      if (existing == nullptr) {
        outer.symbols.emplace(name, Symbol{comp_flags, scope, true});
      } else if ((existing->flags & kDefBound) && outer.kind != BlockKind::Class) {
        if (!child_free) child_free = free_in_children(comp_id);
        if (!sorted_contains(*child_free, name)) sorted_erase(comp_free, name);
      }
    }
    for (NameId name : removed_implicit_cells) blk(comp_id).symbols.erase(name);
  }

  void analyze_cells(Block& b, std::vector<NameId>& free, const std::vector<NameId>& inlined_cells) {
    if (free.empty() && inlined_cells.empty()) return;
    for (auto it = b.symbols.begin(); it != b.symbols.end(); ++it) {
      if (it->second.scope != SymbolScope::Local) continue;
      NameId name = it->first;
      bool freed = sorted_erase(free, name);
      if (!freed && !sorted_contains(inlined_cells, name)) continue;
      it->second.scope = SymbolScope::Cell;
    }
  }

 public:
  // A class body with an `__annotate__` of its own keeps the `__classdict__` cell.
  static void give_annotations_the_cell(Block& b, uint32_t future_flags) {
    if (b.annotation_block != kNoBlock && !(future_flags & kFutureAnnotations)) b.needs_classdict = true;
  }

 private:
  void give_annotations_the_cell(Block& b) const { give_annotations_the_cell(b, t_.future_flags_); }

  void drop_class_free(Block& b, std::vector<NameId>& free) {
    if (sorted_erase(free, well_known::kClass)) b.needs_class_closure = true;
    if (sorted_erase(free, well_known::kClassDict)) b.needs_classdict = true;
    // Classes have the `__conditional_annotations__` cell from 3.14 on.
    if (target::tracks_conditional_annotations(t_.version_) &&
        sorted_erase(free, well_known::kConditionalAnnotations)) {
      b.conditional_annotations_cell = true;
    }
  }

  void update_symbols(Block& b, bool has_bound, const std::vector<NameId>& free,
                      const std::vector<NameId>& inlined_cells, bool classflag) {
    if (!inlined_cells.empty()) {
      for (auto it = b.symbols.begin(); it != b.symbols.end(); ++it) {
        if (sorted_contains(inlined_cells, it->first)) it->second.flags |= kDefCompCell;
      }
    }
    // Free names of children that this block does not mention pass through it, appended in
    // ascending NameId order: the order new symbols are appended in is observable
    // (comprehension symbol order).
    for (NameId name : free) {
      auto it = b.symbols.find(name);
      if (it != b.symbols.end()) {
        if (classflag) it->second.flags |= kDefFreeClass;
        continue;
      }
      if (has_bound && !is_bound(name)) continue;
      b.symbols.emplace(name, Symbol{0, SymbolScope::Free});
    }
  }

  // `has_bound`: the block has enclosing bindings to take free names from (all but the
  // module); they are the marked names. The block's free names are added to `free`, which
  // comes back sorted.
  void analyze_block(BlockId id, bool has_bound, std::vector<NameId>& free, BlockId class_entry) {
    check_stack();
    size_t entry_checkpoint = bound_log_.size();
    bool is_class = blk(id).kind == BlockKind::Class;
    size_t own_symbols = blk(id).symbols.size();

    for (auto it = blk(id).symbols.begin(); it != blk(id).symbols.end(); ++it) {
      analyze_name(it->second, it->first, has_bound, free, class_entry);
    }
    if (blk(id).children.empty()) {
      // No block below sees what this one binds or hands up free names: its own are all.
      sort_unique(free);
      return;
    }

    // What the children see bound: for a class body what the class itself sees plus its
    // implicit cells; otherwise what the block sees, less its global declarations, plus a
    // function's own locals.
    size_t children_checkpoint = entry_checkpoint;
    if (is_class) {
      set_bound(well_known::kClass, true);
      set_bound(well_known::kClassDict, true);
      if (target::tracks_conditional_annotations(t_.version_)) set_bound(well_known::kConditionalAnnotations, true);
    } else {
      if (has_bound) hide_declared_globals(blk(id), own_symbols);
      children_checkpoint = bound_log_.size();
      if (blk(id).function_like()) {
        for (auto it = blk(id).symbols.begin(); it != blk(id).symbols.end(); ++it) {
          if (it->second.scope == SymbolScope::Local) set_bound(it->first, true);
        }
      }
    }

    // This level's lists, kept from block to block (cleared on the way in).
    if (depth_ == frames_.size()) frames_.push_back(std::make_unique<Frame>());
    Frame& frame = *frames_[depth_];
    ++depth_;
    std::vector<NameId>& newfree = frame.newfree;
    std::vector<NameId>& inlined_cells = frame.inlined_cells;
    std::vector<NameId>& child_free = frame.child_free;
    newfree.clear();
    inlined_cells.clear();
    for (size_t i = 0; i < blk(id).children.size(); ++i) {
      BlockId child = blk(id).children[i];
      // The annotation scope a method was not given would be the child before it.
      if (is_class && blk(child).unmade_annotations_read_classdict && classdict_free_in_child(blk(id))) {
        blk(id).needs_classdict = true;
      }
      BlockId new_class_entry = kNoBlock;
      if (blk(child).can_see_class_scope) {
        if (is_class) {
          new_class_entry = id;
        } else if (class_entry != kNoBlock) {
          new_class_entry = class_entry;
        }
      }
      bool inline_comp = blk(child).comprehension != ComprehensionKind::None && !blk(child).generator &&
                         !blk(id).can_see_class_scope;
      child_free.clear();
      analyze_block(child, true, child_free, new_class_entry);
      if (inline_comp) {
        inline_comprehension(id, child, child_free, inlined_cells);
        blk(child).comp_inlined = true;
      }
      newfree.insert(newfree.end(), child_free.begin(), child_free.end());
    }

    // Back to what the block itself sees: for a class body its global declarations hide
    // enclosing bindings from here on.
    undo_bound(children_checkpoint);
    if (is_class && has_bound) hide_declared_globals(blk(id), own_symbols);

    // Splice the children of inlined comprehensions into this block's children.
    const std::vector<BlockId>& children = blk(id).children;
    if (std::any_of(children.begin(), children.end(), [&](BlockId child) { return blk(child).comp_inlined; })) {
      std::vector<BlockId> spliced;
      spliced.reserve(children.size());
      for (BlockId child : children) {
        if (blk(child).comp_inlined) {
          for (BlockId g : blk(child).children) spliced.push_back(g);
        } else {
          spliced.push_back(child);
        }
      }
      blk(id).children = std::move(spliced);
    }

    sort_unique(newfree);
    sort_unique(inlined_cells);
    if (blk(id).function_like()) {
      analyze_cells(blk(id), newfree, inlined_cells);
    } else if (is_class) {
      drop_class_free(blk(id), newfree);
      // 3.15: a class body whose annotations are compiled into its `__annotate__` has the cell,
      // also where the class binds `__classdict__` (its annotations then read the cell without
      // the name being free). 3.14 has it only where it has the fix (see ClassCellClosures),
      // and where it is compiled as the later release does.
      if (target::annotations_get_classdict_cell(t_.version_) || t_.later_release_) give_annotations_the_cell(blk(id));
    }
    update_symbols(blk(id), has_bound, newfree, inlined_cells, is_class || blk(id).can_see_class_scope);
    free.insert(free.end(), newfree.begin(), newfree.end());
    sort_unique(free);
    undo_bound(entry_checkpoint);
    --depth_;
  }

  // The lists of one nesting level of analyze_block.
  struct Frame {
    std::vector<NameId> newfree;        // the free names of the children
    std::vector<NameId> inlined_cells;  // the cells of inlined comprehensions
    std::vector<NameId> child_free;     // the free names of the child being analysed
  };

  SymbolTable& t_;
  const NameInterner& interner_;
  std::vector<SymbolTable::CodegenFailure>* failures_ = nullptr;
  // Per NameId: whether an enclosing scope binds it, as the block being analysed sees it.
  std::vector<uint8_t> bound_;
  std::vector<std::pair<NameId, uint8_t>> bound_log_;  // (name, previous mark)
  // By nesting level (each on its own: a level's lists are in use while deeper ones are made).
  std::vector<std::unique_ptr<Frame>> frames_;
  size_t depth_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Pass 3: the closures that take a class body's implicit cells, and the reads of
// `__classdict__` that no analysis made free.
//
// A block that sees a class scope loads its global and free names through the class's
// namespace, `__classdict__`. Where the class binds that name or declares it global, the
// block's own `__classdict__` is not free, and CPython's code generator adds it to the block's
// free names when it first emits the read; the closure then takes the class's cell.
//
// A closure takes each free name from the unit it is made in (the block around, past inlined
// comprehensions): a class body's implicit cells (`__class__`, `__classdict__`, from 3.14
// `__conditional_annotations__`) from the class's cells, any other name from a cell or free
// name of the unit. The analysis leaves some implicit names free where the unit has none: a
// lambda or generator expression in an inlined comprehension of a class, which reads the name
// as a global (3.12 and 3.13 give the class no cell for it); a read added as above where the
// class has no cell, or the closure is made in a type-parameter block; on 3.12 a class that an
// inlined comprehension made `__classdict__` free in, in a unit that holds none. There
// CPython's compiler raises SystemError: the module is refused with its text.

namespace {

std::string closure_lookup_error(std::string_view name, SymbolScope scope, std::string_view unit_name,
                                 std::string_view code_name, const std::vector<std::string_view>& frees) {
  if (scope == SymbolScope::None) {
    // CPython's text goes on with the unit's symbol table entry (its id, an address) and tables.
    return str_cat("SystemError: _PyST_GetScope(name='", name, "') failed: unknown scope in unit ", unit_name);
  }
  std::string names = "(";
  for (size_t i = 0; i < frees.size(); ++i) names += str_cat(i == 0 ? "" : ", ", "'", frees[i], "'");
  names += frees.size() == 1 ? ",)" : ")";
  return str_cat("SystemError: compiler_lookup_arg(name='", name, "') with reftype=", static_cast<uint32_t>(scope),
                 " failed in ", unit_name, "; freevars of code ", code_name, ": ", names);
}

}  // namespace

class ClassCellClosures {
 public:
  ClassCellClosures(SymbolTable& table, const NameInterner& interner) : t_(table), interner_(interner) {}

  // The failures, one per block at most, appended to `failures`. 3.14.6 gave a class body with
  // annotations the cell also where it binds `__classdict__`; 3.14.5 lacks that and raises
  // SystemError where the cell is missing. There the module is compiled as the later release
  // does (the fix's rule for every class of it), or refused with 3.14.5's text when that
  // release fails on it too.
  void run(std::vector<SymbolTable::CodegenFailure>& failures) {
    std::vector<SymbolTable::CodegenFailure> found = check();
    if (!found.empty() && target::may_lack_classdict_cell_fix(t_.version()) && t_.loads_through_classdict_) {
      for (uint32_t i = 0; i < t_.block_count(); ++i) {
        Block& b = t_.block(BlockId::from_position(i));
        if (b.kind == BlockKind::Class) SymbolTableAnalyzer::give_annotations_the_cell(b, t_.future_flags());
      }
      if (check().empty()) return;
    }
    for (SymbolTable::CodegenFailure& failure : found) failures.push_back(std::move(failure));
  }

 private:
  // The blocks in the order their closures are made (children first), and the failures.
  std::vector<SymbolTable::CodegenFailure> check() {
    std::vector<SymbolTable::CodegenFailure> failures;
    const bool annotations_made = !(t_.future_flags() & kFutureAnnotations);
    std::vector<std::pair<BlockId, size_t>> stack{{kModuleBlock, 0}};
    while (!stack.empty()) {
      auto& [id, next] = stack.back();
      const Block& b = t_.block(id);
      // A class body's `__annotate__` is compiled after the rest of the body.
      const BlockId last = b.kind == BlockKind::Class && annotations_made ? b.annotation_block : kNoBlock;
      const size_t count = b.children.size();
      while (next < count && b.children[next] == last) ++next;
      if (next < count || (next == count && last != kNoBlock)) {
        BlockId child = next < count ? b.children[next] : last;
        ++next;
        stack.emplace_back(child, 0);
        continue;
      }
      BlockId done = id;
      stack.pop_back();
      if (done == kModuleBlock) break;
      if (std::optional<SymbolTable::CodegenFailure> error = visit(done)) failures.push_back(std::move(*error));
    }
    return failures;
  }

  static bool reads_through_classdict(const Symbol& s) {
    return s.loaded_by_code &&
           (s.scope == SymbolScope::GlobalImplicit || s.scope == SymbolScope::Free || s.scope == SymbolScope::Cell);
  }

  // Whether the analysis left `name` among the block's free names.
  static bool free_in(const Block& b, NameId name) {
    const Symbol* s = b.find(name);
    return s != nullptr && (s->scope == SymbolScope::Free || (s->flags & symbol_flag::kDefFreeClass));
  }

  // The names the analysis may leave free where the unit around has none (class_cell_read).
  static bool may_lack(NameId name) {
    return name == well_known::kClass || name == well_known::kClassDict || name == well_known::kConditionalAnnotations;
  }

  // Whether `name` is one of the implicit cells of the class body `owner` (3.13's classes have
  // no `__conditional_annotations__`).
  bool class_cell(const Block& owner, NameId name) const {
    return owner.kind == BlockKind::Class && may_lack(name) &&
           (name != well_known::kConditionalAnnotations || target::tracks_conditional_annotations(t_.version()));
  }

  // Whether the unit of `owner` gives a closure its name `name`: a class its implicit cells
  // from its cells (its own, or those of a comprehension inlined into it that binds the name),
  // any unit another name from a cell or a free name the analysis gave it.
  bool provides(const Block& owner, NameId name) const {
    if (class_cell(owner, name)) {
      if (const Symbol* s = owner.find(name); s != nullptr && symbol_is_cell(*s)) return true;
      if (name == well_known::kClass) return owner.needs_class_closure;
      if (name == well_known::kClassDict) return owner.needs_classdict;
      return owner.has_conditional_annotations || owner.conditional_annotations_cell;
    }
    return owner.scope_of(name) == SymbolScope::Cell || free_in(owner, name);
  }

  // The block whose unit makes the closure of `id`: the one around it, past inlined
  // comprehensions.
  BlockId owner_of(BlockId id) const {
    BlockId owner = t_.block(id).parent;
    while (t_.block(owner).comp_inlined) owner = t_.block(owner).parent;
    return owner;
  }

  // Adds the read of `__classdict__` that CPython's code generator adds to a block where the
  // analysis did not make it free.
  static void add_classdict_read(Block& b) {
    if (!b.can_see_class_scope || !b.function_like() || free_in(b, well_known::kClassDict)) return;
    if (!std::any_of(b.symbols.begin(), b.symbols.end(), [](const auto& e) { return reads_through_classdict(e.second); })) {
      return;
    }
    b.classdict_read_added = true;
    for (NameId name : b.loaded_before_conditional_read) {
      const Symbol* s = b.find(name);
      if (s != nullptr && reads_through_classdict(*s)) b.classdict_read_before_conditional = true;
    }
  }

  std::optional<SymbolTable::CodegenFailure> visit(BlockId id) {
    Block& b = t_.block(id);
    add_classdict_read(b);
    const Block& owner = t_.block(owner_of(id));
    if (b.classdict_read_added && b.kind == BlockKind::TypeParameters && b.role == BlockRole::TypeParameters &&
        b.node->is<ClassDef>()) {
      // The generic class's own reads (of `.type_params`) through such a `__classdict__` make
      // CPython's compiler crash, with or without the cell.
      return SymbolTable::CodegenFailure{
          misread_classdict(t_.version(), "cannot compile the generic class `", b.node->as<ClassDef>().name.text,
                            "` in class `", interner_.name(owner.name),
                            "`, which binds `__classdict__` or declares it global"),
          id};
    }
    std::vector<NameId> cells;
    std::vector<NameId> frees;
    unit_cells_and_frees(interner_, b, cells, frees);
    for (NameId name : frees) {
      if (!may_lack(name) || provides(owner, name)) continue;
      const SymbolScope scope = class_cell(owner, name) ? SymbolScope::Cell : owner.scope_of(name);
      std::vector<std::string_view> names;
      for (NameId free : frees) names.push_back(interner_.name(free));
      return SymbolTable::CodegenFailure{
          CompileError::refused_by_release(
              t_.version(), closure_lookup_error(interner_.name(name), scope, code_name(owner), code_name(b), names)),
          id};
    }
    return std::nullopt;
  }

  std::string code_name(const Block& b) const {
    if (b.kind == BlockKind::Module) return "<module>";
    if (b.kind == BlockKind::TypeParameters) return str_cat("<generic parameters of ", interner_.name(b.name), ">");
    return std::string(interner_.name(b.name));
  }

  SymbolTable& t_;
  const NameInterner& interner_;
};

CompileResult<SymbolTable> SymbolTable::build(const Module& module, PythonVersion version, NameInterner& interner,
                                              const SyntaxChecks* checks) {
  CompileResult<SymbolTable> table = build_by(module, version, interner, checks, false);
  // 3.14.5 fails where a closure in a class-body comprehension reads an implicit cell the class
  // lacks, which 3.14.6 gives it: the module is then compiled as the later release does, by
  // its rules, unless that release fails on it too.
  if (table && !table.value().codegen_failures_.empty() && table.value().class_cells_read_by_comprehensions_ &&
      target::may_lack_class_cell_closure_fix(version)) {
    CompileResult<SymbolTable> later = build_by(module, version, interner, checks, true);
    if (later && later.value().codegen_failures_.empty()) table = std::move(later);
  }
  return table;
}

CompileResult<SymbolTable> SymbolTable::build_by(const Module& module, PythonVersion version, NameInterner& interner,
                                                 const SyntaxChecks* checks, bool later_release) {
  SymbolTable table;
  table.version_ = version;
  table.later_release_ = later_release;
  BlocksBuilt built = build_blocks(table, module, interner, checks);
  if (built.error) return Err(std::move(*built.error));
  // Only a `nonlocal` statement can fail the resolution: a name that is both global and
  // nonlocal needs one, and assignment expressions always find their binding.
  if (checks != nullptr && built.saw_nonlocal) {
    if (std::optional<CompileError> error = resolve_declarations(table, interner, built.directives)) {
      return Err(std::move(*error));
    }
  }
  std::sort(table.yield_offsets_.begin(), table.yield_offsets_.end());
  table.yield_offsets_.erase(std::unique(table.yield_offsets_.begin(), table.yield_offsets_.end()),
                             table.yield_offsets_.end());
  SymbolTableAnalyzer(table, interner).analyze(table.codegen_failures_);
  if (table.loads_through_classdict_ || table.class_cells_read_by_comprehensions_) {
    ClassCellClosures(table, interner).run(table.codegen_failures_);
  }
  return table;
}

}  // namespace tulo::compiler::scope
