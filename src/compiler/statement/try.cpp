// try statements: try/except/else, try/finally (the finally body compiled once for the normal
// path and once as the handler of the exceptional one) and try/except*.
#include "compiler/statement/statement.h"

namespace tulo::compiler::statement {

namespace {

using codegen::FrameBlock;
using codegen::FrameKind;

constexpr int kIntrinsicPrepReraiseStar = 1;  // CALL_INTRINSIC_2

// `name = None; del name`, when a handler that bound the exception ends.
CompileResult<void> clear_handler_name(Codegen& cg, const python::Identifier& name, const Location& location) {
  TULO_CHECK_OK(cg.addop_load_none(location));
  TULO_CHECK_OK(cg.nameop(name.text, python::ExprContext::Store, location));
  TULO_CHECK_OK(cg.nameop(name.text, python::ExprContext::Del, location));
  return codegen::Ok();
}

CompileResult<void> compile_try_except(Codegen& cg, const python::Try& statement) {
  const Location location = cg.loc(statement);
  const Location none = Location::none();
  const LabelId body = cg.new_label();
  LabelId except = cg.new_label();
  const LabelId end = cg.new_label();
  const LabelId cleanup = cg.new_label();

  cg.addop_jump(Opcode::SETUP_FINALLY, except, location);
  cg.use_label(body);
  TULO_CHECK_OK(cg.push_frame(location, FrameKind::TryExcept, body, LabelId{}));
  TULO_CHECK_OK(cg.visit_stmts(statement.body));
  cg.pop_frame(FrameKind::TryExcept, body);
  cg.addop(Opcode::POP_BLOCK, none);
  TULO_CHECK_OK(cg.visit_stmts(statement.orelse));
  cg.addop_jump(forward_jump(cg), end, none);

  cg.use_label(except);
  cg.addop_jump(Opcode::SETUP_CLEANUP, cleanup, none);
  cg.addop(Opcode::PUSH_EXC_INFO, none);
  // The runtime pushes a block here.
  TULO_CHECK_OK(cg.push_frame(location, FrameKind::ExceptionHandler, LabelId{}, LabelId{}));
  const uint32_t n = statement.handlers.size();
  for (uint32_t i = 0; i < n; ++i) {
    const python::ExceptHandler& handler = *statement.handlers[i];
    const Location handler_location = cg.loc(handler);
    if (handler.type == nullptr && i + 1 < n) {
      return Err(CompileError::internal("default 'except:' must be last"));
    }
    except = cg.new_label();
    if (handler.type != nullptr) {
      TULO_CHECK_OK(cg.visit_expr(*handler.type));
      cg.addop(Opcode::CHECK_EXC_MATCH, handler_location);
      cg.addop_jump(Opcode::POP_JUMP_IF_FALSE, except, handler_location);
    }
    if (handler.name.present()) {
      const LabelId cleanup_end = cg.new_label();
      const LabelId cleanup_body = cg.new_label();
      TULO_CHECK_OK(cg.nameop(handler.name.text, python::ExprContext::Store, handler_location));
      // The body runs in a try/finally that unbinds the name:
      //   try: body  finally: name = None; del name
      cg.addop_jump(Opcode::SETUP_CLEANUP, cleanup_end, handler_location);
      cg.use_label(cleanup_body);
      const FrameBlock frame = FrameBlock::handler_cleanup(&handler.name);
      TULO_CHECK_OK(cg.push_frame(handler_location, frame, cleanup_body, LabelId{}));
      TULO_CHECK_OK(cg.visit_stmts(handler.body));
      cg.pop_frame(FrameKind::HandlerCleanup, cleanup_body);
      cg.addop(Opcode::POP_BLOCK, none);
      cg.addop(Opcode::POP_BLOCK, none);
      cg.addop(Opcode::POP_EXCEPT, none);
      TULO_CHECK_OK(clear_handler_name(cg, handler.name, none));
      cg.addop_jump(forward_jump(cg), end, none);

      cg.use_label(cleanup_end);
      TULO_CHECK_OK(clear_handler_name(cg, handler.name, none));
      cg.addop_i(Opcode::RERAISE, 1, none);
    } else {
      const LabelId cleanup_body = cg.new_label();
      cg.addop(Opcode::POP_TOP, handler_location);  // the exception
      cg.use_label(cleanup_body);
      TULO_CHECK_OK(cg.push_frame(handler_location, FrameBlock::handler_cleanup(nullptr), cleanup_body, LabelId{}));
      TULO_CHECK_OK(cg.visit_stmts(handler.body));
      cg.pop_frame(FrameKind::HandlerCleanup, cleanup_body);
      cg.addop(Opcode::POP_BLOCK, none);
      cg.addop(Opcode::POP_EXCEPT, none);
      cg.addop_jump(forward_jump(cg), end, none);
    }
    cg.use_label(except);
  }
  cg.pop_frame(FrameKind::ExceptionHandler, LabelId{});
  // No handler matched.
  cg.addop_i(Opcode::RERAISE, 0, none);

  cg.use_label(cleanup);
  pop_except_and_reraise(cg, none);
  cg.use_label(end);
  return codegen::Ok();
}

CompileResult<void> compile_try_star_except(Codegen& cg, const python::Try& statement) {
  const Location location = cg.loc(statement);
  const Location none = Location::none();
  const LabelId body = cg.new_label();
  LabelId except = cg.new_label();
  const LabelId orelse = cg.new_label();
  const LabelId end = cg.new_label();
  const LabelId cleanup = cg.new_label();
  const LabelId reraise_star = cg.new_label();

  cg.addop_jump(Opcode::SETUP_FINALLY, except, location);
  cg.use_label(body);
  TULO_CHECK_OK(cg.push_frame(location, FrameKind::TryExcept, body, LabelId{}));
  TULO_CHECK_OK(cg.visit_stmts(statement.body));
  cg.pop_frame(FrameKind::TryExcept, body);
  cg.addop(Opcode::POP_BLOCK, none);
  cg.addop_jump(forward_jump(cg), orelse, none);

  cg.use_label(except);
  cg.addop_jump(Opcode::SETUP_CLEANUP, cleanup, none);
  cg.addop(Opcode::PUSH_EXC_INFO, none);
  TULO_CHECK_OK(cg.push_frame(location, FrameKind::ExceptionGroupHandler, LabelId{}, LabelId{}));
  const uint32_t n = statement.handlers.size();
  for (uint32_t i = 0; i < n; ++i) {
    const python::ExceptHandler& handler = *statement.handlers[i];
    const Location handler_location = cg.loc(handler);
    except = cg.new_label();
    const LabelId except_with_error = cg.new_label();
    const LabelId no_match = cg.new_label();
    if (i == 0) {
      // [orig] -> [orig, [], exc]: the list collects what the handlers raise or re-raise.
      cg.addop_i(Opcode::BUILD_LIST, 0, handler_location);
      cg.addop_i(Opcode::COPY, 2, handler_location);
    }
    if (handler.type != nullptr) {
      TULO_CHECK_OK(cg.visit_expr(*handler.type));
      cg.addop(Opcode::CHECK_EG_MATCH, handler_location);
      cg.addop_i(Opcode::COPY, 1, handler_location);
      cg.addop_jump(Opcode::POP_JUMP_IF_NONE, no_match, handler_location);
    }
    const LabelId cleanup_end = cg.new_label();
    const LabelId cleanup_body = cg.new_label();
    if (handler.name.present()) {
      TULO_CHECK_OK(cg.nameop(handler.name.text, python::ExprContext::Store, handler_location));
    } else {
      cg.addop(Opcode::POP_TOP, handler_location);  // the match
    }
    cg.addop_jump(Opcode::SETUP_CLEANUP, cleanup_end, handler_location);
    cg.use_label(cleanup_body);
    const python::Identifier* name = handler.name.present() ? &handler.name : nullptr;
    TULO_CHECK_OK(cg.push_frame(handler_location, FrameBlock::handler_cleanup(name), cleanup_body, LabelId{}));
    TULO_CHECK_OK(cg.visit_stmts(handler.body));
    cg.pop_frame(FrameKind::HandlerCleanup, cleanup_body);
    cg.addop(Opcode::POP_BLOCK, none);
    if (handler.name.present()) TULO_CHECK_OK(clear_handler_name(cg, handler.name, none));
    cg.addop_jump(forward_jump(cg), except, none);

    cg.use_label(cleanup_end);
    if (handler.name.present()) TULO_CHECK_OK(clear_handler_name(cg, handler.name, none));
    // What the handler raised joins the list.
    cg.addop_i(Opcode::LIST_APPEND, 3, none);
    cg.addop(Opcode::POP_TOP, none);  // lasti
    cg.addop_jump(forward_jump(cg), except_with_error, none);

    cg.use_label(except);
    cg.addop(Opcode::NOP, none);  // holds a propagated location
    cg.addop_jump(forward_jump(cg), except_with_error, none);

    cg.use_label(no_match);
    cg.addop(Opcode::POP_TOP, handler_location);  // the match (None)

    cg.use_label(except_with_error);
    if (i + 1 == n) {
      // The unhandled rest of the group joins the list too.
      cg.addop_i(Opcode::LIST_APPEND, 1, none);
      cg.addop_jump(forward_jump(cg), reraise_star, none);
    }
  }
  cg.pop_frame(FrameKind::ExceptionGroupHandler, LabelId{});
  const LabelId reraise = cg.new_label();

  cg.use_label(reraise_star);
  cg.addop_i(Opcode::CALL_INTRINSIC_2, kIntrinsicPrepReraiseStar, none);
  cg.addop_i(Opcode::COPY, 1, none);
  cg.addop_jump(Opcode::POP_JUMP_IF_NOT_NONE, reraise, none);
  // Nothing to re-raise.
  cg.addop(Opcode::POP_TOP, none);
  cg.addop(Opcode::POP_BLOCK, none);
  cg.addop(Opcode::POP_EXCEPT, none);
  cg.addop_jump(forward_jump(cg), end, none);

  cg.use_label(reraise);
  cg.addop(Opcode::POP_BLOCK, none);
  cg.addop_i(Opcode::SWAP, 2, none);
  cg.addop(Opcode::POP_EXCEPT, none);
  cg.addop_i(Opcode::RERAISE, 0, none);

  cg.use_label(cleanup);
  pop_except_and_reraise(cg, none);

  cg.use_label(orelse);
  TULO_CHECK_OK(cg.visit_stmts(statement.orelse));
  cg.use_label(end);
  return codegen::Ok();
}

CompileResult<void> compile_try_finally(Codegen& cg, const python::Try& statement) {
  const Location location = cg.loc(statement);
  const Location none = Location::none();
  const LabelId body = cg.new_label();
  const LabelId end = cg.new_label();
  const LabelId exit = cg.new_label();
  const LabelId cleanup = cg.new_label();

  // The try body, with its handlers when it has any.
  cg.addop_jump(Opcode::SETUP_FINALLY, end, location);
  cg.use_label(body);
  TULO_CHECK_OK(cg.push_frame(location, FrameBlock::finally_try(statement.finalbody), body, end));
  if (!statement.handlers.empty()) {
    TULO_CHECK_OK(statement.is_star ? compile_try_star_except(cg, statement) : compile_try_except(cg, statement));
  } else {
    TULO_CHECK_OK(cg.visit_stmts(statement.body));
  }
  cg.addop(Opcode::POP_BLOCK, none);
  cg.pop_frame(FrameKind::FinallyTry, body);
  // The finally body on the normal path.
  TULO_CHECK_OK(cg.visit_finally_copy(statement.finalbody));
  cg.addop_jump(forward_jump(cg), exit, none);

  // The finally body as the handler of the exceptional path.
  cg.use_label(end);
  cg.addop_jump(Opcode::SETUP_CLEANUP, cleanup, none);
  cg.addop(Opcode::PUSH_EXC_INFO, none);
  TULO_CHECK_OK(cg.push_frame(none, FrameKind::FinallyEnd, end, LabelId{}));
  TULO_CHECK_OK(cg.visit_finally_copy(statement.finalbody));
  cg.pop_frame(FrameKind::FinallyEnd, end);
  cg.addop_i(Opcode::RERAISE, 0, none);

  cg.use_label(cleanup);
  pop_except_and_reraise(cg, none);
  cg.use_label(exit);
  return codegen::Ok();
}

}  // namespace

CompileResult<void> compile_try(Codegen& cg, const python::Try& statement) {
  if (!statement.finalbody.empty()) return compile_try_finally(cg, statement);
  return statement.is_star ? compile_try_star_except(cg, statement) : compile_try_except(cg, statement);
}

}  // namespace tulo::compiler::statement
