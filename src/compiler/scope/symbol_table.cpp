#include "compiler/scope/symbol_table.h"

#include <algorithm>
#include <optional>
#include <string>

#include "common/stack_guard.h"
#include "common/str_cat.h"
#include "compiler/scope/block_unit.h"
#include "compiler/scope/class_cells.h"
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

  void analyze() {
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

  // Whether an inlined comprehension of a class body reads `name`, free in it (one of the
  // class's implicit cells), as a global name: `__class__` on every release, `__classdict__` and
  // `__conditional_annotations__` with the fix of the comprehensions' cells. Without it those stay
  // free in the class, which then takes them from the unit around it, or (where the class holds
  // the name itself) fails as its code is built (class_cells.cpp).
  bool reads_as_global_in_class_comprehension(NameId name) const {
    if (name == well_known::kClass) return true;
    return t_.fixes_.comprehensions_read_cells_as_global &&
           (name == well_known::kClassDict || name == well_known::kConditionalAnnotations);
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
    const bool class_body = outer.kind == BlockKind::Class;
    std::vector<NameId> removed_implicit_cells;
    std::optional<std::vector<NameId>> child_free;
    for (auto it = blk(comp_id).symbols.begin(); it != blk(comp_id).symbols.end(); ++it) {
      NameId name = it->first;
      uint32_t comp_flags = it->second.flags;
      if (comp_flags & kDefParam) continue;
      SymbolScope scope = it->second.scope;
      if (scope == SymbolScope::Cell || (comp_flags & kDefCompCell)) inlined_cells.push_back(name);
      const Symbol* existing = outer.find(name);
      if (class_body && is_implicit_class_cell(name)) t_.class_cells_read_by_comprehensions_ = true;
      // A class's implicit cell read as a global name. Where a function nested in the
      // comprehension reads it, it stays free on the way out with the fix of closures, so that
      // the class makes its cell.
      if (class_body && scope == SymbolScope::Free && reads_as_global_in_class_comprehension(name)) {
        scope = SymbolScope::GlobalImplicit;
        bool nested_reads = false;
        if (t_.fixes_.closures_give_class_cells) {
          if (!child_free) child_free = free_in_children(comp_id);
          nested_reads = sorted_contains(*child_free, name);
        }
        if (!nested_reads) sorted_erase(comp_free, name);
        removed_implicit_cells.push_back(name);
      }
      if (existing == nullptr) {
        outer.symbols.emplace(name, Symbol{comp_flags, scope, true});
      } else if ((existing->flags & kDefBound) && !class_body) {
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

  // A class body with an `__annotate__` of its own keeps the `__classdict__` cell.
  void give_annotations_the_cell(Block& b) const {
    if (b.annotation_block != kNoBlock && !(t_.future_flags_ & kFutureAnnotations)) b.needs_classdict = true;
  }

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
      // With the fix of annotations, a class body whose annotations are compiled into its
      // `__annotate__` has the cell, also where the class binds `__classdict__` (its annotations
      // then read the cell without the name being free).
      if (t_.fixes_.annotations_keep_classdict_cell) give_annotations_the_cell(blk(id));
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
  // Per NameId: whether an enclosing scope binds it, as the block being analysed sees it.
  std::vector<uint8_t> bound_;
  std::vector<std::pair<NameId, uint8_t>> bound_log_;  // (name, previous mark)
  // By nesting level (each on its own: a level's lists are in use while deeper ones are made).
  std::vector<std::unique_ptr<Frame>> frames_;
  size_t depth_ = 0;
};

CompileResult<SymbolTable> SymbolTable::build(const Module& module, PythonVersion version, NameInterner& interner,
                                              const SyntaxChecks* checks, std::optional<target::ClassCellFixes> fixes) {
  if (fixes) return build_by(module, version, interner, checks, *fixes);
  CompileResult<SymbolTable> table = build_by(module, version, interner, checks, target::class_cell_fixes(version));
  // Where the release fails on the module and the later release of its line compiles it, the
  // module is compiled as that release does, by its rules.
  if (table && !table.value().codegen_failures_.empty() && target::has_later_class_cell_fixes(version)) {
    CompileResult<SymbolTable> later = build_by(module, version, interner, checks, target::later_class_cell_fixes());
    if (later && later.value().codegen_failures_.empty()) table = std::move(later);
  }
  return table;
}

CompileResult<SymbolTable> SymbolTable::build_by(const Module& module, PythonVersion version, NameInterner& interner,
                                                 const SyntaxChecks* checks, target::ClassCellFixes fixes) {
  SymbolTable table;
  table.version_ = version;
  table.fixes_ = fixes;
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
  SymbolTableAnalyzer(table, interner).analyze();
  if (table.loads_through_classdict_ || table.class_cells_read_by_comprehensions_) {
    find_class_cell_failures(table, interner);
  }
  return table;
}

}  // namespace tulo::compiler::scope
