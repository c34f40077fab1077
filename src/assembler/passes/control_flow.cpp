// Reachability, small exit blocks copied into their jumps, empty blocks, redundant jumps and
// the direction of conditional jumps.
#include <vector>

#include "assembler/passes/cfg_passes.h"
#include "common/str_cat.h"
#include "target/changes.h"

namespace tulo::assembler::passes {

namespace {

// Exit blocks up to this size are copied into the blocks that jump to them.
constexpr int32_t kMaxCopySize = 4;

// One round of CPython's basicblock_inline_small_or_no_lineno_blocks (3.13 and later): an
// unconditional jump to a small exit block, or to a block without line numbers that does not
// fall through, takes a copy of that block instead.
bool inline_into(FlowGraph& g, BlockId b) {
  Instr* last = g[b].last();
  if (last == nullptr || !target::is_unconditional_jump(last->opcode)) return false;
  BlockId target = last->target;
  bool small_exit_block = cfg::exits_scope(g[target]) && g[target].size() <= kMaxCopySize;
  bool no_lineno_no_fallthrough = cfg::has_no_lineno(g[target]) && !cfg::has_fallthrough(g[target]);
  if (!small_exit_block && !no_lineno_no_fallthrough) return false;
  Opcode removed_jump = last->opcode;
  g[b].make_nop(*last);
  for (int32_t i = 0, n = g[target].size(); i < n; ++i) g[b].append(g[target][i]);
  if (no_lineno_no_fallthrough) {
    Instr* copied = g[b].last();
    // A copied jump keeps the interrupt check of the jump it replaces.
    if (target::is_unconditional_jump(copied->opcode) && removed_jump == Opcode::JUMP) copied->opcode = Opcode::JUMP;
  }
  --g[target].predecessors;
  return true;
}

}  // namespace

StepResult check_cfg(CodeUnit& unit) {
  FlowGraph& g = unit.graph;
  if (g.facts.fresh_from_builder) {
    g.facts.fresh_from_builder = false;
    return {};
  }
  const uint8_t* classes = target::opcode_classes(unit.target);
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    const BasicBlock& block = g[b];
    if (block.empty()) continue;
    const Instr* const last = block.end() - 1;
    for (const Instr* instr = block.begin(); instr != last; ++instr) {
      if ((classes[target::raw(instr->opcode)] & (target::kClassJump | target::kClassScopeExit)) != 0) {
        return Err(compiler::CompileError::internal("malformed control flow graph"));
      }
    }
  }
  return {};
}

StepResult inline_small_or_no_lineno_blocks(CodeUnit& unit) {
  FlowGraph& g = unit.graph;
  bool changes;
  do {
    changes = false;
    for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
      if (inline_into(g, b)) changes = true;
    }
  } while (changes);  // every change removes a jump
  return {};
}

StepResult inline_small_exit_blocks(CodeUnit& unit) {
  // 3.12: one pass, small exit blocks only.
  FlowGraph& g = unit.graph;
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    Instr* last = g[b].last();
    if (last == nullptr || !target::is_unconditional_jump(last->opcode)) continue;
    BlockId target = last->target;
    if (cfg::exits_scope(g[target]) && g[target].size() <= kMaxCopySize) {
      g[b].make_nop(*last);
      for (int32_t i = 0, n = g[target].size(); i < n; ++i) g[b].append(g[target][i]);
    }
  }
  return {};
}

StepResult remove_unreachable(CodeUnit& unit) {
  FlowGraph& g = unit.graph;
  const uint8_t* classes = target::opcode_classes(unit.target);
  constexpr uint8_t kTargeted = target::kClassJump | target::kClassBlockPush;
  // No walk clears marks first (ReachedMarks): a block's count starts at its first edge, and
  // the walk at the end clears the counts of the blocks not reached.
  thread_local ReachedMarks reached;
  uint32_t* const marks = reached.start(g.arena_size());
  const uint32_t walk = reached.walk;
  thread_local std::vector<BlockId> stack;  // kept from unit to unit
  stack.clear();
  const bool ends_only = g.facts.jumps_end_blocks;
  size_t reached_count = 0;
  auto reach = [&](BlockId b) __attribute__((always_inline)) {
    uint32_t& mark = marks[b.position()];
    if (mark != walk) {
      mark = walk;
      ++reached_count;
      g[b].predecessors = 1;
      stack.push_back(b);
    } else {
      ++g[b].predecessors;
    }
  };
  reach(g.entry);
  while (!stack.empty()) {
    BlockId b = stack.back();
    stack.pop_back();
    BlockId next = g[b].next;
    if (next != kNoBlock && cfg::has_fallthrough(g[b])) reach(next);
    const Instr* const end = g[b].end();
    for (const Instr* instr = FlowGraph::first_possible_target(g[b], ends_only); instr != end; ++instr) {
      if ((classes[target::raw(instr->opcode)] & kTargeted) != 0) reach(instr->target);  // a jump or a handler set-up
    }
  }
  // Every block of the arena reached: none in the layout is left to clear.
  if (reached_count != g.arena_size()) {
    for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
      if (marks[b.position()] != walk) {
        g[b].predecessors = 0;
        g[b].truncate(0);
        g[b].except_handler = false;
      }
    }
  }
  unit.facts.reachability_walked = true;
  unit.facts.reachability_rewrites = unit.facts.jump_rewrites;
  unit.facts.reachability_arena = g.arena_size();
  return {};
}

StepResult remove_unreachable_again(CodeUnit& unit) {
  if (reachability_still_current(unit)) return {};
  return remove_unreachable(unit);
}

StepResult mark_reachable(CodeUnit& unit) {
  // 3.12: a block is marked when it is taken off the stack, so one reached twice before then
  // is walked twice (its successors count it twice), as CPython does.
  FlowGraph& g = unit.graph;
  const uint8_t* classes = target::opcode_classes(unit.target);
  g.reset_visited();
  thread_local std::vector<BlockId> stack;  // kept from unit to unit
  stack.clear();
  const bool ends_only = g.facts.jumps_end_blocks;
  g[g.entry].predecessors = 1;
  stack.push_back(g.entry);
  while (!stack.empty()) {
    BlockId b = stack.back();
    stack.pop_back();
    g[b].visited = true;
    BlockId next = g[b].next;
    if (next != kNoBlock && cfg::has_fallthrough(g[b])) {
      if (!g[next].visited) stack.push_back(next);
      ++g[next].predecessors;
    }
    const Instr* const end = g[b].end();
    for (const Instr* instr = FlowGraph::first_possible_target(g[b], ends_only); instr != end; ++instr) {
      if ((classes[target::raw(instr->opcode)] & (target::kClassJump | target::kClassBlockPush)) != 0) {
        // a jump or a handler set-up
        BlockId target = instr->target;
        if (!g[target].visited) stack.push_back(target);
        ++g[target].predecessors;
      }
    }
  }
  return {};
}

StepResult delete_unreachable_instructions(CodeUnit& unit) {
  FlowGraph& g = unit.graph;
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    if (g[b].predecessors == 0) g[b].truncate(0);
  }
  return {};
}

StepResult eliminate_empty_basic_blocks(CodeUnit& unit) {
  FlowGraph& g = unit.graph;
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    BlockId next = g[b].next;
    while (next != kNoBlock && g[next].empty()) next = g[next].next;
    g[b].next = next;
  }
  while (g.entry != kNoBlock && g[g.entry].empty()) g.entry = g[g.entry].next;
  // The first new label follows the largest in the layout as it stands now (nothing below
  // changes the layout or labels before the first is needed).
  int32_t next_label = cfg::kNoLabel;
  const uint8_t* classes = target::opcode_classes(unit.target);
  // Only a jump to an empty block changes: none does when no block of the arena is empty.
  bool any_empty = false;
  for (size_t i = 0; i < g.arena_size() && !any_empty; ++i) any_empty = g[BlockId::from_position(i)].empty();
  if (!any_empty) return {};
  const bool ends_only = g.facts.jumps_end_blocks;
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    // Retargeting changes labels, targets and jump operands only: the block's instructions stay put.
    for (Instr *instr = FlowGraph::first_possible_target(g[b], ends_only), *end = g[b].end(); instr != end; ++instr) {
      if ((classes[target::raw(instr->opcode)] & (target::kClassJump | target::kClassBlockPush)) == 0) {
        continue;
      }
      BlockId target = instr->target;
      while (g[target].empty()) target = g[target].next;
      if (instr->target != target) {
        if (g[target].label == cfg::kNoLabel) {
          if (next_label == cfg::kNoLabel) next_label = g.max_label() + 1;
          g[target].label = next_label++;
        }
        instr->target = target;
        // The jump now holds its new target's label: 3.12 sizes its first layout from it.
        instr->oparg = g[target].label;
      }
    }
  }
  return {};
}

int32_t remove_redundant_jumps_counted(CodeUnit& unit) {
  FlowGraph& g = unit.graph;
  int32_t changes = 0;
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    Instr* last = g[b].last();
    if (last == nullptr || !target::is_unconditional_jump(last->opcode)) continue;
    BlockId jump_target = first_nonempty(g, last->target);
    BlockId next = first_nonempty(g, g[b].next);
    if (jump_target == next) {
      ++changes;
      g[b].make_nop(*last);
    }
  }
  return changes;
}

StepResult remove_redundant_jumps(CodeUnit& unit) {
  // 3.12: the graph has no empty blocks here.
  FlowGraph& g = unit.graph;
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    Instr* last = g[b].last();
    if (last != nullptr && target::is_unconditional_jump(last->opcode) && last->target == g[b].next) {
      g[b].make_nop(*last);
    }
  }
  return {};
}

StepResult normalize_jumps(CodeUnit& unit) {
  // A conditional jump backwards becomes the reversed jump over a new block holding an
  // unconditional jump back. 3.12 also gives JUMP its direction here; 3.14 follows every
  // forward conditional jump with NOT_TAKEN.
  FlowGraph& g = unit.graph;
  const PythonVersion target = unit.target;
  const bool not_taken = target::emits_not_taken(target);
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) g[b].visited = false;
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    g[b].visited = true;
    Instr* last = g[b].last();
    if (last == nullptr || !target::is_jump_opcode(last->opcode, target)) continue;
    bool is_forward = !g[last->target].visited;
    if (target::directs_jumps_when_normalizing(target)) {
      if (last->opcode == Opcode::JUMP) {
        last->opcode = is_forward ? Opcode::JUMP_FORWARD : Opcode::JUMP_BACKWARD;
        continue;
      }
      if (last->opcode == Opcode::JUMP_NO_INTERRUPT) {
        last->opcode = is_forward ? Opcode::JUMP_FORWARD : Opcode::JUMP_BACKWARD_NO_INTERRUPT;
        continue;
      }
    }
    if (!target::is_conditional_jump(last->opcode)) continue;
    if (is_forward) {
      Location location = last->location;
      if (not_taken) {
        g[b].add(Opcode::NOT_TAKEN, 0, location);
        g.facts.jumps_end_blocks = g.facts.fresh_from_builder = false;
      }
      continue;
    }
    Opcode reversed = Opcode::NOP;
    switch (last->opcode) {
      case Opcode::POP_JUMP_IF_NOT_NONE: reversed = Opcode::POP_JUMP_IF_NONE; break;
      case Opcode::POP_JUMP_IF_NONE: reversed = Opcode::POP_JUMP_IF_NOT_NONE; break;
      case Opcode::POP_JUMP_IF_FALSE: reversed = Opcode::POP_JUMP_IF_TRUE; break;
      case Opcode::POP_JUMP_IF_TRUE: reversed = Opcode::POP_JUMP_IF_FALSE; break;
      default: break;
    }
    BlockId jump_target = last->target;
    Location location = last->location;
    BlockId backwards_jump = g.new_block();
    if (not_taken) g[backwards_jump].add(Opcode::NOT_TAKEN, 0, location);
    g[backwards_jump].add(Opcode::JUMP, g[jump_target].label, location, jump_target);
    g[backwards_jump].startdepth = g[jump_target].startdepth;
    last = g[b].last();
    last->opcode = reversed;
    last->target = g[b].next;
    g[backwards_jump].cold = g[b].cold;
    g[backwards_jump].next = g[b].next;
    g[b].next = backwards_jump;
  }
  return {};
}

}  // namespace tulo::assembler::passes
