// Pseudo-instructions made real: the handler set-ups become NOPs (the exception table now
// holds them), LOAD_CLOSURE a LOAD_FAST, STORE_FAST_MAYBE_NULL a STORE_FAST; 3.14's
// non-popping conditional jumps a COPY, TO_BOOL and popping jump.
#include "assembler/passes/cfg_passes.h"
#include "target/changes.h"

namespace tulo::assembler::passes {

StepResult convert_pseudo_conditional_jumps(CodeUnit& unit) {
  FlowGraph& g = unit.graph;
  // The passes only copy these jumps: a graph built without them has none.
  if (!g.may_hold_any({Opcode::JUMP_IF_FALSE, Opcode::JUMP_IF_TRUE})) return {};
  // Where jumps end their blocks (in a graph from the builder, until NOT_TAKEN follows
  // them), only the last instruction of each can be one.
  const bool ends_only = g.facts.jumps_end_blocks;
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    BasicBlock& block = g[b];
    for (int32_t i = ends_only && block.size() > 0 ? block.size() - 1 : 0; i < block.size(); ++i) {
      Instr& instr = block[i];
      if (instr.opcode != Opcode::JUMP_IF_FALSE && instr.opcode != Opcode::JUMP_IF_TRUE) continue;
      instr.opcode = instr.opcode == Opcode::JUMP_IF_FALSE ? Opcode::POP_JUMP_IF_FALSE : Opcode::POP_JUMP_IF_TRUE;
      Instr copy{Opcode::COPY, 1, instr.location, kNoBlock, instr.except};
      Instr to_bool{Opcode::TO_BOOL, 0, instr.location, kNoBlock, instr.except};
      block.insert(i++, copy);
      block.insert(i++, to_bool);
    }
  }
  return {};
}

namespace {

// The kinds convert_pseudo_ops rewrites on each target (one load per instruction where the
// tests below would take five).
constexpr KindSet make_rewritten_kinds(PythonVersion target) {
  KindSet kinds = {Opcode::SETUP_FINALLY, Opcode::SETUP_CLEANUP, Opcode::SETUP_WITH, Opcode::POP_BLOCK,
                   Opcode::STORE_FAST_MAYBE_NULL};
  if (target::load_closure_is_pseudo(target)) kinds.add(Opcode::LOAD_CLOSURE);
  if (target::get_iter_takes_oparg(target)) kinds.add(Opcode::GET_ITER);
  return kinds;
}

inline constexpr KindSet kRewrittenKinds[kPythonVersionCount] = {
    make_rewritten_kinds(PythonVersion::Py312), make_rewritten_kinds(PythonVersion::Py313),
    make_rewritten_kinds(PythonVersion::Py314), make_rewritten_kinds(PythonVersion::Py315)};

}  // namespace

StepResult convert_pseudo_ops(CodeUnit& unit) {
  FlowGraph& g = unit.graph;
  // No pass creates any of the kinds rewritten here: a graph built without them has none.
  const bool rewrites = g.may_hold_any({Opcode::SETUP_FINALLY, Opcode::SETUP_CLEANUP, Opcode::SETUP_WITH,
                                        Opcode::POP_BLOCK, Opcode::STORE_FAST_MAYBE_NULL}) ||
                        (target::load_closure_is_pseudo(unit.target) && g.may_hold(Opcode::LOAD_CLOSURE)) ||
                        (target::get_iter_takes_oparg(unit.target) && g.may_hold(Opcode::GET_ITER));
  const bool* rewritten = kRewrittenKinds[index_of(unit.target)].has;
  for (BlockId b = rewrites ? g.entry : kNoBlock; b != kNoBlock; b = g[b].next) {
    BasicBlock& block = g[b];
    for (int32_t i = 0; i < block.size(); ++i) {
      Instr& instr = block[i];
      if (!rewritten[target::raw(instr.opcode)]) continue;
      if (target::is_block_push(instr.opcode) || instr.opcode == Opcode::POP_BLOCK) {
        block.make_nop(instr);
      } else if (instr.opcode == Opcode::LOAD_CLOSURE && target::load_closure_is_pseudo(unit.target)) {
        instr.opcode = Opcode::LOAD_FAST;
      } else if (instr.opcode == Opcode::STORE_FAST_MAYBE_NULL) {
        instr.opcode = Opcode::STORE_FAST;
      } else if (instr.opcode == Opcode::GET_ITER && instr.oparg != 0 && target::get_iter_takes_oparg(unit.target)) {
        // 3.15's code generator marks the GET_ITER of `yield from` with 1; the code object
        // carries 3 for it.
        instr.oparg = 3;
      }
    }
  }
  if (rewrites) {
    // The kinds made here, and the handler edges the set-ups made NOPs drop (the last
    // reachability walk's counts no longer hold), for the graph's facts.
    if (target::load_closure_is_pseudo(unit.target) && g.may_hold(Opcode::LOAD_CLOSURE)) g.note_made(Opcode::LOAD_FAST);
    if (g.may_hold(Opcode::STORE_FAST_MAYBE_NULL)) g.note_made(Opcode::STORE_FAST);
    if (g.may_hold_handler_setups()) ++unit.facts.jump_rewrites;
  }
  const int32_t removed_nops = remove_graph_redundant_nops(unit);
  if (!target::removes_nops_with_redundant_jumps(unit.target)) return {};
  // From 3.14 the NOPs and redundant jumps go as remove_redundant_nops_and_jumps removes
  // them, whose first round of NOPs is the one above. When it removed none, the jump walk
  // finds nothing: the last such walk (the optimisation's, or the cold blocks' after they
  // moved) was followed by a round that removed no NOP, and whether a jump is redundant
  // depends only on which blocks are empty. The steps since then emptied none: they make no
  // NOP outside a block they leave holding a pair, add instructions, or move blocks and end
  // with the same removal; and adding instructions makes no jump redundant (the first block
  // with instructions after the jump's target and after its own block move earlier, and meet
  // only where they already met).
  if (removed_nops != 0) remove_redundant_jumps_after_nops(unit, removed_nops);
  return {};
}

}  // namespace tulo::assembler::passes
