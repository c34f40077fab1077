// The frame-block stack: the constructs a `return`, `break` or `continue` leaves.
#include "compiler/codegen/codegen.h"

namespace tulo::compiler::codegen {

namespace {
// CPython's limit on statically nested blocks (the syntax checks report it first): 20 frames
// on 3.12, 21 from 3.13.
size_t max_frames(PythonVersion target) { return index_of(target) >= index_of(PythonVersion::Py313) ? 21 : 20; }
}  // namespace

CompileResult<void> Codegen::push_frame(const Location& location, FrameKind kind, LabelId block, LabelId exit,
                                        const void* datum) {
  if (unit().frames.size() >= max_frames(target())) {
    return Err(CompileError::internal("too many statically nested blocks"));
  }
  unit().frames.push(FrameBlock{kind, block, exit, datum, location});
  return Ok();
}

void Codegen::pop_frame(FrameKind kind, LabelId block) {
  UnwindStack<FrameBlock>& frames = unit().frames;
  TULO_CHECK(!frames.empty() && frames.top().kind == kind && frames.top().block == block,
             "frame block popped out of order");
  frames.pop();
}

}  // namespace tulo::compiler::codegen
