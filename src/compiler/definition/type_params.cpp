// Type parameters, the lazily evaluated units of bounds, constraints, defaults and alias
// values, and type alias statements.
#include "common/invariant.h"
#include "compiler/definition/definition.h"
#include "compiler/symbol/symbol.h"

namespace tulo::compiler::definition {

using assembler::Opcode;

namespace {

namespace orch = orchestration;

// Turns type parameters and `type` statements into code that builds their objects, putting each
// bound, constraint tuple, default and alias value into a unit of its own that becomes a function.
// A generic alias first gets a unit for its parameters, which builds them, makes the value
// function and returns the alias; the enclosing unit calls that function at once and stores the
// result. The layout of a lazy unit is looked up by node and role before the unit is entered.
// Making a lazy function changes the enclosing unit's location, so callers set it again before
// they emit more.
CompileResult<scope::UnitId> lazy_layout(const Compiler& unit, const python::Node& node, scope::BlockRole role,
                                         std::string_view name) {
  return orch::layout_unit_of(*unit.context, node, role, str_cat("the lazily evaluated value of `", name, "`"));
}

// The prefix of the qualified names of units nested in a lazily evaluated unit.
std::string lazy_qualname_base(const Compiler& unit) {
  // Tested before the kind: a type-parameter unit with a pending name lends its own qualified
  // name, without `.<locals>`. Otherwise a unit nested in function `f` gets the prefix
  // `f.<locals>`, one in class `C` gets `C`, and one in a module gets none.
  if (unit.pending_qualname) return unit.unit.qualname;
  switch (unit.kind) {
    case UnitKind::Module:
      return std::string();
    case UnitKind::Class:
      return unit.unit.qualname;
    case UnitKind::Function:
      return str_cat(unit.unit.qualname, ".<locals>");
  }
  return std::string();
}

}  // namespace

// Stores each parameter under its name and leaves a tuple of them all on the stack. Each pass
// through the loop nets one value, so `[T, *Ts]` leaves two for BUILD_TUPLE 2.
CompileResult<void> compile_type_params(Compiler& unit, const python::TypeParams& type_params) {
  const PythonVersion target = unit.target();
  if (unit.mangle_filter) {
    unit.mangled_type_param_names = NameSet();
    for (const python::TypeParam* p : type_params.items) {
      // Only names that mangling changes are recorded: inside class `C`, `__T` becomes `_C__T` and
      // is noted, while `T` is not. The set is complete before the loop below loads or stores
      // anything.
      if (symbol::mangled_name(unit, p->name.text) != p->name.text) {
        unit.mangled_type_param_names.insert(unit.context->name_id(p->name.text));
      }
    }
  }
  for (const python::TypeParam* p : type_params.items) {
    std::string_view name = p->name.text;
    unit.set_location(p->range);
    unit.context->mark_string(name, 2);
    TULO_TRY(orch::emit_load_str(unit, std::string(name)));
    switch (p->kind) {
      case python::NodeKind::TypeVar:
        if (p->bound != nullptr) {
          auto layout = lazy_layout(unit, *p, scope::BlockRole::TypeVariableBound, name);
          if (!layout) return Err(std::move(layout).error());
          // 3.12 places the bound's function at the whole parameter, later targets at the bound
          // itself.
          python::TextRange range = target == PythonVersion::Py312 ? p->range : p->bound->range;
          TULO_TRY(compile_lazy_expression_unit(unit, *p->bound, range, false, layout.value()));
          unit.set_location(p->range);
          // The choice rests on the syntax alone, as the bound isn't evaluated here: `T: (int,
          // str)` has constraints, `T: int` a bound. The name and the function go in and one
          // object comes out, hence -1.
          uint32_t operand = p->bound->is<python::Tuple>() ? intrinsic::kTypeVarWithConstraints
                                                             : intrinsic::kTypeVarWithBound;
          TULO_TRY(unit.emit_with_effect(Opcode::CALL_INTRINSIC_2, operand, -1));
        } else {
          TULO_TRY(unit.emit_with_effect(Opcode::CALL_INTRINSIC_1, intrinsic::kTypeVar, 0));
        }
        break;
      case python::NodeKind::ParamSpec:
        TULO_TRY(unit.emit_with_effect(Opcode::CALL_INTRINSIC_1, intrinsic::kParamSpec, 0));
        break;
      case python::NodeKind::TypeVarTuple:
        TULO_TRY(unit.emit_with_effect(Opcode::CALL_INTRINSIC_1, intrinsic::kTypeVarTuple, 0));
        break;
      default:
        TULO_CHECK(false, "a type parameter is a TypeVar, ParamSpec or TypeVarTuple");
    }
    if (p->default_value != nullptr) {
      auto layout = lazy_layout(unit, *p, scope::BlockRole::TypeVariableDefault, name);
      if (!layout) return Err(std::move(layout).error());
      TULO_TRY(compile_lazy_expression_unit(unit, *p->default_value, p->default_value->range, false, layout.value()));
      unit.set_location(p->range);
      TULO_TRY(unit.emit_with_effect(Opcode::CALL_INTRINSIC_2, intrinsic::kSetTypeParamDefault, -1));
    }
    // The store below uses up one reference; the copy keeps the other on the stack for the final
    // tuple.
    TULO_TRY(unit.emit_with_effect(Opcode::COPY, 1, 1));
    TULO_TRY(symbol::compile_name_store(unit, name, unit.context->name_id(name), false));
  }
  // The tuple is located at the first parameter. An empty list has none, so the location stays as
  // it was and the tuple is built with no elements.
  if (!type_params.items.empty()) unit.set_location(type_params.items.front()->range);
  auto count = checked_u32(type_params.items.size(), "collection element count");
  if (!count) return Err(std::move(count).error());
  return unit.emit(Opcode::BUILD_TUPLE, count.value());
}

// Compiles `expression` as the body of a nested function and leaves that function on the stack of
// `unit`. `range` locates the instructions around the expression and the function's creation, and
// `alias` matters only before 3.14, where it changes the name prefix and the constants.
CompileResult<void> compile_lazy_expression_unit(Compiler& unit, const python::Expr& expression,
                                                 python::TextRange range, bool alias, scope::UnitId layout) {
  const PythonVersion target = unit.target();
  const bool annotation_scope = at_least(target, PythonVersion::Py314);
  auto entered = orch::enter_nested_unit(unit, orch::layout_unit_spec(*unit.context, layout, unit.scope_id));
  if (!entered) return Err(std::move(entered).error());
  Compiler& lazy = *entered.value();
  if (!(alias && !annotation_scope)) lazy.qualname_base = lazy_qualname_base(unit);
  // Names in the expression may refer to the class namespace, which reaches the lazy unit as a
  // closure variable. Testing `classdict_slot` as well as the kind carries it through a
  // type-parameter unit that lies between the class and the value.
  if (unit.kind == UnitKind::Class || unit.classdict_slot) {
    auto slot = symbol::closure_variable_slot(lazy, scope::well_known::kClassDict);
    if (!slot) return Err(std::move(slot).error());
    lazy.classdict_slot = slot.value();
  }
  TULO_TRY(emit_unit_prologue(lazy));
  // Without a docstring the value function's first constant is None, as CPython's
  // code generator adds it for every function body before 3.14.
  if (alias && !annotation_scope) {
    auto none = lazy.add_constant(constant::ConstantValue::none());
    if (!none) return Err(std::move(none).error());
  }
  lazy.set_location(range);
  // Must stand between the prologue and the expression, so that an unsupported format raises
  // before anything is evaluated.
  if (annotation_scope) TULO_TRY(emit_annotation_format_check(lazy));
  // For a default such as `*Ts = *tuple[int, str]`, unpacking replaces the iterable with its
  // single element, so the depth doesn't change.
  if (const auto* starred = expression.if_is<python::Starred>()) {
    TULO_TRY(unit.context->generator->compile_expression(lazy, *starred->value));
    lazy.set_location(range);
    TULO_TRY(lazy.emit_with_effect(Opcode::UNPACK_SEQUENCE, 1, 0));
  } else {
    TULO_TRY(unit.context->generator->compile_expression(lazy, expression));
  }
  // Compiling the expression may have moved the location, so it is set again for the return.
  lazy.set_location(range);
  TULO_TRY(lazy.emit(Opcode::RETURN_VALUE));
  // The unit is moved out here, so `lazy` must not be used after this line.
  auto finished = orch::finish_unit(std::move(*entered.value()), false);
  if (!finished) return Err(std::move(finished).error());

  unit.set_location(range);
  uint32_t flags = 0;
  // The defaults tuple is pushed before the closure and the code, the order in which
  // `emit_make_function` expects them.
  if (annotation_scope) {
    // `.format` defaults to 1 (VALUE), so the function can be called without an argument.
    constant::ConstantVector one;
    one.push_back(constant::ConstantValue::from_u64(1));
    auto index = unit.add_constant(constant::ConstantValue::tuple(std::move(one)));
    if (!index) return Err(std::move(index).error());
    TULO_TRY(unit.emit(Opcode::LOAD_CONST, index.value()));
    flags |= kFunctionDefaults;
  }
  // The nested unit's free names are resolved in `unit`, which supplies the cells for the closure.
  auto slots = symbol::closure_slots(unit, finished.value().free_names);
  if (!slots) return Err(std::move(slots).error());
  return orch::emit_function_object(unit, std::move(finished.value().code), slots.value(), flags);
}

// Both forms gather name, type parameters and value function, in that order, into the tuple of
// three that the intrinsic takes. A generic alias does this inside a function of its own, so that
// its parameters don't become names of the enclosing scope.
CompileResult<void> compile_type_alias(Compiler& unit, const python::TypeAlias& statement) {
  const PythonVersion target = unit.target();
  const auto* target_name = statement.name->if_is<python::Name>();
  if (target_name == nullptr) return Err(CompileError::internal("type alias name is not an identifier"));
  std::string_view name = target_name->id;
  auto value_layout = lazy_layout(unit, statement, scope::BlockRole::TypeAliasValue, name);
  if (!value_layout) return Err(std::move(value_layout).error());

  if (statement.type_params == nullptr) {
    unit.set_location(statement.range);
    unit.context->mark_string(name, 2);
    TULO_TRY(orch::emit_load_str(unit, std::string(name)));
    // None fills the place of the type parameters in the tuple.
    auto none = unit.add_constant(constant::ConstantValue::none());
    if (!none) return Err(std::move(none).error());
    TULO_TRY(unit.emit(Opcode::LOAD_CONST, none.value()));
    TULO_TRY(compile_lazy_expression_unit(unit, *statement.value, statement.range, true, value_layout.value()));
    unit.set_location(statement.range);
    TULO_TRY(unit.emit(Opcode::BUILD_TUPLE, 3));
    TULO_TRY(unit.emit_with_effect(Opcode::CALL_INTRINSIC_1, intrinsic::kTypeAlias, 0));
    return symbol::compile_name_op(unit, name);
  }

  auto entered = orch::enter_layout_unit(unit, statement, scope::BlockRole::TypeParameters, unit.scope_id,
                                         str_cat("the type parameters of `", name, "`"));
  if (!entered) return Err(std::move(entered).error());
  Compiler& params = *entered.value();
  // Only generic classes mangle inside their type-parameter scope.
  params.private_class_name.reset();
  params.mangle_filter.reset();
  for (const python::TypeParam* p : statement.type_params->items) {
    params.provided_names.insert(unit.context->name_id(p->name.text));
  }
  // Has to be set before any lazy unit is compiled, because `lazy_qualname_base` tests it to
  // choose the prefix for units nested in this one.
  params.pending_qualname = orch::qualified_name(unit, name, false);
  // Passes the class namespace on: the lazy units made inside `params` see its `classdict_slot`
  // and take the variable from there.
  if (unit.kind == UnitKind::Class) {
    auto slot = symbol::closure_variable_slot(params, scope::well_known::kClassDict);
    if (!slot) return Err(std::move(slot).error());
    params.classdict_slot = slot.value();
  }
  TULO_TRY(emit_unit_prologue(params));
  params.set_location(statement.range);
  unit.context->mark_string(name, 2);
  TULO_TRY(orch::emit_load_str(params, std::string(name)));
  // The name stays on the stack below the tuple this leaves, and the value function comes on top.
  TULO_TRY(compile_type_params(params, *statement.type_params));
  TULO_TRY(compile_lazy_expression_unit(params, *statement.value, statement.range, true, value_layout.value()));
  params.set_location(statement.range);
  TULO_TRY(params.emit(Opcode::BUILD_TUPLE, 3));
  TULO_TRY(params.emit_with_effect(Opcode::CALL_INTRINSIC_1, intrinsic::kTypeAlias, 0));
  // The alias is the unit's implicit return, which has no location.
  params.set_location(SourceLocation::none());
  TULO_TRY(params.emit(Opcode::RETURN_VALUE));
  auto finished = orch::finish_unit(std::move(*entered.value()), false);
  if (!finished) return Err(std::move(finished).error());

  unit.set_location(statement.range);
  // 3.12 wants the NULL below the callable and later targets above it, so it is pushed on one side
  // or the other of the function.
  if (target == PythonVersion::Py312) TULO_TRY(unit.emit(Opcode::PUSH_NULL));
  TULO_TRY(orch::emit_nested_function(unit, std::move(finished.value())));
  if (target != PythonVersion::Py312) TULO_TRY(unit.emit(Opcode::PUSH_NULL));
  // The call takes the function and the NULL and leaves the alias, two values for one, hence -1.
  TULO_TRY(unit.emit_with_effect(Opcode::CALL, 0, -1));
  return symbol::compile_name_op(unit, name);
}

}  // namespace tulo::compiler::definition
