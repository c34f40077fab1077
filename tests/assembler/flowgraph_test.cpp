// Block numbering of the flow graph: blocks are numbered by their place in the arena, the "no
// block" value is none of them, and the layout, the empty-block skip and the text dump follow
// the `next` links and print arena positions.
#include "assembler/flowgraph.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "assembler/flowgraph_text.h"

namespace tulo::assembler::cfg {
namespace {

// The passes index by block number at nearly every step: it must stay a plain 32-bit value.
static_assert(sizeof(BlockId) == sizeof(uint32_t));
static_assert(std::is_trivially_copyable_v<BlockId>);

TEST(FlowGraphBlocks, NumbersLayoutAndDump) {
  FlowGraph g(PythonVersion::Py314);
  BlockId a = g.new_block();
  BlockId empty = g.new_block();
  BlockId c = g.new_block();
  EXPECT_EQ(a.position(), 0u);
  EXPECT_EQ(empty.position(), 1u);
  EXPECT_EQ(c.position(), 2u);
  for (BlockId b : {a, empty, c}) EXPECT_NE(b, kNoBlock);
  EXPECT_EQ(g.arena_size(), 3u);

  // Layout a -> c -> (empty): the empty block is last.
  g.entry = a;
  g[a].next = c;
  g[c].next = empty;
  Location where{1, 1, 0, 4};
  g[a].add(Opcode::NOP, 0, where);
  g[c].add(Opcode::JUMP, 0, where, a).except = c;
  EXPECT_EQ(g.layout(), (std::vector<BlockId>{a, c, empty}));
  EXPECT_EQ(g.next_nonempty(empty), kNoBlock);
  EXPECT_EQ(g.next_nonempty(c), c);
  EXPECT_EQ(g.next_nonempty(kNoBlock), kNoBlock);
  EXPECT_EQ(g.reset_visited(), 3u);

  const std::string dump = describe_graph(g);
  EXPECT_NE(dump.find("block 0 "), std::string::npos) << dump;
  EXPECT_NE(dump.find("block 2 "), std::string::npos) << dump;
  EXPECT_NE(dump.find("-> 0 @1:1:0:4 except 2"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("except 4294967295"), std::string::npos) << dump;
}

// A block only shrinks its count: an instruction added after a truncation lands in the old slot
// and keeps that slot's handler up to 3.14 (3.15 clears it). Copies keep the slots past the
// count; a block made again from a destroyed graph's arena starts with fresh slots.
TEST(FlowGraphBlocks, SlotsPastTheCountKeepTheirHandler) {
  Location where{1, 1, 0, 4};
  for (PythonVersion target : {PythonVersion::Py314, PythonVersion::Py315}) {
    const BlockId kept_handler = target == PythonVersion::Py315 ? kNoBlock : BlockId::from_position(1);
    FlowGraph g(target);
    BlockId a = g.new_block();
    BlockId h = g.new_block();
    for (int i = 0; i < 40; ++i) g[a].add(Opcode::NOP, i, where).except = h;
    g[a].truncate(1);
    FlowGraph copy = g;
    for (FlowGraph* graph : {&g, &copy}) {
      Instr& added = (*graph)[a].add(Opcode::POP_TOP, 0, where);
      EXPECT_EQ(added.except, kept_handler) << version_text(target);
      EXPECT_EQ((*graph)[a].size(), 2);
      // Past the slots made so far, a slot is fresh.
      for (int i = 2; i < 40; ++i) (*graph)[a].add(Opcode::NOP, 0, where);
      EXPECT_EQ((*graph)[a].add(Opcode::NOP, 0, where).except, kNoBlock) << version_text(target);
    }
  }
  {
    FlowGraph g(PythonVersion::Py314);
    BlockId a = g.new_block();
    for (int i = 0; i < 8; ++i) g[a].add(Opcode::NOP, 0, where).except = a;
  }
  FlowGraph reused(PythonVersion::Py314);
  BlockId a = reused.new_block();
  EXPECT_EQ(reused[a].size(), 0);
  EXPECT_EQ(reused[a].add(Opcode::NOP, 0, where).except, kNoBlock);
}

// Blocks start at jump targets (3.12: at every bound label) and after terminators; a jump names
// its target block and takes that block's label as its operand.
TEST(FlowGraphBuild, CutsBlocksAndResolvesJumps) {
  for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py314}) {
    SCOPED_TRACE(std::string(version_text(target)));
    InstructionSequence seq;
    const Location at{1, 1, 0, 1};
    LabelId start = seq.new_label();
    LabelId orelse = seq.new_label();
    seq.use_label(start);
    seq.add(Opcode::NOP, 0, at);
    seq.add(Opcode::LOAD_CONST, 0, at);
    seq.add_jump(Opcode::POP_JUMP_IF_FALSE, orelse, at);
    seq.add(Opcode::LOAD_CONST, 0, at);
    seq.add(Opcode::RETURN_VALUE, 0, at);
    seq.use_label(orelse);
    seq.add(Opcode::LOAD_CONST, 1, at);
    seq.add(Opcode::RETURN_VALUE, 0, at);
    auto built = build_flow_graph(seq, target);
    ASSERT_TRUE(built) << built.error().message();
    const FlowGraph& g = built.value();
    const std::vector<BlockId> blocks = g.layout();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(g[blocks[0]].size(), 3);
    EXPECT_EQ(g[blocks[1]].size(), 2);
    EXPECT_EQ(g[blocks[2]].size(), 2);
    // 3.12 labels blocks by the code generator's labels, later releases by position.
    EXPECT_EQ(g[blocks[0]].label, target == PythonVersion::Py312 ? 0 : kNoLabel);
    EXPECT_EQ(g[blocks[1]].label, kNoLabel);
    const int32_t orelse_label = target == PythonVersion::Py312 ? 1 : 5;
    EXPECT_EQ(g[blocks[2]].label, orelse_label);
    const Instr& jump = g[blocks[0]][2];
    EXPECT_EQ(jump.target, blocks[2]);
    EXPECT_EQ(jump.oparg, orelse_label);
  }
}

// The builder marks the blocks holding a handler set-up, and so does every way of putting one
// into a block; the walks over the edges read every instruction of those blocks and only the
// last one of the others.
TEST(FlowGraphBuild, MarksTheBlocksHoldingHandlerSetups) {
  for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py314}) {
    SCOPED_TRACE(std::string(version_text(target)));
    InstructionSequence seq;
    const Location at{1, 1, 0, 1};
    LabelId handler = seq.new_label();
    LabelId after = seq.new_label();
    seq.add(Opcode::NOP, 0, at);
    seq.add_jump(Opcode::SETUP_FINALLY, handler, at);
    seq.add(Opcode::LOAD_CONST, 0, at);
    seq.add(Opcode::POP_TOP, 0, at);
    seq.add(Opcode::POP_BLOCK, 0, at);
    seq.add_jump(Opcode::JUMP, after, at);
    seq.use_label(handler);
    seq.add(Opcode::POP_TOP, 0, at);
    seq.use_label(after);
    seq.add(Opcode::LOAD_CONST, 0, at);
    seq.add(Opcode::RETURN_VALUE, 0, at);
    auto built = build_flow_graph(seq, target);
    ASSERT_TRUE(built) << built.error().message();
    FlowGraph& g = built.value();
    ASSERT_TRUE(g.facts.jumps_end_blocks);
    const std::vector<BlockId> blocks = g.layout();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_TRUE(g[blocks[0]].facts.holds_setup);
    EXPECT_FALSE(g[blocks[1]].facts.holds_setup);
    EXPECT_FALSE(g[blocks[2]].facts.holds_setup);
    // The set-up's target, and only it, is marked as a handler.
    EXPECT_FALSE(g[blocks[0]].except_handler);
    EXPECT_TRUE(g[blocks[1]].except_handler);
    EXPECT_FALSE(g[blocks[2]].except_handler);
    EXPECT_EQ(FlowGraph::first_possible_target(g[blocks[0]], true), g[blocks[0]].begin());
    EXPECT_EQ(FlowGraph::first_possible_target(g[blocks[2]], true), g[blocks[2]].end() - 1);
    // A copy of the set-up marks the block it goes into (add, append and insert alike).
    const Instr setup = g[blocks[0]][1];
    g[blocks[1]].append(setup);
    EXPECT_TRUE(g[blocks[1]].facts.holds_setup);
    g[blocks[2]].insert(0, setup);
    EXPECT_TRUE(g[blocks[2]].facts.holds_setup);
    BlockId added = g.new_block();
    EXPECT_FALSE(g[added].facts.holds_setup);
    g[added].add(Opcode::SETUP_CLEANUP, 0, at, blocks[1]);
    EXPECT_TRUE(g[added].facts.holds_setup);
  }
  // A graph put together by hand has no marks to go by.
  FlowGraph by_hand(PythonVersion::Py314);
  EXPECT_FALSE(by_hand.facts.jumps_end_blocks);
}

// A block made again from a destroyed graph's arena is a default block whatever the old one
// held.
TEST(FlowGraphBlocks, ReusedBlocksStartAsDefaultOnes) {
  const Location at{1, 1, 0, 1};
  {
    FlowGraph g(PythonVersion::Py314);
    BlockId a = g.new_block();
    BasicBlock& block = g[a];
    block.add(Opcode::SETUP_FINALLY, 0, at, a);
    block.add(Opcode::NOP, 0, at).except = a;
    block.label = 7;
    block.next = a;
    block.predecessors = 3;
    block.startdepth = 2;
    block.unsafe_locals_mask = 5;
    block.visited = block.except_handler = block.preserve_lasti = block.cold = block.warm = true;
    block.add_clears_handler = block.facts.nop_free = block.facts.lines_missing = true;
    EXPECT_TRUE(block.facts.holds_setup);
  }
  FlowGraph reused(PythonVersion::Py314);
  const BasicBlock& block = reused[reused.new_block()];
  const BasicBlock fresh;
  EXPECT_EQ(block.size(), 0);
  EXPECT_EQ(block.label, fresh.label);
  EXPECT_EQ(block.next, fresh.next);
  EXPECT_EQ(block.predecessors, fresh.predecessors);
  EXPECT_EQ(block.startdepth, fresh.startdepth);
  EXPECT_EQ(block.unsafe_locals_mask, fresh.unsafe_locals_mask);
  for (bool BasicBlock::*flag : {&BasicBlock::visited, &BasicBlock::except_handler, &BasicBlock::preserve_lasti,
                                 &BasicBlock::cold, &BasicBlock::warm, &BasicBlock::add_clears_handler}) {
    EXPECT_EQ(block.*flag, fresh.*flag);
  }
  EXPECT_TRUE(block.facts == fresh.facts);
}

// The graph takes a sequence's instructions over where they lie: its blocks view their runs of
// them. A block that grows moves its instructions into its own buffer and leaves the next
// block's alone; a run split by a dropped placeholder is put together; a copy of the graph
// holds its own instructions.
TEST(FlowGraphBuild, BlocksViewTheSequenceUntilTheyGrow) {
  const Location at{1, 1, 0, 1};
  InstructionSequence seq;
  LabelId orelse = seq.new_label();
  seq.add(Opcode::NOP, 0, at);
  seq.add(Opcode::ANNOTATIONS_PLACEHOLDER, 0, at);
  seq.add(Opcode::LOAD_CONST, 0, at);
  seq.add_jump(Opcode::POP_JUMP_IF_FALSE, orelse, at);
  seq.add(Opcode::LOAD_CONST, 1, at);
  seq.add(Opcode::RETURN_VALUE, 0, at);
  seq.use_label(orelse);
  seq.add(Opcode::LOAD_CONST, 2, at);
  seq.add(Opcode::RETURN_VALUE, 0, at);
  auto built = build_flow_graph(std::move(seq), PythonVersion::Py314);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_TRUE(seq.empty());  // NOLINT(bugprone-use-after-move): the graph took the instructions
  FlowGraph g = std::move(built).value();
  const std::vector<BlockId> blocks = g.layout();
  ASSERT_EQ(blocks.size(), 3u);
  auto opcodes = [](const BasicBlock& block) {
    std::vector<Opcode> out;
    for (const Instr& instr : block) out.push_back(instr.opcode);
    return out;
  };
  EXPECT_EQ(opcodes(g[blocks[0]]), (std::vector<Opcode>{Opcode::NOP, Opcode::LOAD_CONST, Opcode::POP_JUMP_IF_FALSE}));
  EXPECT_EQ(g[blocks[0]][2].target, blocks[2]);
  // Blocks 1 and 2 lie one after the other where the sequence had them.
  EXPECT_EQ(g[blocks[1]].end(), g[blocks[2]].begin());

  const FlowGraph copy = g;
  for (int32_t i = 0; i < 6; ++i) g[blocks[1]].add(Opcode::NOP, i, at);
  EXPECT_EQ(g[blocks[1]].size(), 8);
  EXPECT_EQ(g[blocks[1]][1].opcode, Opcode::RETURN_VALUE);
  EXPECT_EQ(g[blocks[1]][7].oparg, 5);
  EXPECT_EQ(opcodes(g[blocks[2]]), (std::vector<Opcode>{Opcode::LOAD_CONST, Opcode::RETURN_VALUE}));
  EXPECT_EQ(g[blocks[2]][0].oparg, 2);
  EXPECT_EQ(copy[blocks[1]].size(), 2);
  EXPECT_EQ(opcodes(copy[blocks[0]]), opcodes(g[blocks[0]]));
  EXPECT_NE(copy[blocks[2]].begin(), g[blocks[2]].begin());
}

}  // namespace
}  // namespace tulo::assembler::cfg
