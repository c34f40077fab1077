// Blocks, the graph arena and the opcode classes the passes ask about.
#include <sstream>

#include "assembler/flowgraph.h"
#include "target/opcodes.h"

namespace tulo::assembler::cfg {

void BasicBlock::insert(int32_t position, const Instr& instr) {
  Instr copy = instr;
  if (copy.opcode == Opcode::NOP) nop_free = false;
  grow();
  for (int32_t i = used - 1; i > position; --i) (*this)[i] = (*this)[i - 1];
  (*this)[position] = copy;
}

BlockId FlowGraph::new_block() {
  blocks_.emplace_back();
  blocks_.back().add_clears_handler = target_ == PythonVersion::Py315;
  return BlockId::from_position(blocks_.size() - 1);
}

std::vector<BlockId> FlowGraph::layout() const {
  std::vector<BlockId> order;
  for (BlockId b = entry; b != kNoBlock; b = (*this)[b].next) order.push_back(b);
  return order;
}

size_t FlowGraph::reset_visited() {
  size_t count = 0;
  for (BlockId b = entry; b != kNoBlock; b = (*this)[b].next) {
    (*this)[b].visited = false;
    ++count;
  }
  return count;
}

int32_t FlowGraph::max_label() const {
  int32_t label = -1;
  for (BlockId b = entry; b != kNoBlock; b = (*this)[b].next) label = std::max(label, (*this)[b].label);
  return label;
}

BlockId FlowGraph::next_nonempty(BlockId id) const {
  while (id != kNoBlock && (*this)[id].empty()) id = (*this)[id].next;
  return id;
}

bool has_eval_break(Opcode op, PythonVersion target) {
  switch (op) {
    case Opcode::JUMP:
    case Opcode::JUMP_BACKWARD:
    case Opcode::CALL:
    case Opcode::CALL_FUNCTION_EX:
    case Opcode::RESUME: return true;
    // 3.14 dropped the flag from CALL_KW.
    case Opcode::CALL_KW: return target == PythonVersion::Py313;
    default: return false;
  }
}

namespace detail {

FixedEffect kFixedEffects[kPythonVersionCount][256];

namespace {

struct FillFixedEffects {
  FillFixedEffects() {
    for (int v = 0; v < kPythonVersionCount; ++v) {
      const target::detail::OpcodeTable& table = target::detail::table_of(static_cast<PythonVersion>(v));
      for (int op = 0; op < 256; ++op) {
        const target::detail::OpcodeEntry& entry = table.entries[op];
        if (!entry.present || entry.pops.kind != target::detail::StackCount::kConstant ||
            entry.pushes.kind != target::detail::StackCount::kConstant ||
            static_cast<Opcode>(op) == Opcode::LOAD_CLOSURE || entry.pops.constant > 127 ||
            entry.pushes.constant > 127) {
          continue;
        }
        kFixedEffects[v][op] =
            FixedEffect{static_cast<int8_t>(entry.pops.constant), static_cast<int8_t>(entry.pushes.constant)};
      }
    }
  }
};

const FillFixedEffects kFillFixedEffects;

}  // namespace
}  // namespace detail

Effect stack_effect_of_any(Opcode op, int32_t oparg, PythonVersion target) {
  switch (op) {
    case Opcode::ANNOTATIONS_PLACEHOLDER:
    case Opcode::JUMP:
    case Opcode::JUMP_NO_INTERRUPT:
    case Opcode::POP_BLOCK: return {0, 0};
    case Opcode::JUMP_IF_FALSE:
    case Opcode::JUMP_IF_TRUE: return {1, 1};
    case Opcode::SETUP_FINALLY:
    case Opcode::SETUP_WITH: return {0, 1};
    case Opcode::SETUP_CLEANUP: return {0, 2};
    case Opcode::STORE_FAST_MAYBE_NULL: return {1, 0};
    case Opcode::LOAD_METHOD: return {1, 2};
    case Opcode::LOAD_SUPER_METHOD:
    case Opcode::LOAD_ZERO_SUPER_METHOD: return {3, 2};
    case Opcode::LOAD_ZERO_SUPER_ATTR: return {3, 1};
    case Opcode::LOAD_CLOSURE:
      if (target != PythonVersion::Py312) return {0, 1};
      break;
    default: break;
  }
  TULO_CHECK(target::has_opcode(target, op), "opcode ", target::opcode_name(op), " on CPython ",
             version_text(target));
  auto effect = target::stack_effect(target, op, static_cast<uint32_t>(oparg));
  return {static_cast<int32_t>(effect.pops), static_cast<int32_t>(effect.pushes)};
}

bool has_no_lineno(const BasicBlock& block) {
  for (int32_t i = 0; i < block.size(); ++i) {
    if (block[i].location.lineno >= 0) return false;
  }
  return true;
}

std::string describe_graph(const FlowGraph& graph) {
  std::ostringstream out;
  for (BlockId b : graph.layout()) {
    const BasicBlock& block = graph[b];
    out << "block " << b.position() << " label " << block.label << " preds " << block.predecessors << " depth "
        << (block.startdepth == kUnknownDepth ? -1 : block.startdepth)
        << (block.except_handler ? " handler" : "") << (block.preserve_lasti ? " lasti" : "")
        << (block.cold ? " cold" : "") << "\n";
    for (int32_t i = 0; i < block.size(); ++i) {
      const Instr& instr = block[i];
      out << "  " << target::opcode_name(instr.opcode) << " " << instr.oparg;
      if (instr.target != kNoBlock) out << " -> " << instr.target.position();
      out << " @" << instr.location.lineno << ":" << instr.location.end_lineno << ":" << instr.location.col_offset
          << ":" << instr.location.end_col_offset;
      if (instr.except != kNoBlock) out << " except " << instr.except.position();
      out << "\n";
    }
  }
  return out.str();
}

}  // namespace tulo::assembler::cfg
