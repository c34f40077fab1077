// Which handler covers each instruction: the walk hands the stack of handlers along the edges,
// and a stack handed to a block where edges split must not see the pushes and pops made later
// on the other edge. The handler depth also goes into 3.12's yields and later releases' RESUME.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assembler/flowgraph.h"
#include "assembler/passes/cfg_passes.h"
#include "common/python_version.h"

namespace tulo::assembler::passes {
namespace {

TEST(ExceptionTargets, StacksFollowEveryEdgeOnItsOwn) {
  using O = Opcode;
  constexpr int kNone = -1;
  constexpr int kOuter = 0;  // the SETUP_FINALLY's handler
  constexpr int kInner = 1;  // the SETUP_CLEANUP's handler, nested in the other one
  const struct {
    Opcode opcode;
    int32_t oparg;
    int label;  // bound to this instruction (-1: none); a jump's operand is a label too
    int handler;
  } lines[] = {
      {O::SETUP_FINALLY, 0, -1, kNone},
      {O::YIELD_VALUE, 0, -1, kOuter},
      {O::RESUME, 1, -1, kOuter},
      {O::LOAD_CONST, 0, -1, kOuter},
      // Splits: the target takes the stack holding the outer handler only.
      {O::POP_JUMP_IF_FALSE, 1, -1, kOuter},
      {O::SETUP_CLEANUP, 2, -1, kNone},
      {O::YIELD_VALUE, 0, -1, kInner},
      {O::RESUME, 1, -1, kInner},
      // Leaves with both handlers pushed, before the jump's target is walked.
      {O::LOAD_CONST, 0, -1, kInner},
      {O::RETURN_VALUE, 0, -1, kInner},
      // Reached by the jump: the push above is not on its stack, so this pops the outer.
      {O::POP_BLOCK, 0, 1, kNone},
      {O::LOAD_CONST, 0, -1, kNone},
      {O::RETURN_VALUE, 0, -1, kNone},
      {O::POP_TOP, 0, 0, kNone},
      {O::RERAISE, 0, -1, kNone},
      {O::POP_TOP, 0, 2, kOuter},
      {O::RERAISE, 0, -1, kOuter},
  };
  for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314,
                               PythonVersion::Py315}) {
    SCOPED_TRACE(std::string(version_text(target)));
    InstructionSequence sequence;
    std::vector<LabelId> labels;
    for (int i = 0; i < 3; ++i) labels.push_back(sequence.new_label());
    const Location loc{1, 1, 0, 1};
    for (const auto& line : lines) {
      if (line.label >= 0) sequence.use_label(labels[static_cast<size_t>(line.label)]);
      if (takes_label(line.opcode, target)) {
        sequence.add_jump(line.opcode, labels[static_cast<size_t>(line.oparg)], loc);
      } else {
        sequence.add(line.opcode, line.oparg, loc);
      }
    }
    UnitMetadata metadata;
    auto graph = cfg::build_flow_graph(sequence, target);
    ASSERT_TRUE(graph);
    CodeUnit unit(std::move(graph).value(), metadata, target);
    ASSERT_TRUE(mark_except_handlers(unit));
    ASSERT_TRUE(label_exception_targets(unit));
    std::vector<const cfg::Instr*> flat;
    for (BlockId b = unit.graph.entry; b != kNoBlock; b = unit.graph[b].next) {
      for (const cfg::Instr& instr : unit.graph[b]) flat.push_back(&instr);
    }
    ASSERT_EQ(flat.size(), std::size(lines));
    const BlockId handlers[] = {flat[0]->target, flat[5]->target};
    EXPECT_TRUE(unit.graph[handlers[kOuter]].except_handler);
    EXPECT_TRUE(unit.graph[handlers[kInner]].except_handler);
    EXPECT_TRUE(unit.graph[handlers[kInner]].preserve_lasti);
    EXPECT_FALSE(unit.graph[handlers[kOuter]].preserve_lasti);
    for (size_t i = 0; i < flat.size(); ++i) {
      SCOPED_TRACE("instruction " + std::to_string(i));
      EXPECT_EQ(flat[i]->except, lines[i].handler == kNone ? kNoBlock : handlers[lines[i].handler]);
    }
    // POP_BLOCK stays until the pseudo-instructions go on 3.12; later releases make it a NOP.
    EXPECT_EQ(flat[10]->opcode, target == PythonVersion::Py312 ? O::POP_BLOCK : O::NOP);
    // 3.12: a yield's operand is the handler depth. Later: a RESUME after a yield with exactly
    // one handler active says so in its operand.
    const bool is_312 = target == PythonVersion::Py312;
    EXPECT_EQ(flat[1]->oparg, is_312 ? 1 : 0);
    EXPECT_EQ(flat[6]->oparg, is_312 ? 2 : 0);
    const int32_t depth1 = target == PythonVersion::Py315 ? 8 : 4;
    EXPECT_EQ(flat[2]->oparg, is_312 ? 1 : 1 | depth1);
    EXPECT_EQ(flat[7]->oparg, 1);
  }
}

}  // namespace
}  // namespace tulo::assembler::passes
