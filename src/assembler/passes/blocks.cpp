// The peephole pass over each block: constants that decide a condition, jumps to jumps,
// instruction pairs that fold into one, constant folding, and SWAP runs.
#include "assembler/passes/cfg_passes.h"
#include "target/changes.h"
#include "target/mod.h"

namespace tulo::assembler::passes {

namespace {

// COMPARE_OP's operand bit that makes it push a Boolean.
constexpr int32_t kCompareToBool = 16;

Opcode opcode_at(const BasicBlock& block, int32_t i) {
  return i < block.size() ? block[i].opcode : Opcode::CACHE;  // CACHE: "no instruction"
}

// The first instruction of a jump's target; a NOP for other instructions.
[[gnu::always_inline]] inline Instr first_of_target(const FlowGraph& g, const Instr& inst) {
  if (!target::has_target(inst.opcode, g.target()) || g[inst.target].empty()) return Instr{};
  return g[inst.target][0];
}

void set_op(Instr& instr, Opcode opcode, int32_t oparg = 0) {
  instr.opcode = opcode;
  instr.oparg = oparg;
}

// Jump threading: `inst` (the block's last instruction) jumps to a block starting with a jump.
// 3.13 and later turn `inst` into a NOP and append a new jump to the final target with the
// location of the jump it passes; 3.12 retargets `inst` in place when the lines allow.
// Returns 1 when the instruction at the current position must be looked at again.
int32_t jump_thread(CodeUnit& unit, BlockId b, int32_t index, const Instr& target_instr, Opcode opcode) {
  FlowGraph& g = unit.graph;
  Instr& inst = g[b][index];
  if (target::threads_jumps_in_place(unit.target)) {
    if ((inst.location.lineno == target_instr.location.lineno || target_instr.location.lineno == -1) &&
        inst.target != target_instr.target) {
      ++unit.facts.jump_rewrites;
      inst.target = target_instr.target;
      inst.opcode = opcode;
      return 1;
    }
    return 0;
  }
  if (inst.target == target_instr.target) return 0;  // nothing would change (and loop)
  BlockId final_target = target_instr.target;
  Location location = target_instr.location;
  ++unit.facts.jump_rewrites;
  set_op(inst, Opcode::NOP);
  g[b].add(opcode, g[final_target].label, location, final_target);
  if (location.lineno == -1) note_line_missing(unit, g[b]);
  return 1;
}

// The instructions after a constant load that fold_constant_condition looks at, as one
// table (asked after every constant load).
inline constexpr KindSet kDecidingKinds = {Opcode::POP_JUMP_IF_FALSE, Opcode::POP_JUMP_IF_TRUE, Opcode::JUMP_IF_FALSE,
                                           Opcode::JUMP_IF_TRUE, Opcode::IS_OP, Opcode::TO_BOOL};

bool decides_on_constant(Opcode nextop) { return kDecidingKinds.contains(nextop); }

// The constant a LOAD_CONST (or LOAD_SMALL_INT) followed by a condition decides.
void fold_constant_condition(CodeUnit& unit, BasicBlock& block, int32_t i, Instr& inst, Opcode opcode, int32_t oparg,
                             Opcode nextop) {
  const PythonVersion target = unit.target;
  Instr load{opcode, oparg, {}, kNoBlock, kNoBlock};
  switch (nextop) {
    case Opcode::POP_JUMP_IF_FALSE:
    case Opcode::POP_JUMP_IF_TRUE:
    case Opcode::JUMP_IF_FALSE:
    case Opcode::JUMP_IF_TRUE: {
      if ((nextop == Opcode::JUMP_IF_FALSE || nextop == Opcode::JUMP_IF_TRUE) &&
          !target::bool_ops_jump_without_copy(target)) {
        return;
      }
      bool is_true = loaded_constant(unit, load).truthiness();
      ++unit.facts.jump_rewrites;
      // The popping jumps take the constant with them; the others leave it for the target.
      if (nextop == Opcode::POP_JUMP_IF_FALSE || nextop == Opcode::POP_JUMP_IF_TRUE) set_op(inst, Opcode::NOP);
      bool jump_if_true = nextop == Opcode::POP_JUMP_IF_TRUE || nextop == Opcode::JUMP_IF_TRUE;
      if (is_true == jump_if_true) {
        block[i + 1].opcode = Opcode::JUMP;
      } else {
        set_op(block[i + 1], Opcode::NOP);
      }
      return;
    }
    case Opcode::IS_OP: {
      // None `is` / `is not` a value, then a jump on the result: POP_JUMP_IF_NONE or
      // POP_JUMP_IF_NOT_NONE.
      if (!loaded_constant(unit, load).is(constant::ConstantKind::None)) return;
      if (block.size() <= i + 2) return;
      Instr* is_instr = &block[i + 1];
      Instr* jump_instr = &block[i + 2];
      if (target::emits_to_bool(target) && jump_instr->opcode == Opcode::TO_BOOL) {
        // The TO_BOOL goes whatever follows.
        set_op(*jump_instr, Opcode::NOP);
        if (block.size() <= i + 3) return;
        jump_instr = &block[i + 3];
      }
      bool invert = is_instr->oparg != 0;
      if (jump_instr->opcode == Opcode::POP_JUMP_IF_FALSE) {
        invert = !invert;
      } else if (jump_instr->opcode != Opcode::POP_JUMP_IF_TRUE) {
        return;
      }
      ++unit.facts.jump_rewrites;
      set_op(inst, Opcode::NOP);
      set_op(*is_instr, Opcode::NOP);
      jump_instr->opcode = invert ? Opcode::POP_JUMP_IF_NOT_NONE : Opcode::POP_JUMP_IF_NONE;
      return;
    }
    case Opcode::TO_BOOL: {
      if (!target::emits_to_bool(target)) return;
      bool is_true = loaded_constant(unit, load).truthiness();
      int32_t index = unit.consts.add(ConstantValue::boolean(is_true));
      set_op(inst, Opcode::NOP);
      set_op(block[i + 1], Opcode::LOAD_CONST, index);
      return;
    }
    default: return;
  }
}

// What the peephole loop below looks at, per kind, in one 16-bit entry: the low byte says when
// the loop has a case for the kind that may act on the target, the high byte what the kind is
// as the next instruction. An instruction is looked at when its low byte has kAlways, or shares
// a bit with the high byte of the instruction after it: most kinds the loop has a case for act
// only before one kind or two (two stores to one local, a compare then TO_BOOL, ...), and the
// others are passed over without a decision. A kind that only matters as the instruction
// before (COPY up to 3.13, whose case reads the constant before it) counts as kAlways.
enum CaseBits : uint16_t {
  kAlways = 1,
  kBeforeStoreFast = 2,
  kBeforePushNull = 4,
  kBeforeToBool = 8,
  kBeforeUnaryNot = 16,
  kBeforeLoadGlobal = 32,
  kBeforeConstantUse = 64,  // RETURN_VALUE and the instructions that decide on a constant
  kBeforeIterOrContains = 128,  // GET_ITER and CONTAINS_OP
};

struct PeepholeKinds {
  uint16_t bits[256] = {};

  // Every kind as the next instruction lets a kAlways kind be looked at.
  constexpr PeepholeKinds() {
    for (uint16_t& entry : bits) entry = kAlways << 8;
  }

  constexpr void add(std::initializer_list<Opcode> ops, uint16_t when) {
    for (Opcode op : ops) bits[target::raw(op)] |= when;
  }
  constexpr void add_as_next(std::initializer_list<Opcode> ops, uint16_t as_next) {
    for (Opcode op : ops) bits[target::raw(op)] |= static_cast<uint16_t>(as_next << 8);
  }
};

// `folds_appended`: the target folds constant displays built by appends
// (target::folds_appended_constant_displays).
constexpr PeepholeKinds make_peephole_kinds(PythonVersion target, bool folds_appended) {
  PeepholeKinds kinds;
  kinds.add({Opcode::BUILD_TUPLE, Opcode::POP_JUMP_IF_NOT_NONE, Opcode::POP_JUMP_IF_NONE, Opcode::POP_JUMP_IF_FALSE,
             Opcode::POP_JUMP_IF_TRUE, Opcode::JUMP_IF_FALSE, Opcode::JUMP_IF_TRUE, Opcode::JUMP,
             Opcode::JUMP_NO_INTERRUPT, Opcode::SWAP},
            kAlways);
  kinds.add({Opcode::TO_BOOL}, kBeforeToBool);
  kinds.add_as_next({Opcode::STORE_FAST}, kBeforeStoreFast);
  kinds.add_as_next({Opcode::PUSH_NULL}, kBeforePushNull);
  kinds.add_as_next({Opcode::TO_BOOL}, kBeforeToBool);
  kinds.add_as_next({Opcode::UNARY_NOT}, kBeforeUnaryNot);
  kinds.add_as_next({Opcode::LOAD_GLOBAL}, kBeforeLoadGlobal);
  kinds.add_as_next({Opcode::RETURN_VALUE}, kBeforeConstantUse);
  for (int raw = 0; raw < 256; ++raw) {
    if (kDecidingKinds.has[raw]) kinds.bits[raw] |= static_cast<uint16_t>(kBeforeConstantUse << 8);
  }
  const bool newer = target::folds_constants_in_flow_graph(target);
  if (!newer) {
    kinds.add({Opcode::LOAD_CONST}, kBeforeConstantUse);
    kinds.add({Opcode::COPY}, kAlways);
  }
  if (!target::pushes_null_after_callable(target)) {
    kinds.add({Opcode::PUSH_NULL}, kBeforeLoadGlobal);
  } else {
    kinds.add({Opcode::STORE_FAST}, kBeforeStoreFast);
    kinds.add({Opcode::LOAD_GLOBAL}, kBeforePushNull);
    kinds.add({Opcode::COMPARE_OP}, kBeforeToBool);
    kinds.add({Opcode::CONTAINS_OP, Opcode::IS_OP}, newer ? kBeforeToBool | kBeforeUnaryNot : kBeforeToBool);
    kinds.add({Opcode::UNARY_NOT}, newer ? kAlways : kBeforeToBool | kBeforeUnaryNot);
  }
  if (newer) {
    kinds.add({Opcode::BUILD_LIST, Opcode::BUILD_SET, Opcode::UNARY_INVERT, Opcode::UNARY_NEGATIVE,
               Opcode::CALL_INTRINSIC_1, Opcode::BINARY_OP},
              kAlways);
  }
  if (folds_appended) {
    kinds.add({Opcode::LIST_APPEND, Opcode::SET_ADD}, kBeforeIterOrContains);
    kinds.add_as_next({Opcode::GET_ITER, Opcode::CONTAINS_OP}, kBeforeIterOrContains);
  }
  return kinds;
}

// [0]: 3.12, [1]: 3.13, [2]: 3.14 and later, [3]: 3.14 and later with the folding of constant
// displays built by appends.
inline constexpr PeepholeKinds kPeepholeKinds[4] = {
    make_peephole_kinds(PythonVersion::Py312, false), make_peephole_kinds(PythonVersion::Py313, false),
    make_peephole_kinds(PythonVersion::Py314, false), make_peephole_kinds(PythonVersion::Py314, true)};

const PeepholeKinds& peephole_kinds(PythonVersion target) {
  if (target == PythonVersion::Py312) return kPeepholeKinds[0];
  if (target == PythonVersion::Py313) return kPeepholeKinds[1];
  return kPeepholeKinds[target::folds_appended_constant_displays(target) ? 3 : 2];
}

// The instructions optimize_load_const looks at: the constant loads and COPY.
inline constexpr KindSet kConstLoadOrCopy = {Opcode::LOAD_CONST, Opcode::LOAD_SMALL_INT, Opcode::LOAD_COMMON_CONSTANT,
                                             Opcode::COPY};

// The index of the first instruction at or after `from` (a position in the block) of a kind
// `kinds` marks (the block's size when there is none), two instructions per step.
inline int32_t next_marked(const BasicBlock& block, int32_t from, const KindSet& kinds) {
  const Instr* const base = block.begin();
  const Instr* const end = block.end();
  const Instr* const last = end - 1;
  const Instr* instr = base + from;
  for (; instr < last; instr += 2) {
    if (kinds.contains(instr[0].opcode)) return static_cast<int32_t>(instr - base);
    if (kinds.contains(instr[1].opcode)) return static_cast<int32_t>(instr + 1 - base);
  }
  if (instr != end && !kinds.contains(instr->opcode)) ++instr;
  return static_cast<int32_t>(instr - base);
}

// Whether an instruction whose entry is `entry` is looked at before one whose entry is `next`
// (kNothingNext after the last one).
inline bool looked_at(uint16_t entry, uint16_t next) { return (entry & (next >> 8)) != 0; }
constexpr uint16_t kNothingNext = kAlways << 8;

// The index of the first instruction at or after `from` (a position in the block) that `kinds`
// says is looked at (the block's size when none is): the walks below pass over the others in
// one tight loop, one table load per instruction.
inline int32_t next_with_case(const BasicBlock& block, int32_t from, const PeepholeKinds& kinds) {
  const Instr* const base = block.begin();
  const Instr* const end = block.end();
  const Instr* instr = base + from;
  if (instr == end) return from;
  const Instr* const last = end - 1;
  uint16_t entry = kinds.bits[target::raw(instr->opcode)];
  for (; instr + 2 <= last; instr += 2) {
    const uint16_t entry1 = kinds.bits[target::raw(instr[1].opcode)];
    const uint16_t entry2 = kinds.bits[target::raw(instr[2].opcode)];
    if (looked_at(entry, entry1)) return static_cast<int32_t>(instr - base);
    if (looked_at(entry1, entry2)) return static_cast<int32_t>(instr + 1 - base);
    entry = entry2;
  }
  if (instr != last) {
    const uint16_t entry1 = kinds.bits[target::raw(instr[1].opcode)];
    if (looked_at(entry, entry1)) return static_cast<int32_t>(instr - base);
    ++instr;
    entry = entry1;
  }
  // The last instruction: nothing follows it.
  if (!looked_at(entry, kNothingNext)) ++instr;
  return static_cast<int32_t>(instr - base);
}

// `newer`: the target is 3.14 or later; `kinds`: peephole_kinds() of the target.
template <bool newer>
void optimize_block(CodeUnit& unit, BlockId b, const PeepholeKinds& kinds) {
  FlowGraph& g = unit.graph;
  const PythonVersion target = unit.target;
  const bool folds_appended = newer && target::folds_appended_constant_displays(target);
  // 3.12 and 3.13 look through a COPY 1 of a constant as if it were the constant.
  Opcode opcode = Opcode::CACHE;
  int32_t oparg = 0;
  // The rewrites below (and the folding and SWAP passes they call) make NOPs of this block's
  // instructions.
  g[b].facts.nop_free = false;
  // Whether the loop met a SWAP: it meets every SWAP the block ends with (SWAP has a case
  // below, and the one rewrite that makes a SWAP makes it at the next position).
  bool met_swap = false;
  for (int32_t i = 0; i < g[b].size(); ++i) {
    BasicBlock& block = g[b];
    // The instructions with no case below (and no COPY) are passed over: the switch would do
    // nothing for them, and only the last one is remembered as the instruction before.
    if (const int32_t next = next_with_case(block, i, kinds); next != i) {
      // (3.14 and later take the opcode and operand of the instruction with a case alone.)
      if constexpr (!newer) {
        opcode = block[next - 1].opcode;
        oparg = block[next - 1].oparg;
      }
      i = next;
      if (i == block.size()) break;
    }
    Instr& inst = block[i];
    if constexpr (newer) {
      opcode = inst.opcode;
      oparg = inst.oparg;
    } else {
      bool is_copy_of_load_const = opcode == Opcode::LOAD_CONST && inst.opcode == Opcode::COPY && inst.oparg == 1;
      if (!is_copy_of_load_const) {
        opcode = inst.opcode;
        oparg = inst.oparg;
      }
    }
    Opcode nextop = opcode_at(block, i + 1);
    switch (opcode) {
      case Opcode::LOAD_CONST:
        if (!newer) {
          if (nextop == Opcode::RETURN_VALUE) {
            set_op(inst, Opcode::NOP);
            set_op(block[++i], Opcode::RETURN_CONST, oparg);
          } else {
            if (decides_on_constant(nextop)) fold_constant_condition(unit, block, i, inst, opcode, oparg, nextop);
          }
        }
        break;
      case Opcode::BUILD_TUPLE:
        if (nextop == Opcode::UNPACK_SEQUENCE && oparg == block[i + 1].oparg) {
          if (oparg == 1) {
            set_op(inst, Opcode::NOP);
            set_op(block[i + 1], Opcode::NOP);
            continue;
          }
          if (oparg == 2 || oparg == 3) {
            set_op(inst, Opcode::NOP);
            block[i + 1].opcode = Opcode::SWAP;
            continue;
          }
        }
        if (newer) {
          fold_tuple_of_constants(unit, block, i);
        } else {
          fold_tuple_on_constants_legacy(unit, block, i);
        }
        break;
      case Opcode::BUILD_LIST:
      case Opcode::BUILD_SET:
        if (newer) optimize_lists_and_sets(unit, block, i, nextop);
        break;
      case Opcode::POP_JUMP_IF_NOT_NONE:
      case Opcode::POP_JUMP_IF_NONE:
      case Opcode::POP_JUMP_IF_FALSE:
      case Opcode::POP_JUMP_IF_TRUE: {
        const Instr target_instr = first_of_target(g, inst);
        if (target_instr.opcode == Opcode::JUMP) i -= jump_thread(unit, b, i, target_instr, opcode);
        break;
      }
      case Opcode::JUMP_IF_FALSE:
      case Opcode::JUMP_IF_TRUE: {
        const Instr target_instr = first_of_target(g, inst);
        Opcode same = opcode;
        Opcode other = opcode == Opcode::JUMP_IF_FALSE ? Opcode::JUMP_IF_TRUE : Opcode::JUMP_IF_FALSE;
        if (target_instr.opcode == Opcode::JUMP || target_instr.opcode == same) {
          i -= jump_thread(unit, b, i, target_instr, same);
          continue;
        }
        if (target_instr.opcode == other) {
          // The value decides the other way there: go on after that jump.
          ++unit.facts.jump_rewrites;
          inst.target = g[inst.target].next;
          --i;
          continue;
        }
        break;
      }
      case Opcode::JUMP:
      case Opcode::JUMP_NO_INTERRUPT: {
        // The opcode is the instruction's own here (only a constant's copy is looked through).
        const Instr target_instr = first_of_target(g, inst);
        if (target::threads_jumps_in_place(target)) {
          if (opcode == Opcode::JUMP && target_instr.opcode == Opcode::JUMP) {
            i -= jump_thread(unit, b, i, target_instr, Opcode::JUMP);
          }
          break;
        }
        if (target_instr.opcode == Opcode::JUMP) {
          i -= jump_thread(unit, b, i, target_instr, Opcode::JUMP);
          continue;
        }
        if (target_instr.opcode == Opcode::JUMP_NO_INTERRUPT) {
          i -= jump_thread(unit, b, i, target_instr, opcode);
          continue;
        }
        break;
      }
      case Opcode::STORE_FAST:
        if (target::removes_repeated_store_fast(target) && nextop == Opcode::STORE_FAST &&
            oparg == block[i + 1].oparg && block[i].location.lineno == block[i + 1].location.lineno) {
          // Two stores to one local on one line: the first value is dropped.
          set_op(block[i], Opcode::POP_TOP);
        }
        break;
      case Opcode::SWAP:
        met_swap = true;
        if (oparg == 1) {
          set_op(inst, Opcode::NOP);
        } else if (target::rewrites_swap_runs_where_met(target)) {
          // 3.12 rewrites a run of SWAPs where it meets it, before the instructions after the
          // run have been looked at (a None test they feed has not yet left its NOPs).
          swaptimize(block, i);
          apply_static_swaps(block, i);
        }
        break;
      case Opcode::PUSH_NULL:
        // 3.12: PUSH_NULL; LOAD_GLOBAL becomes the LOAD_GLOBAL that pushes the NULL.
        if (!target::pushes_null_after_callable(target) && nextop == Opcode::LOAD_GLOBAL &&
            (block[i + 1].oparg & 1) == 0) {
          set_op(inst, Opcode::NOP);
          block[i + 1].oparg |= 1;
        }
        break;
      case Opcode::LOAD_GLOBAL:
        if (target::pushes_null_after_callable(target) && nextop == Opcode::PUSH_NULL && (oparg & 1) == 0) {
          set_op(inst, Opcode::LOAD_GLOBAL, oparg | 1);
          set_op(block[i + 1], Opcode::NOP);
        }
        break;
      case Opcode::COMPARE_OP:
        if (target::emits_to_bool(target) && nextop == Opcode::TO_BOOL) {
          set_op(inst, Opcode::NOP);
          set_op(block[i + 1], Opcode::COMPARE_OP, oparg | kCompareToBool);
          continue;
        }
        break;
      case Opcode::CONTAINS_OP:
      case Opcode::IS_OP:
        if (target::emits_to_bool(target) && nextop == Opcode::TO_BOOL) {
          set_op(inst, Opcode::NOP);
          set_op(block[i + 1], opcode, oparg);
          continue;
        }
        if (newer && nextop == Opcode::UNARY_NOT) {
          set_op(inst, Opcode::NOP);
          set_op(block[i + 1], opcode, oparg ^ 1);
          continue;
        }
        break;
      case Opcode::TO_BOOL:
        if (nextop == Opcode::TO_BOOL) {
          set_op(inst, Opcode::NOP);
          continue;
        }
        break;
      case Opcode::UNARY_NOT:
        if (!target::emits_to_bool(target)) break;
        if (nextop == Opcode::TO_BOOL) {
          set_op(inst, Opcode::NOP);
          set_op(block[i + 1], Opcode::UNARY_NOT);
          continue;
        }
        if (nextop == Opcode::UNARY_NOT) {
          set_op(inst, Opcode::NOP);
          set_op(block[i + 1], Opcode::NOP);
          continue;
        }
        if (newer) fold_const_unaryop(unit, block, i);
        break;
      case Opcode::UNARY_INVERT:
      case Opcode::UNARY_NEGATIVE:
        if (newer) fold_const_unaryop(unit, block, i);
        break;
      case Opcode::CALL_INTRINSIC_1:
        if (!newer) break;
        if (oparg == target::kIntrinsicListToTuple) {
          if (folds_appended) {
            // The constant tuple folds first; a list iterated over needs no conversion.
            if (!fold_constant_intrinsic_list_to_tuple(unit, block, i) && nextop == Opcode::GET_ITER) {
              set_op(inst, Opcode::NOP);
            }
          } else if (nextop == Opcode::GET_ITER) {
            set_op(inst, Opcode::NOP);
          } else {
            fold_constant_intrinsic_list_to_tuple(unit, block, i);
          }
        } else if (oparg == target::kIntrinsicUnaryPositive) {
          fold_const_unaryop(unit, block, i);
        }
        break;
      case Opcode::BINARY_OP:
        if (newer) fold_const_binop(unit, block, i);
        break;
      case Opcode::LIST_APPEND:
      case Opcode::SET_ADD:
        // Only looked at on a target that folds these, before GET_ITER or CONTAINS_OP.
        if (folds_appended && oparg == 1 && (nextop == Opcode::GET_ITER || nextop == Opcode::CONTAINS_OP)) {
          fold_appended_constants(unit, block, i);
        }
        break;
      default: break;
    }
  }
  if (target::rewrites_swap_runs_where_met(target)) return;
  // Later releases rewrite the SWAP runs once the whole block has been through the loop above
  // (few blocks hold one).
  if (!met_swap) return;
  // A rewritten run may put a SWAP where a folded load left a NOP without a line.
  BasicBlock& block = g[b];
  note_line_missing(unit, block);
  for (int32_t i = 0; i < block.size(); ++i) {
    if (block[i].opcode == Opcode::SWAP) {
      swaptimize(block, i);
      apply_static_swaps(block, i);
    }
  }
}

}  // namespace

StepResult optimize_load_const(CodeUnit& unit) {
  // 3.14 and later: small integers load without the constant table, and a constant that
  // decides a condition goes.
  FlowGraph& g = unit.graph;
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    BasicBlock& block = g[b];
    block.facts.nop_free = false;  // a constant that decides a condition leaves NOPs
    Opcode opcode = Opcode::CACHE;
    int32_t oparg = 0;
    for (int32_t i = 0; i < block.size(); ++i) {
      // Only constant loads and copies matter: the others are passed over, and only the last
      // one is remembered as the instruction before (its operand is never read then).
      if (const int32_t next = next_marked(block, i, kConstLoadOrCopy); next != i) {
        opcode = block[next - 1].opcode;
        i = next;
        if (i == block.size()) break;
      }
      Instr& inst = block[i];
      if (inst.opcode == Opcode::LOAD_CONST) {
        // Only a small integer (or on 3.15 a common constant) loads another way: the others
        // need no call.
        const ConstantValue& value = unit.consts[static_cast<size_t>(inst.oparg)];
        if (value.is(constant::ConstantKind::SmallInt)) {
          // (A larger one is no common constant either.)
          const uint64_t small = value.as_small_int();
          if (small < 256) {
            inst.opcode = Opcode::LOAD_SMALL_INT;
            inst.oparg = static_cast<int32_t>(small);
          }
        } else if (target::loads_common_constants(unit.target)) {
          maybe_make_load_smallint(unit, inst, value);
        }
      }
      bool is_copy_of_load_const = opcode == Opcode::LOAD_CONST && inst.opcode == Opcode::COPY && inst.oparg == 1;
      if (!is_copy_of_load_const) {
        opcode = inst.opcode;
        oparg = inst.oparg;
      }
      if (!target::loads_const(opcode, oparg, unit.target)) continue;
      Opcode nextop = opcode_at(block, i + 1);
      if (decides_on_constant(nextop)) fold_constant_condition(unit, block, i, inst, opcode, oparg, nextop);
    }
  }
  return {};
}

StepResult fold_constant_truth(CodeUnit& unit) {
  // 3.13 settles the truth of every loaded constant before the peephole pass, so the Booleans
  // it makes enter the constants before the tuples that pass folds.
  FlowGraph& g = unit.graph;
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    BasicBlock& block = g[b];
    // Each TO_BOOL in order, with the instruction before it: a fold turns the pair into a NOP
    // and a Boolean constant, which the next TO_BOOL may find before it in turn.
    Instr* const base = block.begin();
    for (int32_t i = 1, n = block.size(); i < n; ++i) {
      if (base[i].opcode != Opcode::TO_BOOL || base[i - 1].opcode != Opcode::LOAD_CONST) continue;
      block.facts.nop_free = false;
      Instr& inst = base[i - 1];
      fold_constant_condition(unit, block, i - 1, inst, inst.opcode, inst.oparg, Opcode::TO_BOOL);
    }
  }
  return {};
}

StepResult optimize_basic_blocks(CodeUnit& unit) {
  const PeepholeKinds& kinds = peephole_kinds(unit.target);
  if (target::folds_constants_in_flow_graph(unit.target)) {
    for (BlockId b = unit.graph.entry; b != kNoBlock; b = unit.graph[b].next) optimize_block<true>(unit, b, kinds);
  } else {
    for (BlockId b = unit.graph.entry; b != kNoBlock; b = unit.graph[b].next) optimize_block<false>(unit, b, kinds);
  }
  return {};
}

}  // namespace tulo::assembler::passes
