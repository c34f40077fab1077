// Line numbers for instructions the code generator left without one: an exit block (or, from
// 3.13, a block with an interrupt check) reached by several jumps is copied for each jump so
// that every copy can take its jump's line; then locations flow forward inside blocks and into
// successors that have a single predecessor.
#include "assembler/passes/cfg_passes.h"
#include "target/changes.h"

namespace tulo::assembler::passes {

namespace {

bool is_exit_or_eval_check_without_lineno_slow(const CodeUnit& unit, const BasicBlock& block) {
  if (!cfg::has_no_lineno(block)) return false;
  if (cfg::exits_scope(block)) return true;
  if (!target::copies_eval_break_blocks_for_lines(unit.target)) return false;
  for (int32_t i = 0; i < block.size(); ++i) {
    if (target::has_eval_break(block[i].opcode, unit.target)) return true;
  }
  return false;
}

// The line test first, inline: nearly every block has a line at its first instruction, which is
// looked at here before the walk over the block.
inline bool is_exit_or_eval_check_without_lineno(const CodeUnit& unit, const BasicBlock& block) {
  if (!block.empty() && block[0].location.lineno >= 0) return false;
  return is_exit_or_eval_check_without_lineno_slow(unit, block);
}

BlockId copy_basicblock(FlowGraph& g, BlockId block) {
  BlockId result = g.new_block();
  for (int32_t i = 0, n = g[block].size(); i < n; ++i) g[result].append(g[block][i]);
  return result;
}

// Whether a block with instructions starts with one without a line: only such a block can be
// an exit or interrupt check without a line number (most units have none).
bool has_block_starting_without_lineno(const FlowGraph& g) {
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    const BasicBlock& block = g[b];
    if (!block.empty() && block[0].location.lineno < 0) return true;
  }
  return false;
}

void duplicate_exits_without_lineno(CodeUnit& unit) {
  FlowGraph& g = unit.graph;
  // Both walks below act on such blocks only.
  if (!has_block_starting_without_lineno(g)) return;
  // The labels of the copies follow the largest one, found when the first copy is made (few
  // units make one).
  int32_t next_label = cfg::kNoLabel;
  // Copy every exit block without a line number that a jump targets.
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    Instr* last = g[b].last();
    if (last == nullptr || !target::is_jump_opcode(last->opcode, unit.target)) continue;
    BlockId target =
        target::lines_pass_through_empty_blocks(unit.target) ? first_nonempty(g, last->target) : last->target;
    if (is_exit_or_eval_check_without_lineno(unit, g[target]) && g[target].predecessors > 1) {
      if (next_label == cfg::kNoLabel) next_label = g.max_label() + 1;
      BlockId new_target = copy_basicblock(g, target);
      last = g[b].last();
      g[new_target][0].location = last->location;
      last->target = new_target;
      --g[target].predecessors;
      g[new_target].predecessors = 1;
      g[new_target].next = g[target].next;
      g[new_target].label = next_label++;
      g[target].next = new_target;
    }
  }
  // Exit blocks without a line number left can only be reached by falling through, from one
  // predecessor: they take its last location.
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    BlockId next = g[b].next;
    if (cfg::has_fallthrough(g[b]) && next != kNoBlock && g[b].size() > 0) {
      if (is_exit_or_eval_check_without_lineno(unit, g[next])) {
        g[next][0].location = g[b].last()->location;
      }
    }
  }
}

// The first instruction from `from` on whose line is negative (`end` if none; `last` is the
// block's last instruction). Nearly every instruction has a line: the scan looks at two per step.
inline Instr* first_with_negative_line(Instr* from, const Instr* const last, Instr* const end) {
  for (; from < last; from += 2) {
    // One test for the pair: the sign of the two lines or-ed.
    if ((from[0].location.lineno | from[1].location.lineno) < 0) [[unlikely]] {
      return from[0].location.lineno < 0 ? from : from + 1;
    }
  }
  return from != end && from->location.lineno < 0 ? from : end;
}

// How a run walks the instructions inside the blocks.
enum class Walk {
  // The first run of the targets that run twice: tells whether every instruction has a line
  // afterwards, and marks the blocks it leaves an instruction without one in.
  kTell,
  // Every block (3.12's single run).
  kAll,
  // The second run: only the blocks that may hold an instruction without a line, those
  // marked (see BlockFacts::lines_missing) and those added since the first run (at
  // `walked_arena` and after, which it marks as the first run does). In any other block every
  // instruction has a line, so the walk would change none of them and leave the last one's
  // location to pass on.
  kMarked,
};

// With kTell, returns whether every instruction has a line afterwards (false when one may
// have none); else false.
template <Walk walk>
bool propagate_line_numbers(CodeUnit& unit, size_t walked_arena = 0) {
  constexpr bool tell = walk == Walk::kTell;
  FlowGraph& g = unit.graph;
  // A block's instructions without a line before its first one with a line keep none, and an
  // instruction may hold a negative line other than "none" (which passes on): the blocks' first
  // lines and those other negative lines, or-ed together, tell both by their sign, as the walk
  // below leaves them. A location given to the first instruction of a block walked before only
  // adds a line, so the answer may only err towards "none".
  int32_t lines_seen = 0;
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    BasicBlock& block = g[b];
    const Instr* last = block.last();
    if (last == nullptr) {
      if constexpr (tell) block.facts.lines_missing = true;
      continue;
    }
    // The location the next instruction without a line takes (held by reference: the block's
    // instructions stay put here).
    static constexpr Location kNone = Location::none();
    const Location* prev = &kNone;
    if (walk == Walk::kMarked && b.position() < walked_arena && !block.facts.lines_missing) {
      prev = &last->location;
    } else if constexpr (tell) {
      // An instruction without a line is left only before the first with one (the block's
      // first instruction may take one afterwards, from a predecessor walked later). No pass
      // before this run marks a block: only the blocks left such instructions are marked.
      if (block[0].location.lineno == -1) block.facts.lines_missing = true;
      lines_seen |= block[0].location.lineno;
      // Only instructions with a negative line do anything: the runs between them are passed
      // over, each leaving its last instruction as the one whose location passes on. (On the
      // first run, which tells, nearly every instruction has a line; later runs and 3.12's
      // meet more without one, where the plain walk costs less.)
      Instr* const end = block.end();
      for (Instr* run = block.begin();;) {
        Instr* const instr = first_with_negative_line(run, last, end);
        if (instr != run) prev = &instr[-1].location;
        if (instr == end) break;
        if (instr->location.lineno == -1) {
          instr->location = *prev;
        } else {
          prev = &instr->location;
          lines_seen |= instr->location.lineno;
        }
        run = instr + 1;
      }
    } else {
      // The second run marks the blocks added since the first as the first marks its own, so
      // that the marks hold for every block walked.
      if (walk == Walk::kMarked && block[0].location.lineno == -1) block.facts.lines_missing = true;
      for (Instr& instr : block) {
        if (instr.location.lineno == -1) {
          instr.location = *prev;
        } else {
          prev = &instr.location;
        }
      }
    }
    const Location prev_location = *prev;
    BlockId next = block.next;
    if (cfg::has_fallthrough(block) && next != kNoBlock && g[next].predecessors == 1) {
      if (g[next].size() > 0 && g[next][0].location.lineno == -1) g[next][0].location = prev_location;
    }
    if (target::is_jump_opcode(last->opcode, unit.target)) {
      BlockId target = last->target;
      if (target::lines_pass_through_empty_blocks(unit.target)) {
        while (g[target].empty() && g[target].predecessors == 1) target = g[target].next;
      }
      if (g[target].predecessors == 1 && g[target].size() > 0 && g[target][0].location.lineno == -1) {
        g[target][0].location = prev_location;
      }
    }
  }
  return tell && lines_seen >= 0;
}

// 3.12: a block that still ends in a RETURN_VALUE without a line (the return of a class
// body's `__classcell__` after handlers whose exits have none) takes, for each of its
// instructions, the line alone of the last located instruction ending a block before it in the
// layout (the unit's first line if none): no end line, no columns.
void guarantee_lineno_for_exits(CodeUnit& unit) {
  FlowGraph& g = unit.graph;
  int32_t lineno = unit.firstlineno;
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    BasicBlock& block = g[b];
    const Instr* last = block.last();
    if (last == nullptr) continue;
    if (last->location.lineno >= 0) {
      lineno = last->location.lineno;
    } else if (last->opcode == Opcode::RETURN_VALUE) {
      for (Instr& instr : block) instr.location.lineno = lineno;
    }
  }
}

}  // namespace

StepResult resolve_line_numbers(CodeUnit& unit) {
  // Every walk below acts on instructions without a line only.
  if (lines_still_complete(unit)) return {};
  duplicate_exits_without_lineno(unit);
  // Whether the run leaves every instruction a line is asked on the first run of the targets
  // that run again (3.12 runs once). (3.12's exit lines below only add lines.)
  const bool tell = target::resolves_lines_again(unit.target) && !unit.facts.lines_walked;
  if (tell) {
    unit.facts.lines_complete = propagate_line_numbers<Walk::kTell>(unit);
  } else if (unit.facts.lines_walked) {
    unit.facts.lines_complete = propagate_line_numbers<Walk::kMarked>(unit, unit.facts.lines_arena);
  } else {
    unit.facts.lines_complete = propagate_line_numbers<Walk::kAll>(unit);
  }
  unit.facts.lines_walked = true;
  unit.facts.lines_arena = unit.graph.arena_size();
  if (target::guarantees_exit_lines(unit.target)) guarantee_lineno_for_exits(unit);
  return {};
}

}  // namespace tulo::assembler::passes
