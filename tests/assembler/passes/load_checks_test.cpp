// LOAD_FAST_CHECK where a local may be unbound: the walk over the blocks must carry what a
// later block unbinds back over a loop's back edge, through blocks it already scanned, and
// leave a local bound once a load or store of it went by.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assembler/flowgraph.h"
#include "assembler/passes/cfg_passes.h"
#include "common/python_version.h"

namespace tulo::assembler::passes {
namespace {

// One line of a case: an instruction (a jump's operand is a label number), or a label bound to
// the next instruction (opcode CACHE, operand the label).
struct Line {
  Opcode opcode;
  int32_t oparg = 0;
};

constexpr Opcode kLabel = Opcode::CACHE;

// The opcodes after the pass, in layout order.
std::vector<Opcode> checked(const std::vector<Line>& lines, uint32_t argcount, PythonVersion target) {
  InstructionSequence sequence;
  std::vector<LabelId> labels;
  for (const Line& line : lines) {
    const bool jumps = line.opcode == kLabel || takes_label(line.opcode, target);
    while (jumps && labels.size() <= static_cast<size_t>(line.oparg)) labels.push_back(sequence.new_label());
  }
  const Location loc{1, 1, 0, 1};
  for (const Line& line : lines) {
    if (line.opcode == kLabel) {
      sequence.use_label(labels[static_cast<size_t>(line.oparg)]);
    } else if (takes_label(line.opcode, target)) {
      sequence.add_jump(line.opcode, labels[static_cast<size_t>(line.oparg)], loc);
    } else {
      sequence.add(line.opcode, line.oparg, loc);
    }
  }
  UnitMetadata metadata;
  metadata.varnames = {"a", "b"};
  metadata.argcount = argcount;
  auto graph = cfg::build_flow_graph(sequence, target);
  EXPECT_TRUE(graph);
  CodeUnit unit(std::move(graph).value(), metadata, target);
  EXPECT_TRUE(add_checks_for_loads_of_uninitialized_variables(unit));
  std::vector<Opcode> out;
  for (BlockId b = unit.graph.entry; b != kNoBlock; b = unit.graph[b].next) {
    for (const cfg::Instr& instr : unit.graph[b]) out.push_back(instr.opcode);
  }
  return out;
}

TEST(LoadChecks, UnboundLocalsAcrossBlocksAndBackEdges) {
  using O = Opcode;
  const struct {
    const char* name;
    uint32_t argcount;
    std::vector<Line> lines;
    std::vector<Opcode> expected;
  } cases[] = {
      {"a parameter starts bound, another local does not",
       1,
       {{O::LOAD_FAST, 0}, {O::POP_TOP}, {O::LOAD_FAST, 1}, {O::LOAD_FAST, 1}, {O::RETURN_VALUE}},
       {O::LOAD_FAST, O::POP_TOP, O::LOAD_FAST_CHECK, O::LOAD_FAST, O::RETURN_VALUE}},
      {"stored before the loop, deleted at its end: checked on the way round and after it",
       0,
       {{O::STORE_FAST, 0},
        {O::STORE_FAST, 1},
        {kLabel, 0},
        {O::LOAD_FAST, 1},
        {O::POP_JUMP_IF_FALSE, 1},
        {O::LOAD_FAST, 0},
        {O::POP_TOP},
        {O::LOAD_FAST, 1},
        {O::DELETE_FAST, 1},
        {O::DELETE_FAST, 0},
        {O::JUMP, 0},
        {kLabel, 1},
        {O::LOAD_FAST, 0},
        {O::RETURN_VALUE}},
       {O::STORE_FAST, O::STORE_FAST, O::LOAD_FAST_CHECK, O::POP_JUMP_IF_FALSE, O::LOAD_FAST_CHECK, O::POP_TOP,
        O::LOAD_FAST, O::DELETE_FAST, O::DELETE_FAST, O::JUMP, O::LOAD_FAST_CHECK, O::RETURN_VALUE}},
      {"stored in the loop before any load: never checked",
       0,
       {{kLabel, 0},
        {O::STORE_FAST, 0},
        {O::LOAD_FAST, 0},
        {O::POP_JUMP_IF_FALSE, 1},
        {O::JUMP, 0},
        {kLabel, 1},
        {O::LOAD_FAST, 0},
        {O::RETURN_VALUE}},
       {O::STORE_FAST, O::LOAD_FAST, O::POP_JUMP_IF_FALSE, O::JUMP, O::LOAD_FAST, O::RETURN_VALUE}},
  };
  for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py314}) {
    for (const auto& c : cases) {
      EXPECT_EQ(checked(c.lines, c.argcount, target), c.expected) << c.name << " on " << version_text(target);
    }
  }
}

}  // namespace
}  // namespace tulo::assembler::passes
