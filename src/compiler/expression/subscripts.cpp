// Subscripts and slices: BINARY_SLICE/STORE_SLICE for `x[a:b]`, the slice object otherwise (a
// constant one from 3.14 when every bound is a constant), and the subscript instruction of the
// target (BINARY_SUBSCR before 3.14, BINARY_OP's subscript form after).
#include "compiler/expression/expression.h"
#include "target/changes.h"

namespace tulo::compiler::codegen::expressions {

namespace {

// 3.14+: the slice object of a slice whose present bounds are all constants.
std::optional<ConstantValue> constant_slice(Codegen& c, const python::Slice& slice) {
  // Targets that don't fold slices get nothing here, so callers fall back to pushing the bounds at
  // run time.
  if (!target::folds_constant_slices(c.target())) return std::nullopt;
  ConstantValue bounds[3];
  const python::Expr* parts[3] = {slice.lower, slice.upper, slice.step};
  for (int i = 0; i < 3; ++i) {
    // A missing bound is no obstacle: its entry stays default-constructed and is passed on like
    // that. In `x[:5]` only the upper entry is filled.
    if (parts[i] == nullptr) continue;
    std::optional<ConstantValue> value = folded_constant(c, *parts[i]);
    // One bound that doesn't fold gives up the whole slice, since a slice constant can't be partly
    // computed at run time.
    if (!value) return std::nullopt;
    bounds[i] = std::move(*value);
  }
  return ConstantValue::slice(std::move(bounds[0]), std::move(bounds[1]), std::move(bounds[2]));
}

// A missing lower or upper bound still pushes None, because the slice instructions take both from
// the stack by position. For `x[:b]` the stack gets None, then `b`.
CompileResult<void> visit_bound(Codegen& c, const python::Expr* bound, const Location& location) {
  if (bound == nullptr) return c.addop_load_none(location);
  return c.visit_expr(*bound);
}

}  // namespace

// True for `x[a:b]`, false for `x[a:b:c]`. A slice that folds, such as `x[1:2]` on a target with
// slice constants, is also refused, so that it is loaded as one constant instead of two bounds.
bool is_two_element_slice(Codegen& c, const python::Expr& slice) {
  const auto* s = slice.if_is<python::Slice>();
  return s != nullptr && s->step == nullptr && !constant_slice(c, *s);
}

CompileResult<int> compile_slice_parts(Codegen& c, const python::Slice& slice) {
  const Location location = c.loc(slice);
  TULO_CHECK_OK(visit_bound(c, slice.lower, location));
  TULO_CHECK_OK(visit_bound(c, slice.upper, location));
  // Unlike the other two, an absent step pushes nothing; the returned count tells BUILD_SLICE how
  // many values to take.
  if (slice.step == nullptr) return 2;
  TULO_CHECK_OK(c.visit_expr(*slice.step));
  return 3;
}

CompileResult<void> compile_slice(Codegen& c, const python::Slice& slice) {
  if (std::optional<ConstantValue> value = constant_slice(c, slice)) {
    return c.addop_load_const(std::move(*value), c.loc(slice));
  }
  TULO_TRY(const int count, compile_slice_parts(c, slice));
  c.addop_i(Opcode::BUILD_SLICE, count, c.loc(slice));
  return Ok();
}

CompileResult<void> compile_subscript(Codegen& c, const python::Subscript& e, python::ExprContext context) {
  // Noted before the value and index are visited, so code objects built inside them already come
  // after the warning.
  if (context == python::ExprContext::Load && subscript_warns(c, e)) c.note_warning();
  const Location location = c.loc(e);
  TULO_CHECK_OK(c.visit_expr(*e.value));
  // Deletion has no slice instruction of its own, so `del x[a:b]` builds a slice object and uses
  // DELETE_SUBSCR below.
  if (context != python::ExprContext::Del && is_two_element_slice(c, *e.slice)) {
    TULO_CHECK_OK(compile_slice_parts(c, e.slice->as<python::Slice>()));
    c.addop(context == python::ExprContext::Load ? Opcode::BINARY_SLICE : Opcode::STORE_SLICE, location);
    return Ok();
  }
  TULO_CHECK_OK(c.visit_expr(*e.slice));
  switch (context) {
    case python::ExprContext::Load:
      if (target::subscripts_with_binary_op(c.target())) {
        c.addop_i(Opcode::BINARY_OP, 26, location);  // NB_SUBSCR
      } else {
        c.addop(Opcode::BINARY_SUBSCR, location);
      }
      break;
    case python::ExprContext::Store: c.addop(Opcode::STORE_SUBSCR, location); break;
    case python::ExprContext::Del: c.addop(Opcode::DELETE_SUBSCR, location); break;
  }
  return Ok();
}

}  // namespace tulo::compiler::codegen::expressions
