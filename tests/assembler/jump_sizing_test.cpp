/*
 * Checks how jump operands and their EXTENDED_ARG prefixes are sized when each depends on the
 * other: a prefix lengthens the code, which can push another jump past a limit. Small hand-made
 * lists cover the one-byte limit, the END_ASYNC_FOR adjustment, the starting state and the errors.
 * The last test rebuilds whole units from fixtures, replacing jump distances with labels, and
 * compares the bytes. Distances are counted in code units of two bytes, from the end of the jump.
 */
#include "assembler/passes/jump_sizing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "layout_fixtures.h"

namespace tulo::assembler::passes {
namespace {

using tulo::testing::FixtureUnit;
using tulo::testing::load_layout_fixtures;

// A label takes no space and gets no entry in the layout's operands or prefix counts, which are
// indexed by instruction alone.
SizingItem label(uint32_t l) {
  SizingItem item;
  item.is_label = true;
  item.label = l;
  return item;
}

SizingItem value(uint32_t v, uint8_t caches = 0) {
  SizingItem item;
  item.payload = v;
  item.caches = caches;
  return item;
}

// The payload of a jump is the label's number; the distance is what the sizing has to find.
SizingItem jump(SizingOperand kind, uint32_t l, uint8_t opcode = 0) {
  SizingItem item;
  item.kind = kind;
  item.payload = l;
  item.opcode = opcode;
  return item;
}

// An error is reported with its message and answered with an empty layout, because std::get would
// throw on the wrong alternative.
JumpLayout ok(const std::variant<JumpLayout, LayoutError>& result) {
  if (auto* error = std::get_if<LayoutError>(&result)) {
    ADD_FAILURE() << error->message;
    return JumpLayout{};
  }
  return std::get<JumpLayout>(result);
}

// Success gives an empty string, so a test that expects a message fails when the layout
// unexpectedly works.
std::string error_of(const std::variant<JumpLayout, LayoutError>& result) {
  auto* error = std::get_if<LayoutError>(&result);
  return error ? error->message : "";
}

TEST(JumpSizing, BackwardJumpAcrossTheOneByteLimit) {
  for (uint32_t nops : {254u, 255u}) {
    std::vector<SizingItem> items = {label(1)};
    for (uint32_t i = 0; i < nops; ++i) items.push_back(value(0));
    items.push_back(jump(SizingOperand::Backward, 1));
    JumpLayout layout = ok(size_jumps(PythonVersion::Py314, items, 1, JumpStart::Normal));
    // E - T = nops + 1 without a prefix; with one the jump itself grows by one unit.
    EXPECT_EQ(layout.operands.back(), nops == 254 ? 255u : 257u);
    EXPECT_EQ(layout.prefix_counts.back(), nops == 254 ? 0 : 1);
  }
}

TEST(JumpSizing, ForwardJumpAcrossTheOneByteLimit) {
  for (uint32_t nops : {255u, 256u}) {
    std::vector<SizingItem> items = {jump(SizingOperand::Forward, 1)};
    for (uint32_t i = 0; i < nops; ++i) items.push_back(value(0));
    items.push_back(label(1));
    JumpLayout layout = ok(size_jumps(PythonVersion::Py313, items, 1, JumpStart::Zero));
    // The prefix comes before the jump's end, so it does not change a forward distance: 256 stays
    // 256 and merely needs a second byte.
    EXPECT_EQ(layout.operands.front(), nops);
    EXPECT_EQ(layout.prefix_counts.front(), nops == 255 ? 0 : 1);
  }
}

TEST(JumpSizing, EndAsyncForAdjustment) {
  // A backward END_ASYNC_FOR ending at 40 whose label is at 30.
  std::vector<SizingItem> items = {value(0)};
  for (int i = 0; i < 29; ++i) items.push_back(value(0));
  items.push_back(label(1));
  for (int i = 0; i < 9; ++i) items.push_back(value(0));
  items.push_back(jump(SizingOperand::Backward, 1, kEndAsyncForOpcode));
  // The plain distance is 40 - 30 = 10. Python 3.14 takes 5 off and 3.15 takes 6 off, while 3.13
  // uses the distance unchanged.
  EXPECT_EQ(ok(size_jumps(PythonVersion::Py314, items, 1, JumpStart::Normal)).operands.back(), 5u);
  EXPECT_EQ(ok(size_jumps(PythonVersion::Py315, items, 1, JumpStart::Normal)).operands.back(), 4u);
  EXPECT_EQ(ok(size_jumps(PythonVersion::Py313, items, 1, JumpStart::Normal)).operands.back(), 10u);
}

TEST(JumpSizing, StartDecidesBetweenTwoStableLayouts) {
  // L; JUMP_FORWARD T; 253 NOPs; JUMP_BACKWARD_NO_INTERRUPT L; NOP; T; NOP
  std::vector<SizingItem> items = {label(1), jump(SizingOperand::Forward, 2)};
  for (int i = 0; i < 253; ++i) items.push_back(value(0));
  items.push_back(jump(SizingOperand::Backward, 1));
  items.push_back(value(0));
  items.push_back(label(2));
  items.push_back(value(0));
  // Without prefixes both distances are 255, and the total of 257 units is stable. With a prefix
  // on each jump, the forward distance is 256 and the backward one 257, so both prefixes are
  // needed and 259 is stable too. The starting state picks which one is reached.
  EXPECT_EQ(ok(size_jumps(PythonVersion::Py314, items, 2, JumpStart::Normal)).code_units, 259u);
  EXPECT_EQ(ok(size_jumps(PythonVersion::Py312, items, 2, JumpStart::Zero)).code_units, 257u);
  items[1].certified = true;
  items[1].certified_prefixes = 1;
  // Position 255 is the backward jump. It has no certified prefix of its own, but the one on the
  // forward jump is enough to lead to the larger layout.
  items[255].certified = true;
  EXPECT_EQ(choose_jump_start(PythonVersion::Py312, true, items), JumpStart::Certified);
  EXPECT_EQ(ok(size_jumps(PythonVersion::Py312, items, 2, JumpStart::Certified)).code_units, 259u);
  // Certified jumps that record no prefix at all give the same choice as starting from zero; 3.13
  // does not use the certified start.
  items[1].certified_prefixes = 0;
  EXPECT_EQ(choose_jump_start(PythonVersion::Py312, true, items), JumpStart::Zero);
  EXPECT_EQ(choose_jump_start(PythonVersion::Py313, true, items), JumpStart::Normal);
}

TEST(JumpSizing, Errors) {
  EXPECT_EQ(error_of(size_jumps(PythonVersion::Py314, {jump(SizingOperand::Forward, 1)}, 1,
                                JumpStart::Normal)),
            "unbound forward jump label");
  // The label number is above the count of 1 passed in, and it is reported like a label that was
  // never placed.
  EXPECT_EQ(error_of(size_jumps(PythonVersion::Py314, {jump(SizingOperand::Backward, 2)}, 1,
                                JumpStart::Normal)),
            "unbound backward jump label");
  EXPECT_EQ(error_of(size_jumps(PythonVersion::Py314,
                                {label(1), value(0), jump(SizingOperand::Forward, 1)}, 1,
                                JumpStart::Normal)),
            "forward jump points backward");
  EXPECT_EQ(error_of(size_jumps(PythonVersion::Py314,
                                {jump(SizingOperand::Backward, 1), value(0), label(1)}, 1,
                                JumpStart::Normal)),
            "backward jump points forward");
  SizingItem deferred;
  deferred.kind = SizingOperand::Deferred;
  deferred.payload = 6;
  EXPECT_EQ(error_of(size_jumps(PythonVersion::Py314, {deferred}, 0, JumpStart::Normal)),
            "unresolved operand patch 6 reached final layout");
}

uint8_t extended_arg_byte(const std::string& version) {
  if (version == "3.12") return 144;
  if (version == "3.13") return 71;
  if (version == "3.14") return 69;
  return 67;
}

// Lays out CPython's own instruction lists (jumps turned back into labels) and compares
// the bytes with CPython's, across the 256 and 65536 limits in both directions.
TEST(JumpSizing, MatchesCPythonCode) {
  for (std::string version : {"3.12", "3.13", "3.14", "3.15"}) {
    PythonVersion target = *parse_python_version(version);
    size_t checked = 0;
    bool saw_two_prefixes = false;
    for (const FixtureUnit& unit : load_layout_fixtures(version)) {
      if (unit.instructions.empty()) continue;
      size_t n = unit.instructions.size();
      // dis reports END_ASYNC_FOR's target a few units after the label it counts from.
      uint32_t async_adjust = target == PythonVersion::Py314 ? 5 : target == PythonVersion::Py315 ? 6 : 0;
      // Offsets count code units, with prefixes and caches included. The extra last entry is the
      // end of the code, where a jump may land.
      std::vector<uint32_t> offsets(n + 1, 0);
      for (size_t i = 0; i < n; ++i) {
        const auto& ins = unit.instructions[i];
        offsets[i + 1] = offsets[i] + 1 + tulo::testing::prefix_count_of(ins.arg) + ins.caches;
      }
      std::vector<int64_t> targets(n, -1);
      for (size_t i = 0; i < n; ++i) {
        const auto& ins = unit.instructions[i];
        targets[i] = ins.target;
        if (ins.opname == "END_ASYNC_FOR" && ins.is_jump()) {
          // For the 3.14 example above, the reported target is 40 - 5 = 35, and taking off 5 more
          // gives the label at 30. That offset must be an instruction boundary for the search to
          // turn it back into an index.
          uint32_t label_offset = offsets[static_cast<size_t>(ins.target)] - async_adjust;
          targets[i] = std::find(offsets.begin(), offsets.end(), label_offset) - offsets.begin();
        }
      }
      // Zero means no label, so numbering starts at 1. Jumps to the same place share a label, and
      // the last number is also the count given to the sizing.
      std::vector<uint32_t> label_of(n + 1, 0);
      uint32_t last_label = 0;
      for (size_t i = 0; i < n; ++i) {
        if (unit.instructions[i].is_jump() && label_of[targets[i]] == 0) {
          label_of[targets[i]] = ++last_label;
        }
      }
      std::vector<SizingItem> items;
      for (size_t i = 0; i <= n; ++i) {
        if (label_of[i]) items.push_back(label(label_of[i]));
        // The label check runs once more past the last instruction, so a target at the very end is
        // still bound.
        if (i == n) break;
        const auto& ins = unit.instructions[i];
        SizingItem item = value(ins.arg, static_cast<uint8_t>(ins.caches));
        if (ins.is_jump()) {
          item.kind = ins.direction == 'F' ? SizingOperand::Forward : SizingOperand::Backward;
          item.payload = label_of[targets[i]];
        }
        if (ins.opname == "END_ASYNC_FOR") item.opcode = kEndAsyncForOpcode;
        items.push_back(item);
      }
      // The reference units are all shallow: CPython 3.12 sizes them from zero.
      JumpStart start = target == PythonVersion::Py312 ? JumpStart::Zero : JumpStart::Normal;
      JumpLayout layout = ok(size_jumps(target, items, last_label, start));
      // The buffer starts as zeros, and cache units are only stepped over, so their bytes stay
      // zero.
      std::vector<uint8_t> code(2 * size_t{layout.code_units}, 0);
      size_t at = 0;
      for (size_t i = 0; i < n; ++i) {
        uint32_t operand = layout.operands[i];
        // Higher bytes go first: 0x12345 with two prefixes writes 0x01, then 0x23, and leaves 0x45
        // for the instruction itself.
        for (int k = layout.prefix_counts[i]; k >= 1; --k) {
          code[at++] = extended_arg_byte(version);
          code[at++] = static_cast<uint8_t>(operand >> (8 * k));
        }
        // Only jumps count here, because a large plain operand would say nothing about sizing
        // beyond 65535.
        saw_two_prefixes |= layout.prefix_counts[i] >= 2 && unit.instructions[i].is_jump();
        code[at++] = static_cast<uint8_t>(unit.instructions[i].opcode);
        code[at++] = static_cast<uint8_t>(operand);
        at += 2 * size_t{unit.instructions[i].caches};
      }
      if (unit.code) {
        EXPECT_EQ(code, *unit.code) << version << " " << unit.name;
        // Bytes are searched for the first difference so that a failure in a long unit can be
        // located; units with only a hash cannot offer this.
        for (size_t b = 0; b < std::min(code.size(), unit.code->size()); ++b) {
          if (code[b] != (*unit.code)[b]) {
            ADD_FAILURE() << "first difference at byte " << b;
            break;
          }
        }
      } else {
        EXPECT_EQ(tulo::testing::fnv64(code), *unit.code_hash) << version << " " << unit.name;
      }
      ++checked;
    }
    EXPECT_GT(checked, 50u);
    // Each version must contain a jump with two prefixes, or the upper limit would go untested.
    EXPECT_TRUE(saw_two_prefixes) << version;
  }
}

}  // namespace
}  // namespace tulo::assembler::passes
