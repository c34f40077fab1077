// Units: opening with their plans, qualified names, finishing and function objects.
#include "compiler/orchestration/code_units.h"

#include "common/invariant.h"
#include "compiler/definition/definition.h"
#include "compiler/scope/scope_plan.h"
#include "compiler/symbol/symbol.h"

namespace tulo::compiler::orchestration {

using scope::SymbolScope;

// Opens the compiler state for a module, class or function, and turns a finished unit into a
// function object in its parent. The enter functions translate the layout from scope analysis into
// slot tables: module and class units through install_namespace_plan, function units through
// plan_function_unit. Slots run over locals, then remaining cells, then free variables, and the
// block must be set before the tables are filled. finish_unit consumes a unit and returns its code
// with the names it closes over; emit_nested_function resolves those names in the parent, and
// emit_function_object emits the function.
void install_namespace_plan(Compiler& u, const scope::CodeUnit& layout) {
  scope::NameIdSet varnames(layout.varnames.begin(), layout.varnames.end());
  u.localsplus_names = layout.varnames;
  // A cell that is also a local keeps its one slot. With locals a, b, cells b, c and free variable
  // d, the slots are a 0, b 1, c 2 and d 3, while local_count stays 2.
  for (NameId cell : layout.cellvars) {
    if (!varnames.contains(cell)) u.localsplus_names.push_back(cell);
  }
  u.local_count = layout.varnames.size();
  for (uint32_t slot = 0; slot < u.localsplus_names.size(); ++slot) {
    NameId id = u.localsplus_names[slot];
    if (slot < u.local_count) u.hidden_local_names.insert(id);
    // The implicit class cells get a slot but no entry in temporary_slots, so that table does not
    // offer them for ordinary name lookups in the body. compile_class_unit finds them by searching
    // the slots instead.
    bool implicit_class_cell = u.kind == UnitKind::Class &&
                               (id == scope::well_known::kClass || id == scope::well_known::kClassDict ||
                                id == scope::well_known::kConditionalAnnotations);
    if (!implicit_class_cell) u.temporary_slots[id] = slot;
  }
  for (NameId cell : layout.cellvars) u.cell_backed_names.insert(cell);
  // Has to be read before the free variables are appended below, since it is the slot of the first
  // of them.
  uint32_t first_free = static_cast<uint32_t>(u.localsplus_names.size());
  u.free_names = layout.freevars;
  for (size_t j = 0; j < layout.freevars.size(); ++j) {
    u.free_slots[layout.freevars[j]] = first_free + static_cast<uint32_t>(j);
  }
  // Free variables must stay at the end: own_slot_of subtracts their count to find where the
  // unit's own slots stop.
  u.localsplus_names.insert(u.localsplus_names.end(), layout.freevars.begin(), layout.freevars.end());
  const scope::Block& block = u.symbol_block();
  // Private names are stored mangled, so __x in class A is _A__x. The plain spelling gets the same
  // slot, and emplace leaves an entry that already exists untouched.
  for (const auto& [plain, stored] : block.manglings) {
    if (auto it = u.free_slots.find(stored); it != u.free_slots.end()) u.free_slots.emplace(plain, it->second);
  }
  for (const auto& [id, symbol] : block.symbols) {
    if (u.kind == UnitKind::Module && symbol.scope == SymbolScope::GlobalExplicit) u.module_global_names.insert(id);
    if (u.kind == UnitKind::Class && (symbol.flags & scope::symbol_flag::kDefNonlocal)) {
      u.class_nonlocal_names.insert(id);
    }
  }
}

namespace {

void set_unit_info(Compiler& u, const std::string& name, std::string qualname, uint32_t first_line, uint32_t argcount,
                   uint32_t posonly, uint32_t kwonly, uint32_t flags, bool enclosed) {
  u.unit.name = name;
  u.unit.qualname = std::move(qualname);
  u.unit.first_line = first_line;
  u.unit.argcount = argcount;
  u.unit.posonlyargcount = posonly;
  u.unit.kwonlyargcount = kwonly;
  u.unit.flags = flags;
  u.unit.has_enclosing = enclosed;
}

}  // namespace

// The module is layout unit 0 and has no parent to inherit from, so its future flags come straight
// from the symbol table. Nested classes later take theirs from the flags set here.
CompilerBox enter_module_unit(CompilationContext& context) {
  auto u = std::make_unique<Compiler>(context, UnitKind::Module);
  const scope::ModuleAnalysis& analysis = *context.analysis;
  u->scope_id = scope::kModuleScope;
  u->layout_unit = 0;
  u->block = analysis.unit(0).block;
  set_unit_info(*u, "<module>", "<module>", 1, 0, 0, 0, analysis.symbols.future_flags(), false);
  install_namespace_plan(*u, analysis.unit(0));
  return u;
}

// Builds the class unit with no arguments and with no flags beyond the future flags inherited from
// the parent; unlike a function unit it is not marked optimized. The caller supplies the qualified
// name, which may differ from the one in the layout.
CompilerBox enter_class_unit(Compiler& parent, const python::ClassDef& statement, scope::UnitId layout,
                             ScopeId scope_id, std::string qualname) {
  CompilationContext& context = *parent.context;
  const scope::CodeUnit& plan = context.analysis->unit(layout);
  auto u = std::make_unique<Compiler>(context, UnitKind::Class);
  u->scope_id = scope_id;
  u->layout_unit = layout;
  u->block = plan.block;
  set_unit_info(*u, std::string(statement.name.text), std::move(qualname), context.line_of_offset(plan.first_offset),
                0, 0, 0, parent.unit.flags & code_flags::kInheritedFutures, true);
  // True for a class with a function somewhere around it, passed down through enclosing classes.
  // For class B inside class A inside a function both are nested; with A at module level neither
  // is. nested_flag_of reads this for the functions inside.
  u->is_nested_unit = parent.kind == UnitKind::Function || (parent.kind == UnitKind::Class && parent.is_nested_unit);
  // From here inward, private names are mangled with this class's name instead of that of an outer
  // class.
  u->private_class_name = std::string(statement.name.text);
  u->inherited_names = parent.inherited_names;
  install_namespace_plan(*u, plan);
  return u;
}

// Opens a function unit from a spec, normally one made by layout_unit_spec. A spec without a
// layout stops at the check, while a failure in planning the slots is returned as an error.
CompileResult<CompilerBox> enter_nested_unit(Compiler& parent, NestedUnitSpec spec) {
  CompilationContext& context = *parent.context;
  const scope::ModuleAnalysis& analysis = *context.analysis;
  TULO_CHECK(spec.layout != scope::kNoUnit, "scope analysis laid out no code unit for `", spec.name, "`");
  auto u = std::make_unique<Compiler>(context, UnitKind::Function);
  u->scope_id = spec.scope_id;
  u->layout_unit = spec.layout;
  u->block = analysis.unit(spec.layout).block;
  // Marks the unit as using slot-based locals and a fresh namespace on each call, whatever flags
  // the spec carries.
  uint32_t flags = spec.flags | code_flags::kOptimized | code_flags::kNewLocals;
  set_unit_info(*u, spec.name, std::move(spec.qualname), spec.first_line, spec.argcount, spec.posonlyargcount,
                spec.kwonlyargcount, flags, true);

  scope::UnitScopeDescription description = scope::describe_unit(analysis, spec.layout);
  auto planned = scope::plan_function_unit(description, analysis.interner, spec.argcount, spec.kwonlyargcount, flags);
  if (!planned) return Err(std::move(planned).error());
  scope::FunctionUnitPlan& plan = planned.value();
  u->localsplus_names = std::move(plan.plan.localsplus);
  u->free_names = std::move(plan.plan.free_names);
  u->local_count = plan.plan.local_count;
  u->local_slots = std::move(plan.tables.local_slots);
  u->free_slots = std::move(plan.tables.free_slots);
  u->cell_names = plan.tables.cells;
  u->cell_backed_names = plan.tables.cells;
  u->explicit_global_names = plan.tables.explicit_globals;
  u->bound_locals = plan.plan.bound_names;
  u->global_names = NameSet::with_aliases(NameSet(), plan.aliases);
  const scope::Block& block = u->symbol_block();
  // Adds explicit and implicit globals alike to the aliases taken from the plan. Names declared
  // with global are also kept apart in explicit_global_names, which qualified_name needs.
  for (const auto& [id, symbol] : block.symbols) {
    if (symbol.scope == SymbolScope::GlobalExplicit || symbol.scope == SymbolScope::GlobalImplicit) {
      u->global_names.insert(id);
    }
  }
  // Scopes that can see the class namespace reach it through the __classdict__ cell. The slot is
  // set only if the unit really closes over that cell.
  if (block.can_see_class_scope) {
    if (auto it = u->free_slots.find(scope::well_known::kClassDict); it != u->free_slots.end()) {
      u->classdict_slot = it->second;
    }
  }
  // A function has no class name of its own, so methods and the functions nested in them keep
  // mangling with the name of the enclosing class.
  u->private_class_name = parent.private_class_name;
  u->mangle_filter = parent.mangle_filter;
  u->inherited_names = parent.inherited_names;
  return CompileResult<CompilerBox>(std::move(u));
}

// Hands the resolved names and slot counts to the assembler and takes back the code object. The
// unit is spent afterwards. Pass implicit_return as false when the body already ends in its own
// return, as a class with a __class__ cell does.
CompileResult<NestedCode> finish_unit(Compiler&& moved, bool implicit_return) {
  Compiler& u = moved;
  symbol::UnitNames names = symbol::resolve_unit_names(u);
  assembler::UnitLocals& locals = u.locals;
  locals.names = std::move(names.texts);
  locals.name_ids = std::move(names.ids);
  locals.free_count = static_cast<uint32_t>(u.free_names.size());
  locals.local_slot_count = static_cast<uint32_t>(u.local_count);
  u.cell_backed_names.for_each([&](NameId id) { locals.cell_ids.insert(id); });
  u.hidden_local_names.for_each([&](NameId id) { locals.hidden_ids.insert(id); });
  // A wrapper label of 0 counts as unset. The generator start then serves as the start of the
  // wrapper, at the depth the unit was entered with.
  if (u.generator_start_label && u.wrapper_start_label == 0) {
    u.wrapper_start_label = u.generator_start_label->raw();
    u.wrapper_depth = u.entry_depth;
  }
  // The observer runs once the names are resolved but before the assembler takes the unit apart,
  // so it sees complete state.
  if (u.context->unit_observer) u.context->unit_observer(u, implicit_return);
  NestedCode out;
  // Both values are copied out before the assembler part of the unit is moved from below.
  out.free_names = u.free_names;
  bool annotation = u.is_annotation_unit;
  auto code = assembler::finish_code_unit(std::move(static_cast<assembler::Compiler&>(u)), implicit_return);
  if (!code) return Err(std::move(code).error());
  out.code = std::move(code.value());
  out.code.is_annotation_function = annotation;
  return out;
}

// Builds the dotted name of a definition from its parent. Inside function f, g becomes
// f.<locals>.g; inside class A it becomes A.g; at module level it stays g. With check_global set,
// a name the parent declares global is left bare, since it is bound at module level.
std::string qualified_name(const Compiler& parent, std::string_view name, bool check_global) {
  // An explicit base overrides every other rule, and an empty one gives the bare name without a
  // leading dot.
  if (parent.qualname_base) {
    if (parent.qualname_base->empty()) return std::string(name);
    return str_cat(*parent.qualname_base, ".", name);
  }
  constexpr std::string_view kAnnotate = "__annotate__";
  const std::string& own = parent.unit.qualname;
  // Definitions inside an annotate function are named as if they stood in the scope around it. For
  // the parent A.__annotate__ the last 12 characters are cut, leaving "A." with its dot, so a
  // lambda there is named A.<lambda>.
  if (parent.is_annotation_unit && own.size() >= kAnnotate.size() &&
      own.compare(own.size() - kAnnotate.size(), kAnnotate.size(), kAnnotate) == 0) {
    return str_cat(std::string_view(own).substr(0, own.size() - kAnnotate.size()), name);
  }
  NameId id = check_global ? parent.context->interner().lookup(name) : scope::kNoName;
  switch (parent.kind) {
    case UnitKind::Module:
      return std::string(name);
    case UnitKind::Class:
      if (id != scope::kNoName && symbol::class_declares_global(parent, id)) return std::string(name);
      return str_cat(own, ".", name);
    case UnitKind::Function:
      if (id != scope::kNoName && parent.explicit_global_names.contains(id)) return std::string(name);
      return str_cat(own, ".<locals>.", name);
  }
  return std::string(name);
}

// Emits the closure cells, if any, then the code constant, then the function creation, which is
// the order MAKE_FUNCTION relies on. Anything that attribute_flags announces must already be on
// the stack beneath them.
CompileResult<void> emit_function_object(Compiler& parent, code_object::CodeObject code,
                                         std::span<const uint32_t> closure_slots, uint32_t attribute_flags) {
  if (!closure_slots.empty()) {
    if (auto error = assembler::mark_post_analysis_closure_load(parent, closure_slots)) return Err(std::move(*error));
  }
  // Read before the code object is moved into the constant. The parent then takes the flag over,
  // because the nested code becomes part of its own constants.
  bool has_frozenset = code.has_frozenset;
  auto index = parent.add_constant(
      constant::ConstantValue::code(std::make_shared<const code_object::CodeObject>(std::move(code))));
  if (!index) return Err(std::move(index).error());
  parent.constants.has_frozenset = parent.constants.has_frozenset || has_frozenset;
  TULO_TRY(parent.emit(assembler::Opcode::LOAD_CONST, index.value()));
  return definition::emit_make_function(parent,
                                        attribute_flags | (closure_slots.empty() ? 0 : definition::kFunctionClosure));
}

// Calls the decorators from last to first, each at its own source position. With @a above @b on C
// the stack holds a, b, C; the first call leaves b(C) and the second a(b(C)). Each call turns two
// items into one, hence the effect of -1. An empty list emits nothing.
CompileResult<void> apply_decorators(Compiler& unit, python::NodeList<python::Decorator*> decorators) {
  for (uint32_t i = decorators.size(); i-- > 0;) {
    unit.set_location(decorators[i]->expression->range);
    TULO_TRY(unit.emit_with_effect(assembler::Opcode::CALL, 0, -1));
  }
  return {};
}

// The order of free_names decides the order of the cells in the closure, which has to match the
// free variables of the code object.
CompileResult<void> emit_nested_function(Compiler& parent, NestedCode nested) {
  auto slots = symbol::closure_slots(parent, nested.free_names);
  if (!slots) return Err(std::move(slots).error());
  return emit_function_object(parent, std::move(nested.code), slots.value());
}

// Walks compound statements recursively and appends to out without clearing it. Function and class
// bodies are not entered. The position of an entry can matter to callers that number annotations,
// so neither the visiting order nor the duplicates may be changed on their own.
void collect_simple_annotations(python::StmtList statements, std::vector<const python::AnnAssign*>& out) {
  using python::NodeKind;
  for (const python::Stmt* s : statements) {
    switch (s->kind) {
      case NodeKind::AnnAssign:
        if (s->as<python::AnnAssign>().simple) out.push_back(&s->as<python::AnnAssign>());
        break;
      case NodeKind::For:
        collect_simple_annotations(s->as<python::For>().body, out);
        collect_simple_annotations(s->as<python::For>().orelse, out);
        break;
      case NodeKind::While:
        collect_simple_annotations(s->as<python::While>().body, out);
        collect_simple_annotations(s->as<python::While>().orelse, out);
        break;
      case NodeKind::If:
        collect_simple_annotations(s->as<python::If>().body, out);
        for (const python::ElifElseClause* clause : s->as<python::If>().clauses) {
          collect_simple_annotations(clause->body, out);
        }
        break;
      case NodeKind::With:
        collect_simple_annotations(s->as<python::With>().body, out);
        break;
      case NodeKind::Match:
        for (const python::MatchCase* c : s->as<python::Match>().cases) collect_simple_annotations(c->body, out);
        break;
      case NodeKind::Try: {
        const auto& t = s->as<python::Try>();
        collect_simple_annotations(t.body, out);
        // The else block is visited ahead of the handlers, so for try statements the result does
        // not follow source order.
        collect_simple_annotations(t.orelse, out);
        for (const python::ExceptHandler* h : t.handlers) collect_simple_annotations(h->body, out);
        // CPython compiles a `finally` body once for the normal and once for the exceptional path.
        collect_simple_annotations(t.finalbody, out);
        collect_simple_annotations(t.finalbody, out);
        break;
      }
      default:
        break;
    }
  }
}

// Emits a STORE_NAME whose operand is filled in later, because the index of __annotate__ among the
// module's names is not fixed yet. This path goes around emit, so the value it pops is accounted
// for by hand.
CompileResult<void> emit_store_module_annotate(Compiler& module) {
  auto depth = module.apply_stack_effect(-1);
  if (!depth) return Err(std::move(depth).error());
  assembler::OperandPatchId patch = module.assembler.emit_with_operand_patch(assembler::Opcode::STORE_NAME, depth.value());
  module.deferred_names.emplace_back(patch, "__annotate__");
  return {};
}

}  // namespace tulo::compiler::orchestration

namespace tulo::compiler::orchestration {

NestedUnitSpec layout_unit_spec(const CompilationContext& context, scope::UnitId layout, ScopeId scope_id) {
  const scope::CodeUnit& unit = context.analysis->unit(layout);
  NestedUnitSpec spec;
  spec.name = unit.name;
  spec.qualname = unit.qualname;
  spec.first_line = context.line_of_offset(unit.first_offset);
  spec.layout = layout;
  spec.scope_id = scope_id;
  spec.argcount = unit.argcount;
  spec.posonlyargcount = unit.posonlyargcount;
  spec.kwonlyargcount = unit.kwonlyargcount;
  spec.flags = unit.flags;
  return spec;
}

// A node that scope analysis gave no unit becomes an internal error naming what was being
// compiled. Callers going through here never hand kNoUnit to the check in enter_nested_unit.
CompileResult<scope::UnitId> layout_unit_of(const CompilationContext& context, const python::Node& node,
                                            scope::BlockRole role, std::string_view what) {
  scope::UnitId id = context.analysis->unit_for(&node, role);
  if (id == scope::kNoUnit) return Err(CompileError::internal(str_cat("missing scope plan for ", what)));
  return id;
}

// Joins three steps for a function-like node: find its layout, fill a spec from it, and open the
// unit.
CompileResult<CompilerBox> enter_layout_unit(Compiler& parent, const python::Node& node, scope::BlockRole role,
                                             ScopeId scope_id, std::string_view what) {
  auto layout = layout_unit_of(*parent.context, node, role, what);
  if (!layout) return Err(std::move(layout).error());
  return enter_nested_unit(parent, layout_unit_spec(*parent.context, layout.value(), scope_id));
}

// A method of a module-level class is not nested and gets 0. The same class inside a function
// makes its methods nested, which the class unit remembers in is_nested_unit.
uint32_t nested_flag_of(const Compiler& parent) {
  if (parent.kind == UnitKind::Function) return code_flags::kNested;
  if (parent.kind == UnitKind::Class && parent.is_nested_unit) return code_flags::kNested;
  return 0;
}

CompileResult<void> emit_cell_load(Compiler& unit, uint32_t slot) {
  // A closure load of one cell, without the tuple the closure form builds around it.
  if (unit.target() == PythonVersion::Py312) {
    // The instruction is pushed directly into the assembler, so the stack depth has to be updated
    // first.
    auto depth = unit.apply_stack_effect(1);
    if (!depth) return Err(std::move(depth).error());
    unit.assembler.push_instruction(assembler::Opcode::LOAD_CLOSURE, assembler::Oparg::plain(slot), depth.value(),
                                    false, 0);
    return {};
  }
  // Later targets load the cell with LOAD_FAST, which reads the slot as it is and so yields the
  // cell, not its contents.
  auto handle = unit.emit_with_stack_check(assembler::Opcode::LOAD_FAST, slot);
  if (!handle) return Err(std::move(handle).error());
  assembler::LinearItem& load = unit.assembler.emitted_instruction_mut(handle.value(), "marking a post-analysis closure load");
  // The mark sets this load apart from that of an ordinary local, and the policy bit keeps it from
  // being merged with the instruction before it.
  load.load_marks |= assembler::ir::kLoadPostAnalysisClosure;
  load.fusion_policy |= assembler::ir::kFusionNoFusionWithPrevious;
  return {};
}

CompileResult<void> emit_load_str(Compiler& unit, std::string text) {
  auto index = unit.add_constant(constant::ConstantValue::str(std::move(text)));
  if (!index) return Err(std::move(index).error());
  return unit.emit(assembler::Opcode::LOAD_CONST, index.value());
}

CompileResult<void> emit_load_small_int(Compiler& unit, uint64_t value) {
  if (at_least(unit.target(), PythonVersion::Py314) && value < 256) {
    return unit.emit(assembler::Opcode::LOAD_SMALL_INT, static_cast<uint32_t>(value));
  }
  auto index = unit.add_constant(constant::ConstantValue::from_u64(value));
  if (!index) return Err(std::move(index).error());
  return unit.emit(assembler::Opcode::LOAD_CONST, index.value());
}

}  // namespace tulo::compiler::orchestration
