// The second reachability walk is skipped when the steps since the first rewrote no jump and
// copied no block. These tests hold the peephole passes to counting their jump rewrites: on
// the units CPython's code generator made for the fixtures, the skipped walk leaves every
// block as a full walk would (counts, marks, sizes, handler flags), and the final
// instructions agree.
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

// What remove_unreachable leaves in a block, as text.
std::string block_states(const FlowGraph& g) {
  std::string out;
  for (size_t position = 0; position < g.arena_size(); ++position) {
    const BasicBlock& block = g[BlockId::from_position(position)];
    out += std::to_string(position) + ": " + std::to_string(block.predecessors) + " " +
           std::to_string(block.visited) + " " + std::to_string(block.size()) + " " +
           std::to_string(block.except_handler) + "\n";
  }
  return out;
}

// Runs the target's steps on each unit of a dump twice, skipping the second reachability walk
// where it may and walking it in full, and compares the two; counts the skips and the walks.
void compare_with_full_walks(const std::string& text, const std::string& name, PythonVersion target, int& skipped,
                             int& walked) {
  for_each_unit_twice(text, name, target, [&](CodeUnit& skipping, CodeUnit& full, const std::string& where) {
    bool met_again = false;
    bool failed = false;
    for (const Step& step : pipeline_steps(target)) {
      const bool again = step.run == remove_unreachable_again;
      if (again) {
        met_again = true;
        ++(reachability_still_current(skipping) ? skipped : walked);
      }
      if (!step.run(skipping)) {
        failed = true;
        break;
      }
      ASSERT_TRUE(again ? remove_unreachable(full) : step.run(full)) << where << " " << step.name;
      if (again) {
        ASSERT_EQ(block_states(skipping.graph), block_states(full.graph)) << where;
      }
    }
    ASSERT_TRUE(met_again) << where;
    if (failed) return;
    EXPECT_EQ(final_text_of(skipping), final_text_of(full)) << where;
  });
}

TEST(ReachabilityAgain, SkippedWalkLeavesWhatAFullWalkLeaves) {
  for_each_flowgraph_fixture(PythonVersion::Py313, [](PythonVersion target, const std::string& fixture,
                                                      const std::string& text) {
    int skipped = 0;
    int walked = 0;
    compare_with_full_walks(text, fixture, target, skipped, walked);
    // Both ways are taken.
    EXPECT_GT(skipped, 20) << fixture;
    EXPECT_GT(walked, 0) << fixture;
  });
}

TEST(ReachabilityAgain, ConstantConditionsCount) {
  // `if "abc": return None` then `return 1`: the constant decides the jump, and the block after
  // it becomes unreachable only then (a walk skipped there would keep it).
  const std::string text =
      "unit 74 3c6d6f64756c653e\n"
      "meta 0 0 0 0 1\n"
      "const s616263\n"
      "const N\n"
      "const i1\n"
      "I RESUME 0 0 1 0 0\n"
      "I LOAD_CONST 0 1 1 3 8\n"
      "I TO_BOOL - 1 1 3 8\n"
      "I POP_JUMP_IF_FALSE 6 1 1 3 8\n"
      "I LOAD_CONST 1 2 2 4 15\n"
      "I RETURN_VALUE - 2 2 4 15\n"
      "I LOAD_CONST 2 3 3 0 8\n"
      "I RETURN_VALUE - 3 3 0 8\n"
      "end\n";
  for (PythonVersion target : {PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
    int skipped = 0;
    int walked = 0;
    compare_with_full_walks(text, "constant condition", target, skipped, walked);
    EXPECT_EQ(walked, 1) << static_cast<int>(target);
  }
}

TEST(Reachability, CountsAgainOnAGraphWalkedBefore) {
  // A: LOAD_CONST; POP_JUMP_IF_TRUE C   B: LOAD_CONST; RETURN_VALUE   C: JUMP B
  // D: LOAD_CONST; RETURN_VALUE (never reached). The second walk runs after A's jump went: C
  // loses its only edge, and B the one from C (a walk that kept the first walk's marks or
  // counts would keep both).
  const UnitMetadata metadata;
  const Location at{1, 1, 0, 1};
  for (PythonVersion target : {PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
    FlowGraph g(target);
    const BlockId a = g.new_block();
    const BlockId b = g.new_block();
    const BlockId c = g.new_block();
    const BlockId d = g.new_block();
    g.entry = a;
    g[a].next = b;
    g[b].next = c;
    g[c].next = d;
    g[a].add(Opcode::LOAD_CONST, 0, at);
    g[a].add(Opcode::POP_JUMP_IF_TRUE, 0, at, c);
    g[b].add(Opcode::LOAD_CONST, 0, at);
    g[b].add(Opcode::RETURN_VALUE, 0, at);
    g[c].add(Opcode::JUMP, 0, at, b);
    g[d].add(Opcode::LOAD_CONST, 0, at);
    g[d].add(Opcode::RETURN_VALUE, 0, at);
    CodeUnit unit(std::move(g), metadata, target);
    FlowGraph& graph = unit.graph;
    struct Expected {
      int32_t predecessors[4];
      int32_t sizes[4];
    };
    auto check = [&](const Expected& expected, const char* when) {
      const BlockId blocks[4] = {a, b, c, d};
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(graph[blocks[i]].predecessors, expected.predecessors[i]) << when << " block " << i;
        EXPECT_EQ(graph[blocks[i]].size(), expected.sizes[i]) << when << " block " << i;
      }
    };
    ASSERT_TRUE(remove_unreachable(unit));
    check({{1, 2, 1, 0}, {2, 2, 1, 0}}, "first walk");
    graph[a].make_nop(*graph[a].last());
    ASSERT_TRUE(remove_unreachable(unit));
    check({{1, 1, 0, 0}, {2, 2, 0, 0}}, "second walk");
  }
}

}  // namespace
}  // namespace tulo::assembler::passes
