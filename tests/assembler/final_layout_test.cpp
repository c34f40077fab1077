/*
 * Checks the last assembly step, from an instruction stream with labels to code bytes, location
 * table, exception table and stack depth. The main test turns each CPython fixture into such a
 * stream with rebuild, passes it to prepare_final_layout and expects the fixture's own bytes back.
 * The other tests cover operand mapping, location propagation and errors on small streams built by
 * hand.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "assembler/passes/mod.h"
#include "layout_fixtures.h"
#include "target/opcodes.h"

namespace tulo::assembler::passes {
namespace {

using tulo::testing::FixtureInstruction;
using tulo::testing::FixtureUnit;
using tulo::testing::load_layout_fixtures;
using tulo::testing::prefix_count_of;

// SourceLocation takes both lines before both columns. The casts keep negative fixture values as
// wrapped unsigned ones, so -1 becomes 0xFFFFFFFF.
SourceLocation location_of(const FixtureInstruction& ins) {
  auto word = [](int32_t v) { return static_cast<uint32_t>(v); };
  return SourceLocation{word(ins.location.line), word(ins.location.end_line),
                        word(ins.location.column), word(ins.location.end_column)};
}

// The stored operand whose target operand is CPython's.
uint32_t stored_operand(PythonVersion target, Opcode opcode, uint32_t arg) {
  // Inverse of the 3.15 mapping tested in TargetOperands: the low two bits stay and bit 3 moves
  // down to bit 2. For example 9 is stored as 1 | 4 = 5, and 5 resolves to 9 again. Operand 4 has
  // its own stored value, 0x100.
  if (target == PythonVersion::Py315 && opcode == Opcode::RESUME) {
    if (arg == 4) return 0x100;
    return (arg & 3) | ((arg & 8) >> 1);
  }
  return arg;
}

struct Rebuilt {
  OptimizedStream stream;
  bool straight_line = true;
  uint32_t max_depth = 0;
};

// CPython's instructions as a final stream: jumps and exception entries become labels.
std::optional<Rebuilt> rebuild(PythonVersion target, const FixtureUnit& unit) {
  size_t n = unit.instructions.size();
  std::vector<Opcode> opcodes(n);
  for (size_t i = 0; i < n; ++i) {
    auto op = ir::opcode_from_name(unit.instructions[i].opname);
    // One opcode that is unknown or missing on the target drops the whole unit. The caller skips
    // it without failing, so its minimum counts matter.
    if (!op || !target::has_opcode(target, *op)) return std::nullopt;
    opcodes[i] = *op;
  }
  // Offsets are in code units: one for the instruction itself plus its prefixes and inline caches.
  // The extra last element is the end of the code, so a region that ends there can still be found.
  std::vector<uint32_t> offsets(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    const auto& ins = unit.instructions[i];
    offsets[i + 1] = offsets[i] + 1 + prefix_count_of(ins.arg) + ins.caches;
  }
  // Expects an offset where an instruction begins or the code ends; the end maps to index n.
  auto index_at = [&](uint32_t offset) {
    return static_cast<size_t>(std::find(offsets.begin(), offsets.end(), offset) - offsets.begin());
  };
  uint32_t async_adjust = target == PythonVersion::Py314 ? 5 : target == PythonVersion::Py315 ? 6 : 0;
  // Zero means that no label has been given out yet, so real labels count from 1. Jumps and
  // exception entries that meet at one instruction share its label.
  std::vector<uint32_t> label_at(n + 1, 0);
  uint32_t last_label = 0;
  auto label_for = [&](size_t index) {
    if (label_at[index] == 0) label_at[index] = ++last_label;
    return Label::from_raw(label_at[index]);
  };
  // All labels are handed out before the stream is built, because a backward jump or a region
  // start needs a marker ahead of items that come earlier than the jump itself.
  std::vector<std::optional<Label>> jump_label(n);
  Rebuilt out;
  for (size_t i = 0; i < n; ++i) {
    const auto& ins = unit.instructions[i];
    if (!ins.is_jump()) continue;
    out.straight_line = false;
    size_t target_index = static_cast<size_t>(ins.target);
    // The fixture target of END_ASYNC_FOR lies past the instruction the label must mark, so it is
    // moved back by a fixed number of units. On 3.14 a target at unit 20 puts the label at unit
    // 15.
    if (ins.opname == "END_ASYNC_FOR") target_index = index_at(offsets[target_index] - async_adjust);
    jump_label[i] = label_for(target_index);
  }
  for (const auto& e : unit.exception_entries) {
    ExceptionRegion region;
    region.start = label_for(index_at(e.start));
    region.end = label_for(index_at(e.end));
    region.handler = label_for(index_at(e.target));
    region.original_start = region.start;
    region.original_end = region.end;
    region.depth = e.depth;
    region.lasti = e.lasti;
    out.stream.exception_regions.push_back(region);
  }
  int64_t depth = 0;
  // Runs one step past the last instruction so that a label at the end of the code still gets its
  // marker.
  for (size_t i = 0; i <= n; ++i) {
    if (label_at[i]) out.stream.items.push_back(LinearItem::marker(Label::from_raw(label_at[i])));
    if (i == n) break;
    const auto& ins = unit.instructions[i];
    Oparg oparg = Oparg::plain(stored_operand(target, opcodes[i], ins.arg));
    if (jump_label[i]) {
      // The label replaces the fixture's numeric operand, so the layout has to work out the jump
      // distance by itself.
      oparg = ins.direction == 'F' ? Oparg::forward(*jump_label[i]) : Oparg::backward(*jump_label[i]);
    }
    uint32_t recorded = ir::kNoStackDepth;
    // The earlier loop has already seen every jump, so a unit records depths for all of its
    // instructions or for none. A running sum of pushes less pops is right only where control
    // cannot branch.
    if (out.straight_line) {
      auto effect = target::stack_effect(target, opcodes[i], ins.arg);
      depth += static_cast<int64_t>(effect.pushes) - static_cast<int64_t>(effect.pops);
      recorded = static_cast<uint32_t>(depth);
    }
    LinearItem item = LinearItem::instruction(opcodes[i], oparg, location_of(ins), recorded);
    // The stream is CPython's own, so its branch markers are as authored: on 3.15 a
    // NOT_TAKEN inside an entry stays covered.
    if (opcodes[i] == Opcode::NOT_TAKEN) item.jump_policy |= ir::kJumpAuthoredBranchMarker;
    out.stream.items.push_back(item);
  }
  out.stream.last_label = last_label;
  out.stream.target = target;
  // The reference units are shallow: CPython 3.12 sizes their jumps from zero.
  out.stream.shallow_nesting = true;
  return out;
}

// Units rebuilt from CPython's instructions lay out to CPython's exact bytes: code,
// location table, exception table and, for straight-line units, the stack size.
TEST(FinalLayout, MatchesCPythonCodeObjects) {
  for (std::string version : {"3.12", "3.13", "3.14", "3.15"}) {
    PythonVersion target = *parse_python_version(version);
    size_t checked = 0, straight = 0, with_table = 0;
    for (const FixtureUnit& unit : load_layout_fixtures(version)) {
      if (!unit.code || unit.instructions.empty()) continue;
      auto rebuilt = rebuild(target, unit);
      if (!rebuilt) continue;
      // Exception entries also rule out the stack-size comparison, since a handler starts at a
      // depth that the running sum does not follow.
      bool straight_line = rebuilt->straight_line && unit.exception_entries.empty();
      auto result = prepare_final_layout(std::move(rebuilt->stream), unit.first_line);
      ASSERT_TRUE(result.ok()) << version << " " << unit.name << ": " << result.error().message();
      const FinalLayout& layout = result.value();
      EXPECT_EQ(layout.code, *unit.code) << version << " " << unit.name;
      EXPECT_EQ(layout.location_table, *unit.line_table) << version << " " << unit.name;
      EXPECT_EQ(layout.exception_table, unit.exception_table) << version << " " << unit.name;
      if (straight_line) {
        // Finishing raises the size to at least 1 on every target but 3.12.
        uint32_t size = layout.max_recorded_depth;
        if (target != PythonVersion::Py312) size = std::max(size, 1u);
        EXPECT_EQ(size, unit.stack_size) << version << " " << unit.name;
        ++straight;
      }
      with_table += !unit.exception_table.empty();
      ++checked;
    }
    // These floors keep the test from passing on nothing if rebuild starts to skip most units or
    // the fixtures lose their straight-line or exception cases.
    EXPECT_GT(checked, 45u) << version;
    EXPECT_GE(straight, 6u) << version;
    EXPECT_GE(with_table, 5u) << version;
  }
}

TEST(FinalLayout, TargetOperands) {
  auto value = [](std::variant<uint32_t, LayoutError> r) { return std::get<uint32_t>(r); };
  EXPECT_EQ(value(resolve_target_oparg(PythonVersion::Py312, Opcode::RESUME, 5)), 1u);
  EXPECT_EQ(value(resolve_target_oparg(PythonVersion::Py313, Opcode::RESUME, 5)), 5u);
  // The stored operand 5 is 1 plus bit 2. Target 3.12 keeps only the 1, 3.13 passes 5 through, and
  // 3.15 moves bit 2 up to bit 3, giving 1 | 8 = 9.
  EXPECT_EQ(value(resolve_target_oparg(PythonVersion::Py315, Opcode::RESUME, 5)), 9u);
  EXPECT_EQ(value(resolve_target_oparg(PythonVersion::Py312, Opcode::RESUME, 0x100)), 0u);
  EXPECT_EQ(value(resolve_target_oparg(PythonVersion::Py315, Opcode::RESUME, 0x100)), 4u);
  EXPECT_EQ(std::get<LayoutError>(resolve_target_oparg(PythonVersion::Py315, Opcode::RESUME, 8)).message,
            "unknown semantic RESUME location");
  EXPECT_EQ(value(resolve_target_oparg(PythonVersion::Py315, Opcode::GET_YIELD_FROM_ITER, 0)), 3u);
  EXPECT_EQ(value(resolve_target_oparg(PythonVersion::Py314, Opcode::GET_YIELD_FROM_ITER, 0)), 0u);
}

LinearItem at_line(Opcode op, uint32_t line, uint32_t depth = ir::kNoStackDepth) {
  return LinearItem::instruction(op, Oparg::plain(0), SourceLocation{line, line, 0, 1}, depth);
}

TEST(FinalLayout, NextLocationBackPropagationAndDepths) {
  // Builds a fresh stream per target, so that the two layouts differ only in version.
  auto unit_for = [](PythonVersion target) {
    OptimizedStream unit;
    unit.target = target;
    unit.use_next_location = true;
    unit.last_label = 1;
    LinearItem marked = at_line(Opcode::NOP, 3, 9);
    marked.fusion_policy |= ir::kFusionUsesNextLocation;
    LinearItem last = at_line(Opcode::RETURN_VALUE, 9, 0);
    last.fusion_policy |= ir::kFusionUsesNextLocation;
    unit.items = {marked, marked, LinearItem::marker(Label::from_raw(1)), at_line(Opcode::POP_TOP, 7, 4),
                  at_line(Opcode::CLEANUP_THROW, 7, 4), last};
    return unit;
  };
  auto result = prepare_final_layout(unit_for(PythonVersion::Py313), 7).value();
  // Two NOPs at line 7 then POP_TOP and CLEANUP_THROW there: one run of 4 units; the
  // RETURN_VALUE lost its location.
  EXPECT_EQ(result.location_table, (std::vector<uint8_t>{0x83, 0x01, 0xF8}));
  // The result is one above the 4 recorded on POP_TOP and CLEANUP_THROW, so it is not simply the
  // largest recorded value. On 3.14 the 9 recorded on the NOPs counts and wins.
  EXPECT_EQ(result.max_recorded_depth, 5u);  // NOPs do not count on 3.13
  EXPECT_EQ(prepare_final_layout(unit_for(PythonVersion::Py314), 7).value().max_recorded_depth, 9u);
}

TEST(FinalLayout, EmptyUnitAndErrors) {
  OptimizedStream empty;
  // With no items there is nothing to encode against the first line, so even the largest value is
  // accepted.
  auto result = prepare_final_layout(std::move(empty), 0xFFFFFFFF).value();
  EXPECT_TRUE(result.code.empty());
  EXPECT_TRUE(result.location_table.empty());
  EXPECT_TRUE(result.exception_table.empty());

  OptimizedStream unit;
  // Three labels are declared but only 1 and 2 get markers. The handler label 3 therefore has no
  // offset, and the failure comes back as an internal error in the result.
  unit.last_label = 3;
  unit.items = {at_line(Opcode::NOP, 1), LinearItem::marker(Label::from_raw(1)), at_line(Opcode::NOP, 1),
                LinearItem::marker(Label::from_raw(2))};
  ExceptionRegion region;
  region.start = region.original_start = Label::from_raw(1);
  region.end = region.original_end = Label::from_raw(2);
  region.handler = Label::from_raw(3);
  unit.exception_regions = {region};
  auto failed = prepare_final_layout(std::move(unit), 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), compiler::CompileError::internal("unbound exception handler target"));
}

}  // namespace
}  // namespace tulo::assembler::passes
