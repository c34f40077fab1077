// The stack of constructs that a `return`, `break` or `continue` leaves on its way out of a
// code unit (loops, `try` bodies, handlers, `with` blocks, ...), innermost last, with the
// discipline of leaving them that every walk following CPython's compiler through a unit
// shares:
//   - frames are left innermost first, each with its exit action (a `finally` body, a
//     handler's clean-up, a `with` exit), until the frame the statement is aimed at (the
//     innermost loop for `break` and `continue`) or the bottom of the stack;
//   - a frame is off the stack while its exit action runs, so a `finally` body compiled there
//     sees only the frames around the statement (and a `return` inside it unwinds those);
//   - afterwards every frame left is back on the stack, as it was.
// An exit action may open and close nested units, each with a stack of its own, while the
// outer stack is in the middle of unwinding: a stack therefore never moves (it can be neither
// copied nor moved), and whatever holds one keeps it at a stable address (the code generator
// and the validation walk keep their units on a UnitStack, common/unit_stack.h; the code-unit
// layout behind pointers).
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <vector>

namespace tulo {

template <typename Frame>
class UnwindStack {
 public:
  UnwindStack() = default;
  UnwindStack(const UnwindStack&) = delete;
  UnwindStack& operator=(const UnwindStack&) = delete;

  void push(const Frame& frame) { frames_.push_back(frame); }
  void pop() { frames_.pop_back(); }
  const Frame& top() const { return frames_.back(); }
  bool empty() const { return frames_.empty(); }
  // Drops every frame (the buffers are kept).
  void clear() {
    frames_.clear();
    left_.clear();
  }
  size_t size() const { return frames_.size(); }
  // Outermost first.
  auto begin() const { return frames_.begin(); }
  auto end() const { return frames_.end(); }

  // Leaves frames innermost first until `stops_at(frame)` holds for one, which stays on the
  // stack and is returned (valid until the stack next changes); null when every frame was
  // left. `leave(frame)` runs a frame's exit action while the frame is off the stack; it may
  // push and pop frames in balance and unwind again. When it returns a bool, false abandons
  // the unwinding (an error the caller keeps): the frames left so far are put back and null is
  // returned.
  template <typename StopsAt, typename Leave>
  const Frame* unwind(StopsAt&& stops_at, Leave&& leave) {
    // Frames left by this call are kept above `mark` in `left_` (a nested unwinding inside an
    // exit action keeps its own above that and restores them before it returns).
    const size_t mark = left_.size();
    std::optional<size_t> stop;
    while (!frames_.empty()) {
      if (stops_at(frames_.back())) {
        stop = frames_.size() - 1;
        break;
      }
      const Frame frame = frames_.back();
      frames_.pop_back();
      left_.push_back(frame);
      if constexpr (std::is_same_v<std::invoke_result_t<Leave&, const Frame&>, bool>) {
        if (!leave(frame)) break;
      } else {
        leave(frame);
      }
    }
    while (left_.size() > mark) {
      frames_.push_back(left_.back());
      left_.pop_back();
    }
    return stop ? &frames_[*stop] : nullptr;
  }

 private:
  std::vector<Frame> frames_;
  std::vector<Frame> left_;
};

}  // namespace tulo
