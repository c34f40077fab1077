#include "assembler/assemble.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "../../tools/assemble_check/unit_record.h"
#include "assembler/backend.h"
#include "common/str_cat.h"
#include "support/fixture_file.h"
#include "target/opcodes.h"

namespace tulo::assembler {
namespace {

using assemble::kNextLocation;

constexpr PythonVersion kTargets[] = {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314,
                                      PythonVersion::Py315};

// ---------------------------------------------------------------------------------------
// CPython's own code objects (tools/assemble_check/make_fixtures.sh): compiled programs chosen
// for the layout features they show, and hand-made instruction lists CPython assembled.

TEST(AssembleUnit, ReproducesCPythonCodeObjects) {
  for (PythonVersion target : kTargets) {
    const std::string path = tulo::testing::data_path(str_cat("assemble/cpython-3", minor_of(target), ".txt")).string();
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    assemble_check::UnitRecord record;
    std::string error;
    int count = 0;
    while (assemble_check::read_unit_record(in, record, error)) {
      ++count;
      auto code = assemble_code_unit(record.unit, record.metadata, target, record.file_name);
      ASSERT_TRUE(code) << path << " " << record.metadata.qualname << ": " << code.error().message();
      std::string fields;
      for (const std::string& field : assemble_check::differing_fields(record, code.value())) fields += " " + field;
      EXPECT_EQ(fields, "") << path << ": " << record.file_name << " " << record.metadata.qualname;
    }
    EXPECT_EQ(error, "") << path;
    EXPECT_GT(count, 20) << path;
  }
}

// ---------------------------------------------------------------------------------------
// Hand-made lists.

FinalInstruction op(Opcode opcode, int32_t oparg = 0, Location location = {1, 1, 0, 1}) {
  return FinalInstruction{opcode, oparg, location, {}};
}

OptimizedUnit unit_of(std::vector<FinalInstruction> instructions, std::vector<int32_t> labels = {}) {
  OptimizedUnit unit;
  unit.instructions = std::move(instructions);
  unit.label_positions = std::move(labels);
  unit.stackdepth = 1;
  return unit;
}

UnitMetadata metadata() {
  UnitMetadata m;
  m.name = m.qualname = "f";
  m.firstlineno = 1;
  return m;
}

// The operand of instruction `i` as written, prefixes included.
uint32_t written_oparg(const std::string& code, const assemble::JumpLayout& layout, size_t i) {
  uint32_t value = 0;
  size_t at = 2 * size_t{layout.offsets[i]};
  size_t units = 1 + assemble::extended_arg_count(layout.opargs[i]);
  for (size_t k = 0; k < units; ++k) value = (value << 8) | static_cast<uint8_t>(code[at + 2 * k + 1]);
  return value;
}

// A backward jump 255 units long without a prefix is also consistent as 256 units with one.
// CPython's first sizing decides: 3.12 starts from the label numbers (small), later releases
// from the target's instruction index, which is past 255 here and gives the inner forward
// jump, and so the loop, a prefix in the first pass.
TEST(AssembleUnit, SizingStartDecidesBetweenTwoConsistentLayouts) {
  for (PythonVersion target : kTargets) {
    const uint32_t jump_caches = target::inline_cache_count(Opcode::JUMP_BACKWARD, target);
    std::vector<FinalInstruction> list(300, op(Opcode::NOP));
    list.push_back(op(Opcode::NOP));                   // 300: the loop head, label 0
    list.push_back(op(Opcode::JUMP_FORWARD, 1));       // 301: to label 1, the next instruction
    // Loop length without prefixes: head, JUMP_FORWARD, the padding, JUMP_BACKWARD and its caches.
    for (uint32_t k = 0; k < 255 - 3 - jump_caches; ++k) list.push_back(op(Opcode::NOP));
    list.push_back(op(Opcode::JUMP_BACKWARD, 0));
    list.push_back(op(Opcode::RETURN_VALUE));
    OptimizedUnit unit = unit_of(std::move(list), {300, 302});
    auto layout = assemble::resolve_jumps(unit, target);
    ASSERT_TRUE(layout) << layout.error().message();
    const size_t back = unit.instructions.size() - 2;
    EXPECT_EQ(layout.value().opargs[back], target == PythonVersion::Py312 ? 255u : 256u) << version_text(target);
    EXPECT_EQ(layout.value().opargs[301], 0u);
    std::string code = assemble::write_bytecode(unit, layout.value(), target);
    EXPECT_EQ(written_oparg(code, layout.value(), back), layout.value().opargs[back]);
  }
}

// 3.12 takes the first sizing from the label number CPython's jump holds (first_oparg), which
// need not be the final list's label: past 255 the loop above keeps a prefix, a negative one
// (a jump made for an unlabelled block) starts without.
TEST(AssembleUnit, FirstSizingOn312ReadsTheJumpsOwnLabelNumber) {
  const std::pair<int32_t, uint32_t> cases[] = {
      {FinalInstruction::kLabelOperand, 255}, {-1, 255}, {255, 255}, {256, 256}, {70000, 256}};
  for (const auto& [first, expected] : cases) {
    std::vector<FinalInstruction> list(300, op(Opcode::NOP));
    list.push_back(op(Opcode::NOP));  // 300: the loop head, label 0
    for (uint32_t k = 0; k < 255 - 2; ++k) list.push_back(op(Opcode::NOP));
    FinalInstruction back = op(Opcode::JUMP_BACKWARD, 0);
    back.first_oparg = first;
    list.push_back(back);
    list.push_back(op(Opcode::RETURN_VALUE));
    OptimizedUnit unit = unit_of(std::move(list), {300});
    auto layout = assemble::resolve_jumps(unit, PythonVersion::Py312);
    ASSERT_TRUE(layout) << layout.error().message();
    EXPECT_EQ(layout.value().opargs[unit.instructions.size() - 2], expected) << first;
  }
}

// One prefix per operand byte above the lowest, at every byte boundary.
TEST(AssembleUnit, ExtendedArgCountChangesAtByteBoundaries) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 0},          {1, 0},          {0xFF, 0},       {0x100, 1},
                                                 {0xFFFF, 1},     {0x10000, 2},    {0xFFFFFF, 2},   {0x1000000, 3},
                                                 {0x7FFFFFFF, 3}, {0xFFFFFFFF, 3}};
  for (const auto& [oparg, prefixes] : cases) EXPECT_EQ(assemble::extended_arg_count(oparg), prefixes) << oparg;
}

TEST(AssembleUnit, ExtendedArgPrefixesCarryTheHighBytes) {
  for (PythonVersion target : kTargets) {
    OptimizedUnit unit = unit_of({op(Opcode::LOAD_CONST, 0x1234), op(Opcode::LOAD_CONST, 0x12345),
                                  op(Opcode::LOAD_CONST, 0x1234567), op(Opcode::RETURN_VALUE)});
    auto layout = assemble::resolve_jumps(unit, target);
    ASSERT_TRUE(layout);
    std::string code = assemble::write_bytecode(unit, layout.value(), target);
    const char ext = static_cast<char>(target::opcode_byte(Opcode::EXTENDED_ARG, target));
    const char load = static_cast<char>(target::opcode_byte(Opcode::LOAD_CONST, target));
    const std::string expected = std::string{ext, 0x12, load, 0x34} + std::string{ext, 0x01, ext, 0x23, load, 0x45} +
                                 std::string{ext, 0x01, ext, 0x23, ext, 0x45, load, 0x67};
    EXPECT_EQ(code.substr(0, expected.size()), expected) << version_text(target);
    EXPECT_EQ(layout.value().offsets, (std::vector<uint32_t>{0, 2, 5, 9}));
  }
}

// Jumps that take or lose prefixes after the first sizing move every offset after them: the
// final offsets follow the final sizes, and every jump spans the distance they give. Jumps
// are (at, to) over NOPs; 3.12 starts without prefixes (small label numbers) and gains them,
// later releases start from target indices past 255 and lose them.
TEST(AssembleUnit, LaterSizingPassesMoveTheOffsetsAfterEachJump) {
  struct Case {
    const char* name;
    size_t count;
    std::vector<std::pair<size_t, size_t>> jumps;
  };
  const Case cases[] = {
      {"forward over a short and a long stretch", 600, {{5, 300}, {100, 260}, {280, 590}}},
      {"backward jumps around a forward one", 700, {{20, 10}, {300, 40}, {320, 330}, {650, 400}}},
      {"jumps onto jumps", 620, {{0, 270}, {270, 600}, {600, 1}, {610, 0}}},
  };
  for (PythonVersion target : kTargets) {
    for (const Case& c : cases) {
      std::vector<FinalInstruction> list(c.count, op(Opcode::NOP));
      std::vector<int32_t> labels;
      for (const auto& [at, to] : c.jumps) {
        list[at] = op(to > at ? Opcode::JUMP_FORWARD : Opcode::JUMP_BACKWARD, static_cast<int32_t>(labels.size()));
        labels.push_back(static_cast<int32_t>(to));
      }
      list.push_back(op(Opcode::RETURN_VALUE));
      OptimizedUnit unit = unit_of(std::move(list), labels);
      auto laid = assemble::resolve_jumps(unit, target);
      ASSERT_TRUE(laid) << c.name << ": " << laid.error().message();
      const assemble::JumpLayout& layout = laid.value();
      auto size = [&](size_t k) {
        return 1 + target::inline_cache_count(unit.instructions[k].opcode, target) +
               assemble::extended_arg_count(layout.opargs[k]);
      };
      uint32_t offset = 0;
      for (size_t k = 0; k < unit.instructions.size(); ++k) {
        ASSERT_EQ(layout.offsets[k], offset) << c.name << " " << version_text(target) << " at " << k;
        offset += size(k);
      }
      EXPECT_EQ(layout.code_units, offset) << c.name;
      for (const auto& [at, to] : c.jumps) {
        const uint32_t end = layout.offsets[at] + size(at);
        const uint32_t span = to > at ? layout.offsets[to] - end : end - layout.offsets[to];
        EXPECT_EQ(layout.opargs[at], span) << c.name << " " << version_text(target) << " jump at " << at;
      }
      std::string code = assemble::write_bytecode(unit, layout, target);
      EXPECT_EQ(code.size(), 2 * size_t{layout.code_units});
      for (const auto& [at, to] : c.jumps) EXPECT_EQ(written_oparg(code, layout, at), layout.opargs[at]) << c.name;
    }
  }
}

// 3.14+ resolves the "next location" marker in the final layout, back to front; earlier
// releases never see it and would write it as it stands.
TEST(AssembleUnit, NextLocationTakesTheFollowingInstructionsLocation) {
  const Location a{7, 7, 1, 2};
  for (PythonVersion target : kTargets) {
    FinalList list = std::vector<FinalInstruction>{op(Opcode::NOP, 0, kNextLocation), op(Opcode::POP_TOP, 0, kNextLocation),
                                          op(Opcode::NOP, 0, a), op(Opcode::RETURN_VALUE, 0, kNextLocation),
                                          op(Opcode::NOP, 0, kNextLocation)};
    assemble::resolve_next_locations(list, target);
    if (at_least(target, PythonVersion::Py314)) {
      EXPECT_EQ(list[0].location, a);
      EXPECT_EQ(list[1].location, a);
      EXPECT_EQ(list[3].location, Location::none()) << "a terminator gets no location";
      EXPECT_EQ(list[4].location, Location::none()) << "nothing follows the last instruction";
    } else {
      EXPECT_EQ(list[0].location, kNextLocation);
    }
  }
}

// The layout notes the markers in passing and the code unit resolves them only then: on 3.14+
// a marked instruction is written with the location of the one after it.
TEST(AssembleUnit, NextLocationsAreNotedAndResolvedInTheCodeUnit) {
  const Location a{2, 2, 4, 9};
  auto list = [&](Location first) {
    return unit_of({op(Opcode::NOP, 0, {1, 1, 0, 1}), op(Opcode::POP_TOP, 0, first), op(Opcode::NOP, 0, a),
                    op(Opcode::RETURN_VALUE, 0, a)});
  };
  auto noted = [&](Location first, PythonVersion target) {
    assemble::LayoutInput input;
    assemble::input_of_list(list(first), target, input);
    auto layout = assemble::resolve_jumps(input, target);
    EXPECT_TRUE(layout);
    assemble::LaidOut out;
    EXPECT_TRUE(assemble::write_code(input, layout.value(), target, 1, out));
    return out.has_next_locations;
  };
  for (PythonVersion target : {PythonVersion::Py314, PythonVersion::Py315}) {
    EXPECT_TRUE(noted(kNextLocation, target));
    EXPECT_FALSE(noted(a, target));
    auto resolved = assemble_code_unit(list(kNextLocation), metadata(), target, "f.py");
    auto expected = assemble_code_unit(list(a), metadata(), target, "f.py");
    ASSERT_TRUE(resolved && expected);
    EXPECT_EQ(resolved.value().line_table, expected.value().line_table) << version_text(target);
  }
}

// An input whose runs end with their jumps and that holds no jump or handler is sized by the
// walk that writes it; whatever that walk meets that the sizing handles (a jump inside a run,
// an operand that is not final, a unit past the limit, a location waiting for the next one)
// gives what the sizing gives, bytes or error.
TEST(AssembleUnit, UnitsSizedInTheWritingWalkMatchTheSizedOnes) {
  const Location a{2, 2, 4, 9};
  std::vector<FinalInstruction> long_operands;
  for (int32_t k = 0; k < 40; ++k) long_operands.push_back(op(Opcode::LOAD_CONST, k * 0x1357, {3 + k / 4, 3 + k / 4, 0, 5}));
  long_operands.push_back(op(Opcode::RETURN_VALUE));
  const struct {
    const char* what;
    OptimizedUnit unit;
    uint32_t max_code_units;
  } cases[] = {
      {"plain", unit_of({op(Opcode::NOP), op(Opcode::LOAD_FAST, 0), op(Opcode::LOAD_ATTR, 3), op(Opcode::RETURN_VALUE)}),
       100},
      {"prefixes and lines", unit_of(long_operands), 1000},
      {"a jump inside the run", unit_of({op(Opcode::JUMP_FORWARD, 0), op(Opcode::NOP), op(Opcode::RETURN_VALUE)}, {2}),
       100},
      {"a negative operand", unit_of({op(Opcode::LOAD_CONST, -3), op(Opcode::RETURN_VALUE)}), 100},
      {"past the limit", unit_of({op(Opcode::LOAD_FAST, 0), op(Opcode::LOAD_ATTR, 0), op(Opcode::RETURN_VALUE)}), 3},
      {"a next location", unit_of({op(Opcode::NOP, 0, kNextLocation), op(Opcode::POP_TOP, 0, kNextLocation),
                                   op(Opcode::NOP, 0, a), op(Opcode::RETURN_VALUE, 0, a)}),
       100},
  };
  for (PythonVersion target : kTargets) {
    for (const auto& c : cases) {
      auto laid_out = [&](bool jumps_end_runs) {
        assemble::LayoutInput input;
        assemble::input_of_list(c.unit, target, input);
        input.may_have_handlers = false;
        input.jumps_end_runs = jumps_end_runs;
        assemble::LaidOut out;
        auto done = assemble::lay_out(input, target, 1, c.max_code_units, out);
        return done ? out.code + "|" + out.line_table + "|" + out.exception_table : "error: " + done.error().message();
      };
      EXPECT_EQ(laid_out(true), laid_out(false)) << c.what << " " << version_text(target);
    }
  }
}

// A short unit from the flow graph is sized by the walk that writes it even with jumps and
// handlers: its jumps are written with their first operands and resolved after the walk, which
// gives up where the first sizing is not the last. Whatever it meets gives what the sizing
// gives, bytes or error: jumps both ways, a forward and a backward jump past 255 code units in
// a short unit (LOAD_ATTR has several caches), a jump the wrong way (whose wrapped distance
// takes as many prefixes as its first operand on 3.12), a first operand with a prefix, handler
// runs (one of them at a depth no handler starts at), END_ASYNC_FOR (3.14+).
TEST(AssembleUnit, ShortGraphUnitsSizedInPassingMatchTheSizedOnes) {
  auto with = [](FinalInstruction instruction, HandlerInfo handler) {
    instruction.handler = handler;
    return instruction;
  };
  auto first = [](FinalInstruction instruction, int32_t first_oparg) {
    instruction.first_oparg = first_oparg;
    return instruction;
  };
  auto attributes = [](size_t count) { return std::vector<FinalInstruction>(count, op(Opcode::LOAD_ATTR, 1)); };
  auto concat = [](std::initializer_list<std::vector<FinalInstruction>> parts) {
    std::vector<FinalInstruction> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const struct {
    const char* what;
    OptimizedUnit unit;
  } cases[] = {
      {"jumps both ways", unit_of({op(Opcode::NOP), op(Opcode::POP_JUMP_IF_FALSE, 1), op(Opcode::NOP, 0, {2, 2, 0, 3}),
                                   op(Opcode::JUMP_BACKWARD, 0), op(Opcode::RETURN_VALUE)},
                                  {1, 4})},
      {"a long forward jump", unit_of(concat({{op(Opcode::JUMP_FORWARD, 0)}, attributes(40), {op(Opcode::RETURN_VALUE)}}),
                                      {41})},
      {"a long backward jump", unit_of(concat({{op(Opcode::NOP)}, attributes(40), {op(Opcode::JUMP_BACKWARD, 0)},
                                               {op(Opcode::RETURN_VALUE)}}),
                                       {1})},
      {"a jump the wrong way", unit_of({op(Opcode::NOP), first(op(Opcode::JUMP_FORWARD, 0), 0x1000000),
                                        op(Opcode::RETURN_VALUE)},
                                       {0})},
      {"a first operand with a prefix",
       unit_of({first(op(Opcode::JUMP_FORWARD, 0), 300), op(Opcode::NOP), op(Opcode::RETURN_VALUE)}, {2})},
      {"handlers", unit_of({with(op(Opcode::NOP), {0, 1, false}), with(op(Opcode::POP_JUMP_IF_TRUE, 2), {0, 1, false}),
                            op(Opcode::NOP), with(op(Opcode::NOP), {1, 3, true}), op(Opcode::POP_TOP),
                            op(Opcode::RERAISE), op(Opcode::POP_TOP), op(Opcode::RETURN_VALUE)},
                           {4, 6, 7})},
      {"a handler at no depth", unit_of({with(op(Opcode::NOP), {0, 0, false}), op(Opcode::RETURN_VALUE),
                                         op(Opcode::RERAISE)},
                                        {2})},
      {"END_ASYNC_FOR", unit_of({op(Opcode::NOP), op(Opcode::SEND, 1), op(Opcode::YIELD_VALUE), op(Opcode::RESUME, 3),
                                 op(Opcode::JUMP_BACKWARD_NO_INTERRUPT, 0), op(Opcode::END_ASYNC_FOR, 0),
                                 op(Opcode::RETURN_VALUE)},
                                {1, 5})},
  };
  for (PythonVersion target : kTargets) {
    for (const auto& c : cases) {
      if (!at_least(target, PythonVersion::Py314) && c.unit.instructions[5].opcode == Opcode::END_ASYNC_FOR) continue;
      auto laid_out = [&](bool as_graph) {
        assemble::LayoutInput input;
        assemble::input_of_list(c.unit, target, input);
        if (as_graph) {
          // The flow graph's blocks: every jump and handler names the start of a run.
          std::vector<uint32_t> starts = {0, static_cast<uint32_t>(input.count)};
          for (const assemble::LayoutAnchor& anchor : input.anchors) {
            if (anchor.position >= 0) starts.push_back(static_cast<uint32_t>(anchor.position));
          }
          std::sort(starts.begin(), starts.end());
          starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
          input.runs.clear();
          for (size_t k = 0; k + 1 < starts.size(); ++k) {
            input.runs.push_back({input.own.data() + starts[k], starts[k + 1] - starts[k]});
          }
          input.directs_jumps = true;
        }
        assemble::LaidOut out;
        auto done = assemble::lay_out(input, target, 1, 100000, out);
        return done ? out.code + "|" + out.line_table + "|" + out.exception_table : "error: " + done.error().message();
      };
      EXPECT_EQ(laid_out(true), laid_out(false)) << c.what << " " << version_text(target);
    }
  }
}

// A unit that leaves its unused constants to the layout comes out as the unit with them
// dropped by hand: the first constant stays, the others keep their order, the loads name their
// new places (a load that loses its prefixes moves whatever follows it), with or without jumps
// (the walk that sizes in passing, the sizing) and next-instruction locations.
TEST(AssembleUnit, LayoutDropsUnusedConstantsAsTheFlowGraphWould) {
  const Location a{2, 2, 4, 9};
  const struct {
    const char* what;
    int32_t consts;                 // constants 0 .. consts-1 (the integers 1000 + k)
    std::vector<int32_t> loads;     // LOAD_CONST operands, in order
    std::vector<int32_t> kept;      // the constants expected to stay
    bool jump;                      // a forward jump over the loads
    bool next_location;             // the first load's location waits for the next one's
  } cases[] = {
      {"all used", 4, {1, 2, 3}, {0, 1, 2, 3}, false, false},
      {"the last ones unused", 5, {1, 2}, {0, 1, 2}, false, false},
      {"some between unused", 6, {4, 1, 4}, {0, 1, 4}, false, false},
      {"the first one unused", 3, {2}, {0, 2}, false, false},
      {"some between unused, a jump", 6, {4, 1}, {0, 1, 4}, true, false},
      {"a load losing its prefix", 300, {1, 280, 299}, {0, 1, 280, 299}, false, false},
      {"a load losing its prefix, a jump", 300, {280, 1}, {0, 1, 280}, true, false},
      {"a next location", 6, {4, 2}, {0, 2, 4}, false, true},
      {"a next location, a jump", 6, {4, 2}, {0, 2, 4}, true, true},
  };
  auto unit_with = [&](const std::vector<int32_t>& consts, const std::vector<int32_t>& loads, bool jump,
                       bool next_location) {
    std::vector<FinalInstruction> list;
    if (jump) list.push_back(op(Opcode::JUMP_FORWARD, 0));
    for (size_t k = 0; k < loads.size(); ++k) {
      list.push_back(op(Opcode::LOAD_CONST, loads[k], k == 0 && next_location ? kNextLocation : a));
      list.push_back(op(Opcode::POP_TOP, 0, {3 + static_cast<int32_t>(k), 3 + static_cast<int32_t>(k), 0, 1}));
    }
    const auto end = static_cast<int32_t>(list.size());
    list.push_back(op(Opcode::NOP));
    list.push_back(op(Opcode::RETURN_VALUE));
    OptimizedUnit unit = unit_of(std::move(list), {jump ? end : -1});
    for (int32_t value : consts) unit.consts.push_back(constant::ConstantValue::from_i64(1000 + value));
    return unit;
  };
  for (PythonVersion target : kTargets) {
    for (const auto& c : cases) {
      std::vector<int32_t> all;
      for (int32_t k = 0; k < c.consts; ++k) all.push_back(k);
      OptimizedUnit left = unit_with(all, c.loads, c.jump, c.next_location);
      std::vector<int32_t> renumbered;
      for (int32_t load : c.loads) {
        renumbered.push_back(static_cast<int32_t>(std::find(c.kept.begin(), c.kept.end(), load) - c.kept.begin()));
      }
      OptimizedUnit dropped = unit_with(c.kept, renumbered, c.jump, c.next_location);
      // Both walks: the one that sizes in passing takes inputs whose runs end with their jumps.
      for (bool jumps_end_runs : {true, false}) {
        auto laid_out = [&](OptimizedUnit unit, bool drop) {
          assemble::LayoutInput input;
          assemble::input_of_list(unit, target, input);
          input.may_have_handlers = false;
          input.jumps_end_runs = jumps_end_runs;
          assemble::LaidOut out;
          auto done = assemble::lay_out(input, target, 1, 100000, out, drop ? &unit.consts : nullptr);
          EXPECT_TRUE(done);
          return std::pair{out.code + "|" + out.line_table, std::move(unit.consts)};
        };
        auto [got, got_consts] = laid_out(left, true);
        auto [expected, expected_consts] = laid_out(dropped, false);
        const std::string where = str_cat(c.what, " ", version_text(target), jumps_end_runs ? " in passing" : "");
        EXPECT_EQ(got, expected) << where;
        ASSERT_EQ(got_consts.size(), c.kept.size()) << where;
        for (size_t k = 0; k < c.kept.size(); ++k) {
          EXPECT_TRUE(constant::ConstantValue::equal(constant::EqualityMode::Key, got_consts[k], expected_consts[k]))
              << where << " constant " << k;
        }
      }
    }
  }
}

// Runs split wherever the four location numbers differ, even where the entries read back alike.
TEST(AssembleUnit, LocationRunsCompareAllFourNumbers) {
  OptimizedUnit unit = unit_of({op(Opcode::NOP, 0, {5, -1, -1, -1}), op(Opcode::NOP, 0, {5, 5, -1, -1}),
                                op(Opcode::NOP, 0, {5, 5, -1, -1}), op(Opcode::NOP, 0, Location::none()),
                                op(Opcode::NOP, 0, {-1, -1, 3, 4})});
  auto layout = assemble::resolve_jumps(unit, PythonVersion::Py314);
  ASSERT_TRUE(layout);
  EXPECT_EQ(assemble::build_location_table(unit, layout.value(), 4), std::string("\xe8\x02\xe9\x00\xf8\xf8", 6));
}

TEST(AssembleUnit, ExceptionEntriesFollowHandlerPositions) {
  // Labels 0 and 1 are both bound to instruction 4: one handler for CPython. Instruction 2 is
  // not covered; label 2 (instruction 5) preserves lasti.
  auto with = [](Opcode opcode, HandlerInfo handler) {
    FinalInstruction instruction = op(opcode);
    instruction.handler = handler;
    return instruction;
  };
  OptimizedUnit unit = unit_of({with(Opcode::NOP, {0, 1, false}), with(Opcode::NOP, {1, 1, false}),
                                op(Opcode::NOP), with(Opcode::NOP, {2, 4, true}), op(Opcode::POP_TOP),
                                op(Opcode::RERAISE)},
                               {4, 4, 5});
  auto layout = assemble::resolve_jumps(unit, PythonVersion::Py313);
  ASSERT_TRUE(layout);
  auto table = assemble::build_exception_table(unit, layout.value());
  ASSERT_TRUE(table);
  // (start 0, length 2, target 4, depth 0), (start 3, length 1, target 5, depth 2 with lasti).
  EXPECT_EQ(table.value(), std::string("\x80\x02\x04\x00\x83\x01\x05\x05", 8));
}

TEST(AssembleUnit, MalformedListsAreInternalErrors) {
  struct Case {
    const char* what;
    PythonVersion target;
    OptimizedUnit unit;
    const char* message;
  };
  auto handled = [](int32_t label, int32_t depth) {
    FinalInstruction instruction = op(Opcode::NOP);
    instruction.handler = {label, depth, false};
    return instruction;
  };
  const Case cases[] = {
      {"unknown label", PythonVersion::Py314, unit_of({op(Opcode::JUMP_FORWARD, 3), op(Opcode::NOP)}, {1}),
       "unknown label 3"},
      {"unbound label", PythonVersion::Py314, unit_of({op(Opcode::JUMP_FORWARD, 0), op(Opcode::NOP)}, {-1}),
       "bound at -1"},
      {"label after the end", PythonVersion::Py314, unit_of({op(Opcode::JUMP_FORWARD, 0)}, {1}), "bound at 1"},
      {"backward opcode jumping forwards", PythonVersion::Py313,
       unit_of({op(Opcode::JUMP_BACKWARD, 0), op(Opcode::NOP)}, {1}), "jumps forwards"},
      {"forward opcode jumping backwards", PythonVersion::Py312,
       unit_of({op(Opcode::NOP), op(Opcode::JUMP_FORWARD, 0)}, {0}), "jumps backwards"},
      {"negative operand before a bad jump", PythonVersion::Py313,
       unit_of({op(Opcode::NOP), op(Opcode::LOAD_CONST, -1), op(Opcode::JUMP_FORWARD, 3)}, {0}),
       "instruction 1 has operand -1"},
      {"negative operand at the end", PythonVersion::Py312, unit_of({op(Opcode::NOP), op(Opcode::POP_TOP, -2)}),
       "instruction 1 has operand -2"},
      {"pseudo-instruction", PythonVersion::Py314, unit_of({op(Opcode::SETUP_FINALLY, 0)}), "SETUP_FINALLY"},
      {"opcode the target lacks", PythonVersion::Py314, unit_of({op(Opcode::RETURN_CONST, 0)}), "RETURN_CONST"},
      {"opcode the target lacks", PythonVersion::Py312, unit_of({op(Opcode::LOAD_SMALL_INT, 0)}), "LOAD_SMALL_INT"},
      {"handler at an unbound label", PythonVersion::Py314, unit_of({handled(0, 1)}, {-1}), "unbound label 0"},
      {"handler without its exception", PythonVersion::Py314, unit_of({handled(0, 0)}, {0}), "starts at depth 0"},
  };
  for (const Case& c : cases) {
    auto result = assemble_code_unit(c.unit, metadata(), c.target, "f.py");
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind(), compiler::CompileError::Kind::Internal) << c.what;
    EXPECT_NE(result.error().message().find(c.message), std::string::npos) << c.what << ": " << result.error().message();
  }
}

// CPython's format limits on one code object (fewer than 2^30 code units of bytecode, tables
// under 2^31 bytes) are met exactly and refused one step past, as unsupported rather than as
// internal errors. Units that large take gigabytes, so the limits are lowered here; the code
// units counted are the final ones, prefixes and inline caches included.
TEST(AssembleUnit, FormatLimitsRefuseOneStepPast) {
  const auto expect_refused = [](const auto& result, const char* what, const char* text) {
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().kind(), compiler::CompileError::Kind::Unsupported) << what;
    EXPECT_NE(result.error().message().find(text), std::string::npos) << what << ": " << result.error().message();
  };
  for (PythonVersion target : kTargets) {
    // Three instructions, each one code unit, then LOAD_ATTR with its inline caches.
    const uint32_t attr_caches = target::inline_cache_count(Opcode::LOAD_ATTR, target);
    OptimizedUnit plain = unit_of({op(Opcode::NOP), op(Opcode::LOAD_FAST, 0), op(Opcode::LOAD_ATTR, 0),
                                   op(Opcode::RETURN_VALUE)});
    const uint32_t size = 3 + 1 + attr_caches;
    EXPECT_TRUE(assemble::resolve_jumps(plain, target, size)) << version_text(target);
    expect_refused(assemble::resolve_jumps(plain, target, size - 1), "caches", "more than the");

    // A forward jump over 256 units takes a prefix, which the limit counts.
    std::vector<FinalInstruction> list = {op(Opcode::JUMP_FORWARD, 0)};
    for (int k = 0; k < 256; ++k) list.push_back(op(Opcode::NOP));
    list.push_back(op(Opcode::RETURN_VALUE));
    OptimizedUnit jump = unit_of(std::move(list), {257});
    auto laid = assemble::resolve_jumps(jump, target, 259);
    ASSERT_TRUE(laid) << laid.error().message();
    EXPECT_EQ(laid.value().code_units, 259u);
    expect_refused(assemble::resolve_jumps(jump, target, 258), "prefix", "259 code units");

    // The whole code unit: named in the message; tables meet marshal's limit.
    auto code = assemble_code_unit(plain, metadata(), target, "f.py", FormatLimits{size - 1, INT32_MAX});
    expect_refused(code, "unit", "code unit `f`: bytecode of");
    auto full = assemble_code_unit(plain, metadata(), target, "f.py");
    ASSERT_TRUE(full) << full.error().message();
    const uint64_t lines = full.value().line_table.size();
    EXPECT_TRUE(assemble_code_unit(plain, metadata(), target, "f.py", FormatLimits{size, lines}));
    expect_refused(assemble_code_unit(plain, metadata(), target, "f.py", FormatLimits{size, lines - 1}), "lines",
                   "location table of");
    FinalInstruction covered = op(Opcode::NOP);
    covered.handler = {0, 1, false};
    OptimizedUnit handled = unit_of({covered, op(Opcode::RETURN_VALUE), op(Opcode::PUSH_EXC_INFO), op(Opcode::RERAISE, 0)},
                                    {2});
    auto with_handler = assemble_code_unit(handled, metadata(), target, "f.py");
    ASSERT_TRUE(with_handler) << with_handler.error().message();
    const uint64_t entries = with_handler.value().exception_table.size();
    ASSERT_GT(entries, 0u);
    expect_refused(assemble_code_unit(handled, metadata(), target, "f.py", FormatLimits{100, entries - 1}),
                   "handlers", "exception table of");
  }
}

// The flow-graph stage counts the instructions of the final list against the same limit.
TEST(AssembleUnit, FlowGraphStageRefusesListsPastTheLimit) {
  for (PythonVersion target : kTargets) {
    auto sequence = [] {
      InstructionSequence seq;
      seq.add(Opcode::RESUME, 0, {1, 1, 0, 0});
      for (int k = 0; k < 5; ++k) seq.add(Opcode::LOAD_NAME, 0, {1, 1, 0, 1});
      seq.add(Opcode::BUILD_TUPLE, 5, {1, 1, 0, 9});
      seq.add(Opcode::RETURN_VALUE, 0, {1, 1, 0, 9});
      return seq;
    };
    UnitMetadata m = metadata();
    m.names = {"x"};
    auto fits = optimize_code_unit(sequence(), m, target, FormatLimits{8, INT32_MAX});
    ASSERT_TRUE(fits) << fits.error().message();
    EXPECT_EQ(fits.value().instructions.size(), 8u) << version_text(target);
    m = metadata();
    m.names = {"x"};
    auto refused = optimize_code_unit(sequence(), m, target, FormatLimits{7, INT32_MAX});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), compiler::CompileError::Kind::Unsupported);
    EXPECT_NE(refused.error().message().find("code unit `f` has 8 instructions"), std::string::npos)
        << refused.error().message();
  }
}

TEST(AssembleUnit, FillsTheCodeObjectAndValidatesIt) {
  UnitMetadata m = metadata();
  m.name = "g";
  m.qualname = "C.g";
  m.firstlineno = 3;
  m.argcount = 1;
  m.names = {"x"};
  OptimizedUnit unit = unit_of({op(Opcode::RESUME, 0, {3, 3, 0, 0}), op(Opcode::LOAD_FAST, 0, {4, 4, 11, 12}),
                                op(Opcode::RETURN_VALUE, 0, {4, 4, 4, 12})});
  unit.flags = 0x3;
  unit.localsplus_names = {"self"};
  unit.localsplus_kinds = std::string(1, '\x26');
  auto code = assemble_code_unit(unit, m, PythonVersion::Py313, "m.py");
  ASSERT_TRUE(code) << code.error().message();
  const code_object::CodeObject& c = code.value();
  EXPECT_EQ(c.name, "g");
  EXPECT_EQ(c.qualified_name, "C.g");
  EXPECT_EQ(c.file_name, "m.py");
  EXPECT_EQ(c.first_line, 3u);
  EXPECT_EQ(c.arg_count, 1u);
  EXPECT_EQ(c.flags, 0x3u);
  EXPECT_EQ(c.stack_size, 1u);
  EXPECT_EQ(c.names, std::vector<code_object::NameRef>{"x"});
  EXPECT_EQ(c.line_table, std::string("\x80\x00\xd8\x0b\x0c\x80\x48", 7));
  EXPECT_EQ(c.exception_table, "");

  unit.localsplus_kinds.clear();  // one name, no kind
  auto invalid = assemble_code_unit(unit, m, PythonVersion::Py313, "m.py");
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().message().find("invalid code object `C.g`"), std::string::npos);
}

}  // namespace
}  // namespace tulo::assembler
