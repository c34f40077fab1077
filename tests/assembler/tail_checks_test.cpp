// Statement-tail checks and statement window records.
#include <gtest/gtest.h>

#include "stream_builder.h"

namespace tulo::assembler {
namespace {

using namespace testing;

// The accepted tail is COPY 3, an unlocated POP_EXCEPT and RERAISE 1, followed by the trailing
// labels. Each later builder changes one detail of it. All of those calls pass true, so a missing
// capture cannot be the reason for the refusal.
TEST(TailChecks, HandlerCleanupTail) {
  auto emit = [](StreamBuilder& s, uint32_t copy_operand, SourceLocation pop_location) {
    s.op(Opcode::COPY, copy_operand, kNoLocation);
    s.op(Opcode::POP_EXCEPT, 0, pop_location);
    s.op(Opcode::RERAISE, 1, kNoLocation);
    s.bind({L(1), L(2)});
    s.join(L(2));
  };
  StreamBuilder s;
  emit(s, 3, kNoLocation);
  EXPECT_FALSE(s.a.check_handler_cleanup_tail(L(1), false));  // never captured
  EXPECT_TRUE(s.a.check_handler_cleanup_tail(L(1), true));
  // The capture is recorded for L2, yet the query about L1 now succeeds: a label bound at the same
  // place as the queried one is enough.
  s.a.records->captured_handler_cleanup_labels.insert(L(2));
  EXPECT_TRUE(s.a.check_handler_cleanup_tail(L(1), false));
  EXPECT_FALSE(s.a.check_handler_cleanup_tail(L(3), true));  // not a trailing label

  StreamBuilder copy2;
  emit(copy2, 2, kNoLocation);
  EXPECT_FALSE(copy2.a.check_handler_cleanup_tail(L(1), true));
  StreamBuilder located;
  emit(located, 3, kLine1);
  EXPECT_FALSE(located.a.check_handler_cleanup_tail(L(1), true));
  StreamBuilder two;
  emit(two, 3, kNoLocation);
  // Making L1 a join as well leaves two joins among the trailing labels, and the tail is refused.
  two.join(L(1));
  EXPECT_FALSE(two.a.check_handler_cleanup_tail(L(1), true));
}

// The NOP must be the very last item, carry a location, and share its line with an instruction
// before it that can fall through. Each refused row breaks one of these conditions.
TEST(TailChecks, LastNopSharesLine) {
  struct Case {
    const char* name;
    Opcode before;
    SourceLocation nop_location;
    bool trailing_label;
    bool expected;
  };
  const Case cases[] = {
      {"same line", Opcode::LOAD_FAST, kLine1, false, true},
      {"ends with a label", Opcode::LOAD_FAST, kLine1, true, false},
      {"nop without location", Opcode::LOAD_FAST, kNoLocation, false, false},
      {"after a return", Opcode::RETURN_VALUE, kLine1, false, false},
      {"after a jump", Opcode::JUMP_BACKWARD, kLine1, false, false},
      {"other line", Opcode::LOAD_FAST, kLine2, false, false},
  };
  for (const Case& c : cases) {
    StreamBuilder s;
    // The jump row goes through op with a plain operand 0 and so has no target label. The opcode
    // alone marks it as an instruction that does not fall through.
    s.op(c.before, 0, kLine1);
    s.op(Opcode::NOP, 0, c.nop_location);
    if (c.trailing_label) s.bind({L(1)});
    EXPECT_EQ(s.a.last_nop_shares_line(), c.expected) << c.name;
  }
}

TEST(TailChecks, TailJumpsToTrailingLabels) {
  StreamBuilder s;
  s.op(Opcode::LOAD_FAST, 0);
  s.op(Opcode::NOP, 0, kLine2);  // a located plain NOP: true without any jump
  s.bind({L(1)});
  EXPECT_TRUE(s.a.tail_jumps_to_trailing_labels());

  StreamBuilder t;
  // Here the NOP carries the converted mark and is no longer the last instruction, so the answer
  // rests on the jump to L1. Builder u differs from t by the one block slot alone, and that turns
  // true into false.
  t.converted_nop();
  t.jump(Opcode::JUMP_FORWARD, L(1));
  t.last().add_original_block_slots(1);
  t.op(Opcode::RETURN_VALUE);
  t.bind({L(1)});
  EXPECT_TRUE(t.a.tail_jumps_to_trailing_labels());
  StreamBuilder u;  // without the slot counter
  u.converted_nop();
  u.jump(Opcode::JUMP_FORWARD, L(1));
  u.op(Opcode::RETURN_VALUE);
  u.bind({L(1)});
  EXPECT_FALSE(u.a.tail_jumps_to_trailing_labels());
}

// A conditional jump and the instruction before the label both lead to L1. With RETURN_VALUE in
// that position there is no fall-through, so nothing joins the jump and the check fails.
TEST(TailChecks, TrailingLabelsJoinConditions) {
  auto emit = [](StreamBuilder& s, Opcode before, uint16_t hidden) {
    s.jump(Opcode::POP_JUMP_IF_NONE, L(1));
    s.last().set_hidden_owner_slots(hidden);
    s.op(before, 0);
    s.bind({L(1)});
    s.join(L(1));
  };
  StreamBuilder falls;
  emit(falls, Opcode::LOAD_FAST, 0);
  EXPECT_TRUE(falls.a.trailing_labels_join_conditions(false));
  // The stream has a conditional jump but no unconditional one, so trailing_labels_join_jumps
  // refuses what trailing_labels_join_conditions has just accepted.
  EXPECT_TRUE(falls.a.trailing_labels_join_jumps({}, false) == false);  // needs an unconditional
  StreamBuilder returns;
  emit(returns, Opcode::RETURN_VALUE, 0);
  EXPECT_FALSE(returns.a.trailing_labels_join_conditions(false));
  StreamBuilder hidden;
  // Three hidden owner slots on the jump block the plain check. Passing true lifts the block only
  // together with a record that holds this same jump and L1.
  emit(hidden, Opcode::LOAD_FAST, 3);
  EXPECT_FALSE(hidden.a.trailing_labels_join_conditions(false));
  EXPECT_FALSE(hidden.a.trailing_labels_join_conditions(true));  // no condition tail record
  hidden.a.records->condition_tail_records.push_back({{}, {}, hidden.items()[0], L(1)});
  EXPECT_TRUE(hidden.a.trailing_labels_join_conditions(true));
}

TEST(TailChecks, TrailingLabelsJoinJumps) {
  // JUMP_FORWARD L; ...; LOAD_FAST; L: — one unconditional jump plus the fall-through.
  StreamBuilder s;
  s.jump(Opcode::JUMP_FORWARD, L(1));
  s.op(Opcode::LOAD_FAST, 0);
  s.bind({L(1)});
  s.join(L(1));
  // RETURN_VALUE is absent here, so LOAD_FAST falls into L1 and meets the located jump there. No
  // clean-up copy is needed, and the flag can stay false.
  EXPECT_TRUE(s.a.trailing_labels_join_jumps({}, false));

  // An unlocated jump needs its guarded finalizer clean-up copy.
  StreamBuilder t;
  t.op(Opcode::POP_EXCEPT, 0, kNoLocation);
  t.jump(Opcode::JUMP_FORWARD, L(1), kNoLocation);
  t.op(Opcode::LOAD_FAST, 0);
  t.bind({L(1)});
  t.join(L(1));
  EXPECT_FALSE(t.a.trailing_labels_join_jumps({}, true));
  // The copy holds items 0 and 1, POP_EXCEPT and the unlocated jump. The three checks show that
  // copy and flag are both required: the flag fails without the copy, and the copy fails without
  // the flag.
  t.a.guarded_finalizer_cleanups.push_back({0, ItemList(t.items().begin(), t.items().begin() + 2)});
  EXPECT_FALSE(t.a.trailing_labels_join_jumps({}, false));
  EXPECT_TRUE(t.a.trailing_labels_join_jumps({}, true));
}

// Two jumps have to reach the two trailing labels separately, the conditional one going to L1 and
// the forward one to L2. When both go to L1 there is a single exit and the check refuses.
TEST(TailChecks, PopTopTailJoinsTwoExits) {
  auto emit = [](StreamBuilder& s, Label exit_target) {
    s.jump(Opcode::POP_JUMP_IF_FALSE, L(1), kLine2);
    s.jump(Opcode::JUMP_FORWARD, exit_target, kLine1);
    // The marks have to be set before POP_TOP is emitted, because last() returns whichever
    // instruction was pushed most recently.
    s.last().fusion_policy |= ir::kFusionAuthoredBreakJump;
    s.last().set_nop_retention(2);
    s.last().add_original_block_slots(1);
    s.op(Opcode::POP_TOP, 0, kLine1, 0);
    s.bind({L(1), L(2)});
    s.join(L(1));
  };
  StreamBuilder s;
  emit(s, L(2));
  EXPECT_TRUE(s.a.pop_top_tail_joins_two_exits(kLine2));
  // The location argument is compared with the conditional jump's line, kLine2. The forward jump
  // and POP_TOP are on kLine1, and passing that line fails.
  EXPECT_FALSE(s.a.pop_top_tail_joins_two_exits(kLine1));
  StreamBuilder same;
  emit(same, L(1));
  EXPECT_FALSE(same.a.pop_top_tail_joins_two_exits(kLine2));
  StreamBuilder region;
  emit(region, L(2));
  // One exception region is enough to refuse, even though its labels L5 to L7 do not occur in this
  // tail.
  region.a.push_exception_region(L(5), L(6), L(7), 0, false);
  EXPECT_FALSE(region.a.pop_top_tail_joins_two_exits(kLine2));
}

TEST(TailChecks, ConditionTailLocation) {
  StreamBuilder s;
  s.jump(Opcode::POP_JUMP_IF_TRUE, L(1), kLine2);
  s.op(Opcode::RETURN_VALUE);
  s.bind({L(1)});
  EXPECT_EQ(s.a.condition_tail_location(false), std::nullopt);  // no pending label
  // The field is set after the instructions because a push resets it to 0. The answer is then the
  // conditional jump's kLine2, not the kLine1 of the RETURN_VALUE emitted after it.
  s.a.pending_trailing_label = 1;
  EXPECT_EQ(s.a.condition_tail_location(false), kLine2);
}

TEST(TailChecks, TrailingLabelsNeedJump) {
  // JUMP_FORWARD L (the plain exit jump), ..., NOT_TAKEN, L: STORE_FAST
  StreamBuilder s;
  s.jump(Opcode::JUMP_FORWARD, L(1), kLine1, 1);
  s.op(Opcode::NOT_TAKEN, 0, kLine1, 1);
  s.bind({L(1)});
  s.join(L(1));
  s.op(Opcode::STORE_FAST, 0, kLine2, 0);
  EXPECT_TRUE(s.a.trailing_labels_need_jump());
  // The stream is unchanged from here on. A pass boundary and a call exit that names L1 each turn
  // the answer to false by themselves, which is why the boundary is reset before the call exit is
  // added.
  s.a.records->pass_boundary = PassBoundary{kLine1, 2, 1};
  EXPECT_FALSE(s.a.trailing_labels_need_jump());
  s.a.records->pass_boundary.reset();
  s.a.records->call_exits.push_back({L(1), L(9)});
  EXPECT_FALSE(s.a.trailing_labels_need_jump());
}

TEST(TailChecks, ForwardJumpReach) {
  StreamBuilder s;
  s.jump(Opcode::JUMP_FORWARD, L(1));
  s.last().fusion_policy |= ir::kFusionAuthoredBreakJump;
  // RETURN_VALUE closes off the fall-through, so the jump is what reaches L1.
  s.op(Opcode::RETURN_VALUE);
  s.bind({L(1)});
  EXPECT_FALSE(s.a.trailing_labels_reached_by_forward_jump());
  // The same jump counts only once its target is a join, and listing L1 in folded_source_labels
  // then overrides that again.
  s.join(L(1));
  EXPECT_TRUE(s.a.trailing_labels_reached_by_forward_jump());
  s.a.folded_source_labels.insert(L(1));
  EXPECT_FALSE(s.a.trailing_labels_reached_by_forward_jump());
}

// ---- window records

TEST(WindowRecords, ConstantLoadTriple) {
  // The argument is the index of the first of three items that must run to the end of the stream.
  // L1 is item 0, the two converted NOPs are 1 and 2 and LOAD_CONST is 3, so index 1 fits and the
  // join label just before it is the one recorded.
  StreamBuilder s;
  s.bind({L(1)});
  s.join(L(1));
  s.converted_nop();
  s.converted_nop();
  s.op(Opcode::LOAD_CONST, 3);
  s.a.record_constant_load_triple(1);
  ASSERT_EQ(s.a.records->constant_load_triples.size(), 1u);
  EXPECT_EQ(s.a.records->constant_load_triples[0].label, L(1));
  // From index 2 just two items remain. Binding L2 then brings the number to three, but the third
  // is a marker, so the size stays at 1.
  s.a.record_constant_load_triple(2);  // fewer than three items
  s.bind({L(2)});
  s.a.record_constant_load_triple(2);  // a marker among them
  EXPECT_EQ(s.a.records->constant_load_triples.size(), 1u);
}

TEST(WindowRecords, JumpForwardTail) {
  // The slot count must be exactly 1; both 0 and 2 leave the record list empty.
  for (uint8_t slots : {0, 1, 2}) {
    StreamBuilder s;
    s.jump(Opcode::JUMP_FORWARD, L(2));
    s.last().fusion_policy |= ir::kFusionAuthoredBreakJump;
    s.last().set_nop_retention(2);
    s.last().add_original_block_slots(slots);
    s.bind({L(1)});
    s.a.record_jump_forward_tail(L(1), L(2));
    // L3 is not bound at the end of the stream, so this call adds nothing and the expected size
    // for one slot stays at 1.
    s.a.record_jump_forward_tail(L(3), L(2));
    EXPECT_EQ(s.a.records->jump_forward_tails.size(), slots == 1 ? 1u : 0u) << int(slots);
  }
}

TEST(WindowRecords, PopBlockTails) {
  StreamBuilder pair;
  pair.op(Opcode::NOP);
  pair.bind({L(1)});
  pair.converted_nop();
  // The marker of L1 between the two NOPs does not count towards the pair. The record stores the
  // label passed in, L7, and not the L1 found in the stream.
  pair.a.record_pop_block_tail(0, L(7));
  ASSERT_EQ(pair.a.records->pop_block_tail_pairs.size(), 1u);
  EXPECT_EQ(pair.a.records->pop_block_tail_pairs[0].label, L(7));

  // The converted NOP must have the same depth as the POP_TOP before it. Depths 5, 4, 4 are
  // recorded as a triple, while 5, 4, 3 are not.
  for (uint32_t marker_depth : {4u, 3u}) {
    StreamBuilder triple;
    triple.op(Opcode::NOP, 0, kLine1, 5);
    triple.op(Opcode::POP_TOP, 0, kLine1, 4);
    triple.converted_nop(kLine1, marker_depth);
    triple.a.record_pop_block_tail(0, L(7));
    EXPECT_EQ(triple.a.records->pop_block_tail_triples.size(), marker_depth == 4 ? 1u : 0u);
  }
  // Four instructions fit neither the pair nor the triple, so both lists stay empty.
  StreamBuilder four;
  for (int i = 0; i < 4; ++i) four.op(Opcode::NOP);
  four.a.record_pop_block_tail(0, L(7));
  EXPECT_TRUE(four.a.records->pop_block_tail_pairs.empty());
  EXPECT_TRUE(four.a.records->pop_block_tail_triples.empty());
}

TEST(WindowRecords, PopBlockConditionWindow) {
  auto emit = [](StreamBuilder& s, bool three_markers) {
    s.op(Opcode::NOP, 0, kLine1, 1);  // a: the statement NOP
    s.bind({L(1)});
    // Position p is the first converted NOP, index 2, behind the statement NOP at 0 and the marker
    // of L1 at 1.
    size_t p = s.items().size();
    for (int i = 0; i < (three_markers ? 3 : 2); ++i) s.converted_nop(kLine1, 1);
    s.op(Opcode::LOAD_FAST, 0, kLine2, 2);
    s.jump(Opcode::POP_JUMP_IF_NONE, L(2), kLine2, 1);
    s.last().set_hidden_owner_slots(3);
    return p;
  };
  StreamBuilder four;
  size_t p = emit(four, false);
  // The window has four items from p on: two converted NOPs, LOAD_FAST and the conditional jump.
  // Starting at 0 offers the statement NOP as well, and it is stored as leading_nop.
  four.a.record_pop_block_condition_window(0, p, false);
  ASSERT_EQ(four.a.records->pop_block_condition_windows.size(), 1u);
  EXPECT_TRUE(four.a.records->pop_block_condition_windows[0].leading_nop.has_value());
  EXPECT_FALSE(four.a.records->pop_block_condition_windows[0].middle_marker.has_value());

  StreamBuilder no_nop;  // the four-item window without a leading NOP is still recorded
  p = emit(no_nop, false);
  // Passing p for both positions leaves the NOP at index 0 outside the window, so leading_nop
  // stays empty.
  no_nop.a.record_pop_block_condition_window(p, p, false);
  ASSERT_EQ(no_nop.a.records->pop_block_condition_windows.size(), 1u);
  EXPECT_FALSE(no_nop.a.records->pop_block_condition_windows[0].leading_nop.has_value());

  StreamBuilder five;
  p = emit(five, true);
  // The third converted NOP becomes middle_marker. This longer form is recorded only when the
  // leading NOP is included, so the same stream is refused from p and accepted from 0.
  five.a.record_pop_block_condition_window(p, p, true);  // five items need the NOP
  EXPECT_TRUE(five.a.records->pop_block_condition_windows.empty());
  five.a.record_pop_block_condition_window(0, p, true);
  ASSERT_EQ(five.a.records->pop_block_condition_windows.size(), 1u);
  EXPECT_TRUE(five.a.records->pop_block_condition_windows[0].middle_marker.has_value());
}

// The swap tail is recorded first, and the truth-test record is later built on it. The second step
// looks up the earlier record by the location and depth at which the tail ends, so the order of
// the two calls matters.
TEST(WindowRecords, PopExceptSwapTailAndHandlerExitTruthTest) {
  auto emit_tail = [](StreamBuilder& s, uint32_t swap) {
    s.bind({L(1)});
    s.join(L(1));
    size_t p = s.items().size();
    s.converted_nop(kLine1, 2);
    s.op(Opcode::SWAP, swap, kLine1, 2);
    s.converted_nop(kLine1, 2);
    s.op(Opcode::POP_EXCEPT, 0, kLine1, 1);
    return p;
  };
  StreamBuilder swap3;
  // Apart from SWAP 3 in place of SWAP 2, this stream equals the accepted one below. Position p is
  // 1, directly behind the join label L1.
  size_t p = emit_tail(swap3, 3);
  swap3.a.record_pop_except_swap_tail(p);
  EXPECT_TRUE(swap3.a.records->pop_except_swap_tails.empty());

  StreamBuilder s;
  p = emit_tail(s, 2);
  s.a.record_pop_except_swap_tail(p);
  ASSERT_EQ(s.a.records->pop_except_swap_tails.size(), 1u);
  EXPECT_EQ(s.a.records->pop_except_swap_tails[0].label, L(1));
  // The rest of the handler exit: LOAD_CONST, STORE_FAST, DELETE_FAST, marker P, the
  // statement NOP and a truth test on the next line.
  s.op(Opcode::LOAD_CONST, 0, kLine1, 2);
  s.op(Opcode::STORE_FAST, 4, kLine1, 1);
  s.op(Opcode::DELETE_FAST, 4, kLine1, 1);
  s.bind({L(2)});
  // The marker position is index 9: five items of the swap tail, three of the name clean-up and
  // the marker of L2 come before it.
  size_t marker = s.items().size();
  s.converted_nop(kLine1, 1);
  s.op(Opcode::NOP, 0, SourceLocation{2, 3, 0, 9}, 1);
  s.op(Opcode::LOAD_FAST, 4, kLine3, 2);
  s.op(Opcode::TO_BOOL, 0, kLine3, 2);
  s.jump(Opcode::POP_JUMP_IF_FALSE, L(3), kLine3, 1);
  s.op(Opcode::NOT_TAKEN, 0, kLine3, 1, 15);
  s.a.record_handler_exit_truth_test(marker);
  ASSERT_EQ(s.a.records->handler_exit_truth_tests.size(), 1u);
  // L1 is carried over from the swap-tail record. The stream holds 15 items by now, of which the
  // record keeps 14.
  EXPECT_EQ(s.a.records->handler_exit_truth_tests[0].label, L(1));
  EXPECT_EQ(s.a.records->handler_exit_truth_tests[0].items.size(), 14u);
  // A second swap tail ending at the same location and depth: ambiguous, nothing.
  s.a.records->pop_except_swap_tails.push_back(s.a.records->pop_except_swap_tails[0]);
  // Two equal swap tails give the lookup two candidates, so the count stays at the one record made
  // before.
  s.a.record_handler_exit_truth_test(marker);
  EXPECT_EQ(s.a.records->handler_exit_truth_tests.size(), 1u);
}

TEST(WindowRecords, FastLoadSwapShape) {
  auto emit = [](StreamBuilder& s, uint32_t global_operand) {
    s.bind({L(1)});
    s.join(L(1));
    size_t p = s.items().size();
    s.op(Opcode::LOAD_FAST, 0, SourceLocation{1, 1, 2, 4}, 2);
    s.bind({L(2)});
    s.converted_nop(kLine1, 2);
    s.bind({L(3), L(4)});
    s.op(Opcode::SWAP, 2, kLine1, 2);
    s.op(Opcode::POP_TOP, 0, kLine1, 1);
    s.bind({L(5), L(6)});
    s.converted_nop(kLine1, 1);
    // In CPython the low bit of this operand asks for an extra NULL on the stack. Operand 1 has it
    // set, which fits the depth going from 1 to 3; operand 2 has it clear, and that shape is
    // refused.
    s.op(Opcode::LOAD_GLOBAL, global_operand, kLine2, 3);
    return p;
  };
  StreamBuilder s;
  size_t p = emit(s, 1);
  // The second position must be the converted NOP itself. With p at 1, p + 1 is the marker of L2,
  // while p + 2 is index 3, where the NOP stands.
  s.a.record_fast_load_swap_shape(p, p + 1);
  EXPECT_TRUE(s.a.records->fast_load_swap_shapes.empty());
  s.a.record_fast_load_swap_shape(p, p + 2);
  ASSERT_EQ(s.a.records->fast_load_swap_shapes.size(), 1u);
  EXPECT_EQ(s.a.records->fast_load_swap_shapes[0].items.size(), 10u);
  StreamBuilder even;
  p = emit(even, 2);
  even.a.record_fast_load_swap_shape(p, p + 2);
  EXPECT_TRUE(even.a.records->fast_load_swap_shapes.empty());
}

TEST(WindowRecords, HandlerNameCleanupShapes) {
  // NOP at p; A: POP_EXCEPT, LOAD_CONST, STORE_FAST, DELETE_FAST; B:
  StreamBuilder s;
  s.op(Opcode::NOP, 0, kLine1);
  s.bind({L(1)});
  s.op(Opcode::POP_EXCEPT);
  s.op(Opcode::LOAD_CONST, 0);
  s.op(Opcode::STORE_FAST, 2);
  s.op(Opcode::DELETE_FAST, 2);
  s.bind({L(2)});
  // The clean-up is what lies between the two labels, items 2 to 5, which gives the size of 4. The
  // NOP position passed as 0 lies in front of the first label.
  s.a.record_handler_name_cleanup(L(1), L(2), 0, true, std::nullopt, false);
  ASSERT_EQ(s.a.records->handler_name_cleanups.size(), 1u);
  const HandlerNameCleanup& entry = s.a.records->handler_name_cleanups[0];
  EXPECT_EQ(entry.shape, 1);
  EXPECT_EQ(entry.shape_code, 2u);
  EXPECT_EQ(entry.cleanup.size(), 4u);
  // The stream still fits, but an else label together with the true flag is refused, so the size
  // does not grow.
  s.a.record_handler_name_cleanup(L(1), L(2), 0, true, L(2), false);  // E with F1 set
  EXPECT_EQ(s.a.records->handler_name_cleanups.size(), 1u);

  // Shape 2 with E: POP_EXCEPT, marker, E:, LOAD_CONST, STORE_FAST.
  StreamBuilder e;
  e.op(Opcode::NOP, 0, kLine1);
  e.converted_nop();
  e.bind({L(1)});
  e.op(Opcode::POP_EXCEPT);
  e.converted_nop();
  e.bind({L(3)});
  e.op(Opcode::LOAD_CONST, 0);
  e.op(Opcode::STORE_FAST, 2);
  e.bind({L(2)});
  e.a.record_handler_name_cleanup(L(1), L(2), 0, false, L(3), false);
  ASSERT_EQ(e.a.records->handler_name_cleanups.size(), 1u);
  // POP_EXCEPT, LOAD_CONST and STORE_FAST remain. The converted NOP between them is held apart in
  // removed_marker, and the marker of L3 is not counted but kept as the raw number 3 in
  // else_label.
  EXPECT_EQ(e.a.records->handler_name_cleanups[0].cleanup.size(), 3u);
  EXPECT_TRUE(e.a.records->handler_name_cleanups[0].removed_marker.has_value());
  EXPECT_EQ(e.a.records->handler_name_cleanups[0].else_label, 3u);
}

TEST(WindowRecords, ConditionTail) {
  StreamBuilder s;
  s.op(Opcode::LOAD_FAST, 0);
  s.bind({L(1), L(2)});
  s.join(L(1));
  s.op(Opcode::NOP);
  s.jump(Opcode::POP_JUMP_IF_NONE, L(3));
  // The record splits the stream's end into parts: the run of labels L1 and L2, the join among
  // them, the items behind that join's marker, and the closing conditional jump. LOAD_FAST ends
  // the run of labels at the front.
  s.a.record_condition_tail();
  ASSERT_EQ(s.a.records->condition_tail_records.size(), 1u);
  const ConditionTailRecord& record = s.a.records->condition_tail_records[0];
  EXPECT_EQ(record.labels, (LabelList{L(1), L(2)}));
  EXPECT_EQ(record.label, L(1));
  ASSERT_TRUE(record.following.has_value());
  EXPECT_EQ(record.following->size(), 2u);  // the marker of L2 and the NOP
  EXPECT_TRUE(record.last.is(Opcode::POP_JUMP_IF_NONE));
}

}  // namespace
}  // namespace tulo::assembler
