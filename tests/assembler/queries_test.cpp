// Stream queries the statement compilers ask after emitting.
#include <gtest/gtest.h>

#include "stream_builder.h"

namespace tulo::assembler {
namespace {

using namespace testing;

// The answer looks back past trailing labels, so a return followed by two bound labels still
// counts. A conditional jump counts too, although it can fall through. A plain load, a load whose
// operand is patched later and an empty stream do not count.
TEST(StreamQueries, EndsWithControlTransfer) {
  struct Case {
    const char* name;
    void (*emit)(StreamBuilder&);
    bool expected;
  };
  const Case cases[] = {
      {"return then labels",
       [](StreamBuilder& s) {
         s.op(Opcode::RETURN_VALUE);
         s.bind({L(1), L(2)});
       },
       true},
      {"jump forward", [](StreamBuilder& s) { s.jump(Opcode::JUMP_FORWARD, L(1)); }, true},
      {"conditional jump", [](StreamBuilder& s) { s.jump(Opcode::POP_JUMP_IF_FALSE, L(1)); },
       true},
      {"load", [](StreamBuilder& s) { s.op(Opcode::LOAD_CONST, 0); }, false},
      {"deferred operand",
       [](StreamBuilder& s) { s.a.emit_with_operand_patch(Opcode::LOAD_CONST, 1); }, false},
      {"empty", [](StreamBuilder&) {}, false},
      {"join label after a load",
       [](StreamBuilder& s) {
         // A load alone gives false, as in the case above. The trailing label turns the answer to
         // true once it is in original_join_labels.
         s.op(Opcode::LOAD_CONST, 0);
         s.bind({L(1)});
         s.a.records->original_join_labels.insert(L(1));
       },
       true},
  };
  for (const Case& c : cases) {
    StreamBuilder s;
    c.emit(s);
    EXPECT_EQ(s.a.ends_with_control_transfer(), c.expected) << c.name;
  }
}

TEST(StreamQueries, CurrentBlockStart) {
  StreamBuilder s;
  s.op(Opcode::LOAD_CONST, 0);
  s.jump(Opcode::POP_JUMP_IF_TRUE, L(1));
  s.op(Opcode::LOAD_CONST, 0);
  // The conditional jump at index 1 does not open a block by itself, so the start is still 0 after
  // the load at index 2.
  EXPECT_EQ(s.a.current_block_start(), 0u);
  s.op(Opcode::NOT_TAKEN);  // index 3
  s.op(Opcode::LOAD_CONST, 0);
  EXPECT_EQ(s.a.current_block_start(), 4u);
  s.bind({L(2)});
  // The label takes index 5, so the block starts at 6, one past the last item. Check the result
  // against the stream's size before using it as an index.
  EXPECT_EQ(s.a.current_block_start(), 6u);
}

TEST(StreamQueries, NthInstructionFromEitherEnd) {
  StreamBuilder s;
  // Each label takes up an index: L(1) and L(2) are items 0 and 1, the loads 2 and 3, L(3) item 4
  // and the last load item 5. The ordinal passed in skips labels, while the index handed back
  // counts them.
  s.bind({L(1), L(2)});
  s.op(Opcode::LOAD_FAST, 0);
  s.op(Opcode::LOAD_FAST, 1);
  s.bind({L(3)});
  s.op(Opcode::LOAD_FAST, 2);
  EXPECT_EQ(s.a.nth_instruction(0)->first, 2u);
  EXPECT_EQ(s.a.nth_instruction(2)->first, 5u);
  EXPECT_EQ(s.a.nth_instruction(2)->second.operand, 2u);
  EXPECT_EQ(s.a.nth_instruction(3), std::nullopt);
}

TEST(StreamQueries, LargeBlockNeedsFiveCountedLocatedInstructions) {
  struct Case {
    int loads;
    SourceLocation location;
    bool jump_early;
    bool expected;
  };
  // The NOP is not counted: three loads and the return make 4, too few, while four loads make 5.
  // Six loads without a location fail, and so does a jump after the second load, which cuts the
  // block short at three instructions.
  for (const Case& c : {Case{3, kLine1, false, false}, Case{4, kLine1, false, true},
                        Case{6, kNoLocation, false, false}, Case{4, kLine1, true, false}}) {
    StreamBuilder s;
    for (int i = 0; i < c.loads; ++i) {
      s.op(Opcode::LOAD_FAST, 0, c.location);
      if (c.jump_early && i == 1) s.jump(Opcode::JUMP_FORWARD, L(1));
    }
    s.op(Opcode::NOP, 0, c.location);
    s.op(Opcode::RETURN_VALUE, 0, c.location);
    EXPECT_EQ(s.a.nth_instruction_starts_large_block(0), c.expected)
        << c.loads << " " << c.jump_early;
  }
}

TEST(StreamQueries, InheritedFallthroughLocation) {
  StreamBuilder s;
  s.op(Opcode::LOAD_CONST, 0, kLine2);
  s.op(Opcode::NOP, 0, kNoLocation);
  // The NOP has no location, so the search goes on back to the load and takes its line.
  EXPECT_EQ(s.a.inherited_fallthrough_location(), kLine2);
  s.bind({L(1)});
  s.a.records->join_labels.insert(L(1));
  EXPECT_EQ(s.a.inherited_fallthrough_location(), std::nullopt);
}

TEST(StreamQueries, FollowsYieldResume) {
  // The low two bits of the operand decide: 5 is 101 in binary, so 5 & 3 is 1 and it passes like
  // 1, while 3 & 3 is 3 and fails.
  for (uint32_t operand : {1u, 3u, 5u}) {
    StreamBuilder s;
    s.op(Opcode::RESUME, operand);
    s.jump(Opcode::POP_JUMP_IF_FALSE, L(1));
    EXPECT_EQ(s.a.follows_yield_resume(), (operand & 3) == 1) << operand;
  }
  StreamBuilder s;
  s.op(Opcode::RESUME, 1);
  s.bind({L(1)});
  EXPECT_FALSE(s.a.follows_yield_resume());
}

TEST(StreamQueries, ScanCursorFindsNotTakenThenPopTop) {
  StreamBuilder s;
  ScanCursor cursor;
  s.op(Opcode::NOT_TAKEN);
  s.bind({L(1)});
  s.op(Opcode::POP_TOP);
  EXPECT_TRUE(s.a.advance_scan_cursor(cursor));
  // The items are NOT_TAKEN 0, L(1) 1 and POP_TOP 2, so the cursor rests one past the POP_TOP. The
  // label between the two does not break the match.
  EXPECT_EQ(cursor.position, 3u);
  s.op(Opcode::FOR_ITER, Oparg::forward(L(2)));
  EXPECT_FALSE(s.a.advance_scan_cursor(cursor));
  EXPECT_TRUE(cursor.stopped);
  s.op(Opcode::NOT_TAKEN);
  s.op(Opcode::POP_TOP);
  // A stop is final: the new NOT_TAKEN and POP_TOP pair would match, but the cursor halted at
  // FOR_ITER and does not move on.
  EXPECT_FALSE(s.a.advance_scan_cursor(cursor));
}

TEST(StreamQueries, LabelsAndJumps) {
  StreamBuilder s;
  s.jump(Opcode::POP_JUMP_IF_FALSE, L(3));
  s.jump(Opcode::JUMP_FORWARD, L(3));
  s.last().fusion_policy |= ir::kFusionAuthoredBreakJump;
  s.bind({L(1)});
  s.op(Opcode::NOT_TAKEN);
  s.bind({L(2), L(3)});
  EXPECT_TRUE(s.a.label_has_two_jumps(L(3)));
  EXPECT_TRUE(s.a.find_jump_forward_to(L(3)));
  EXPECT_FALSE(s.a.find_jump_forward_to(L(1)));
  EXPECT_TRUE(s.a.label_after_not_taken(L(3), L(2)));
  EXPECT_TRUE(s.a.current_position_is_jump_target());
  // L(1) is item 2 and L(2) item 4, both before L(3) at item 5; L(4) is not bound and adds
  // nothing.
  EXPECT_EQ(s.a.count_labels_bound_before(std::vector{L(1), L(2), L(4)}, L(3)), 2u);
  // The count ends at the first label that is not bound earlier. L(3) comes after L(2), so L(1) is
  // not reached, although it is bound before L(2).
  EXPECT_EQ(s.a.count_labels_bound_before(std::vector{L(3), L(1)}, L(2)), 0u);
  EXPECT_EQ(s.a.count_labels_bound_before(std::vector{L(1)}, L(9)), 0u);
  EXPECT_TRUE(s.a.contains_opcode(Opcode::NOT_TAKEN));
  // NOT_TAKEN is item 3, so a search from 4 misses it. A start beyond the end, as on the next
  // line, gives false too.
  EXPECT_FALSE(s.a.contains_opcode_from(Opcode::NOT_TAKEN, 4));
  EXPECT_FALSE(s.a.contains_opcode_from(Opcode::NOT_TAKEN, 99));
  s.a.pending_trailing_label = 2;
  EXPECT_TRUE(s.a.find_trailing_label());
}

TEST(StreamQueries, EnteredOnlyByMarkedForwardJumps) {
  StreamBuilder s;
  s.jump(Opcode::JUMP_FORWARD, L(1));
  s.op(Opcode::RETURN_VALUE);
  s.bind({L(1)});
  EXPECT_FALSE(s.a.position_entered_only_by_forward_jump());
  s.join(L(1));
  EXPECT_TRUE(s.a.position_entered_only_by_forward_jump());
  s.a.jump_tracked_labels.insert(L(1));
  EXPECT_FALSE(s.a.position_entered_only_by_forward_jump());
}

TEST(StreamQueries, TailCopiesAndPatterns) {
  StreamBuilder s;
  s.op(Opcode::LOAD_FAST, 0);
  s.bind({L(1)});
  s.op(Opcode::POP_TOP);
  // The position is that of the item after the label: 2 finds L(1) at item 1, and 1 finds the load
  // at item 0.
  s.a.record_label_tail_copy(2, 7, 8);
  s.a.record_label_tail_copy(1, 0, 0);  // item 0 is no marker
  ASSERT_EQ(s.a.records->label_tail_copies.size(), 1u);
  EXPECT_EQ(s.a.records->label_tail_copies[0].label, L(1));
  EXPECT_EQ(s.a.records->label_tail_copies[0].items.size(), 2u);

  StreamBuilder t;
  t.bind({L(1)});
  t.op(Opcode::LOAD_FAST, 0);
  t.op(Opcode::SWAP, 2);
  t.op(Opcode::POP_TOP);
  t.bind({L(2)});
  // The pattern is filed under the label that ends the stream, L(2). It holds the three
  // instructions before that label and the label in front of them, L(1), and both parts have to
  // agree.
  LabelTailPattern pattern{{L(1)}, {t.items()[1], t.items()[2], t.items()[3]}};
  EXPECT_FALSE(t.a.tail_matches_label_pattern());
  t.a.label_tail_patterns.emplace(L(2), pattern);
  EXPECT_TRUE(t.a.tail_matches_label_pattern());
  t.a.label_tail_patterns.at(L(2)).labels = {L(3)};
  EXPECT_FALSE(t.a.tail_matches_label_pattern());
}

}  // namespace
}  // namespace tulo::assembler
