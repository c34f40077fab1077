// Generic classes, class keyword dictionaries and the `__annotate__` units of class bodies and
// modules (3.14+).
#include <memory>

#include "common/invariant.h"
#include "compiler/definition/definition.h"
#include "compiler/symbol/symbol.h"

namespace tulo::compiler::definition {

using assembler::Opcode;

namespace {

namespace orch = orchestration;

// Emits bytecode for generic class statements, for dictionaries of class keywords, and for the
// functions that build annotation dictionaries of classes and modules. Each nested function
// follows one path: enter a unit, emit its prologue before other code, compile the contents,
// return the value left on the stack, then finish the unit into a code object. A generic class
// runs its body inside a type-parameter unit, which the enclosing unit turns into a function and
// calls at once. The two annotation builders share a guard and a merge helper that must be used as
// a pair, with the dictionary alone on the stack between entries. Errors return immediately,
// leaving the unit half emitted.
constexpr uint32_t kMaxLine = 0x7fffffff;

// The statements that make a class's conditional annotations: the simple annotations found
// inside the compound statements of the body, in compile order.
std::vector<const python::AnnAssign*> conditional_annotations(python::StmtList body) {
  std::vector<const python::AnnAssign*> out;
  for (python::Stmt* statement : body) {
    // An annotation directly in the body runs whenever the body does, so it needs no index.
    if (statement->is<python::AnnAssign>()) continue;
    // Wrapping the statement in a list of one lets the same collector search its nested blocks and
    // append to `out`.
    orch::collect_simple_annotations(python::StmtList(&statement, 1), out);
  }
  return out;
}

// The guard of a conditional annotation: skip it unless its index is in the set of the
// annotations that ran.
CompileResult<assembler::Label> emit_annotation_guard(Compiler& unit, uint64_t index, bool set_is_cell) {
  // The index goes below the set because CONTAINS_OP tests the lower operand for membership in the
  // upper one.
  TULO_TRY(orch::emit_load_small_int(unit, index));
  // A class's set lives in a closure cell that the annotation unit captures, while a module's set
  // is read by name.
  if (set_is_cell) {
    auto slot = symbol::closure_variable_slot(unit, scope::well_known::kConditionalAnnotations);
    if (!slot) return Err(std::move(slot).error());
    TULO_TRY(unit.emit(Opcode::LOAD_DEREF, slot.value()));
  } else {
    TULO_TRY(symbol::compile_name_load(unit, "__conditional_annotations__"));
  }
  TULO_TRY(unit.emit_with_effect(Opcode::CONTAINS_OP, 0, -1));
  assembler::Label skip = unit.assembler.new_label();
  TULO_TRY(unit.emit_jump(Opcode::POP_JUMP_IF_FALSE, skip, -1));
  TULO_TRY(unit.emit_with_effect(Opcode::NOT_TAKEN, 0, 0));
  return skip;
}

// Both the skipping and the storing path arrive here holding only the annotations dictionary, so
// the tracked depth is reset to 1. Using this with anything else on the stack would make the depth
// count wrong.
void bind_after_guard(Compiler& unit, assembler::Label label) {
  unit.assembler.bind_label(label);
  unit.stack_depth = 1;
  unit.max_stack_depth = std::max<uint32_t>(unit.max_stack_depth, 1);
}

}  // namespace

// Leaves the stack as it found it: decorators are pushed first, the class is created above them,
// apply_decorators consumes them, and the result is stored under the class name.
CompileResult<void> compile_generic_class_def(Compiler& unit, const python::ClassDef& statement) {
  const PythonVersion target = unit.target();
  TULO_CHECK(statement.type_params != nullptr, "a generic class has type parameters");
  // Decorators are evaluated in the enclosing unit, before any type parameter exists, so they
  // cannot refer to one.
  for (const python::Decorator* decorator : statement.decorator_list) {
    TULO_TRY(unit.context->generator->compile_expression(unit, *decorator->expression));
  }
  // The class's layout is looked up before its body is compiled because the type-parameter unit
  // needs the class's qualified name already.
  auto class_layout = orch::layout_unit_of(*unit.context, statement, scope::BlockRole::Class,
                                           str_cat("nested class `", statement.name.text, "`"));
  if (!class_layout) return Err(std::move(class_layout).error());
  auto entered = orch::enter_layout_unit(unit, statement, scope::BlockRole::TypeParameters, unit.scope_id,
                                         str_cat("the type parameters of `", statement.name.text, "`"));
  if (!entered) return Err(std::move(entered).error());
  Compiler& params = *entered.value();
  // Inside the type-parameter scope only the type parameters' names are mangled.
  params.private_class_name = std::string(statement.name.text);
  auto filter = std::make_shared<FxHashSet<std::string>>();
  for (const python::TypeParam* p : statement.type_params->items) {
    filter->insert(std::string(p->name.text));
    params.provided_names.insert(unit.context->name_id(p->name.text));
  }
  params.mangle_filter = std::move(filter);
  params.has_mangle_filter = true;
  const std::string& class_qualname = unit.analysis().unit(class_layout.value()).qualname;
  params.pending_qualname = class_qualname;
  size_t dot = class_qualname.rfind('.');
  // The base is everything before the last dot: for `Outer.Inner`, `dot` is 5 and the base is
  // `Outer`; for a plain `Box` there is no dot and the base is empty.
  params.qualname_base = dot == std::string::npos ? std::string() : class_qualname.substr(0, dot);
  // Inside another class, bounds and the like may name members of that class's namespace, so the
  // unit records the slot through which it reaches `__classdict__`.
  if (unit.kind == UnitKind::Class) {
    auto slot = symbol::closure_variable_slot(params, scope::well_known::kClassDict);
    if (!slot) return Err(std::move(slot).error());
    params.classdict_slot = slot.value();
  }
  TULO_TRY(emit_unit_prologue(params));
  TULO_TRY(compile_type_params(params, *statement.type_params));
  const SourceLocation header = definition_header_location(unit, statement);
  params.set_location(header);
  // Stores the tuple that compile_type_params left on the stack, so the class body can load it.
  // The leading dot keeps the name from clashing with a Python identifier.
  TULO_TRY(symbol::compile_name_op(params, ".type_params"));
  TULO_TRY(orch::compile_class_body(params, statement, true));
  // The class is the unit's implicit return, which has no location.
  params.set_location(SourceLocation::none());
  TULO_TRY(params.emit(Opcode::RETURN_VALUE));
  // `params` refers to the unit moved from here and must not be used afterwards; `header` is a
  // separate value and stays usable.
  auto finished = orch::finish_unit(std::move(*entered.value()), false);
  if (!finished) return Err(std::move(finished).error());

  unit.set_location(header);
  // 3.12 expects the NULL below the callable, later targets above it, so it is pushed on one side
  // or the other of the function. Either way CALL 0 replaces two entries with the class, an effect
  // of -1.
  if (target == PythonVersion::Py312) TULO_TRY(unit.emit(Opcode::PUSH_NULL));
  TULO_TRY(orch::emit_nested_function(unit, std::move(finished.value())));
  if (target != PythonVersion::Py312) TULO_TRY(unit.emit(Opcode::PUSH_NULL));
  TULO_TRY(unit.emit_with_effect(Opcode::CALL, 0, -1));
  TULO_TRY(orch::apply_decorators(unit, statement.decorator_list));
  // Gives the final store the header location, whatever location applying the decorators left
  // behind.
  unit.set_location(header);
  return symbol::compile_name_op(unit, statement.name.text);
}

// Names keep the order of the keywords, since BUILD_CONST_KEY_MAP pairs the first key with the
// first value and so on.
std::vector<constant::ConstantValue> keyword_name_constants(std::span<python::Keyword* const> keywords) {
  std::vector<constant::ConstantValue> out;
  out.reserve(keywords.size());
  for (const python::Keyword* keyword : keywords) {
    TULO_CHECK(keyword->arg.present(), "a `**` entry never reaches the keyword names");
    out.push_back(constant::ConstantValue::str(std::string(keyword->arg.text)));
  }
  return out;
}

// Leaves one dictionary on the stack by one of three shapes: values plus a constant key tuple (2
// to 15 keywords before 3.14), an empty map grown by MAP_ADD (16 or more), or key and value pairs
// consumed by BUILD_MAP (the rest).
CompileResult<void> compile_class_keywords(Compiler& unit, std::span<python::Keyword* const> keywords,
                                           const SourceLocation& location) {
  const size_t n = keywords.size();
  // CPython grows a long run one pair at a time to bound its stack use.
  const bool long_run = n > 15;
  const bool constant_keys = !at_least(unit.target(), PythonVersion::Py314) && !long_run && n >= 2;
  CodeGenerator& generator = *unit.context->generator;
  if (constant_keys) {
    for (const python::Keyword* keyword : keywords) TULO_TRY(generator.compile_expression(unit, *keyword->value));
    unit.set_location(location);
    // The key tuple is noted after the values are compiled, so their constants enter the table
    // ahead of it.
    auto index = note_interned_str_constants(unit, keyword_name_constants(keywords));
    if (!index) return Err(std::move(index).error());
    TULO_TRY(unit.emit(Opcode::LOAD_CONST, index.value()));
    auto count = checked_u32(n, "class keyword count");
    if (!count) return Err(std::move(count).error());
    // With 3 keywords the stack holds 3 values and the key tuple; an effect of -3 leaves the
    // dictionary.
    return unit.emit_with_effect(Opcode::BUILD_CONST_KEY_MAP, count.value(), -static_cast<int32_t>(count.value()));
  }
  if (long_run) {
    unit.set_location(SourceLocation::none());
    TULO_TRY(unit.emit(Opcode::BUILD_MAP, 0));
  }
  for (const python::Keyword* keyword : keywords) {
    TULO_CHECK(keyword->arg.present(), "a `**` entry never reaches a keyword run");
    unit.context->mark_string(keyword->arg.text, 2);
    if (long_run) unit.set_location(location);
    TULO_TRY(orch::emit_load_str(unit, std::string(keyword->arg.text)));
    TULO_TRY(generator.compile_expression(unit, *keyword->value));
    if (long_run) {
      unit.set_location(SourceLocation::none());
      // MAP_ADD pops the key and value and updates the map then on top, hence operand 1 and effect
      // -2.
      TULO_TRY(unit.emit_with_effect(Opcode::MAP_ADD, 1, -2));
    }
  }
  // The long run ends with no location set, so this also restores one for whatever the caller
  // emits next.
  unit.set_location(location);
  if (long_run) return {};
  auto count = checked_u32(n, "dictionary item count");
  if (!count) return Err(std::move(count).error());
  // With 3 keywords there are 6 entries, and 1 - 6 = -5 leaves one; with none the effect is +1.
  return unit.emit_with_effect(Opcode::BUILD_MAP, count.value(), 1 - 2 * static_cast<int32_t>(count.value()));
}

CompileResult<std::optional<orch::NestedCode>> compile_class_annotate(Compiler& class_unit,
                                                                    const python::ClassDef& statement) {
  TULO_CHECK(class_unit.kind == UnitKind::Class, "class annotations are compiled in a class scope");
  std::vector<const python::AnnAssign*> all;
  orch::collect_simple_annotations(statement.body, all);
  // An empty optional means there is nothing to build and is not an error; no unit has been
  // entered yet.
  if (all.empty()) return std::optional<orch::NestedCode>();
  std::vector<const python::AnnAssign*> conditional = conditional_annotations(statement.body);

  auto entered = orch::enter_layout_unit(class_unit, statement, scope::BlockRole::Annotations, class_unit.scope_id,
                                         str_cat("the annotations of class `", statement.name.text, "`"));
  if (!entered) return Err(std::move(entered).error());
  Compiler& annotate = *entered.value();
  annotate.is_annotation_unit = true;
  auto classdict = symbol::closure_variable_slot(annotate, scope::well_known::kClassDict);
  if (!classdict) return Err(std::move(classdict).error());
  annotate.classdict_slot = classdict.value();
  TULO_TRY(emit_unit_prologue(annotate));
  // The line is capped at the largest signed 32-bit value.
  uint32_t line = std::min(class_unit.unit.first_line, kMaxLine);
  const SourceLocation class_location{line, line, 0, 0};
  annotate.set_location(class_location);
  TULO_TRY(emit_annotation_format_check(annotate));
  TULO_TRY(annotate.emit(Opcode::BUILD_MAP, 0));
  size_t next_conditional = 0;
  for (const python::AnnAssign* assignment : all) {
    std::optional<assembler::Label> skip;
    // Both lists share one order, so a single cursor suffices. For `a: int`, then `b: int` under
    // an `if`, then `c: int`, only `b` matches and is guarded with index 0. Code filling the set
    // must number conditional annotations the same way.
    if (next_conditional < conditional.size() && conditional[next_conditional] == assignment) {
      annotate.set_location(assignment->range);
      auto label = emit_annotation_guard(annotate, next_conditional, true);
      if (!label) return Err(std::move(label).error());
      skip = label.value();
      ++next_conditional;
    }
    const auto* target = assignment->target->if_is<python::Name>();
    if (target == nullptr) return Err(CompileError::unsupported_feature("simple annotation target"));
    annotate.set_location(assignment->annotation->range);
    TULO_TRY(class_unit.context->generator->compile_expression(annotate, *assignment->annotation));
    annotate.set_location(assignment->range);
    // From the dictionary alone (depth 1), the value makes 2, COPY 2 repeats the dictionary for 3,
    // and the key makes 4. STORE_SUBSCR pops three, leaving the original dictionary for the next
    // entry.
    TULO_TRY(annotate.emit_with_effect(Opcode::COPY, 2, 1));
    // Keys use the mangled form, so `__x` in class `C` is stored as `_C__x`.
    std::string stored = symbol::mangled_name(annotate, target->id);
    annotate.context->note_string_key(target->id, stored);
    TULO_TRY(orch::emit_load_str(annotate, std::move(stored)));
    annotate.set_location(class_location);
    TULO_TRY(annotate.emit_with_effect(Opcode::STORE_SUBSCR, 0, -3));
    if (skip) bind_after_guard(annotate, *skip);
  }
  annotate.set_location(class_location);
  TULO_TRY(annotate.emit(Opcode::RETURN_VALUE));
  auto finished = orch::finish_unit(std::move(*entered.value()), false);
  if (!finished) return Err(std::move(finished).error());
  return std::optional<orch::NestedCode>(std::move(finished.value()));
}

CompileResult<orch::NestedCode> compile_module_annotate(Compiler& module, const python::Module& tree) {
  std::vector<const python::AnnAssign*> all;
  orch::collect_simple_annotations(tree.body, all);
  // Unlike the class version, an empty list is an error here, so the caller must establish that
  // the module has annotations first.
  if (all.empty()) return Err(CompileError::internal("module annotation thunk has no annotations"));
  auto layout = orch::layout_unit_of(*module.context, tree, scope::BlockRole::Annotations, "the module's annotations");
  if (!layout) return Err(std::move(layout).error());
  orch::NestedUnitSpec spec = orch::layout_unit_spec(*module.context, layout.value(), module.scope_id);
  auto entered = orch::enter_nested_unit(module, std::move(spec));
  if (!entered) return Err(std::move(entered).error());
  Compiler& annotate = *entered.value();
  annotate.is_annotation_unit = true;
  TULO_TRY(emit_unit_prologue(annotate));
  // Taking the front is valid because a non-empty annotation list implies a non-empty body.
  const SourceLocation first = module.context->location_of(*tree.body.front());
  annotate.set_location(first);
  TULO_TRY(emit_annotation_format_check(annotate));
  TULO_TRY(annotate.emit(Opcode::BUILD_MAP, 0));
  for (size_t i = 0; i < all.size(); ++i) {
    const python::AnnAssign* assignment = all[i];
    const auto* target = assignment->target->if_is<python::Name>();
    if (target == nullptr) return Err(CompileError::unsupported_feature("simple annotation target"));
    annotate.set_location(assignment->range);
    auto index = checked_u32(i, "module annotation index");
    if (!index) return Err(std::move(index).error());
    // Every module annotation is guarded, even at top level, and its index is its position among
    // all of them rather than among the conditional ones. The index therefore advances for
    // unconditional annotations too.
    auto skip = emit_annotation_guard(annotate, index.value(), false);
    if (!skip) return Err(std::move(skip).error());
    TULO_TRY(module.context->generator->compile_expression(annotate, *assignment->annotation));
    annotate.set_location(assignment->range);
    TULO_TRY(annotate.emit_with_effect(Opcode::COPY, 2, 1));
    annotate.context->mark_string(target->id, 2);
    // The key is the plain identifier, as module level has no class name to mangle with.
    TULO_TRY(orch::emit_load_str(annotate, std::string(target->id)));
    annotate.set_location(first);
    TULO_TRY(annotate.emit_with_effect(Opcode::STORE_SUBSCR, 0, -3));
    bind_after_guard(annotate, skip.value());
  }
  annotate.set_location(first);
  TULO_TRY(annotate.emit(Opcode::RETURN_VALUE));
  return orch::finish_unit(std::move(*entered.value()), false);
}

}  // namespace tulo::compiler::definition
