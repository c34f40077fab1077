// Conditionals and loops: if/elif/else, while/else, for/else and async for/else.
#include "common/stack_guard.h"
#include "compiler/expression/expression.h"
#include "compiler/statement/statement.h"
#include "target/changes.h"

namespace tulo::compiler::statement {

namespace {

// One `if` of a chain: the statement itself (clause index 0) or the `elif` at `index - 1`,
// which CPython sees as an `if` statement nested in the previous one's `else` part, located
// from its keyword to the end of the whole chain.
CompileResult<void> compile_if_from(Codegen& cg, const python::If& statement, uint32_t index) {
  check_stack();
  const python::Expr* test = statement.test;
  python::StmtList body = statement.body;
  // An `elif` looks up only its own location: the whole statement's would send the line hint
  // back to the `if`, away from the lines met next.
  python::TextRange range = statement.range;
  if (index > 0) {
    const python::ElifElseClause& clause = *statement.clauses[index - 1];
    test = clause.test;
    body = clause.body;
    range.start = clause.range.start;
  }
  const Location location = cg.loc_of_range(range);
  // What follows this `if`: the next `elif` (as a nested `if`) or the `else` body.
  const bool has_else = index < statement.clauses.size();

  const LabelId end = cg.new_label();
  const LabelId next = has_else ? cg.new_label() : end;
  TULO_CHECK_OK(cg.jump_if(location, *test, next, false));
  TULO_CHECK_OK(cg.visit_stmts(body));
  if (has_else) {
    cg.addop_jump(forward_jump(cg), end, Location::none());
    cg.use_label(next);
    const python::ElifElseClause& clause = *statement.clauses[index];
    if (clause.test != nullptr) {
      TULO_CHECK_OK(compile_if_from(cg, statement, index + 1));
    } else {
      TULO_CHECK_OK(cg.visit_stmts(clause.body));
    }
  }
  cg.use_label(end);
  return codegen::Ok();
}

CompileResult<void> compile_async_for(Codegen& cg, const python::For& statement) {
  Location location = cg.loc(statement);
  const LabelId start = cg.new_label();
  const LabelId except = cg.new_label();
  const LabelId end = cg.new_label();
  const LabelId send = cg.new_label();

  TULO_CHECK_OK(cg.visit_expr(*statement.iter));
  cg.addop(Opcode::GET_AITER, cg.loc(*statement.iter));

  cg.use_label(start);
  TULO_CHECK_OK(cg.push_frame(location, codegen::FrameBlock::for_loop(statement), start, end));
  // SETUP_FINALLY guards the __anext__ call.
  cg.addop_jump(Opcode::SETUP_FINALLY, except, location);
  cg.addop(Opcode::GET_ANEXT, location);
  if (target::send_pushes_null(cg.target())) cg.addop(Opcode::PUSH_NULL, location);
  TULO_CHECK_OK(cg.addop_load_none(location));
  cg.use_label(send);
  codegen::expressions::add_yield_from(cg, location, true);
  cg.addop(Opcode::POP_BLOCK, location);
  if (target::emits_not_taken(cg.target())) cg.addop(Opcode::NOT_TAKEN, location);

  TULO_CHECK_OK(cg.visit_store_target(*statement.target));
  TULO_CHECK_OK(cg.visit_stmts(statement.body));
  cg.addop_jump(Opcode::JUMP, start, Location::none());
  cg.pop_frame(codegen::FrameKind::ForLoop, start);

  // The exception of __anext__: END_ASYNC_FOR belongs to the `for` line, through its iterable.
  cg.use_label(except);
  location = cg.loc(*statement.iter);
  if (target::end_async_for_names_its_send(cg.target())) {
    cg.addop_jump(Opcode::END_ASYNC_FOR, send, location);
  } else {
    cg.addop(Opcode::END_ASYNC_FOR, location);
  }
  TULO_CHECK_OK(cg.visit_stmts(statement.orelse));
  cg.use_label(end);
  return codegen::Ok();
}

}  // namespace

CompileResult<void> compile_if(Codegen& cg, const python::If& statement) { return compile_if_from(cg, statement, 0); }

CompileResult<void> compile_while(Codegen& cg, const python::While& statement) {
  const Location location = cg.loc(statement);
  const LabelId loop = cg.new_label();
  const LabelId body = cg.new_label();
  const LabelId end = cg.new_label();
  const LabelId anchor = cg.new_label();

  cg.use_label(loop);
  TULO_CHECK_OK(cg.push_frame(location, codegen::FrameKind::WhileLoop, loop, end));
  TULO_CHECK_OK(cg.jump_if(location, *statement.test, anchor, false));
  cg.use_label(body);
  TULO_CHECK_OK(cg.visit_stmts(statement.body));
  if (target::while_loops_jump_back_to_test(cg.target())) {
    cg.addop_jump(Opcode::JUMP, loop, Location::none());
  } else {
    // 3.12 and 3.13 test again at the bottom of the loop.
    TULO_CHECK_OK(cg.jump_if(location, *statement.test, body, true));
  }
  cg.pop_frame(codegen::FrameKind::WhileLoop, loop);

  cg.use_label(anchor);
  TULO_CHECK_OK(cg.visit_stmts(statement.orelse));
  cg.use_label(end);
  return codegen::Ok();
}

CompileResult<void> compile_for(Codegen& cg, const python::For& statement) {
  if (statement.is_async) return compile_async_for(cg, statement);
  Location location = cg.loc(statement);
  const LabelId start = cg.new_label();
  const LabelId body = cg.new_label();
  const LabelId cleanup = cg.new_label();
  const LabelId end = cg.new_label();

  TULO_CHECK_OK(cg.push_frame(location, codegen::FrameBlock::for_loop(statement), start, end));
  // 3.12 and 3.13 load a list display iterated over as a tuple.
  TULO_CHECK_OK(codegen::expressions::visit_iterable(cg, *statement.iter));
  // The loop's own instructions belong to the iterable (3.12 releases before 3.12.4 or so
  // placed them at the whole statement; the later ones, as 3.13, here).
  location = cg.loc(*statement.iter);
  if (target::get_iter_takes_oparg(cg.target())) {
    cg.addop_i(Opcode::GET_ITER, 0, location);
  } else {
    cg.addop(Opcode::GET_ITER, location);
  }

  cg.use_label(start);
  cg.addop_jump(Opcode::FOR_ITER, cleanup, location);
  // A line event for the target of a `for` written over several lines.
  cg.addop(Opcode::NOP, cg.loc(*statement.target));
  cg.use_label(body);
  TULO_CHECK_OK(cg.visit_store_target(*statement.target));
  TULO_CHECK_OK(cg.visit_stmts(statement.body));
  cg.addop_jump(Opcode::JUMP, start, Location::none());

  cg.use_label(cleanup);
  cg.addop(Opcode::END_FOR, Location::none());
  if (target::pops_iterator_with_pop_iter(cg.target())) {
    cg.addop(Opcode::POP_ITER, Location::none());
  } else if (target::pops_after_end_for(cg.target())) {
    cg.addop(Opcode::POP_TOP, Location::none());
  }
  cg.pop_frame(codegen::FrameKind::ForLoop, start);

  TULO_CHECK_OK(cg.visit_stmts(statement.orelse));
  cg.use_label(end);
  return codegen::Ok();
}

}  // namespace tulo::compiler::statement
