// The marking interface: marks on the last instruction, tail certification, condition jumps,
// emission streams, tail queries and the exit and window records.
#include <gtest/gtest.h>

#include "assembler/compiler.h"

namespace tulo::assembler {
namespace {

// A location on a single line and one column wide, so two calls with the same arguments compare
// equal.
SourceLocation at(uint32_t line, uint32_t column = 0) { return SourceLocation{line, line, column, column + 1}; }

// push_instruction takes its position from a.location, so that is set first. It stays set
// afterwards, and a later direct push inherits it. kind becomes the instruction's metadata kind.
EmittedInstruction put(Assembler& a, Opcode op, uint32_t value = 0, uint32_t line = 1, uint32_t depth = 0,
                       uint8_t kind = 0) {
  a.location = at(line);
  return a.push_instruction(op, Oparg::plain(value), depth, false, kind);
}
EmittedInstruction put_jump(Assembler& a, Opcode op, Label to, uint32_t line = 1, uint32_t depth = 0) {
  a.location = at(line);
  return a.push_instruction(op, Oparg::forward(to), depth, false, 0);
}
// Skips labels bound after the instruction, unlike back(). The assembler must already hold an
// instruction, because the index is dereferenced unchecked.
const LinearItem& last_of(const Assembler& a) { return a.linear_items()[*a.last_instruction_index()]; }

TEST(LastInstructionMarks, BarriersOwnersAndPositions) {
  Assembler a(PythonVersion::Py314);
  put(a, Opcode::NOP);
  // A NOP without a barrier gets 3. The second NOP shows that an existing barrier, here 2, is not
  // overwritten.
  a.mark_removable_nop_barrier();
  EXPECT_EQ(last_of(a).barrier(), 3);
  put(a, Opcode::NOP);
  a.linear_items_mut().back().set_barrier(2);
  a.mark_removable_nop_barrier();
  EXPECT_EQ(last_of(a).barrier(), 2);

  put(a, Opcode::NOT_TAKEN, 0, 1, 0, 3);
  // With a label after the NOT_TAKEN, the marks below have to find the last instruction rather
  // than the last item.
  a.bind_label(a.new_label());
  a.linear_items_mut()[*a.last_instruction_index()].jump_policy |= ir::kJumpRecordedUnchanged;
  // Changing the kind from 3 to 2 also clears the recorded-unchanged bit, because the word no
  // longer matches what was recorded. The second call finds kind 2 already in place and leaves the
  // bit alone.
  a.override_not_taken_exception_owner();
  EXPECT_EQ(last_of(a).metadata_kind(), 2);
  EXPECT_FALSE(last_of(a).recorded_unchanged());
  a.linear_items_mut()[*a.last_instruction_index()].jump_policy |= ir::kJumpRecordedUnchanged;
  a.override_not_taken_exception_owner();  // unchanged word: the mark stays
  EXPECT_TRUE(last_of(a).recorded_unchanged());
  a.preserve_not_taken_exception_owner();
  EXPECT_EQ(last_of(a).metadata_kind(), 1);
  a.retain_not_taken_structural_exception_owner();
  EXPECT_EQ(last_of(a).metadata_kind(), 0);
  // The owner calls run in sequence on the same NOT_TAKEN, each replacing the kind left by the one
  // before: 3, 2, 1, 0 and now 18.
  a.defer_original_condition_owner();
  EXPECT_EQ(last_of(a).metadata_kind(), 18);

  size_t before = a.linear_items().size();
  // Binds one new label and enters it in both join sets. Other queries depend on these sets, such
  // as the protected-label check of the tail.
  a.bind_label_after_not_taken();
  ASSERT_EQ(a.linear_items().size(), before + 1);
  Label join = a.linear_items().back().label();
  EXPECT_TRUE(a.records->join_labels.contains(join));
  EXPECT_TRUE(a.records->original_join_labels.contains(join));
  EXPECT_FALSE(a.last_instruction_position());  // right after a label

  Assembler old(PythonVersion::Py313);
  put(old, Opcode::NOP, 0, 1, 0, 3);
  // On 3.13 the deferral changes nothing, and the kind stays 3.
  old.defer_original_condition_owner();
  EXPECT_EQ(last_of(old).metadata_kind(), 3);
}

TEST(LastInstructionMarks, InitialNopMarkerAndBorrowFallthrough) {
  Assembler a(PythonVersion::Py314);
  Label head = a.new_label();
  a.bind_label(head);
  put(a, Opcode::NOP);
  put(a, Opcode::NOP);
  a.linear_items_mut().back().set_barrier(1);
  put(a, Opcode::LOAD_CONST);
  put(a, Opcode::NOP);
  // Marks the run of NOPs that directly follows the label and stops at the LOAD_CONST. Within the
  // run, a barrier that is already set, here 1, is kept.
  a.initial_nop_marker(head);
  // A copy, with the label at index 0, so the NOPs are items 1, 2 and 4.
  Items items = a.linear_items();
  EXPECT_EQ(items[1].barrier(), 3);
  EXPECT_EQ(items[2].barrier(), 1);
  EXPECT_EQ(items[4].barrier(), 0);  // after the first other instruction

  EmittedInstruction jump = put_jump(a, Opcode::JUMP_FORWARD, a.new_label());
  a.linear_items_mut().back().set_barrier(3);
  // Lowers barrier 3 to 2 on the given jump. A barrier of 1 is left as it is, as the second call
  // shows.
  a.mark_unblocked_retained_nop_borrow_fallthrough(jump);
  EXPECT_EQ(last_of(a).barrier(), 2);
  a.linear_items_mut().back().set_barrier(1);
  a.mark_unblocked_retained_nop_borrow_fallthrough(jump);
  EXPECT_EQ(last_of(a).barrier(), 1);
}

TEST(ConditionRecords, ComprehensionRegions) {
  Assembler a(PythonVersion::Py314);
  Label end = a.new_label();
  put(a, Opcode::NOP);
  a.bind_label(end);
  // Nothing follows the label yet, but the region is still entered, with an empty list. Calling
  // again after the STORE_FAST updates the same entry to one element.
  a.comprehension_region(end);
  ASSERT_TRUE(a.records->comprehension_regions.contains(end));
  EXPECT_TRUE(a.records->comprehension_regions.at(end).empty());
  put(a, Opcode::STORE_FAST, 1);
  a.comprehension_region(end);
  EXPECT_EQ(a.records->comprehension_regions.at(end).size(), 1u);
  // Takes the label's raw number instead of the Label itself.
  a.record_normal_comprehension_restore(end.raw());
  ASSERT_EQ(a.records->normal_comprehension_restores.size(), 1u);

  Label target = a.new_label();
  put_jump(a, Opcode::POP_JUMP_IF_FALSE, target);
  // Called right after the conditional jump to the same target has been pushed; the call adds one
  // boundary.
  a.record_original_condition_boundary(target);
  EXPECT_EQ(a.records->original_condition_boundaries.size(), 1u);
}

TEST(TailCertification, CountsSlotsOfTheTail) {
  Assembler empty(PythonVersion::Py314);
  // With no instructions there is no tail: the count is 0 and no protected label is reached.
  EXPECT_EQ(empty.certify_tail_rotation(false, false).slots, 0u);
  EXPECT_FALSE(empty.tail_reaches_protected_label());

  Assembler a(PythonVersion::Py314);
  put(a, Opcode::LOAD_FAST, 1);
  put(a, Opcode::NOT_TAKEN);
  // A single load followed by NOT_TAKEN adds no slot.
  EXPECT_EQ(a.certify_tail_rotation(false, false).slots, 0u);

  Assembler pairs(PythonVersion::Py314);
  put(pairs, Opcode::LOAD_FAST_LOAD_FAST, 0x12);
  put(pairs, Opcode::LOAD_FAST_LOAD_FAST, 0x34);
  // The two paired loads give two matches, and with two hidden owner slots on the second load the
  // slot count reaches 4.
  pairs.linear_items_mut().back().set_hidden_owner_slots(2);
  auto counts = pairs.certify_tail_rotation(false, false);
  EXPECT_EQ(counts.slots, 4u);
  EXPECT_EQ(counts.matches, 2u);

  Assembler nop(PythonVersion::Py314);
  // Pushed directly because put would give the NOP a line, and it is the missing location that
  // makes it count.
  nop.location = SourceLocation::none();
  nop.push_instruction(Opcode::NOP, Oparg::plain(0), 0, false, 0);
  put(nop, Opcode::STORE_FAST, 1);
  put(nop, Opcode::STORE_FAST, 2);
  // Forbids joining this store with the one before it, so the two stores cannot be taken as a
  // fused pair.
  nop.linear_items_mut().back().fusion_policy |= ir::kFusionNoFusionWithPrevious;
  // The unlocated NOP and the store before a no-fusion store add one each.
  EXPECT_EQ(nop.certify_tail_rotation(false, false).slots, 2u);

  Assembler swaps(PythonVersion::Py314);
  put(swaps, Opcode::SWAP, 2);
  put(swaps, Opcode::STORE_FAST, 1);
  put(swaps, Opcode::STORE_FAST, 2);
  // SWAP passes the static test (+1); STORE_FAST 1 + STORE_FAST 2 fuse (+1).
  EXPECT_EQ(swaps.certify_tail_rotation(false, false).slots, 2u);
  Assembler same(PythonVersion::Py314);
  put(same, Opcode::SWAP, 2);
  put(same, Opcode::STORE_FAST, 1);
  put(same, Opcode::STORE_FAST, 1);
  // Both stores write local 1 here, and neither of the two slots from the previous case is
  // counted.
  EXPECT_EQ(same.certify_tail_rotation(false, false).slots, 0u);
}

TEST(TailCertification, ProtectedJoinLabel) {
  Assembler a(PythonVersion::Py314);
  Label join = a.new_label();
  // Entered by hand, since bind_label alone does not make a label protected; the second assembler
  // has the same shape without the entry and gives false.
  a.records->original_join_labels.insert(join);
  put(a, Opcode::RETURN_VALUE);
  a.bind_label(join);
  put(a, Opcode::LOAD_FAST, 0);
  put_jump(a, Opcode::POP_JUMP_IF_FALSE, a.new_label());
  // The scan runs back from the conditional jump over the LOAD_FAST to the join label. The
  // RETURN_VALUE lies before that label.
  EXPECT_TRUE(a.tail_reaches_protected_label());
  Assembler b(PythonVersion::Py314);
  b.bind_label(b.new_label());
  put(b, Opcode::LOAD_FAST, 0);
  EXPECT_FALSE(b.tail_reaches_protected_label());
}

TEST(ConditionJumps, PlainBodyAndOlderTargets) {
  Compiler c(PythonVersion::Py314);
  Label target = c.assembler.new_label();
  put(c.assembler, Opcode::LOAD_FAST, 0, 1, 1);
  put_jump(c.assembler, Opcode::POP_JUMP_IF_FALSE, target);
  // Appends the NOT_TAKEN that 3.14 places after a conditional jump, so the last instruction is no
  // longer the jump itself.
  ASSERT_FALSE(finish_condition_jump(c, 3, 3));
  EXPECT_TRUE(last_of(c.assembler).is(Opcode::NOT_TAKEN));
  EXPECT_EQ(last_of(c.assembler).metadata_kind(), 15);  // 3 is written as 15

  Compiler certified(PythonVersion::Py314);
  // With this flag set, the requested kind 3 is written unchanged instead of becoming 15.
  certified.conditions.condition_certified_only = true;
  put(certified.assembler, Opcode::LOAD_FAST_LOAD_FAST, 0x01);
  put_jump(certified.assembler, Opcode::POP_JUMP_IF_FALSE, certified.assembler.new_label());
  ASSERT_FALSE(finish_condition_jump(certified, 3, 3));
  EXPECT_EQ(last_of(certified.assembler).metadata_kind(), 3);

  // 3.12: no NOT_TAKEN, but a requested gap still binds its two labels back to back.
  Compiler old(PythonVersion::Py312);
  old.conditions.condition_gap_forced = true;
  // The gap's label pair is stored in a per-scope list, so a list has to exist before the call.
  old.conditions.scope_gap_lists.emplace_back();
  put(old.assembler, Opcode::LOAD_FAST, 0, 1, 1);
  put_jump(old.assembler, Opcode::POP_JUMP_IF_FALSE, old.assembler.new_label());
  ASSERT_FALSE(finish_condition_jump(old, 1, 1));
  Items items = old.assembler.linear_items();
  // The load, the jump and two labels. Nothing lies between the labels because 3.12 has no
  // NOT_TAKEN to put there.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_TRUE(items[2].is_label() && items[3].is_label());
  ASSERT_EQ(old.conditions.scope_gap_lists[0].size(), 1u);
  EXPECT_EQ(old.conditions.scope_gap_lists[0][0], (LabelPair{items[2].label(), items[3].label()}));
}

TEST(EmissionStreams, TrailingNopBeforeAJump) {
  Compiler c(PythonVersion::Py314);
  Assembler& a = c.assembler;
  put(a, Opcode::LOAD_CONST, 0, 5);
  put(a, Opcode::NOP, 0, 5);
  a.linear_items_mut().back().metadata = ir::make_metadata(0, 2);
  EmittedInstruction stale = put(a, Opcode::NOP, 0, 5);
  // Both NOPs carry the same metadata, so the NOP left after the first stream starts is like the
  // one removed.
  a.linear_items_mut().back().metadata = ir::make_metadata(0, 2);
  EmissionStreamId before = a.stream_id;
  a.location = at(6);
  EXPECT_FALSE(begin_emission_stream(c));  // located on another line: kept
  EXPECT_EQ(a.stream_id, before);
  // Now the next instruction's line equals the NOP's line, so the NOP is redundant and can be
  // dropped.
  a.location = at(5);
  auto boundary = begin_emission_stream(c);
  ASSERT_TRUE(boundary);
  // The removed NOP lives on in the returned record, which keeps its location and its slot counter
  // of 2. The item count falls from 3 to 2 and the stream gets a new id.
  EXPECT_EQ(boundary->location, at(5));
  EXPECT_EQ(boundary->slot_counter, std::optional<uint8_t>(2));
  EXPECT_NE(a.stream_id, before);
  EXPECT_EQ(a.linear_items().size(), 2u);
  (void)stale;

  // A NOP between a recorded gap pair: the pair leaves the wrapper gaps; the record has no
  // slot counter because labels follow the NOP.
  Label first = a.new_label(), second = a.new_label();
  a.bind_label(first);
  a.location = SourceLocation::none();
  a.push_instruction(Opcode::NOP, Oparg::plain(0), 0, false, 0);
  a.bind_label(second);
  // The pair encloses the NOP that is about to go. Without it the gap is empty, so the pair is
  // withdrawn and its second label is noted as the start of a stream.
  c.wrapper_gaps.push_back(LabelPair{first, second});
  boundary = begin_emission_stream(c);
  ASSERT_TRUE(boundary);
  EXPECT_FALSE(boundary->slot_counter);
  EXPECT_TRUE(c.wrapper_gaps.empty());
  EXPECT_TRUE(a.stream_start_labels.contains(second));

  put(a, Opcode::NOP, 0, 7);
  // The line matches here too, but a NOP marked as explicit is not removed and no new stream
  // begins.
  a.linear_items_mut().back().jump_policy |= ir::kJumpPreservesExplicitNop;
  a.location = at(7);
  EXPECT_FALSE(begin_emission_stream(c));
}

TEST(TailQueries, SlotsMarkersAndCallDiscards) {
  Assembler a(PythonVersion::Py314);
  EXPECT_EQ(a.tail_block_slot_count(), 0u);
  put(a, Opcode::LOAD_GLOBAL, 1);
  put(a, Opcode::LOAD_CONST, 0);
  // Slots are not the same as instructions: these two instructions take three slots.
  EXPECT_EQ(a.tail_block_slot_count(), 3u);
  put_jump(a, Opcode::JUMP_FORWARD, a.new_label());
  // A jump ends the block, so the tail block after it is empty and its count returns to 0.
  EXPECT_EQ(a.tail_block_slot_count(), 0u);
  // Starting at the end of the items leaves nothing to search. The search from 0 below finds the
  // NOT_TAKEN, which is the marker it looks for.
  EXPECT_FALSE(a.stream_has_branch_marker_from(a.linear_items().size()));
  put(a, Opcode::NOT_TAKEN);
  EXPECT_TRUE(a.stream_has_branch_marker_from(0));

  Assembler call(PythonVersion::Py314);
  put(call, Opcode::CALL, 0);
  put(call, Opcode::POP_TOP);
  EXPECT_TRUE(call.ends_with_plain_call_discard());
  Label join = call.new_label();
  // Once this join label is bound after the POP_TOP, another path can arrive there, so the tail no
  // longer counts as a plain call and discard.
  call.records->join_labels.insert(join);
  call.bind_label(join);
  EXPECT_FALSE(call.ends_with_plain_call_discard());
  EXPECT_FALSE(call.tail_reaches_original_join());  // no instruction after the join label

  Assembler marker(PythonVersion::Py314);
  Label owned = marker.new_label();
  marker.bind_label(owned);
  // The owner matches when the marker's location equals the given one and the label is still the
  // latest position. Binding another label ends the match although the marker itself has not
  // changed.
  marker.records->owner_marker = OwnerMarker{at(3), 0, true};
  EXPECT_TRUE(marker.owner_matches_region(owned, at(3)));
  marker.bind_label(marker.new_label());
  EXPECT_FALSE(marker.owner_matches_region(owned, at(3)));
}

TEST(ExitRecords, ReraiseCleanupAndEmittedJumps) {
  Assembler a(PythonVersion::Py314);
  Label cleanup = a.new_label();
  // The jumps go to a label that is bound after the RERAISE, so they are forward jumps past the
  // clean-up sequence.
  for (int k = 0; k < 3; ++k) put_jump(a, Opcode::JUMP_FORWARD, cleanup);
  // Pushed directly to keep the clean-up without a line, as put would set one. The depths fall 3,
  // 2, 1 along the sequence.
  a.location = SourceLocation::none();
  a.push_instruction(Opcode::COPY, Oparg::plain(3), 3, false, 0);
  a.push_instruction(Opcode::POP_EXCEPT, Oparg::plain(0), 2, false, 0);
  a.push_instruction(Opcode::RERAISE, Oparg::plain(1), 1, false, 0);
  a.bind_label(cleanup);
  EXPECT_FALSE(a.ends_in_reraise_cleanup(at(1), false));  // three jumps into the clean-up

  Assembler jumps(PythonVersion::Py314);
  put_jump(jumps, Opcode::JUMP_FORWARD, jumps.new_label());
  // NOP retention on the jump keeps reference_emitted_jump from setting the empty-block bit. The
  // second jump has no retention and gets the bit.
  jumps.linear_items_mut().back().set_nop_retention(1);
  LinearItem& kept = jumps.reference_emitted_jump(0);
  EXPECT_FALSE(kept.jump_policy & ir::kJumpEmptyBorrowedLoadBlock);
  put_jump(jumps, Opcode::JUMP_FORWARD, jumps.new_label());
  EXPECT_TRUE(jumps.reference_emitted_jump(1).jump_policy & ir::kJumpEmptyBorrowedLoadBlock);
}

TEST(WindowRecords, HandlerCleanupCapture) {
  Assembler a(PythonVersion::Py314);
  Label exit = a.new_label();
  a.location = SourceLocation::none();
  a.push_instruction(Opcode::POP_EXCEPT, Oparg::plain(0), 0, false, 0);
  // One slot is already on the POP_EXCEPT before the capture, and the counter is still 1
  // afterwards, so the capture does not count it twice.
  a.linear_items_mut().back().add_original_block_slots(1);
  a.push_instruction(Opcode::JUMP_FORWARD, Oparg::forward(exit), 0, false, 0);
  // The false result does not mean that nothing happened: the exit label is recorded all the same.
  EXPECT_FALSE(a.capture_handler_cleanup(exit, true));
  EXPECT_TRUE(a.records->captured_handler_cleanup_labels.contains(exit));
  EXPECT_EQ(a.linear_items()[0].slot_counter(), 1);

  Assembler b(PythonVersion::Py314);
  b.location = SourceLocation::none();
  b.push_instruction(Opcode::POP_EXCEPT, Oparg::plain(0), 0, false, 0);
  // The same sequence without a slot added beforehand, so the 1 found below comes from the capture
  // itself.
  b.push_instruction(Opcode::JUMP_FORWARD, Oparg::forward(exit), 0, false, 0);
  EXPECT_FALSE(b.capture_handler_cleanup(exit, false));
  EXPECT_EQ(b.linear_items()[0].slot_counter(), 1);  // the slot is added even with the flag clear
}

}  // namespace
}  // namespace tulo::assembler
