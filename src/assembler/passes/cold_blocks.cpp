// Exception handlers and the blocks only they reach ("cold" blocks) move to the end of the
// unit, in their order; a cold block that fell through into a warm one jumps there instead.
#include "assembler/passes/cfg_passes.h"
#include "target/changes.h"

namespace tulo::assembler::passes {

namespace {

// Blocks reached from the entry without passing through a handler.
void mark_warm(CodeUnit& unit) {
  FlowGraph& g = unit.graph;
  const uint8_t* classes = target::opcode_classes(unit.target);
  g.reset_visited();
  thread_local std::vector<BlockId> stack;  // kept from unit to unit
  // Only jumps are followed: where they end their blocks, one instruction per block is read.
  const bool ends_only = g.facts.jumps_end_blocks;
  stack.assign(1, g.entry);
  g[g.entry].visited = true;
  while (!stack.empty()) {
    BlockId b = stack.back();
    stack.pop_back();
    g[b].warm = true;
    BlockId next = g[b].next;
    if (next != kNoBlock && cfg::has_fallthrough(g[b]) && !g[next].visited) {
      stack.push_back(next);
      g[next].visited = true;
    }
    const Instr* const end = g[b].end();
    for (const Instr* instr = FlowGraph::first_possible_jump(g[b], ends_only); instr != end; ++instr) {
      if ((classes[target::raw(instr->opcode)] & target::kClassJump) != 0 && !g[instr->target].visited) {
        stack.push_back(instr->target);
        g[instr->target].visited = true;
      }
    }
  }
}

// Handlers, and the blocks reached from them that are not warm.
void mark_cold(CodeUnit& unit) {
  FlowGraph& g = unit.graph;
  const uint8_t* classes = target::opcode_classes(unit.target);
  mark_warm(unit);
  g.reset_visited();
  thread_local std::vector<BlockId> stack;  // kept from unit to unit
  const bool ends_only = g.facts.jumps_end_blocks;
  stack.clear();
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    if (g[b].except_handler) {
      stack.push_back(b);
      g[b].visited = true;
    }
  }
  while (!stack.empty()) {
    BlockId b = stack.back();
    stack.pop_back();
    g[b].cold = true;
    BlockId next = g[b].next;
    if (next != kNoBlock && cfg::has_fallthrough(g[b]) && !g[next].warm && !g[next].visited) {
      stack.push_back(next);
      g[next].visited = true;
    }
    const Instr* const end = g[b].end();
    for (const Instr* instr = FlowGraph::first_possible_jump(g[b], ends_only); instr != end; ++instr) {
      if ((classes[target::raw(instr->opcode)] & target::kClassJump) != 0) {
        BlockId target = instr->target;
        if (!g[target].warm && !g[target].visited) {
          stack.push_back(target);
          g[target].visited = true;
        }
      }
    }
  }
}

}  // namespace

StepResult push_cold_blocks_to_end(CodeUnit& unit) {
  FlowGraph& g = unit.graph;
  if (g[g.entry].next == kNoBlock) return {};  // a single block
  // Cold blocks are reached from handlers: without one, nothing moves. Only the targets of
  // handler set-ups are handlers, and no pass adds a set-up.
  if (!g.may_hold_handler_setups()) return {};
  bool has_handler = false;
  for (BlockId b = g.entry; b != kNoBlock && !has_handler; b = g[b].next) has_handler = g[b].except_handler;
  if (!has_handler) return {};
  mark_cold(unit);
  // New labels follow the largest one, found when the first is needed (the blocks added
  // before then have none).
  int32_t next_label = cfg::kNoLabel;
  // A cold block falling through into a warm one gets an explicit jump.
  const Opcode explicit_jump_opcode =
      target::jumps_forward_without_interrupt(unit.target) ? Opcode::JUMP_NO_INTERRUPT : Opcode::JUMP;
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    BlockId next = g[b].next;
    if (g[b].cold && cfg::has_fallthrough(g[b]) && next != kNoBlock && g[next].warm) {
      BlockId explicit_jump = g.new_block();
      if (g[next].label == cfg::kNoLabel) {
        if (next_label == cfg::kNoLabel) next_label = g.max_label() + 1;
        g[next].label = next_label++;
      }
      g[explicit_jump].add(explicit_jump_opcode, g[next].label, Location::none(), next);
      g[explicit_jump].cold = true;
      g[explicit_jump].next = next;
      // 3.12 leaves the new block's predecessor count at 0, so no location flows into it.
      if (target::counts_cold_jump_predecessor(unit.target)) g[explicit_jump].predecessors = 1;
      g[b].next = explicit_jump;
    }
  }
  // Each streak of cold blocks moves to the end, the streaks in their order.
  BlockId cold_blocks = kNoBlock;
  BlockId cold_blocks_tail = kNoBlock;
  BlockId b = g.entry;
  while (g[b].next != kNoBlock) {
    while (g[b].next != kNoBlock && !g[g[b].next].cold) b = g[b].next;
    if (g[b].next == kNoBlock) break;
    BlockId streak = g[b].next;
    BlockId streak_end = streak;
    while (g[streak_end].next != kNoBlock && g[g[streak_end].next].cold) streak_end = g[streak_end].next;
    if (cold_blocks == kNoBlock) {
      cold_blocks = streak;
    } else {
      g[cold_blocks_tail].next = streak;
    }
    cold_blocks_tail = streak_end;
    g[b].next = g[streak_end].next;
    g[streak_end].next = kNoBlock;
  }
  g[b].next = cold_blocks;
  if (cold_blocks != kNoBlock) {
    if (target::removes_jumps_after_cold_blocks(unit.target)) {
      return remove_redundant_jumps(unit);
    }
    return remove_redundant_nops_and_jumps(unit);
  }
  return {};
}

}  // namespace tulo::assembler::passes
