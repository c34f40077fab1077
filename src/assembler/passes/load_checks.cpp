// LOAD_FAST_CHECK for every LOAD_FAST of a local that may be unbound there: locals other than
// the parameters start unbound, and DELETE_FAST, LOAD_FAST_AND_CLEAR and
// STORE_FAST_MAYBE_NULL unbind one. The first 64 locals are tracked across blocks; the others
// only within a block.
#include "assembler/passes/cfg_passes.h"

namespace tulo::assembler::passes {

namespace {

constexpr int32_t kTrackedLocals = 64;

// Pushes `b` when the mask tells it something new; `visited` marks blocks on the stack.
void maybe_push(FlowGraph& g, BlockId b, uint64_t unsafe_mask, std::vector<BlockId>& stack) {
  uint64_t both = g[b].unsafe_locals_mask | unsafe_mask;
  if (g[b].unsafe_locals_mask != both) {
    g[b].unsafe_locals_mask = both;
    if (!g[b].visited) {
      stack.push_back(b);
      g[b].visited = true;
    }
  }
}

void scan_block_for_locals(CodeUnit& unit, BlockId b, std::vector<BlockId>& stack) {
  FlowGraph& g = unit.graph;
  uint64_t unsafe_mask = g[b].unsafe_locals_mask;
  // The handler last told and what it was told: telling it the same mask again changes
  // nothing (masks only grow), and runs of instructions share their handler.
  BlockId told_handler = kNoBlock;
  uint64_t told_mask = 0;
  // maybe_push() only changes masks and marks: the block's instructions stay put.
  for (Instr& instr : g[b]) {
    if (instr.except != kNoBlock && (instr.except != told_handler || unsafe_mask != told_mask)) {
      maybe_push(g, instr.except, unsafe_mask, stack);
      told_handler = instr.except;
      told_mask = unsafe_mask;
    }
    if (instr.oparg < 0 || instr.oparg >= kTrackedLocals) continue;
    uint64_t bit = uint64_t{1} << instr.oparg;
    switch (instr.opcode) {
      case Opcode::DELETE_FAST:
      case Opcode::LOAD_FAST_AND_CLEAR:
      case Opcode::STORE_FAST_MAYBE_NULL: unsafe_mask |= bit; break;
      case Opcode::STORE_FAST:
      case Opcode::LOAD_FAST_CHECK:  // once it did not raise, the local is bound
        unsafe_mask &= ~bit;
        break;
      case Opcode::LOAD_FAST:
        if (unsafe_mask & bit) instr.opcode = Opcode::LOAD_FAST_CHECK;
        unsafe_mask &= ~bit;
        break;
      default: break;
    }
  }
  BlockId next = g[b].next;
  if (next != kNoBlock && cfg::has_fallthrough(g[b])) maybe_push(g, next, unsafe_mask, stack);
  const Instr* last = g[b].last();
  if (last != nullptr && cfg::is_jump_opcode(last->opcode, unit.target)) maybe_push(g, last->target, unsafe_mask, stack);
}

void fast_scan_many_locals(CodeUnit& unit, int32_t nlocals) {
  FlowGraph& g = unit.graph;
  // states[i - 64] == block number: local i is bound in that block by now.
  std::vector<int64_t> states(static_cast<size_t>(nlocals - kTrackedLocals), 0);
  int64_t blocknum = 0;
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    ++blocknum;
    for (Instr& instr : g[b]) {
      int32_t arg = instr.oparg;
      if (arg < kTrackedLocals) continue;
      auto& state = states[static_cast<size_t>(arg - kTrackedLocals)];
      switch (instr.opcode) {
        case Opcode::DELETE_FAST:
        case Opcode::LOAD_FAST_AND_CLEAR:
        case Opcode::STORE_FAST_MAYBE_NULL: state = blocknum - 1; break;
        case Opcode::STORE_FAST: state = blocknum; break;
        case Opcode::LOAD_FAST:
          if (state != blocknum) instr.opcode = Opcode::LOAD_FAST_CHECK;
          state = blocknum;
          break;
        default: break;
      }
    }
  }
}

}  // namespace

StepResult add_checks_for_loads_of_uninitialized_variables(CodeUnit& unit) {
  int32_t nlocals = unit.nlocals;
  if (nlocals == 0) return {};
  if (nlocals > kTrackedLocals) {
    fast_scan_many_locals(unit, nlocals);
    nlocals = kTrackedLocals;
  }
  FlowGraph& g = unit.graph;
  g.reset_visited();
  thread_local std::vector<BlockId> stack;  // kept from unit to unit
  stack.clear();
  // The locals that are not parameters start unbound.
  uint64_t start_mask = 0;
  for (int32_t i = unit.nparams; i < nlocals; ++i) start_mask |= uint64_t{1} << i;
  maybe_push(g, g.entry, start_mask, stack);
  // Every block is scanned once at least, for its own DELETE_FAST and the like.
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) scan_block_for_locals(unit, b, stack);
  while (!stack.empty()) {
    BlockId b = stack.back();
    stack.pop_back();
    g[b].visited = false;
    scan_block_for_locals(unit, b, stack);
  }
  return {};
}

}  // namespace tulo::assembler::passes
