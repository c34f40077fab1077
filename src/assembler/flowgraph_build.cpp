// From an instruction sequence to the flow graph, block by block as CPython's graph builder
// cuts them.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "assembler/flowgraph.h"
#include "common/str_cat.h"

namespace tulo::assembler::cfg {

namespace {

// The first position from `from` on that the cut table marks (there is one by the table's end
// cut, with seven zero entries after it), read eight entries at a time: runs are several
// instructions long.
inline int32_t next_cut(const uint8_t* cuts, int32_t from) {
  if constexpr (std::endian::native == std::endian::little) {
    for (;;) {
      uint64_t word;
      std::memcpy(&word, cuts + from, sizeof word);
      if (word != 0) return from + std::countr_zero(word) / 8;
      from += 8;
    }
  } else {
    while (cuts[from] == 0) ++from;
    return from;
  }
}

// Per kind, in one word: the builder's note bit (detail::kKindNotes) and, shifted up, the
// kind's class bits (per target where the classes differ), read with one load per instruction.
constexpr int kClassShift = 24;
constexpr uint32_t kAnyClass = 0xffu << kClassShift;

struct BuildKindTable {
  uint32_t bits[256] = {};
};

constexpr BuildKindTable make_build_kinds(const detail::OpcodeClassTable& classes) {
  BuildKindTable table;
  for (int raw = 0; raw < 256; ++raw) {
    table.bits[raw] = detail::kKindNotes.bits[raw] | (uint32_t{classes.bits[raw]} << kClassShift);
  }
  return table;
}

constexpr BuildKindTable kBuildKinds[2] = {make_build_kinds(detail::kOpcodeClasses[0]),
                                           make_build_kinds(detail::kOpcodeClasses[1])};

constexpr bool notes_below_classes() {
  for (uint32_t bits : detail::kKindNotes.bits) {
    if ((bits & kAnyClass) != 0) return false;
  }
  return true;
}
static_assert(notes_below_classes(), "the note bits fit below the class bits");

// The table of the target (the class tables' choice, see detail::opcode_classes).
inline const uint32_t* build_kinds(PythonVersion target) {
  return kBuildKinds[at_least(target, PythonVersion::Py314) ? 1 : 0].bits;
}

// The graph of `storage`, the instructions of a sequence whose labels are bound at `labels`;
// the blocks view the instructions where they lie, which the graph keeps.
compiler::CompileResult<FlowGraph> build(InstructionList&& storage, const LabelPositions& labels,
                                         PythonVersion target) {
  const InstructionList& instructions = storage;
  const auto n = static_cast<int32_t>(instructions.size());
  // The label each position starts a block with (-1: none). This and the tables below are
  // per-thread buffers, kept from unit to unit.
  thread_local std::vector<int32_t> position_label;
  thread_local std::vector<BlockId> block_at;
  // The jumps and handler set-ups of the graph: (block, index), in layout order.
  thread_local std::vector<std::pair<BlockId, int32_t>> jumps;
  // Where a run of instructions into one block must stop: before a label or a placeholder,
  // after a terminator, and at the end (cut_before[n]). The positions of the jumps and
  // handler set-ups, ascending.
  thread_local std::vector<uint8_t> cut_before;
  thread_local std::vector<int32_t> targeted;
  position_label.assign(static_cast<size_t>(n), kNoLabel);
  // Zero past the end cut as well: the run scan below reads eight entries at a time.
  cut_before.assign(static_cast<size_t>(n) + 8, 0);
  cut_before[static_cast<size_t>(n)] = 1;
  targeted.clear();
  auto target_position = [&](const Instruction& instr) -> int32_t {
    if (instr.oparg < 0 || static_cast<size_t>(instr.oparg) >= labels.size()) return -1;
    return labels[static_cast<size_t>(instr.oparg)];
  };
  // Blocks end after a terminator and before a label: counted for the arena's room.
  const uint32_t* kinds = build_kinds(target);
  constexpr uint8_t kTerminator = detail::kClassJump | detail::kClassScopeExit;
  constexpr uint8_t kTargeted = detail::kClassJump | detail::kClassBlockPush;
  // 3.14's annotation placeholders are dropped, with any label they carry: their positions
  // are marked in the label table so that a run stops before them.
  constexpr int32_t kPlaceholder = -2;
  thread_local std::vector<int32_t> placeholders;
  placeholders.clear();
  size_t runs = 1;
  uint32_t notes = 0;
  // Held in locals: the byte stores into the cut table could otherwise alias them.
  const Instruction* const first = instructions.data();
  uint8_t* const cuts_out = cut_before.data();
  const Instruction* const last = first + n;
  for (const Instruction* at = first; at != last; ++at) {
    const Instruction& instr = *at;
    const uint32_t kind_bits = kinds[target::raw(instr.opcode)];
    notes |= kind_bits;
    // Most instructions belong to no class: one test passes them.
    if ((kind_bits & kAnyClass) == 0) continue;
    const auto position = static_cast<int32_t>(at - first);
    const auto kind = static_cast<uint8_t>(kind_bits >> kClassShift);
    if ((kind & kTerminator) != 0) {
      ++runs;
      cuts_out[position + 1] = 1;
    }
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
    if (target != PythonVersion::Py312) {
      position_label[static_cast<size_t>(target_at)] = target_at;
      cuts_out[target_at] = 1;
    }
    targeted.push_back(position);
    ++runs;
  }
  if (target == PythonVersion::Py312) {
    // 3.12 keeps every label its code generator placed; of several labels at one position
    // the last one numbered stands for all.
    const LabelPositions& positions = labels;
    for (size_t label = 0; label < positions.size(); ++label) {
      int32_t position = positions[label];
      if (position >= 0 && position < n) {
        position_label[static_cast<size_t>(position)] = static_cast<int32_t>(label);
        cut_before[static_cast<size_t>(position)] = 1;
      }
    }
    runs += positions.size();
  }
  for (int32_t position : placeholders) {
    position_label[static_cast<size_t>(position)] = kPlaceholder;
    cut_before[static_cast<size_t>(position)] = 1;
  }

  FlowGraph graph(target);
  graph.set_built_notes(notes & ~kAnyClass);
  graph.fresh_from_builder = true;
  graph.reserve_blocks(runs + 2);
  // Read at jump targets only, which are labelled positions (set in the walk below) or
  // placeholders (set to none there): no fill.
  if (block_at.size() < static_cast<size_t>(n)) block_at.resize(static_cast<size_t>(n));
  jumps.clear();
  // CPython's graph builder, per instruction: a label starts a new block unless the current
  // one is still empty and unlabelled (it then takes the label); a terminator ends its block.
  Instr* const adopted = graph.adopt_instructions(std::move(storage));
  BlockId current = graph.new_block();
  graph.entry = current;
  int32_t i = 0;
  size_t next_targeted = 0;  // in `targeted`
  while (i < n) {
    const int32_t label = position_label[static_cast<size_t>(i)];
    if (label == kPlaceholder) {
      block_at[static_cast<size_t>(i)] = kNoBlock;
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
    // placeholder, or a terminator (included). Its jumps and handler set-ups are noted.
    const uint8_t* cuts = cut_before.data();
    const int32_t end = next_cut(cuts, i + 1);
    for (; next_targeted < targeted.size() && targeted[next_targeted] < end; ++next_targeted) {
      jumps.emplace_back(current, base + (targeted[next_targeted] - i));
    }
    // The run (instructions without a target or handler yet) follows the block's instructions
    // (the builder's blocks hold no slots past them).
    const int32_t count = end - i;
    block.slots.append_run(adopted + i, static_cast<uint32_t>(count));
    block.used = base + count;
    i = end;
  }

  // Jump operands become blocks.
  for (const auto& [b, index] : jumps) {
    Instr& instr = graph[b][index];
    int32_t position = labels[static_cast<size_t>(instr.oparg)];
    BlockId target_block = block_at[static_cast<size_t>(position)];
    if (target_block == kNoBlock) {
      return Err(compiler::CompileError::internal(
          str_cat("jump ", target::opcode_name(instr.opcode), " to a dropped instruction")));
    }
    instr.target = target_block;
    instr.oparg = graph[target_block].label;
    graph[b].note_setup(instr.opcode);
  }
  return graph;
}

}  // namespace

compiler::CompileResult<FlowGraph> build_flow_graph(InstructionSequence&& sequence, PythonVersion target) {
  return build(std::move(sequence.instructions()), sequence.label_positions(), target);
}

compiler::CompileResult<FlowGraph> build_flow_graph(const InstructionSequence& sequence, PythonVersion target) {
  InstructionList copy = sequence.instructions();
  return build(std::move(copy), sequence.label_positions(), target);
}

}  // namespace tulo::assembler::cfg
