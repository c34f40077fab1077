// Suspension points: `yield`, `yield from` and `await`, and the SEND loop the last two share
// with `async for` and `async with`.
#include "compiler/expression/expression.h"
#include "target/changes.h"

namespace tulo::compiler::codegen::expressions {

void add_yield(Codegen& c, const Location& location) {
  const scope::Block& block = c.symbols();
  if (block.generator && block.coroutine) c.addop_i(Opcode::CALL_INTRINSIC_1, 4, location);  // ASYNC_GEN_WRAP
  c.addop_i(Opcode::YIELD_VALUE, 0, location);
  c.addop_i(Opcode::RESUME, 1, location);
}

LabelId add_yield_from(Codegen& c, const Location& location, bool await) {
  const LabelId send = c.new_label();
  const LabelId fail = c.new_label();
  const LabelId exit = c.new_label();
  c.use_label(send);
  c.addop_jump(Opcode::SEND, exit, location);
  // A virtual try/except for the StopIteration a close() or throw() raises at the yield.
  c.addop_jump(Opcode::SETUP_FINALLY, fail, location);
  // From 3.13 the operand tells a delegating yield from a plain one (3.12's flow graph sets it).
  c.addop_i(Opcode::YIELD_VALUE, target::yield_value_tells_delegation(c.target()) ? 1 : 0, location);
  c.addop(Opcode::POP_BLOCK, Location::none());
  c.addop_i(Opcode::RESUME, await ? 3 : 2, location);
  c.addop_jump(Opcode::JUMP_NO_INTERRUPT, send, location);
  c.use_label(fail);
  c.addop(Opcode::CLEANUP_THROW, location);
  c.use_label(exit);
  c.addop(Opcode::END_SEND, location);
  return send;
}

CompileResult<void> compile_yield(Codegen& c, const python::Yield& e) {
  const Location location = c.loc(e);
  if (e.value != nullptr) {
    TULO_CHECK_OK(c.visit_expr(*e.value));
  } else {
    TULO_CHECK_OK(c.addop_load_none(location));
  }
  add_yield(c, location);
  return Ok();
}

CompileResult<void> compile_yield_from(Codegen& c, const python::YieldFrom& e) {
  const Location location = c.loc(e);
  TULO_CHECK_OK(c.visit_expr(*e.value));
  if (target::get_iter_takes_oparg(c.target())) {
    c.addop_i(Opcode::GET_ITER, 1, location);
  } else {
    c.addop(Opcode::GET_YIELD_FROM_ITER, location);
  }
  TULO_CHECK_OK(c.addop_load_none(location));
  add_yield_from(c, location, false);
  return Ok();
}

CompileResult<void> compile_await(Codegen& c, const python::Await& e) {
  const Location location = c.loc(e);
  TULO_CHECK_OK(c.visit_expr(*e.value));
  c.addop_i(Opcode::GET_AWAITABLE, 0, location);
  if (target::send_pushes_null(c.target())) c.addop(Opcode::PUSH_NULL, location);
  TULO_CHECK_OK(c.addop_load_none(location));
  add_yield_from(c, location, true);
  return Ok();
}

}  // namespace tulo::compiler::codegen::expressions
