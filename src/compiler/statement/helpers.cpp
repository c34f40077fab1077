// Pieces that several statement compilers share: the constant test of return values and
// expression statements, the awaiting loop, and the cleanup-handler ending.
#include "compiler/expression/expression.h"
#include "compiler/statement/statement.h"
#include "target/changes.h"

namespace tulo::compiler::statement {

std::optional<ConstantValue> statement_constant(Codegen& cg, const python::Expr& expression) {
  // An f-string stays a joined string in CPython's tree even when it has no fields.
  if (expression.is<python::FString>()) return std::nullopt;
  // Most values (calls, names) are of a kind that never folds: no call for them.
  if (!codegen::expressions::may_fold(cg, expression)) return std::nullopt;
  return codegen::expressions::folded_constant(cg, expression);
}

CompileResult<void> emit_await(Codegen& cg, const Location& location, int where) {
  cg.addop_i(Opcode::GET_AWAITABLE, where, location);
  if (target::send_pushes_null(cg.target())) cg.addop(Opcode::PUSH_NULL, location);
  TULO_CHECK_OK(cg.addop_load_none(location));
  codegen::expressions::add_yield_from(cg, location, true);
  return codegen::Ok();
}

void pop_except_and_reraise(Codegen& cg, const Location& location) {
  cg.addop_i(Opcode::COPY, 3, location);
  cg.addop(Opcode::POP_EXCEPT, location);
  cg.addop_i(Opcode::RERAISE, 1, location);
}

Opcode forward_jump(const Codegen& cg) {
  return target::jumps_forward_without_interrupt(cg.target()) ? Opcode::JUMP_NO_INTERRUPT : Opcode::JUMP;
}

}  // namespace tulo::compiler::statement
