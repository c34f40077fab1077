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

// The pairs, as one table: a kind's class (1: LOAD_FAST, 2: STORE_FAST, 0: any other) and the
// superinstruction of a pair of classes (NOP: none), so that the walk below decides a pair
// with one load and one test (kPairMask).
struct PairTables {
  uint8_t class_of[256] = {};
  Opcode super_of[4][4] = {};
};

constexpr PairTables make_pair_tables() {
  PairTables tables;
  for (auto& row : tables.super_of) {
    for (Opcode& op : row) op = Opcode::NOP;
  }
  tables.class_of[target::raw(Opcode::LOAD_FAST)] = 1;
  tables.class_of[target::raw(Opcode::STORE_FAST)] = 2;
  tables.super_of[1][1] = Opcode::LOAD_FAST_LOAD_FAST;
  tables.super_of[2][1] = Opcode::STORE_FAST_LOAD_FAST;
  tables.super_of[2][2] = Opcode::STORE_FAST_STORE_FAST;
  return tables;
}

inline constexpr PairTables kPairTables = make_pair_tables();
static_assert(kPairTables.class_of[target::raw(Opcode::NOP)] == 0, "a NOP starts no pair");

// The pairs of classes that make a superinstruction, bit 4 * first + second.
constexpr uint32_t make_pair_mask() {
  uint32_t mask = 0;
  for (int first = 0; first < 4; ++first) {
    for (int second = 0; second < 4; ++second) {
      if (kPairTables.super_of[first][second] != Opcode::NOP) mask |= uint32_t{1} << (first * 4 + second);
    }
  }
  return mask;
}

inline constexpr uint32_t kPairMask = make_pair_mask();

}  // namespace

StepResult insert_superinstructions(CodeUnit& unit) {
  FlowGraph& g = unit.graph;
  // No pass before this one makes a LOAD_FAST or STORE_FAST, so a graph built without either
  // (a module or class body) has no pair. The last NOP removal ended on a round that removed
  // none, and no step since wrote a NOP: only a block where a pair was made has one to remove.
  // Its removal reads the block and the line the next block starts on, which the pairs leave
  // as it was (they turn no block's first instruction into a NOP), so it is done at once.
  if (!g.may_hold(Opcode::LOAD_FAST) && !g.may_hold(Opcode::STORE_FAST)) return {};
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    BasicBlock& block = g[b];
    // The rewrites change no block's size nor buffer: its end is read once (the writes through
    // the instructions would otherwise make the compiler read it again at every step).
    if (block.size() < 2) continue;
    Instr* const last = block.end() - 1;
    bool made = false;
    // The class of the instruction at `inst`: a pair made turns its second instruction into a
    // NOP, which starts none; a pair refused leaves it to start the next one.
    uint8_t klass = kPairTables.class_of[target::raw(block.begin()->opcode)];
    for (Instr* inst = block.begin(); inst < last; ++inst) {
      Instr& next = inst[1];
      uint8_t next_class = kPairTables.class_of[target::raw(next.opcode)];
      if (((kPairMask >> (klass * 4 + next_class)) & 1) != 0 &&
          make_super_instruction(block, *inst, next, kPairTables.super_of[klass][next_class])) {
        made = true;
        next_class = 0;
      }
      klass = next_class;
    }
    if (made) remove_block_redundant_nops(unit, b);
  }
  return {};
}

}  // namespace tulo::assembler::passes
