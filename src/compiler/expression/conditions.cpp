// Conditions: jumping on the truth of an expression without keeping its value (CPython's
// jump_if). `not`, `and`/`or`, conditional expressions and chained comparisons get their own
// jump layouts; every other expression is computed and tested.
#include "common/stack_guard.h"
#include "compiler/expression/expression.h"
#include "target/changes.h"

namespace tulo::compiler::codegen {

using namespace expressions;

namespace {

// Lowers a condition to jumps: control reaches the target when the truth of the test equals
// jump_if_true and falls through otherwise. Codegen::jump_if takes the test apart recursively,
// handing its operands the same or the opposite sense and sometimes a local label, until
// jump_on_value or jump_on_compare_chain emits the actual tests. Either way out leaves nothing of
// the condition on the stack, so the pieces nest freely.
Opcode pop_jump(bool jump_if_true) { return jump_if_true ? Opcode::POP_JUMP_IF_TRUE : Opcode::POP_JUMP_IF_FALSE; }

// The general form: the value, tested.
CompileResult<void> jump_on_value(Codegen& c, const python::Expr& test, const Location& location, LabelId target,
                                  bool jump_if_true) {
  TULO_CHECK_OK(c.visit_expr(test));
  // Where the target has TO_BOOL, the conditional jumps take only a real bool, so the conversion
  // must come directly before them.
  if (target::emits_to_bool(c.target())) c.addop(Opcode::TO_BOOL, location);
  c.addop_jump(pop_jump(jump_if_true), target, location);
  return Ok();
}

// For `a < b < c` the stack goes a b, then b a after SWAP, b a b after COPY and b (a < b) after
// the comparison. The kept b is the left side of the next comparison, so each middle operand is
// evaluated once.
CompileResult<void> jump_on_compare_chain(Codegen& c, const python::Compare& e, LabelId target, bool jump_if_true) {
  const Location location = c.loc(e);
  const bool to_bool = target::emits_to_bool(c.target());
  const uint32_t n = e.ops.size() - 1;
  const LabelId cleanup = c.new_label();
  if (compare_warns(c, e)) c.note_warning();
  TULO_CHECK_OK(c.visit_expr(*e.left));
  for (uint32_t i = 0; i < n; ++i) {
    TULO_CHECK_OK(c.visit_expr(*e.comparators[i]));
    c.addop_i(Opcode::SWAP, 2, location);
    c.addop_i(Opcode::COPY, 2, location);
    add_compare(c, e.ops[i], location);
    if (to_bool) c.addop(Opcode::TO_BOOL, location);
    c.addop_jump(Opcode::POP_JUMP_IF_FALSE, cleanup, location);
  }
  const python::Expr& last = *e.comparators[n];
  // Only the last operand may take the altered iterable form; an earlier one is also the left side
  // of the comparison after it.
  if (e.ops[n] == python::CmpOp::In || e.ops[n] == python::CmpOp::NotIn) {
    TULO_CHECK_OK(visit_iterable(c, last));
  } else {
    TULO_CHECK_OK(c.visit_expr(last));
  }
  add_compare(c, e.ops[n], location);
  if (to_bool) c.addop(Opcode::TO_BOOL, location);
  c.addop_jump(pop_jump(jump_if_true), target, location);
  const LabelId end = c.new_label();
  const Opcode jump = target::jumps_forward_without_interrupt(c.target()) ? Opcode::JUMP_NO_INTERRUPT : Opcode::JUMP;
  c.addop_jump(jump, end, Location::none());
  // A failed early comparison lands here with the kept operand still on the stack. The last
  // comparison consumes both its operands, so its path has to jump over this block to end.
  c.use_label(cleanup);
  c.addop(Opcode::POP_TOP, location);
  // The chain is false here: that means jumping when the caller wants a jump on false, and falling
  // through to end otherwise.
  if (!jump_if_true) c.addop_jump(jump, target, Location::none());
  c.use_label(end);
  return Ok();
}

}  // namespace

CompileResult<void> Codegen::jump_if(const Location& location, const python::Expr& test, LabelId target,
                                     bool jump_if_true) {
  check_stack();
  // What the optimiser has replaced before code generation is tested as it stands.
  if (is_constant(*this, test)) return jump_on_value(*this, test, loc(test), target, jump_if_true);
  // This must precede the switch, which would strip the `not` and flip the jump instead of testing
  // the rewritten comparison as one value.
  if (std::optional<NegatedComparison> rewritten = negated_comparison(*this, test)) {
    return jump_on_value(*this, test, loc(*rewritten->compare), target, jump_if_true);
  }
  switch (test.kind) {
    case python::NodeKind::UnaryOp: {
      const auto& u = test.as<python::UnaryOp>();
      if (u.op == python::UnaryOpKind::Not) return jump_if(location, *u.operand, target, !jump_if_true);
      break;
    }
    case python::NodeKind::BoolOp: {
      const auto& b = test.as<python::BoolOp>();
      const bool jump_on_or = b.op == python::BoolOpKind::Or;
      LabelId next = target;
      // An operand that settles the result early goes straight to target if that result is the one
      // that jumps, else past the last operand. `a and b` jumping on false sends both to target;
      // `a or b` jumping on false sends a true `a` to next.
      if (jump_on_or != jump_if_true) next = new_label();
      const uint32_t n = b.values.size() - 1;
      for (uint32_t i = 0; i < n; ++i) TULO_CHECK_OK(jump_if(location, *b.values[i], next, jump_on_or));
      TULO_CHECK_OK(jump_if(location, *b.values[n], target, jump_if_true));
      if (next != target) use_label(next);
      return Ok();
    }
    case python::NodeKind::IfExp: {
      const auto& e = test.as<python::IfExp>();
      const LabelId end = new_label();
      const LabelId next = new_label();
      TULO_CHECK_OK(jump_if(location, *e.test, next, false));
      TULO_CHECK_OK(jump_if(location, *e.body, target, jump_if_true));
      // When the body did not jump, the condition has fallen through, so the code for orelse must
      // be skipped.
      addop_jump(target::jumps_forward_without_interrupt(this->target()) ? Opcode::JUMP_NO_INTERRUPT : Opcode::JUMP,
                 end, Location::none());
      use_label(next);
      TULO_CHECK_OK(jump_if(location, *e.orelse, target, jump_if_true));
      use_label(end);
      return Ok();
    }
    case python::NodeKind::Compare: {
      const auto& e = test.as<python::Compare>();
      if (e.ops.size() > 1) return jump_on_compare_chain(*this, e, target, jump_if_true);
      break;
    }
    default:
      break;
  }
  return jump_on_value(*this, test, loc(test), target, jump_if_true);
}

}  // namespace tulo::compiler::codegen
