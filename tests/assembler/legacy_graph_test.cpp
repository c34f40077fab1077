// Native label numbers and the exit copies and NOP removal of the 3.12/3.13 pipeline.
#include <gtest/gtest.h>

#include "assembler/legacy_native_labels.h"

namespace tulo::assembler::block_graph {
namespace {

using legacy_native_labels::BlockGroups;
using legacy_native_labels::LegacyNativeLabels;

// Raw numbers let a test name a label before the graph exists. They must agree with the label
// counter that the test passes to the graph state.
Label L(uint32_t n) { return Label::from_raw(n); }
SourceLocation line(uint32_t n) { return SourceLocation{n, n, 0, 1}; }
// Instructions have no location unless one is given, which matters below: the exit and NOP passes
// treat unlocated instructions differently.
LinearItem ins(Opcode op, uint32_t value = 0, SourceLocation location = SourceLocation::none()) {
  return LinearItem::instruction(op, Oparg::plain(value), location, 0);
}
LinearItem jump(Opcode op, uint32_t label, uint32_t at_line) {
  return LinearItem::instruction(op, Oparg::forward(L(label)), line(at_line), 0);
}
LinearItem mark(uint32_t label) { return LinearItem::marker(L(label)); }
// The tests rely on from_items numbering blocks from 1 in item order, with a new block after a
// jump and at a label.
BasicBlockId B(uint32_t n) { return BasicBlockId::from_raw(n); }

TEST(NativeLabels, NextNumberAndClassification) {
  BlockGraph graph = BlockGraph::from_items(
      {ins(Opcode::NOP), jump(Opcode::JUMP_FORWARD, 1, 1), mark(1), ins(Opcode::NOP), jump(Opcode::JUMP_FORWARD, 2, 1),
       mark(2)},
      {});
  LegacyNativeLabels labels;
  // With no numbers recorded yet, numbering starts at 1.
  EXPECT_EQ(legacy_native_labels::collect_native_labels(labels, graph), 1u);
  labels.native_numbers = {{B(1), 3}, {B(2), 7}, {B(3), 9}};  // block 3 holds only a label
  // The result is one above the highest number on a block with instructions: 7 + 1 = 8. The 9 is
  // ignored because its block has none.
  EXPECT_EQ(legacy_native_labels::collect_native_labels(labels, graph), 8u);
  uint32_t next = 20;
  // Block 1 already has number 3, so it keeps it and next is not used up.
  legacy_native_labels::collect_native_labels_tail(labels, B(1), next);
  EXPECT_EQ(next, 20u);
  EXPECT_EQ(labels.native_numbers[B(1)], 3u);

  LinearItem to_empty = jump(Opcode::JUMP_FORWARD, 2, 1);
  // True for a jump whose target block has no instruction; label 1 below leads to a block with a
  // NOP and gives false.
  EXPECT_TRUE(legacy_native_labels::classify_item(graph, {}, to_empty));
  EXPECT_FALSE(legacy_native_labels::classify_item(graph, {}, jump(Opcode::JUMP_FORWARD, 1, 1)));
  // The empty block's group continues into a block with an instruction.
  BlockGraph grouped = BlockGraph::from_items({jump(Opcode::JUMP_FORWARD, 1, 1), mark(1)}, {});
  grouped.emission_order_mut().push_back(grouped.add_block({ins(Opcode::NOP)}));
  // Block 2 is the empty target and block 3 the added NOP block. Sharing group 5 makes them count
  // as one target, which is then not empty.
  BlockGroups groups = {{B(2), 5}, {B(3), 5}};
  EXPECT_FALSE(legacy_native_labels::classify_item(grouped, groups, jump(Opcode::JUMP_FORWARD, 1, 1)));
}

TEST(LegacyExits, SharedUnlocatedReturnIsCopied) {
  // Two jumps (lines 2 and 3) into a location-less RETURN_CONST block.
  ItemList items = {ins(Opcode::NOP, 0, line(1)), jump(Opcode::POP_JUMP_IF_TRUE, 1, 2),
                    ins(Opcode::NOP, 0, line(3)), jump(Opcode::JUMP_FORWARD, 1, 3), mark(1),
                    ins(Opcode::RETURN_CONST, 0)};
  BlockGraph graph = BlockGraph::from_items(items, {});
  ASSERT_EQ(graph.emission_order().size(), 3u);
  // The highest label in use. The state refers to this variable, so the split takes 2 for the
  // copy's label and the change shows here.
  uint32_t labels = 1;
  LegacyGraphState state{graph, labels, PythonVersion::Py312};
  // Block 3 is reached by both jumps, and that count above one is what makes it a candidate for
  // copying. Block 2 is reached by falling through the conditional jump.
  PredecessorCounts counts = {{B(1), 1}, {B(2), 1}, {B(3), 2}};
  // Leaves out the label marker, since a copy that bound L(1) again would give that label two
  // positions. The split puts its own label in front, which is why the copy ends up with two
  // items.
  auto copy = [&](BasicBlockId source) {
    ItemList out;
    for (const LinearItem& item : graph.block(source)) {
      if (item.is_instruction()) out.push_back(item);
    }
    return out;
  };
  legacy_split_exits(state, counts, {}, copy);
  EXPECT_EQ(labels, 2u);
  ASSERT_EQ(graph.emission_order().size(), 4u);
  BasicBlockId added = graph.emission_order()[3];
  const ItemList& copy_items = graph.block(added);
  ASSERT_EQ(copy_items.size(), 2u);
  EXPECT_EQ(copy_items[1].location, line(2));  // the first jump's location
  // Just the first jump is redirected to the copy; the second keeps the original. The counts
  // follow: one predecessor moves from block 3 to the added block.
  EXPECT_EQ(last_instruction(graph.block(B(1)))->oparg().label(), L(2));
  EXPECT_EQ(last_instruction(graph.block(B(2)))->oparg().label(), L(1));
  EXPECT_EQ(counts[B(3)], 1u);
  EXPECT_EQ(counts[added], 1u);
  // The original now has one predecessor: line propagation gives it the second jump's line.
  EXPECT_EQ(last_instruction(graph.block(B(3)))->location, line(3));
}

TEST(LegacyExits, LocatedExitAndTargetTables) {
  // Block 3 jumps back to its own label, so it has three predecessors: the two forward jumps and
  // itself.
  ItemList items = {jump(Opcode::POP_JUMP_IF_TRUE, 1, 2), jump(Opcode::JUMP_FORWARD, 1, 3), mark(1),
                    LinearItem::instruction(Opcode::JUMP_BACKWARD, Oparg::backward(L(1)), SourceLocation::none(), 0)};
  for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py313}) {
    // The split rewrites both the graph and the label counter, so each target version starts from
    // fresh ones.
    BlockGraph graph = BlockGraph::from_items(items, {});
    uint32_t labels = 1;
    LegacyGraphState state{graph, labels, target};
    PredecessorCounts counts = {{B(1), 1}, {B(2), 1}, {B(3), 3}};
    legacy_split_exits(state, counts, {}, [&](BasicBlockId source) { return graph.block(source); });
    // Only 3.13 treats JUMP_BACKWARD as an exit instruction (each of the three jumps copies it).
    EXPECT_EQ(graph.emission_order().size() > 3, target == PythonVersion::Py313);
  }
}

TEST(LegacyNops, RemovalRules) {
  ItemList items = {ins(Opcode::NOP, 0, line(5)), ins(Opcode::LOAD_CONST, 0), ins(Opcode::NOP, 0, line(6)),
                    ins(Opcode::POP_TOP, 0, line(6))};
  LinearItem explicit_nop = ins(Opcode::NOP, 0, line(6));
  explicit_nop.jump_policy |= ir::kJumpPreservesExplicitNop;
  items.push_back(explicit_nop);
  BlockGraph graph = BlockGraph::from_items(items, {});
  uint32_t labels = 0;
  LegacyGraphState state{graph, labels, PythonVersion::Py313};
  legacy_remove_redundant_nops(state, {}, false);
  ItemList out = graph.to_linear_items();
  // The first NOP gave its location to the LOAD_CONST; the second shared the POP_TOP's line.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0].is(Opcode::LOAD_CONST));
  EXPECT_EQ(out[0].location, line(5));
  EXPECT_TRUE(out[2].preserves_explicit_nop());
  // With the last argument true, explicit NOPs lose their protection: the three items left by the
  // first pass become two.
  legacy_remove_redundant_nops(state, {}, true);
  EXPECT_EQ(graph.to_linear_items().size(), 2u);

  // A NOP ending its block goes when the next block starts on its line, past unlocated NOPs.
  BlockGraph across = BlockGraph::from_items(
      {ins(Opcode::NOP, 0, line(5)), mark(1), ins(Opcode::NOP), ins(Opcode::LOAD_CONST, 0, line(5))}, {});
  LegacyGraphState across_state{across, labels, PythonVersion::Py312};
  legacy_remove_redundant_nops(across_state, {}, false);
  ItemList left = across.to_linear_items();
  // Looks at the leading item alone, so the test does not settle what happens to the unlocated NOP
  // in the second block.
  EXPECT_FALSE(left[0].is(Opcode::NOP));
}

}  // namespace
}  // namespace tulo::assembler::block_graph
