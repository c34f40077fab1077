// Rewrites of two adjacent instructions: superinstructions, duplicate stores, the boolean
// peepholes and the COPY 1 / POP_TOP pairs.
#include <algorithm>

#include "assembler/block_graph.h"
#include "common/invariant.h"

namespace tulo::assembler::block_graph {

namespace {

std::optional<Opcode> fused_opcode(Opcode first, Opcode second) {
  if (first == Opcode::LOAD_FAST && second == Opcode::LOAD_FAST) return Opcode::LOAD_FAST_LOAD_FAST;
  if (first == Opcode::LOAD_FAST_BORROW && second == Opcode::LOAD_FAST_BORROW) {
    return Opcode::LOAD_FAST_BORROW_LOAD_FAST_BORROW;
  }
  if (first == Opcode::STORE_FAST &&
      (second == Opcode::LOAD_FAST || second == Opcode::LOAD_FAST_BORROW)) {
    return Opcode::STORE_FAST_LOAD_FAST;
  }
  if (first == Opcode::STORE_FAST && second == Opcode::STORE_FAST) return Opcode::STORE_FAST_STORE_FAST;
  return std::nullopt;
}

int32_t signed_word(uint32_t word) { return static_cast<int32_t>(word); }

void become_nop(LinearItem& item) {
  item.opcode = Opcode::NOP;
  item.set_oparg(Oparg::plain(0));
}

}  // namespace

std::optional<LinearItem> fuse_instruction_pair(const LinearItem& first, const LinearItem& second) {
  auto opcode = fused_opcode(first.opcode, second.opcode);
  if (!opcode) return std::nullopt;
  if (first.fusion_policy & ir::kFusionNoFusionWithNext) return std::nullopt;
  if (first.barrier() == 1) return std::nullopt;
  if (second.fusion_policy & ir::kFusionNoFusionWithPrevious) return std::nullopt;
  if (!first.has_value_operand() || !second.has_value_operand()) return std::nullopt;
  if (first.operand >= 16 || second.operand >= 16) return std::nullopt;
  if (first.location.line != second.location.line) return std::nullopt;
  return ir::merge_instruction_metadata(*opcode, first.operand * 16 + second.operand, first, second);
}

bool fuse_superinstructions(ItemList& items) {
  size_t read = 0;
  size_t write = 0;
  const size_t n = items.size();
  while (read < n) {
    std::optional<LinearItem> fused;
    if (read + 1 < n && items[read].is_instruction() && items[read + 1].is_instruction()) {
      fused = fuse_instruction_pair(items[read], items[read + 1]);
    }
    if (fused) {
      const LinearItem& second = items[read + 1];
      if (read + 2 < n) {
        LinearItem& next = items[read + 2];
        // An unlocated follower takes the position of the pair's second half.
        if (next.is_instruction() && signed_word(next.location.line) < 0 &&
            !(next.block_flags & ir::kBlockNoLocationPreserved) &&
            second.location.line == fused->location.line &&
            signed_word(second.location.column) > signed_word(fused->location.column)) {
          next.location = SourceLocation{fused->location.line, second.location.end_line,
                                         second.location.column, second.location.end_column};
        }
      }
      items[write] = *fused;
      read += 2;
    } else {
      if (write != read) items[write] = items[read];
      read += 1;
    }
    write += 1;
  }
  bool changed = write != n;
  items.resize(write);
  return changed;
}

void pop_top_duplicate_store_fast(BlockGraph& graph, bool& changed) {
  for (BasicBlockId id : graph.emission_order()) {
    ItemList& items = graph.block_mut(id);
    for (size_t k = 0; k + 1 < items.size(); ++k) {
      LinearItem& a = items[k];
      const LinearItem& b = items[k + 1];
      if (!a.is(Opcode::STORE_FAST) || !b.is(Opcode::STORE_FAST)) continue;
      if ((a.load_marks & ir::kLoadMaybeNullRestore) || (b.load_marks & ir::kLoadMaybeNullRestore)) continue;
      if (!a.has_value_operand() || !b.has_value_operand() || a.operand != b.operand) continue;
      if (a.location.line != b.location.line) continue;
      a.opcode = Opcode::POP_TOP;
      a.set_oparg(Oparg::plain(0));
      changed = true;
    }
  }
}

void simplify_bool_pair(LinearItem& first, LinearItem& second, bool py315) {
  if (!first.is_instruction() || !second.is_instruction()) return;
  Oparg a = first.oparg();  // stops on an unresolved operand
  if (!a.is_value()) return;
  const Opcode op_a = first.opcode;
  const Opcode op_b = second.opcode;
  auto mark_contains = [&] {
    if (py315 && op_a == Opcode::CONTAINS_OP) first.metadata |= 0x8000;
  };
  if (op_a == Opcode::TO_BOOL && op_b == Opcode::TO_BOOL) {
    become_nop(first);
  } else if (op_a == Opcode::UNARY_NOT && op_b == Opcode::TO_BOOL) {
    become_nop(first);
    second.opcode = Opcode::UNARY_NOT;
    second.set_oparg(Oparg::plain(0));
  } else if (op_a == Opcode::UNARY_NOT && op_b == Opcode::UNARY_NOT) {
    become_nop(first);
    become_nop(second);
  } else if ((op_a == Opcode::IS_OP || op_a == Opcode::CONTAINS_OP) && op_b == Opcode::TO_BOOL) {
    mark_contains();
    become_nop(first);
    second.opcode = op_a;
    second.set_oparg(Oparg::plain(a.value));
  } else if (op_a == Opcode::COMPARE_OP && op_b == Opcode::TO_BOOL) {
    become_nop(first);
    second.opcode = Opcode::COMPARE_OP;
    second.set_oparg(Oparg::plain(a.value | 16));
  } else if ((op_a == Opcode::IS_OP || op_a == Opcode::CONTAINS_OP) && op_b == Opcode::UNARY_NOT) {
    mark_contains();
    become_nop(first);
    second.opcode = op_a;
    second.set_oparg(Oparg::plain(a.value ^ 1));
  }
}

std::vector<size_t> copy_pop_pair_indices(Items items) {
  std::vector<size_t> stack;
  std::vector<size_t> matched;
  for (size_t k = 0; k < items.size(); ++k) {
    const LinearItem& item = items[k];
    if (item.is_label()) {
      stack.clear();
    } else if (item.opcode == Opcode::COPY && item.is_value(1)) {
      stack.push_back(k);
    } else if (item.opcode == Opcode::POP_TOP) {
      if (!stack.empty()) {
        matched.push_back(stack.back());
        matched.push_back(k);
        stack.pop_back();
      }
    } else {
      stack.clear();
    }
  }
  std::sort(matched.begin(), matched.end());
  return matched;
}

}  // namespace tulo::assembler::block_graph
