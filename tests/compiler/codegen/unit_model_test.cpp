// The model of code units and frame blocks that the code generator and the validation walk
// share: typed frame nodes, the nesting limit, and how a jump statement unwinds.
#include "compiler/codegen/unit_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tulo::compiler::codegen {
namespace {

// A walk's frame record: the shared block and what the walk adds.
struct TestFrame : FrameBlock {
  int id;
};
using TestUnit = UnitRecord<TestFrame>;

// Whether `body` breaks an invariant.
template <typename Body>
bool breaks_invariant(Body&& body) {
  try {
    InvariantScope scope;
    body();
    return false;
  } catch (const InvariantFailure&) {
    return true;
  }
}

TEST(UnitModel, FrameNodesAreReadOnlyThroughTheirKind) {
  const python::For loop{};
  const python::StmtList finally_body;
  const python::Identifier name{"error", {}};
  const FrameBlock for_block = FrameBlock::for_loop(loop);
  const FrameBlock finally_block = FrameBlock::finally_try(finally_body);
  const FrameBlock named = FrameBlock::handler_cleanup(&name);
  EXPECT_EQ(&for_block.loop(), &loop);
  EXPECT_TRUE(for_block.is_loop());
  EXPECT_EQ(&finally_block.finally_body(), &finally_body);
  EXPECT_EQ(named.handler_name(), &name);
  EXPECT_EQ(FrameBlock::handler_cleanup(nullptr).handler_name(), nullptr);
  EXPECT_TRUE(FrameBlock(FrameKind::WhileLoop).is_loop());
  EXPECT_FALSE(FrameBlock(FrameKind::With).is_loop());

  // A node read through another kind's accessor, or a kind made without the node its exit
  // needs, is a bug.
  EXPECT_TRUE(breaks_invariant([&] { (void)for_block.finally_body(); }));
  EXPECT_TRUE(breaks_invariant([&] { (void)named.loop(); }));
  EXPECT_TRUE(breaks_invariant([&] { (void)FrameBlock(FrameKind::With).handler_name(); }));
  for (FrameKind kind : {FrameKind::ForLoop, FrameKind::FinallyTry, FrameKind::HandlerCleanup}) {
    EXPECT_TRUE(breaks_invariant([&] { (void)FrameBlock(kind); })) << static_cast<int>(kind);
  }
}

TEST(UnitModel, AUnitHoldsAtMostTheLimitOfFrameBlocks) {
  TestUnit unit;
  for (size_t i = 0; i < kMaxFrameBlocks; ++i) {
    ASSERT_TRUE(unit.push_frame(TestFrame{FrameBlock(FrameKind::TryExcept), static_cast<int>(i)}));
  }
  EXPECT_FALSE(unit.push_frame(TestFrame{FrameBlock(FrameKind::TryExcept), 99}));
  EXPECT_EQ(unit.frames.size(), kMaxFrameBlocks);
  EXPECT_EQ(unit.frames.top().id, static_cast<int>(kMaxFrameBlocks) - 1);
  unit.clear();
  EXPECT_TRUE(unit.frames.empty());
}

// 'W' a loop, 'T' a `try` body, 'H' a handler, 'E' an `except*` handler, 'P' a value on the
// stack.
FrameKind kind_of(char code) {
  switch (code) {
    case 'W': return FrameKind::WhileLoop;
    case 'T': return FrameKind::TryExcept;
    case 'H': return FrameKind::ExceptionHandler;
    case 'E': return FrameKind::ExceptionGroupHandler;
    default: return FrameKind::PopValue;
  }
}

TEST(UnitModel, AJumpLeavesTheBlocksUpToItsLoopAndNeverAnExceptStarHandler) {
  struct Case {
    const char* frames;  // outermost first
    bool to_loop;        // `break` and `continue`; `return` leaves every block
    std::vector<int> left;  // ids, in the order their exit actions ran
    int stop;               // id of the frame it stopped at, -1: none
  };
  const Case cases[] = {
      {"WTP", false, {2, 1, 0}, -1},  // `return` leaves loops too
      {"WTP", true, {2, 1}, 0},
      {"TH", true, {1, 0}, -1},       // `break` outside any loop
      {"WEP", true, {2}, 1},          // the `except*` handler stands before the loop
      {"EWP", true, {2}, 1},          // a loop inside the handler: fine
      {"TEH", false, {2}, 1},
      {"", false, {}, -1},
  };
  for (const Case& c : cases) {
    TestUnit unit;
    const std::string frames = c.frames;
    for (size_t i = 0; i < frames.size(); ++i) {
      ASSERT_TRUE(unit.push_frame(TestFrame{FrameBlock(kind_of(frames[i])), static_cast<int>(i)}));
    }
    std::vector<int> left;
    const TestFrame* stop = unit.unwind_jump(c.to_loop, [&](const TestFrame& frame) { left.push_back(frame.id); });
    EXPECT_EQ(left, c.left) << c.frames << " to_loop=" << c.to_loop;
    EXPECT_EQ(stop == nullptr ? -1 : stop->id, c.stop) << c.frames << " to_loop=" << c.to_loop;
    EXPECT_EQ(unit.frames.size(), frames.size()) << "the blocks left are back";
  }
}

}  // namespace
}  // namespace tulo::compiler::codegen
