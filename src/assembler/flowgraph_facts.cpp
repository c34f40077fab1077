// The graph's cached facts recomputed from its blocks (see GraphFacts and BlockFacts): the
// check the debug and sanitize builds make after every step, and the tests' measure.
#include <optional>

#include "assembler/flowgraph.h"
#include "common/str_cat.h"

namespace tulo::assembler::cfg {

std::string StaleFact::text() const {
  if (block == kNoBlock) return std::string(fact);
  return str_cat(fact, " at block ", block.position());
}

std::optional<StaleFact> verify_facts(const FlowGraph& g) {
  const GraphFacts& facts = g.facts;
  const uint8_t* classes = target::opcode_classes(g.target());
  // Every instruction is read, as no pass reads them: the facts are what lets the passes skip.
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    const BasicBlock& block = g[b];
    if (facts.depths_unknown && block.startdepth != kUnknownDepth) return StaleFact{"depths_unknown", b};
    for (int32_t i = 0; i < block.size(); ++i) {
      const Instr& instr = block[i];
      const uint8_t klass = classes[target::raw(instr.opcode)];
      const bool before_end = i + 1 < block.size();
      if (block.facts.nop_free && instr.opcode == Opcode::NOP) return StaleFact{"nop_free", b};
      if (!g.may_hold(instr.opcode)) return StaleFact{"kinds", b};
      if ((klass & target::kClassBlockPush) != 0) {
        if (!block.facts.holds_setup) return StaleFact{"holds_setup", b};
        if (facts.handlers_marked && !g[instr.target].except_handler) return StaleFact{"handlers_marked", b};
      }
      if (before_end && facts.jumps_end_blocks && (klass & target::kClassJump) != 0) {
        return StaleFact{"jumps_end_blocks", b};
      }
      if (before_end && facts.fresh_from_builder && (klass & (target::kClassJump | target::kClassScopeExit)) != 0) {
        return StaleFact{"fresh_from_builder", b};
      }
    }
  }
  return std::nullopt;
}

}  // namespace tulo::assembler::cfg
