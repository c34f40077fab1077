// Finally regions, owner slots, finalizer copies on breaks, return tails and handler clean-ups.
#include <gtest/gtest.h>

#include "stream_builder.h"

namespace tulo::assembler {
namespace {

using namespace testing;

// ---- finally regions

TEST(FinallyRegions, ForElseFinallyExitNeedsTheAuthoredBreak) {
  // Lays out a break path that pops and jumps to L(1), then the normal path that reaches L(1) by
  // falling through, and last the shared exit jump to L(2). The authored flag is the only thing
  // that varies between the accepted and the refused case.
  auto emit = [](StreamBuilder& s, bool authored) {
    SourceLocation body{2, 2, 0, 5}, exit{4, 4, 0, 5};
    s.a.exit_label_depths[L(1)] = 0;
    uint32_t pops = s.a.target() == PythonVersion::Py315 ? 2 : 1;
    // The recorded depth ends at 0 whatever the target: the two pops on 3.15 record 1 and then 0,
    // the single pop on 3.14 records 0.
    for (uint32_t k = 0; k < pops; ++k) s.op(Opcode::POP_TOP, 0, body, pops - 1 - k);
    s.jump(Opcode::JUMP_FORWARD, L(1), body, 0);
    // Plain assignment, so this policy replaces whatever bits the builder had set on the jump.
    s.last().jump_policy = ir::kJumpNoThreadingThroughTarget;
    if (authored) s.last().fusion_policy |= ir::kFusionAuthoredBreakJump;
    s.op(Opcode::LOAD_FAST, 0, kLine3, 1);
    s.op(Opcode::POP_TOP, 0, exit, 0);
    s.bind({L(1)});
    s.join(L(1));
    return s.jump(Opcode::JUMP_FORWARD, L(2), exit, 0);
  };
  for (PythonVersion target : {PythonVersion::Py314, PythonVersion::Py315}) {
    StreamBuilder s(target);
    EmittedInstruction jump = emit(s, true);
    auto item = s.a.certify_for_else_finally_exit(jump, SourceLocation{2, 2, 0, 5},
                                                  SourceLocation{4, 4, 0, 5});
    // The returned item must carry the deferral flag, which keeps it from being treated as a
    // redundant jump straight away.
    ASSERT_TRUE(item.has_value());
    EXPECT_TRUE(item->defers_redundant_removal());
  }
  StreamBuilder plain_break;
  EmittedInstruction jump = emit(plain_break, false);
  EXPECT_FALSE(plain_break.a.certify_for_else_finally_exit(jump, SourceLocation{2, 2, 0, 5},
                                                           SourceLocation{4, 4, 0, 5}));
  // A refusal must also leave the jump in the stream as it was, without the deferral flag.
  EXPECT_FALSE(plain_break.last().defers_redundant_removal());
}

TEST(FinallyRegions, ComprehensionAssignment) {
  // Builds the restore sequence after a comprehension, a SWAP and two stores, and registers it by
  // hand as the region of L(1) with one normal exit. The second store's slot is the variable under
  // test.
  auto emit = [](StreamBuilder& s, uint32_t second_store) {
    s.bind({L(1)});
    EmittedInstruction swap = s.op(Opcode::SWAP, 2);
    LinearItem swap_item = s.last();
    s.op(Opcode::STORE_FAST, 0);
    // The mark has to be set before the next line copies the item, or the region record would hold
    // a store without it.
    s.last().load_marks |= ir::kLoadMaybeNullRestore;
    LinearItem store_item = s.last();
    s.op(Opcode::STORE_FAST, second_store);
    s.a.records->comprehension_regions[L(1)] = {swap_item, store_item};
    LinearItem exit = LinearItem::instruction(Opcode::JUMP_FORWARD, Oparg::forward(L(1)), kLine1, 0);
    s.a.records->comprehension_normal_exits.push_back({L(1), exit});
    (void)swap;
  };
  StreamBuilder s;
  emit(s, 1);
  EXPECT_TRUE(s.a.store_swap_shape());
  // L(7) is the key the certificate is filed under; the labels inside it are those of the
  // comprehension regions, here L(1).
  s.a.certify_comprehension_assignment(L(7));
  ASSERT_TRUE(s.a.certified_comprehension_assignments.contains(L(7)));
  EXPECT_EQ(s.a.certified_comprehension_assignments.at(L(7)).labels, (LabelList{L(1)}));
  StreamBuilder same;
  // Both stores now write slot 0. That breaks the swap shape, and certification must then leave no
  // entry at all.
  emit(same, 0);
  EXPECT_FALSE(same.a.store_swap_shape());
  same.a.certify_comprehension_assignment(L(7));
  EXPECT_TRUE(same.a.certified_comprehension_assignments.empty());
}

TEST(FinallyRegions, RetireIsFor314Only) {
  StreamBuilder s(PythonVersion::Py315);
  s.a.exit_join_labels.insert(L(1));
  s.a.single_jump_labels.insert(L(1));
  s.a.condition_label_entries[L(1)] = 0;
  // The label is entered in the exit-join, single-jump and condition records first, yet on 3.15
  // the call must leave it among the single-jump labels.
  s.a.retire_condition_label_after_handler_exit(L(1), 0, kLine1);
  EXPECT_TRUE(s.a.single_jump_labels.contains(L(1)));
}

// ---- owner slots

TEST(OwnerSlots, OriginalLiteralFolds) {
  StreamBuilder s;
  s.op(Opcode::LOAD_CONST, 0);
  s.last().set_hidden_owner_slots(2);
  // A fold of 3 elements does not agree with the 2 hidden slots on the load, so nothing is
  // recorded; a count of 2 does agree.
  s.a.record_original_literal_fold(3);
  EXPECT_TRUE(s.a.records->original_literal_folds.empty());
  s.a.record_original_literal_fold(2);
  ASSERT_EQ(s.a.records->original_literal_folds.size(), 1u);
  EXPECT_EQ(s.a.records->original_literal_folds[0].count, 2u);

  StreamBuilder big;
  // This load gets its operand patched in later, which puts it under the tighter element limit.
  big.a.emit_with_operand_patch(Opcode::LOAD_CONST, 1);
  big.last().set_hidden_owner_slots(40);
  big.a.record_original_literal_fold(40);  // a deferred load needs fewer than 31 elements
  EXPECT_TRUE(big.a.records->fold_owner_slot_instructions.empty());
  big.op(Opcode::LIST_EXTEND, 1);
  big.last().set_hidden_owner_slots(40);
  // The same 40 elements are accepted once the last item is a LIST_EXTEND, and the record then
  // holds the instruction itself instead of a literal fold.
  big.last().add_original_block_slots(4);
  big.a.record_original_literal_fold(40);
  ASSERT_EQ(big.a.records->fold_owner_slot_instructions.size(), 1u);
  EXPECT_TRUE(big.last().recorded_unchanged());
  // The record is compared with the item in the stream, so a change to one without the other shows
  // up here.
  EXPECT_EQ(big.a.records->fold_owner_slot_instructions[0], big.last());
}

TEST(OwnerSlots, MoveAcrossALabelOnce) {
  StreamBuilder s;
  s.op(Opcode::LOAD_FAST, 0);
  s.last().set_hidden_owner_slots(2);
  s.bind({L(1)});
  s.op(Opcode::LOAD_FAST, 1);
  // The stream is load, label, load. One slot moves from item 0 to item 2, so 2 and 0 become 1 and
  // 1 and the total is kept.
  s.a.move_hidden_owner_slot_across_label(L(1));
  EXPECT_EQ(s.items()[0].hidden_owner_slots(), 1);
  EXPECT_EQ(s.items()[2].hidden_owner_slots(), 1);
  // A repeated call must not drain the first load: its one remaining slot stays.
  s.a.move_hidden_owner_slot_across_label(L(1));
  EXPECT_EQ(s.items()[0].hidden_owner_slots(), 1);

  StreamBuilder targeted;
  // The only addition is a jump to L(1). Control can now reach the label without passing the first
  // load, and both slots stay where they were.
  targeted.jump(Opcode::JUMP_FORWARD, L(1));
  targeted.op(Opcode::LOAD_FAST, 0);
  targeted.last().set_hidden_owner_slots(2);
  targeted.bind({L(1)});
  targeted.op(Opcode::LOAD_FAST, 1);
  targeted.a.move_hidden_owner_slot_across_label(L(1));
  EXPECT_EQ(targeted.items()[1].hidden_owner_slots(), 2);
}

TEST(OwnerSlots, AddAtAPosition) {
  StreamBuilder s;
  s.op(Opcode::LOAD_FAST, 0);
  s.last().set_hidden_owner_slots(1020);
  s.a.add_hidden_owner_slots_at(1, 5);  // the stream length: nothing
  EXPECT_EQ(s.last().hidden_owner_slots(), 1020);
  // 1020 + 5 would be 1025, but the count stops at 1023 instead of wrapping round.
  s.a.add_hidden_owner_slots_at(0, 5);
  EXPECT_EQ(s.last().hidden_owner_slots(), 1023);
}

TEST(ExpressionRecords, SuperLoadOwnerSlot) {
  StreamBuilder s;
  s.op(Opcode::LOAD_SUPER_ATTR, 2, SourceLocation{1, 2, 0, 4});
  s.last().set_hidden_owner_slots(1);
  s.a.record_super_load_owner_slot();
  EXPECT_TRUE(s.a.records->fold_owner_slot_instructions.empty());
  EXPECT_FALSE(s.last().recorded_unchanged());
  s.op(Opcode::LOAD_SUPER_ATTR, 2, kLine1);
  s.last().set_hidden_owner_slots(1);
  s.a.record_super_load_owner_slot();
  EXPECT_EQ(s.a.records->fold_owner_slot_instructions.size(), 1u);
}

TEST(ExpressionRecords, ComparisonChainCleanup) {
  // L(1) is the clean-up that drops the leftover operand and goes on to L(3); L(2) is where the
  // successful path resumes. The earlier argument counts the conditional jumps to L(1) ahead of
  // the chain's last test.
  auto emit = [](StreamBuilder& s, int earlier) {
    for (int i = 0; i < earlier; ++i) s.jump(Opcode::POP_JUMP_IF_FALSE, L(1));
    s.jump(Opcode::POP_JUMP_IF_FALSE, L(3));
    s.op(Opcode::NOT_TAKEN);
    s.jump(Opcode::JUMP_FORWARD, L(2));
    s.last().jump_policy |= ir::kJumpNoInlining;
    s.bind({L(1)});
    s.op(Opcode::POP_TOP);
    s.jump(Opcode::JUMP_FORWARD, L(3));
    s.bind({L(2)});
  };
  StreamBuilder s;
  emit(s, 1);
  s.a.jump_forward_tail_check(L(1), L(2));
  ASSERT_EQ(s.a.records->comparison_chain_cleanups.size(), 1u);
  StreamBuilder three;
  // Two earlier jumps plus the last one make a chain of three tests, which must not be recorded.
  emit(three, 2);
  three.a.jump_forward_tail_check(L(1), L(2));
  EXPECT_TRUE(three.a.records->comparison_chain_cleanups.empty());
}

// ---- finalizer copies on breaks

// for f in it: try: ... finally: if f is not None: f.close() -- the S10 unwinding.
void emit_s10(StreamBuilder& s, uint32_t call_operand) {
  bool py315 = s.a.target() == PythonVersion::Py315;
  // Depth left on the stack while the finalizer runs. It equals the number of closing pops: two on
  // 3.15, one elsewhere.
  uint32_t d = py315 ? 2 : 1;
  s.bind({L(1)});
  s.op(Opcode::LOAD_FAST, 0, SourceLocation{5, 5, 11, 12}, d + 1);
  s.jump(Opcode::POP_JUMP_IF_NONE, L(3), SourceLocation{5, 5, 11, 24}, d);
  s.last().set_hidden_owner_slots(3);
  s.op(Opcode::NOT_TAKEN, 0, SourceLocation{5, 5, 11, 24}, d, 1);
  s.bind({L(2)});
  s.op(Opcode::LOAD_FAST, 0, SourceLocation{6, 6, 8, 9}, d + 1);
  s.op(Opcode::LOAD_ATTR, 1, SourceLocation{6, 6, 8, 15}, d + 2);
  // The operand is the argument count of the close call. Zero is the accepted shape, and the test
  // passes 1 to have it refused.
  s.op(Opcode::CALL, call_operand, SourceLocation{6, 6, 8, 17}, d + 1);
  s.op(Opcode::POP_TOP, 0, SourceLocation{6, 6, 8, 17}, d);
  s.bind({L(3)});
  s.join(L(2));
  s.join(L(3));
  // The decrement happens in the condition, so k is 1 and then 0 on 3.15. The depths come to 2 - 1
  // + 1 - 1 = 1 and then 0; on other targets the single pop records 1 - 1 + 0 - 0 = 0.
  for (uint32_t k = py315 ? 2 : 1; k-- > 0;) s.op(Opcode::POP_TOP, 0, kNoLocation, d - 1 + k - (py315 ? 1 : 0));
}

TEST(FinalizerBreaks, S10IsMarkedAndCopied) {
  for (PythonVersion target : {PythonVersion::Py313, PythonVersion::Py315}) {
    StreamBuilder s(target);
    emit_s10(s, 0);
    // Read before the jump is appended, since last() refers to the newest item.
    uint32_t jump_depth = s.last().stack_depth;
    EmittedInstruction jump = s.jump(Opcode::JUMP_FORWARD, L(9), kNoLocation, jump_depth);
    s.a.copy_conditional_finalizer_iterator_break(jump, L(9), 0, false, false, 0, false, 0);
    ASSERT_EQ(s.a.finalizer_break_copies.size(), 1u) << index_of(target);
    // The copy covers the whole unwinding from the first label up to and including the jump.
    EXPECT_EQ(s.a.finalizer_break_copies[0].size(), s.items().size());
    const LinearItem& marked = s.items().back();
    EXPECT_TRUE(marked.location.is_none());
    EXPECT_TRUE(marked.jump_policy & ir::kJumpNoThreadingThroughTarget);
    EXPECT_TRUE(marked.block_flags & ir::kBlockInlineAllowed);
    EXPECT_TRUE(marked.block_flags & ir::kBlockArtificialEvalBreak);
  }
  StreamBuilder with_argument;
  emit_s10(with_argument, 1);
  EmittedInstruction jump = with_argument.jump(Opcode::JUMP_FORWARD, L(9), kNoLocation, 0);
  with_argument.a.copy_conditional_finalizer_iterator_break(jump, L(9), 0, false, false, 0, false, 0);
  // A call with an argument gives no copy, and the jump must also stay free of the flag that marks
  // an accepted break.
  EXPECT_TRUE(with_argument.a.finalizer_break_copies.empty());
  EXPECT_FALSE(with_argument.items().back().block_flags & ir::kBlockArtificialEvalBreak);
}

TEST(FinalizerBreaks, SharedCertificationNeedsTheLabelBeforeThePop) {
  // The label between the two pops is the only difference between the streams. The jump carries
  // both the no-threading policy and the authored-break mark in each of them.
  auto emit = [](StreamBuilder& s, bool label_before_pop) {
    s.op(Opcode::LOAD_FAST, 0, kLine1, 1);
    s.op(Opcode::POP_TOP, 0, kLine1, 0);
    if (label_before_pop) s.bind({L(1)});
    // Taken after the optional label, so it is the index of the final POP_TOP: 3 with the label
    // and 2 without it.
    size_t tail_start = s.items().size();
    s.op(Opcode::POP_TOP, 0, kNoLocation, 0);
    EmittedInstruction jump = s.jump(Opcode::JUMP_FORWARD, L(9), kNoLocation, 0);
    s.last().jump_policy = ir::kJumpNoThreadingThroughTarget;
    s.last().fusion_policy |= ir::kFusionAuthoredBreakJump;
    return std::pair{jump, tail_start};
  };
  StreamBuilder s;
  auto [jump, tail_start] = emit(s, true);
  s.a.certify_shared_finalizer_iterator_break(jump, L(9), 0, tail_start);
  ASSERT_EQ(s.a.shared_finalizer_break_copies.size(), 1u);
  EXPECT_TRUE(s.items().back().block_flags & ir::kBlockArtificialEvalBreak);
  EXPECT_TRUE(s.a.records->shared_finalizer_handler_shapes.empty());

  StreamBuilder t;
  auto [jump2, tail2] = emit(t, false);
  t.a.certify_shared_finalizer_iterator_break(jump2, L(9), 0, tail2);
  EXPECT_TRUE(t.a.shared_finalizer_break_copies.empty());
  // With the start equal to the tail start there is no finalizer body in front of the tail, so
  // this is refused as well.
  t.a.certify_shared_finalizer_iterator_break(jump2, L(9), tail2, tail2);  // start == tail_start
  EXPECT_TRUE(t.a.shared_finalizer_break_copies.empty());
}

// ---- statement-tail queries

TEST(StatementTailQueries, Table) {
  StreamBuilder swaps;
  swaps.op(Opcode::SWAP, 2);
  // A label between the swaps means that control may enter at the second one, so they do not count
  // as a pair.
  swaps.bind({L(1)});
  swaps.op(Opcode::SWAP, 2);
  EXPECT_FALSE(swaps.a.ends_with_two_swaps());
  StreamBuilder two;
  two.op(Opcode::SWAP, 2);
  // The operands may differ; it is enough that both instructions are swaps with nothing between
  // them.
  two.op(Opcode::SWAP, 3);
  EXPECT_TRUE(two.a.ends_with_two_swaps());

  StreamBuilder ret;
  ret.op(Opcode::RETURN_VALUE);
  ret.bind({L(1)});
  // The argument decides whether labels after the transfer are looked past. With false, the
  // trailing L(1) hides the RETURN_VALUE.
  EXPECT_TRUE(ret.a.ends_with_transfer_after(true));
  EXPECT_FALSE(ret.a.ends_with_transfer_after(false));

  StreamBuilder at;
  at.op(Opcode::POP_TOP);
  at.bind({L(1)});
  at.join(L(1));
  EXPECT_FALSE(at.a.trailing_labels_at_location(kNoLocation));
  // From here the conditions are filled in one at a time. Being a stream-start label with a
  // recorded kind is still not enough until the label also has a location equal to the one asked
  // for.
  at.a.stream_start_labels.insert(L(1));
  at.a.records->label_kinds[L(1)] = {0, 0, 1};
  EXPECT_FALSE(at.a.trailing_labels_at_location(kLine1));  // no label_locations entry
  at.a.records->label_locations[L(1)] = kLine1;
  EXPECT_TRUE(at.a.trailing_labels_at_location(kLine1));
}

TEST(StatementTailQueries, RaiseGuard) {
  // A guard whose false branch jumps over the raise to L(1), the label that ends the stream.
  auto emit = [](StreamBuilder& s) {
    s.jump(Opcode::POP_JUMP_IF_FALSE, L(1), kLine1, 0);
    s.op(Opcode::LOAD_GLOBAL, 0, kLine2, 1);
    s.op(Opcode::RAISE_VARARGS, 1, kLine2, 0);
    s.bind({L(1)});
    s.join(L(1));
  };
  StreamBuilder s;
  emit(s);
  EXPECT_TRUE(s.a.raise_guard_tail_check(kLine1, kLine2));
  // The stream itself is unchanged: marking L(1) as a loop exit is enough to refuse the guard.
  s.a.loop_exit_labels.insert(L(1));
  EXPECT_FALSE(s.a.raise_guard_tail_check(kLine1, kLine2));
  StreamBuilder two;
  // A second jump to L(1) from ahead of the guard means that the label no longer belongs to the
  // guard alone.
  two.jump(Opcode::JUMP_FORWARD, L(1));
  emit(two);
  EXPECT_FALSE(two.a.raise_guard_tail_check(kLine1, kLine2));
}

// ---- return-path tails

TEST(ReturnTails, HandlerExitTail) {
  // Each POP_EXCEPT lowers the depth by one, from 4 to 2, and the converted NOP behind it records
  // the new depth. Only the location of the second POP_EXCEPT is varied.
  auto emit = [](StreamBuilder& s, SourceLocation second_pop_except) {
    s.bind({L(1)});
    s.join(L(1));
    s.op(Opcode::POP_TOP, 0, kLine1, 4);
    // Index of the plain NOP where the examined window starts. It is 2 here, after the label and
    // the POP_TOP, because join adds no item.
    size_t nop = s.items().size();
    s.op(Opcode::NOP, 0, kLine2, 4);
    s.converted_nop(kLine2, 4);
    s.op(Opcode::POP_EXCEPT, 0, kLine2, 3);
    s.converted_nop(kLine2, 3);
    s.op(Opcode::POP_EXCEPT, 0, second_pop_except, 2);
    s.converted_nop(kLine2, 2);
    s.op(Opcode::LOAD_FAST, 0, kLine3, 3);
    s.jump(Opcode::POP_JUMP_IF_NONE, L(5), kLine3, 2);
    s.last().set_hidden_owner_slots(3);
    s.op(Opcode::NOT_TAKEN, 0, kLine3, 2, 1);
    s.op(Opcode::LOAD_CONST, 0, kLine3, 3);  // after the window: not examined
    return nop;
  };
  StreamBuilder s;
  size_t nop = emit(s, kLine2);
  s.a.record_handler_exit_tail(nop, 11);
  ASSERT_EQ(s.a.records->handler_exit_tails.size(), 1u);
  EXPECT_EQ(s.a.records->handler_exit_tails[0].value, 11u);
  StreamBuilder moved;
  nop = emit(moved, kLine3);
  moved.a.record_handler_exit_tail(nop, 11);
  EXPECT_TRUE(moved.a.records->handler_exit_tails.empty());
}

TEST(ReturnTails, MembershipConditionTail) {
  auto emit = [](StreamBuilder& s, bool deferred) {
    s.bind({L(1)});
    s.join(L(1));
    // The two positions are taken just after their labels, so a is 1 and b is 3. The record lists
    // L(2), which lies between them, and not L(1), which comes before a.
    size_t a = s.items().size();
    s.op(Opcode::LOAD_FAST, 0, kLine1, 1);
    s.bind({L(2)});
    size_t b = s.items().size();
    s.converted_nop(kLine1, 1);
    s.converted_nop(kLine1, 1);
    s.op(Opcode::LOAD_FAST, 1, kLine1, 2);
    if (deferred) {
      // emit_with_operand_patch takes no location argument, so the assembler's current location is
      // set first to match the surrounding items.
      s.a.location = kLine1;
      s.a.emit_with_operand_patch(Opcode::LOAD_CONST, 3);
    } else {
      s.op(Opcode::LOAD_CONST, 0, kLine1, 3);
    }
    // Both kinds of load get the same slot counts, which leaves the deferred operand as the only
    // difference.
    s.last().set_hidden_owner_slots(3);
    s.last().add_original_block_slots(3);
    s.op(Opcode::CONTAINS_OP, 0, kLine1, 2);
    s.last().set_hidden_owner_slots(1);
    s.jump(Opcode::POP_JUMP_IF_FALSE, L(3), kLine1, 1);
    s.op(Opcode::NOT_TAKEN, 0, kLine1, 1, 1);
    return std::pair{a, b};
  };
  StreamBuilder s;
  auto [a, b] = emit(s, true);
  s.a.record_membership_condition_tail(a, b);
  ASSERT_EQ(s.a.records->membership_condition_tails.size(), 1u);
  EXPECT_EQ(s.a.records->membership_condition_tails[0].labels, (LabelList{L(2)}));
  StreamBuilder resolved;
  auto [a2, b2] = emit(resolved, false);
  // The load already has its final operand, so the same tail is not recorded.
  resolved.a.record_membership_condition_tail(a2, b2);
  EXPECT_TRUE(resolved.a.records->membership_condition_tails.empty());
}

// ---- handler-name clean-ups

TEST(HandlerCleanups, GuardedFinalizerCleanup) {
  // The clean-up of a bound exception name: leave the handler, store a constant over slot 2,
  // delete slot 2 and jump out. Store and delete have to name the same slot for this to be one
  // clean-up.
  auto emit = [](StreamBuilder& s, bool tracked) {
    s.op(Opcode::LOAD_FAST, 0, kLine1, 1);
    s.bind({L(1)});
    s.join(L(1));
    // Putting L(1) among the jump-tracked labels changes no item, yet it must stop the clean-up
    // from being recorded.
    if (tracked) s.a.jump_tracked_labels.insert(L(1));
    s.op(Opcode::POP_EXCEPT, 0, kNoLocation, 1);
    s.op(Opcode::LOAD_CONST, 0, kNoLocation, 2);
    s.op(Opcode::STORE_FAST, 2, kNoLocation, 1);
    s.op(Opcode::DELETE_FAST, 2, kNoLocation, 1);
    return s.jump(Opcode::JUMP_FORWARD, L(5), kNoLocation, 1);
  };
  StreamBuilder s;
  EmittedInstruction jump = emit(s, false);
  s.a.record_guarded_finalizer_handler_cleanup(jump);
  ASSERT_EQ(s.a.guarded_finalizer_cleanups.size(), 1u);
  EXPECT_EQ(s.a.guarded_finalizer_cleanups[0].start, 1u);
  // The saved range starts at the label, index 1, and holds label, POP_EXCEPT, load, store, delete
  // and jump. The LOAD_FAST at index 0 stays outside.
  EXPECT_EQ(s.a.guarded_finalizer_cleanups[0].items.size(), 6u);
  StreamBuilder tracked;
  jump = emit(tracked, true);
  tracked.a.record_guarded_finalizer_handler_cleanup(jump);
  EXPECT_TRUE(tracked.a.guarded_finalizer_cleanups.empty());
}

TEST(HandlerCleanups, ExceptNameCleanupAfterContinue) {
  StreamBuilder s;
  s.op(Opcode::NOP, 0, kLine1);
  s.bind({L(1)});
  s.op(Opcode::POP_EXCEPT, 0, kLine1);
  s.op(Opcode::LOAD_CONST, 0, kLine1);
  s.op(Opcode::STORE_FAST, 3, kLine1);
  s.op(Opcode::DELETE_FAST, 3, kLine1);
  // A second label directly follows the name clean-up and opens a None test, which is the part the
  // second plan describes.
  s.bind({L(2)});
  s.op(Opcode::LOAD_FAST, 0, kLine2);
  s.op(Opcode::LOAD_ATTR, 2, kLine2);
  s.jump(Opcode::POP_JUMP_IF_NONE, L(4), kLine2);
  s.last().set_hidden_owner_slots(3);
  s.op(Opcode::NOT_TAKEN, 0, kLine2);
  s.a.rewrite_except_name_cleanup(0);
  ASSERT_EQ(s.a.records->handler_name_cleanups.size(), 1u);
  const HandlerNameCleanup& record = s.a.records->handler_name_cleanups[0];
  ASSERT_TRUE(record.second_plan.has_value());
  // Index 3 is NOT_TAKEN because the plan holds instructions only: LOAD_FAST, LOAD_ATTR, the
  // conditional jump, then NOT_TAKEN. The first plan stays empty for this shape, so users of the
  // record must check each plan on its own.
  EXPECT_TRUE((*record.second_plan)[3].is(Opcode::NOT_TAKEN));
  EXPECT_FALSE(record.plan.has_value());
}

}  // namespace
}  // namespace tulo::assembler
