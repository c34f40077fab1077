/*
 * Checks how a flat item stream is cut into basic blocks, edited and flattened again. Building a
 * graph puts blocks into an arena with ids from 1 and sets an emission order, which decides how
 * they are flattened. The label index maps a label to the block that holds it and has to follow
 * edits made through the graph. Reachability and normalization are checked on graphs built the
 * same way. Flattening with into_linear_items consumes the graph, so it comes last in a test.
 */
#include "assembler/block_graph.h"

#include <gtest/gtest.h>

namespace tulo::assembler::block_graph {
namespace {

Label L(uint32_t n) { return Label::from_raw(n); }
BasicBlockId B(uint32_t n) { return BasicBlockId::from_raw(n); }
LinearItem marker(uint32_t n) { return LinearItem::marker(L(n)); }
LinearItem op(Opcode opcode, uint32_t value = 0) {
  return LinearItem::instruction(opcode, Oparg::plain(value), SourceLocation{1, 1, 0, 1}, 0);
}
LinearItem jump(Opcode opcode, uint32_t label, bool backward = false) {
  return LinearItem::instruction(opcode, backward ? Oparg::backward(L(label)) : Oparg::forward(L(label)),
                                 SourceLocation{1, 1, 0, 1}, 0);
}

std::vector<size_t> sizes(const BlockGraph& g) {
  std::vector<size_t> out;
  for (BasicBlockId id : g.emission_order()) out.push_back(g.block(id).size());
  return out;
}

TEST(BlockGraph, EmptyStream) {
  BlockGraph g = BlockGraph::from_items({}, {});
  EXPECT_EQ(g.block_count(), 0u);
  EXPECT_TRUE(g.emission_order().empty());
  EXPECT_EQ(g.summary_flags(), 0);
  EXPECT_TRUE(std::move(g).into_linear_items().empty());
}

TEST(BlockGraph, AdjacentLabelsShareABlockUnlessHeadLabel) {
  ItemList items = {marker(1), marker(2), op(Opcode::NOP)};
  EXPECT_EQ(sizes(BlockGraph::from_items(items, {})), (std::vector<size_t>{3}));
  LabelSet heads = {L(2)};
  BlockGraph g = BlockGraph::from_items(items, heads);
  EXPECT_EQ(sizes(g), (std::vector<size_t>{1, 2}));
  EXPECT_EQ(g.block_of_label(L(1)), B(1));
  EXPECT_EQ(g.block_of_label(L(2)), B(2));
}

TEST(BlockGraph, SplittingRule) {
  ItemList items = {op(Opcode::LOAD_FAST), jump(Opcode::POP_JUMP_IF_TRUE, 1), op(Opcode::NOT_TAKEN),
                    op(Opcode::NOP), op(Opcode::RETURN_VALUE), op(Opcode::LOAD_CONST),
                    op(Opcode::RAISE_VARARGS, 1), marker(1), op(Opcode::RERAISE), op(Opcode::NOP)};
  BlockGraph g = BlockGraph::from_items(items, {});
  // Blocks end after the conditional jump, RETURN_VALUE, RAISE_VARARGS and RERAISE, while
  // NOT_TAKEN and NOP do not end one. The ten items therefore split into 2, 3, 2, 2 and 1.
  EXPECT_EQ(sizes(g), (std::vector<size_t>{2, 3, 2, 2, 1}));
  using namespace summary;
  EXPECT_EQ(g.summary_flags(), kFastLoad | kForwardTruthJump | kLabelOperand | kConditionalJump);
  EXPECT_EQ(g.to_linear_items(), items);
  EXPECT_EQ(std::move(g).into_linear_items(), items);
}

TEST(BlockGraph, EmissionOrderAndFlattening) {
  BlockGraph g = BlockGraph::from_items({op(Opcode::RETURN_VALUE), marker(1), op(Opcode::NOP)}, {});
  g.emission_order_mut() = {B(2), B(1)};
  EXPECT_EQ(g.to_linear_items(),
            (ItemList{marker(1), op(Opcode::NOP), op(Opcode::RETURN_VALUE)}));
  // The messages count blocks from 0 while ids count from 1, so B(4) in an arena of three is
  // reported as block 3 and the repeated B(2) as block 1. The order itself is free: B(2) before
  // B(1) passes.
  EXPECT_EQ(validate_block_list(3, {B(1), B(4)}), "block 3 is outside the arena");
  EXPECT_EQ(validate_block_list(3, {B(2), B(2)}), "block 1 appears more than once");
  EXPECT_EQ(validate_block_list(3, {B(2), B(1)}), std::nullopt);
  g.emission_order_mut() = {B(1), B(1)};
  EXPECT_DEATH(std::move(g).into_linear_items(), "block appears more than once in emission order");
}

TEST(BlockGraph, LabelBookkeeping) {
  BlockGraph g = BlockGraph::from_items({op(Opcode::RETURN_VALUE), op(Opcode::RETURN_VALUE),
                                         marker(3), op(Opcode::RETURN_VALUE)},
                                        {});
  // Adding a block only extends the arena. Neither new block is in the emission order, which
  // matters for the rebuild below.
  BasicBlockId b4 = g.add_block({op(Opcode::NOP)});
  BasicBlockId b5 = g.add_block({op(Opcode::NOP)});
  EXPECT_EQ(b5, B(5));
  // Label 3 now stands in blocks 3 and 5, and the index names the later insertion. Removing a
  // marker clears the entry only if it still names that block; otherwise the first removal would
  // lose the live position in block 5.
  g.insert_label(b5, 0, L(3));
  EXPECT_EQ(g.block_of_label(L(3)), b5);
  g.remove_item(B(3), 0);  // the entry names block 5 now: untouched
  EXPECT_EQ(g.block_of_label(L(3)), b5);
  g.remove_item(b5, 0);
  EXPECT_EQ(g.block_of_label(L(3)), std::nullopt);
  g.insert_item(b4, 1, marker(9));
  // The index is sized by label number, not by how many labels exist: adding label 9 makes it nine
  // entries long.
  EXPECT_EQ(g.label_index().size(), 9u);
  g.rebuild_label_index();  // block 4 is detached
  EXPECT_EQ(g.block_of_label(L(9)), std::nullopt);
  BasicBlockId placed = g.insert_block_in_order(1, {marker(7), op(Opcode::NOP)});
  EXPECT_EQ(g.emission_order()[1], placed);
  EXPECT_EQ(g.block_of_label(L(7)), placed);
}

TEST(BlockGraph, BatchRemoval) {
  BlockGraph g = BlockGraph::from_items(
      {marker(1), op(Opcode::NOP), op(Opcode::NOP, 1), op(Opcode::NOP, 2), op(Opcode::RETURN_VALUE),
       marker(2), op(Opcode::NOP), op(Opcode::RETURN_VALUE)},
      {});
  // Positions refer to the blocks as they were before the call. Item 2 of block 1 is the NOP with
  // operand 1, even though item 0 goes too, and naming it twice removes it once. Otherwise the NOP
  // with operand 2 would be lost.
  g.remove_items({{0, B(1)}, {2, B(1)}, {2, B(1)}, {0, B(2)}});
  EXPECT_EQ(g.block(B(1)), (ItemList{op(Opcode::NOP), op(Opcode::NOP, 2), op(Opcode::RETURN_VALUE)}));
  EXPECT_EQ(g.block(B(2)), (ItemList{op(Opcode::NOP), op(Opcode::RETURN_VALUE)}));
  EXPECT_EQ(g.block_of_label(L(1)), std::nullopt);
  EXPECT_EQ(g.block_of_label(L(2)), std::nullopt);
}

TEST(BlockGraph, Reachability) {
  // 1: cond jump to L4; 2: return; 3: return (dead); 4: L4 return
  BlockGraph g = BlockGraph::from_items(
      {jump(Opcode::POP_JUMP_IF_TRUE, 4), op(Opcode::RETURN_VALUE), marker(3), op(Opcode::RETURN_VALUE),
       marker(4), op(Opcode::RETURN_VALUE)},
      {});
  // Block 1 reaches block 2 by falling through and block 4 by its jump. Block 2 returns, so
  // nothing leads into block 3, and a label alone does not make it reachable.
  EXPECT_EQ(g.mark_reachable(std::vector<RegionLabels>{}), (std::vector<uint8_t>{1, 1, 0, 1}));
}

TEST(BlockGraph, ReachabilityThroughHandlersInBothStrategies) {
  // Blocks: 1 [L1 nop] falls into 2 [L2 return]; 3 [L3 return] unreached; handlers 4.. 8.
  ItemList items = {marker(1), op(Opcode::NOP), jump(Opcode::JUMP_FORWARD, 2), marker(2),
                    op(Opcode::RETURN_VALUE), marker(3), op(Opcode::RETURN_VALUE)};
  for (uint32_t h = 10; h < 16; ++h) {
    items.push_back(marker(h));
    items.push_back(op(Opcode::RERAISE));
  }
  // Labels 10 to 15 open blocks 4 to 9, so the handler at label h is entry h - 7 of the result,
  // for example 13 at entry 6.
  BlockGraph g = BlockGraph::from_items(items, {});
  // Region over blocks 2..3 (end label in block 4) -> handler 10: reached via block 2.
  std::vector<RegionLabels> regions = {{L(2), L(10), L(10)}};
  auto one = g.mark_reachable(regions);
  EXPECT_EQ(one[3], 1);  // block of label 10
  // Region covering only block 3 (unreached) -> handler 11 stays unreached.
  regions.push_back({L(3), L(3), L(11)});
  // Region whose end block precedes its start covers nothing.
  regions.push_back({L(3), L(1), L(12)});
  auto few = g.mark_reachable(regions);
  EXPECT_EQ(few, (std::vector<uint8_t>{1, 1, 0, 1, 0, 0, 0, 0, 0}));
  // Block 1 is reached, so a region that starts and ends at label 1 brings in handler 13. The
  // region from 2 to 3 brings in 14 through block 2. The first three regions must give the same
  // answers as before.
  regions.push_back({L(1), L(1), L(13)});
  regions.push_back({L(2), L(3), L(14)});
  auto many = g.mark_reachable(regions);  // five ranges: batched strategy
  EXPECT_EQ(many, (std::vector<uint8_t>{1, 1, 0, 1, 0, 0, 1, 1, 0}));
}

TEST(BlockGraph, NormalizeEmission) {
  auto build = [](Opcode last) {
    return BlockGraph::from_items({op(Opcode::NOP), marker(5), op(last == Opcode::NOP ? Opcode::NOP : last, 0),
                                   jump(Opcode::JUMP_FORWARD, 9), marker(7), op(Opcode::RETURN_VALUE),
                                   marker(9), op(Opcode::RETURN_VALUE)},
                                  LabelSet{L(7)});
  };
  // Block 2 ends with a jump: no adjacent prefix.
  BlockGraph bad = build(Opcode::NOP);
  EXPECT_EQ(bad.normalize_emission({L(7)}, {}), "original array continuation lost its adjacent prefix");
  EXPECT_EQ(bad.normalize_emission({L(9)}, {}),
            "original array continuation acquired a control-flow entry");
  // Label 7 now fails on both counts, and the control-flow entry is the one reported. For label 9
  // the entry was the JUMP_FORWARD; here it comes from the second argument.
  EXPECT_EQ(bad.normalize_emission({L(7)}, LabelSet{L(7)}),
            "original array continuation acquired a control-flow entry");

  BlockGraph g = BlockGraph::from_items({op(Opcode::NOP), marker(5), op(Opcode::NOP), marker(7),
                                         op(Opcode::RETURN_VALUE)},
                                        {});
  // Block 2 falls through to label 7 and nothing jumps there, so block 3 is appended to it: label
  // 5, NOP, label 7, RETURN_VALUE. Block 3 leaves the order but stays in the arena, empty.
  EXPECT_EQ(g.normalize_emission({L(7)}, {}), std::nullopt);
  EXPECT_EQ(g.emission_order(), (std::vector<BasicBlockId>{B(1), B(2)}));
  EXPECT_EQ(g.block_of_label(L(7)), B(2));  // now in the middle of block 2
  EXPECT_EQ(g.block(B(2)).size(), 4u);
  EXPECT_TRUE(g.block(B(3)).empty());
}

}  // namespace
}  // namespace tulo::assembler::block_graph
