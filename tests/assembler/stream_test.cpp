// The linear stream: emission, handles, labels, exception regions and their tables.
#include <gtest/gtest.h>

#include "stream_builder.h"

namespace tulo::assembler {
namespace {

using namespace testing;

// The two emission paths share one stream. A plain emit stores its operand at once, while
// emit_with_operand_patch leaves a deferred operand that names the patch. Patch ids start at 1 but
// operand_patches is indexed from 0, so the second patch, raw 2, sits in slot 1 and points at item
// 2.
TEST(Emission, ItemsCarryTheCurrentStateAndCount) {
  StreamBuilder s;
  s.a.location = kLine2;
  s.a.emit(Opcode::LOAD_SMALL_INT, 5, 1, 0);
  OperandPatchId patch = s.a.emit_with_operand_patch(Opcode::LOAD_CONST, 2);
  EXPECT_EQ(patch.raw(), 1u);
  EXPECT_EQ(s.a.emit_with_operand_patch(Opcode::LOAD_CONST, 3).raw(), 2u);
  ASSERT_EQ(s.items().size(), 3u);
  const LinearItem& first = s.items()[0];
  EXPECT_EQ(first.location, kLine2);
  EXPECT_EQ(first.oparg(), Oparg::plain(5));
  EXPECT_EQ(first.stack_depth, 1u);
  EXPECT_EQ(first.metadata, 1);
  EXPECT_EQ(s.items()[1].oparg(), Oparg::deferred(patch));
  EXPECT_EQ(s.a.operand_patches[1].item_index, 2u);
  EXPECT_EQ(s.a.instruction_count, 3u);
}

TEST(Emission, PushClearsTheOverrideAndThePendingLabel) {
  StreamBuilder s;
  EmittedInstruction h = s.op(Opcode::NOP);
  // The override is tied to the handle of the NOP, which was emitted at kLine1. While it stands,
  // last_instruction_location answers kLine3 instead of the item's own location.
  s.a.location_override = LocationOverride{h, kLine3};
  s.a.pending_trailing_label = 4;
  EXPECT_EQ(s.a.last_instruction_location(), kLine3);
  // This push must drop both pieces of state. A surviving override would still describe the
  // earlier NOP, and pending label 4 would outlive the end of the stream it belonged to.
  s.op(Opcode::NOP, 0, kLine2);
  EXPECT_FALSE(s.a.location_override.has_value());
  EXPECT_EQ(s.a.pending_trailing_label, 0u);
  EXPECT_EQ(s.a.last_instruction_location(), kLine2);
}

// no_borrow_mode marks a LOAD_FAST with two bits for Py314 and with none for Py315, while
// extra_load_mark_mode adds its bit on both targets. LOAD_DEREF stays unmarked under that mode, so
// the opcode matters as well as the mode.
TEST(Emission, LoadMarksFollowTheModes) {
  for (PythonVersion target : {PythonVersion::Py314, PythonVersion::Py315}) {
    StreamBuilder s(target);
    s.a.no_borrow_mode = true;
    s.op(Opcode::LOAD_FAST, 0);
    uint16_t expected = target == PythonVersion::Py314
                            ? ir::kLoadRestrictedBorrow | ir::kLoadNoBorrow
                            : 0;
    EXPECT_EQ(s.last().load_marks, expected);
    s.a.no_borrow_mode = false;
    s.a.extra_load_mark_mode = true;
    s.a.emit(Opcode::LOAD_FAST, 1, 1, 0);
    EXPECT_EQ(s.last().load_marks, ir::kLoadConditionMode);
    s.a.emit(Opcode::LOAD_DEREF, 1, 1, 0);
    EXPECT_EQ(s.last().load_marks, 0);
    // The true argument adds kLoadRestrictedBorrow by itself, with no_borrow_mode already off, and
    // it combines with the bit that comes from the mode.
    s.a.push_instruction(Opcode::LOAD_FAST, Oparg::plain(2), 2, true, 0);
    EXPECT_EQ(s.last().load_marks, ir::kLoadRestrictedBorrow | ir::kLoadConditionMode);
  }
}

TEST(Emission, ConstantPopSeenOnlyDirectlyAfterAConstantLoad) {
  StreamBuilder s;
  s.op(Opcode::LOAD_CONST, 1);
  // A label between the load and the pop breaks adjacency, since control can arrive at the pop
  // without having run the load.
  s.bind({L(1)});
  s.op(Opcode::POP_TOP);
  EXPECT_FALSE(s.a.constant_pop_seen);
  s.op(Opcode::LOAD_CONST, 1);
  s.jump(Opcode::JUMP_BACKWARD, L(1));
  EXPECT_FALSE(s.a.constant_pop_seen);
  // LOAD_SMALL_INT counts as a constant load too. This accepted case comes last because the test
  // does not reset the flag between cases.
  s.op(Opcode::LOAD_SMALL_INT, 1);
  s.op(Opcode::POP_TOP);
  EXPECT_TRUE(s.a.constant_pop_seen);
}

// A handle names an instruction by its index, here 0. The two markers bound afterwards add items
// but no instruction, so the jump is still the last instruction and the handle is not stale.
TEST(Handles, StayValidAcrossTrailingLabels) {
  StreamBuilder s;
  EmittedInstruction jump = s.jump(Opcode::JUMP_FORWARD, L(1));
  s.bind({L(1), L(2)});
  EXPECT_EQ(s.a.emitted_jump_mut(jump, "checking").opcode, Opcode::JUMP_FORWARD);
  // Comparing addresses shows that both lookups return the stored item itself, so a mark set
  // through either one lands in the stream.
  EXPECT_EQ(&s.a.emitted_instruction_mut(jump, "checking"), &s.a.last_jump_mut("checking"));
}

using HandlesDeathTest = ::testing::Test;

// Each EXPECT_EXIT runs its statement in a child process and checks for exit code 101 and the
// message on stderr. The changes between the checks run in the parent, so they carry over to the
// checks that follow.
TEST(HandlesDeathTest, RefusedHandles) {
  StreamBuilder s;
  EmittedInstruction load = s.op(Opcode::LOAD_FAST, 0);
  s.bind({L(1)});
  EXPECT_EXIT(s.a.emitted_jump_mut(load, "marking a jump"), ::testing::ExitedWithCode(101),
              "marking a jump requires an emitted jump");
  EXPECT_EXIT(s.a.last_jump_mut("finding a jump"), ::testing::ExitedWithCode(101),
              "finding a jump requires a jump instruction");
  EmittedInstruction old = load;
  // A new stream id makes the unchanged handle foreign to this assembler, although its index still
  // names the load.
  s.a.stream_id = next_emission_stream_id();
  EXPECT_EXIT(s.a.emitted_instruction_mut(old, "marking"), ::testing::ExitedWithCode(101),
              "marking received a handle from a different assembler");
  // Here the stream id is made to match again, so the handle is refused for its index alone once
  // POP_TOP has become the last instruction.
  EmittedInstruction current{s.a.stream_id, load.index};
  s.op(Opcode::POP_TOP);
  EXPECT_EXIT(s.a.emitted_instruction_mut(current, "marking"), ::testing::ExitedWithCode(101),
              "marking received a stale emitted-instruction handle");
  StreamBuilder empty;
  EXPECT_EXIT(empty.a.last_instruction_mut("recording"), ::testing::ExitedWithCode(101),
              "recording requires a preceding instruction");
  s.a.take_linear_stream();
  EXPECT_EXIT(s.a.bind_label(L(2)), ::testing::ExitedWithCode(101),
              "linear instructions are unavailable after constant reachability analysis");
}

TEST(EmissionStreams, NumbersAreUniqueAndIncreasing) {
  Assembler first(PythonVersion::Py314);
  Assembler second(PythonVersion::Py312);
  EXPECT_GT(first.stream_id, 0u);
  EXPECT_GT(second.stream_id, first.stream_id);
  EXPECT_EQ(second.label_counter, 0u);
  EXPECT_EQ(second.new_label(), L(1));
}

// Patches hold item indices, so an inserted marker has to shift those at or behind its position.
// Inserting at 6 leaves the patch at 5 alone; inserting at 0 moves 0 to 1 and 5 to 6.
TEST(Labels, InsertionMovesLaterOperandPatches) {
  StreamBuilder s;
  s.a.emit_with_operand_patch(Opcode::LOAD_CONST, 1);  // index 0
  for (int i = 0; i < 4; ++i) s.op(Opcode::NOP);
  s.a.emit_with_operand_patch(Opcode::LOAD_CONST, 1);  // index 5
  s.op(Opcode::NOP);
  s.a.insert_label_at(6, L(9));
  EXPECT_EQ(s.a.operand_patches[1].item_index, 5u);
  s.a.insert_label_at(0, L(8));
  EXPECT_EQ(s.a.operand_patches[0].item_index, 1u);
  EXPECT_EQ(s.a.operand_patches[1].item_index, 6u);
  EXPECT_TRUE(s.items()[0].is_label());
  // The two markers are items but not instructions: 1 + 4 + 1 + 1 gives 7, although the stream now
  // holds 9 items.
  EXPECT_EQ(s.a.instruction_count, 7u);
}

// The count given to insert_label_before_last_instructions is in instructions, so markers are
// stepped over while walking back. If the stream has fewer instructions than asked for, the label
// is appended at the end.
TEST(Labels, InsertBeforeLastInstructions) {
  StreamBuilder s;
  s.op(Opcode::LOAD_FAST, 0);
  s.a.insert_label_before_last_instructions(L(1), 2);  // one instruction: appended
  EXPECT_TRUE(s.items().back().is_label());
  s.op(Opcode::POP_TOP);
  s.bind({L(2)});
  s.op(Opcode::RETURN_VALUE);
  s.bind({L(3)});
  s.a.insert_label_before_last_instructions(L(4), 2);  // before POP_TOP, past the marker of 2
  // LOAD_FAST, 1, 4, POP_TOP, 2, RETURN_VALUE, 3
  EXPECT_EQ(s.items()[2].label(), L(4));
  // With a count of 0 the label still goes before the last instruction: L5 takes index 5 and
  // pushes RETURN_VALUE to 6.
  s.a.insert_label_before_last_instructions(L(5), 0);
  EXPECT_EQ(s.items()[5].label(), L(5));
  EXPECT_TRUE(s.items()[6].is(Opcode::RETURN_VALUE));
  // The label goes directly behind RETURN_VALUE, at index 7, and so ahead of L3, which was already
  // trailing there.
  s.a.insert_label_after_last_instruction(L(6));
  EXPECT_EQ(s.items()[7].label(), L(6));
}

TEST(Labels, TablesAndNativeLinks) {
  StreamBuilder s(PythonVersion::Py313);
  s.a.note_label_after_instruction(L(1));  // empty stream counts
  s.op(Opcode::NOP);
  s.a.note_label_after_instruction(L(2));
  s.bind({L(2)});
  s.a.note_label_after_instruction(L(3));  // the stream ends with a marker: nothing
  EXPECT_TRUE(s.a.label_protection_map.contains(L(1)));
  EXPECT_TRUE(s.a.label_protection_map.contains(L(2)));
  EXPECT_FALSE(s.a.label_protection_map.contains(L(3)));

  // The second call for the same label overwrites the depth, so 6 replaces 5. On Py313 the borrow
  // exit set stays empty.
  s.a.note_label_in_sets(L(2), 5);
  s.a.note_label_in_sets(L(2), 6);
  EXPECT_EQ(s.a.legacy_label_depths.at(L(2)), 6u);
  EXPECT_TRUE(s.a.borrow_exit_labels.empty());

  // Repeating a pair is harmless, but pairing L1 with a second partner is a conflict. The conflict
  // flag is set at once, while enabled changes when the links are settled again.
  s.a.note_label_pair(L(1), L(10));
  s.a.note_label_pair(L(1), L(10));
  s.a.settle_native_label_links();
  EXPECT_TRUE(s.a.native_label_links->enabled);
  s.a.note_label_pair(L(1), L(11));
  EXPECT_TRUE(s.a.native_label_links->conflict);
  s.a.settle_native_label_links();
  EXPECT_FALSE(s.a.native_label_links->enabled);

  // Settling without any recorded pair still creates the links and enables them.
  StreamBuilder fresh;
  fresh.a.settle_native_label_links();
  EXPECT_TRUE(fresh.a.native_label_links->enabled);

  // Binding L4 right behind L2 leaves two markers at the end of the stream, and both are noted,
  // not just the newest.
  s.bind({L(4)});
  s.a.note_trailing_labels();
  EXPECT_TRUE(s.a.noted_trailing_labels.contains(L(2)));
  EXPECT_TRUE(s.a.noted_trailing_labels.contains(L(4)));
}

// A label counts as tracked through several separate containers, and the loop checks one label
// from each source. L20 is untracked and comes first in each query, so the search must go past the
// first label to succeed.
TEST(Labels, TrackedLabels) {
  StreamBuilder s;
  Label handler = s.a.new_label();
  s.a.push_exception_region(L(1), L(1), handler, 0, false);
  s.a.records->setup_markers.push_back({L(5), 0, {}});
  s.a.jump_tracked_labels.insert(L(6));
  s.a.stream_start_labels.insert(L(7));
  s.a.records->held_labels.insert(L(8));
  s.a.bind_new_tracked_label();
  // bind_new_tracked_label draws its label from the counter, so the counter's value right after
  // the call is that label's number.
  Label fresh = Label::from_raw(s.a.label_counter);
  for (Label tracked : {handler, L(5), L(6), L(7), L(8), fresh}) {
    EXPECT_TRUE(s.a.any_label_tracked(std::vector{L(20), tracked})) << tracked.raw();
  }
  EXPECT_FALSE(s.a.any_label_tracked(std::vector{L(20), L(21)}));
  EXPECT_TRUE(s.items().back().is_label());
  // bind_label_tracked records L22 in bound_tracked_labels, a set that any_label_tracked does not
  // consult.
  s.a.bind_label_tracked(L(22));
  EXPECT_TRUE(s.a.records->bound_tracked_labels.contains(L(22)));
  EXPECT_FALSE(s.a.any_label_tracked(std::vector{L(22)}));
}

TEST(Labels, LastInstructionLocationOfMarkersOnly) {
  StreamBuilder s;
  s.bind({L(1), L(2)});
  EXPECT_EQ(s.a.last_instruction_location(), std::nullopt);
}

TEST(ExceptionRegions, DeclaredRangesAndGroups) {
  StreamBuilder s;
  s.a.push_exception_region(L(1), L(2), L(3), 2, true);
  const ExceptionRegion& r = s.a.exception_regions[0];
  EXPECT_EQ(r.range_kind, 0u);
  EXPECT_EQ(r.start, r.original_start);
  EXPECT_EQ(r.end, r.original_end);
  EXPECT_EQ(r.lasti, 1);

  // A keyed push joins a group only if that group already exists. The first push leaves the map
  // empty; after ensure_exception_region_group the same push adds one entry. The second ensure
  // call must keep that entry and not start the group afresh.
  s.a.push_keyed_exception_region(L(1), L(2), L(3), 0, false, L(4), L(5));
  EXPECT_TRUE(s.a.records->grouped_exception_regions.empty());
  s.a.ensure_exception_region_group(L(1), L(2));
  s.a.push_keyed_exception_region(L(1), L(2), L(3), 0, false, L(4), L(5));
  s.a.ensure_exception_region_group(L(1), L(2));
  const auto& group = s.a.records->grouped_exception_regions.at(region_group_key(L(1), L(2)));
  ASSERT_EQ(group.size(), 1u);
  // The entry covers the narrower range from L4 but keeps L1 as its original start, and the group
  // is found under the original pair, L1 and L2.
  EXPECT_EQ(group[0].start, L(4));
  EXPECT_EQ(group[0].original_start, L(1));
}

// SEND E; YIELD_VALUE ...; H: CLEANUP_THROW; E: END_SEND.
void emit_await_loop(StreamBuilder& s, Label start, Label end, Label handler, Label exit) {
  s.bind({start});
  s.jump(Opcode::SEND, exit, kLine1, 2);
  s.op(Opcode::YIELD_VALUE, 1, kLine1, 2);
  // The end of the protected range and the handler are bound side by side, so the range stops
  // exactly where the handler begins. The handler's items then run up to the exit marker.
  s.bind({end, handler});
  s.op(Opcode::CLEANUP_THROW, 0, kLine1, 1);
  s.bind({exit});
  s.op(Opcode::END_SEND, 0, kLine1, 1);
}

TEST(ExceptionRegions, AwaitLoopCapture) {
  StreamBuilder s;
  emit_await_loop(s, L(1), L(2), L(3), L(4));
  s.a.push_exception_region(L(1), L(2), L(3), 2, false);
  // The caller passes the start and handler labels. The exit label, the SEND and the handler items
  // of the resulting AwaitLoop are taken from the stream.
  s.a.record_await_region(L(1), L(3));
  ASSERT_EQ(s.a.records->await_region_copies.size(), 1u);
  ASSERT_EQ(s.a.records->await_loops.size(), 1u);
  const AwaitLoop& loop = s.a.records->await_loops[0];
  EXPECT_EQ(loop.exit_label, L(4));
  EXPECT_TRUE(loop.send.is(Opcode::SEND));
  ASSERT_EQ(loop.handler_items.size(), 2u);  // the handler marker and CLEANUP_THROW
  EXPECT_EQ(loop.handler_items[0].label(), L(3));

  // A stream not ending in the exit label and END_SEND: the copy only.
  s.op(Opcode::POP_TOP);
  s.a.record_await_region(L(1), L(3));
  EXPECT_EQ(s.a.records->await_region_copies.size(), 2u);
  EXPECT_EQ(s.a.records->await_loops.size(), 1u);

  // Two regions with the same start and handler: nothing.
  StreamBuilder t;
  emit_await_loop(t, L(1), L(2), L(3), L(4));
  t.a.push_exception_region(L(1), L(2), L(3), 2, false);
  t.a.push_exception_region(L(1), L(2), L(3), 2, false);
  // With two matching regions there is no telling which one to copy, so neither a copy nor a loop
  // is recorded.
  t.a.record_await_region(L(1), L(3));
  EXPECT_TRUE(t.a.records->await_region_copies.empty());
}

}  // namespace
}  // namespace tulo::assembler
