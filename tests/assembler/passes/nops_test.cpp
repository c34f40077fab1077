// The NOP removal skips blocks marked NOP-free, so every pass that writes a NOP must clear its
// block's mark. These tests hold the mark to that: after each step of each target's pipeline,
// on the units CPython's code generator made for the fixtures, no marked block holds a NOP, and
// the pipeline ends with the same instructions as one that forgets every mark before each step.
// A table of small blocks holds the removal's line rules where NOPs, runs and pairs mix.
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
    if (!block.facts.nop_free) continue;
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
          unmarked.graph[BlockId::from_position(position)].facts.nop_free = false;
        }
        ASSERT_TRUE(step.run(unmarked)) << where << " " << step.name;
      }
      ++units;
      for (BlockId b = marked.graph.entry; b != kNoBlock; b = marked.graph[b].next) {
        if (marked.graph[b].facts.nop_free) ++marked_at_end;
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
  EXPECT_TRUE(block.facts.nop_free);
  EXPECT_EQ(block.size(), 2);
  // Adding, appending or inserting a NOP clears the mark; other instructions keep it.
  block.insert(0, Instr{Opcode::NOP, 0, line2, kNoBlock, kNoBlock});
  EXPECT_FALSE(block.facts.nop_free);
  // A NOP with a line event of its own stays, so the block stays unmarked.
  EXPECT_EQ(remove_block_redundant_nops(unit, b), 0);
  EXPECT_FALSE(block.facts.nop_free);
  EXPECT_EQ(block[0].opcode, Opcode::NOP);
  block.truncate(0);
  block.add(Opcode::LOAD_SMALL_INT, 1, line1);
  EXPECT_EQ(remove_block_redundant_nops(unit, b), 0);
  EXPECT_TRUE(block.facts.nop_free);
  block.add(Opcode::POP_TOP, 0, line1);
  EXPECT_TRUE(block.facts.nop_free);
  block.append(Instr{Opcode::NOP, 0, line1, kNoBlock, kNoBlock});
  EXPECT_FALSE(block.facts.nop_free);
  EXPECT_EQ(remove_block_redundant_nops(unit, b), 1);
  EXPECT_TRUE(block.facts.nop_free);
  block.add(Opcode::NOP, 0, line2);
  EXPECT_FALSE(block.facts.nop_free);
}

// One block through the NOP removal (with the pairs when asked), as "OP ARG LINE" lines.
struct NopCase {
  const char* name;
  PythonVersion target;
  bool function_body;
  bool pairs;
  std::vector<Instr> block;
  std::vector<std::string> expected;
};

std::string instr_line(const Instr& instr) {
  return std::string(target::opcode_name(instr.opcode)) + " " + std::to_string(instr.oparg) + " " +
         std::to_string(instr.location.lineno);
}

TEST(NopRemoval, KeepsLineEventsAcrossRunsAndPairs) {
  const Location none = Location::none();
  const Location l1{1, 1, 0, 4};
  const Location l2{2, 2, 0, 4};
  const Location l3{3, 3, 0, 4};
  auto in = [](Opcode op, int32_t oparg, Location location) { return Instr{op, oparg, location, kNoBlock, kNoBlock}; };
  const std::vector<NopCase> cases = {
      // The second NOP is compared with the last instruction kept, not with the NOP removed
      // before it; it goes as the next instruction is on its line.
      {"line of the last kept",
       PythonVersion::Py314,
       false,
       false,
       {in(Opcode::LOAD_FAST, 0, l1), in(Opcode::NOP, 0, l1), in(Opcode::NOP, 0, l2), in(Opcode::LOAD_FAST, 1, l2),
        in(Opcode::RETURN_VALUE, 0, l2)},
       {"LOAD_FAST 0 1", "LOAD_FAST 1 2", "RETURN_VALUE 0 2"}},
      // A NOP followed by a NOP on its line goes; the second one keeps the line event.
      {"two on a new line",
       PythonVersion::Py314,
       false,
       false,
       {in(Opcode::LOAD_FAST, 0, l1), in(Opcode::NOP, 0, l2), in(Opcode::NOP, 0, l2), in(Opcode::LOAD_FAST, 1, l3),
        in(Opcode::RETURN_VALUE, 0, l3)},
       {"LOAD_FAST 0 1", "NOP 0 2", "LOAD_FAST 1 3", "RETURN_VALUE 0 3"}},
      // The instruction after a NOP without a line takes the NOP's location.
      {"next takes the location",
       PythonVersion::Py314,
       false,
       false,
       {in(Opcode::LOAD_FAST, 0, l1), in(Opcode::NOP, 0, l2), in(Opcode::LOAD_FAST, 1, none),
        in(Opcode::RETURN_VALUE, 0, none)},
       {"LOAD_FAST 0 1", "LOAD_FAST 1 2", "RETURN_VALUE 0 -1"}},
      // Long runs between the NOPs move down in order.
      {"long runs",
       PythonVersion::Py314,
       false,
       false,
       {in(Opcode::NOP, 0, none), in(Opcode::LOAD_FAST, 0, l1), in(Opcode::LOAD_FAST, 1, l1),
        in(Opcode::LOAD_FAST, 2, l1), in(Opcode::LOAD_FAST, 3, l1), in(Opcode::LOAD_FAST, 4, l1),
        in(Opcode::LOAD_FAST, 5, l1), in(Opcode::NOP, 0, l1), in(Opcode::LOAD_FAST, 6, l2),
        in(Opcode::LOAD_FAST, 7, l2), in(Opcode::RETURN_VALUE, 0, l2)},
       {"LOAD_FAST 0 1", "LOAD_FAST 1 1", "LOAD_FAST 2 1", "LOAD_FAST 3 1", "LOAD_FAST 4 1", "LOAD_FAST 5 1",
        "LOAD_FAST 6 2", "LOAD_FAST 7 2", "RETURN_VALUE 0 2"}},
      // 3.12 in a def: RESUME is not the instruction before, so a NOP on its line stays.
      {"after RESUME",
       PythonVersion::Py312,
       true,
       false,
       {in(Opcode::RESUME, 0, l1), in(Opcode::NOP, 0, l1), in(Opcode::LOAD_CONST, 0, l2),
        in(Opcode::RETURN_VALUE, 0, l2)},
       {"RESUME 0 1", "NOP 0 1", "LOAD_CONST 0 2", "RETURN_VALUE 0 2"}},
      // Outside a def it is.
      {"after RESUME outside a def",
       PythonVersion::Py312,
       false,
       false,
       {in(Opcode::RESUME, 0, l1), in(Opcode::NOP, 0, l1), in(Opcode::LOAD_CONST, 0, l2),
        in(Opcode::RETURN_VALUE, 0, l2)},
       {"RESUME 0 1", "LOAD_CONST 0 2", "RETURN_VALUE 0 2"}},
      // A constant popped at once goes with its POP_TOP, after a NOP that goes too.
      {"pair after a NOP",
       PythonVersion::Py314,
       false,
       true,
       {in(Opcode::LOAD_FAST, 0, l1), in(Opcode::NOP, 0, l1), in(Opcode::LOAD_SMALL_INT, 5, l1),
        in(Opcode::POP_TOP, 0, l1), in(Opcode::LOAD_FAST, 1, l2), in(Opcode::RETURN_VALUE, 0, l2)},
       {"LOAD_FAST 0 1", "LOAD_FAST 1 2", "RETURN_VALUE 0 2"}},
  };
  for (const NopCase& c : cases) {
    UnitMetadata metadata;
    metadata.function_body = c.function_body;
    FlowGraph g(c.target);
    BlockId b = g.new_block();
    g.entry = b;
    for (const Instr& instr : c.block) g[b].append(instr);
    CodeUnit unit(std::move(g), metadata, c.target);
    if (c.pairs) {
      ASSERT_TRUE(remove_redundant_nops_and_pairs(unit)) << c.name;
    } else {
      remove_block_redundant_nops(unit, b);
    }
    std::vector<std::string> got;
    for (const Instr& instr : unit.graph[b]) got.push_back(instr_line(instr));
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tulo::assembler::passes
