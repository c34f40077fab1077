// with and async with: one nested region per context manager, the exit called with three
// Nones on the normal path and WITH_EXCEPT_START on the exceptional one.
#include "common/stack_guard.h"
#include "compiler/statement/statement.h"
#include "target/changes.h"

namespace tulo::compiler::statement {

namespace {

// LOAD_SPECIAL operands (3.14+).
constexpr int kSpecialEnter = 0;
constexpr int kSpecialExit = 1;
constexpr int kSpecialAenter = 2;
constexpr int kSpecialAexit = 3;

// After WITH_EXCEPT_START (and its await): re-raise unless the exit returned true.
void with_except_finish(Codegen& cg, LabelId cleanup) {
  const Location none = Location::none();
  const LabelId suppress = cg.new_label();
  const LabelId exit = cg.new_label();
  if (target::emits_to_bool(cg.target())) cg.addop(Opcode::TO_BOOL, none);
  cg.addop_jump(Opcode::POP_JUMP_IF_TRUE, suppress, none);
  cg.addop_i(Opcode::RERAISE, 2, none);
  cg.use_label(suppress);
  cg.addop(Opcode::POP_TOP, none);  // the exception
  cg.addop(Opcode::POP_BLOCK, none);
  cg.addop(Opcode::POP_EXCEPT, none);
  cg.addop(Opcode::POP_TOP, none);
  cg.addop(Opcode::POP_TOP, none);
  if (target::with_keeps_exit_and_self(cg.target())) cg.addop(Opcode::POP_TOP, none);
  cg.addop_jump(forward_jump(cg), exit, none);
  cg.use_label(cleanup);
  pop_except_and_reraise(cg, none);
  cg.use_label(exit);
}

CompileResult<void> compile_with_item(Codegen& cg, const python::With& statement, uint32_t position) {
  check_stack();
  const python::WithItem& item = *statement.items[position];
  const bool async = statement.is_async;
  const LabelId block = cg.new_label();
  const LabelId final = cg.new_label();
  const LabelId exit = cg.new_label();
  const LabelId cleanup = cg.new_label();

  TULO_CHECK_OK(cg.visit_expr(*item.context_expr));
  // The set-up and the exits belong to the item's context expression (early 3.12 releases
  // put them at the whole statement).
  const Location location = cg.loc(*item.context_expr);
  if (target::with_keeps_exit_and_self(cg.target())) {
    cg.addop_i(Opcode::COPY, 1, location);
    cg.addop_i(Opcode::LOAD_SPECIAL, async ? kSpecialAexit : kSpecialExit, location);
    cg.addop_i(Opcode::SWAP, 2, location);
    cg.addop_i(Opcode::SWAP, 3, location);
    cg.addop_i(Opcode::LOAD_SPECIAL, async ? kSpecialAenter : kSpecialEnter, location);
    cg.addop_i(Opcode::CALL, 0, location);
  } else {
    cg.addop(async ? Opcode::BEFORE_ASYNC_WITH : Opcode::BEFORE_WITH, location);
  }
  if (async) TULO_CHECK_OK(emit_await(cg, location, 1));
  cg.addop_jump(Opcode::SETUP_WITH, final, location);

  // SETUP_WITH opens the region the exit handles.
  cg.use_label(block);
  const codegen::FrameKind kind = async ? codegen::FrameKind::AsyncWith : codegen::FrameKind::With;
  TULO_CHECK_OK(cg.push_frame(location, kind, block, final));
  if (item.optional_vars != nullptr) {
    TULO_CHECK_OK(cg.visit_store_target(*item.optional_vars));
  } else {
    cg.addop(Opcode::POP_TOP, location);  // the result of __enter__
  }
  if (position + 1 == statement.items.size()) {
    TULO_CHECK_OK(cg.visit_stmts(statement.body));
  } else {
    TULO_CHECK_OK(compile_with_item(cg, statement, position + 1));
  }
  if (async) {
    cg.pop_frame(kind, block);
    cg.addop(Opcode::POP_BLOCK, location);
  } else {
    cg.addop(Opcode::POP_BLOCK, Location::none());
    cg.pop_frame(kind, block);
  }

  // The normal exit: __exit__(None, None, None).
  TULO_CHECK_OK(call_exit_with_nones(cg, location));
  if (async) TULO_CHECK_OK(emit_await(cg, location, 2));
  cg.addop(Opcode::POP_TOP, location);
  cg.addop_jump(Opcode::JUMP, exit, location);

  // The exceptional exit.
  cg.use_label(final);
  cg.addop_jump(Opcode::SETUP_CLEANUP, cleanup, location);
  cg.addop(Opcode::PUSH_EXC_INFO, location);
  cg.addop(Opcode::WITH_EXCEPT_START, location);
  if (async) TULO_CHECK_OK(emit_await(cg, location, 2));
  with_except_finish(cg, cleanup);

  cg.use_label(exit);
  return codegen::Ok();
}

}  // namespace

CompileResult<void> call_exit_with_nones(Codegen& cg, const Location& location) {
  for (int i = 0; i < 3; ++i) TULO_CHECK_OK(cg.addop_load_none(location));
  cg.addop_i(Opcode::CALL, target::with_keeps_exit_and_self(cg.target()) ? 3 : 2, location);
  return codegen::Ok();
}

CompileResult<void> compile_with(Codegen& cg, const python::With& statement) {
  return compile_with_item(cg, statement, 0);
}

}  // namespace tulo::compiler::statement
