// Segment plans, graph queries, labelled pattern scans and the 3.15 common constants.
#include <gtest/gtest.h>

#include "assembler/block_graph.h"
#include "compiler/constant/constant_pool.h"

namespace tulo::assembler::block_graph {
namespace {

using compiler::constant::ConstantValue;

Label L(uint32_t n) { return Label::from_raw(n); }
LinearItem ins(Opcode op, uint32_t value = 0, uint32_t line = 1) {
  return LinearItem::instruction(op, Oparg::plain(value), SourceLocation{line, line, 0, 1}, 0);
}
LinearItem jump(Opcode op, uint32_t label) {
  return LinearItem::instruction(op, Oparg::forward(L(label)), SourceLocation{1, 1, 0, 1}, 0);
}
LinearItem mark(uint32_t label) { return LinearItem::marker(L(label)); }

std::vector<size_t> block_sizes(const BlockGraph& graph) {
  std::vector<size_t> sizes;
  for (BasicBlockId id : graph.emission_order()) sizes.push_back(graph.block(id).size());
  return sizes;
}

TEST(SegmentPlans, AgreesWithSplittingAndRepartitions) {
  ItemList items = {ins(Opcode::NOP), jump(Opcode::POP_JUMP_IF_TRUE, 1), ins(Opcode::NOP), mark(1), ins(Opcode::NOP)};
  BlockGraph graph = BlockGraph::from_items(items, {});
  EXPECT_TRUE(graph.segment_for_emission({}));

  // Merge two blocks by hand: the first ends in a jump followed by more instructions.
  BlockGraph merged = BlockGraph::from_items(items, {});
  // The second block is copied before anything changes and emptied after the append, so each item
  // still occurs once and in the same order.
  BasicBlockId first = merged.emission_order()[0];
  ItemList second = merged.block(merged.emission_order()[1]);
  merged.append_items_to_block(first, second);
  merged.block_mut(merged.emission_order()[1]).clear();
  // The blocks now read [NOP, jump, NOP], [], [label 1, NOP], with a jump in the middle of the
  // first. Applying the plan cuts after the jump and drops the empty block, which gives 2, 1 and 2
  // items again.
  EXPECT_FALSE(merged.segment_for_emission({}));
  merged.apply_segment_plan({});
  EXPECT_EQ(block_sizes(merged), (std::vector<size_t>{2, 1, 2}));
  EXPECT_EQ(merged.to_linear_items(), items);
  EXPECT_EQ(merged.block_of_label(L(1)), merged.emission_order()[2]);

  // A head label splits a run of labels.
  ItemList labels = {mark(4), mark(5), ins(Opcode::NOP)};
  BlockGraph one = BlockGraph::from_items(labels, {});
  // Without heads the two labels share one block. Making 5 a head moves it and the NOP into a
  // second block, so the sizes become 1 and 2.
  LabelSet heads = {L(5)};
  EXPECT_FALSE(one.segment_for_emission(heads));
  one.apply_segment_plan(heads);
  EXPECT_EQ(block_sizes(one), (std::vector<size_t>{1, 2}));
}

TEST(GraphQueries, EmissionOrderSearchAndTargets) {
  ItemList items = {mark(3), ins(Opcode::NOP), ins(Opcode::LOAD_CONST, 4), jump(Opcode::JUMP_FORWARD, 7), mark(7),
                    ins(Opcode::RETURN_VALUE)};
  BlockGraph graph = BlockGraph::from_items(items, {});
  std::vector<ItemPosition> positions = graph.emission_items_iter();
  size_t cursor = 0;
  uint64_t counter = 0;
  // The search steps over the label and the NOP, so LOAD_CONST is the third item taken. The
  // counter ends at 3, and the number returned is 10 + 3 = 13.
  auto found = find_in_emission_order(graph, positions, cursor, 10, counter);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->first.is(Opcode::LOAD_CONST));
  EXPECT_EQ(found->second, 13u);
  EXPECT_EQ(counter, 3u);
  EXPECT_FALSE(block_item_instruction(graph, graph.emission_order()[0], 0));

  BasicBlockId last = graph.emission_order()[1];
  // The jump must be unconditional and its label must stand in the given block. The next two
  // checks break one condition each.
  EXPECT_TRUE(is_jump_to_label(graph, last, jump(Opcode::JUMP_FORWARD, 7)));
  EXPECT_FALSE(is_jump_to_label(graph, last, jump(Opcode::POP_JUMP_IF_TRUE, 7)));
  EXPECT_FALSE(is_jump_to_label(graph, last, jump(Opcode::JUMP_FORWARD, 9)));
  EXPECT_TRUE(collect_leading_labels(ItemList{ins(Opcode::NOP), mark(1)}).empty());

  BlockListCursor list_cursor;
  std::vector<BasicBlockId> all = graph.emission_order();
  // The only jump to 7 is in the first block, so finding it again would take a fresh cursor.
  EXPECT_TRUE(any_block_targets_label(graph, all, list_cursor, L(7)));
  EXPECT_FALSE(any_block_targets_label(graph, all, list_cursor, L(7)));  // continues after the hit
}

TEST(PatternScans, OccurrencesMarkedJumpsAndBreaks) {
  ItemList pattern = {mark(5), ins(Opcode::LOAD_CONST, 0), ins(Opcode::RETURN_VALUE)};
  ItemList items = pattern;
  LinearItem marked_jump = jump(Opcode::JUMP_FORWARD, 9);
  // The graphs are built from copies, so this local jump keeps its mark and can be used again for
  // the second graph.
  marked_jump.metadata |= 0x1000;
  ItemList tail = {mark(3), ins(Opcode::NOP), marked_jump, mark(9), ins(Opcode::RETURN_VALUE)};
  items.insert(items.end(), tail.begin(), tail.end());
  BlockGraph graph = BlockGraph::from_items(items, {});
  BlockGraph::PatternMap patterns;
  // The 2 selects an item by its index inside the pattern, here the RETURN_VALUE. The pattern
  // occurs once, at the start of the first block, so 2 is also the item's index there.
  patterns[L(5)] = BlockGraph::ItemPattern{pattern, {2}};
  PositionSet selected = graph.pattern_positions(patterns);
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_TRUE(selected.contains(ItemPosition{2, graph.emission_order()[0]}));

  LabelSet entries = {L(3)};
  // Only a NOP since label 3: no pair.
  EXPECT_TRUE(graph.marked_jump_label_pairs(entries, {}).empty());
  // The scan cleared the marks; a store in place of the NOP with the mark again gives the pair.
  ItemList stored = {mark(3), ins(Opcode::STORE_FAST, 1), marked_jump, mark(9), ins(Opcode::RETURN_VALUE)};
  BlockGraph second = BlockGraph::from_items(stored, {});
  auto pairs = second.marked_jump_label_pairs(entries, {});
  // A pair packs the entry label into the high 32 bits and the jump target into the low 32: 3 *
  // 4294967296 + 9.
  EXPECT_TRUE(pairs.contains((uint64_t{3} << 32) | 9));
  for (const LinearItem& item : second.to_linear_items()) {
    if (item.is_instruction()) {
      EXPECT_EQ(item.metadata & 0x1000, 0);
    }
  }
}

TEST(CommonConstants, LoadsOfCommonValues) {
  compiler::constant::ConstantTable table;
  // Insertion order fixes the indices that LOAD_CONST uses below. None at 0 becomes operand 7 and
  // -1 at 4 becomes 11, while the integer 0 at 5 is left as LOAD_CONST.
  for (ConstantValue v : {ConstantValue::none(), ConstantValue::str(""), ConstantValue::boolean(true),
                          ConstantValue::boolean(false), ConstantValue::from_i64(-1), ConstantValue::from_i64(0)}) {
    table.insert(v).value();
  }
  compiler::constant::ConstantPool pool(table, nullptr);
  ItemList items;
  for (uint32_t k = 0; k < 6; ++k) items.push_back(ins(Opcode::LOAD_CONST, k));
  BlockGraph graph = BlockGraph::from_items(items, {});
  bool changed = false;
  graph.use_common_constants(pool, changed);
  EXPECT_TRUE(changed);
  ItemList out = graph.to_linear_items();
  for (uint32_t k = 0; k < 5; ++k) {
    EXPECT_TRUE(out[k].is(Opcode::LOAD_COMMON_CONSTANT));
    EXPECT_EQ(out[k].operand, 7 + k);
  }
  EXPECT_TRUE(out[5].is(Opcode::LOAD_CONST));
}

}  // namespace
}  // namespace tulo::assembler::block_graph
