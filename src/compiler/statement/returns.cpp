// return, break and continue: each unwinds the frame blocks it leaves (finally bodies, with
// exits, handlers, loop iterators) before its jump or return.
#include "compiler/statement/statement.h"

namespace tulo::compiler::statement {

CompileResult<void> compile_return(Codegen& cg, const python::Return& statement) {
  Location location = cg.loc(statement);
  const scope::Block& block = cg.symbols();
  if (!block.function_like()) return Err(CompileError::internal("'return' outside function"));
  if (statement.value != nullptr && block.coroutine && block.generator) {
    return Err(CompileError::internal("'return' with value in async generator"));
  }
  const Location statement_location = location;
  // A literal is loaded by its value (made only when the unit lacks it); another constant
  // value is folded here.
  const bool literal = statement.value != nullptr && python::is_literal_kind(statement.value->kind);
  std::optional<ConstantValue> constant;
  if (statement.value != nullptr && !literal) constant = statement_constant(cg, *statement.value);
  // A computed value stays on top of the stack while the frames are unwound; a constant is
  // loaded after them.
  const bool preserve_tos = statement.value != nullptr && !literal && !constant;
  if (preserve_tos) {
    TULO_CHECK_OK(cg.visit_expr(*statement.value));
  } else if (statement.value != nullptr) {
    // An instruction on the value's line.
    location = cg.loc(*statement.value);
    cg.addop(Opcode::NOP, location);
  }
  if (statement.value == nullptr || cg.loc(*statement.value).lineno != statement_location.lineno) {
    location = statement_location;
    cg.addop(Opcode::NOP, location);
  }
  TULO_CHECK_OK(cg.unwind_frame_stack(location, preserve_tos, nullptr));
  if (statement.value == nullptr) {
    TULO_CHECK_OK(cg.addop_load_none(location));
  } else if (literal) {
    TULO_CHECK_OK(cg.addop_load_literal(*statement.value, location));
  } else if (!preserve_tos) {
    TULO_CHECK_OK(cg.addop_load_const(std::move(*constant), location));
  }
  cg.addop(Opcode::RETURN_VALUE, location);
  return codegen::Ok();
}

CompileResult<void> compile_break(Codegen& cg, const python::Break& statement) {
  Location location = cg.loc(statement);
  // An instruction on the statement's line.
  cg.addop(Opcode::NOP, location);
  const codegen::Frame* found = nullptr;
  TULO_CHECK_OK(cg.unwind_frame_stack(location, false, &found));
  if (found == nullptr) return Err(CompileError::internal("'break' outside loop"));
  const codegen::Frame loop = *found;
  TULO_CHECK_OK(cg.unwind_frame(loop, false, location));
  cg.addop_jump(Opcode::JUMP, loop.exit, location);
  return codegen::Ok();
}

CompileResult<void> compile_continue(Codegen& cg, const python::Continue& statement) {
  Location location = cg.loc(statement);
  cg.addop(Opcode::NOP, location);
  const codegen::Frame* found = nullptr;
  TULO_CHECK_OK(cg.unwind_frame_stack(location, false, &found));
  if (found == nullptr) return Err(CompileError::internal("'continue' not properly in loop"));
  cg.addop_jump(Opcode::JUMP, found->block, location);
  return codegen::Ok();
}

}  // namespace tulo::compiler::statement
