// Which handler covers each instruction: the handler set-ups (SETUP_FINALLY, SETUP_CLEANUP,
// SETUP_WITH) push a handler, POP_BLOCK pops it, and a walk over the graph carries the stack
// of handlers along every edge the first time the edge's target is reached.
#include "assembler/passes/cfg_passes.h"
#include "target/changes.h"

namespace tulo::assembler::passes {

namespace {

// The stacks of handlers of one walk, as one tree of entries: a stack is the index of its top
// entry, which names the entry below it. A push adds an entry, a pop goes to the one below, and
// a stack handed to another block is its index, which nothing changes later: no stack is ever
// copied. Entry 0 is the empty stack (no handler, depth 0). The entries' buffer is kept from
// unit to unit.
class ExceptStacks {
 public:
  static constexpr int32_t kEmpty = 0;

  void reset() { entries_.assign(1, Entry{kNoBlock, kEmpty, 0}); }
  int32_t push(int32_t stack, BlockId handler) {
    entries_.push_back(Entry{handler, stack, entries_[static_cast<size_t>(stack)].depth + 1});
    return static_cast<int32_t>(entries_.size() - 1);
  }
  // The stack without its top handler (the empty stack stays empty).
  int32_t pop(int32_t stack) const { return entries_[static_cast<size_t>(stack)].below; }
  BlockId top(int32_t stack) const { return entries_[static_cast<size_t>(stack)].handler; }
  int32_t depth(int32_t stack) const { return entries_[static_cast<size_t>(stack)].depth; }

 private:
  struct Entry {
    BlockId handler;
    int32_t below;
    int32_t depth;
  };
  std::vector<Entry> entries_;
};

// The kinds the walk below does more for than give them the current handler: handler
// set-ups, jumps (per the target's class table), POP_BLOCK, YIELD_VALUE and RESUME.
constexpr KindSet make_special_kinds(const target::OpcodeClassTable& classes) {
  KindSet kinds = {Opcode::POP_BLOCK, Opcode::YIELD_VALUE, Opcode::RESUME};
  for (int raw = 0; raw < 256; ++raw) {
    if ((classes.bits[raw] & (target::kClassBlockPush | target::kClassJump)) != 0) kinds.has[raw] = true;
  }
  return kinds;
}

// [0]: 3.12 and 3.13; [1]: 3.14 and later (as the class tables).
inline constexpr KindSet kSpecialKinds[2] = {make_special_kinds(target::kOpcodeClasses[0]),
                                             make_special_kinds(target::kOpcodeClasses[1])};

// The RESUME operand bit that tells the interpreter a yield left exactly one handler active.
int32_t resume_depth1_mask(PythonVersion target) { return target::resume_depth_bit_is_eight(target) ? 8 : 4; }

}  // namespace

StepResult mark_except_handlers(CodeUnit& unit) {
  FlowGraph& g = unit.graph;
  if (!g.may_hold_handler_setups() || g.facts.handlers_marked) return {};
  // Only the blocks that may hold a set-up are read whole (see first_possible_target).
  const bool ends_only = g.facts.jumps_end_blocks;
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    const Instr* const end = g[b].end();
    for (const Instr* instr = FlowGraph::first_possible_target(g[b], ends_only); instr != end; ++instr) {
      if (target::is_block_push(instr->opcode)) g[instr->target].except_handler = true;
    }
  }
  return {};
}

StepResult label_exception_targets(CodeUnit& unit) {
  FlowGraph& g = unit.graph;
  const PythonVersion target = unit.target;
  // Without handler set-ups every instruction keeps "no handler", which it was built with,
  // and a yield leaves no handler active; only POP_BLOCKs (made NOPs) and 3.12's yields (the
  // handler depth for their operand) would change.
  if (!g.may_hold_handler_setups() && !g.may_hold(Opcode::POP_BLOCK) &&
      (target::resume_tells_handler_depth(target) || !g.may_hold(Opcode::YIELD_VALUE))) {
    return {};
  }
  const uint8_t* classes = target::opcode_classes(target);
  const bool* special_kinds = kSpecialKinds[at_least(target, PythonVersion::Py314) ? 1 : 0].has;
  // The stack each block starts with, handed on along the edges the first time their targets
  // are reached.
  thread_local ExceptStacks except_stacks;
  thread_local std::vector<int32_t> stacks;
  thread_local std::vector<BlockId> todo;
  except_stacks.reset();
  stacks.resize(g.arena_size());
  todo.clear();
  g.reset_visited();
  todo.push_back(g.entry);
  g[g.entry].visited = true;
  stacks[g.entry.position()] = ExceptStacks::kEmpty;
  while (!todo.empty()) {
    BlockId b = todo.back();
    todo.pop_back();
    int32_t stack = stacks[b.position()];
    BlockId handler = except_stacks.top(stack);
    int32_t last_yield_except_depth = -1;
    // The walk only marks blocks and hands out stacks: the block's instructions stay put.
    BasicBlock& block = g[b];
    const bool falls_through = cfg::has_fallthrough(block);
    for (Instr& instr : block) {
      // Most instructions only take the current handler.
      if (!special_kinds[target::raw(instr.opcode)]) {
        instr.except = handler;
        continue;
      }
      // The kind's class bits, read once for both tests below.
      const uint8_t kind = classes[target::raw(instr.opcode)];
      if (kind & target::kClassBlockPush) {
        BlockId handler_block = instr.target;
        if (!g[handler_block].visited) {
          stacks[handler_block.position()] = stack;
          todo.push_back(handler_block);
          g[handler_block].visited = true;
        }
        if (instr.opcode == Opcode::SETUP_WITH || instr.opcode == Opcode::SETUP_CLEANUP) {
          g[handler_block].preserve_lasti = true;
        }
        stack = except_stacks.push(stack, handler_block);
        handler = handler_block;
      } else if (instr.opcode == Opcode::POP_BLOCK) {
        stack = except_stacks.pop(stack);
        handler = except_stacks.top(stack);
        // 3.12 keeps the POP_BLOCK (without a handler) until the pseudo-instructions are
        // made real, after the line numbers are resolved: one that takes a line can stay as
        // a NOP.
        if (target::drops_pop_block_with_handlers(target)) {
          block.make_nop(instr);
        }
      } else if (kind & target::kClassJump) {
        instr.except = handler;
        BlockId jump_target = instr.target;
        if (!g[jump_target].visited) {
          stacks[jump_target.position()] = stack;
          todo.push_back(jump_target);
          g[jump_target].visited = true;
        }
      } else if (instr.opcode == Opcode::YIELD_VALUE) {
        instr.except = handler;
        if (!target::resume_tells_handler_depth(target)) {
          instr.oparg = except_stacks.depth(stack);
        } else {
          last_yield_except_depth = except_stacks.depth(stack);
        }
      } else if (instr.opcode == Opcode::RESUME) {
        instr.except = handler;
        if (target::resume_tells_handler_depth(target) && instr.oparg != 0) {
          if (last_yield_except_depth == 1) instr.oparg |= resume_depth1_mask(target);
          last_yield_except_depth = -1;
        }
      } else {
        instr.except = handler;
      }
    }
    BlockId next = block.next;
    if (falls_through && next != kNoBlock && !g[next].visited) {
      stacks[next.position()] = stack;
      todo.push_back(next);
      g[next].visited = true;
    }
  }
  return {};
}

}  // namespace tulo::assembler::passes
