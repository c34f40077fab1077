// Unwinding the frame blocks that a return, break or continue leaves (CPython's
// unwind_fblock and unwind_fblock_stack): popping loop iterators, closing handler regions,
// compiling `finally` bodies again at the exit and calling with-statement exits.
#include "compiler/statement/statement.h"
#include "target/changes.h"

namespace tulo::compiler::codegen {

namespace st = ::tulo::compiler::statement;

CompileResult<void> Codegen::unwind_frame(const Frame& frame, bool preserve_tos, Location& location) {
  switch (frame.kind()) {
    case FrameKind::WhileLoop:
    case FrameKind::ExceptionHandler:
    case FrameKind::ExceptionGroupHandler:
    case FrameKind::AsyncComprehensionGenerator:
    case FrameKind::StopIteration:
      return Ok();

    case FrameKind::ForLoop: {
      // The iterator goes, from under a returned value; 3.15 keeps a second slot beside a
      // synchronous loop's iterator. (Comprehension loops push no frame.)
      if (target::comprehension_loop_depth_two(target()) && !frame.loop().is_async) {
        if (preserve_tos) addop_i(Opcode::SWAP, 3, location);
        addop(Opcode::POP_TOP, location);
        addop(Opcode::POP_TOP, location);
      } else {
        if (preserve_tos) addop_i(Opcode::SWAP, 2, location);
        addop(Opcode::POP_TOP, location);
      }
      return Ok();
    }

    case FrameKind::TryExcept:
      addop(Opcode::POP_BLOCK, location);
      return Ok();

    case FrameKind::FinallyTry: {
      // This POP_BLOCK takes the line of the statement that unwinds.
      addop(Opcode::POP_BLOCK, location);
      if (preserve_tos) TULO_CHECK_OK(push_frame(location, FrameKind::PopValue, LabelId{}, LabelId{}));
      TULO_CHECK_OK(visit_finally_copy(frame.finally_body()));
      if (preserve_tos) pop_frame(FrameKind::PopValue, LabelId{});
      // What follows seems to run after the finally body: it has no location of its own.
      location = Location::none();
      return Ok();
    }

    case FrameKind::FinallyEnd:
      if (preserve_tos) addop_i(Opcode::SWAP, 2, location);
      addop(Opcode::POP_TOP, location);  // the exception
      if (preserve_tos) addop_i(Opcode::SWAP, 2, location);
      addop(Opcode::POP_BLOCK, location);
      addop(Opcode::POP_EXCEPT, location);
      return Ok();

    case FrameKind::With:
    case FrameKind::AsyncWith: {
      location = frame.location;
      addop(Opcode::POP_BLOCK, location);
      if (preserve_tos) {
        if (target::with_keeps_exit_and_self(target())) {
          // Under the exit method and its self.
          addop_i(Opcode::SWAP, 3, location);
          addop_i(Opcode::SWAP, 2, location);
        } else {
          addop_i(Opcode::SWAP, 2, location);
        }
      }
      TULO_CHECK_OK(st::call_exit_with_nones(*this, location));
      if (frame.kind() == FrameKind::AsyncWith) TULO_CHECK_OK(st::emit_await(*this, location, 2));
      addop(Opcode::POP_TOP, location);
      location = Location::none();
      return Ok();
    }

    case FrameKind::HandlerCleanup: {
      const python::Identifier* name = frame.handler_name();
      if (name != nullptr) addop(Opcode::POP_BLOCK, location);
      if (preserve_tos) addop_i(Opcode::SWAP, 2, location);
      addop(Opcode::POP_BLOCK, location);
      addop(Opcode::POP_EXCEPT, location);
      if (name != nullptr) {
        TULO_CHECK_OK(addop_load_none(location));
        TULO_CHECK_OK(nameop(name->text, python::ExprContext::Store, location));
        TULO_CHECK_OK(nameop(name->text, python::ExprContext::Del, location));
      }
      return Ok();
    }

    case FrameKind::PopValue:
      if (preserve_tos) addop_i(Opcode::SWAP, 2, location);
      addop(Opcode::POP_TOP, location);
      return Ok();
  }
  return Err(CompileError::internal("unknown frame block"));
}

CompileResult<void> Codegen::unwind_frame_stack(Location& location, bool preserve_tos, const Frame** loop) {
  CompileResult<void> status = Ok();
  const Frame* stop = unit().unwind_jump(loop != nullptr, [&](const Frame& frame) {
    status = unwind_frame(frame, preserve_tos, location);
    return status.ok();
  });
  TULO_CHECK_OK(std::move(status));
  // The syntax checks refuse such a statement first.
  if (stop != nullptr && stop->kind() == FrameKind::ExceptionGroupHandler) {
    return Err(CompileError::internal("'break', 'continue' and 'return' cannot appear in an except* block"));
  }
  if (loop != nullptr) *loop = stop;
  return Ok();
}

}  // namespace tulo::compiler::codegen
