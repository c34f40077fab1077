// The result of scope analysis for one module: the module's names and the symbol table, which
// the code generator reads.
//
// On request, for tools and tests: the exact name layout of every code object the module
// compiles into (AnalysisOptions::code_units: `units`, every code unit, lambdas,
// comprehensions that are not inlined, generator expressions, annotation and type-parameter
// scopes included), and (AnalysisOptions::scope_records) one ScopeRecord for the module, every
// `def` and every class body, derived from the layout (locals in slot order, cells, free
// variables, class cells, type parameters), the map that finds a nested definition's record
// from its node, and the module's facts: a summary for tests and tools that print it, which a
// compilation does not pay for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/hash_map.h"
#include "common/python_version.h"
#include "common/typed_index.h"
#include "errors/compile_error.h"
#include "compiler/scope/code_units.h"
#include "compiler/scope/name_interner.h"
#include "compiler/scope/name_set.h"
#include "compiler/scope/symbol_table.h"
#include "python/ast.h"

namespace tulo::compiler::scope {

struct ScopeIdTag {
  static constexpr const char* kName = "scope record";
};
// 1-based number of a ScopeRecord; the raw value 0 means no scope. The module is 1;
// definitions follow in source order (pre-order), so a child's id is larger than its parent's.
using ScopeId = OneBasedIndex<ScopeIdTag>;
inline constexpr ScopeId kNoScope = ScopeId::from_raw(0);
inline constexpr ScopeId kModuleScope = ScopeId::from_raw(1);

// (written form or alias, stored form or representative) of one name, id by id.
struct MangledBinding {
  NameId name = kNoName;
  NameId mangled = kNoName;
  uint8_t flag = 0;
};

struct FunctionScope {
  // co_varnames, then the cell variables that are not locals (in CPython's cell order).
  std::vector<NameId> local_names;
  // (written name, stored name) for the private names of a function inside a class.
  std::vector<NameAlias> aliases;
  // Private names the body takes from an enclosing scope: (written, stored, 1).
  std::vector<MangledBinding> mangled_bindings;
  NameIdSet bound_ids;  // every name the body binds (local or cell), stored form
  FxHashMap<NameId, std::string> mangled_local_texts;  // local -> its stored text, when aliases exist
  NameIdSet global_ids;          // declared global (stored and written forms)
  NameIdSet annotation_use_ids;  // names the parameter and return annotations read
  NameIdSet cell_ids;            // co_cellvars
  NameIdSet comprehension_cell_ids;  // cells that keep a local slot (saved by an inlined comprehension)
  NameIdSet outer_name_ids;      // names the body uses that resolve outside it (free or declared global)
  NameIdSet free_ids;            // co_freevars
  NameIdSet type_param_ids;      // the function's own type parameters
};

struct ClassScope {
  // The class body's fast locals (the hidden locals of its inlined comprehensions), in slot
  // order, each with flag 0.
  std::vector<std::pair<NameId, uint8_t>> body_locals;
  NameIdSet global_ids;          // declared global, written form
  NameIdSet mangled_global_ids;  // ... stored form
  NameIdSet nonlocal_ids;        // declared nonlocal, written form
  NameIdSet local_ids;           // local bindings of the body, written form
  NameIdSet mangled_binding_ids;  // local bindings and declared globals, stored form
  NameIdSet mangled_stored_local_ids;  // bindings made by the body's own statements, stored form
  NameIdSet comprehension_name_ids;    // names of inlined comprehensions that nested scopes capture
  NameIdSet free_ids;                  // co_freevars of the class body
  NameIdSet type_param_ids;            // the class's type parameters, written form
  NameIdSet mangled_type_param_ids;    // ... stored form
  FxHashMap<NameId, NameId> mangled_free_ids;  // free name -> stored form where they differ
  bool needs_class_cell = false;
  bool needs_classdict_cell = false;
  bool has_conditional_annotations = false;
};

struct ModuleScope {
  NameSet global_name_set;   // names declared global anywhere (stored form), module walrus targets
  NameSet import_name_set;   // names module-level imports bind (+ the shadowed-super sentinel)
  std::vector<NameId> fast_locals;  // the module's co_varnames (inlined comprehensions)
  NameSet comprehension_name_set;   // names of module-level comprehensions that nested scopes capture
  std::vector<uint32_t> yield_offsets;
  uint32_t future_flags = 0;
  bool has_annotations = false;
  bool has_simple_annotation = false;
};

enum class ScopeKindTag : uint8_t { Module, FunctionLike, Class };

struct ScopeKind {
  std::variant<std::monostate, FunctionScope, ClassScope> payload;

  ScopeKindTag tag() const { return static_cast<ScopeKindTag>(payload.index()); }
  const FunctionScope* function() const { return std::get_if<FunctionScope>(&payload); }
  const ClassScope* class_scope() const { return std::get_if<ClassScope>(&payload); }
};

struct ScopeRecord {
  std::vector<ScopeId> children;
  ScopeKind kind;
  ScopeId parent = kNoScope;
  // The block and the code unit this record describes.
  BlockId block = kNoBlock;
  UnitId unit = kNoUnit;
};

struct ChildScopeKey {
  ScopeId parent = kNoScope;
  uint32_t tag = 0;  // 0 function, 1 class
  uint32_t start = 0;
  uint32_t end = 0;

  bool operator==(const ChildScopeKey&) const = default;
  size_t fx_hash() const {
    FxHasher h;
    h.write_u64(parent.raw());
    h.write_u64(tag);
    h.write_u64(start);
    h.write_u64(end);
    return h.finish();
  }
};

inline constexpr uint32_t kChildFunctionTag = 0;
inline constexpr uint32_t kChildClassTag = 1;

struct AnalysisOptions {
  // Build `scopes`, `child_scopes` and `module` (left empty otherwise).
  bool scope_records = false;
  // Lay out every code unit (`units`, `unit_of_block`): a walk of the whole tree in compile
  // order, for tools and tests (code_units.h); the code generator does not need it (it opens
  // each unit from its block and numbers the locals as it meets them). The scope records
  // always have it.
  bool code_units = false;
  // Return the analysis of a module whose symbol table holds a failure of the code generator
  // (SymbolTable::codegen_failures) rather than fail with it; nothing else is built.
  bool defer_codegen_failure = false;
  // Tools only: analyse by the class-cell fixes of another build of the target's line.
  std::optional<target::ClassCellFixes> class_cell_fixes = std::nullopt;
};

struct ModuleAnalysis {
  ModuleAnalysis() = default;
  explicit ModuleAnalysis(NameInterner names) : interner(std::move(names)) {}

  NameInterner interner;
  // The records below exist only when `has_scope_records`.
  bool has_scope_records = false;
  ModuleScope module;
  std::vector<ScopeRecord> scopes;  // by ScopeId
  FxHashMap<ChildScopeKey, ScopeId> child_scopes;
  bool tracks_conditional_annotations = false;
  uint8_t target = 0;
  SymbolTable symbols;
  // The layout, only with AnalysisOptions::code_units or scope_records (empty otherwise).
  CodeUnits units;
  // The unit of every block that is compiled (kNoUnit for inlined comprehensions and
  // annotation scopes that are never compiled).
  std::vector<UnitId> unit_of_block;

  // The scope of a nested def (tag 0) or class (tag 1) by its statement's range, or 0
  // (records only).
  ScopeId child_scope(ScopeId parent, uint32_t tag, uint32_t start, uint32_t end) const;
  const ScopeRecord& scope(ScopeId id) const;

  // The code unit made for `node` in `role` (a lambda, comprehension, def, class, ...), or
  // kNoUnit when it has none (an inlined comprehension). Layout only.
  UnitId unit_for(const python::Node* node, BlockRole role) const;
  const CodeUnit& unit(UnitId id) const { return units.unit(id); }
};

// Analyses a module for the target. Fails on nesting too deep to analyse, on the modules the
// target's code generator fails on for a class's implicit cells (SymbolTable::codegen_failures,
// unless `options.defer_codegen_failure`) and, given `checks`, with the first error CPython's
// symbol table raises (syntax_checks.h).
CompileResult<ModuleAnalysis> analyze_module(const python::Module& module, PythonVersion target,
                                             AnalysisOptions options = {}, const SyntaxChecks* checks = nullptr);

// Whether an enclosing scope of `scope` (its parent first) provides `name` to it: a function
// that binds it or has it as a type parameter (unless it declares it global), a class for
// `__class__` and its type parameters; the module never does. Needs the scope records.
bool resolve_in_enclosing_scopes(const ModuleAnalysis& analysis, ScopeId scope, NameId name);

}  // namespace tulo::compiler::scope
