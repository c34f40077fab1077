// The code-generation state of a unit and its stack-checked emitters.
#include <gtest/gtest.h>

#include <thread>

#include "assembler/compiler.h"

namespace tulo::assembler {
namespace {

using compiler::constant::ConstantKind;

TEST(Compiler, StartsEmptyWithAFreshStream) {
  Compiler first(PythonVersion::Py314);
  Compiler second(PythonVersion::Py314);
  EXPECT_EQ(first.stack_depth, 0);
  EXPECT_EQ(first.max_stack_depth, 0u);
  EXPECT_EQ(first.assembler.label_counter, 0u);
  EXPECT_TRUE(first.assembler.linear_items().empty());
  EXPECT_TRUE(first.assembler.location.is_none());
  EXPECT_TRUE(first.constants.values.empty());
  EXPECT_EQ(first.class_body_mode, 2);
  EXPECT_GT(second.assembler.stream_id, first.assembler.stream_id);
}

TEST(Compiler, StreamNumbersAreUniqueAcrossThreads) {
  // The vector has its full size before the threads start and each thread writes its own 1000
  // slots, so no lock is needed. Sorting brings duplicates next to each other for adjacent_find.
  std::vector<EmissionStreamId> ids(4000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) ids[t * 1000 + i] = next_emission_stream_id();
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_GT(ids.front(), 0u);
}

TEST(Compiler, ComparisonOperandsPerTarget) {
  struct Case {
    ComparisonKind kind;
    PythonVersion target;
    Opcode opcode;
    uint32_t oparg;
    uint16_t hidden;
  };
  // COMPARE_OP holds a comparison index above a mask. On 3.12 the index is shifted by 4, so Equal
  // is 2 * 16 + 8 = 40. From 3.13 it is shifted by 5 and 16 is added to ask for a bool: Equal is 2
  // * 32 + 16 + 8 = 88 and GreaterEqual is 5 * 32 + 16 + 12 = 188. For IS_OP and CONTAINS_OP, 1
  // means the negated form.
  const Case cases[] = {
      {ComparisonKind::Less, PythonVersion::Py312, Opcode::COMPARE_OP, 2, 0},
      {ComparisonKind::Less, PythonVersion::Py313, Opcode::COMPARE_OP, 18, 0},
      {ComparisonKind::Equal, PythonVersion::Py312, Opcode::COMPARE_OP, 40, 0},
      {ComparisonKind::Equal, PythonVersion::Py315, Opcode::COMPARE_OP, 88, 0},
      {ComparisonKind::GreaterEqual, PythonVersion::Py314, Opcode::COMPARE_OP, 188, 0},
      {ComparisonKind::IsNot, PythonVersion::Py314, Opcode::IS_OP, 1, 1},
      {ComparisonKind::In, PythonVersion::Py313, Opcode::CONTAINS_OP, 0, 1},
      {ComparisonKind::NotIn, PythonVersion::Py312, Opcode::CONTAINS_OP, 1, 1},
  };
  for (const Case& c : cases) {
    Compiler unit(c.target);
    // The comparison pops two operands and pushes one result, so the depth falls from 2 to 1.
    unit.stack_depth = 2;
    ASSERT_TRUE(unit.emit_comparison(c.kind).ok());
    const LinearItem& item = unit.assembler.linear_items().back();
    EXPECT_EQ(item.opcode, c.opcode);
    EXPECT_EQ(item.oparg(), Oparg::plain(c.oparg));
    EXPECT_EQ(item.hidden_owner_slots(), c.hidden);
    EXPECT_EQ(item.stack_depth, 1u);
    EXPECT_EQ(unit.stack_depth, 1);
  }
}

TEST(Compiler, NegativeDepthIsAnInternalErrorAndPushesNothing) {
  Compiler unit(PythonVersion::Py314);
  // From depth 0 the comparison ends at 0 - 2 + 1 = -1. The error comes before the instruction is
  // stored, but the depth is not restored.
  compiler::CompileResult<void> result = unit.emit_comparison(ComparisonKind::Equal);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "internal compiler error: compiler produced a negative stack depth");
  EXPECT_TRUE(unit.assembler.linear_items().empty());
  EXPECT_EQ(unit.stack_depth, -1);
}

TEST(Compiler, EmitWithStackCheckMapsOpcodesForOlderTargets) {
  struct Case {
    PythonVersion target;
    Opcode requested, emitted;
  };
  // An opcode the target lacks is replaced as it is emitted: POP_ITER by POP_TOP, which also pops
  // one value, and NOT_TAKEN and TO_BOOL by NOP. The starting depth of 1 gives the popping opcodes
  // something to take.
  const Case cases[] = {
      {PythonVersion::Py313, Opcode::POP_ITER, Opcode::POP_TOP},
      {PythonVersion::Py314, Opcode::POP_ITER, Opcode::POP_ITER},
      {PythonVersion::Py312, Opcode::NOT_TAKEN, Opcode::NOP},
      {PythonVersion::Py313, Opcode::NOT_TAKEN, Opcode::NOP},
      {PythonVersion::Py312, Opcode::TO_BOOL, Opcode::NOP},
      {PythonVersion::Py313, Opcode::TO_BOOL, Opcode::TO_BOOL},
  };
  for (const Case& c : cases) {
    Compiler unit(c.target);
    unit.stack_depth = 1;
    auto handle = unit.emit_with_stack_check(c.requested, 0);
    ASSERT_TRUE(handle.ok());
    EXPECT_EQ(unit.assembler.linear_items().back().opcode, c.emitted);
    EXPECT_EQ(handle.value().index, 0u);
  }
  Compiler unit(PythonVersion::Py314);
  unit.stack_depth = 1;
  ASSERT_TRUE(unit.emit_with_stack_check(Opcode::LOAD_FAST, 0).ok());
  EXPECT_EQ(unit.max_stack_depth, 2u);
  EXPECT_EQ(unit.assembler.linear_items().back().stack_depth, 2u);
  auto reraise = unit.emit_with_stack_check(Opcode::RERAISE, 1);
  ASSERT_FALSE(reraise.ok());
  EXPECT_EQ(reraise.error().message(),
            "internal compiler error: opcode 105 with argument 1 has a context-dependent stack "
            "effect; use its typed emitter");
}

TEST(Compiler, LiteralStringPartsLoadAtTheirOwnLocation) {
  Compiler unit(PythonVersion::Py314);
  const SourceLocation part{3, 3, 4, 9};
  ASSERT_TRUE(unit.emit_literal_string_part(part, "abc", std::nullopt).ok());
  ASSERT_TRUE(unit.emit_literal_string_part(part, "", std::string("\xed\xb0\x80")).ok());
  // The third part repeats the first, so it reuses constant 0 and the table stays at two entries,
  // while each of the three parts still pushes one value.
  ASSERT_TRUE(unit.emit_literal_string_part(part, "abc", std::nullopt).ok());
  ASSERT_EQ(unit.constants.values.size(), 2u);
  EXPECT_TRUE(unit.constants.values[1].is(ConstantKind::RawStr));
  Items items = unit.assembler.linear_items();
  EXPECT_EQ(items[2].oparg(), Oparg::plain(0));
  EXPECT_EQ(items[2].location, part);
  EXPECT_EQ(unit.stack_depth, 3);
}

// What finishing a straight-line unit needs: emit, patch, check, close and take the items.
TEST(Compiler, StraightLineUnitEmitsAndCloses) {
  Compiler unit(PythonVersion::Py314);
  unit.assembler.location = SourceLocation{0, 1, 0, 0};
  unit.assembler.emit(Opcode::RESUME, 0, 0, 0);
  unit.assembler.location = SourceLocation{1, 1, 0, 5};
  // The patch emitter belongs to the assembler and leaves the unit's depth alone, so the push of
  // LOAD_CONST is booked by hand first. Without it STORE_NAME would take the depth from 0 to -1
  // and fail.
  ASSERT_TRUE(unit.apply_stack_effect(1).ok());
  OperandPatchId patch = unit.assembler.emit_with_operand_patch(Opcode::LOAD_CONST, 1);
  ASSERT_TRUE(unit.emit_with_stack_check(Opcode::STORE_NAME, 0).ok());
  // The order matters: the patch is resolved, then checked, and only then is the stream closed and
  // taken. Taking it ends emission, and a check after that fails if patches are left.
  unit.assembler.operand_patches[patch.position()].resolution = 0;
  ASSERT_EQ(unit.assembler.check_operand_patches(), std::nullopt);
  unit.assembler.close_linear_stream();
  ItemList items = unit.assembler.take_linear_stream();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].oparg(), Oparg::plain(0));
  EXPECT_EQ(items[2].stack_depth, 0u);
  EXPECT_EQ(unit.max_stack_depth, 1u);
  EXPECT_FALSE(unit.assembler.is_stream_open());
}

}  // namespace
}  // namespace tulo::assembler
