/*
 * Checks the rewrites that look at neighbouring instructions: fusing two local loads or stores,
 * turning overwritten stores into pops, folding boolean tests into one instruction, and finding
 * COPY and POP_TOP pairs that cancel. The helpers build instructions with or without a location,
 * and shape() reduces a result to opcodes and operands. Since shape() drops locations and flags,
 * the tests assert those separately.
 */
#include <gtest/gtest.h>

#include "assembler/block_graph.h"

namespace tulo::assembler::block_graph {
namespace {

LinearItem ins(Opcode op, uint32_t value, uint32_t line, uint32_t column = 0, uint32_t end_column = 1) {
  return LinearItem::instruction(op, Oparg::plain(value), SourceLocation{line, line, column, end_column}, 1);
}
LinearItem unlocated(Opcode op, uint32_t value = 0) {
  return LinearItem::instruction(op, Oparg::plain(value), SourceLocation::none(), 1);
}

std::vector<std::pair<Opcode, uint32_t>> shape(const ItemList& items) {
  std::vector<std::pair<Opcode, uint32_t>> out;
  for (const LinearItem& item : items) out.emplace_back(item.opcode, item.operand);
  return out;
}

TEST(Superinstructions, FusionRules) {
  // Two local indices share one operand, four bits each: 3 * 16 + 15 = 63. Index 16 in the next
  // case needs a fifth bit.
  ItemList a = {ins(Opcode::LOAD_FAST, 3, 1), ins(Opcode::LOAD_FAST, 15, 1)};
  EXPECT_TRUE(fuse_superinstructions(a));
  EXPECT_EQ(shape(a), (std::vector<std::pair<Opcode, uint32_t>>{{Opcode::LOAD_FAST_LOAD_FAST, 63}}));

  ItemList b = {ins(Opcode::LOAD_FAST, 3, 1), ins(Opcode::LOAD_FAST, 16, 1)};
  EXPECT_FALSE(fuse_superinstructions(b));
  ItemList c = {ins(Opcode::LOAD_FAST, 1, 4), unlocated(Opcode::LOAD_FAST, 2)};
  EXPECT_FALSE(fuse_superinstructions(c));
  // Fusion runs left to right without overlap: 1 and 2 become 1 * 16 + 2 = 18, and the third load
  // has no partner.
  ItemList d = {ins(Opcode::LOAD_FAST, 1, 1), ins(Opcode::LOAD_FAST, 2, 1), ins(Opcode::LOAD_FAST, 3, 1)};
  EXPECT_TRUE(fuse_superinstructions(d));
  EXPECT_EQ(shape(d), (std::vector<std::pair<Opcode, uint32_t>>{{Opcode::LOAD_FAST_LOAD_FAST, 18},
                                                                {Opcode::LOAD_FAST, 3}}));
  // A plain load and a borrowing load do not combine, but a store followed by a borrowing load
  // does, and the result is the ordinary STORE_FAST_LOAD_FAST.
  ItemList e = {ins(Opcode::LOAD_FAST, 1, 1), ins(Opcode::LOAD_FAST_BORROW, 2, 1),
                ins(Opcode::STORE_FAST, 1, 1), ins(Opcode::LOAD_FAST_BORROW, 2, 1)};
  EXPECT_TRUE(fuse_superinstructions(e));
  EXPECT_EQ(shape(e), (std::vector<std::pair<Opcode, uint32_t>>{{Opcode::LOAD_FAST, 1},
                                                                {Opcode::LOAD_FAST_BORROW, 2},
                                                                {Opcode::STORE_FAST_LOAD_FAST, 18}}));
  ItemList marked = {ins(Opcode::STORE_FAST, 1, 1), ins(Opcode::STORE_FAST, 2, 1)};
  marked[1].fusion_policy |= ir::kFusionNoFusionWithPrevious;
  EXPECT_FALSE(fuse_superinstructions(marked));
}

TEST(Superinstructions, UnlocatedFollowerTakesThePairsPosition) {
  // The fused instruction keeps the store's columns 4 to 5. The load's columns 10 to 11 would be
  // lost, so the unlocated POP_TOP behind the pair takes them over.
  ItemList items = {ins(Opcode::STORE_FAST, 1, 5, 4, 5), ins(Opcode::LOAD_FAST, 2, 5, 10, 11),
                    unlocated(Opcode::POP_TOP)};
  fuse_superinstructions(items);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].location, (SourceLocation{5, 5, 4, 5}));
  EXPECT_EQ(items[1].location, (SourceLocation{5, 5, 10, 11}));
}

TEST(PairPeepholes, DuplicateStores) {
  // A store becomes POP_TOP when the next one writes the same local on the same line. The last
  // store to 2 has to stay, and both stores to 3 stay because their lines differ.
  BlockGraph g = BlockGraph::from_items({ins(Opcode::STORE_FAST, 2, 1), ins(Opcode::STORE_FAST, 2, 1),
                                         ins(Opcode::STORE_FAST, 2, 1), ins(Opcode::STORE_FAST, 3, 2),
                                         ins(Opcode::STORE_FAST, 3, 3)},
                                        {});
  bool changed = false;
  pop_top_duplicate_store_fast(g, changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(shape(g.block(BasicBlockId::from_raw(1))),
            (std::vector<std::pair<Opcode, uint32_t>>{{Opcode::POP_TOP, 0},
                                                      {Opcode::POP_TOP, 0},
                                                      {Opcode::STORE_FAST, 2},
                                                      {Opcode::STORE_FAST, 3},
                                                      {Opcode::STORE_FAST, 3}}));
}

TEST(PairPeepholes, BooleanPairs) {
  struct Case {
    Opcode a;
    uint32_t x;
    Opcode b;
    Opcode result_a;
    Opcode result_b;
    uint32_t result_operand;
  };
  // A successful fold leaves the result in the second item, on the later line. COMPARE_OP gains 16
  // for a boolean result (2 + 16 = 18), UNARY_NOT flips IS_OP from 0 to 1, and two UNARY_NOTs
  // cancel. LOAD_FAST is the control that must not change.
  const Case cases[] = {
      {Opcode::COMPARE_OP, 2, Opcode::TO_BOOL, Opcode::NOP, Opcode::COMPARE_OP, 18},
      {Opcode::IS_OP, 0, Opcode::UNARY_NOT, Opcode::NOP, Opcode::IS_OP, 1},
      {Opcode::CONTAINS_OP, 1, Opcode::TO_BOOL, Opcode::NOP, Opcode::CONTAINS_OP, 1},
      {Opcode::UNARY_NOT, 0, Opcode::TO_BOOL, Opcode::NOP, Opcode::UNARY_NOT, 0},
      {Opcode::UNARY_NOT, 0, Opcode::UNARY_NOT, Opcode::NOP, Opcode::NOP, 0},
      {Opcode::TO_BOOL, 0, Opcode::TO_BOOL, Opcode::NOP, Opcode::TO_BOOL, 0},
      {Opcode::LOAD_FAST, 0, Opcode::TO_BOOL, Opcode::LOAD_FAST, Opcode::TO_BOOL, 0},
  };
  for (const Case& c : cases) {
    LinearItem a = ins(c.a, c.x, 1);
    LinearItem b = ins(c.b, 0, 2);
    simplify_bool_pair(a, b, /*py315=*/true);
    EXPECT_EQ(a.opcode, c.result_a);
    EXPECT_EQ(b.opcode, c.result_b);
    EXPECT_EQ(b.operand, c.result_operand);
    EXPECT_EQ(b.location.line, 2u);
    EXPECT_EQ((a.metadata & 0x8000) != 0, c.a == Opcode::CONTAINS_OP);
  }
}

TEST(PairPeepholes, CopyPopPairs) {
  // Each POP_TOP closes the latest open COPY, as brackets nest: 1 with 2, then 0 with 3. The
  // indices come back ascending, not pair by pair.
  ItemList nested = {ins(Opcode::COPY, 1, 1), ins(Opcode::COPY, 1, 1), ins(Opcode::POP_TOP, 0, 1),
                     ins(Opcode::POP_TOP, 0, 1)};
  EXPECT_EQ(copy_pop_pair_indices(nested), (std::vector<size_t>{0, 1, 2, 3}));
  ItemList broken = {ins(Opcode::COPY, 1, 1), ins(Opcode::LOAD_CONST, 0, 1), ins(Opcode::POP_TOP, 0, 1)};
  EXPECT_TRUE(copy_pop_pair_indices(broken).empty());
  ItemList labelled = {ins(Opcode::COPY, 1, 1), ins(Opcode::POP_TOP, 0, 1),
                       LinearItem::marker(Label::from_raw(1)), ins(Opcode::POP_TOP, 0, 1)};
  EXPECT_EQ(copy_pop_pair_indices(labelled), (std::vector<size_t>{0, 1}));
}

}  // namespace
}  // namespace tulo::assembler::block_graph
