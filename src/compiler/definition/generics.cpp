// Type parameters and type aliases: TypeVar, TypeVarTuple and ParamSpec objects with their
// lazily evaluated bounds, constraints and defaults, and `type` statements with their lazily
// evaluated values (CPython's compiler_type_params, compiler_type_param_bound_or_default,
// compiler_typealias).
#include "common/str_cat.h"
#include "compiler/definition/definitions.h"
#include "compiler/expression/expression.h"
#include "target/changes.h"

namespace tulo::compiler::codegen {

using namespace definitions;

namespace {

// A bound, constraints tuple or default as a function of its own, pushed on the stack.
// 3.12 places its last instructions and the function at the type parameter; later targets at
// the expression. From 3.14 it is an annotation scope taking the format (default 1, VALUE).
CompileResult<void> compile_lazy_value(Codegen& c, const python::Expr& expression, const python::TypeParam& param,
                                       scope::BlockRole role, bool allow_starred) {
  const Location location = target::locates_lazy_values_at_expression(c.target()) ? c.loc(expression) : c.loc(param);
  const int32_t firstlineno = c.loc(expression).lineno;
  const bool annotation_scope = target::lazy_values_take_format(c.target());
  if (annotation_scope) {
    TULO_CHECK_OK(c.addop_load_const(ConstantValue::tuple({ConstantValue::from_u64(1)}), location));
    TULO_CHECK_OK(enter_annotation_scope(c, param.name.text, param, role, location, firstlineno));
  } else {
    TULO_CHECK_OK(c.enter_scope(param.name.text, UnitType::TypeParams, param, role, firstlineno));
  }
  if (const auto* starred = expression.if_is<python::Starred>(); starred != nullptr && allow_starred) {
    TULO_CHECK_OK(c.visit_expr(*starred->value));
    c.addop_i(Opcode::UNPACK_SEQUENCE, 1, location);
  } else {
    TULO_CHECK_OK(c.visit_expr(expression));
  }
  c.addop(Opcode::RETURN_VALUE, location);
  TULO_TRY(auto code, c.exit_scope(true));
  return c.make_closure(std::move(code), annotation_scope ? kFunctionDefaults : 0, location);
}

// The value of a `type` statement as a function of its own (its name the alias's); pushes
// the function. Before 3.14 None is its first constant (no docstring).
CompileResult<void> compile_alias_value(Codegen& c, const python::TypeAlias& statement, std::string_view name,
                                        const Location& location) {
  if (target::lazy_values_take_format(c.target())) {
    TULO_CHECK_OK(c.addop_load_const(ConstantValue::tuple({ConstantValue::from_u64(1)}), location));
    TULO_CHECK_OK(enter_annotation_scope(c, name, statement, scope::BlockRole::TypeAliasValue, location,
                                         location.lineno));
  } else {
    TULO_CHECK_OK(c.enter_scope(name, UnitType::Function, statement, scope::BlockRole::TypeAliasValue, location.lineno));
    TULO_CHECK_OK(c.add_none_const());
  }
  TULO_CHECK_OK(c.visit_expr(*statement.value));
  c.addop(Opcode::RETURN_VALUE, location);
  TULO_TRY(auto code, c.exit_scope(false));
  TULO_CHECK_OK(
      c.make_closure(std::move(code), target::lazy_values_take_format(c.target()) ? kFunctionDefaults : 0, location));
  c.addop_i(Opcode::BUILD_TUPLE, 3, location);
  c.addop_i(Opcode::CALL_INTRINSIC_1, intrinsic::kTypeAlias, location);
  return Ok();
}

}  // namespace

namespace definitions {

CompileResult<void> compile_type_params(Codegen& c, const python::TypeParams& type_params) {
  for (const python::TypeParam* param : type_params.items) {
    const Location location = c.loc(*param);
    const std::string_view name = param->name.text;
    TULO_CHECK_OK(c.addop_load_identifiers(ConstantValue::str(std::string(name)), location));
    bool allow_starred_default = false;
    switch (param->kind) {
      case python::NodeKind::TypeVar:
        if (param->bound != nullptr) {
          TULO_CHECK_OK(compile_lazy_value(c, *param->bound, *param, scope::BlockRole::TypeVariableBound, false));
          // Constraints are a tuple as written; before 3.14 a tuple of constants is one
          // constant by now, and so a bound.
          const bool constraints =
              param->bound->is<python::Tuple>() && !expressions::is_constant(c, *param->bound);
          const int operand = constraints ? intrinsic::kTypeVarWithConstraints : intrinsic::kTypeVarWithBound;
          c.addop_i(Opcode::CALL_INTRINSIC_2, operand, location);
        } else {
          c.addop_i(Opcode::CALL_INTRINSIC_1, intrinsic::kTypeVar, location);
        }
        break;
      case python::NodeKind::TypeVarTuple:
        c.addop_i(Opcode::CALL_INTRINSIC_1, intrinsic::kTypeVarTuple, location);
        allow_starred_default = true;
        break;
      case python::NodeKind::ParamSpec:
        c.addop_i(Opcode::CALL_INTRINSIC_1, intrinsic::kParamSpec, location);
        break;
      default:
        return Err(CompileError::internal(str_cat("not a type parameter: ", python::node_kind_name(param->kind))));
    }
    if (param->default_value != nullptr) {
      TULO_CHECK_OK(compile_lazy_value(c, *param->default_value, *param, scope::BlockRole::TypeVariableDefault,
                                       allow_starred_default));
      c.addop_i(Opcode::CALL_INTRINSIC_2, intrinsic::kSetTypeParamDefault, location);
    }
    c.addop_i(Opcode::COPY, 1, location);
    TULO_CHECK_OK(c.nameop(name, python::ExprContext::Store, location));
  }
  c.addop_i(Opcode::BUILD_TUPLE, type_params.items.size(), c.loc(*type_params.items[0]));
  return Ok();
}

}  // namespace definitions

CompileResult<void> Codegen::compile_type_alias(const python::TypeAlias& statement) {
  const Location location = loc(statement);
  const std::string_view name = statement.name->as<python::Name>().id;
  const bool generic = statement.type_params != nullptr && !statement.type_params->items.empty();
  if (generic) {
    if (!target::pushes_null_after_callable(target())) addop(Opcode::PUSH_NULL, location);
    const UnitType type =
        target::generic_parameters_are_annotation_scopes(target()) ? UnitType::Annotations : UnitType::TypeParams;
    TULO_CHECK_OK(enter_scope(str_cat("<generic parameters of ", name, ">"), type, statement,
                              scope::BlockRole::TypeParameters, location.lineno));
    TULO_CHECK_OK(addop_load_identifiers(ConstantValue::str(std::string(name)), location));
    TULO_CHECK_OK(compile_type_params(*this, *statement.type_params));
  } else {
    TULO_CHECK_OK(addop_load_identifiers(ConstantValue::str(std::string(name)), location));
    TULO_CHECK_OK(addop_load_none(location));
  }
  TULO_CHECK_OK(compile_alias_value(*this, statement, name, location));
  if (generic) {
    TULO_TRY(auto code, exit_scope(false));
    TULO_CHECK_OK(make_closure(std::move(code), 0, location));
    if (target::pushes_null_after_callable(target())) addop(Opcode::PUSH_NULL, location);
    addop_i(Opcode::CALL, 0, location);
  }
  return nameop(name, python::ExprContext::Store, location);
}

}  // namespace tulo::compiler::codegen
