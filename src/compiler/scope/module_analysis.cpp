/*
 * Turns a parsed module into its symbol table and, when asked, a code-unit layout and one summary
 * record per definition. analyze_module drives the steps in a fixed order: symbols first, then the
 * layout, then the block-to-unit map, then the records, each step reading what the earlier ones
 * left in the ModuleAnalysis. The records join two sources: name flags and scopes come from the
 * symbol table's blocks, slot order and cells from the code units. The lookups at the end read the
 * finished analysis and change nothing.
 */
#include "compiler/scope/module_analysis.h"

#include <algorithm>

#include "common/invariant.h"
#include "common/stack_guard.h"
#include "target/changes.h"
#include "target/mod.h"
#include "python/walk.h"

namespace tulo::compiler::scope {

using namespace python;
using namespace symbol_flag;

namespace {

// Fills an analysis in place from its own symbol table and units. It holds references only, so the
// analysis must outlive it and must not be moved while it works.
class RecordBuilder {
 public:
  explicit RecordBuilder(ModuleAnalysis& a) : a_(a), t_(a.symbols) {}

  // The block -> unit map, which compilation needs.
  void map_units() {
    // Blocks start as kNoUnit, and those without a code unit keep that value; number_scopes relies
    // on it to leave out definitions that are never compiled.
    a_.unit_of_block.assign(t_.block_count(), kNoUnit);
    for (size_t position = 0; position < a_.units.units.size(); ++position) {
      a_.unit_of_block[a_.units.units[position].block.position()] = UnitId::from_position(position);
    }
  }

  // The scope records, module facts and child-scope map, after map_units.
  void build_records() {
    a_.has_scope_records = true;
    // Numbering comes first and completes the vector: fill keeps a reference to a record, which a
    // growing vector would invalidate.
    number_scopes();
    for (size_t position = 0; position < a_.scopes.size(); ++position) fill(ScopeId::from_position(position));
    fill_module();
  }

 private:

  static bool is_definition(const Block& b) { return b.role == BlockRole::Function || b.role == BlockRole::Class; }

  // ScopeIds in block-creation order, which is the source pre-order of the definitions.
  void number_scopes() {
    scope_of_block_.assign(t_.block_count(), kNoScope);
    // Records are large: growing the vector one by one moved every earlier one each time.
    size_t record_count = 1;
    // The count uses the same two conditions as the numbering loop below, plus one for the module,
    // so the reserved space is exact.
    for (BlockId b = kModuleBlock; b.position() < t_.block_count(); b = b.next()) {
      if (is_definition(t_.block(b)) && a_.unit_of_block[b.position()] != kNoUnit) ++record_count;
    }
    a_.scopes.reserve(a_.scopes.size() + record_count);
    // The module takes position 0, which is kModuleScope (raw 1); this holds only if `scopes` was
    // empty before. Its payload stays monostate, the Module tag.
    a_.scopes.emplace_back();
    a_.scopes[0].block = t_.module_block();
    a_.scopes[0].unit = a_.unit_of_block[t_.module_block().position()];
    scope_of_block_[t_.module_block().position()] = kModuleScope;
    for (BlockId b = kModuleBlock; b.position() < t_.block_count(); b = b.next()) {
      const Block& block = t_.block(b);
      if (!is_definition(block)) continue;
      // A definition that never becomes a code unit (inside an annotation that is only
      // kept as a string) gets no record.
      if (a_.unit_of_block[b.position()] == kNoUnit) continue;
      ScopeId parent = kNoScope;
      // The direct parent may have no record, as with a type-parameter block, so the climb goes on
      // to the nearest ancestor that has one. For a method of a generic class that is the class,
      // and for the class itself whatever encloses its type-parameter block. Ancestors are created
      // earlier, so their ids are already set.
      for (BlockId p = block.parent; p != kNoBlock; p = t_.block(p).parent) {
        if (scope_of_block_[p.position()] != kNoScope) {
          parent = scope_of_block_[p.position()];
          break;
        }
      }
      TULO_CHECK(parent != kNoScope, "definition without an enclosing scope record");
      ScopeId id = ScopeId::from_position(a_.scopes.size());
      scope_of_block_[b.position()] = id;
      ScopeRecord record;
      record.parent = parent;
      record.block = b;
      record.unit = a_.unit_of_block[b.position()];
      bool is_class = block.role == BlockRole::Class;
      if (is_class) {
        record.kind.payload = ClassScope{};
      } else {
        record.kind.payload = FunctionScope{};
      }
      a_.scopes.push_back(std::move(record));
      // The parent is reached by index after the push, not through a reference taken before it.
      // Ids only grow, so children stay in source order.
      a_.scopes[parent.position()].children.push_back(id);
      ChildScopeKey key{parent, is_class ? kChildClassTag : kChildFunctionTag, block.node->range.start,
                        block.node->range.end};
      a_.child_scopes[key] = id;
    }
  }

  // The written form of a stored name in `block` (the stored name itself when no private
  // name maps to it).
  NameId written_form(const Block& block, NameId stored) {
    if (block.manglings.empty()) return stored;
    // The reverse map is built once per block and kept until another block is asked about, so a
    // run of lookups on one block costs one build. The address is a valid key because the symbol
    // table is const here.
    if (written_block_ != &block) {
      written_block_ = &block;
      written_.clear();
      for (const auto& [plain, mangled] : block.manglings) written_.emplace(mangled, plain);
    }
    auto it = written_.find(stored);
    return it == written_.end() ? stored : it->second;
  }

  // Adds the source spelling beside each stored private name: in class `C`, a set holding `_C__x`
  // also gains `__x`. The set must already hold its stored names.
  void add_written_forms(const Block& block, NameIdSet& set) {
    for (const auto& [plain, mangled] : block.manglings) {
      if (set.contains(mangled)) set.insert(plain);
    }
  }

  // The type parameters of a generic definition, from its type-parameter block.
  void type_params(const Block& def, NameIdSet& stored, NameIdSet* written) {
    if (def.parent == kNoBlock) return;
    const Block& tp = t_.block(def.parent);
    // The node test makes sure that the type parameters belong to this definition and not to
    // another one around it. A definition that is not generic leaves both sets untouched.
    if (tp.kind != BlockKind::TypeParameters || tp.node != def.node) return;
    for (const auto& [name, sym] : tp.symbols) {
      if (!(sym.flags & kDefTypeParam)) continue;
      stored.insert(name);
      if (written) written->insert(written_form(tp, name));
    }
  }

  // Collects, in stored form, the names an annotation reads. A null expression, meaning no
  // annotation, adds nothing.
  void annotation_uses(const Expr* e, const Block& block, NameIdSet& out) {
    if (e == nullptr) return;
    struct Walker {
      RecordBuilder& rb;
      const Block& block;
      NameIdSet& out;
      uint32_t depth = 0;
      const uint32_t limit = target::max_nesting_depth(rb.t_.version());
      void visit(const Node& n) {
        check_stack();
        if (++depth > limit) return;
        if (const Name* name = n.if_is<Name>()) {
          // A name can also be a target, as the left side of `:=` is; only loads count as uses.
          if (name->ctx == ExprContext::Load) {
            NameId id = rb.a_.interner.intern_str(name->id);
            out.insert(rb.t_.mangle(block, id, rb.a_.interner));
          }
        }
        for_each_child<ChildOrder::Source>(n, [&](const Node& child) { visit(child); });
        --depth;
      }
    };
    Walker w{*this, block, out};
    w.visit(*e);
  }

  // Dispatches on the payload chosen in number_scopes. The module's record has neither payload and
  // needs nothing here, since its facts go to ModuleScope.
  void fill(ScopeId id) {
    ScopeRecord& record = a_.scopes[id.position()];
    if (id == kModuleScope) return;
    const Block& b = t_.block(record.block);
    const CodeUnit& unit = a_.units.unit(record.unit);
    if (FunctionScope* f = std::get_if<FunctionScope>(&record.kind.payload)) {
      fill_function(*f, b, unit);
    } else if (ClassScope* c = std::get_if<ClassScope>(&record.kind.payload)) {
      fill_class(*c, b, unit);
    }
  }

  void fill_function(FunctionScope& f, const Block& b, const CodeUnit& unit) {
    NameIdSet varnames(unit.varnames.begin(), unit.varnames.end());
    f.local_names = unit.varnames;
    // Cells that are also locals already have their place. With varnames (a, b) and cells (b, c)
    // the result is a, b, c.
    for (NameId c : unit.cell_order) {
      if (!varnames.contains(c)) f.local_names.push_back(c);
    }
    for (const auto& [plain, mangled] : b.manglings) f.aliases.push_back(NameAlias{plain, mangled});
    for (const auto& [name, sym] : b.symbols) {
      // A declared global goes into two sets, because it is also a name resolved outside the body.
      // Names in the remaining scopes, such as implicit globals, are not recorded.
      switch (sym.scope) {
        case SymbolScope::Local:
        case SymbolScope::Cell:
          f.bound_ids.insert(name);
          break;
        case SymbolScope::GlobalExplicit:
          f.global_ids.insert(name);
          f.outer_name_ids.insert(name);
          break;
        case SymbolScope::Free:
          f.outer_name_ids.insert(name);
          break;
        default:
          break;
      }
    }
    // Runs after the loop has filled `global_ids`. The other sets filled there keep stored forms
    // only.
    add_written_forms(b, f.global_ids);
    for (const auto& [plain, mangled] : b.manglings) {
      if (b.scope_of(mangled) == SymbolScope::Free) f.mangled_bindings.push_back(MangledBinding{plain, mangled, 1});
    }
    if (!f.aliases.empty()) {
      for (NameId local : f.local_names) f.mangled_local_texts[local] = std::string(a_.interner.name(local));
    }
    f.cell_ids.insert(unit.cellvars.begin(), unit.cellvars.end());
    size_t params = b.params.size();
    // Parameters fill the first slots and are skipped, although a captured parameter is a cell
    // with a slot too. With one parameter, varnames (a, x, i) and cells (a, i), only i is
    // recorded.
    for (size_t i = params; i < unit.varnames.size(); ++i) {
      if (f.cell_ids.contains(unit.varnames[i])) f.comprehension_cell_ids.insert(unit.varnames[i]);
    }
    f.free_ids.insert(unit.freevars.begin(), unit.freevars.end());
    type_params(b, f.type_param_ids, nullptr);
    // Under `from __future__ import annotations` the annotations are kept as strings and not
    // evaluated, so they read no names.
    if (!(t_.future_flags() & kFutureAnnotations)) {
      const auto& def = b.node->as<FunctionDef>();
      if (const Parameters* p = def.parameters) {
        for (auto* list : {&p->posonlyargs, &p->args, &p->kwonlyargs}) {
          for (const ParameterWithDefault* a : *list) annotation_uses(a->parameter->annotation, b, f.annotation_use_ids);
        }
        if (p->vararg) annotation_uses(p->vararg->annotation, b, f.annotation_use_ids);
        if (p->kwarg) annotation_uses(p->kwarg->annotation, b, f.annotation_use_ids);
      }
      annotation_uses(def.returns, b, f.annotation_use_ids);
    }
  }

  // Sorts each symbol of the class body into sets by its flags, mostly in pairs: the written form
  // for matching source text, the stored form for matching the symbol table.
  void fill_class(ClassScope& c, const Block& b, const CodeUnit& unit) {
    for (NameId v : unit.varnames) c.body_locals.emplace_back(v, 0);
    for (const auto& [name, sym] : b.symbols) {
      uint32_t flags = sym.flags;
      // The order decides for names with several flags: `global x` followed by `x = 1` sets both
      // the global and the bound flag, and x must count as global, not as a local.
      if (flags & kDefGlobal) {
        c.global_ids.insert(written_form(b, name));
        c.mangled_global_ids.insert(name);
      } else if (flags & kDefNonlocal) {
        c.nonlocal_ids.insert(written_form(b, name));
      } else if (flags & kDefBound) {
        c.local_ids.insert(written_form(b, name));
        c.mangled_binding_ids.insert(name);
        // A name that came in from an inlined comprehension is bound in the block but not by the
        // body's own statements.
        if (!sym.inlined) c.mangled_stored_local_ids.insert(name);
      }
      // Stands outside the chain above, so a name can be here and in one of the other sets as
      // well.
      if (flags & kDefCompCell) c.comprehension_name_ids.insert(written_form(b, name));
    }
    // Needs the loop finished. Declared globals join the local bindings, while nonlocal names stay
    // out.
    c.mangled_binding_ids.insert(c.mangled_global_ids.begin(), c.mangled_global_ids.end());
    c.free_ids.insert(unit.freevars.begin(), unit.freevars.end());
    type_params(b, c.mangled_type_param_ids, &c.type_param_ids);
    for (const auto& [plain, mangled] : b.manglings) {
      // Reads `free_ids`, so it must follow the insert above. Only names whose two forms differ
      // get an entry.
      if (c.free_ids.contains(mangled)) c.mangled_free_ids[plain] = mangled;
    }
    c.needs_class_cell = b.needs_class_closure;
    c.needs_classdict_cell = b.needs_classdict;
    c.has_conditional_annotations =
        a_.tracks_conditional_annotations && (b.has_conditional_annotations || b.conditional_annotations_cell);
  }

  // Gathers module-wide facts from the top block, the module's unit and the symbol table. The
  // three flag tests are independent, so one name may land in several sets.
  void fill_module() {
    const Block& top = t_.block(t_.module_block());
    ModuleScope& m = a_.module;
    bool super_seen = false;
    for (const auto& [name, sym] : top.symbols) {
      if (sym.flags & kDefGlobal) m.global_name_set.insert(name);
      if (sym.flags & kDefImport) m.import_name_set.insert(name);
      if (sym.flags & kDefCompCell) m.comprehension_name_set.insert(name);
      if (name == well_known::kSuper) super_seen = true;
    }
    // Any symbol named `super` in the top block triggers the sentinel, whatever its flags. It
    // shares the import set, so readers of that set must expect an entry that is not an import.
    if (super_seen) m.import_name_set.insert(well_known::kShadowedSuper);
    m.fast_locals = a_.units.unit(kModuleUnit).varnames;
    m.yield_offsets = t_.yield_offsets();
    m.future_flags = t_.future_flags();
    m.has_annotations = top.has_annotated_assignment;
    m.has_simple_annotation = top.has_simple_annotated_assignment;
  }

  ModuleAnalysis& a_;
  const SymbolTable& t_;
  // Indexed by block position; kNoScope marks blocks without a record, which the parent search
  // steps over.
  std::vector<ScopeId> scope_of_block_;
  // Stored -> written forms of the last block asked about.
  const Block* written_block_ = nullptr;
  FxHashMap<NameId, NameId> written_;
};

}  // namespace

// The range must match the definition's node exactly. A miss gives kNoScope, but asking without
// records is a failed invariant.
ScopeId ModuleAnalysis::child_scope(ScopeId parent, uint32_t tag, uint32_t start, uint32_t end) const {
  TULO_CHECK(has_scope_records, "scope records were not built for this analysis");
  auto it = child_scopes.find(ChildScopeKey{parent, tag, start, end});
  return it == child_scopes.end() ? kNoScope : it->second;
}

const ScopeRecord& ModuleAnalysis::scope(ScopeId id) const {
  TULO_CHECK(has_scope_records, "scope records were not built for this analysis");
  TULO_CHECK(id != kNoScope && id.position() < scopes.size(), "index out of range: scope id ", id.raw(), " of ",
             scopes.size());
  return scopes[id.position()];
}

// kNoUnit covers two cases: the node has no block in that role, or its block has no code unit.
UnitId ModuleAnalysis::unit_for(const Node* node, BlockRole role) const {
  BlockId b = symbols.find(node, role);
  return b == kNoBlock ? kNoUnit : unit_of_block[b.position()];
}

// Builds only as much as the options ask for. The interner is created first because the symbol
// table and the layout both add names to it.
CompileResult<ModuleAnalysis> analyze_module(const Module& module, PythonVersion target, AnalysisOptions options,
                                             const SyntaxChecks* checks) {
  // A module has about one distinct name per 16 syntax nodes.
  ModuleAnalysis analysis(NameInterner(module.node_id.raw() / 16 + 32));
  analysis.target = index_of(target);
  analysis.tracks_conditional_annotations = target::tracks_conditional_annotations(target);
  TULO_TRY(analysis.symbols, SymbolTable::build(module, target, analysis.interner, checks, options.class_cell_fixes));
  // This test precedes the layout, so a deferred failure returns the symbols alone even when units
  // or records were requested.
  if (!analysis.symbols.codegen_failures().empty()) {
    // The module is refused: with the failure, or with the code generator's own error met
    // before it, which the caller that asked for the checks decides.
    if (!options.defer_codegen_failure) return Err(analysis.symbols.codegen_failures().front().error);
    return analysis;
  }
  // Asking for records implies the layout, since they are derived from it; with neither option the
  // symbol table is the whole result.
  if (!options.code_units && !options.scope_records) return analysis;
  analysis.units = layout_code_units(module, analysis.symbols, analysis.interner);
  RecordBuilder builder(analysis);
  builder.map_units();
  if (options.scope_records) builder.build_records();
  return analysis;
}

// Walks outward from the parent, so the scope's own bindings are not consulted. For a method
// reading x, a class that binds x is passed over, because class locals are invisible to nested
// scopes, and a function around the class that binds x gives true.
bool resolve_in_enclosing_scopes(const ModuleAnalysis& analysis, ScopeId scope, NameId name) {
  const ScopeRecord* current = &analysis.scope(scope);
  while (current->parent != kNoScope) {
    const ScopeRecord& ancestor = analysis.scope(current->parent);
    if (const FunctionScope* f = ancestor.kind.function()) {
      // Tested before the bindings: a global declaration ends the search, since the name then
      // belongs to the module and no function further out can supply it.
      if (f->global_ids.contains(name)) return false;
      if (f->bound_ids.contains(name) || f->type_param_ids.contains(name)) return true;
    } else if (const ClassScope* c = ancestor.kind.class_scope()) {
      if (analysis.interner.name(name) == "__class__") return true;
      if (c->type_param_ids.contains(name)) return true;
    } else {
      // An ancestor that is neither function nor class is the module.
      return false;
    }
    current = &ancestor;
  }
  // Reached only when the starting scope has no parent, which is the module itself.
  return false;
}

}  // namespace tulo::compiler::scope
