// The instruction record: operands, metadata words, merges and item predicates.
#include <gtest/gtest.h>

#include "assembler/ir.h"

namespace tulo::assembler::ir {
namespace {

// Pins down the packed instruction record: tests build items with the helpers below, change or
// merge them, and read the result back through the accessors. Operand, row and slot changes follow
// one rule, that the recorded-unchanged mark goes once the value really differs. The metadata word
// stores its kind plus one, so a kind field of zero is never valid. Death tests expect exit code
// 101 and a given message for words, payloads or marks that break a precondition. The last tests
// apply predicates and indexes to whole lists of items.
const SourceLocation kLine1{1, 1, 0, 4};
const SourceLocation kLine2{2, 2, 0, 4};

// Calls that leave the defaults alone give equal items, so a test can change one field and know
// that this field alone explains the outcome.
LinearItem instruction(Opcode op, Oparg oparg = Oparg::plain(0),
                       SourceLocation location = kLine1, uint32_t depth = 0, uint8_t kind = 0) {
  return LinearItem::instruction(op, oparg, location, depth, kind);
}

Label L(uint32_t n) { return Label::from_raw(n); }

TEST(LinearItem, IsFortyBytesAndTellsMarkersByTheTagAlone) {
  EXPECT_EQ(sizeof(LinearItem), 40u);
  LinearItem marker = LinearItem::marker(L(7));
  LinearItem load = instruction(Opcode::LOAD_CONST, Oparg::plain(0), SourceLocation{7, 0, 0, 0});
  EXPECT_TRUE(marker.is_label());
  EXPECT_EQ(marker.label(), L(7));
  EXPECT_FALSE(marker == load);  // same first word, different tag
  EXPECT_TRUE(marker == LinearItem::marker(L(7)));
  EXPECT_FALSE(marker == LinearItem::marker(L(8)));
}

// Bits 0x0C of the tag choose the operand kind: none set is plain, 0x04 deferred, 0x08 forward and
// 0x0C backward. Labels and patch numbers are stored less one, so label 7 packs as 6 and patch 1
// as 0. A plain operand is stored as it is and may use all 32 bits.
TEST(Oparg, PackedFormsDecode) {
  EXPECT_EQ(Oparg::from_packed(0xFFFFFFFFu, 0), Oparg::plain(0xFFFFFFFFu));
  EXPECT_EQ(Oparg::from_packed(6, 0x08), Oparg::forward(L(7)));
  EXPECT_EQ(Oparg::from_packed(6, 0x0C | 0x80), Oparg::backward(L(7)));  // other bits ignored
  EXPECT_EQ(Oparg::from_packed(0, 0x04), Oparg::deferred(OperandPatchId::from_raw(1)));
  EXPECT_EQ(Oparg::forward(L(7)).packed_payload(), 6u);
}

// The payload that a plain operand accepts is too high for the other three kinds, since adding the
// one back would leave the 32-bit range.
TEST(OpargDeathTest, UnresolvedPayloadStops) {
  for (uint8_t kind : {0x04, 0x08, 0x0C}) {
    EXPECT_EXIT(Oparg::from_packed(0xFFFFFFFFu, kind), ::testing::ExitedWithCode(101),
                "assertion failed: value <= Self::MAX_VALUE");
  }
}

TEST(LinearItem, SetOpargClearsRecordMarksOnlyWhenTheOperandChanges) {
  LinearItem jump = instruction(Opcode::JUMP_FORWARD, Oparg::forward(L(7)));
  jump.jump_policy = kJumpRecordedUnchanged | kJumpMatchOperand | kJumpNoInlining;
  jump.metadata |= kMetadataChangeBit;
  jump.fusion_policy |= kFusionAuthoredBreakJump;

  jump.set_oparg(Oparg::forward(L(7)));
  EXPECT_EQ(jump.jump_policy, kJumpRecordedUnchanged | kJumpMatchOperand | kJumpNoInlining);
  EXPECT_TRUE(jump.metadata & kMetadataChangeBit);

  // The label is still 7, but a new direction is a new operand too, so both record marks and the
  // change bit go.
  jump.set_oparg(Oparg::backward(L(7)));
  EXPECT_EQ(jump.jump_policy, kJumpNoInlining);
  EXPECT_FALSE(jump.metadata & kMetadataChangeBit);
  EXPECT_EQ(jump.oparg(), Oparg::backward(L(7)));
  EXPECT_TRUE(jump.fusion_policy & kFusionAuthoredBreakJump);  // other bits kept
}

TEST(LinearItem, RetargetKeepsAuthoredPassRetention) {
  LinearItem jump = instruction(Opcode::JUMP_FORWARD, Oparg::forward(L(3)));
  jump.set_nop_retention(2);
  jump.jump_policy |= kJumpAuthoredPass;
  jump.block_flags = kBlockConditionJump | kBlockInlineAllowed;
  // Retention state 2 survives the new target because the authored-pass mark is set. The
  // condition-jump flag is dropped, while the inline flag stays.
  jump.retarget_oparg(Oparg::forward(L(4)));
  EXPECT_EQ(jump.nop_retention(), 2);
  EXPECT_EQ(jump.block_flags, kBlockInlineAllowed);

  // Without the authored-pass mark, the same state 2 falls back to 0 on a real change of target.
  jump.jump_policy &= ~kJumpAuthoredPass;
  jump.retarget_oparg(Oparg::forward(L(5)));
  EXPECT_EQ(jump.nop_retention(), 0);

  jump.set_nop_retention(3);  // only state 2 is reset
  jump.retarget_oparg(Oparg::forward(L(6)));
  EXPECT_EQ(jump.nop_retention(), 3);

  jump.set_nop_retention(2);
  jump.retarget_oparg(Oparg::forward(L(6)));  // equal operand: nothing at all
  EXPECT_EQ(jump.nop_retention(), 2);
}

// Composing a kind from row and column and taking it apart again must give the same pair in all 21
// cells. Kinds 21 and 22 are only looked up, as further members of columns 0 and 3.
TEST(Metadata, GridLookups) {
  // Row 0..2 by column, and the two extra kinds.
  for (uint8_t column = 0; column < 7; ++column) {
    for (uint8_t row = 0; row < 3; ++row) {
      uint8_t kind = metadata_kind_compose(row, column);
      EXPECT_EQ(metadata_kind_row(kind), row);
      EXPECT_EQ(metadata_kind_column(kind), column);
    }
  }
  EXPECT_EQ(metadata_kind_column(21), 0);
  EXPECT_EQ(metadata_kind_row(22), 2);
  EXPECT_EQ(metadata_kind_column(22), 3);
  EXPECT_EQ(metadata_kind_column(14), 4);
  EXPECT_EQ(metadata_kind_column(17), 5);
  EXPECT_EQ(metadata_kind_column(20), 6);
}

// The new kind depends on the old kind's column, not on its old row: 1, 5 and 9 all become 9 under
// selector 2. Selector 5 is no row of the grid and turns kind 1 into 5, the kind that selector 0
// leaves as it is. The recorded mark survives just where the kind comes out the same, as with 9
// under 2 and 5 under 0.
TEST(Metadata, SetRowRecomposesFromTheColumn) {
  struct Case {
    uint8_t kind, selector, expected;
  };
  const Case cases[] = {{1, 2, 9}, {5, 2, 9}, {9, 2, 9}, {1, 5, 5},
                        {21, 0, 0}, {22, 1, 11}, {12, 1, 13}, {5, 0, 5}};
  for (const Case& c : cases) {
    LinearItem item = instruction(Opcode::NOP, Oparg::plain(0), kLine1, 0, c.kind);
    item.jump_policy = kJumpRecordedUnchanged;
    item.set_metadata_row(c.selector);
    EXPECT_EQ(item.metadata_kind(), c.expected) << int(c.kind) << " with " << int(c.selector);
    EXPECT_EQ(item.recorded_unchanged(), c.kind == c.expected) << int(c.kind);
  }
}

// Adding zero slots is no change and keeps the recorded mark. Adding 255 stops at the ceiling of 4
// instead of running into the bits above the counter.
TEST(Metadata, SlotCounterSaturates) {
  LinearItem item = instruction(Opcode::NOP);
  item.jump_policy = kJumpRecordedUnchanged;
  item.add_original_block_slots(0);
  EXPECT_TRUE(item.recorded_unchanged());
  item.add_original_block_slots(255);
  EXPECT_EQ(item.slot_counter(), 4);
  EXPECT_FALSE(item.recorded_unchanged());
}

TEST(MetadataDeathTest, OutOfRangeWordsStop) {
  LinearItem item = instruction(Opcode::NOP);
  // Kinds end at 22, so the stored 24 is the first value past the range.
  item.metadata = 24;  // kind 23
  EXPECT_EXIT(item.metadata_kind(), ::testing::ExitedWithCode(101), "entered unreachable code");
  // The counter sits above the five kind bits; 5 is one more than its ceiling of 4.
  item.metadata = 1 | (5 << 5);
  EXPECT_EXIT(item.slot_counter(), ::testing::ExitedWithCode(101), "entered unreachable code");
  item.metadata = 0x1000;  // only the change bit: kind field 0
  // The operand must differ from the item's plain 0, because an equal one would return before the
  // metadata word is touched.
  EXPECT_EXIT(item.set_oparg(Oparg::plain(1)), ::testing::ExitedWithCode(101),
              "instruction metadata reserves zero");
}

// Clearing is allowed only with all three marks present; two of them stop the process. It then
// removes the deferral and the preservation mark but leaves the empty-join mark in place.
TEST(NopRetentionDeathTest, ClearingRequiresAllThreeMarks) {
  LinearItem item = instruction(Opcode::JUMP_FORWARD, Oparg::forward(L(1)));
  item.jump_policy = kJumpOriginalEmptyJoin | kJumpDefersRedundantRemoval;
  EXPECT_EXIT(item.clear_nop_retention_marks(), ::testing::ExitedWithCode(101),
              "assertion failed: self.preserves_nop_after_threading\\(\\)");
  item.jump_policy |= kJumpPreservesNopAfterThreading;
  item.clear_nop_retention_marks();
  EXPECT_EQ(item.jump_policy, kJumpOriginalEmptyJoin);
}

TEST(Merge, KindsSlotsMarksAndBooleanSequences) {
  auto with_kind = [](uint8_t kind, uint8_t slots = 0) {
    LinearItem item = instruction(Opcode::LOAD_FAST, Oparg::plain(0), kLine1, 1, kind);
    item.add_original_block_slots(slots);
    return item;
  };
  struct Case {
    uint8_t a, b, expected;
  };
  // The winning kind can come from either side: 0 with 9 takes the second, 5 with 12 keeps the
  // first. Two items of kind 21 do not stay 21 but fall back to 0.
  for (const Case& c : {Case{0, 9, 9}, Case{5, 12, 5}, Case{3, 6, 6}, Case{21, 21, 0}}) {
    LinearItem merged = merge_instruction_metadata(Opcode::LOAD_FAST_LOAD_FAST, 0x12,
                                                   with_kind(c.a), with_kind(c.b));
    EXPECT_EQ(merged.metadata_kind(), c.expected) << int(c.a) << "+" << int(c.b);
    EXPECT_EQ(merged.oparg(), Oparg::plain(0x12));
  }
  // Slot counters add up under the same ceiling as before: 3 + 3 would be 6 and becomes 4.
  EXPECT_EQ(merge_instruction_metadata(Opcode::NOP, 0, with_kind(0, 3), with_kind(0, 3))
                .slot_counter(),
            4);

  LinearItem a = with_kind(0), b = with_kind(0);
  // Hidden slots add up to 1100 here, which the merge caps at 1023.
  a.set_hidden_owner_slots(1000);
  b.set_hidden_owner_slots(100);
  // The mark against fusion with the previous item still concerns the pair's outer edge and is
  // kept. A's mark against fusion with the next one concerns the seam inside the pair, so it does
  // not come through.
  a.fusion_policy |= kFusionUsesNextLocation | kFusionNoFusionWithPrevious | kFusionNoFusionWithNext;
  b.location = kLine2;
  b.stack_depth = 7;
  // The merge drops these low and high policy bits and keeps only the ban on inlining.
  a.jump_policy = 0x7003 | kJumpNoInlining;
  b.block_flags = 0x80;
  // The top two bits are the barrier field: A has 3 and B has 2. Taking B's field and A's low bit
  // gives 0x81.
  a.block_flags = 0xC1;
  LinearItem c = merge_instruction_metadata(Opcode::STORE_FAST_LOAD_FAST, 0, a, b);
  EXPECT_EQ(c.hidden_owner_slots(), 1023);
  EXPECT_EQ(c.location, kLine2);
  EXPECT_EQ(c.stack_depth, 7u);
  EXPECT_EQ(c.fusion_policy, kFusionNoFusionWithPrevious);  // uses_next_location needs both
  EXPECT_EQ(c.jump_policy, kJumpNoInlining);
  EXPECT_EQ(c.block_flags, 0x81);  // the barrier field from B alone

  struct Bools {
    uint8_t a, b, expected;
  };
  // Order counts: 1 then 2 gives 3, but 2 then 1 gives 4. A first item that is already 3 or 4
  // keeps its value whatever follows in these cases, and 0 gives way to the second item's value.
  for (const Bools& bs : {Bools{1, 2, 3}, Bools{2, 1, 4}, Bools{3, 4, 3}, Bools{0, 2, 2},
                          Bools{4, 1, 4}, Bools{1, 1, 1}}) {
    LinearItem x = with_kind(0), y = with_kind(0);
    x.bool_sequence = bs.a;
    y.bool_sequence = bs.b;
    EXPECT_EQ(merge_instruction_metadata(Opcode::NOP, 0, x, y).bool_sequence, bs.expected);
  }
}

TEST(Metadata, LegacyRebuildClearsBitsNineToEleven) {
  LinearItem item = instruction(Opcode::NOP);
  // The low 1 is kind 0 as stored; it has to survive, since a word of zero would be invalid.
  item.metadata = 0x0E01;
  clear_legacy_metadata_flags(item);
  EXPECT_EQ(item.metadata, 0x0001);
}

TEST(Equality, BoolSequenceCountsInFullEqualityOnly) {
  LinearItem a = instruction(Opcode::LOAD_FAST);
  LinearItem b = a;
  b.bool_sequence = 1;
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a.same_except_bool_sequence(b));
  // The first argument is a running count: an equal pair raises 2 to 3, while this pair, differing
  // only in its boolean sequence, adds nothing to 0.
  EXPECT_EQ(instructions_equivalent(0, a, b), 0u);
  EXPECT_EQ(instructions_equivalent(2, a, a), 3u);
}

TEST(ItemPredicates, Table) {
  LinearItem ret = instruction(Opcode::RETURN_VALUE);
  LinearItem cond = instruction(Opcode::POP_JUMP_IF_FALSE, Oparg::forward(L(2)));
  LinearItem ret_const = instruction(Opcode::RETURN_CONST);
  LinearItem patched = instruction(Opcode::LOAD_CONST, Oparg::deferred(OperandPatchId::from_raw(1)));
  LinearItem marker = LinearItem::marker(L(2));

  // The answer comes from the last real instruction, with markers skipped. A list holding just a
  // marker has nothing that ends the flow, so it falls through.
  EXPECT_TRUE(falls_through(std::vector{cond}));
  EXPECT_FALSE(falls_through(std::vector{ret_const, marker}));
  EXPECT_TRUE(falls_through(std::vector{marker}));
  // A deferred operand names a patch and not a label, so it yields no target; a marker behind a
  // jump does not hide the jump.
  EXPECT_EQ(last_jump_target(std::vector{patched}), std::nullopt);
  EXPECT_EQ(last_jump_target(std::vector{cond, marker}), L(2));
  EXPECT_EQ(next_is_terminal(std::vector{ret, marker}), true);
  // With no instruction in the list there is no answer, which differs from a plain false.
  EXPECT_EQ(next_is_terminal(std::vector{marker}), std::nullopt);
  EXPECT_TRUE(find_jump_to(std::vector{marker, cond}, L(2)));
  EXPECT_FALSE(find_jump_to(std::vector{cond}, L(3)));

  // Barrier 1 makes a boundary and barrier 2 does not. A retained NOP and an operand still waiting
  // for its patch count as boundaries as well.
  LinearItem load = instruction(Opcode::LOAD_FAST);
  load.set_barrier(1);
  EXPECT_TRUE(is_block_boundary(load));
  load.set_barrier(2);
  EXPECT_FALSE(is_block_boundary(load));
  LinearItem nop = instruction(Opcode::NOP);
  nop.set_nop_retention(1);
  EXPECT_TRUE(is_block_boundary(nop));
  EXPECT_TRUE(is_block_boundary(patched));

  std::vector<LinearItem> five(5, instruction(Opcode::NOP));
  // The pattern covers six items, so a window of five is refused even though all its depths agree.
  EXPECT_FALSE(window_matches_depths(five, depth_pattern(0, 0, 0, 0, 0, 0)));
  std::vector<LinearItem> six(6, instruction(Opcode::NOP));
  six[5].stack_depth = kNoStackDepth;
  DepthPattern pattern = depth_pattern(0, 0, 0, 0, 0, 0);
  // An emptied pattern entry accepts the item without a depth, where a number would have to be
  // met.
  pattern[5].reset();
  EXPECT_TRUE(window_matches_depths(six, pattern));

  LinearItem unlocated = instruction(Opcode::NOP, Oparg::plain(0), SourceLocation::none());
  EXPECT_FALSE(any_located_or_slotted(std::vector{unlocated}));
  // A hidden slot is enough to make the item count, though it still has no location.
  unlocated.set_hidden_owner_slots(1);
  EXPECT_TRUE(any_located_or_slotted(std::vector{unlocated}));

  LinearItem converted = instruction(Opcode::NOP, Oparg::plain(0), kLine1, 0, kPseudoOpMarkerKind);
  converted.fusion_policy |= kFusionConvertedPopBlock;
  EXPECT_FALSE(any_not_converted_pop_block_marker(std::vector{converted}));
  EXPECT_TRUE(any_not_converted_pop_block_marker(std::vector{converted, nop}));

  // Labels are collected from the end backwards, so 4 comes before 3, and the walk stops at the
  // return.
  EXPECT_EQ(trailing_labels(std::vector{ret, LinearItem::marker(L(3)), LinearItem::marker(L(4))}),
            (LabelList{L(4), L(3)}));
  EXPECT_TRUE(trailing_labels(std::vector{ret, marker}, true).empty());
  // The index counts instructions from zero and passes over markers: 0 is the return, 1 the
  // conditional jump.
  EXPECT_EQ(nth_instruction_from_end(std::vector{cond, marker, ret}, 1)->opcode,
            Opcode::POP_JUMP_IF_FALSE);
}

TEST(ItemPredicates, UnreachableItemAccounting) {
  LabelSet first = {L(1), L(2)}, second = {L(1)};
  FxHashMap<Label, std::vector<uint32_t>> label_constants;
  label_constants[L(1)] = {4, 5};
  std::vector<uint32_t> constants;
  uint32_t max_depth = 0;
  // A marker takes its label out of both sets and appends the constants filed under that label,
  // here 4 and 5.
  EXPECT_TRUE(account_unreachable_item(first, second, label_constants, constants, max_depth,
                                       LinearItem::marker(L(1))));
  EXPECT_FALSE(first.contains(L(1)));
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(constants, (std::vector<uint32_t>{4, 5}));
  LinearItem slotted = instruction(Opcode::LOAD_CONST, Oparg::plain(9), kLine1, 3);
  slotted.add_original_block_slots(1);
  // The load adds its own constant 9 behind those already collected. The depth of 5 checked below
  // comes from the next item, whose depth 4 is raised by one.
  EXPECT_FALSE(account_unreachable_item(first, second, label_constants, constants, max_depth, slotted));
  EXPECT_FALSE(account_unreachable_item(first, second, label_constants, constants, max_depth,
                                        instruction(Opcode::CLEANUP_THROW, Oparg::plain(0), kLine1, 4)));
  EXPECT_EQ(constants, (std::vector<uint32_t>{4, 5, 9}));
  EXPECT_EQ(max_depth, 5u);
}

// Label 1 stands at positions 0 and 5: the later position wins, and the label is noted as a
// duplicate. Forward sources are item positions in list order, so label 2 gets 1 and 3. The
// backward jump makes label 1 a jump target without giving it a forward source. Only the jump with
// the authored-break mark adds an exit target.
TEST(LabelIndex, PositionsDuplicatesAndJumpSources) {
  LinearItem exit = instruction(Opcode::JUMP_FORWARD, Oparg::forward(L(2)));
  exit.fusion_policy |= kFusionAuthoredBreakJump;
  std::vector<LinearItem> items = {
      LinearItem::marker(L(1)), instruction(Opcode::POP_JUMP_IF_TRUE, Oparg::forward(L(2))),
      instruction(Opcode::JUMP_BACKWARD, Oparg::backward(L(1))), exit,
      LinearItem::marker(L(2)), LinearItem::marker(L(1))};
  std::optional<LabelIndex> cell;
  index_labels_into_sets(cell, items);
  ASSERT_TRUE(cell.has_value());
  EXPECT_EQ(cell->label_positions.at(L(1)), 5u);
  EXPECT_TRUE(cell->duplicate_labels.contains(L(1)));
  EXPECT_FALSE(cell->duplicate_labels.contains(L(2)));
  EXPECT_EQ(cell->forward_jump_sources.at(L(2)), (std::vector<size_t>{1, 3}));
  EXPECT_FALSE(cell->forward_jump_sources.contains(L(1)));
  EXPECT_TRUE(cell->jump_targets.contains(L(1)));
  EXPECT_TRUE(cell->exit_jump_targets.contains(L(2)));
  EXPECT_FALSE(cell->exit_jump_targets.contains(L(1)));
}

}  // namespace
}  // namespace tulo::assembler::ir
