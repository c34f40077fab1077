// Pass 3 of the symbol table: the cells and free variables of each unit as the release's code
// generator builds them, and the closures it makes from them.
//
// A unit's cells are the symbols whose scope is CELL or that cell an inlined comprehension's
// variable, then a class body's implicit cells; its free variables the symbols whose scope is
// FREE or that a method's free name made free in the class too, then the names the code
// generator adds as it first emits their read (block_unit.h). It numbers an added free variable
// as if the unit had no cells: where it has some, two slots of the code object get one number,
// another stays empty, and the code object cannot be built.
//
// A closure takes each of its free variables from the unit it is made in. The code generator
// looks the name up among the unit's cells where the unit's scope of it is CELL (a class body's
// implicit cells are always looked up among its cells; inside an inlined comprehension the
// scopes its code sees decide), among its free variables otherwise, and raises SystemError where
// it is not there.
#include "compiler/scope/class_cells.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/str_cat.h"
#include "compiler/scope/block_unit.h"
#include "target/changes.h"
#include "target/mod.h"

namespace tulo::compiler::scope {

using namespace python;
using namespace symbol_flag;

namespace {

// The refusal where the code object the release builds has an empty slot: 3.12.7's SystemError
// on 3.12; on the later targets, whose builds die there, "Python {release} " and `what`.
template <typename... Parts>
CompileError empty_slot_refusal(PythonVersion version, const Parts&... what) {
  if (target::empty_slot_raises_system_error(version)) {
    return CompileError::refused_by_release(version, "SystemError: Type does not define the tp_name field.");
  }
  return CompileError::unsupported(str_cat("Python ", target::release_text(version), " ", what...));
}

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

class ClassCells {
 public:
  ClassCells(SymbolTable& table, const NameInterner& interner) : t_(table), interner_(interner) {}

  // The blocks in the order the code generator finishes them (children first, a class body's
  // `__annotate__` after the rest of the body); for each, the failure of building its code
  // object, then that of making its closure.
  void run() {
    if (t_.class_cells_read_by_comprehensions_) find_class_slot_clashes();
    const bool annotations_made = !(t_.future_flags() & kFutureAnnotations);
    std::vector<std::pair<BlockId, size_t>> stack{{kModuleBlock, 0}};
    while (!stack.empty()) {
      auto& [id, next] = stack.back();
      const Block& b = t_.block(id);
      const BlockId last = b.kind == BlockKind::Class && annotations_made ? b.annotation_block : kNoBlock;
      const size_t count = b.children.size();
      while (next < count && b.children[next] == last) ++next;
      if (next < count || (next == count && last != kNoBlock)) {
        const BlockId child = next < count ? b.children[next] : last;
        ++next;
        if (compiled(t_.block(child))) stack.emplace_back(child, 0);
        continue;
      }
      const BlockId done = id;
      stack.pop_back();
      if (done != kModuleBlock) finish(done);
    }
  }

 private:
  // Whether the code generator compiles a block as a unit: an annotation scope only where it
  // has annotations to compile (a function's own annotations, and a method's without any, are
  // never compiled). Inlined comprehensions are no children after analysis.
  static bool compiled(const Block& b) { return b.kind != BlockKind::Annotation || b.has_annotations; }

  // Only a class's implicit cells can be missing where a closure takes them (the analysis
  // gives every other free name to the unit around), and only the free variables the code
  // generator adds leave a slot empty: a block with neither is done at once.
  void finish(BlockId id) {
    Block& b = t_.block(id);
    add_classdict_read(b);
    const NameId added = added_free(id);
    if (added == kNoName && !frees_implicit_cell(b)) return;
    unit_cells_and_frees(interner_, b, cells_, frees_);
    if (added != kNoName && !cells_.empty()) {
      t_.codegen_failures_.push_back(SymbolTable::CodegenFailure{empty_slot_failure(id, added), id});
    }
    if (std::optional<CompileError> error = closure_failure(id)) {
      t_.codegen_failures_.push_back(SymbolTable::CodegenFailure{std::move(*error), id});
    }
  }

  static bool frees_implicit_cell(const Block& b) {
    return std::any_of(std::begin(kImplicitClassCells), std::end(kImplicitClassCells),
                       [&](NameId name) { return free_in(b, name); });
  }

  // ---- the unit's own cells and free variables ----

  // Whether the analysis made `name` one of the block's free variables.
  static bool free_in(const Block& b, NameId name) {
    const Symbol* s = b.find(name);
    return s != nullptr && symbol_is_free(*s);
  }

  // Whether `name` is one of the cells of the unit of `b`.
  static bool cell_in(const Block& b, NameId name) {
    if (const Symbol* s = b.find(name); s != nullptr && symbol_is_cell(*s)) return true;
    return makes_implicit_cell(b, name);
  }

  static bool reads_through_classdict(const Symbol& s) {
    return s.loaded_by_code &&
           (s.scope == SymbolScope::GlobalImplicit || s.scope == SymbolScope::Free || s.scope == SymbolScope::Cell);
  }

  // A block that sees a class scope loads its global and free names through the class's
  // namespace: where the analysis made `__classdict__` no free variable of it (the class binds
  // the name or declares it global), the code generator adds it where it first emits such a read.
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

  // ---- inlined comprehensions ----

  // The block whose unit compiles the code of `id`: the one around it, past inlined
  // comprehensions, which go to `chain` from the outermost.
  BlockId owner_of(BlockId id, std::vector<BlockId>& chain) const {
    chain.clear();
    BlockId owner = t_.block(id).parent;
    while (t_.block(owner).comp_inlined) {
      chain.push_back(owner);
      owner = t_.block(owner).parent;
    }
    std::reverse(chain.begin(), chain.end());
    return owner;
  }

  // The scope the code generator gives `name` in the unit of `owner` while it compiles the code
  // of the last comprehension of `chain`, inlined one in the other from the outermost.
  SymbolScope code_scope(const Block& owner, const std::vector<BlockId>& chain, NameId name) const {
    SymbolScope scope = owner.scope_of(name);
    for (size_t i = 0; i < chain.size(); ++i) {
      const Symbol* s = t_.block(chain[i]).find(name);
      if (s != nullptr && comprehension_scope_shows(s->scope, scope, i == 0 && owner.kind == BlockKind::Class)) {
        scope = s->scope;
      }
    }
    return scope;
  }

  // A class body's comprehension whose own code reads or binds one of the class's implicit cells
  // as a free name the class does not hold as one: the code generator adds it to the class's free
  // variables beside the class's cells. Found for every class at once (the comprehensions are no
  // children of the class after analysis), the first such name of each class.
  void find_class_slot_clashes() {
    for (uint32_t i = 0; i < t_.block_count(); ++i) {
      const BlockId id = BlockId::from_position(i);
      const Block& comp = t_.block(id);
      if (!comp.comp_inlined) continue;
      auto own_code_names = [&](NameId name) {
        const Symbol* s = comp.find(name);
        return s != nullptr && !s->inlined && (s->flags & (kUse | kDefLocal));
      };
      if (std::none_of(std::begin(kImplicitClassCells), std::end(kImplicitClassCells), own_code_names)) continue;
      const BlockId owner_id = owner_of(id, chain_);
      const Block& owner = t_.block(owner_id);
      if (owner.kind != BlockKind::Class || clash_in(owner_id) != kNoName) continue;
      chain_.push_back(id);
      for (NameId name : kImplicitClassCells) {
        if (own_code_names(name) && !free_in(owner, name) && code_scope(owner, chain_, name) == SymbolScope::Free) {
          class_slot_clashes_.emplace_back(owner_id, name);
          break;
        }
      }
    }
  }

  NameId clash_in(BlockId id) const {
    for (const auto& [block, name] : class_slot_clashes_) {
      if (block == id) return name;
    }
    return kNoName;
  }

  // ---- building the unit ----

  // A free variable the code generator adds to the unit of `id` as it compiles its code, or
  // kNoName.
  NameId added_free(BlockId id) const {
    const Block& b = t_.block(id);
    NameId added = clash_in(id);
    if (added == kNoName && b.classdict_read_added) added = well_known::kClassDict;
    if (added == kNoName && b.reads_conditional_annotations && !free_in(b, well_known::kConditionalAnnotations)) {
      added = well_known::kConditionalAnnotations;
    }
    return added;
  }

  // The failure of building the unit of `id`, whose code added the free variable `added` beside
  // its cells.
  CompileError empty_slot_failure(BlockId id, NameId added) const {
    const Block& b = t_.block(id);
    const PythonVersion version = t_.version();
    if (b.kind == BlockKind::Class) {
      return empty_slot_refusal(version, "cannot compile the comprehension of class `", interner_.name(b.name),
                                "`, which holds `", interner_.name(added), "` itself");
    }
    BlockId around = b.parent;
    while (around != kNoBlock && t_.block(around).kind != BlockKind::Class) around = t_.block(around).parent;
    const std::string_view class_name = around == kNoBlock ? std::string_view() : interner_.name(t_.block(around).name);
    std::string what = str_cat("`", code_name(b), "`");
    if (b.kind == BlockKind::TypeParameters && b.role == BlockRole::TypeParameters) {
      std::string_view kind = b.node->is<ClassDef>()      ? "generic class"
                              : b.node->is<FunctionDef>() ? "generic function"
                                                          : "generic type alias";
      what = str_cat("the ", kind, " `", interner_.name(b.name), "`");
    }
    return empty_slot_refusal(version, "cannot compile ", what, " in class `", class_name, "`, which binds `",
                              interner_.name(added), "` or declares it global");
  }

  // ---- making the closure ----

  // The scope by which the code generator looks `name` up in the unit of `owner` to make a
  // closure inside the comprehensions of `chain_`.
  SymbolScope reference_scope(const Block& owner, NameId name) const {
    if (owner.kind == BlockKind::Class && is_implicit_class_cell(name) &&
        (name != well_known::kConditionalAnnotations || target::tracks_conditional_annotations(t_.version()))) {
      return SymbolScope::Cell;
    }
    return code_scope(owner, chain_, name);
  }

  // The failure of making the closure of `id`, whose free variables are `frees_`, if any.
  std::optional<CompileError> closure_failure(BlockId id) {
    if (frees_.empty()) return std::nullopt;
    const Block& owner = t_.block(owner_of(id, chain_));
    for (NameId name : frees_) {
      if (!is_implicit_class_cell(name)) continue;
      const SymbolScope scope = reference_scope(owner, name);
      if (scope != SymbolScope::None && (scope == SymbolScope::Cell ? cell_in(owner, name) : free_in(owner, name))) {
        continue;
      }
      std::vector<std::string_view> names;
      for (NameId free : frees_) names.push_back(interner_.name(free));
      return CompileError::refused_by_release(
          t_.version(), closure_lookup_error(interner_.name(name), scope, code_name(owner), code_name(t_.block(id)), names));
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
  // The cells and free variables of the block being finished, in CPython's order.
  std::vector<NameId> cells_;
  std::vector<NameId> frees_;
  std::vector<BlockId> chain_;
  std::vector<std::pair<BlockId, NameId>> class_slot_clashes_;
};

void find_class_cell_failures(SymbolTable& table, const NameInterner& interner) { ClassCells(table, interner).run(); }

}  // namespace tulo::compiler::scope
