// The unit's cached facts recomputed from its graph (see UnitFacts), after the graph's own.
#include <optional>
#include <vector>

#include "assembler/passes/cfg_passes.h"
#include "target/changes.h"

namespace tulo::assembler::passes {

namespace {

// The first block in layout order whose count, emptiness or handler mark is not what
// remove_unreachable would leave: a reachable block counts the edges from reachable blocks
// into it (the entry one more); an unreachable one is empty, counted 0 and no handler.
std::optional<cfg::StaleFact> stale_reachability(const FlowGraph& g) {
  const uint8_t* classes = target::opcode_classes(g.target());
  std::vector<int32_t> counts(g.arena_size(), 0);
  std::vector<bool> reached(g.arena_size(), false);
  std::vector<BlockId> stack;
  auto edge = [&](BlockId to) {
    ++counts[to.position()];
    if (!reached[to.position()]) {
      reached[to.position()] = true;
      stack.push_back(to);
    }
  };
  edge(g.entry);
  while (!stack.empty()) {
    const BasicBlock& block = g[stack.back()];
    stack.pop_back();
    if (block.next != kNoBlock && cfg::has_fallthrough(block)) edge(block.next);
    for (const Instr& instr : block) {
      if ((classes[target::raw(instr.opcode)] & (target::kClassJump | target::kClassBlockPush)) != 0) {
        edge(instr.target);
      }
    }
  }
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    const BasicBlock& block = g[b];
    const bool as_walked = reached[b.position()]
                               ? block.predecessors == counts[b.position()]
                               : block.predecessors == 0 && block.empty() && !block.except_handler;
    if (!as_walked) return cfg::StaleFact{"reachability_walked", b};
  }
  return std::nullopt;
}

}  // namespace

std::optional<cfg::StaleFact> verify_facts(const CodeUnit& unit) {
  if (auto stale = cfg::verify_facts(unit.graph)) return stale;
  const FlowGraph& g = unit.graph;
  const UnitFacts& facts = unit.facts;
  // The blocks walked by the first line-number run that marks are unmarked only where every
  // instruction has a line; those added since are walked again whatever their marks.
  const bool marks_read = facts.lines_walked && target::resolves_lines_again(unit.target);
  const bool complete = lines_still_complete(unit);
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    const BasicBlock& block = g[b];
    const bool marked_unmissing = marks_read && b.position() < facts.lines_arena && !block.facts.lines_missing;
    for (const Instr& instr : block) {
      if (complete && instr.location.lineno < 0 && instr.opcode != Opcode::NOP) {
        return cfg::StaleFact{"lines_complete", b};
      }
      if (marked_unmissing && instr.location.lineno == -1) return cfg::StaleFact{"lines_missing", b};
    }
  }
  if (reachability_still_current(unit)) return stale_reachability(g);
  return std::nullopt;
}

std::optional<cfg::StaleFact> verify_facts_before(const CodeUnit& unit, const Step& step) {
  // A line-number run skipped on complete lines leaves a NOP without one as it is: none is
  // left by then (the NOP removal before each run drops them).
  if (step.run == resolve_line_numbers && lines_still_complete(unit)) {
    for (BlockId b = unit.graph.entry; b != kNoBlock; b = unit.graph[b].next) {
      for (const Instr& instr : unit.graph[b]) {
        if (instr.location.lineno < 0) return cfg::StaleFact{"lines_complete", b};
      }
    }
  }
  return std::nullopt;
}

}  // namespace tulo::assembler::passes
