// Operators: unary and binary operations, comparisons (chained ones with their clean-up), the
// short-circuiting `and`/`or` and the conditional expression.
#include "compiler/expression/expression.h"
#include "target/changes.h"

namespace tulo::compiler::codegen::expressions {

using python::CmpOp;

// The numbers are part of CPython's bytecode format and do not follow the enum, so each operator
// is mapped by hand and must keep its value.
int binary_op_arg(python::Operator op, bool inplace) {
  int arg = 0;
  switch (op) {
    case python::Operator::Add: arg = 0; break;
    case python::Operator::BitAnd: arg = 1; break;
    case python::Operator::FloorDiv: arg = 2; break;
    case python::Operator::LShift: arg = 3; break;
    case python::Operator::MatMult: arg = 4; break;
    case python::Operator::Mult: arg = 5; break;
    case python::Operator::Mod: arg = 6; break;
    case python::Operator::BitOr: arg = 7; break;
    case python::Operator::Pow: arg = 8; break;
    case python::Operator::RShift: arg = 9; break;
    case python::Operator::Sub: arg = 10; break;
    case python::Operator::Div: arg = 11; break;
    case python::Operator::BitXor: arg = 12; break;
  }
  // The in-place forms repeat the 13 plain ones in the same order: `a - b` gives 10 and `a -= b`
  // gives 23.
  return inplace ? arg + 13 : arg;
}

void add_compare(Codegen& c, CmpOp op, const Location& location) {
  // Rich comparisons: the operator in the high bits, the mask of outcomes that make it true
  // below (3.13 leaves one more bit free for the conversion to bool).
  int cmp = 0;
  switch (op) {
    // Identity and containment have their own instructions, whose operand is 1 for the negated
    // form. They return at once, as the COMPARE_OP encoding below does not apply to them.
    case CmpOp::Is: c.addop_i(Opcode::IS_OP, 0, location); return;
    case CmpOp::IsNot: c.addop_i(Opcode::IS_OP, 1, location); return;
    case CmpOp::In: c.addop_i(Opcode::CONTAINS_OP, 0, location); return;
    case CmpOp::NotIn: c.addop_i(Opcode::CONTAINS_OP, 1, location); return;
    case CmpOp::Lt: cmp = 0; break;
    case CmpOp::LtE: cmp = 1; break;
    case CmpOp::Eq: cmp = 2; break;
    case CmpOp::NotEq: cmp = 3; break;
    case CmpOp::Gt: cmp = 4; break;
    case CmpOp::GtE: cmp = 5; break;
  }
  // Indexed by cmp, so the order must match the cases above. The bits stand for the outcomes
  // unordered (1), less (2), greater (4) and equal (8): `<=` is 2 | 8, and `!=` includes unordered
  // because a NaN differs from everything.
  static constexpr int kMasks[] = {2, 2 | 8, 8, 1 | 2 | 4, 4, 4 | 8};
  const int shift = target::compare_oparg_shifted_by_five(c.target()) ? 5 : 4;
  // For `<=`, cmp is 1 and the mask 10: shifted by four this gives 16 + 10 = 26, shifted by five
  // 32 + 10 = 42.
  c.addop_i(Opcode::COMPARE_OP, (cmp << shift) | kMasks[cmp], location);
}

CompileResult<void> compile_unary(Codegen& c, const python::UnaryOp& e) {
  // The `not`s vanish here: `not (a is b)` is compiled as `a is not b`, with the comparison's
  // location and no UNARY_NOT. For `not not (a is b)` negated is false, op stays empty and the
  // written operator is used.
  if (std::optional<NegatedComparison> rewritten = negated_comparison(c, e)) {
    const python::Compare& compare = *rewritten->compare;
    std::optional<CmpOp> op;
    if (rewritten->negated) {
      switch (compare.ops[0]) {
        case CmpOp::Is: op = CmpOp::IsNot; break;
        case CmpOp::IsNot: op = CmpOp::Is; break;
        case CmpOp::In: op = CmpOp::NotIn; break;
        case CmpOp::NotIn: op = CmpOp::In; break;
        default: break;
      }
    }
    return compile_compare(c, compare, c.loc(compare), op);
  }
  TULO_CHECK_OK(c.visit_expr(*e.operand));
  const Location location = c.loc(e);
  switch (e.op) {
    case python::UnaryOpKind::Invert: c.addop(Opcode::UNARY_INVERT, location); break;
    case python::UnaryOpKind::Not:
      // On targets with TO_BOOL, UNARY_NOT accepts only a real bool, so the operand has to be
      // converted first.
      if (target::emits_to_bool(c.target())) c.addop(Opcode::TO_BOOL, location);
      c.addop(Opcode::UNARY_NOT, location);
      break;
    case python::UnaryOpKind::UAdd: c.addop_i(Opcode::CALL_INTRINSIC_1, 5, location); break;  // UNARY_POSITIVE
    case python::UnaryOpKind::USub: c.addop(Opcode::UNARY_NEGATIVE, location); break;
  }
  return Ok();
}

CompileResult<void> compile_binary(Codegen& c, const python::BinOp& e) {
  // When this returns true the code for the whole expression is already emitted; going on would
  // evaluate the operands a second time and leave an extra value on the stack.
  TULO_TRY(const bool formatted, try_percent_format(c, e));
  if (formatted) return Ok();
  TULO_CHECK_OK(c.visit_expr(*e.left));
  TULO_CHECK_OK(c.visit_expr(*e.right));
  c.addop_i(Opcode::BINARY_OP, binary_op_arg(e.op, false), c.loc(e));
  return Ok();
}

namespace {

// The right operand of the last comparison of `in` or `not in` is an iterable the optimiser
// may rewrite.
CompileResult<void> visit_comparator(Codegen& c, const python::Compare& e, uint32_t i) {
  // Only the last comparator qualifies, since an earlier one is also the left operand of the next
  // comparison. In `a in [1] == b`, turning the list into a tuple would change the result of `==`.
  if (i + 1 == e.ops.size() && (e.ops[i] == CmpOp::In || e.ops[i] == CmpOp::NotIn)) {
    return visit_iterable(c, *e.comparators[i]);
  }
  return c.visit_expr(*e.comparators[i]);
}

}  // namespace

CompileResult<void> compile_compare(Codegen& c, const python::Compare& e, const Location& location,
                                    std::optional<CmpOp> first_op) {
  if (compare_warns(c, e)) c.note_warning();
  TULO_CHECK_OK(c.visit_expr(*e.left));
  // The index of the last comparison, not the count: 0 for `a < b`, 1 for `a < b < c`. At least
  // one operator is required, or the unsigned subtraction would wrap.
  const uint32_t n = e.ops.size() - 1;
  if (n == 0) {
    TULO_CHECK_OK(visit_comparator(c, e, 0));
    // first_op is read only here; a chain ignores it, so a caller may replace the operator of a
    // single comparison only.
    add_compare(c, first_op.value_or(e.ops[0]), location);
    return Ok();
  }
  const LabelId cleanup = c.new_label();
  for (uint32_t i = 0; i < n; ++i) {
    TULO_CHECK_OK(visit_comparator(c, e, i));
    // For `a < b < c` the stack goes from a, b to b, a and then b, a, b. The comparison uses up
    // the upper two, which keeps b for the next round without evaluating it twice.
    c.addop_i(Opcode::SWAP, 2, location);
    c.addop_i(Opcode::COPY, 2, location);
    add_compare(c, e.ops[i], location);
    // The jump consumes this copy. The result below it stays as the value of the whole chain if
    // the test fails, and is popped if the chain goes on.
    c.addop_i(Opcode::COPY, 1, location);
    if (target::emits_to_bool(c.target())) c.addop(Opcode::TO_BOOL, location);
    c.addop_jump(Opcode::POP_JUMP_IF_FALSE, cleanup, location);
    c.addop(Opcode::POP_TOP, location);
  }
  TULO_CHECK_OK(visit_comparator(c, e, n));
  add_compare(c, e.ops[n], location);
  const LabelId end = c.new_label();
  // A chain that reaches its last comparison has only the result on the stack, so it must skip the
  // clean-up, which expects two items.
  c.addop_jump(target::jumps_forward_without_interrupt(c.target()) ? Opcode::JUMP_NO_INTERRUPT : Opcode::JUMP, end,
               Location::none());
  // A failed comparison arrives with the kept operand under its result. Swapping and popping drops
  // the operand, so both paths reach `end` with one value.
  c.use_label(cleanup);
  c.addop_i(Opcode::SWAP, 2, location);
  c.addop(Opcode::POP_TOP, location);
  c.use_label(end);
  return Ok();
}

CompileResult<void> compile_boolop(Codegen& c, const python::BoolOp& e) {
  const Location location = c.loc(e);
  const bool is_and = e.op == python::BoolOpKind::And;
  const LabelId end = c.new_label();
  // The last operand is left out of the loop: its value is the result whatever its truth, so it
  // needs no test.
  const uint32_t n = e.values.size() - 1;
  for (uint32_t i = 0; i < n; ++i) {
    TULO_CHECK_OK(c.visit_expr(*e.values[i]));
    if (target::bool_ops_jump_without_copy(c.target())) {
      // This jump leaves the operand on the stack, so no copy is needed; the other branch tests a
      // copy because its jump pops what it tests.
      c.addop_jump(is_and ? Opcode::JUMP_IF_FALSE : Opcode::JUMP_IF_TRUE, end, location);
    } else {
      c.addop_i(Opcode::COPY, 1, location);
      if (target::emits_to_bool(c.target())) c.addop(Opcode::TO_BOOL, location);
      c.addop_jump(is_and ? Opcode::POP_JUMP_IF_FALSE : Opcode::POP_JUMP_IF_TRUE, end, location);
    }
    // Reached only when the operand did not decide the result. `3 or 5` jumps with 3 still on the
    // stack, while `0 or 5` drops 0 here and goes on to 5.
    c.addop(Opcode::POP_TOP, location);
  }
  TULO_CHECK_OK(c.visit_expr(*e.values[n]));
  c.use_label(end);
  return Ok();
}

CompileResult<void> compile_ifexp(Codegen& c, const python::IfExp& e) {
  const LabelId end = c.new_label();
  const LabelId next = c.new_label();
  // Jumps to `next` when the test is false and otherwise falls through into the body.
  TULO_CHECK_OK(c.jump_if(c.loc(e), *e.test, next, false));
  TULO_CHECK_OK(c.visit_expr(*e.body));
  // Skips the `else` part. Each branch pushes one value, so the stack has the same depth at `end`
  // either way.
  c.addop_jump(target::jumps_forward_without_interrupt(c.target()) ? Opcode::JUMP_NO_INTERRUPT : Opcode::JUMP, end,
               Location::none());
  c.use_label(next);
  TULO_CHECK_OK(c.visit_expr(*e.orelse));
  c.use_label(end);
  return Ok();
}

}  // namespace tulo::compiler::codegen::expressions
