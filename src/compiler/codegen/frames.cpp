// The frame-block stack: the constructs a `return`, `break` or `continue` leaves.
#include "compiler/codegen/codegen.h"

namespace tulo::compiler::codegen {

namespace {
// CPython's limit on statically nested blocks, which the syntax checks report first (3.12.1
// stopped at 20; 3.12.7 and later releases take 21, as 3.13 does).
constexpr size_t kMaxFrames = 21;
}  // namespace

CompileResult<void> Codegen::push_frame(const Location& location, FrameKind kind, LabelId block, LabelId exit,
                                        const void* datum) {
  if (unit().frames.size() >= kMaxFrames) {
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
