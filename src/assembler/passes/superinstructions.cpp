// From 3.13: two loads or stores of locals in a row on one line become one instruction when
// both locals are among the first 16.
#include "assembler/passes/cfg_passes.h"

namespace tulo::assembler::passes {

namespace {

// Whether the pair was made.
bool make_super_instruction(BasicBlock& block, Instr& inst1, Instr& inst2, Opcode super_op) {
  int32_t line1 = inst1.location.lineno;
  int32_t line2 = inst2.location.lineno;
  if (line1 >= 0 && line2 >= 0 && line1 != line2) return false;
  if (inst1.oparg >= 16 || inst2.oparg >= 16) return false;
  inst1.oparg = (inst1.oparg << 4) | inst2.oparg;
  inst1.opcode = super_op;
  block.make_nop(inst2);
  return true;
}

}  // namespace

StepResult insert_superinstructions(CodeUnit& unit) {
  FlowGraph& g = unit.graph;
  // No pass before this one makes a LOAD_FAST or STORE_FAST, so a graph built without either
  // (a module or class body) has no pair. The last NOP removal ended on a round that removed
  // none, and no step since wrote a NOP: only a block where a pair was made has one to remove.
  // Its removal reads the block and the line the next block starts on, which the pairs leave
  // as it was (they turn no block's first instruction into a NOP), so it is done at once.
  if (!g.built_with(Opcode::LOAD_FAST) && !g.built_with(Opcode::STORE_FAST)) return {};
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    BasicBlock& block = g[b];
    // The rewrites change no block's size nor buffer: its end is read once (the writes through
    // the instructions would otherwise make the compiler read it again at every step).
    if (block.size() < 2) continue;
    Instr* const last = block.end() - 1;
    bool made = false;
    for (Instr* inst = block.begin(); inst < last; ++inst) {
      // Every pair ends in a LOAD_FAST or a STORE_FAST and starts with one: an instruction of
      // another kind ends no pair and starts none, so the pair after it is passed over too.
      Instr& next = inst[1];
      if (next.opcode != Opcode::LOAD_FAST && next.opcode != Opcode::STORE_FAST) {
        ++inst;
        continue;
      }
      if (inst->opcode == Opcode::LOAD_FAST) {
        if (next.opcode == Opcode::LOAD_FAST) made |= make_super_instruction(block, *inst, next, Opcode::LOAD_FAST_LOAD_FAST);
      } else if (inst->opcode == Opcode::STORE_FAST) {
        if (next.opcode == Opcode::LOAD_FAST) {
          made |= make_super_instruction(block, *inst, next, Opcode::STORE_FAST_LOAD_FAST);
        } else if (next.opcode == Opcode::STORE_FAST) {
          made |= make_super_instruction(block, *inst, next, Opcode::STORE_FAST_STORE_FAST);
        }
      }
    }
    if (made) remove_block_redundant_nops(unit, b);
  }
  return {};
}

}  // namespace tulo::assembler::passes
