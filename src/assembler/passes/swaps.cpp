// SWAP runs: rewritten into the fewest SWAPs that permute the stack the same way, then applied
// statically where the swapped values are only stored or popped (the consumers trade places
// instead).
#include "assembler/passes/cfg_passes.h"

namespace tulo::assembler::passes {

namespace {

constexpr int32_t kVisited = -1;

// Instructions that may trade places: they cannot jump, raise or run arbitrary code (besides
// finalizers), and only consume the top of the stack.
bool swappable(Opcode op) {
  return op == Opcode::STORE_FAST || op == Opcode::STORE_FAST_MAYBE_NULL || op == Opcode::POP_TOP;
}

int32_t stores_to(const Instr& instr) {
  return instr.opcode == Opcode::STORE_FAST || instr.opcode == Opcode::STORE_FAST_MAYBE_NULL ? instr.oparg : -1;
}

// The next swappable instruction after `i` (NOPs skipped), -1 if another instruction comes
// first or, when `lineno` is set, one on another line (names bound between line events must
// not change).
int32_t next_swappable_instruction(const BasicBlock& block, int32_t i, int32_t lineno) {
  while (++i < block.size()) {
    const Instr& instr = block[i];
    if (0 <= lineno && instr.location.lineno != lineno) return -1;
    if (instr.opcode == Opcode::NOP) continue;
    if (swappable(instr.opcode)) return i;
    return -1;
  }
  return -1;
}

}  // namespace

void swaptimize(BasicBlock& block, int32_t& index) {
  // The run of SWAPs and NOPs from `index`, and the deepest position it touches.
  int32_t depth = block[index].oparg;
  int32_t len = 0;
  bool more = false;
  int32_t limit = block.size() - index;
  while (++len < limit) {
    const Instr& instr = block[index + len];
    if (instr.opcode == Opcode::SWAP) {
      depth = std::max(depth, instr.oparg);
      more = true;
    } else if (instr.opcode != Opcode::NOP) {
      break;
    }
  }
  if (!more) return;  // one SWAP is already optimal
  // The permutation the run makes.
  std::vector<int32_t> stack(static_cast<size_t>(depth));
  for (int32_t i = 0; i < depth; ++i) stack[static_cast<size_t>(i)] = i;
  for (int32_t i = 0; i < len; ++i) {
    const Instr& instr = block[index + i];
    if (instr.opcode == Opcode::SWAP) std::swap(stack[0], stack[static_cast<size_t>(instr.oparg - 1)]);
  }
  // Each cycle of the permutation through position 0 costs one SWAP per other member;
  // written from the end of the run backwards.
  int32_t current = len - 1;
  for (int32_t i = 0; i < depth; ++i) {
    if (stack[static_cast<size_t>(i)] == kVisited || stack[static_cast<size_t>(i)] == i) continue;
    int32_t j = i;
    while (true) {
      if (j != 0) {
        Instr& instr = block[index + current--];
        instr.opcode = Opcode::SWAP;
        instr.oparg = j + 1;
      }
      if (stack[static_cast<size_t>(j)] == kVisited) break;
      int32_t next_j = stack[static_cast<size_t>(j)];
      stack[static_cast<size_t>(j)] = kVisited;
      j = next_j;
    }
  }
  while (0 <= current) {
    Instr& instr = block[index + current--];
    instr.opcode = Opcode::NOP;
    instr.oparg = 0;
  }
  index += len - 1;
}

void apply_static_swaps(BasicBlock& block, int32_t i) {
  // SWAPs are to the left of `i`, the instructions they may exchange to the right.
  for (; 0 <= i; --i) {
    Instr& swap = block[i];
    if (swap.opcode != Opcode::SWAP) {
      if (swap.opcode == Opcode::NOP || swappable(swap.opcode)) continue;
      return;  // an instruction we cannot reason about
    }
    int32_t j = next_swappable_instruction(block, i, -1);
    if (j < 0) return;
    int32_t k = j;
    int32_t lineno = block[j].location.lineno;
    for (int32_t count = swap.oparg - 1; 0 < count; --count) {
      k = next_swappable_instruction(block, k, lineno);
      if (k < 0) return;
    }
    // Not when the two store to one local, or a store between them stores to either's.
    int32_t store_j = stores_to(block[j]);
    int32_t store_k = stores_to(block[k]);
    if (store_j >= 0 || store_k >= 0) {
      if (store_j == store_k) return;
      for (int32_t idx = j + 1; idx < k; ++idx) {
        int32_t store_idx = stores_to(block[idx]);
        if (store_idx >= 0 && (store_idx == store_j || store_idx == store_k)) return;
      }
    }
    swap.opcode = Opcode::NOP;
    swap.oparg = 0;
    std::swap(block[j], block[k]);
  }
}

}  // namespace tulo::assembler::passes
