// From an instruction sequence to the flow graph, block by block as CPython's graph builder
// cuts them.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "assembler/flowgraph.h"
#include "common/str_cat.h"
#include "target/changes.h"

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

constexpr BuildKindTable make_build_kinds(const target::OpcodeClassTable& classes) {
  BuildKindTable table;
  for (int raw = 0; raw < 256; ++raw) {
    table.bits[raw] = detail::kKindNotes.bits[raw] | (uint32_t{classes.bits[raw]} << kClassShift);
  }
  return table;
}

constexpr BuildKindTable kBuildKinds[2] = {make_build_kinds(target::kOpcodeClasses[0]),
                                           make_build_kinds(target::kOpcodeClasses[1])};

constexpr bool notes_below_classes() {
  for (uint32_t bits : detail::kKindNotes.bits) {
    if ((bits & kAnyClass) != 0) return false;
  }
  return true;
}
static_assert(notes_below_classes(), "the note bits fit below the class bits");

// The table of the target (the class tables' choice, see target::opcode_classes).
inline const uint32_t* build_kinds(PythonVersion target) {
  return kBuildKinds[at_least(target, PythonVersion::Py314) ? 1 : 0].bits;
}

// What the cut table holds per position (0: the run goes on): the run stops before the
// position, which starts a block with a label (from 3.13 a jump target, whose label is its
// position; 3.12 reads its labels from a table), or holds a placeholder, or follows a
// terminator.
constexpr uint8_t kCutAfterTerminator = 1;
constexpr uint8_t kCutLabel = 2;
constexpr uint8_t kCutPlaceholder = 4;

// The graph of `storage`, the instructions of a sequence whose labels are bound at `labels`;
// the blocks view the instructions where they lie, which the graph keeps.
compiler::CompileResult<void> build(FlowGraph& graph, InstructionList&& storage, const LabelPositions& labels,
                                    PythonVersion target) {
  const InstructionList& instructions = storage;
  const auto n = static_cast<int32_t>(instructions.size());
  const bool is_312 = target::sizes_first_layout_from_labels(target);
  // These tables are per-thread buffers, kept from unit to unit. 3.12: the label each
  // position starts a block with (-1: none).
  thread_local std::vector<int32_t> position_label;
  thread_local std::vector<BlockId> block_at;
  // The jumps and handler set-ups of the graph: (block, index), in layout order.
  thread_local std::vector<std::pair<BlockId, int32_t>> jumps;
  // Where a run of instructions into one block must stop (kCut* above), and the end
  // (cut_before[n]). The positions of the jumps and handler set-ups, ascending.
  thread_local std::vector<uint8_t> cut_before;
  thread_local std::vector<int32_t> targeted;
  // Zero past the end cut as well: the run scan below reads eight entries at a time.
  cut_before.assign(static_cast<size_t>(n) + 8, 0);
  cut_before[static_cast<size_t>(n)] = kCutAfterTerminator;
  // Room for a position per instruction, written through a pointer (the per-thread vector's
  // own end would be loaded and stored around every one).
  if (targeted.size() < static_cast<size_t>(n)) targeted.resize(static_cast<size_t>(n));
  int32_t* targeted_end = targeted.data();
  auto target_position = [&](const Instruction& instr) -> int32_t {
    if (instr.oparg < 0 || static_cast<size_t>(instr.oparg) >= labels.size()) return -1;
    return labels[static_cast<size_t>(instr.oparg)];
  };
  // Blocks end after a terminator and before a label: counted for the arena's room.
  const uint32_t* kinds = build_kinds(target);
  constexpr uint8_t kTerminator = target::kClassJump | target::kClassScopeExit;
  constexpr uint8_t kTargeted = target::kClassJump | target::kClassBlockPush;
  size_t runs = 1;
  uint32_t notes = 0;
  // Held in locals: the byte stores into the cut table could otherwise alias them.
  const Instruction* const first = instructions.data();
  uint8_t* const cuts_out = cut_before.data();
  // One instruction of a class: its cuts and its target. False when its label is outside.
  auto note_class = [&](const Instruction* at, uint32_t kind_bits) __attribute__((always_inline)) -> bool {
    const auto position = static_cast<int32_t>(at - first);
    const auto kind = static_cast<uint8_t>(kind_bits >> kClassShift);
    if ((kind & kTerminator) != 0) {
      ++runs;
      cuts_out[position + 1] |= kCutAfterTerminator;
    }
    if ((kind & (kTargeted | target::kClassPlaceholder)) == 0) return true;
    // 3.14's annotation placeholders are dropped, with any label they carry: a run stops
    // before them.
    if ((kind & target::kClassPlaceholder) != 0) {
      cuts_out[position] |= kCutPlaceholder;
      return true;
    }
    int32_t target_at = target_position(*at);
    if (target_at < 0 || target_at >= n) return false;
    if (!is_312) cuts_out[target_at] |= kCutLabel;
    *targeted_end++ = position;
    ++runs;
    return true;
  };
  const Instruction* outside = nullptr;
  const Instruction* at = first;
  const Instruction* const last = first + n;
  // Four instructions at a time: most groups hold none of a class, which one test passes.
  for (; last - at >= 4; at += 4) {
    const uint32_t k0 = kinds[target::raw(at[0].opcode)];
    const uint32_t k1 = kinds[target::raw(at[1].opcode)];
    const uint32_t k2 = kinds[target::raw(at[2].opcode)];
    const uint32_t k3 = kinds[target::raw(at[3].opcode)];
    const uint32_t any = k0 | k1 | k2 | k3;
    notes |= any;
    if ((any & kAnyClass) == 0) continue;
    if ((k0 & kAnyClass) != 0 && !note_class(at, k0)) outside = at;
    if ((k1 & kAnyClass) != 0 && !note_class(at + 1, k1)) outside = at + 1;
    if ((k2 & kAnyClass) != 0 && !note_class(at + 2, k2)) outside = at + 2;
    if ((k3 & kAnyClass) != 0 && !note_class(at + 3, k3)) outside = at + 3;
    if (outside != nullptr) break;
  }
  for (; outside == nullptr && at != last; ++at) {
    const uint32_t kind_bits = kinds[target::raw(at->opcode)];
    notes |= kind_bits;
    if ((kind_bits & kAnyClass) != 0 && !note_class(at, kind_bits)) outside = at;
  }
  if (outside != nullptr) {
    return Err(compiler::CompileError::internal(
        str_cat("jump ", target::opcode_name(outside->opcode), " to label ", outside->oparg, " outside the unit")));
  }
  if (is_312) {
    // 3.12 keeps every label its code generator placed; of several labels at one position
    // the last one numbered stands for all.
    position_label.assign(static_cast<size_t>(n), kNoLabel);
    const LabelPositions& positions = labels;
    for (size_t label = 0; label < positions.size(); ++label) {
      int32_t position = positions[label];
      if (position >= 0 && position < n) {
        position_label[static_cast<size_t>(position)] = static_cast<int32_t>(label);
        cut_before[static_cast<size_t>(position)] |= kCutLabel;
      }
    }
    runs += positions.size();
  }

  graph.facts.kinds = notes & ~kAnyClass;
  graph.facts.jumps_end_blocks = true;
  graph.facts.fresh_from_builder = true;
  graph.reserve_blocks(runs + 2);
  // Read at jump targets only, which are labelled positions (set in the walk below) or
  // placeholders (set to none there): no fill.
  if (block_at.size() < static_cast<size_t>(n)) block_at.resize(static_cast<size_t>(n));
  // A jump per targeted position, written through a pointer as those are.
  const auto jump_count = static_cast<size_t>(targeted_end - targeted.data());
  if (jumps.size() < jump_count) jumps.resize(jump_count);
  std::pair<BlockId, int32_t>* jump_at = jumps.data();
  // CPython's graph builder, per instruction: a label starts a new block unless the current
  // one is still empty and unlabelled (it then takes the label); a terminator ends its block.
  Instr* const adopted = graph.adopt_instructions(std::move(storage));
  BlockId current = graph.new_block();
  graph.entry = current;
  int32_t i = 0;
  // The per-thread tables through local pointers: the stores into the graph could otherwise
  // alias their own.
  const int32_t* next_targeted = targeted.data();
  BlockId* const block_of = block_at.data();
  const uint8_t* cuts = cut_before.data();
  while (i < n) {
    const uint8_t cut = cuts[i];
    if ((cut & kCutPlaceholder) != 0) {
      block_of[i] = kNoBlock;
      ++i;
      continue;
    }
    int32_t label = kNoLabel;
    if ((cut & kCutLabel) != 0) label = is_312 ? position_label[static_cast<size_t>(i)] : i;
    {
      BasicBlock& block = graph[current];
      const Instr* last_instr = block.last();
      bool start_new = last_instr != nullptr && target::is_terminator(last_instr->opcode, target);
      if (label != kNoLabel && !start_new) {
        if (last_instr != nullptr || block.label != kNoLabel) {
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
    if (label != kNoLabel) block_of[i] = current;
    BasicBlock& block = graph[current];
    const int32_t base = block.used;
    // The run that goes into this block without another decision: up to the next label or
    // placeholder, or a terminator (included). Its jumps and handler set-ups are noted.
    const int32_t end = next_cut(cuts, i + 1);
    for (; next_targeted != targeted_end && *next_targeted < end; ++next_targeted) {
      *jump_at++ = {current, base + (*next_targeted - i)};
    }
    // The run (instructions without a target or handler yet) follows the block's instructions
    // (the builder's blocks hold no slots past them).
    const int32_t count = end - i;
    block.slots.append_run(adopted + i, static_cast<uint32_t>(count));
    block.used = base + count;
    i = end;
  }

  // Jump operands become blocks; the targets of handler set-ups are marked as handlers
  // (CPython's mark_except_handlers, which then has nothing left to do).
  for (const auto& [b, index] : std::span(jumps.data(), jump_count)) {
    Instr& instr = graph[b][index];
    int32_t position = labels[static_cast<size_t>(instr.oparg)];
    BlockId target_block = block_of[position];
    if (target_block == kNoBlock) {
      return Err(compiler::CompileError::internal(
          str_cat("jump ", target::opcode_name(instr.opcode), " to a dropped instruction")));
    }
    instr.target = target_block;
    instr.oparg = graph[target_block].label;
    if (target::is_block_push(instr.opcode)) {
      graph[b].facts.holds_setup = true;
      graph[target_block].except_handler = true;
    }
  }
  graph.facts.handlers_marked = true;
  return {};
}

}  // namespace

compiler::CompileResult<void> build_flow_graph(InstructionSequence&& sequence, FlowGraph& graph) {
  TULO_CHECK(graph.entry == kNoBlock && graph.arena_size() == 0, "a graph built into a graph that has blocks");
  return build(graph, std::move(sequence.instructions()), sequence.label_positions(), graph.target());
}

compiler::CompileResult<FlowGraph> build_flow_graph(InstructionSequence&& sequence, PythonVersion target) {
  compiler::CompileResult<FlowGraph> result(std::in_place, target);
  if (auto built = build(result.value(), std::move(sequence.instructions()), sequence.label_positions(), target);
      !built) {
    result = Err(std::move(built).error());
  }
  return result;
}

compiler::CompileResult<FlowGraph> build_flow_graph(const InstructionSequence& sequence, PythonVersion target) {
  InstructionList copy = sequence.instructions();
  compiler::CompileResult<FlowGraph> result(std::in_place, target);
  if (auto built = build(result.value(), std::move(copy), sequence.label_positions(), target); !built) {
    result = Err(std::move(built).error());
  }
  return result;
}

}  // namespace tulo::assembler::cfg
