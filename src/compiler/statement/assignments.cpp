// Assignments: `a = b = value` and augmented assignments to names, attributes, subscripts and
// slices.
#include "compiler/expression/expression.h"
#include "compiler/statement/statement.h"
#include "target/changes.h"

namespace tulo::compiler::statement {

namespace {

namespace ex = codegen::expressions;

constexpr int kSubscriptOperand = 26;  // 3.14+: BINARY_OP [] (NB_SUBSCR)

}  // namespace

// The value is evaluated once and the targets are stored from left to right. For `a = b = v`, n is
// 2: the first round copies v and stores a, the last stores b from the original, so nothing is
// left on the stack.
CompileResult<void> compile_assign(Codegen& cg, const python::Assign& statement) {
  TULO_CHECK_OK(cg.visit_expr(*statement.value));
  const uint32_t n = statement.targets.size();
  for (uint32_t i = 0; i < n; ++i) {
    if (i + 1 < n) cg.addop_i(Opcode::COPY, 1, cg.loc(statement));
    TULO_CHECK_OK(cg.visit_store_target(*statement.targets[i]));
  }
  return codegen::Ok();
}

// Works in two switches over the same target kind. The first leaves the target's operands on the
// stack with the current value above them, and the second stores the result through those
// operands, so the object, index or slice bounds are evaluated only once.
CompileResult<void> compile_aug_assign(Codegen& cg, const python::AugAssign& statement) {
  const python::Expr& target = *statement.target;
  Location location = cg.loc(target);
  const bool subscript_op = target::subscripts_with_binary_op(cg.target());
  bool slice = false;
  switch (target.kind) {
    case python::NodeKind::Attribute: {
      const auto& attribute = target.as<python::Attribute>();
      TULO_CHECK_OK(cg.visit_expr(*attribute.value));
      cg.addop_i(Opcode::COPY, 1, location);
      cg.addop_name(Opcode::LOAD_ATTR, attribute.attr.text, ex::attribute_location(cg, attribute, location));
      break;
    }
    case python::NodeKind::Subscript: {
      const auto& subscript = target.as<python::Subscript>();
      TULO_CHECK_OK(cg.visit_expr(*subscript.value));
      slice = ex::is_two_element_slice(cg, *subscript.slice);
      if (slice) {
        TULO_CHECK_OK(ex::compile_slice_parts(cg, subscript.slice->as<python::Slice>()));
        // COPY 3 takes the third item from the top each time, so [c, start, stop] grows to [c,
        // start, stop, c, start, stop]. BINARY_SLICE uses up the upper three.
        for (int i = 0; i < 3; ++i) cg.addop_i(Opcode::COPY, 3, location);
        cg.addop(Opcode::BINARY_SLICE, location);
      } else {
        TULO_CHECK_OK(cg.visit_expr(*subscript.slice));
        // Two COPY 2 turn [c, i] into [c, i, c, i]: the upper pair is for the load, the lower for
        // the store.
        cg.addop_i(Opcode::COPY, 2, location);
        cg.addop_i(Opcode::COPY, 2, location);
        if (subscript_op) {
          cg.addop_i(Opcode::BINARY_OP, kSubscriptOperand, location);
        } else {
          cg.addop(Opcode::BINARY_SUBSCR, location);
        }
      }
      break;
    }
    case python::NodeKind::Name:
      TULO_CHECK_OK(cg.nameop(target.as<python::Name>().id, python::ExprContext::Load, location));
      break;
    default:
      return Err(CompileError::internal("invalid target of an augmented assignment"));
  }

  TULO_CHECK_OK(cg.visit_expr(*statement.value));
  cg.addop_i(Opcode::BINARY_OP, ex::binary_op_arg(statement.op, true), cg.loc(statement));

  location = cg.loc(target);
  switch (target.kind) {
    case python::NodeKind::Attribute: {
      const auto& attribute = target.as<python::Attribute>();
      location = ex::attribute_location(cg, attribute, location);
      // Turns [object, result] into [result, object], since STORE_ATTR takes the object from the
      // top.
      cg.addop_i(Opcode::SWAP, 2, location);
      cg.addop_name(Opcode::STORE_ATTR, attribute.attr.text, location);
      break;
    }
    case python::NodeKind::Subscript:
      if (slice) {
        // From [c, start, stop, r] the swaps give [r, start, stop, c], then [r, c, stop, start],
        // then [r, c, start, stop], the order STORE_SLICE expects.
        cg.addop_i(Opcode::SWAP, 4, location);
        cg.addop_i(Opcode::SWAP, 3, location);
        cg.addop_i(Opcode::SWAP, 2, location);
        cg.addop(Opcode::STORE_SLICE, location);
      } else {
        // [c, i, r] becomes [r, i, c], then [r, c, i] for STORE_SUBSCR.
        cg.addop_i(Opcode::SWAP, 3, location);
        cg.addop_i(Opcode::SWAP, 2, location);
        cg.addop(Opcode::STORE_SUBSCR, location);
      }
      break;
    // Only a Name gets here, as the first switch has returned an error for other kinds.
    default:
      return cg.nameop(target.as<python::Name>().id, python::ExprContext::Store, location);
  }
  return codegen::Ok();
}

}  // namespace tulo::compiler::statement
