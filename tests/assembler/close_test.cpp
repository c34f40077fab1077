// Closing the linear stream: operand patches, constant rewrites of 3.14+, record preparation.
#include <gtest/gtest.h>

#include "stream_builder.h"

#include "compiler/compile_error.h"

namespace tulo::assembler {
namespace {

using namespace testing;

// Builds the full compile error from the returned text, so the tests see the prefix that
// CompileError::internal adds.
std::string patch_error(StreamBuilder& s) {
  std::optional<std::string> error = s.a.check_operand_patches();
  return error ? compiler::CompileError::internal(*error).message() : "";
}

TEST(OperandPatches, SubstitutedOnceThenConsumed) {
  StreamBuilder s;
  OperandPatchId id = s.a.emit_with_operand_patch(Opcode::LOAD_CONST, 1);
  // The emitter leaves a placeholder in the operand, and the value is supplied later through the
  // patch's position in the list. The check writes it into the instruction and empties the list,
  // so a second check has nothing to do.
  s.a.operand_patches[id.position()].resolution = 7;
  EXPECT_EQ(s.a.check_operand_patches(), std::nullopt);
  EXPECT_EQ(s.items()[0].oparg(), Oparg::plain(7));
  EXPECT_TRUE(s.a.operand_patches.empty());
  EXPECT_EQ(s.a.check_operand_patches(), std::nullopt);
}

TEST(OperandPatches, Failures) {
  {
    StreamBuilder s;
    s.a.emit_with_operand_patch(Opcode::LOAD_CONST, 1);
    s.a.operand_patches[0].resolution = 3;
    // Overwriting the operand destroys the only reference to the patch, so its value has nowhere
    // to go. This message gives the position in the list, 0, while the next ones give the id,
    // which starts at 1.
    s.last().set_oparg(Oparg::plain(3));
    EXPECT_EQ(patch_error(s), "internal compiler error: resolved operand patch 0 has no instruction");
  }
  {
    StreamBuilder s;
    s.a.emit_with_operand_patch(Opcode::LOAD_CONST, 1);
    EXPECT_EQ(patch_error(s), "internal compiler error: operand patch 1 was never resolved");
  }
  {
    StreamBuilder s;
    s.a.emit_with_operand_patch(Opcode::LOAD_CONST, 1);
    s.a.operand_patches[0].resolution = 0;
    // Raw id 1 is the patch just emitted, so two instructions now claim a value that may feed only
    // one.
    s.op(Opcode::LOAD_CONST, Oparg::deferred(OperandPatchId::from_raw(1)));
    EXPECT_EQ(patch_error(s), "internal compiler error: operand patch 1 belongs to more than one instruction");
  }
  {
    StreamBuilder s;
    s.a.emit_with_operand_patch(Opcode::LOAD_CONST, 1);
    s.a.operand_patches[0].resolution = 0;
    s.op(Opcode::LOAD_CONST, Oparg::deferred(OperandPatchId::from_raw(5)));
    EXPECT_EQ(patch_error(s), "internal compiler error: instruction references unknown operand patch 5");
  }
  {
    StreamBuilder s;
    s.a.emit_with_operand_patch(Opcode::LOAD_CONST, 1);
    // The patch has no value either, but the taken stream is what gets reported. Patches have to
    // be checked before the stream is taken.
    s.a.take_linear_stream();
    EXPECT_EQ(patch_error(s), "internal compiler error: operand patches reached the prepared assembler graph");
  }
}

TEST(OperandPatches, KeepRecordedCopiesEqualToTheStream) {
  StreamBuilder s;
  OperandPatchId id = s.a.emit_with_operand_patch(Opcode::LOAD_CONST, 1);
  // The flag is set before the copies are made, so both records start out identical to the stream
  // item. After the check the owner slot copy still equals that item, while the copy in the fold
  // record has the new operand but has lost the flag.
  s.last().jump_policy |= ir::kJumpRecordedUnchanged;
  s.a.records->fold_owner_slot_instructions.push_back(s.last());
  s.a.records->constant_fold_records.push_back({s.last()});
  s.a.operand_patches[id.position()].resolution = 4;
  ASSERT_EQ(s.a.check_operand_patches(), std::nullopt);
  const LinearItem& load = s.items()[0];
  EXPECT_TRUE(load.recorded_unchanged());
  EXPECT_EQ(s.a.records->fold_owner_slot_instructions[0], load);
  EXPECT_FALSE(s.a.records->constant_fold_records[0].kept_instruction.recorded_unchanged());
  EXPECT_EQ(s.a.records->constant_fold_records[0].kept_instruction.oparg(), Oparg::plain(4));
}

TEST(CloseStream, ConstantPopPairsBecomeNopsOn314Only) {
  for (PythonVersion target : {PythonVersion::Py313, PythonVersion::Py314}) {
    StreamBuilder s(target);
    s.op(Opcode::LOAD_CONST, 1);
    s.op(Opcode::POP_TOP);
    s.op(Opcode::LOAD_CONST, 1);
    s.a.close_linear_stream();
    // Only the first two items form a pair, as the trailing LOAD_CONST has no POP_TOP behind it.
    // On 3.14 both become NOPs and the constant's operand is reset to 0.
    bool rewritten = target == PythonVersion::Py314;
    EXPECT_EQ(s.items()[0].opcode, rewritten ? Opcode::NOP : Opcode::LOAD_CONST);
    EXPECT_EQ(s.items()[1].opcode, rewritten ? Opcode::NOP : Opcode::POP_TOP);
    EXPECT_EQ(s.items()[0].oparg(), Oparg::plain(rewritten ? 0 : 1));
  }
  StreamBuilder s;  // the flag is what enables the rewrite
  s.op(Opcode::LOAD_CONST, 1);
  s.op(Opcode::POP_TOP);
  s.a.constant_pop_seen = false;
  s.a.close_linear_stream();
  EXPECT_EQ(s.items()[0].opcode, Opcode::LOAD_CONST);
}

// LOAD_CONST a; JUMP_FORWARD L; ...; L: POP_TOP; LOAD_CONST b; RETURN_VALUE
void emit_constant_jump_to_return(StreamBuilder& s, bool with_region) {
  // The labels get numbers 1 to 4 in this order. The items are 0 start, 1 LOAD_CONST 1, 2
  // JUMP_FORWARD, 3 end, 4 handler, 5 RERAISE, 6 exit, 7 POP_TOP, 8 LOAD_CONST 2, 9 RETURN_VALUE.
  // The exit block lies outside the region from start to end.
  Label start = s.a.new_label(), end = s.a.new_label(), handler = s.a.new_label(),
        exit = s.a.new_label();
  s.bind({start});
  s.op(Opcode::LOAD_CONST, 1, kLine1, 1);
  s.jump(Opcode::JUMP_FORWARD, exit, kLine1, 1);
  s.bind({end, handler});
  s.op(Opcode::RERAISE, 0, kNoLocation, 0);
  s.bind({exit});
  s.op(Opcode::POP_TOP, 0, kLine2, 0);
  s.op(Opcode::LOAD_CONST, 2, kLine3, 1);
  s.op(Opcode::RETURN_VALUE, 0, kLine3, 0);
  if (with_region) s.a.push_exception_region(start, end, handler, 0, false);
}

TEST(CloseStream, ConstantJumpTakesACopyOfTheReturn) {
  StreamBuilder s;
  emit_constant_jump_to_return(s, false);
  s.a.close_linear_stream();
  // The value loaded at item 1 would only be popped after the jump, so the load and the jump are
  // overwritten in place with LOAD_CONST 2 and RETURN_VALUE. No item is added, which is why
  // POP_TOP is still item 7.
  EXPECT_TRUE(s.items()[1].is(Opcode::LOAD_CONST));
  EXPECT_EQ(s.items()[1].oparg(), Oparg::plain(2));
  EXPECT_EQ(s.items()[1].location, kLine3);
  EXPECT_TRUE(s.items()[2].is(Opcode::RETURN_VALUE));
  EXPECT_TRUE(s.items()[7].is(Opcode::POP_TOP));  // the block at L stays
}

TEST(CloseStream, CopiesAreCutOutOfTheRegion) {
  StreamBuilder s;
  emit_constant_jump_to_return(s, true);
  s.a.close_linear_stream();
  // [start, split(1)) and [split(3), end): the two copies at items 1 and 2 leave the region.
  ASSERT_EQ(s.a.exception_regions.size(), 2u);
  // Labels 5 and 6 are new, following the four handed out above. They enclose the copied items,
  // because code copied from outside the region must not fall under its handler. Only the original
  // bounds are divided; the current start of the second part is still label 1.
  Label split1 = L(5), split3 = L(6);
  EXPECT_EQ(s.a.label_counter, 6u);
  EXPECT_EQ(s.a.exception_regions[0].original_start, L(1));
  EXPECT_EQ(s.a.exception_regions[0].original_end, split1);
  EXPECT_EQ(s.a.exception_regions[1].original_start, split3);
  EXPECT_EQ(s.a.exception_regions[1].original_end, L(2));
  EXPECT_EQ(s.a.exception_regions[1].start, L(1));  // current range copied
  // start, split1, LOAD_CONST b, RETURN_VALUE, split3, end, ...
  EXPECT_EQ(s.items()[1].label(), split1);
  EXPECT_TRUE(s.items()[2].is(Opcode::LOAD_CONST));
  EXPECT_TRUE(s.items()[3].is(Opcode::RETURN_VALUE));
  EXPECT_EQ(s.items()[4].label(), split3);
}

// JUMP_FORWARD L (recorded), L: LOAD_FAST, [B:] (SWAP 2, POP_TOP) * n, RETURN_VALUE
void emit_borrow_exit(StreamBuilder& s, int swaps, bool borrow_label, bool swap_first = false) {
  EmittedInstruction jump = s.jump(Opcode::JUMP_FORWARD, L(1));
  s.a.record_normal_finally_borrow_exit(jump);
  s.bind({L(1)});
  if (!swap_first) s.op(Opcode::LOAD_FAST, 0, kLine1, 1);
  if (borrow_label) {
    Label b = s.a.new_label();
    s.a.note_label_in_sets(b, 0);
    s.bind({b});
  }
  for (int i = 0; i < swaps; ++i) {
    s.op(Opcode::SWAP, 2, kLine1, 1);
    s.op(Opcode::POP_TOP, 0, kLine1, 0);
  }
  s.op(Opcode::RETURN_VALUE, 0, kLine2, 0);
}

TEST(RecordPreparation, NormalFinallyBorrowExitsNeedALongExitBlock) {
  struct Case {
    int swaps;
    bool borrow_label, swap_first;
    uint8_t barrier;
  };
  // Counts: 4 (unmarked), 6, 5 (the borrow label counts one), and never from a SWAP.
  for (const Case& c : {Case{1, false, false, 0}, Case{2, false, false, 1},
                        Case{1, true, false, 1}, Case{2, false, true, 0}}) {
    StreamBuilder s;
    emit_borrow_exit(s, c.swaps, c.borrow_label, c.swap_first);
    s.a.prepare_records_for_graph();
    // The jump gets the barrier, depending on the exit block's length. LOAD_FAST, SWAP, POP_TOP,
    // RETURN_VALUE is 4 and too short, and the noted label raises that to 5, which is enough. The
    // last case also has 5 instructions but opens with SWAP.
    EXPECT_EQ(s.items()[0].barrier(), c.barrier) << c.swaps << c.borrow_label << c.swap_first;
    EXPECT_TRUE(s.a.normal_finally_borrow_exits.empty());
    EXPECT_TRUE(s.a.borrow_exit_labels.empty());
  }
}

TEST(RecordPreparation, PendingBarriersAndFoldedConditions) {
  StreamBuilder s;
  EmittedInstruction jump = s.jump(Opcode::JUMP_FORWARD, L(1));
  s.a.record_pending_borrow_barrier(jump);
  s.bind({L(1)});
  // Four loads and the return make five instructions, enough for the jump to label 1 to get its
  // barrier.
  for (int i = 0; i < 4; ++i) s.op(Opcode::LOAD_FAST, 0);
  s.op(Opcode::RETURN_VALUE);
  s.bind({L(2)});
  s.a.pending_folded_conditions.push_back({{L(1)}, L(2)});
  s.a.pending_folded_conditions.push_back({{L(2)}, L(2)});
  s.a.prepare_records_for_graph();
  EXPECT_EQ(s.items()[0].barrier(), 1);
  EXPECT_TRUE(s.a.separated_labels.contains(L(2)));
  EXPECT_TRUE(s.a.pending_folded_conditions.empty());
}

TEST(RecordPreparation, DropUnreferencedRecordLabelsKeepsReferencedOnes) {
  StreamBuilder s;
  // All four labels are candidates, but 2 is the region's handler, 3 is a jump target and 4 is in
  // the protection map, so only 1 is removed. Label 5 stays because it was not listed as
  // removable.
  s.a.records->removable_exit_labels = {L(1), L(2), L(3), L(4)};
  s.a.push_exception_region(L(9), L(9), L(2), 0, false);
  s.a.label_protection_map.insert(L(4));
  s.jump(Opcode::JUMP_FORWARD, L(3));
  s.bind({L(1), L(2), L(3), L(4), L(5)});
  s.a.drop_unreferenced_record_labels();
  LabelList left;
  for (const LinearItem& item : s.items()) {
    if (item.is_label()) left.push_back(item.label());
  }
  EXPECT_EQ(left, (LabelList{L(2), L(3), L(4), L(5)}));
}

TEST(RecordPreparation, RecordedPopBlockMarkerWithALine) {
  // JUMP_FORWARD; M (converted, located) ... : the check leaves everything unchanged.
  StreamBuilder s;
  s.jump(Opcode::JUMP_FORWARD, L(1));
  s.bind({L(1)});
  s.converted_nop(kLine1);
  std::vector<LabelPair> pairs = {{L(7), L(8)}};
  // The 1 counts instructions, not items: the jump is 0 and the converted NOP is 1, although it is
  // item 2 of the stream.
  s.a.check_recorded_pop_block_markers(1, pairs);
  EXPECT_EQ(pairs.size(), 1u);
  EXPECT_FALSE(s.items()[2].block_flags & ir::kBlockNoLocationPreserved);
}

TEST(RecordPreparation, RecordedPopBlockMarkerAfterAFoldedSource) {
  // RETURN_VALUE; F: M (unlocated); five located instructions; label. One unconditional
  // entry into M with F folded: M keeps its missing location; the exit pair is dropped.
  StreamBuilder s;
  s.op(Opcode::LOAD_FAST, 0, kLine1);
  s.jump(Opcode::JUMP_FORWARD, L(1));
  s.last().fusion_policy |= ir::kFusionAuthoredBreakJump;
  s.bind({L(2)});
  s.op(Opcode::RETURN_VALUE);
  s.bind({L(1)});
  s.a.folded_source_labels.insert(L(1));
  s.converted_nop(kNoLocation);
  for (int i = 0; i < 5; ++i) s.op(Opcode::LOAD_FAST, 0, kLine2);
  s.bind({L(3)});
  std::vector<LabelPair> pairs = {{L(5), L(2)}, {L(7), L(8)}};
  // the pair (a, b): a stands before instruction 1 (the jump), b before instruction 2.
  s.a.insert_label_at(1, L(5));
  // The stream now starts LOAD_FAST, label 5, JUMP_FORWARD, label 2, RETURN_VALUE, label 1,
  // converted NOP. Labels are not counted, so the NOP is instruction 3. The pair (5, 2) encloses
  // the jump into it and is dropped, while (7, 8) names labels that are not in the stream and
  // stays.
  s.a.check_recorded_pop_block_markers(3, pairs);
  EXPECT_EQ(pairs, (std::vector<LabelPair>{{L(7), L(8)}}));
  std::optional<std::pair<size_t, LinearItem>> m = s.a.nth_instruction(3);
  EXPECT_TRUE(m->second.block_flags & ir::kBlockNoLocationPreserved);
}

}  // namespace
}  // namespace tulo::assembler
