// Post-statement windows, loop and try records, jump retention and condition labels.
#include <gtest/gtest.h>

#include "stream_builder.h"

namespace tulo::assembler {
namespace {

using namespace testing;

// ---- post-statement windows

// a: statement NOP; labels; b: two converted NOPs, LOAD_FAST, TO_BOOL, POP_JUMP_IF_TRUE.
size_t emit_truth_test_window(StreamBuilder& s, SourceLocation nop_location) {
  // On an empty stream this NOP is item 0 and L(2) item 1, so the returned b is 2, the index of
  // the first converted NOP. Callers pass 0 as a, which relies on the stream being empty
  // beforehand.
  s.op(Opcode::NOP, 0, nop_location, 1);
  s.bind({L(2)});
  size_t b = s.items().size();
  s.converted_nop(nop_location, 1);
  s.converted_nop(nop_location, 1);
  s.op(Opcode::LOAD_FAST, 0, kLine2, 2);
  s.op(Opcode::TO_BOOL, 0, kLine2, 2);
  s.jump(Opcode::POP_JUMP_IF_TRUE, L(3), kLine2, 1);
  return b;
}

TEST(PostStatementWindows, TruthTestWindowAcceptsAnUnlocatedNop) {
  StreamBuilder s;
  size_t b = emit_truth_test_window(s, kNoLocation);
  s.a.record_pop_block_condition_windows(0, b);
  EXPECT_EQ(s.a.records->pop_block_truth_test_windows.size(), 1u);
  EXPECT_TRUE(s.a.records->pop_block_attribute_condition_windows.empty());
  // An empty range between a and b is accepted without failing and records nothing, so the list
  // keeps its one window.
  s.a.record_pop_block_condition_windows(b, b);  // a equal to b
  EXPECT_EQ(s.a.records->pop_block_truth_test_windows.size(), 1u);
}

TEST(PostStatementWindows, AttributeWindowNeedsALocatedNopAndAJoinLabel) {
  auto emit = [](StreamBuilder& s) {
    // L(1) is item 0, the NOP item 1 and L(2) item 2, which makes b 3. The window is asked for
    // with a equal to 1, so L(1) stands directly before it.
    s.bind({L(1)});
    s.op(Opcode::NOP, 0, kLine1, 1);
    s.bind({L(2)});
    size_t b = s.items().size();
    s.converted_nop(kLine1, 1);
    s.converted_nop(kLine1, 1);
    s.op(Opcode::LOAD_FAST, 0, SourceLocation{2, 2, 0, 3}, 2);
    // The low bit of this operand is clear, which makes it a plain attribute load rather than a
    // method load.
    s.op(Opcode::LOAD_ATTR, 2, SourceLocation{2, 2, 0, 5}, 2);
    s.op(Opcode::TO_BOOL, 0, SourceLocation{2, 2, 0, 5}, 2);
    s.jump(Opcode::POP_JUMP_IF_FALSE, L(3), SourceLocation{2, 2, 0, 5}, 1);
    return b;
  };
  StreamBuilder s;
  size_t b = emit(s);
  s.a.record_pop_block_condition_windows(1, b);
  EXPECT_TRUE(s.a.records->pop_block_attribute_condition_windows.empty());  // no join label
  // Marking the label is the sole change between the two calls, so the same stream goes from no
  // window to one.
  s.join(L(1));
  s.a.record_pop_block_condition_windows(1, b);
  ASSERT_EQ(s.a.records->pop_block_attribute_condition_windows.size(), 1u);
  EXPECT_EQ(s.a.records->pop_block_attribute_condition_windows[0].label, L(1));
}

TEST(PostStatementWindows, HandlerNoneTestWindow) {
  auto emit = [](StreamBuilder& s, int extra_labels) {
    s.bind({L(1)});
    s.join(L(1));
    for (int i = 0; i < extra_labels; ++i) {
      s.bind({L(9)});
      s.a.records->join_labels.insert(L(9));
    }
    // This POP_TOP lies before the returned start, between the label and the handler's own code.
    // The search for the label has to step back over it.
    s.op(Opcode::POP_TOP, 0, SourceLocation{2, 4, 0, 4}, 2);
    size_t start = s.items().size();
    s.op(Opcode::NOP, 0, SourceLocation{3, 3, 0, 4}, 2, 8);
    s.converted_nop(SourceLocation{3, 3, 0, 4}, 1);
    s.op(Opcode::POP_EXCEPT, 0, SourceLocation{3, 3, 0, 4}, 1);
    s.converted_nop(SourceLocation{3, 3, 0, 4}, 1);
    s.op(Opcode::NOP, 0, SourceLocation{4, 6, 0, 4}, 1, 8);
    s.op(Opcode::LOAD_FAST, 0, SourceLocation{5, 5, 3, 4}, 2);
    s.jump(Opcode::POP_JUMP_IF_NONE, L(2), SourceLocation{5, 5, 3, 9}, 1);
    // The None-test jumps in these streams get this count before the recorder runs, so set it on
    // the jump while it is still the last item, ahead of the NOT_TAKEN.
    s.last().set_hidden_owner_slots(3);
    s.op(Opcode::NOT_TAKEN, 0, SourceLocation{5, 5, 3, 9}, 1, 1);
    return start;
  };
  StreamBuilder s;
  size_t start = emit(s, 0);
  s.a.record_handler_none_test_window(start);
  ASSERT_EQ(s.a.records->handler_none_test_windows.size(), 1u);
  EXPECT_EQ(s.a.records->handler_none_test_windows[0].label, L(1));
  // Nine is the POP_TOP in front of start plus the eight items from start on. The label is kept in
  // its own field.
  EXPECT_EQ(s.a.records->handler_none_test_windows[0].items.size(), 9u);
  // The nearest join label is not an original join: nothing, even with L1 further back.
  StreamBuilder t;
  start = emit(t, 1);
  t.a.record_handler_none_test_window(start);
  EXPECT_TRUE(t.a.records->handler_none_test_windows.empty());
}

// NOP, L:, POP_EXCEPT, LOAD_CONST, STORE_FAST x, DELETE_FAST y, M:, LOAD_FAST, POP_JUMP_IF_NONE,
// NOT_TAKEN
void emit_name_cleanup(StreamBuilder& s, uint32_t deleted, bool label_after_nop) {
  // The callers pass 0, the index of this NOP, as the place where the cleanup begins. The helper
  // therefore expects an empty stream.
  s.op(Opcode::NOP, 0, kLine1);
  if (label_after_nop) s.bind({L(1)});
  s.op(Opcode::POP_EXCEPT, 0, kLine1);
  s.op(Opcode::LOAD_CONST, 0, kLine1);
  s.op(Opcode::STORE_FAST, 3, kLine1);
  // The shape needs the local that was just set to None to be the one deleted. STORE_FAST uses
  // slot 3, so deleted equal to 3 matches and 4 does not.
  s.op(Opcode::DELETE_FAST, deleted, kLine1);
  s.bind({L(2)});
  s.op(Opcode::LOAD_FAST, 3, kLine2);
  s.jump(Opcode::POP_JUMP_IF_NONE, L(5), kLine2);
  s.last().set_hidden_owner_slots(3);
  s.op(Opcode::NOT_TAKEN, 0, kLine2);
}

TEST(PostStatementWindows, ExceptNameCleanupBeforeNoneTest) {
  StreamBuilder s;
  emit_name_cleanup(s, 3, true);
  s.a.rewrite_except_name_cleanup_before_none_test(0);
  ASSERT_EQ(s.a.records->handler_name_cleanups.size(), 1u);
  // The first label is the one right after the NOP and the second the one right after DELETE_FAST.
  // The jump's own target, L(5), is not part of the record.
  EXPECT_EQ(s.a.records->handler_name_cleanups[0].first_label, L(1));
  EXPECT_EQ(s.a.records->handler_name_cleanups[0].second_label, L(2));
  EXPECT_EQ(s.a.records->handler_name_cleanups[0].shape, 1);

  StreamBuilder other_local;
  emit_name_cleanup(other_local, 4, true);
  other_local.a.rewrite_except_name_cleanup_before_none_test(0);
  EXPECT_TRUE(other_local.a.records->handler_name_cleanups.empty());
  // Here the slots agree, but no label follows the NOP, and without it there is no first label to
  // record.
  StreamBuilder no_gap;
  emit_name_cleanup(no_gap, 3, false);
  no_gap.a.rewrite_except_name_cleanup_before_none_test(0);
  EXPECT_TRUE(no_gap.a.records->handler_name_cleanups.empty());
}

TEST(ExpressionStatementTails, MethodCallStatementAndItsNoneTest) {
  StreamBuilder s;
  s.bind({L(1)});
  s.join(L(1));
  size_t start = s.items().size();
  s.converted_nop(kLine1, 1);
  s.converted_nop(kLine1, 1);
  s.op(Opcode::LOAD_FAST, 0, kLine2, 2);
  // The low bit of the operand is set, so this is the method form of LOAD_ATTR, which pushes two
  // values for the CALL to use.
  s.op(Opcode::LOAD_ATTR, 1, kLine2, 3);
  s.op(Opcode::CALL, 0, kLine2, 2);
  s.op(Opcode::POP_TOP, 0, kLine2, 1);
  s.a.record_method_call_statement(start);
  ASSERT_EQ(s.a.records->call_statement_windows.size(), 1u);
  // The six items are the two converted NOPs, the two loads, the CALL and the POP_TOP, counted
  // from start. L(1) at item 0 is left out.
  EXPECT_EQ(s.a.records->call_statement_windows[0].items.size(), 6u);
  // Extended through converted NOPs to a None test.
  s.converted_nop(kNoLocation, 1);
  s.op(Opcode::LOAD_FAST, 1, kLine3, 2);
  s.jump(Opcode::POP_JUMP_IF_NOT_NONE, L(4), kLine3, 1);
  s.last().set_hidden_owner_slots(3);
  s.op(Opcode::NOT_TAKEN, 0, kLine3, 1, 1);
  s.a.extend_call_window_to_none_test(start);
  // Four items were added but the window grows by three, from 6 to 9: the load, the jump and
  // NOT_TAKEN go in, and the converted NOP between the statements is passed over. The window is
  // found again by the same start.
  EXPECT_EQ(s.a.records->call_statement_windows[0].items.size(), 9u);

  StreamBuilder one_marker;
  one_marker.bind({L(1)});
  one_marker.join(L(1));
  // With one converted NOP in place of two the statement is not recorded, even though the label,
  // the call and the POP_TOP are as before.
  one_marker.converted_nop(kLine1, 1);
  one_marker.op(Opcode::LOAD_FAST, 0, kLine2, 2);
  one_marker.op(Opcode::LOAD_ATTR, 1, kLine2, 3);
  one_marker.op(Opcode::CALL, 0, kLine2, 2);
  one_marker.op(Opcode::POP_TOP, 0, kLine2, 1);
  one_marker.a.record_method_call_statement(1);
  EXPECT_TRUE(one_marker.a.records->call_statement_windows.empty());
}

TEST(ExpressionStatementTails, CallReturnUnwind) {
  struct Case {
    PythonVersion target;
    uint32_t swap;
    int pops;
    size_t recorded;
  };
  // One loop is unwound by SWAP 2 and one POP_TOP on 3.14, but by SWAP 3 and two on 3.15. With two
  // loop values x and y below result r, SWAP 3 turns x y r into r y x, and the two pops leave r.
  // The last case uses the 3.14 shape on 3.15 and must be refused.
  for (const Case& c : {Case{PythonVersion::Py314, 2, 1, 1}, Case{PythonVersion::Py315, 3, 2, 1},
                        Case{PythonVersion::Py315, 2, 1, 0}}) {
    StreamBuilder s(c.target);
    s.op(Opcode::CALL, 0, kLine1, 1);
    s.op(Opcode::POP_TOP, 0, kLine1, 0);
    size_t position = s.items().size();
    s.bind({L(1)});
    s.op(Opcode::SWAP, c.swap, kNoLocation);
    for (int i = 0; i < c.pops; ++i) s.op(Opcode::POP_TOP, 0, kNoLocation);
    s.op(Opcode::RETURN_VALUE, 0, kNoLocation);
    s.a.record_call_return_unwind(position, 1);
    EXPECT_EQ(s.a.records->call_return_unwind_tails.size(), c.recorded) << c.swap;
  }
  StreamBuilder no_loops;
  no_loops.op(Opcode::CALL, 0, kLine1, 1);
  no_loops.op(Opcode::POP_TOP, 0, kLine1, 0);
  no_loops.bind({L(1)});
  no_loops.op(Opcode::RETURN_VALUE, 0, kNoLocation);
  // The number of loops passed in has to match the unwinding found. The same tail, a bare return,
  // is refused for one loop and accepted for none.
  no_loops.a.record_call_return_unwind(2, 1);  // one loop expected, only the return
  EXPECT_TRUE(no_loops.a.records->call_return_unwind_tails.empty());
  no_loops.a.record_call_return_unwind(2, 0);
  EXPECT_EQ(no_loops.a.records->call_return_unwind_tails.size(), 1u);
}

// ---- loops

TEST(LoopRecords, BackedgeHeadsAndSurvivingBreaks) {
  StreamBuilder s;
  s.op(Opcode::LOAD_FAST, 0);
  s.bind({L(1), L(2)});
  // Both labels directly in front of the jump name the loop head, so both get the jump's location,
  // not just L(1), its target.
  s.jump(Opcode::JUMP_BACKWARD, L(1), kLine2);
  s.a.record_original_loop_backedge();
  EXPECT_EQ(s.a.backedge_head_locations.at(L(1)), kLine2);
  EXPECT_EQ(s.a.backedge_head_locations.at(L(2)), kLine2);
  s.jump(Opcode::JUMP_BACKWARD, L(1), kLine3);  // no label before it: nothing, no stop
  s.a.record_original_loop_backedge();
  EXPECT_EQ(s.a.backedge_head_locations.size(), 2u);

  // The entry has to exist before a break is counted on it. Without the reset the recorder ends
  // the process, as the Preconditions death test shows.
  s.a.reset_label_entry(L(5));
  s.a.record_surviving_break_entry(L(5));
  EXPECT_EQ(s.a.label_entry_map.at(L(5)).surviving_break, 1);
}

TEST(LoopRecords, CopiedFinallyContinueHead) {
  auto emit = [](StreamBuilder& s, SourceLocation jump_location, int conditionals) {
    // The number of conditional jumps into L(2) is what varies here: one lets the label count as a
    // copied continue head, two do not.
    for (int i = 0; i < conditionals; ++i) s.jump(Opcode::POP_JUMP_IF_FALSE, L(2), kLine2);
    s.op(Opcode::LOAD_FAST, 0);
    s.bind({L(2)});
    return s.jump(Opcode::JUMP_BACKWARD, L(1), jump_location);
  };
  StreamBuilder s;
  EmittedInstruction jump = emit(s, kNoLocation, 1);
  // A nonzero answer means a head was found, and 0 means none. L(2) is then entered as a loop head
  // with the jump's missing location, not with the kLine2 passed in.
  EXPECT_EQ(s.a.record_copied_finally_continue_head(jump, L(1), kLine2, 0), 2u);
  EXPECT_EQ(s.a.backedge_head_locations.at(L(2)), kNoLocation);
  EXPECT_TRUE(s.a.allow_copied_finally_continue_exit(jump, L(1), kLine2, 0));
  // The permission is written on the backward jump itself, the last item in the stream.
  EXPECT_TRUE(s.last().block_flags & ir::kBlockInlineAllowed);

  StreamBuilder located;
  // A location on the jump is enough to refuse it, though the labels and jumps are those of the
  // accepted stream.
  jump = emit(located, kLine1, 1);
  EXPECT_EQ(located.a.copied_finally_continue_head(jump, L(1), kLine2, 0), 0u);
  StreamBuilder two;
  jump = emit(two, kNoLocation, 2);
  EXPECT_EQ(two.a.copied_finally_continue_head(jump, L(1), kLine2, 0), 0u);
}

TEST(LoopRecords, LabelEntriesAndBackedgeSources) {
  StreamBuilder s;
  s.a.reset_label_entry(L(1));
  s.a.label_entry_map[L(1)].count = 5;
  // A second reset starts the entry afresh, so the count of 5 goes back to 0 rather than being
  // kept because the label is already in the map.
  s.a.reset_label_entry(L(1));
  EXPECT_EQ(s.a.label_entry_map.at(L(1)).count, 0u);

  // No candidates: nothing, even with a matching jump.
  s.bind({L(2)});
  s.a.stream_start_labels.insert(L(2));
  // The stream is L(2), a forward jump to L(3), L(3), then the backward jump to L(2). The forward
  // jump has no location and carries the flag that keeps it so.
  s.jump(Opcode::JUMP_FORWARD, L(3), kNoLocation);
  s.last().block_flags |= ir::kBlockNoLocationPreserved;
  s.bind({L(3)});
  s.a.stream_start_labels.insert(L(3));
  EmittedInstruction back = s.jump(Opcode::JUMP_BACKWARD, L(2));
  s.a.record_backedge_sources(back.index, true, Opcode::JUMP_BACKWARD);
  EXPECT_TRUE(s.a.backedge_source_labels.empty());
  // The candidate set gates the whole record: the same call on the same stream adds L(2) once it
  // is a candidate.
  s.a.backedge_candidate_labels.insert(L(2));
  s.a.record_backedge_sources(back.index, true, Opcode::JUMP_BACKWARD);
  EXPECT_TRUE(s.a.backedge_source_labels.contains(L(2)));
}

TEST(LoopRecords, LocatedPopBlockReturnAndPopulatedElse) {
  StreamBuilder s;
  s.op(Opcode::LOAD_FAST, 0);
  s.bind({L(1), L(2)});
  s.join(L(1));
  s.converted_nop(kLine2);
  s.a.record_located_pop_block_return();
  // The located form files its label in the same set that record_unlocated_pop_block_return fills,
  // so code reading the set cannot tell the two apart. Of the two labels before the NOP, the one
  // marked as a join goes in.
  EXPECT_TRUE(s.a.records->unlocated_pop_block_returns.contains(L(1)));
  EXPECT_FALSE(s.a.records->unlocated_pop_block_returns.contains(L(2)));

  StreamBuilder e;
  e.bind({L(1)});
  e.join(L(1));
  e.op(Opcode::LOAD_FAST, 0);
  EmittedInstruction jump = e.jump(Opcode::JUMP_FORWARD, L(9));
  e.a.record_populated_try_else_exit(jump);
  // The pair is the join label that opens the else body and the target of the jump that leaves it.
  // A body holding just a NOP, as in the next stream, does not count as populated.
  EXPECT_EQ(e.a.records->populated_try_else_exits, (std::vector<LabelPair>{{L(1), L(9)}}));
  StreamBuilder nop_only;
  nop_only.bind({L(1)});
  nop_only.join(L(1));
  nop_only.op(Opcode::NOP);
  jump = nop_only.jump(Opcode::JUMP_FORWARD, L(9));
  nop_only.a.record_populated_try_else_exit(jump);
  EXPECT_TRUE(nop_only.a.records->populated_try_else_exits.empty());
}

// ---- try statements

TEST(TryRecords, OwnerlessCompoundTryNopNeedsItsCallExitPair) {
  StreamBuilder s;
  s.op(Opcode::LOAD_FAST, 0);
  s.bind({L(1)});
  EmittedInstruction jump = s.jump(Opcode::JUMP_FORWARD, L(2));
  // Retention has to be set before the record is tried, while the jump is still the last item.
  s.last().set_nop_retention(2);
  s.a.record_ownerless_compound_try_nop(L(1), L(2), jump);
  EXPECT_TRUE(s.a.records->ownerless_compound_try_nops.empty());
  // The pair must name the same two labels in the same order as the call. Nothing else changes
  // between the refused and the accepted attempt.
  s.a.records->call_exit_pairs.push_back({L(1), L(2)});
  s.a.record_ownerless_compound_try_nop(L(1), L(2), jump);
  EXPECT_EQ(s.a.records->ownerless_compound_try_nops.size(), 1u);
}

TEST(TryRecords, StoreTruthTestWindowOn314Only) {
  for (PythonVersion target : {PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
    StreamBuilder s(target);
    s.bind({L(1)});
    s.join(L(1));
    size_t start = s.items().size();
    // The local stored here is the one loaded and tested after L(2). All three targets get the
    // same stream, so the target alone decides the outcome.
    s.op(Opcode::STORE_FAST, 0, kLine1, 1);
    s.bind({L(2)});
    s.op(Opcode::LOAD_FAST, 0, kLine1, 2);
    s.op(Opcode::TO_BOOL, 0, kLine1, 2);
    s.jump(Opcode::POP_JUMP_IF_FALSE, L(3), kLine1, 1);
    s.op(Opcode::NOT_TAKEN, 0, kLine1, 1);
    s.a.record_setup_marker(L(2), false);
    s.a.record_store_truth_test_window(start, L(2), 7);
    EXPECT_EQ(s.a.records->store_truth_test_windows.size(),
              target == PythonVersion::Py314 ? 1u : 0u);
  }
}

TEST(TryRecords, UnlocatedPopBlockReturnWeighsTheTail) {
  auto emit = [](StreamBuilder& s, bool heavy) {
    s.jump(Opcode::JUMP_FORWARD, L(1), kLine1, 1);
    s.op(Opcode::LOAD_FAST, 0, kLine1, 1);
    s.bind({L(1)});
    s.join(L(1));
    s.converted_nop(kNoLocation, 1);
    // Both tails follow the same join label and converted NOP and differ in size: a load and a
    // return against a global load, an attribute load and a return. The larger one is not
    // recorded.
    if (heavy) {
      s.op(Opcode::LOAD_GLOBAL, 1, kLine2, 3);
      s.op(Opcode::LOAD_ATTR, 0, kLine2, 2);
    } else {
      s.op(Opcode::LOAD_FAST, 0, kLine2, 2);
    }
    s.op(Opcode::RETURN_VALUE, 0, kLine2, 1);
  };
  StreamBuilder light;
  emit(light, false);
  // Position 2 is the item of L(1), after the jump at 0 and the load at 1.
  light.a.record_unlocated_pop_block_return(2);
  EXPECT_TRUE(light.a.records->unlocated_pop_block_returns.contains(L(1)));
  StreamBuilder heavy;
  emit(heavy, true);
  heavy.a.record_unlocated_pop_block_return(2);
  EXPECT_TRUE(heavy.a.records->unlocated_pop_block_returns.empty());
}

TEST(TryTails, TrailingJoinLocationAndConditions) {
  StreamBuilder s;
  s.op(Opcode::LOAD_FAST, 0, kLine2);
  s.bind({L(1)});
  s.join(L(1));
  EXPECT_EQ(s.a.trailing_join_location(), kLine2);
  StreamBuilder targeted;
  // A jump to L(1) means that control can arrive from elsewhere than the load before it, so the
  // load's line no longer speaks for the join and there is no answer.
  targeted.jump(Opcode::JUMP_FORWARD, L(1));
  targeted.op(Opcode::LOAD_FAST, 0, kLine2);
  targeted.bind({L(1)});
  targeted.join(L(1));
  EXPECT_EQ(targeted.a.trailing_join_location(), std::nullopt);

  StreamBuilder c;
  c.jump(Opcode::POP_JUMP_IF_TRUE, L(1));
  // This unconditional jump to L(1) spoils the answer. The second stream leaves it out, and its
  // conditional jump is then the one way in, since the return before the label does not fall
  // through.
  c.jump(Opcode::JUMP_FORWARD, L(1));
  c.op(Opcode::RETURN_VALUE);
  c.bind({L(1)});
  c.a.loop_exit_labels.insert(L(1));
  EXPECT_FALSE(c.a.trailing_labels_reached_by_conditions());
  StreamBuilder d;
  d.jump(Opcode::POP_JUMP_IF_TRUE, L(1));
  d.op(Opcode::RETURN_VALUE);
  d.bind({L(1)});
  d.a.loop_exit_labels.insert(L(1));
  EXPECT_TRUE(d.a.trailing_labels_reached_by_conditions());
}

TEST(TryTails, LabelRunMatchesLocation) {
  StreamBuilder s;
  s.op(Opcode::LOAD_FAST, 0);
  s.bind({L(1), L(2)});
  s.a.stream_start_labels.insert(L(1));
  s.a.records->label_kinds[L(1)] = {0, 0, 1};
  s.a.records->label_locations[L(1)] = kLine2;
  // The question is about L(2), but the location is kept on L(1), the label just before it in the
  // same run.
  EXPECT_TRUE(s.a.trailing_label_run_matches_location(L(2), kLine2));
  EXPECT_FALSE(s.a.trailing_label_run_matches_location(L(2), kLine3));
  s.bind({L(3)});
  // A label with a recorded kind now follows L(2) in the run, so the question that was true above
  // is false for the same line.
  s.a.records->label_kinds[L(3)] = {0, 0, 1};  // recorded after K
  EXPECT_FALSE(s.a.trailing_label_run_matches_location(L(2), kLine2));
}

TEST(TryTails, ConstantPairStoreTail) {
  StreamBuilder s;
  s.bind({L(1)});
  s.op(Opcode::LOAD_CONST, 0);
  s.op(Opcode::LOAD_CONST, 1);
  // SWAP puts constant 0 back on top, so the first store gives it to local 0 and the second gives
  // constant 1 to local 1.
  s.op(Opcode::SWAP, 2);
  s.op(Opcode::STORE_FAST, 0);
  s.op(Opcode::STORE_FAST, 1);
  s.bind({L(2)});
  s.a.records->original_join_labels.insert(L(2));
  EXPECT_TRUE(s.a.constant_pair_store_tail(true));
  EXPECT_FALSE(s.a.constant_pair_store_tail(false));
}

// ---- jump retention and marks

TEST(JumpRetention, RedundantJumpAfterForLoopCleanup) {
  StreamBuilder s;
  s.op(Opcode::END_FOR, 0, kLine2);
  s.op(Opcode::POP_ITER, 0, kLine2);
  EmittedInstruction jump = s.jump(Opcode::JUMP_FORWARD, L(1));
  LinearItem item = s.a.retain_redundant_jump_nop_after_threading(jump);
  // Both bits, 0x10 and 0x20, have to be set after a loop's cleanup. The mask leaves other policy
  // bits open, while the check on the closed join below compares the whole value with 0x10.
  EXPECT_EQ(item.jump_policy & 0x30, 0x30);
  // A join closed by the fall-through (the empty-join answer false): only the deferral.
  StreamBuilder closed;
  closed.jump(Opcode::POP_JUMP_IF_TRUE, L(2));
  closed.op(Opcode::LOAD_FAST, 0);
  closed.bind({L(2)});
  closed.join(L(2));
  jump = closed.jump(Opcode::JUMP_FORWARD, L(1));
  EXPECT_EQ(closed.a.retain_redundant_jump_nop_after_threading(jump).jump_policy, 0x10);
}

TEST(JumpRetention, UnretainedEmptyBlock) {
  struct Case {
    uint8_t retention;
    bool backward;
    uint16_t protect;
    bool marked;
  };
  // Retention 0 and 3 are marked and 1 is not. Retention 2 depends on direction: unmarked for a
  // forward jump, marked for a backward one. The explicit-NOP flag wins over retention 0, which
  // would otherwise be marked.
  for (const Case& c : {Case{1, false, 0, false}, Case{0, false, 0, true},
                        Case{3, false, 0, true}, Case{2, false, 0, false},
                        Case{2, true, 0, true}, Case{0, false, ir::kJumpPreservesExplicitNop, false}}) {
    StreamBuilder s;
    EmittedInstruction jump =
        s.jump(c.backward ? Opcode::JUMP_BACKWARD : Opcode::JUMP_FORWARD, L(1));
    s.last().set_nop_retention(c.retention);
    s.last().jump_policy |= c.protect;
    LinearItem item = s.a.mark_unretained_empty_block(jump);
    EXPECT_EQ(bool(item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock), c.marked)
        << int(c.retention) << c.backward;
  }
}

TEST(JumpRetention, CallExitJoinAndManagerJoins) {
  StreamBuilder s;
  s.op(Opcode::CALL, 0, kLine1, 1);
  s.op(Opcode::POP_TOP, 0, kLine1, 0);
  EmittedInstruction jump = s.jump(Opcode::JUMP_FORWARD, L(3), kLine1);
  // A successful check also changes the stream: it sets the deferral on the jump, which the next
  // line reads back.
  EXPECT_TRUE(s.a.check_original_call_exit_join(jump));
  EXPECT_TRUE(s.last().defers_redundant_removal());
  EXPECT_EQ(s.a.record_synthetic_manager_join(jump, 9), 1u);
  EXPECT_EQ(s.a.records->synthetic_manager_joins[0].value, 9u);

  StreamBuilder moved;
  // The CALL is on another line than the POP_TOP and the jump, and this difference alone makes the
  // check fail.
  moved.op(Opcode::CALL, 0, kLine2, 1);
  moved.op(Opcode::POP_TOP, 0, kLine1, 0);
  jump = moved.jump(Opcode::JUMP_FORWARD, L(3), kLine1);
  EXPECT_FALSE(moved.a.check_original_call_exit_join(jump));
}

using JumpRetentionDeathTest = ::testing::Test;

// A broken precondition prints its message and ends the process with code 101 rather than
// returning an error. Each statement runs in a child process, so the streams here are unchanged
// afterwards and can be used again.
TEST(JumpRetentionDeathTest, Preconditions) {
  StreamBuilder s;
  EmittedInstruction load = s.op(Opcode::LOAD_DEREF, 0);
  EXPECT_EXIT(s.a.mark_initialized_load(load), ::testing::ExitedWithCode(101),
              "marking an initialized load requires LOAD_FAST");
  StreamBuilder empty;
  EXPECT_EXIT(empty.a.mark_borrow_fallthrough_barrier(), ::testing::ExitedWithCode(101),
              "borrow fallthrough barrier requires a preceding instruction");
  EXPECT_EXIT(empty.a.allow_unlocated_terminal_block_inlining(), ::testing::ExitedWithCode(101),
              "allowing an unlocated terminal block to be inlined requires a preceding instruction");
  EXPECT_EXIT(empty.a.record_surviving_break_entry(L(1)), ::testing::ExitedWithCode(101),
              "surviving break entry requires a loop exit marker");
  // The stream now ends in a return and a label, so there is no backward jump at its end for the
  // recorder to take.
  empty.op(Opcode::RETURN_VALUE);
  empty.bind({L(1)});
  EXPECT_EXIT(empty.a.record_original_loop_backedge(), ::testing::ExitedWithCode(101),
              "original loop backedge must be the last instruction");
}

TEST(JumpRetention, SimpleMarks) {
  StreamBuilder s;
  EmittedInstruction load = s.op(Opcode::LOAD_FAST, 0);
  EXPECT_TRUE(s.a.mark_initialized_load(load).load_marks & ir::kLoadInitialized);
  s.last().set_barrier(2);
  // Marking replaces the barrier value instead of adding to it or keeping the larger one: 2
  // becomes 1.
  EXPECT_EQ(s.a.mark_borrow_fallthrough_barrier().barrier(), 1);
  EXPECT_TRUE(s.a.allow_unlocated_terminal_block_inlining().block_flags & ir::kBlockInlineAllowed);
}

// ---- condition labels

TEST(ConditionLabels, RegisterSingleJumpLabel) {
  StreamBuilder s;
  s.jump(Opcode::POP_JUMP_IF_FALSE, L(1));
  // With exactly one forward jump to a label not yet bound, the label goes into both sets at once.
  s.a.register_single_jump_label(L(1));
  EXPECT_TRUE(s.a.single_jump_labels.contains(L(1)));
  EXPECT_TRUE(s.a.exit_join_labels.contains(L(1)));

  StreamBuilder waiting;
  waiting.jump(Opcode::POP_JUMP_IF_FALSE, L(2));
  waiting.jump(Opcode::POP_JUMP_IF_FALSE, L(1));
  // The earlier condition's target L(2) is still unbound, so L(1) is held back in a pending entry
  // that lists L(2) as what it waits for. It is not yet in single_jump_labels.
  waiting.a.register_single_jump_label(L(1));
  ASSERT_EQ(waiting.a.pending_condition_targets.size(), 1u);
  EXPECT_EQ(waiting.a.pending_condition_targets[0].waiting, (LabelList{L(2)}));
  EXPECT_FALSE(waiting.a.single_jump_labels.contains(L(1)));

  StreamBuilder two;
  two.jump(Opcode::POP_JUMP_IF_FALSE, L(1));
  two.jump(Opcode::JUMP_FORWARD, L(1));
  two.a.register_single_jump_label(L(1));
  EXPECT_TRUE(two.a.single_jump_labels.empty());
  EXPECT_TRUE(two.a.pending_condition_targets.empty());

  StreamBuilder bound;
  bound.bind({L(1)});
  bound.jump(Opcode::JUMP_BACKWARD, L(1));
  // The label is bound already and its jump goes backward, so a single jump is not enough to
  // register it.
  bound.a.register_single_jump_label(L(1));
  EXPECT_TRUE(bound.a.single_jump_labels.empty());
}

TEST(ConditionLabels, PrologueSetupConditionShape) {
  auto emit = [](StreamBuilder& s, int setups) {
    s.op(Opcode::RESUME, 0, kNoLocation);
    SourceLocation line{1, 1, 0, 4};
    for (int i = 0; i < setups; ++i) {
      line.line = line.end_line = 2 + i;
      s.op(Opcode::NOP, 0, line);
      Label setup = L(1 + i);
      s.bind({setup});
      s.a.record_setup_marker(setup, true);
    }
    s.op(Opcode::LOAD_FAST, 0, SourceLocation{9, 9, 0, 4});
    s.jump(Opcode::POP_JUMP_IF_FALSE, L(10), SourceLocation{9, 9, 0, 4});
  };
  StreamBuilder one;
  emit(one, 1);
  EXPECT_FALSE(one.a.prologue_setup_condition_shape());
  StreamBuilder two;
  emit(two, 2);
  EXPECT_TRUE(two.a.prologue_setup_condition_shape());
  // An open exception region rules the shape out, even with the two set-ups that made it true just
  // before.
  two.a.push_exception_region(L(1), L(2), L(3), 0, false);
  EXPECT_FALSE(two.a.prologue_setup_condition_shape());
}

TEST(ConditionLabels, ReturnTailAndInstructionWeights) {
  StreamBuilder s;
  s.jump(Opcode::POP_JUMP_IF_FALSE, L(1), kLine2, 0);
  s.op(Opcode::LOAD_GLOBAL, 1, kLine3, 2);
  s.op(Opcode::RETURN_VALUE, 0, kLine3, 0);
  s.bind({L(1)});
  s.join(L(1));
  // The line to pass is that of the condition guarding the return, kLine2, not that of the return
  // itself, kLine3.
  EXPECT_TRUE(s.a.return_tail_check(kLine2));
  EXPECT_FALSE(s.a.return_tail_check(kLine3));
  // Counting starts at the given index: LOAD_GLOBAL adds 2 and RETURN_VALUE 1, which makes 3. From
  // index 3 there is just the label, which adds nothing.
  EXPECT_EQ(s.a.count_instructions_since(1), 3u);  // LOAD_GLOBAL with NULL weighs 2
  EXPECT_EQ(s.a.count_instructions_since(3), 0u);
}

}  // namespace
}  // namespace tulo::assembler
