// From an instruction sequence to the flow graph, block by block as CPython's graph builder
// cuts them.
#include <utility>
#include <vector>

#include "assembler/flowgraph.h"
#include "common/str_cat.h"

namespace tulo::assembler::cfg {

compiler::CompileResult<FlowGraph> build_flow_graph(const InstructionSequence& sequence, PythonVersion target) {
  const auto& instructions = sequence.instructions();
  const auto n = static_cast<int32_t>(instructions.size());
  // The label each position starts a block with (-1: none). This and the tables below are
  // per-thread buffers, kept from unit to unit.
  thread_local std::vector<int32_t> position_label;
  thread_local std::vector<BlockId> block_at;
  // The jumps and handler set-ups of the graph: (block, index), in layout order.
  thread_local std::vector<std::pair<BlockId, int32_t>> jumps;
  position_label.assign(static_cast<size_t>(n), kNoLabel);
  auto target_position = [&](const Instruction& instr) -> int32_t {
    if (instr.oparg < 0 || static_cast<size_t>(instr.oparg) >= sequence.label_count()) return -1;
    return sequence.label_positions()[static_cast<size_t>(instr.oparg)];
  };
  // Blocks end after a terminator and before a label: counted for the arena's room.
  const uint8_t* classes = detail::opcode_classes(target);
  constexpr uint8_t kTerminator = detail::kClassJump | detail::kClassScopeExit;
  constexpr uint8_t kTargeted = detail::kClassJump | detail::kClassBlockPush;
  // 3.14's annotation placeholders are dropped, with any label they carry: their positions
  // are marked in the label table so that a run stops before them.
  constexpr int32_t kPlaceholder = -2;
  thread_local std::vector<int32_t> placeholders;
  placeholders.clear();
  size_t runs = 1;
  uint32_t notes = 0;
  for (int32_t position = 0; position < n; ++position) {
    const Instruction& instr = instructions[static_cast<size_t>(position)];
    notes |= detail::kKindNotes.bits[target::raw(instr.opcode)];
    const uint8_t kind = classes[target::raw(instr.opcode)];
    if ((kind & kTerminator) != 0) ++runs;
    if ((kind & (kTargeted | detail::kClassPlaceholder)) == 0) continue;
    if ((kind & detail::kClassPlaceholder) != 0) {
      placeholders.push_back(position);
      continue;
    }
    int32_t target_at = target_position(instr);
    if (target_at < 0 || target_at >= n) {
      return Err(compiler::CompileError::internal(
          str_cat("jump ", target::opcode_name(instr.opcode), " to label ", instr.oparg, " outside the unit")));
    }
    if (target != PythonVersion::Py312) position_label[static_cast<size_t>(target_at)] = target_at;
    ++runs;
  }
  if (target == PythonVersion::Py312) {
    // 3.12 keeps every label its code generator placed; of several labels at one position
    // the last one numbered stands for all.
    const auto& positions = sequence.label_positions();
    for (size_t label = 0; label < positions.size(); ++label) {
      int32_t position = positions[label];
      if (position >= 0 && position < n) position_label[static_cast<size_t>(position)] = static_cast<int32_t>(label);
    }
    runs += positions.size();
  }
  for (int32_t position : placeholders) position_label[static_cast<size_t>(position)] = kPlaceholder;

  FlowGraph graph(target);
  graph.set_built_notes(notes);
  graph.fresh_from_builder = true;
  graph.reserve_blocks(runs + 2);
  block_at.assign(static_cast<size_t>(n), kNoBlock);
  jumps.clear();
  // CPython's graph builder, per instruction: a label starts a new block unless the current
  // one is still empty and unlabelled (it then takes the label); a terminator ends its block.
  BlockId current = graph.new_block();
  graph.entry = current;
  int32_t i = 0;
  while (i < n) {
    const int32_t label = position_label[static_cast<size_t>(i)];
    if (label == kPlaceholder) {
      ++i;
      continue;
    }
    {
      BasicBlock& block = graph[current];
      const Instr* last = block.last();
      bool start_new = last != nullptr && is_terminator(last->opcode, target);
      if (label != kNoLabel && !start_new) {
        if (last != nullptr || block.label != kNoLabel) {
          start_new = true;
        } else {
          block.label = label;
        }
      }
      if (start_new) {
        BlockId fresh = graph.new_block();
        graph[fresh].label = label;
        graph[current].next = fresh;
        current = fresh;
      }
    }
    if (label != kNoLabel) block_at[static_cast<size_t>(i)] = current;
    BasicBlock& block = graph[current];
    const int32_t base = block.used;
    // The run that goes into this block without another decision: up to the next label or
    // placeholder, or a terminator (included). Its jumps and handler set-ups are noted on the
    // way.
    const int32_t* labels = position_label.data();
    int32_t end = i;
    for (;;) {
      const uint8_t kind = classes[target::raw(instructions[static_cast<size_t>(end)].opcode)];
      if ((kind & kTargeted) != 0) jumps.emplace_back(current, base + (end - i));
      ++end;
      if ((kind & kTerminator) != 0 || end == n || labels[end] != kNoLabel) break;
    }
    // A block's instructions are reserved at once (a block only shrinks or gains a few later),
    // with room for one more. The run goes into fresh slots (no handler yet).
    const int32_t count = end - i;
    if (block.slots.capacity() == 0) block.slots.reserve(static_cast<size_t>(count) + 1);
    block.slots.resize(static_cast<size_t>(base + count));
    block.used = base + count;
    Instr* out = block.slots.data() + base;
    const Instruction* in = instructions.data() + i;
    for (int32_t k = 0; k < count; ++k) {
      out[k].opcode = in[k].opcode;
      out[k].oparg = in[k].oparg;
      out[k].location = in[k].location;
    }
    i = end;
  }

  // Jump operands become blocks.
  for (const auto& [b, index] : jumps) {
    Instr& instr = graph[b][index];
    int32_t position = sequence.label_positions()[static_cast<size_t>(instr.oparg)];
    BlockId target_block = block_at[static_cast<size_t>(position)];
    if (target_block == kNoBlock) {
      return Err(compiler::CompileError::internal(
          str_cat("jump ", target::opcode_name(instr.opcode), " to a dropped instruction")));
    }
    instr.target = target_block;
    instr.oparg = graph[target_block].label;
  }
  return graph;
}

}  // namespace tulo::assembler::cfg
