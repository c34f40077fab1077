// The NOP removal skips blocks marked NOP-free, so every pass that writes a NOP must clear its
// block's mark. These tests hold the mark to that: after each step of each target's pipeline,
// on the units CPython's code generator made for the fixtures, no marked block holds a NOP, and
// the pipeline ends with the same instructions as one that forgets every mark before each step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assembler/flowgraph.h"
#include "assembler/passes/cfg_passes.h"
#include "assembler/passes/final_text_of.h"
#include "assembler/passes/twin_units.h"
#include "common/python_version.h"

namespace tulo::assembler::passes {
namespace {

// The first marked block holding a NOP, as "step: block N", or "".
std::string marked_block_with_nop(const FlowGraph& g, std::string_view step) {
  for (size_t position = 0; position < g.arena_size(); ++position) {
    const BasicBlock& block = g[BlockId::from_position(position)];
    if (!block.nop_free) continue;
    for (const Instr& instr : block) {
      if (instr.opcode == Opcode::NOP) return std::string(step) + ": block " + std::to_string(position);
    }
  }
  return "";
}

TEST(NopFreeMark, NoPassLeavesAMarkedBlockWithANop) {
  for_each_flowgraph_fixture(PythonVersion::Py312, [](PythonVersion target, const std::string& fixture,
                                                      const std::string& text) {
    int marked_at_end = 0;
    int units = 0;
    for_each_unit_twice(text, fixture, target, [&](CodeUnit& marked, CodeUnit& unmarked, const std::string& where) {
      for (const Step& step : pipeline_steps(target)) {
        if (!step.run(marked)) return;
        ASSERT_EQ(marked_block_with_nop(marked.graph, step.name), "") << where;
        for (size_t position = 0; position < unmarked.graph.arena_size(); ++position) {
          unmarked.graph[BlockId::from_position(position)].nop_free = false;
        }
        ASSERT_TRUE(step.run(unmarked)) << where << " " << step.name;
      }
      ++units;
      for (BlockId b = marked.graph.entry; b != kNoBlock; b = marked.graph[b].next) {
        if (marked.graph[b].nop_free) ++marked_at_end;
      }
      EXPECT_EQ(final_text_of(marked), final_text_of(unmarked)) << where;
    });
    EXPECT_GT(units, 20) << fixture;
    // The mark is in use: most blocks end known to hold no NOP.
    EXPECT_GT(marked_at_end, units) << fixture;
  });
}

TEST(NopFreeMark, SetByTheRemovalAndClearedByAddedNops) {
  UnitMetadata metadata;
  FlowGraph g(PythonVersion::Py314);
  BlockId b = g.new_block();
  g.entry = b;
  const Location line1{1, 1, 0, 4};
  const Location line2{2, 2, 0, 4};
  g[b].add(Opcode::NOP, 0, line1);
  g[b].add(Opcode::LOAD_SMALL_INT, 1, line1);
  g[b].add(Opcode::RETURN_VALUE, 0, line1);
  CodeUnit unit(std::move(g), metadata, PythonVersion::Py314);
  BasicBlock& block = unit.graph[b];
  // The NOP on the line of the next instruction goes; none is left.
  EXPECT_EQ(remove_block_redundant_nops(unit, b), 1);
  EXPECT_TRUE(block.nop_free);
  EXPECT_EQ(block.size(), 2);
  // Adding, appending or inserting a NOP clears the mark; other instructions keep it.
  block.insert(0, Instr{Opcode::NOP, 0, line2, kNoBlock, kNoBlock});
  EXPECT_FALSE(block.nop_free);
  // A NOP with a line event of its own stays, so the block stays unmarked.
  EXPECT_EQ(remove_block_redundant_nops(unit, b), 0);
  EXPECT_FALSE(block.nop_free);
  EXPECT_EQ(block[0].opcode, Opcode::NOP);
  block.truncate(0);
  block.add(Opcode::LOAD_SMALL_INT, 1, line1);
  EXPECT_EQ(remove_block_redundant_nops(unit, b), 0);
  EXPECT_TRUE(block.nop_free);
  block.add(Opcode::POP_TOP, 0, line1);
  EXPECT_TRUE(block.nop_free);
  block.append(Instr{Opcode::NOP, 0, line1, kNoBlock, kNoBlock});
  EXPECT_FALSE(block.nop_free);
  EXPECT_EQ(remove_block_redundant_nops(unit, b), 1);
  EXPECT_TRUE(block.nop_free);
  block.add(Opcode::NOP, 0, line2);
  EXPECT_FALSE(block.nop_free);
}

}  // namespace
}  // namespace tulo::assembler::passes
