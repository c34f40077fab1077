// The symbol table of a module: one block per scope the interpreter's own compiler would
// create (module, class bodies, functions and lambdas, comprehensions and generator
// expressions, annotation, type-parameter, type-variable and type-alias scopes), each with
// its names, their binding flags and, after analysis, their scopes. The rules are those of
// the targeted CPython release: comprehension inlining (3.12+), private-name mangling, the
// implicit `__class__`, `__classdict__` and `__conditional_annotations__` cells, the class
// scope seen by annotation scopes, deferred annotations (3.14+).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/hash_map.h"
#include "common/position_index.h"
#include "common/python_version.h"
#include "common/typed_index.h"
#include "errors/compile_error.h"
#include "compiler/scope/name_interner.h"
#include "compiler/scope/name_set.h"
#include "compiler/scope/syntax_checks.h"
#include "python/ast.h"
#include "target/changes.h"

namespace tulo::compiler::scope {

// Binding flags of a name in one block.
namespace symbol_flag {
inline constexpr uint32_t kDefGlobal = 1;       // `global` statement (or walrus at module level)
inline constexpr uint32_t kDefLocal = 2;        // assigned in the block
inline constexpr uint32_t kDefParam = 4;        // parameter
inline constexpr uint32_t kDefNonlocal = 8;     // `nonlocal` statement (or walrus in a function)
inline constexpr uint32_t kUse = 16;            // loaded
inline constexpr uint32_t kDefFreeClass = 32;   // free in a method, also bound in the class
inline constexpr uint32_t kDefImport = 64;      // bound by an import
inline constexpr uint32_t kDefAnnot = 128;      // annotated name
inline constexpr uint32_t kDefCompIter = 256;   // comprehension iteration variable
inline constexpr uint32_t kDefTypeParam = 512;  // type parameter
inline constexpr uint32_t kDefCompCell = 1024;  // cell of an inlined comprehension
inline constexpr uint32_t kDefBound = kDefLocal | kDefParam | kDefImport;
}  // namespace symbol_flag

enum class SymbolScope : uint8_t { None = 0, Local, GlobalExplicit, GlobalImplicit, Free, Cell };

struct Symbol {
  uint32_t flags = 0;
  SymbolScope scope = SymbolScope::None;
  bool inlined = false;  // brought into the block's symbols only by an inlined comprehension
  // In a block that sees a class scope: the block's own code loads the name (a use the table
  // adds itself, such as the `__classdict__` such a block reads its names through, is not one).
  bool loaded_by_code = false;
};

// The symbols of one block in the order the block first met them (the order shows in the
// output), with an index by NameId past a few symbols. Cheaper than a general ordered hash map
// for the millions of look-ups scope analysis and code generation make.
class SymbolMap {
 public:
  using value_type = std::pair<NameId, Symbol>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  Symbol& at_position(size_t at) { return entries_[at].second; }
  iterator find(NameId id) { return entries_.begin() + position(id); }
  const_iterator find(NameId id) const { return entries_.begin() + position(id); }
  // Appends `id` with `symbol` unless it is there; the entry and whether it is new.
  std::pair<iterator, bool> try_emplace(NameId id, Symbol symbol);
  // Appends `id`, which the map does not hold, with `symbol`: no search.
  iterator append_new(NameId id, Symbol symbol);
  std::pair<iterator, bool> emplace(NameId id, Symbol symbol) { return try_emplace(id, symbol); }
  // Removes `id`, keeping the order of the others; the number removed.
  size_t erase(NameId id);

 private:
  static constexpr size_t kLinearLimit = 8;

  // Dense ids: a multiplication by an odd constant spreads them over the low bits.
  static uint64_t hash_of(NameId id) { return id.raw() * 0x9E3779B9u; }
  // The entry position of `id`, or size() when absent.
  size_t position(NameId id) const {
    const auto n = static_cast<uint32_t>(entries_.size());
    if (!index_.built()) {
      for (uint32_t i = 0; i < n; ++i) {
        if (entries_[i].first == id) return i;
      }
      return n;
    }
    return index_.find(hash_of(id), [&](uint32_t i) { return entries_[i].first == id; }, n);
  }

  std::vector<value_type> entries_;
  PositionIndex index_;
};

enum class BlockKind : uint8_t {
  Module,
  Class,
  Function,        // def, lambda, comprehension, generator expression
  Annotation,      // annotation scope (3.14 `__annotate__`, future-annotation placeholders)
  TypeAlias,       // the lazily evaluated value of a `type` statement
  TypeParameters,  // `<generic parameters of X>`
  TypeVariable,    // the lazily evaluated bound, constraints or default of a type parameter
};

enum class ComprehensionKind : uint8_t { None, List, Set, Dict, Generator };

struct BlockIdTag {
  static constexpr const char* kName = "symbol-table block";
};
// A block's position in its table, in the order blocks are made (the module first).
using BlockId = ZeroBasedIndex<BlockIdTag>;
inline constexpr BlockId kModuleBlock = BlockId::from_raw(0);
inline constexpr BlockId kNoBlock = BlockId::from_raw(UINT32_MAX);

// What a block was made for, to find it again from the syntax tree.
enum class BlockRole : uint8_t {
  Module,
  Class,
  Function,
  Lambda,
  Comprehension,
  TypeParameters,      // node: the definition (FunctionDef, ClassDef, TypeAlias)
  TypeVariableBound,   // node: the type parameter
  TypeVariableDefault,  // node: the type parameter
  TypeAliasValue,      // node: the TypeAlias statement
  Annotations,         // node: the owner (Module, ClassDef, FunctionDef)
};

struct Block {
  BlockKind kind = BlockKind::Module;
  BlockRole role = BlockRole::Module;
  ComprehensionKind comprehension = ComprehensionKind::None;
  const python::Node* node = nullptr;
  NameId name = kNoName;  // the code object's name
  BlockId parent = kNoBlock;
  BlockId earlier_for_node = kNoBlock;  // the block made before this one for the same node
  std::vector<BlockId> children;  // after analysis: inlined comprehensions replaced by their children

  // Names in the order the block first met them (the order inlined comprehensions push their
  // hidden locals in); keys are mangled ids.
  SymbolMap symbols;
  // Parameters in slot order (positional-only, positional, keyword-only, *args, **kwargs).
  std::vector<NameId> params;
  uint32_t argcount = 0;
  uint32_t posonlyargcount = 0;
  uint32_t kwonlyargcount = 0;

  // The class name private names are mangled with, as in effect where the block starts
  // (empty: none), and the names eligible for mangling in a generic class's type-parameter
  // scopes (absent: every private name).
  std::string_view private_name;
  std::shared_ptr<FxHashSet<NameId>> mangled_names;

  uint32_t first_line = 0;
  bool nested = false;
  bool generator = false;
  bool coroutine = false;
  bool varargs = false;
  bool varkeywords = false;
  bool method = false;                 // a function defined directly in a class body
  bool comp_inlined = false;
  bool can_see_class_scope = false;
  bool needs_class_closure = false;    // class body: creates the `__class__` cell
  bool needs_classdict = false;        // class body: creates the `__classdict__` cell
  // 3.14+ method without annotations: its `__annotate__` scope, never compiled, is not made.
  // It would have read `__classdict__` just before this block in the class's children;
  // analysis gives the class the cell that read would.
  bool unmade_annotations_read_classdict = false;
  bool has_conditional_annotations = false;
  bool conditional_annotations_cell = false;  // class body: `__conditional_annotations__` cell
  bool in_conditional_block = false;   // while building: inside if/for/while/try/with/match
  bool in_unevaluated_annotation = false;
  bool in_try = false;                 // while building: inside a `try` statement (3.15 lazy imports)
  bool comp_iter_target = false;
  uint32_t comp_iter_expr = 0;
  bool has_annotations = false;        // 3.14+: the annotation block has content to compile
  // 3.14+ annotation block of a class body: one of the annotations it compiles is conditional, so
  // its code reads `__conditional_annotations__`, a free name the code generator appends after
  // those the analysis found.
  bool reads_conditional_annotations = false;
  // ... and the names its code had loaded before the first conditional annotation's test.
  std::vector<NameId> loaded_before_conditional_read;
  // After analysis, a block that sees a class scope where `__classdict__` is not free (the class
  // binds it or declares it global) but whose code loads a name through it (a global or free
  // one): the code generator appends `__classdict__` to the free names where it first reads it,
  // after those the analysis found (before `__conditional_annotations__` when
  // `classdict_read_before_conditional`). The closure then takes it from the class's cell.
  bool classdict_read_added = false;
  bool classdict_read_before_conditional = false;
  BlockId annotation_block = kNoBlock;  // 3.14+: the block of this scope's `__annotate__`
  // 3.14+ functions: the block the annotations of the body's annotated assignments are walked
  // in. It is never compiled, but what its lambdas and comprehensions take from the function
  // makes cells there.
  BlockId local_annotation_block = kNoBlock;
  bool has_annotated_assignment = false;         // an annotated assignment in the block's own code
  bool has_simple_annotated_assignment = false;  // ... with a plain, unparenthesised name target
  // Source names whose stored form differs (private names under a class): (written, stored).
  std::vector<std::pair<NameId, NameId>> manglings;
  // The pairs of `manglings`, to add each once (made with the first pair: few blocks have any).
  std::unique_ptr<FxHashSet<uint64_t>> mangling_set;

  bool function_like() const {
    return kind != BlockKind::Module && kind != BlockKind::Class;
  }
  const Symbol* find(NameId id) const {
    auto it = symbols.find(id);
    return it == symbols.end() ? nullptr : &it->second;
  }
  SymbolScope scope_of(NameId id) const {
    const Symbol* s = find(id);
    return s == nullptr ? SymbolScope::None : s->scope;
  }
};

// Whether an inlined comprehension binds a name of its block itself (not through a walrus).
inline bool binds_in_comprehension(const Symbol& symbol) {
  return (symbol.flags & symbol_flag::kDefLocal) != 0 && (symbol.flags & symbol_flag::kDefNonlocal) == 0;
}
// Whether an inlined comprehension saves the enclosing unit's value of a name of its block
// while it runs: the names it binds, and before 3.14 every name of one that stands directly in
// a class body.
inline bool saved_by_comprehension(const Symbol& symbol, bool in_class_body, PythonVersion version) {
  return binds_in_comprehension(symbol) || (in_class_body && !target::class_comprehensions_keep_own_scope(version));
}
// Whether an inlined comprehension saves any name, and so runs inside an exception handler of
// the enclosing unit that restores them if it raises.
inline bool comprehension_saves_names(const Block& comprehension, bool in_class_body, PythonVersion version) {
  for (const auto& entry : comprehension.symbols) {
    if (saved_by_comprehension(entry.second, in_class_body, version)) return true;
  }
  return false;
}
// Whether an inlined comprehension binds any name itself (outside a class body, the names it
// saves are those).
inline bool comprehension_binds_names(const Block& comprehension) {
  for (const auto& entry : comprehension.symbols) {
    if (binds_in_comprehension(entry.second)) return true;
  }
  return false;
}

// The names whose cells a class body makes itself (`__conditional_annotations__` from 3.14 on;
// an ordinary name before), in the order a failure on them names the first.
inline constexpr NameId kImplicitClassCells[] = {well_known::kClassDict, well_known::kConditionalAnnotations,
                                                 well_known::kClass};
inline bool is_implicit_class_cell(NameId name) {
  return name == well_known::kClass || name == well_known::kClassDict || name == well_known::kConditionalAnnotations;
}

// Whether the code generator, while it compiles an inlined comprehension's code in its unit,
// gives a name the comprehension's scope `inner` rather than `outer`, the one the unit gave it
// there: where they differ, but not for a name free in the comprehension (the unit's scope
// serves), nor for one the comprehension holds in a cell where the unit has it free (the free
// name serves as well); directly in a class body (`in_class_block`) always.
inline bool comprehension_scope_shows(SymbolScope inner, SymbolScope outer, bool in_class_block) {
  return in_class_block || (inner != outer && inner != SymbolScope::Free &&
                            !(inner == SymbolScope::Cell && outer == SymbolScope::Free));
}

// Future features of a module (the code-object flags they set).
inline constexpr uint32_t kFutureBarryAsBdfl = 0x400000;
inline constexpr uint32_t kFutureAnnotations = 0x1000000;

// The future flags of a module: `from __future__ import ...` statements at top level.
uint32_t future_flags_of(const python::Module& module);

class SymbolTable {
 public:
  // Builds and analyses the table of a module by the rules of the target's exact release (its
  // class-cell fixes: target::class_cell_fixes), or by `fixes` where given (tools reproducing
  // another build of the line). Fails on nesting too deep to analyse and, given `checks`, with
  // the first error CPython's symbol table raises (syntax_checks.h). Where the release's code
  // generator fails on the cells and closures of its units (class_cells.cpp), the table is built
  // and holds those failures (codegen_failures); where they are failures the later release of
  // the target's line fixed (3.14.5's, target::has_later_class_cell_fixes) and that release
  // compiles the module, the table is that release's.
  static CompileResult<SymbolTable> build(const python::Module& module, PythonVersion version,
                                          NameInterner& interner, const SyntaxChecks* checks = nullptr,
                                          std::optional<target::ClassCellFixes> fixes = std::nullopt);

  PythonVersion version() const { return version_; }
  uint32_t future_flags() const { return future_flags_; }
  const Block& block(BlockId id) const { return blocks_[id.position()]; }
  Block& block(BlockId id) { return blocks_[id.position()]; }
  uint32_t block_count() const { return static_cast<uint32_t>(blocks_.size()); }
  BlockId module_block() const { return kModuleBlock; }
  // Whether the code generator's checks (compiler/syntax/code_checks.h) may refuse the module:
  // false when the table met none of the constructs they refuse in some place, nor bodies or
  // trees deep enough for their limits. Found while building with SyntaxChecks.
  bool code_checks_can_fail() const { return code_checks_can_fail_; }
  // From 3.14: whether the module nests deeply enough that some pass of CPython's compiler
  // may run out of stack on it (compiler/syntax/compile_stack.h decides).
  bool nests_deeply() const { return nests_deeply_; }
  // The source offset of every `yield` and `yield from`, ascending, without duplicates.
  const std::vector<uint32_t>& yield_offsets() const { return yield_offsets_; }

  // The block made for `node` in `role`, or kNoBlock.
  BlockId find(const python::Node* node, BlockRole role) const;

  // A failure of the target's compiler that its code generator meets (a SystemError, or a
  // crash refused in the release's words) where it builds a unit whose code added a free name
  // beside cells, or makes a closure that takes a name its unit lacks, and the block whose code
  // the code generator finishes when it meets it (a closure is made once its block's code is
  // done). The code generator's own errors met before it are the module's error instead
  // (compiler/syntax/code_checks.h walks them in its order).
  struct CodegenFailure {
    CompileError error;
    BlockId met_in;
  };
  // The failures the analysis finds, in the order the code generator meets those of one block
  // (the unit's own before its closure's): it meets the first of the block it finishes first
  // (compiler/syntax/code_checks.h walks them in its order).
  const std::vector<CodegenFailure>& codegen_failures() const { return codegen_failures_; }

  // The id of a name expression's text as the table met it, or kNoName (a name the table
  // did not visit, such as one in an annotation it leaves unevaluated): saves later passes
  // a look-up of the text.
  NameId name_id(const python::Name& name) const {
    uint32_t node = name.node_id.raw();
    return node < node_slot_count_ ? NameId::from_raw(node_slots_[node].name) : kNoName;
  }

  // CPython's mangling of `name` for a name met in `block` (its private class and mangling
  // filter).
  NameId mangle(const Block& block, NameId name, NameInterner& interner) const;

 private:
  friend class SymbolTableBuilder;
  friend class SymbolTableAnalyzer;
  friend class ClassCells;

  // The table of one analysis, by the rules of a release of the target's line that has `fixes`.
  static CompileResult<SymbolTable> build_by(const python::Module& module, PythonVersion version,
                                             NameInterner& interner, const SyntaxChecks* checks,
                                             target::ClassCellFixes fixes);

  // What the table keeps for a syntax node, by node id (dense per module). Raw numbers without
  // member initialisers, so that a new array of them is one clear of memory.
  struct NodeSlot {
    uint32_t name;   // a Name expression the table visited: its NameId (0: none)
    uint32_t block;  // the last block made for the node, plus one (0: none); the blocks made
                     // before it for the node follow from its `earlier_for_node`
  };

  PythonVersion version_ = PythonVersion::Py312;
  // The class-cell fixes of the release the table follows.
  target::ClassCellFixes fixes_;
  uint32_t future_flags_ = 0;
  bool code_checks_can_fail_ = true;
  bool nests_deeply_ = true;
  // Whether the code of some block that sees a class scope loads a name (Symbol::
  // loaded_by_code): only such loads read `__classdict__`.
  bool loads_through_classdict_ = false;
  std::vector<CodegenFailure> codegen_failures_;
  // Whether an inlined comprehension of a class body has a symbol of one of the class's
  // implicit cells: the class or a closure inside may then lack one of them.
  bool class_cells_read_by_comprehensions_ = false;
  std::vector<Block> blocks_;
  std::vector<uint32_t> yield_offsets_;
  std::unique_ptr<NodeSlot[]> node_slots_;
  uint32_t node_slot_count_ = 0;
};


}  // namespace tulo::compiler::scope
