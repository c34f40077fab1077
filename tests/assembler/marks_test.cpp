// Marking and recording operations on emitted instructions.
#include <gtest/gtest.h>

#include "stream_builder.h"

namespace tulo::assembler {
namespace {

using namespace testing;

// Both counters stop at a ceiling instead of wrapping: 1000 + 5000 hidden owner slots gives 1023
// and adding 5000 more leaves it there, while the block slot counter stops at 4.
TEST(Marks, HiddenOwnerSlotsAndBlockSlotsSaturate) {
  StreamBuilder s;
  s.op(Opcode::LOAD_CONST, 0);
  s.last().set_hidden_owner_slots(1000);
  s.a.add_hidden_owner_slots(5000);
  EXPECT_EQ(s.last().hidden_owner_slots(), 1023);
  s.a.add_hidden_owner_slots(5000);
  EXPECT_EQ(s.last().hidden_owner_slots(), 1023);

  // Recording zero slots must not disturb an instruction already marked as unchanged, so the mark
  // is set first and checked after the call.
  s.last().jump_policy |= ir::kJumpRecordedUnchanged;
  s.a.record_original_block_slots(0);
  EXPECT_TRUE(s.last().recorded_unchanged());
  // The earlier slot counts too: 1 is already there and 9 more are recorded, which would make 10,
  // but the counter holds 4.
  s.last().add_original_block_slots(1);
  s.a.record_original_block_slots(9);
  EXPECT_EQ(s.last().slot_counter(), 4);

  // A fresh instruction starts both counters again. One call with 7 then feeds both: the owner
  // slots keep 7 in full, and the block slots are cut to 4.
  s.op(Opcode::LOAD_CONST, 0);
  s.a.record_pre_fold_block_size(7);
  EXPECT_EQ(s.last().hidden_owner_slots(), 7);
  EXPECT_EQ(s.last().slot_counter(), 4);
}

// On 3.13 the inlined exit is split off with a new label and a boundary count for it; on 3.15 the
// stream keeps its two items. The counter starts at its ceiling of 4, so the extra slot for the
// jump cannot raise it on either target.
TEST(Marks, InlinedJumpSlotInsertsABoundaryOnOlderTargetsOnly) {
  for (PythonVersion target : {PythonVersion::Py313, PythonVersion::Py315}) {
    StreamBuilder s(target);
    s.op(Opcode::LOAD_CONST, 0);
    s.op(Opcode::RETURN_VALUE);
    s.last().add_original_block_slots(4);
    s.a.record_inlined_jump_slot();
    EXPECT_EQ(s.last().slot_counter(), 4);
    bool older = target == PythonVersion::Py313;
    EXPECT_EQ(s.items().size(), older ? 3u : 2u);
    // The label goes in front of the whole LOAD_CONST and RETURN_VALUE pair, so it becomes item 0
    // and the stream grows from 2 items to 3.
    if (older) {
      EXPECT_TRUE(s.items()[0].is_label());
      EXPECT_EQ(s.a.records->block_boundary_counts.at(s.items()[0].label()), 1u);
    }
  }
  // On 3.14 a lone RETURN_VALUE is accepted and its counter goes from 0 to 1. The same stream on
  // 3.13 ends the process, as the Preconditions test shows, because the boundary there needs the
  // constant load as well.
  StreamBuilder one(PythonVersion::Py314);
  one.op(Opcode::RETURN_VALUE);
  one.a.record_inlined_jump_slot();
  EXPECT_EQ(one.last().slot_counter(), 1);
}

// The conversion is visible on both targets, but only 3.12 also stores it as metadata kind 8. That
// change of kind drops the recorded-unchanged mark, which 3.14 keeps because its kind stays 0.
TEST(Marks, ConvertedPopBlockKindOnOlderTargets) {
  for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py314}) {
    StreamBuilder s(target);
    s.op(Opcode::NOP);
    s.last().jump_policy |= ir::kJumpRecordedUnchanged;
    s.a.mark_converted_pop_block();
    EXPECT_TRUE(s.last().is_converted_pop_block());
    bool older = target == PythonVersion::Py312;
    EXPECT_EQ(s.last().metadata_kind(), older ? 8 : 0);
    EXPECT_EQ(s.last().recorded_unchanged(), !older);
  }
  StreamBuilder s(PythonVersion::Py312);
  // The last argument gives the NOP kind 8 from the start, so the conversion on 3.12 has nothing
  // to change.
  s.op(Opcode::NOP, 0, kLine1, 0, 8);
  s.last().jump_policy |= ir::kJumpRecordedUnchanged;
  s.a.mark_converted_pop_block();  // the kind does not change: the record mark stays
  EXPECT_TRUE(s.last().recorded_unchanged());
}

TEST(Marks, JumpRetention) {
  StreamBuilder s;
  EmittedInstruction jump = s.jump(Opcode::JUMP_FORWARD, L(1));
  // Retention 1 survives the call, while the 3 set further down comes back as 2, so the call can
  // lower a value but does not raise this one.
  s.last().set_nop_retention(1);
  s.a.retain_authored_pass_jump_nop(jump);
  EXPECT_EQ(s.last().nop_retention(), 1);
  EXPECT_TRUE(s.last().jump_policy & ir::kJumpAuthoredPass);
  s.last().set_nop_retention(3);
  s.a.retain_authored_pass_jump_nop(jump);
  EXPECT_EQ(s.last().nop_retention(), 2);

  // Marking a folded exit has two effects that belong together: a policy bit on the jump itself,
  // and its target label in a set kept by the assembler.
  EmittedInstruction folded = s.jump(Opcode::POP_JUMP_IF_FALSE, L(2));
  s.a.mark_folded_condition_exit(folded);
  EXPECT_TRUE(s.last().jump_policy & ir::kJumpEmptyBorrowedLoadBlock);
  EXPECT_TRUE(s.a.folded_condition_exit_targets.contains(L(2)));

  // Offset 0 selects the first jump in the stream, not the latest one, and gives it the same
  // policy bit as the folded exit got.
  s.a.mark_jump_at_offset(0);
  EXPECT_TRUE(s.items()[0].jump_policy & ir::kJumpEmptyBorrowedLoadBlock);
}

using MarksDeathTest = ::testing::Test;

// EXPECT_EXIT runs its statement in a child process, so a failing call leaves the builders here
// unchanged and they can be reused. Each check wants exit code 101 and the message on stderr.
TEST(MarksDeathTest, Preconditions) {
  StreamBuilder s;
  s.op(Opcode::LOAD_CONST, 0);
  EXPECT_EXIT(s.a.preserve_explicit_nop(), ::testing::ExitedWithCode(101),
              "preserving an explicit NOP requires a NOP instruction");
  EmittedInstruction backward = s.jump(Opcode::JUMP_BACKWARD, L(1));
  EXPECT_EXIT(s.a.mark_folded_condition_exit(backward), ::testing::ExitedWithCode(101),
              "a folded condition exit must have a forward target");
  EXPECT_EXIT(s.a.retain_directly_inlined_jump_nop(backward), ::testing::ExitedWithCode(101),
              "retaining a directly inlined jump NOP requires a forward jump");
  // The stream holds only two instructions, so offset 9 refers to nothing.
  EXPECT_EXIT(s.a.mark_jump_at_offset(9), ::testing::ExitedWithCode(101),
              "instruction offset should reference an emitted jump");
  // No entry has been made for L(1). SetupMarkersAndBoundaries calls reset_label_entry first, and
  // there the same call succeeds.
  EXPECT_EXIT(s.a.record_small_exit_entry(L(1)), ::testing::ExitedWithCode(101),
              "small exit entry requires a loop exit marker");
  EXPECT_EXIT(s.a.record_folded_operations_on_successor(2, 1), ::testing::ExitedWithCode(101),
              "folded operations require a surviving successor");
  StreamBuilder older(PythonVersion::Py313);
  older.op(Opcode::RETURN_VALUE);
  EXPECT_EXIT(older.a.record_inlined_jump_slot(), ::testing::ExitedWithCode(101),
              "inlined exit contains a constant-return pair");
  // L(5) was never bound in this stream. The check applies on 3.13; on 3.12 the call returns
  // without looking.
  EXPECT_EXIT(older.a.record_normal_pop_block_boundary(L(5)), ::testing::ExitedWithCode(101),
              "normal POP_BLOCK boundary is emitted");
  StreamBuilder empty;
  // Passing true asks for a NOP before the marker, which an empty stream cannot supply. With
  // false, an empty stream is accepted.
  EXPECT_EXIT(empty.a.record_setup_marker(L(1), true), ::testing::ExitedWithCode(101),
              "setup NOP should precede its region");
  EXPECT_EXIT(empty.a.add_hidden_owner_slots(1), ::testing::ExitedWithCode(101),
              "recording hidden owner slots requires a preceding instruction");
}

TEST(Marks, SetupMarkersAndBoundaries) {
  StreamBuilder s(PythonVersion::Py313);
  // The returned numbers count from 1 while the vector counts from 0, so marker 2 is found at
  // setup_markers[1].
  EXPECT_EQ(s.a.record_setup_marker(L(1), false), 1u);
  EmittedInstruction nop = s.op(Opcode::NOP, 0, kLine2);
  // The override is tied to this particular NOP and wins over its own location: the marker gets
  // kLine3, not kLine2.
  s.a.location_override = LocationOverride{nop, kLine3};
  EXPECT_EQ(s.a.record_setup_marker(L(2), true), 2u);
  EXPECT_EQ(s.a.records->setup_markers[1].location, kLine3);
  EXPECT_EQ(s.a.records->setup_markers[1].has_location, 1u);

  s.bind({L(3)});
  s.op(Opcode::POP_TOP);
  // Repeated calls for one label add up instead of being ignored, so two calls leave a count of 2.
  s.a.record_normal_pop_block_boundary(L(3));
  s.a.record_normal_pop_block_boundary(L(3));
  EXPECT_EQ(s.a.records->block_boundary_counts.at(L(3)), 2u);
  s.bind({L(4)});
  // A converted NOP right after the label suppresses the boundary: L(4) gets no entry at all, not
  // an entry of zero.
  s.converted_nop();
  s.a.record_normal_pop_block_boundary(L(4));
  EXPECT_FALSE(s.a.records->block_boundary_counts.contains(L(4)));

  StreamBuilder legacy(PythonVersion::Py312);
  legacy.a.record_normal_pop_block_boundary(L(9));  // no effect on 3.12, not even a check
  EXPECT_TRUE(legacy.a.records->block_boundary_counts.empty());

  // Noting the same location twice stores it once, so three calls leave two locations.
  s.a.note_distinct_location(kLine1);
  s.a.note_distinct_location(kLine1);
  s.a.note_distinct_location(kLine2);
  EXPECT_EQ(s.a.noted_locations.size(), 2u);

  // The reset has to come first, since it creates the entry that record_small_exit_entry writes
  // to. A second reset clears the flag in that entry, yet L(4) is still found in exit_join_labels
  // afterwards.
  s.a.reset_label_entry(L(4));
  s.a.record_small_exit_entry(L(4));
  EXPECT_EQ(s.a.label_entry_map.at(L(4)).has_small_exit_entry, 1);
  s.a.reset_label_entry(L(4));
  EXPECT_EQ(s.a.label_entry_map.at(L(4)).has_small_exit_entry, 0);
  EXPECT_TRUE(s.a.exit_join_labels.contains(L(4)));
}

// Each call adds one admission and writes its number, counted from 1, into the latest instruction.
// The second call must leave the first instruction's number alone.
TEST(Marks, FoldedConstantAdmissionsNumberTheirRecords) {
  StreamBuilder s;
  s.op(Opcode::LOAD_CONST, 0);
  s.a.record_folded_constant_admissions();
  s.op(Opcode::LOAD_CONST, 1);
  s.a.record_folded_constant_admissions();
  EXPECT_EQ(s.items()[0].fold_record, 1u);
  EXPECT_EQ(s.items()[1].fold_record, 2u);
  EXPECT_EQ(s.a.fold_admissions.size(), 2u);
}

TEST(Marks, CallExits) {
  // Only the location of the CALL varies; the POP_TOP and the jump stay at kLine1, so a different
  // outcome between the two streams comes from the CALL alone.
  auto emit_call_exit = [](StreamBuilder& s, SourceLocation call_location) {
    s.op(Opcode::CALL, 0, call_location, 1);
    s.op(Opcode::POP_TOP, 0, kLine1, 1);
    s.jump(Opcode::JUMP_FORWARD, L(2), kLine1, 0);
  };
  StreamBuilder s;
  emit_call_exit(s, kLine1);
  // The exit itself is recorded in any case. Its shape is stored only when a location is given and
  // the CALL has that location, so std::nullopt leaves the shape map empty.
  s.a.record_call_exit(L(1), L(2), std::nullopt);
  EXPECT_EQ(s.a.records->call_exits.size(), 1u);
  EXPECT_TRUE(s.a.records->call_exit_shapes.empty());
  s.a.record_call_exit(L(1), L(2), kLine1);
  EXPECT_TRUE(s.a.records->call_exit_shapes.at(L(1)).call.is(Opcode::CALL));
  // The pair form keeps its shapes in a map of its own, also keyed by the first label.
  s.a.record_call_exit_pair(L(1), L(2), kLine1);
  EXPECT_TRUE(s.a.records->call_exit_pair_shapes.contains(L(1)));

  StreamBuilder elsewhere;
  emit_call_exit(elsewhere, kLine2);
  // The CALL sits at kLine2 but kLine1 is asked for: the exit is recorded, its shape is not.
  elsewhere.a.record_call_exit(L(1), L(2), kLine1);
  EXPECT_EQ(elsewhere.a.records->call_exits.size(), 1u);
  EXPECT_TRUE(elsewhere.a.records->call_exit_shapes.empty());
}

TEST(Marks, RegionExitsSeeOriginalConditionBoundaries) {
  StreamBuilder s;
  s.jump(Opcode::POP_JUMP_IF_FALSE, L(5));
  // The boundary is entered by hand as a copy of the jump. NOT_TAKEN and NOP then stand between it
  // and L(2), and the region exit must still be recognised as following the condition.
  s.a.records->original_condition_boundaries.push_back(s.last());
  s.op(Opcode::NOT_TAKEN);
  s.op(Opcode::NOP);
  s.bind({L(2)});
  s.a.record_region_exit(L(1), L(2));
  EXPECT_TRUE(s.a.records->condition_region_exit_labels.contains(L(1)));
  EXPECT_TRUE(s.a.records->region_exit_labels.contains(L(2)));
  EXPECT_EQ(s.a.records->region_exits, (std::vector<LabelPair>{{L(1), L(2)}}));
}

TEST(Marks, OriginalEmptyJoins) {
  // No labels before the jump: no mark, true.
  {
    StreamBuilder s;
    EmittedInstruction jump = s.jump(Opcode::JUMP_FORWARD, L(9));
    EXPECT_TRUE(s.a.retain_original_empty_join(jump));
    EXPECT_EQ(s.last().jump_policy, 0);
  }
  // The mark is compared with the whole jump_policy, so a stray extra bit fails too. Mark and
  // answer are independent: two conditionals with fall-through leave the shared mark although the
  // answer is false.
  struct Case {
    const char* name;
    int conditionals;
    bool falls;
    uint16_t mark;
    bool answer;
  };
  // The close check passes in every case below (plain instruction before, same location).
  const Case cases[] = {
      {"no conditional", 0, true, ir::kJumpOriginalEmptyJoin, true},
      {"one conditional after a return", 1, false, ir::kJumpOriginalEmptyJoin, true},
      {"one conditional, falling through", 1, true, 0, false},
      {"two conditionals after a return", 2, false, ir::kJumpOriginalSharedEmptyJoin, true},
      {"two conditionals, falling through", 2, true, ir::kJumpOriginalSharedEmptyJoin, false},
  };
  for (const Case& c : cases) {
    StreamBuilder s;
    for (int i = 0; i < c.conditionals; ++i) s.jump(Opcode::POP_JUMP_IF_TRUE, L(1));
    // The instruction before the label decides whether control also falls into the join: LOAD_FAST
    // does, RETURN_VALUE does not. With one conditional, that alone turns the answer from true to
    // false.
    s.op(c.falls ? Opcode::LOAD_FAST : Opcode::RETURN_VALUE, 0);
    s.bind({L(1)});
    s.join(L(1));
    EmittedInstruction jump = s.jump(Opcode::JUMP_FORWARD, L(9));
    EXPECT_EQ(s.a.retain_original_empty_join(jump), c.answer) << c.name;
    EXPECT_EQ(s.last().jump_policy, c.mark) << c.name;
  }
  // A tracked label never qualifies.
  StreamBuilder s;
  s.op(Opcode::LOAD_FAST, 0);
  s.bind({L(1)});
  s.join(L(1));
  // Without this insertion the stream matches the "no conditional" row and the jump would be
  // marked. Tracking the label removes the mark but keeps the answer true.
  s.a.jump_tracked_labels.insert(L(1));
  EmittedInstruction jump = s.jump(Opcode::JUMP_FORWARD, L(9));
  EXPECT_TRUE(s.a.retain_original_empty_join(jump));
  EXPECT_EQ(s.last().jump_policy, 0);
}

TEST(Marks, FoldedNestedIfExitAddsBothRetentionMarks) {
  StreamBuilder s;
  s.op(Opcode::LOAD_FAST, 0);
  s.bind({L(1)});
  s.join(L(1));
  EmittedInstruction jump = s.jump(Opcode::JUMP_FORWARD, L(9));
  // Bits already present must survive, because the marks are added and not assigned: 0x0042 with
  // 0x0030 gives 0x0072.
  s.last().jump_policy = 0x0042;
  s.a.retain_located_normal_borrow_join(jump);
  EXPECT_EQ(s.last().jump_policy, 0x0042 | 0x0030);
}

TEST(Marks, GuardedTryElseExit) {
  // POP_JUMP_IF_FALSE C (into L); RAISE_VARARGS; L: JUMP_FORWARD E (an original empty join).
  StreamBuilder s;
  s.jump(Opcode::POP_JUMP_IF_FALSE, L(1), kLine1, 1);
  s.op(Opcode::RAISE_VARARGS, 1, kLine2, 1);
  s.bind({L(1)});
  s.join(L(1));
  EmittedInstruction jump = s.jump(Opcode::JUMP_FORWARD, L(2), kLine1, 1);
  // Sets by hand the mark that retain_original_empty_join would leave on such a jump.
  s.last().jump_policy |= ir::kJumpOriginalEmptyJoin;
  s.a.record_guarded_try_else_exit(jump);
  EXPECT_EQ(s.a.records->guarded_try_else_exits, (std::vector<LabelPair>{{L(1), L(2)}}));
  // Once L(1) is protected, a further call for the same jump adds no second pair.
  s.a.label_protection_map.insert(L(1));
  s.a.record_guarded_try_else_exit(jump);
  EXPECT_EQ(s.a.records->guarded_try_else_exits.size(), 1u);
}

TEST(Marks, CopiedFinallyBreakHead) {
  StreamBuilder s;
  s.jump(Opcode::POP_JUMP_IF_FALSE, L(1));
  s.op(Opcode::POP_TOP);
  s.bind({L(1)});
  s.join(L(1));
  EmittedInstruction jump = s.jump(Opcode::JUMP_FORWARD, L(7), kNoLocation);
  s.a.record_copied_finally_break_head(jump, L(7), 0, false);
  // The entry is keyed by L(1), the label in front of the jump, and not by the jump's target L(7).
  EXPECT_TRUE(s.a.copied_finally_break_heads.contains(L(1)));
  EXPECT_EQ(s.a.copied_finally_break_heads.at(L(1))[0], 0xFFFFFFFFu);
}

TEST(Marks, MarkedNopForLabelAndExplicitNopAtSetup) {
  StreamBuilder s;
  s.op(Opcode::LOAD_FAST, 0);
  // The label is noted while LOAD_FAST is still the latest instruction, before it is bound and the
  // NOP follows.
  s.a.note_label_after_instruction(L(1));
  s.bind({L(1)});
  s.converted_nop(kLine2, 0);
  s.last().jump_policy |= ir::kJumpPreservesExplicitNop;
  s.a.retain_marked_nop_for_label(L(1));
  EXPECT_EQ(s.a.retained_nop_label_runs.at(L(1)), (LabelList{L(1)}));

  // S: NOP (kind 8) E': ... M E, with (S, E') a region exit and M a linked setup marker.
  StreamBuilder t;
  t.bind({L(1)});
  t.op(Opcode::NOP, 0, kLine2, 3, 8);
  // This has to directly follow the NOP, because passing true requires one before the marker.
  t.a.record_setup_marker(L(3), true);
  t.a.records->setup_marker_links[L(3)] = 77;
  // In the terms above, S is L(1), E' is L(2), M is L(3) and E is L(4); the last three share one
  // position.
  t.bind({L(2), L(3), L(4)});
  t.a.record_region_exit(L(1), L(2));
  t.a.preserve_explicit_nop_at(L(3), L(4), 76, kLine2, 3);  // wrong linked value
  // Item 0 is the label L(1), so the NOP is item 1. A linked value of 76 against the stored 77
  // must leave it unmarked, even though labels and location fit.
  EXPECT_FALSE(t.items()[1].preserves_explicit_nop());
  t.a.preserve_explicit_nop_at(L(3), L(4), 77, kLine2, 3);
  EXPECT_TRUE(t.items()[1].preserves_explicit_nop());
}

}  // namespace
}  // namespace tulo::assembler

namespace tulo::assembler {
namespace {

TEST(Records, LegacyMetadataRebuildReachesEveryCopy) {
  testing::StreamBuilder s(PythonVersion::Py313);
  s.op(Opcode::LOAD_CONST, 0);
  // The bits are set before the copies below are taken, so every copy carries them and the rebuild
  // has something to replace.
  s.last().metadata |= 0x0E00;
  AssemblerRecords& r = *s.a.records;
  r.fold_owner_slot_instructions.push_back(s.last());
  r.unlocated_pop_block_returns[testing::L(1)] = s.last();
  HandlerNameCleanup cleanup;
  cleanup.handler_nop = s.last();
  cleanup.second_plan = std::array<LinearItem, 4>{s.last(), s.last(), s.last(), LinearItem::marker(testing::L(2))};
  r.handler_name_cleanups.push_back(cleanup);
  size_t visited = 0;
  for_each_recorded_instruction(r, [&](LinearItem&) { ++visited; });
  // One owner slot instruction, one return, one handler NOP and three plan entries make 6.
  EXPECT_EQ(visited, 6u);  // the marker is skipped
  // Works on the copies held in the records only: their metadata becomes 1, while the instruction
  // in the stream keeps its 0x0E00 bits.
  rebuild_legacy_metadata(r);
  EXPECT_EQ(r.fold_owner_slot_instructions[0].metadata, 1);
  EXPECT_EQ(r.unlocated_pop_block_returns.at(testing::L(1)).metadata, 1);
  EXPECT_EQ((*r.handler_name_cleanups[0].second_plan)[2].metadata, 1);
  EXPECT_EQ(s.last().metadata & 0x0E00, 0x0E00);  // the stream itself is the pipeline's
}

}  // namespace
}  // namespace tulo::assembler
