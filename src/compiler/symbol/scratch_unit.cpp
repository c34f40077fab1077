// Unemitted code: the walk, the replay of its compile events in a throw-away unit, and what
// stays in the current unit (constants, expression constants, names, deferred-constant
// groups).
#include "common/invariant.h"
#include "compiler/constant/folding.h"
#include "compiler/symbol/symbol.h"

namespace tulo::compiler::symbol {

using constant::ConstantValue;

namespace {

// A unit that resolves names, mangles and qualifies exactly as `unit` does, with an empty
// stream and constant table of its own.
std::unique_ptr<Compiler> scratch_copy(const Compiler& unit) {
  // The scratch unit is built on the same compilation context, so what the replay records there
  // outlives it. Any field not listed below keeps the value a new `Compiler` gives it. A new field
  // that affects name resolution has to be added here, or the scratch unit would resolve names
  // differently from `unit`.
  auto s = std::make_unique<Compiler>(*unit.context, unit.kind);
  s->unit = unit.unit;
  s->scope_id = unit.scope_id;
  s->layout_unit = unit.layout_unit;
  s->block = unit.block;
  s->is_nested_unit = unit.is_nested_unit;
  s->is_annotation_unit = unit.is_annotation_unit;
  s->is_generator_expression_unit = unit.is_generator_expression_unit;
  s->pending_qualname = unit.pending_qualname;
  s->qualname_base = unit.qualname_base;
  s->private_class_name = unit.private_class_name;
  s->mangle_filter = unit.mangle_filter;
  s->has_mangle_filter = unit.has_mangle_filter;
  s->localsplus_names = unit.localsplus_names;
  s->free_names = unit.free_names;
  s->local_count = unit.local_count;
  s->cell_names = unit.cell_names;
  s->global_names = unit.global_names;
  s->explicit_global_names = unit.explicit_global_names;
  s->local_slots = unit.local_slots;
  s->free_slots = unit.free_slots;
  s->class_nonlocal_names = unit.class_nonlocal_names;
  s->module_global_names = unit.module_global_names;
  s->cell_backed_names = unit.cell_backed_names;
  s->hidden_local_names = unit.hidden_local_names;
  s->bound_locals = unit.bound_locals;
  s->classdict_slot = unit.classdict_slot;
  s->provided_names = unit.provided_names;
  s->mangled_type_param_names = unit.mangled_type_param_names;
  s->inherited_names = unit.inherited_names;
  // The active temporaries go along with their slots, because `name_stored_by_unit` and the code
  // generator's loads depend on them.
  s->active_temporaries = unit.active_temporaries;
  s->temporary_slots = unit.temporary_slots;
  s->free_backed_temporaries = unit.free_backed_temporaries;
  s->cell_shadowing_temporaries = unit.cell_shadowing_temporaries;
  s->inlined_scopes = unit.inlined_scopes;
  return s;
}

// The constant an expression of reachable unemitted code leaves in the unit.
std::optional<ConstantValue> expression_constant(const Compiler& unit, const python::Expr& e) {
  if (!at_least(unit.target(), PythonVersion::Py314)) return legacy_try_fold(e, unit.target());
  // `not (1, 2)` is left unfolded on 3.14 and later; the caller then skips the expression and
  // registers no constant for it.
  if (e.kind == python::NodeKind::UnaryOp && e.as<python::UnaryOp>().op == python::UnaryOpKind::Not &&
      e.as<python::UnaryOp>().operand->kind == python::NodeKind::Tuple) {
    return std::nullopt;
  }
  return constant::fold_expression_with_mode(e, unit.target());
}

CompileResult<void> compile_event_expression(Compiler& scratch, CodeGenerator* generator, const python::Expr& e) {
  if (generator == nullptr) return Err(CompileError::internal("unemitted code needs the code generator"));
  return generator->compile_expression(scratch, e);
}

// Runs the events in the order the walker recorded them and stops at the first error. Compiled
// statements and plain expressions touch the scratch stream, pending names go to the shared
// context, and the leading expression is the one event that writes to the constants of `unit`.
CompileResult<void> replay(Compiler& unit, Compiler& scratch, std::vector<ScratchEvent>& events) {
  CompilationContext& context = *unit.context;
  CodeGenerator* generator = context.generator;
  for (ScratchEvent& event : events) {
    switch (event.kind) {
      case ScratchEvent::Kind::RecordStrings:
        // The module's string records are kept by scope analysis, which already walks this
        // code; nothing further to note here.
        break;
      case ScratchEvent::Kind::PendingName:
        context.push_pending_name(event.name, unit.kind == UnitKind::Class);
        break;
      case ScratchEvent::Kind::CompileStatement:
        if (generator == nullptr) return Err(CompileError::internal("unemitted code needs the code generator"));
        TULO_TRY(generator->compile_statement(scratch, *event.statement));
        break;
      case ScratchEvent::Kind::CompileExpression:
        TULO_TRY(compile_event_expression(scratch, generator, *event.expression));
        // The expression leaves one value on the stack; popping it lets the next event start at
        // the same stack depth.
        TULO_TRY(scratch.emit(assembler::Opcode::POP_TOP));
        break;
      case ScratchEvent::Kind::CompileLeadingExpression: {
        TULO_TRY(compile_event_expression(scratch, generator, *event.expression));
        // `compile_in_scratch_unit` pushes this event ahead of the others, so the front entry is
        // the first constant of the leading expression itself. An expression without constants
        // leaves `unit` as it was.
        if (!scratch.constants.values.empty()) {
          const ConstantValue& first = scratch.constants.values.front();
          if (first.kind() == constant::ConstantKind::FrozenSet) unit.constants.has_frozenset = true;
          // A code constant does not show a frozenset nested inside it, so the flag of the scratch
          // table is carried over instead.
          if (first.kind() == constant::ConstantKind::Code && scratch.constants.has_frozenset) {
            unit.constants.has_frozenset = true;
          }
          auto inserted = unit.constants.insert(first);
          if (!inserted) return Err(std::move(inserted).error());
          // Appended after the names the unit already holds, which keep their positions.
          unit.interned_names.insert(unit.interned_names.end(), scratch.interned_names.begin(),
                                     scratch.interned_names.end());
        }
        TULO_TRY(scratch.emit(assembler::Opcode::POP_TOP));
        break;
      }
    }
  }
  return {};
}

// Entries of the deferred constants from `mark` on join the group of `label`.
void group_since(Compiler& unit, size_t mark, uint32_t label) {
  // `mark` is the size of the list before the work began. If the list grew from 3 to 5 entries,
  // entries 3 and 4 get the label and entries 0 to 2 keep their state.
  auto& deferred = unit.constants.deferred_constants;
  for (size_t i = mark; i < deferred.size(); ++i) {
    deferred[i].state = constant::kDeferredInLabelGroup;
    deferred[i].datum = label;
  }
}

// The label is bound at the unit's current position in its own stream, not in the scratch stream.
// The raw number is what deferred constants store.
uint32_t bind_new_label(Compiler& unit) {
  assembler::Label label = unit.assembler.new_label();
  unit.assembler.bind_label(label);
  return label.raw();
}

}  // namespace

// Works in three stages: walk the code, replay its events if needed, then move the results into
// `unit`. When `expression` is given, it is walked alone and `statements` is not looked at. An
// error in a later stage leaves the results of the earlier ones in `unit`.
CompileResult<void> compile_in_scratch_unit(Compiler& unit, python::StmtList statements, bool record_constants,
                                            bool reachable, const python::Expr* leading,
                                            const python::Expr* expression) {
  CompilationContext& context = *unit.context;
  SymbolWalker walker;
  bool tracked_strings = context.strings != nullptr && !context.strings->string_states.empty();
  walker.compile_definitions = context.strings != nullptr || !context.class_frames.empty();
  walker.record_nested_strings = tracked_strings;
  walker.future_annotations = (unit.unit.flags & code_flags::kFutureAnnotations) != 0;
  // Module and class bodies evaluate annotated assignments in place on 3.12 and 3.13, and on
  // every target under the future import (as strings).
  walker.annotations_evaluated =
      (!at_least(unit.target(), PythonVersion::Py314) || walker.future_annotations) && !unit.function_like();
  walker.record_constants = record_constants;
  walker.reachable = reachable;
  walker.target = unit.target();
  walker.fold_mode = unit.target();
  // The walker also uses this pointer as its version switch: null selects the rules of 3.14 and
  // later, non-null those of 3.12 and 3.13.
  walker.legacy_unit = at_least(unit.target(), PythonVersion::Py314) ? nullptr : &unit;
  walker.generator = context.generator;
  walker.private_class_name = unit.private_class_name;
  walker.source_text = context.source;

  if (expression != nullptr) {
    walker.visit_expr(*expression);
  } else {
    bool saved_reachable = walker.reachable;
    size_t first = 0;
    if (leading != nullptr) {
      // The first statement is dereferenced below, so an empty list with a leading expression
      // breaks the contract of this function.
      TULO_CHECK(!statements.empty(), "a leading expression comes with its statement");
      ScratchEvent event;
      event.kind = ScratchEvent::Kind::CompileLeadingExpression;
      event.expression = leading;
      walker.events.push_back(std::move(event));
      bool saved_strings = walker.record_nested_strings;
      // The leading event already compiles this statement's expression, so nested strings are
      // switched off while the same statement is walked.
      walker.record_nested_strings = false;
      walker.visit_stmt(*statements[0]);
      walker.record_nested_strings = saved_strings;
      if (walker.never_falls_through(*statements[0])) walker.reachable = false;
      first = 1;
    }
    for (size_t i = first; i < statements.size(); ++i) {
      walker.visit_stmt(*statements[i]);
      // Statements after one that never completes are still walked, only marked unreachable: in
      // `return a` followed by `b`, the name b is recorded too.
      if (walker.never_falls_through(*statements[i])) walker.reachable = false;
    }
    walker.reachable = saved_reachable;
  }
  // Strings still waiting must be flushed before the events are replayed and the walker's results
  // are taken over.
  walker.flush_pending_strings();

  // Without definitions to compile or a leading expression, the cost of copying the unit is saved.
  if (walker.compile_definitions || leading != nullptr) {
    std::unique_ptr<Compiler> scratch = scratch_copy(unit);
    TULO_TRY(replay(unit, *scratch, walker.events));
  }
  if (walker.collection_fold_failed) unit.unfolded_display_flag = true;
  // Added in walk order, and after the replay, so the constant of a leading expression takes its
  // place in the table before these.
  for (ConstantValue& value : walker.constants) {
    auto index = unit.add_constant(std::move(value));
    if (!index) return Err(std::move(index).error());
  }
  for (const python::Expr* e : walker.expression_constants) {
    std::optional<ConstantValue> value = expression_constant(unit, *e);
    if (!value) continue;
    // From 3.14 on the value waits in the deferred list without a destination, where the tagged
    // variants below can still group it. Older targets enter it into the constants at once.
    if (at_least(unit.target(), PythonVersion::Py314)) {
      unit.constants.deferred_constants.push_back(
          constant::DeferredConstant{constant::kDeferredNoDestination, 0, std::move(*value)});
    } else {
      auto index = unit.add_constant(std::move(*value));
      if (!index) return Err(std::move(index).error());
    }
  }
  for (const WalkerName& name : walker.names) {
    // Attribute and import names need not be interned: only names the unit could store are.
    if (!name.always_in_names && name_stored_by_unit(unit, name.text)) continue;
    // `name_index` appends on first use, so the order of this loop decides the positions of new
    // names. Names already in the table keep theirs.
    auto index = name_index(unit, name.text);
    if (!index) return Err(std::move(index).error());
  }
  return {};
}

// Passing the label of an earlier call puts several expressions into one group. The label is used
// just when the walk deferred something, which happens on 3.14 and later.
CompileResult<void> compile_tagged_expression(Compiler& unit, const python::Expr& expression, uint32_t label) {
  size_t mark = unit.constants.deferred_constants.size();
  TULO_TRY(compile_in_scratch_unit(unit, python::StmtList(), true, true, nullptr, &expression));
  if (unit.constants.deferred_constants.size() > mark) {
    // Zero means that the caller has no label yet. Binding waits until a constant was deferred, so
    // an expression without any adds no label to the stream.
    if (label == 0) label = bind_new_label(unit);
    group_since(unit, mark, label);
  }
  return {};
}

CompileResult<void> compile_tagged_body(Compiler& unit, python::StmtList statements) {
  size_t mark = unit.constants.deferred_constants.size();
  TULO_TRY(compile_in_scratch_unit(unit, statements, true, true));
  // The size comparison keeps a body that deferred nothing from binding an unused label.
  if (unit.constants.deferred_constants.size() > mark) group_since(unit, mark, bind_new_label(unit));
  return {};
}

// For callers that do the work themselves: they take the size of the deferred list beforehand and
// pass it here afterwards. A mark equal to the current size does nothing.
void group_deferred_constants_since(Compiler& unit, size_t mark) {
  TULO_CHECK(mark <= unit.constants.deferred_constants.size(), "the mark lies within the deferred constants");
  if (unit.constants.deferred_constants.size() > mark) group_since(unit, mark, bind_new_label(unit));
}

}  // namespace tulo::compiler::symbol
