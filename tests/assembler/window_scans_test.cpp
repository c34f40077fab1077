#include <gtest/gtest.h>

#include "assembler/scans.h"

namespace tulo::assembler {
namespace {

Label L(uint32_t n) { return Label::from_raw(n); }
// Two calls with the same arguments give equal locations, which matters because several scans
// require neighbouring items to be located alike.
SourceLocation at(uint32_t line, uint32_t column = 0) { return SourceLocation{line, line, column, column + 1}; }

LinearItem ins(Opcode op, uint32_t value = 0, uint32_t line = 1, uint32_t depth = ir::kNoStackDepth) {
  return LinearItem::instruction(op, Oparg::plain(value), at(line), depth);
}
// The operand is a forward label for whatever opcode is given, so this helper does not suit
// backward jumps.
LinearItem jump(Opcode op, uint32_t label, uint32_t line = 1, uint32_t depth = ir::kNoStackDepth) {
  return LinearItem::instruction(op, Oparg::forward(L(label)), at(line), depth);
}
LinearItem mark(uint32_t label) { return LinearItem::marker(L(label)); }

// Two stores to the same slot do not fuse, but a store and a load of that slot do. Slot 16 is
// refused because CPython's superinstructions pack both slots into one byte, four bits each, which
// leaves 0 to 15. A differing line or a borrowing second load also prevents fusing.
TEST(PairFuses, PredictsSuperinstructions) {
  struct Case {
    LinearItem a, b;
    bool fuses;
  } cases[] = {
      {ins(Opcode::LOAD_FAST, 1), ins(Opcode::LOAD_FAST, 2), true},
      {ins(Opcode::STORE_FAST, 3), ins(Opcode::STORE_FAST, 3), false},
      {ins(Opcode::STORE_FAST, 3), ins(Opcode::STORE_FAST, 4), true},
      {ins(Opcode::STORE_FAST, 3), ins(Opcode::LOAD_FAST, 3), true},
      {ins(Opcode::STORE_FAST, 3), ins(Opcode::LOAD_FAST_CHECK, 3), true},
      {ins(Opcode::LOAD_FAST, 3), ins(Opcode::LOAD_FAST, 16), false},
      {ins(Opcode::LOAD_FAST, 3), ins(Opcode::LOAD_FAST, 4, 2), false},
      {ins(Opcode::LOAD_FAST, 3), ins(Opcode::LOAD_FAST_BORROW, 4), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pair_fuses(c.a, c.b), c.fuses) << ir::opcode_name(c.a.opcode) << " " << c.a.operand << " / "
                                              << ir::opcode_name(c.b.opcode) << " " << c.b.operand;
  }
  LinearItem barrier = ins(Opcode::LOAD_FAST, 1);
  // The operands are those of the first accepted row, so the barrier on the first item is what
  // stops the pair.
  barrier.set_barrier(2);
  EXPECT_FALSE(pair_fuses(barrier, ins(Opcode::LOAD_FAST, 2)));
}

TEST(ItemPredicates, JumpsAndLabels) {
  LinearItem none_test = jump(Opcode::POP_JUMP_IF_NONE, 4);
  LinearItem truth_test = jump(Opcode::POP_JUMP_IF_TRUE, 4);
  Label four[] = {L(4)};
  // The result is the raw number of the matched label, with 0 for no match. This matcher takes the
  // None test at the right line, while conditional_jump_label below also takes the truth test.
  EXPECT_EQ(matches_located_conditional(none_test, at(1), four), 4u);
  EXPECT_EQ(matches_located_conditional(truth_test, at(1), four), 0u);
  EXPECT_EQ(matches_located_conditional(none_test, at(2), four), 0u);
  EXPECT_EQ(conditional_jump_label(truth_test, four), 4u);
  EXPECT_TRUE(is_jump_to(jump(Opcode::SEND, 4), L(4)));
  EXPECT_FALSE(is_jump_to(jump(Opcode::JUMP_FORWARD, 4), L(4)));

  ItemList items = {ins(Opcode::NOP), mark(2), mark(3)};
  // Trailing labels are gathered from the end backwards, so L3 comes before L2, and an instruction
  // at the end leaves none. collect_label_ids instead goes in stream order and is not stopped by
  // that NOP.
  EXPECT_EQ(collect_trailing_labels(items), (LabelList{L(3), L(2)}));
  items.push_back(ins(Opcode::NOP));
  EXPECT_TRUE(collect_trailing_labels(items).empty());
  EXPECT_EQ(collect_label_ids(items), (LabelList{L(2), L(3)}));

  LinearItem folded = ins(Opcode::LOAD_CONST, 1);
  LinearItem other = folded;
  // The copies are equal except for fold_record, which is enough to make them different
  // instructions.
  other.fold_record = 3;
  EXPECT_FALSE(same_instruction(folded, other));
}

TEST(WindowScans, SwapRotations) {
  // UNPACK_SEQUENCE 2, SWAP 4, SWAP 3, SWAP 2, then three POP_TOPs and a store: one rotation.
  ItemList rotation = {ins(Opcode::UNPACK_SEQUENCE, 2), ins(Opcode::SWAP, 4), ins(Opcode::SWAP, 3),
                       ins(Opcode::SWAP, 2),           ins(Opcode::POP_TOP), ins(Opcode::POP_TOP),
                       ins(Opcode::POP_TOP),           ins(Opcode::STORE_FAST, 1), ins(Opcode::NOP, 0, 2)};
  // n = 2 needs n + 2 = 4 store items: three pops and one store.
  auto window = scan_window_swaps(rotation);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->store_count, 4u);
  EXPECT_EQ(window->rotations, 1u);
  EXPECT_EQ(window->swap_count, 3u);

  // NOT_TAKEN, SWAP 4, SWAP 3, SWAP 2, POP_TOP, POP_TOP, STORE_FAST x, STORE_FAST y, then
  // another line: a single rotation.
  ItemList single = {ins(Opcode::NOT_TAKEN), ins(Opcode::SWAP, 4),       ins(Opcode::SWAP, 3),
                     ins(Opcode::SWAP, 2),   ins(Opcode::POP_TOP),       ins(Opcode::POP_TOP),
                     ins(Opcode::STORE_FAST, 1), ins(Opcode::STORE_FAST, 2), ins(Opcode::NOP, 0, 2)};
  window = scan_window_swaps(single);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->store_count, 4u);
  EXPECT_EQ(window->swap_count, 3u);
  EXPECT_EQ(window->extra_slots, 2u);
  EXPECT_EQ(window->rotations, 1u);
  // The swaps are now 3, 3, 2, which no longer step down one by one from 4, so there is no window.
  single[1] = ins(Opcode::SWAP, 3);
  EXPECT_FALSE(scan_window_swaps(single));

  ItemList unpack_store = {ins(Opcode::NOT_TAKEN), ins(Opcode::SWAP, 3), ins(Opcode::SWAP, 2),
                           ins(Opcode::POP_TOP),   ins(Opcode::POP_TOP), ins(Opcode::STORE_FAST, 5)};
  // Two descending swaps, two pops and one store on a single line give 2.
  EXPECT_EQ(match_unpack_store_window(unpack_store), std::optional<uint8_t>(2));
  unpack_store[5] = ins(Opcode::STORE_FAST, 5, 3);
  EXPECT_EQ(match_unpack_store_window(unpack_store), std::nullopt);  // not located alike
}

TEST(WindowScans, ConstantPairSwapStore) {
  LinearItem swap = ins(Opcode::SWAP, 2, 4);
  swap.metadata = ir::make_metadata(0, 1);
  // The slot mark and the metadata belong to the SWAP item, so the match needs more than the right
  // opcodes and operands.
  swap.set_hidden_owner_slots(1);
  ItemList items = {mark(1), ins(Opcode::LOAD_CONST, 1, 4), ins(Opcode::LOAD_CONST, 2, 4), swap,
                    ins(Opcode::STORE_FAST, 0, 4), ins(Opcode::STORE_FAST, 1, 4)};
  EXPECT_TRUE(match_constant_pair_swap_store(items));
  // Both stores now write slot 0. The match needs two different targets, and slot 1 is put back
  // afterwards so that the next case differs in the SWAP alone.
  items[5] = ins(Opcode::STORE_FAST, 0, 4);
  EXPECT_FALSE(match_constant_pair_swap_store(items));
  items[5] = ins(Opcode::STORE_FAST, 1, 4);
  items[3] = ins(Opcode::SWAP, 2, 4);  // without the recorded slot
  EXPECT_FALSE(match_constant_pair_swap_store(items));
}

// The jump skips the raise and lands on the marker directly behind it, so the guard is
// self-contained and falls through when the condition holds.
ItemList assertion_guard(uint32_t label) {
  return {jump(Opcode::POP_JUMP_IF_TRUE, label), ins(Opcode::NOT_TAKEN), ins(Opcode::LOAD_COMMON_CONSTANT, 0),
          ins(Opcode::RAISE_VARARGS, 1), mark(label)};
}

TEST(WindowScans, LeadingAssertions) {
  ItemList body = {ins(Opcode::RESUME), ins(Opcode::LOAD_FAST, 0)};
  for (const LinearItem& item : assertion_guard(1)) body.push_back(item);
  body.push_back(ins(Opcode::LOAD_FAST, 0));
  for (const LinearItem& item : assertion_guard(2)) body.push_back(item);
  body.push_back(ins(Opcode::LOAD_CONST, 1));
  body.push_back(ins(Opcode::RETURN_VALUE));
  std::vector<uint8_t> used(3, 0);
  EXPECT_EQ(count_leading_instructions(body, body.size(), &used), 1);
  // The vector is indexed by label number, hence three slots for labels 1 and 2. The guard that
  // ends at L1 is marked as used; the later one at L2 is not.
  EXPECT_EQ(used, (std::vector<uint8_t>{0, 1, 0}));
  // A SWAP directly behind RESUME brings the count to 0. A null pointer is accepted when the
  // caller does not need the marks.
  body.insert(body.begin() + 1, ins(Opcode::SWAP, 2));
  EXPECT_EQ(count_leading_instructions(body, body.size(), nullptr), 0);

  ItemList plain = {ins(Opcode::RESUME), ins(Opcode::LOAD_CONST, 1), ins(Opcode::RETURN_VALUE)};
  EXPECT_EQ(count_leading_instructions(plain, plain.size(), nullptr), 2);
}

TEST(WindowScans, ConstantLoads) {
  // if a: return 1 / return 2
  ItemList body = {ins(Opcode::RESUME, 0, 1, 0),
                   ins(Opcode::LOAD_FAST, 0, 2, 1),
                   ins(Opcode::TO_BOOL, 0, 2, 1),
                   jump(Opcode::POP_JUMP_IF_FALSE, 1, 2, 0),
                   ins(Opcode::NOT_TAKEN, 0, 2, 0),
                   ins(Opcode::LOAD_SMALL_INT, 1, 3, 1),
                   ins(Opcode::RETURN_VALUE, 0, 3, 0),
                   mark(1),
                   ins(Opcode::LOAD_SMALL_INT, 2, 4, 1),
                   ins(Opcode::RETURN_VALUE, 0, 4, 0)};
  EXPECT_EQ(scan_constant_loads(body, nullptr), 1);
  ItemList with_unpack = body;
  with_unpack.insert(with_unpack.begin() + 1, ins(Opcode::UNPACK_SEQUENCE, 2));
  EXPECT_EQ(scan_constant_loads(with_unpack, nullptr), 0);
  // The first eight items end with the marker of L1, so the branch target has no code of its own.
  // The result changes from 1 to 2, the same value as for a body without a jump.
  ItemList ends_at_label(body.begin(), body.begin() + 8);
  EXPECT_EQ(scan_constant_loads(ends_at_label, nullptr), 2);
  ItemList no_jump = {ins(Opcode::RESUME), ins(Opcode::LOAD_CONST, 0), ins(Opcode::RETURN_VALUE)};
  EXPECT_EQ(scan_constant_loads(no_jump, nullptr), 2);
}

TEST(WindowScans, ReachableConstantLoads) {
  std::vector<ItemList> blocks = {{ins(Opcode::LOAD_CONST, 1), ins(Opcode::RETURN_VALUE)},
                                  {ins(Opcode::LOAD_CONST, 2), ins(Opcode::RETURN_VALUE)}};
  // The numbers in order are slots of the result, whose size is the last argument, 3. The first
  // block has mask 1 and sets slot 1; the second has mask 0, so slot 2 stays clear despite its
  // constant load.
  uint32_t order[] = {1, 2};
  uint8_t mask[] = {1, 0};
  EXPECT_EQ(mark_reachable_constant_loads(blocks, order, mask, 3), (std::vector<uint8_t>{0, 1, 0}));
}

}  // namespace
}  // namespace tulo::assembler
