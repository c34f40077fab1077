// The frame-block stack: the constructs a `return`, `break` or `continue` leaves.
#include "compiler/codegen/codegen.h"

namespace tulo::compiler::codegen {

CompileResult<void> Codegen::push_frame(const Location& location, const FrameBlock& frame, LabelId block,
                                        LabelId exit) {
  // The syntax checks report the limit first.
  if (!unit().push_frame(Frame{frame, block, exit, location})) {
    return Err(CompileError::internal("too many statically nested blocks"));
  }
  return Ok();
}

void Codegen::pop_frame(FrameKind kind, LabelId block) {
  UnwindStack<Frame>& frames = unit().frames;
  TULO_CHECK(!frames.empty() && frames.top().kind() == kind && frames.top().block == block,
             "frame block popped out of order");
  frames.pop();
}

}  // namespace tulo::compiler::codegen
