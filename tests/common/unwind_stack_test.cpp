// The unwinding discipline shared by scope analysis and the code generator.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "common/unwind_stack.h"

namespace tulo {
namespace {

// 'L' a loop, 'F' a `try` with a `finally` body, 'W' a `with` block, 'H' a handler.
struct Frame {
  char kind;
  int id;
};

// An exit action may open nested units while a stack unwinds: a stack that could move (in a
// growing container of units) would go on unwinding in freed memory.
static_assert(!std::is_copy_constructible_v<UnwindStack<Frame>> && !std::is_move_constructible_v<UnwindStack<Frame>>);
static_assert(!std::is_copy_assignable_v<UnwindStack<Frame>> && !std::is_move_assignable_v<UnwindStack<Frame>>);

// Stacks never move: each test fills its own.
void fill(UnwindStack<Frame>& stack, const std::string& kinds) {
  for (size_t i = 0; i < kinds.size(); ++i) stack.push(Frame{kinds[i], static_cast<int>(i)});
}

std::string kinds_of(const UnwindStack<Frame>& stack) {
  std::string out;
  for (const Frame& frame : stack) out += frame.kind;
  return out;
}

TEST(UnwindStack, LeavesInnermostFirstUpToTheTargetAndRestoresTheStack) {
  struct Case {
    const char* frames;  // outermost first
    bool to_loop;
    std::vector<int> left;  // ids, in the order their exit actions ran
    int stop;               // id of the frame returned, -1: none
  };
  const Case cases[] = {
      {"", false, {}, -1},
      {"", true, {}, -1},
      {"LFW", false, {2, 1, 0}, -1},  // `return`: everything, loops included
      {"LFW", true, {2, 1}, 0},       // `break`: up to the innermost loop
      {"FLL", true, {}, 2},           // directly in a loop: nothing to leave
      {"LFL", true, {}, 2},
      {"FWH", true, {2, 1, 0}, -1},   // no loop at all
  };
  for (const Case& c : cases) {
    UnwindStack<Frame> stack;
    fill(stack, c.frames);
    std::vector<int> left;
    const Frame* stop = stack.unwind([&](const Frame& frame) { return c.to_loop && frame.kind == 'L'; },
                                     [&](const Frame& frame) { left.push_back(frame.id); });
    EXPECT_EQ(left, c.left) << c.frames << " to_loop=" << c.to_loop;
    EXPECT_EQ(stop == nullptr ? -1 : stop->id, c.stop) << c.frames;
    EXPECT_EQ(kinds_of(stack), c.frames);
    if (stop != nullptr) {
      EXPECT_EQ(stop, &*(stack.begin() + c.stop));  // the frame on the stack itself
    }
  }
}

// A frame's exit action runs with that frame and the ones inside it off the stack: a
// `finally` body compiled there pushes its own frames on the outer ones, and a `return` in
// it unwinds only those outer frames.
TEST(UnwindStack, ExitActionsSeeOnlyTheOuterFramesAndMayUnwindAgain) {
  UnwindStack<Frame> stack;
  fill(stack, "LFW");
  std::vector<std::string> seen;
  std::vector<int> nested_left;
  stack.unwind([](const Frame&) { return false; },
               [&](const Frame& frame) {
                 seen.push_back(kinds_of(stack));
                 if (frame.kind != 'F') return;
                 stack.push(Frame{'W', 10});  // a `with` inside the `finally` body
                 stack.unwind([](const Frame&) { return false; },
                              [&](const Frame& inner) { nested_left.push_back(inner.id); });
                 EXPECT_EQ(kinds_of(stack), "LW");
                 stack.pop();
               });
  EXPECT_EQ(seen, (std::vector<std::string>{"LF", "L", ""}));
  EXPECT_EQ(nested_left, (std::vector<int>{10, 0}));
  EXPECT_EQ(kinds_of(stack), "LFW");
}

TEST(UnwindStack, AFailedExitActionStopsTheUnwindingAndRestoresTheStack) {
  UnwindStack<Frame> stack;
  fill(stack, "LHFW");
  std::vector<int> left;
  const Frame* stop = stack.unwind([](const Frame&) { return false; },
                                   [&](const Frame& frame) {
                                     left.push_back(frame.id);
                                     return frame.kind != 'F';  // the `finally` body fails
                                   });
  EXPECT_EQ(stop, nullptr);
  EXPECT_EQ(left, (std::vector<int>{3, 2}));
  EXPECT_EQ(kinds_of(stack), "LHFW");
}

}  // namespace
}  // namespace tulo
