// Function definitions: decorators, parameter defaults, annotations, the body unit and the
// function object, and the type-parameter wrapper of generic functions.
#include <algorithm>

#include "common/invariant.h"
#include "compiler/constant/folding.h"
#include "compiler/definition/definition.h"
#include "compiler/symbol/symbol.h"
#include "python/unparse.h"

namespace tulo::compiler::definition {

using assembler::Opcode;
using python::Expr;

namespace {

namespace orch = orchestration;

// Leaves the decorator values on the stack without calling them, the first one deepest. The
// function object is later pushed above them, so orch::apply_decorators can work from the last
// decorator back to the first, and decorators are still evaluated before the defaults.
CompileResult<void> compile_decorators(Compiler& unit, python::NodeList<python::Decorator*> decorators) {
  for (const python::Decorator* decorator : decorators) {
    TULO_TRY(unit.context->generator->compile_expression(unit, *decorator->expression));
  }
  return {};
}

// Walks both lists in source order, so `def f(a, b=1, /, c=2)` gives the expressions 1 and 2.
// Python allows no positional parameter without a default after one that has it, so the resulting
// tuple always lines up with the tail of the parameters. Keyword-only defaults go elsewhere.
std::vector<const Expr*> positional_defaults(const python::Parameters& parameters) {
  std::vector<const Expr*> out;
  for (const auto* p : parameters.posonlyargs) {
    if (p->default_value != nullptr) out.push_back(p->default_value);
  }
  for (const auto* p : parameters.args) {
    if (p->default_value != nullptr) out.push_back(p->default_value);
  }
  return out;
}

// 3.14+: a run of at most 30 defaults that all fold is loaded as one tuple constant, with the
// bookkeeping the passes need to reproduce the constants CPython's optimiser leaves behind.
CompileResult<bool> try_constant_defaults(Compiler& unit, const std::vector<const Expr*>& defaults,
                                          const SourceLocation& header) {
  const PythonVersion target = unit.target();
  // A false result means that nothing was emitted, and the caller then compiles each default
  // itself. An error result is different and ends the compilation.
  if (!at_least(target, PythonVersion::Py314) || defaults.size() > 30) return false;
  constant::ConstantVector values;
  uint64_t weight = defaults.size();
  // Every default is folded before the unit is touched. If the third of four does not fold, the
  // return here leaves no stray constants behind for the ordinary path that follows.
  for (const Expr* expression : defaults) {
    auto value = constant::fold_expression(*expression, target, true);
    if (!value) return false;
    values.push_back(std::move(*value));
    weight += constant::expression_fold_weight(*expression, target);
  }
  bool all_literals = true;
  // Each value is registered on its own before the tuple that contains them all. This must stay
  // ahead of the emit below, which moves `values` away. The literal test looks at the source
  // expression, not at the folded value, so a default that had to be computed may fold and still
  // clear `all_literals`.
  for (size_t i = 0; i < defaults.size(); ++i) {
    auto admitted = unit.add_constant(values[i]);
    if (!admitted) return Err(std::move(admitted).error());
    all_literals = all_literals && constant::is_literal(*defaults[i]);
  }
  unit.set_location(header);
  // The result is an optional error, so a true condition here is the failure case.
  if (auto error = assembler::emit_with_pending_patch(unit, constant::ConstantValue::tuple(std::move(values)))) {
    return Err(std::move(*error));
  }
  unit.assembler.add_hidden_owner_slots(weight);
  // The weight is one per default plus the fold weight of each. It is added for every tuple built
  // here, but the literal fold is recorded only for 4 to 30 defaults that are all literals: three
  // literals, or four values of which one was computed, skip it.
  if (defaults.size() >= 4 && all_literals) unit.assembler.record_original_literal_fold(weight);
  return true;
}

CompileResult<void> emit_annotation_value(Compiler& unit, const Expr& annotation, const SourceLocation& header) {
  // Under the future import the annotation is never evaluated: its unparsed text is loaded as a
  // string, located at the annotation itself and not at the definition's header.
  if (unit.unit.flags & code_flags::kFutureAnnotations) {
    unit.set_location(annotation.range);
    auto text = python::unparse_expression(annotation, unit.context->source, unit.target());
    if (!text) return Err(CompileError::unsupported(text.error().message));
    return orch::emit_load_str(unit, std::move(text.value()));
  }
  // For `*args: *Ts` the operand `Ts` is compiled and then unpacked into exactly one item. One
  // value is popped and one pushed, hence the stack effect of 0, and the entry still adds a single
  // value like any other annotation.
  if (const auto* starred = annotation.if_is<python::Starred>()) {
    TULO_TRY(unit.context->generator->compile_expression(unit, *starred->value));
    unit.set_location(header);
    return unit.emit_with_effect(Opcode::UNPACK_SEQUENCE, 1, 0);
  }
  return unit.context->generator->compile_expression(unit, annotation);
}

// 3.14+: the function's `__annotate__` unit, finished.
CompileResult<orch::NestedCode> compile_function_annotate(Compiler& unit, const python::FunctionDef& statement,
                                                         std::span<const AnnotationEntry> entries,
                                                         const SourceLocation& header) {
  // The unit is built in a fixed order: prologue, format check, name and value pairs, map, return.
  // Nothing is pushed in the enclosing unit here; compile_function_definition turns the finished
  // code into a function once the body is compiled.
  auto entered = orch::enter_layout_unit(unit, statement, scope::BlockRole::Annotations, unit.scope_id,
                                         str_cat("the annotations of `", statement.name.text, "`"));
  if (!entered) return Err(std::move(entered).error());
  Compiler& annotate = *entered.value();
  annotate.is_annotation_unit = true;
  // Units nested in annotations are named as if defined beside the function.
  if (unit.pending_qualname) {
    // A pending qualified name marks the type-parameter wrapper of a generic function, and the
    // wrapper's own name then serves as the base.
    annotate.qualname_base = unit.unit.qualname;
  } else if (at_least(unit.target(), PythonVersion::Py315)) {
    constexpr std::string_view kSuffix = ".__annotate__";
    std::string name = orch::qualified_name(unit, "__annotate__", false);
    // The suffix has 13 characters including its dot. A qualified name `A.__annotate__` has 14, so
    // `A` is left as the base; a bare `__annotate__` has no dot to match and gives an empty base.
    bool suffixed = name.size() > kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
    annotate.qualname_base = suffixed ? name.substr(0, name.size() - kSuffix.size()) : std::string();
  }
  bool future = (unit.unit.flags & code_flags::kFutureAnnotations) != 0;
  // Annotations evaluated inside a class must be able to see the class namespace. The second
  // condition covers a generic method: there the current unit is the wrapper, not the class, but
  // compile_generic_function_def has given it a slot. Annotations kept as text look up no names
  // and need none.
  if (!future && (unit.kind == UnitKind::Class || unit.classdict_slot)) {
    auto slot = symbol::closure_variable_slot(annotate, scope::well_known::kClassDict);
    if (!slot) return Err(std::move(slot).error());
    annotate.classdict_slot = slot.value();
  }
  TULO_TRY(emit_unit_prologue(annotate));
  annotate.set_location(header);
  TULO_TRY(emit_annotation_format_check(annotate));
  TULO_TRY(emit_annotation_entries(annotate, entries, header));
  annotate.set_location(header);
  auto count = checked_u32(entries.size(), "annotation count");
  if (!count) return Err(std::move(count).error());
  // Each entry put two values on the stack and the map replaces them all with one, so three
  // entries change the depth by 1 - 6 = -5.
  TULO_TRY(annotate.emit_with_effect(Opcode::BUILD_MAP, count.value(), 1 - 2 * static_cast<int32_t>(count.value())));
  TULO_TRY(annotate.emit(Opcode::RETURN_VALUE));
  // The unit is moved out here, so `annotate`, a reference into it, must not be used afterwards.
  return orch::finish_unit(std::move(*entered.value()), false);
}

}  // namespace

// Leaves at most two values on the stack: the positional tuple, then the keyword-only map above
// it. The returned flags are the only record of which were pushed, and callers derive both the
// function attributes and the wrapper's arguments from them. The statement's parameters must not
// be null.
CompileResult<PushedDefaults> compile_parameter_defaults(Compiler& unit, const python::FunctionDef& statement,
                                                         const SourceLocation& header) {
  PushedDefaults pushed;
  const python::Parameters& parameters = *statement.parameters;
  std::vector<const Expr*> defaults = positional_defaults(parameters);
  if (!defaults.empty()) {
    auto constant_form = try_constant_defaults(unit, defaults, header);
    if (!constant_form) return Err(std::move(constant_form).error());
    if (!constant_form.value()) {
      for (const Expr* expression : defaults) TULO_TRY(unit.context->generator->compile_expression(unit, *expression));
      unit.set_location(header);
      auto count = checked_u32(defaults.size(), "collection element count");
      if (!count) return Err(std::move(count).error());
      TULO_TRY(unit.emit(Opcode::BUILD_TUPLE, count.value()));
    }
    pushed.positional = true;
  }
  std::vector<constant::ConstantValue> keys;
  uint64_t keyword_count = 0;
  const bool pairs = at_least(unit.target(), PythonVersion::Py314);
  for (const python::ParameterWithDefault* p : parameters.kwonlyargs) {
    if (p->default_value == nullptr) continue;
    // Set anew for each parameter, since compiling the previous default may have left another
    // location current.
    unit.set_location(header);
    std::string_view written = p->parameter->name.text;
    std::string stored = symbol::mangled_name(unit, written);
    unit.context->note_string_key(written, stored);
    // For `*, a=1, b=2` the pairs form leaves 'a', 1, 'b', 2 on the stack. The older form leaves
    // only 1, 2 and collects the names in `keys` for one constant that goes on top of the values.
    if (pairs) {
      TULO_TRY(orch::emit_load_str(unit, std::move(stored)));
    } else {
      keys.push_back(constant::ConstantValue::str(std::move(stored)));
    }
    TULO_TRY(unit.context->generator->compile_expression(unit, *p->default_value));
    ++keyword_count;
  }
  if (keyword_count > 0) {
    auto count = checked_u32(keyword_count, "keyword default count");
    if (!count) return Err(std::move(count).error());
    unit.set_location(header);
    if (pairs) {
      // With two defaults the pairs form pops four values and pushes a map, an effect of -3. The
      // older form below pops two values and the key tuple and pushes a map, an effect of -2.
      TULO_TRY(unit.emit_with_effect(Opcode::BUILD_MAP, count.value(), 1 - 2 * static_cast<int32_t>(count.value())));
    } else {
      auto index = note_interned_str_constants(unit, std::move(keys));
      if (!index) return Err(std::move(index).error());
      TULO_TRY(unit.emit(Opcode::LOAD_CONST, index.value()));
      TULO_TRY(unit.emit_with_effect(Opcode::BUILD_CONST_KEY_MAP, count.value(), -static_cast<int32_t>(count.value())));
    }
    pushed.keyword = true;
  }
  return pushed;
}

// The order of entries is the order in which annotations are evaluated and stored. `def f(a: int,
// /, b: str)` gives a, b for 3.15 but b, a before it. Parameters without an annotation are
// skipped, and names are still unmangled here. The key "return" cannot clash with a parameter
// because it is a keyword.
std::vector<AnnotationEntry> function_annotation_entries(const python::FunctionDef& statement, PythonVersion target) {
  std::vector<AnnotationEntry> entries;
  const python::Parameters& parameters = *statement.parameters;
  // The null test on the parameter lets the absent `*args` and `**kwargs` be passed in without a
  // check of their own.
  auto add = [&](const python::Parameter* p) {
    if (p != nullptr && p->annotation != nullptr) entries.push_back({p->name.text, p->annotation});
  };
  // 3.15 lists positional-only parameters first; earlier targets after the ordinary ones.
  if (at_least(target, PythonVersion::Py315)) {
    for (const auto* p : parameters.posonlyargs) add(p->parameter);
    for (const auto* p : parameters.args) add(p->parameter);
  } else {
    for (const auto* p : parameters.args) add(p->parameter);
    for (const auto* p : parameters.posonlyargs) add(p->parameter);
  }
  add(parameters.vararg);
  for (const auto* p : parameters.kwonlyargs) add(p->parameter);
  add(parameters.kwarg);
  if (statement.returns != nullptr) entries.push_back({"return", statement.returns});
  return entries;
}

// Pushes two values per entry, the mangled name and then the annotation, and leaves the collecting
// to the caller: a tuple in the enclosing unit before 3.14, a map inside the `__annotate__` unit
// from then on.
CompileResult<void> emit_annotation_entries(Compiler& unit, std::span<const AnnotationEntry> entries,
                                            const SourceLocation& header) {
  for (const AnnotationEntry& entry : entries) {
    unit.set_location(header);
    std::string stored = symbol::mangled_name(unit, entry.name);
    unit.context->note_string_key(entry.name, stored);
    TULO_TRY(orch::emit_load_str(unit, std::move(stored)));
    TULO_TRY(emit_annotation_value(unit, *entry.annotation, header));
  }
  return {};
}

// Emits no instruction: it returns the index of the tuple constant for the caller to load. The
// texts are recorded first because the vector is moved into the tuple afterwards. Every value must
// be a string.
CompileResult<uint32_t> note_interned_str_constants(Compiler& unit, std::vector<constant::ConstantValue> strings) {
  for (const constant::ConstantValue& value : strings) {
    unit.interned_names.push_back(value.text());
  }
  return unit.add_constant(constant::ConstantValue::tuple(std::move(strings)));
}

// Pushes the function's attributes in the order defaults, keyword defaults, annotations, and then
// builds the function from them. With `inside_wrapper` the decorators belong to the enclosing
// unit, so they are neither evaluated nor applied here. `mode` and `keyword_defaults` then
// describe what the wrapper has already put on the stack; `keyword_defaults` is ignored when the
// mode is Compile.
CompileResult<void> compile_function_definition(Compiler& unit, const python::FunctionDef& statement,
                                                DefaultsMode mode, bool keyword_defaults, bool inside_wrapper) {
  const PythonVersion target = unit.target();
  if (!inside_wrapper) TULO_TRY(compile_decorators(unit, statement.decorator_list));
  const SourceLocation header = definition_header_location(unit, statement);
  PushedDefaults pushed;
  if (mode == DefaultsMode::Compile) {
    auto compiled = compile_parameter_defaults(unit, statement, header);
    if (!compiled) return Err(std::move(compiled).error());
    pushed = compiled.value();
  } else {
    pushed.positional = mode == DefaultsMode::OnStackPositional;
    pushed.keyword = keyword_defaults;
  }

  const scope::ModuleAnalysis& analysis = unit.analysis();
  // The scope is looked up by the statement's source range, so the analysis must come from the
  // same tree. A miss is an internal error and not a fault in the user's program.
  ScopeId scope = analysis.child_scope(unit.scope_id, scope::kChildFunctionTag, statement.range.start,
                                       statement.range.end);
  if (scope == scope::kNoScope) {
    return Err(CompileError::internal(str_cat("missing scope plan for nested function `", statement.name.text, "`")));
  }
  if (analysis.scope(scope).kind.tag() != scope::ScopeKindTag::FunctionLike) {
    return Err(CompileError::internal("function scope has no plan"));
  }

  std::vector<AnnotationEntry> entries = function_annotation_entries(statement, target);
  std::optional<orch::NestedCode> annotate;
  if (!entries.empty()) {
    if (at_least(target, PythonVersion::Py314)) {
      auto compiled = compile_function_annotate(unit, statement, entries, header);
      if (!compiled) return Err(std::move(compiled).error());
      annotate = std::move(compiled.value());
    } else {
      // Before 3.14 the names and values go straight onto this unit's stack, above any defaults,
      // and three entries make a tuple of six elements.
      TULO_TRY(emit_annotation_entries(unit, entries, header));
      unit.set_location(header);
      auto count = checked_u32(2 * uint64_t{entries.size()}, "collection element count");
      if (!count) return Err(std::move(count).error());
      TULO_TRY(unit.emit(Opcode::BUILD_TUPLE, count.value()));
    }
  }

  auto layout = orch::layout_unit_of(*unit.context, statement, scope::BlockRole::Function,
                                     str_cat("nested function `", statement.name.text, "`"));
  if (!layout) return Err(std::move(layout).error());
  orch::NestedUnitSpec spec = orch::layout_unit_spec(*unit.context, layout.value(), scope);
  // Inside a type-parameter wrapper the function keeps the name planned for it, so the wrapper
  // does not show up in its qualified name.
  if (unit.pending_qualname) spec.qualname = *unit.pending_qualname;
  auto entered = orch::enter_nested_unit(unit, std::move(spec));
  if (!entered) return Err(std::move(entered).error());
  auto body = orch::compile_function_body(std::move(entered.value()), statement.body);
  if (!body) return Err(std::move(body).error());

  unit.set_location(header);
  uint32_t flags = 0;
  // The `__annotate__` function is created only now, after the body has been compiled in its own
  // unit, but still lands above the defaults as the attribute order requires. The two annotation
  // flags exclude each other.
  if (annotate) {
    TULO_TRY(orch::emit_nested_function(unit, std::move(*annotate)));
    flags |= kFunctionAnnotate;
  } else if (!entries.empty()) {
    flags |= kFunctionAnnotations;
  }
  if (pushed.keyword) flags |= kFunctionKwDefaults;
  if (pushed.positional) flags |= kFunctionDefaults;
  // The free names are known only once the body is compiled; they are resolved to slots of this
  // unit, which supplies the closure cells.
  auto slots = symbol::closure_slots(unit, body.value().free_names);
  if (!slots) return Err(std::move(slots).error());
  TULO_TRY(orch::emit_function_object(unit, std::move(body.value().code), slots.value(), flags));

  if (!inside_wrapper) TULO_TRY(orch::apply_decorators(unit, statement.decorator_list));
  unit.set_location(header);
  // In a wrapper the function stays on the stack, where compile_generic_function_def attaches the
  // type parameters and returns it. Storing the name here would bind it in the wrapper's scope.
  if (unit.pending_qualname) return {};
  return symbol::compile_name_op(unit, statement.name.text);
}

// Evaluates decorators and defaults in the enclosing unit, then calls a wrapper unit that takes
// the defaults as arguments, creates the type parameters and returns the function. The call's
// result is decorated and bound to its name out here.
CompileResult<void> compile_generic_function_def(Compiler& unit, const python::FunctionDef& statement) {
  const PythonVersion target = unit.target();
  TULO_CHECK(statement.type_params != nullptr, "a generic function has type parameters");
  TULO_TRY(compile_decorators(unit, statement.decorator_list));
  const SourceLocation header = definition_header_location(unit, statement);
  unit.set_location(header);
  // On 3.12 the NULL of a call lies below the callable, so it has to be pushed before the
  // defaults. Later targets want it above the callable, which is why the other PUSH_NULL comes
  // after the wrapper function.
  if (target == PythonVersion::Py312) TULO_TRY(unit.emit(Opcode::PUSH_NULL));
  auto pushed = compile_parameter_defaults(unit, statement, header);
  if (!pushed) return Err(std::move(pushed).error());
  const uint32_t n = (pushed.value().positional ? 1 : 0) + (pushed.value().keyword ? 1 : 0);
  unit.set_location(header);
  // This puts the positional tuple above the keyword map. The SWAP before the call exchanges the
  // wrapper function with the deepest argument, which restores the order: keywords, positional,
  // wrapper becomes wrapper, positional, keywords.
  if (n == 2) TULO_TRY(unit.emit_with_effect(Opcode::SWAP, 2, 0));

  const scope::ModuleAnalysis& analysis = unit.analysis();
  auto function_layout = orch::layout_unit_of(*unit.context, statement, scope::BlockRole::Function,
                                              str_cat("nested function `", statement.name.text, "`"));
  if (!function_layout) return Err(std::move(function_layout).error());
  auto entered = orch::enter_layout_unit(unit, statement, scope::BlockRole::TypeParameters, unit.scope_id,
                                         str_cat("the type parameters of `", statement.name.text, "`"));
  if (!entered) return Err(std::move(entered).error());
  Compiler& wrapper = *entered.value();
  if (target == PythonVersion::Py312 || target == PythonVersion::Py313) {
    std::string unchecked = orch::qualified_name(unit, statement.name.text, false);
    size_t dot = unchecked.rfind('.');
    // Drops the function's own last component: `A.f` leaves `A`, and a plain `f` leaves an empty
    // base.
    wrapper.qualname_base = dot == std::string::npos ? std::string() : unchecked.substr(0, dot);
  }
  // Besides naming the function, this tells compile_function_definition to leave it on the stack,
  // and compile_function_annotate to take the wrapper's name as its base.
  wrapper.pending_qualname = analysis.unit(function_layout.value()).qualname;
  for (const python::TypeParam* p : statement.type_params->items) {
    wrapper.provided_names.insert(unit.context->name_id(p->name.text));
  }
  if (unit.kind == UnitKind::Class) {
    auto slot = symbol::closure_variable_slot(wrapper, scope::well_known::kClassDict);
    if (!slot) return Err(std::move(slot).error());
    wrapper.classdict_slot = slot.value();
  }
  TULO_TRY(emit_unit_prologue(wrapper));
  TULO_TRY(compile_type_params(wrapper, *statement.type_params));
  wrapper.set_location(header);
  // The wrapper's parameters are its first local slots, so slot 0 holds the positional tuple, or
  // the keyword map when there is no positional one. They are loaded above the type-parameter
  // tuple, where the function object will consume them.
  for (uint32_t i = 0; i < n; ++i) {
    TULO_TRY(wrapper.emit(Opcode::LOAD_FAST, i));
    if (i + 1 == n) wrapper.assembler.prevent_fusion_with_next();
  }
  DefaultsMode mode = pushed.value().positional ? DefaultsMode::OnStackPositional : DefaultsMode::OnStackNone;
  TULO_TRY(compile_function_definition(wrapper, statement, mode, pushed.value().keyword, true));
  // The stack holds the type-parameter tuple with the function above it. The intrinsic wants the
  // function below the tuple, and leaves just the function.
  TULO_TRY(wrapper.emit_with_effect(Opcode::SWAP, 2, 0));
  TULO_TRY(wrapper.emit_with_effect(Opcode::CALL_INTRINSIC_2, intrinsic::kSetFunctionTypeParams, -1));
  // CPython returns the function as the unit's implicit return, which has no location.
  wrapper.set_location(SourceLocation::none());
  TULO_TRY(wrapper.emit(Opcode::RETURN_VALUE));
  auto finished = orch::finish_unit(std::move(*entered.value()), false);
  if (!finished) return Err(std::move(finished).error());

  unit.set_location(header);
  TULO_TRY(orch::emit_nested_function(unit, std::move(finished.value())));
  // Without defaults the wrapper is called with no arguments, and both layouts pop the callable
  // and the NULL for one result.
  if (n == 0) {
    if (target != PythonVersion::Py312) TULO_TRY(unit.emit(Opcode::PUSH_NULL));
    TULO_TRY(unit.emit_with_effect(Opcode::CALL, 0, -1));
  } else if (target == PythonVersion::Py312) {
    TULO_TRY(unit.emit_with_effect(Opcode::SWAP, n + 1, 0));
    // With two defaults this pops the NULL, the wrapper and both arguments and pushes the
    // function, an effect of -3.
    TULO_TRY(unit.emit_with_effect(Opcode::CALL, n, -static_cast<int32_t>(n + 1)));
  } else {
    TULO_TRY(unit.emit_with_effect(Opcode::SWAP, n + 1, 0));
    // From 3.13 the first default takes the slot above the callable that would otherwise hold
    // NULL, and the operand does not count it. Two defaults therefore make CALL 1 with an effect
    // of -2, and one default makes CALL 0 with -1.
    TULO_TRY(unit.emit_with_effect(Opcode::CALL, n - 1, -static_cast<int32_t>(n)));
  }
  TULO_TRY(orch::apply_decorators(unit, statement.decorator_list));
  unit.set_location(header);
  return symbol::compile_name_op(unit, statement.name.text);
}

}  // namespace tulo::compiler::definition
