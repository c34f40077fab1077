// From an instruction sequence to the flow graph, block by block as CPython's graph builder
// cuts them.
#include "assembler/flowgraph.h"
#include "common/str_cat.h"

namespace tulo::assembler::cfg {

namespace {

// CPython's cfg_builder: the current block, a label waiting for the next instruction.
class GraphBuilder {
 public:
  explicit GraphBuilder(FlowGraph& graph) : graph_(graph) {
    graph_.entry = graph_.new_block();
    current_ = graph_.entry;
  }

  // Binds `label` to the next instruction; returns the block that carries it.
  BlockId use_label(int32_t label) {
    pending_label_ = label;
    maybe_start_new_block();
    return current_;
  }

  // `room`: the instructions the block will hold at most, reserved when it gets its first.
  void add(const Instruction& instr, size_t room) {
    maybe_start_new_block();
    BasicBlock& block = graph_[current_];
    if (block.slots.capacity() == 0) block.slots.reserve(room);
    block.add(instr.opcode, instr.oparg, instr.location);
  }

  BlockId current() const { return current_; }

 private:
  bool current_is_terminated() {
    BasicBlock& block = graph_[current_];
    const Instr* last = block.last();
    if (last != nullptr && is_terminator(last->opcode, graph_.target())) return true;
    if (pending_label_ != kNoLabel) {
      if (last != nullptr || block.label != kNoLabel) return true;
      // An empty block takes the label itself.
      block.label = pending_label_;
      pending_label_ = kNoLabel;
    }
    return false;
  }

  void maybe_start_new_block() {
    if (!current_is_terminated()) return;
    BlockId block = graph_.new_block();
    graph_[block].label = pending_label_;
    pending_label_ = kNoLabel;
    graph_[current_].next = block;
    current_ = block;
  }

  FlowGraph& graph_;
  BlockId current_ = kNoBlock;
  int32_t pending_label_ = kNoLabel;
};

}  // namespace

compiler::CompileResult<FlowGraph> build_flow_graph(const InstructionSequence& sequence, PythonVersion target) {
  const auto& instructions = sequence.instructions();
  const auto n = static_cast<int32_t>(instructions.size());
  // The label each position starts a block with (-1: none).
  std::vector<int32_t> position_label(static_cast<size_t>(n), kNoLabel);
  auto target_position = [&](const Instruction& instr) -> int32_t {
    if (instr.oparg < 0 || static_cast<size_t>(instr.oparg) >= sequence.label_count()) return -1;
    return sequence.label_positions()[static_cast<size_t>(instr.oparg)];
  };
  for (const Instruction& instr : instructions) {
    if (!has_target(instr.opcode, target)) continue;
    int32_t position = target_position(instr);
    if (position < 0 || position >= n) {
      return Err(compiler::CompileError::internal(
          str_cat("jump ", target::opcode_name(instr.opcode), " to label ", instr.oparg, " outside the unit")));
    }
    if (target != PythonVersion::Py312) position_label[static_cast<size_t>(position)] = position;
  }
  if (target == PythonVersion::Py312) {
    // 3.12 keeps every label its code generator placed; of several labels at one position
    // the last one numbered stands for all.
    const auto& positions = sequence.label_positions();
    for (size_t label = 0; label < positions.size(); ++label) {
      int32_t position = positions[label];
      if (position >= 0 && position < n) position_label[static_cast<size_t>(position)] = static_cast<int32_t>(label);
    }
  }

  // Where each block ends at the latest: at the next label or after a terminator. A block's
  // instructions are reserved at once (a block only shrinks or gains a few later).
  std::vector<int32_t> run_end(static_cast<size_t>(n) + 1, n);
  size_t runs = 1;
  for (int32_t i = n - 1; i >= 0; --i) {
    const bool ends_here = is_terminator(instructions[static_cast<size_t>(i)].opcode, target);
    const bool label_next = i + 1 < n && position_label[static_cast<size_t>(i) + 1] != kNoLabel;
    run_end[static_cast<size_t>(i)] = ends_here || label_next ? i + 1 : run_end[static_cast<size_t>(i) + 1];
    if (ends_here || label_next) ++runs;
  }

  FlowGraph graph(target);
  graph.reserve_blocks(runs + 2);
  GraphBuilder builder(graph);
  std::vector<BlockId> block_at(static_cast<size_t>(n), kNoBlock);
  bool drops_placeholders = at_least(target, PythonVersion::Py314);
  for (int32_t i = 0; i < n; ++i) {
    const Instruction& instr = instructions[static_cast<size_t>(i)];
    if (drops_placeholders && instr.opcode == Opcode::ANNOTATIONS_PLACEHOLDER) continue;
    if (position_label[static_cast<size_t>(i)] != kNoLabel) {
      block_at[static_cast<size_t>(i)] = builder.use_label(position_label[static_cast<size_t>(i)]);
    }
    builder.add(instr, static_cast<size_t>(run_end[static_cast<size_t>(i)] - i) + 1);
  }

  // Jump operands become blocks.
  for (BlockId b = graph.entry; b != kNoBlock; b = graph[b].next) {
    BasicBlock& block = graph[b];
    for (int32_t i = 0; i < block.size(); ++i) {
      Instr& instr = block[i];
      if (!has_target(instr.opcode, target)) continue;
      int32_t position = sequence.label_positions()[static_cast<size_t>(instr.oparg)];
      BlockId target_block = block_at[static_cast<size_t>(position)];
      if (target_block == kNoBlock) {
        return Err(compiler::CompileError::internal(
            str_cat("jump ", target::opcode_name(instr.opcode), " to a dropped instruction")));
      }
      instr.target = target_block;
      instr.oparg = graph[target_block].label;
    }
  }
  return graph;
}

}  // namespace tulo::assembler::cfg
