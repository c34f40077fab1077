// The classes of instruction kinds the flow graph and its passes ask about (jumps, handler
// set-ups, scope exits, constant loads), per target where the releases differ.
//
// The passes ask these for nearly every instruction they visit: each is one load from a
// 256-entry table of class bits (one table for the releases where END_ASYNC_FOR is not a jump,
// one for 3.14 on) rather than a switch or several set tests. A loop that asks about many
// instructions takes the target's table once (opcode_classes) and tests the bits itself.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "common/python_version.h"
#include "target/changes.h"
#include "target/opcode.h"

namespace tulo::target {

enum OpcodeClass : uint8_t {
  kClassJump = 1,              // conditional and unconditional jumps, FOR_ITER, SEND, ...
  kClassBlockPush = 2,         // handler set-ups
  kClassUnconditionalJump = 4,
  kClassConditionalJump = 8,   // the popping conditional jumps
  kClassScopeExit = 16,
  kClassPlaceholder = 32,      // 3.14+: the annotation placeholder the graph builder drops
};

struct OpcodeClassTable {
  uint8_t bits[256] = {};

  constexpr void add(std::initializer_list<Opcode> members, uint8_t bit) {
    for (Opcode op : members) bits[raw(op)] |= bit;
  }
};

// END_ASYNC_FOR is a jump, and the builder drops annotation placeholders, from 3.14 only.
constexpr OpcodeClassTable make_opcode_classes(bool end_async_for_jumps) {
  OpcodeClassTable table;
  table.add({Opcode::JUMP, Opcode::JUMP_NO_INTERRUPT, Opcode::JUMP_FORWARD, Opcode::JUMP_BACKWARD,
             Opcode::JUMP_BACKWARD_NO_INTERRUPT},
            kClassJump | kClassUnconditionalJump);
  table.add({Opcode::POP_JUMP_IF_FALSE, Opcode::POP_JUMP_IF_TRUE, Opcode::POP_JUMP_IF_NONE,
             Opcode::POP_JUMP_IF_NOT_NONE},
            kClassJump | kClassConditionalJump);
  table.add({Opcode::JUMP_IF_FALSE, Opcode::JUMP_IF_TRUE, Opcode::FOR_ITER, Opcode::SEND}, kClassJump);
  if (end_async_for_jumps) {
    table.add({Opcode::END_ASYNC_FOR}, kClassJump);
    table.add({Opcode::ANNOTATIONS_PLACEHOLDER}, kClassPlaceholder);
  }
  table.add({Opcode::SETUP_FINALLY, Opcode::SETUP_CLEANUP, Opcode::SETUP_WITH}, kClassBlockPush);
  table.add({Opcode::RETURN_VALUE, Opcode::RETURN_CONST, Opcode::RAISE_VARARGS, Opcode::RERAISE}, kClassScopeExit);
  return table;
}

// [0]: 3.12 and 3.13; [1]: 3.14 and later.
inline constexpr OpcodeClassTable kOpcodeClasses[2] = {make_opcode_classes(false), make_opcode_classes(true)};

// The class table of the target, for loops that ask about many instructions.
inline const uint8_t* opcode_classes(PythonVersion target) {
  return kOpcodeClasses[at_least(target, PythonVersion::Py314) ? 1 : 0].bits;
}
inline uint8_t opcode_class(Opcode op, PythonVersion target) { return opcode_classes(target)[raw(op)]; }
// The classes every release agrees on.
inline uint8_t opcode_class(Opcode op) { return kOpcodeClasses[0].bits[raw(op)]; }

// Jumps: conditional and unconditional jumps, FOR_ITER, SEND (and END_ASYNC_FOR from 3.14, which
// names the SEND of its loop for instrumentation).
inline bool is_jump_opcode(Opcode op, PythonVersion target) { return (opcode_class(op, target) & kClassJump) != 0; }
// SETUP_FINALLY, SETUP_CLEANUP, SETUP_WITH.
inline bool is_block_push(Opcode op) { return (opcode_class(op) & kClassBlockPush) != 0; }
// Jumps and handler set-ups: the instructions whose operand names a block.
inline bool has_target(Opcode op, PythonVersion target) {
  return (opcode_class(op, target) & (kClassJump | kClassBlockPush)) != 0;
}
inline bool is_unconditional_jump(Opcode op) { return (opcode_class(op) & kClassUnconditionalJump) != 0; }
inline bool is_conditional_jump(Opcode op) { return (opcode_class(op) & kClassConditionalJump) != 0; }
// RETURN_VALUE, RETURN_CONST, RAISE_VARARGS, RERAISE.
inline bool is_scope_exit(Opcode op) { return (opcode_class(op) & kClassScopeExit) != 0; }
// An unconditional jump or a scope exit: nothing falls through it.
inline bool ends_flow(Opcode op) { return (opcode_class(op) & (kClassUnconditionalJump | kClassScopeExit)) != 0; }
// A jump or a scope exit: the last instruction of its block.
inline bool is_terminator(Opcode op, PythonVersion target) {
  return (opcode_class(op, target) & (kClassJump | kClassScopeExit)) != 0;
}

// Instructions whose operand indexes co_consts.
inline bool has_const(Opcode op, PythonVersion target) {
  if (op == Opcode::LOAD_CONST) return true;
  if (op == Opcode::RETURN_CONST) return !target::drops_return_const(target);
  if (op == Opcode::KW_NAMES) return !target::calls_keywords_with_call_kw(target);
  return false;
}
// 3.15's LOAD_COMMON_CONSTANT operands of the values below.
inline constexpr int32_t kCommonConstantNone = 7;
inline constexpr int32_t kCommonConstantMinusOne = 11;
// CALL_INTRINSIC_1 operands the passes fold.
inline constexpr int32_t kIntrinsicUnaryPositive = 5;
inline constexpr int32_t kIntrinsicListToTuple = 6;
// An instruction that pushes a constant: LOAD_CONST, LOAD_SMALL_INT from 3.14, and from 3.15
// LOAD_COMMON_CONSTANT of a common constant that is a value (None, '', True, False, -1).
inline bool loads_const(Opcode opcode, int32_t oparg, PythonVersion target) {
  switch (opcode) {
    case Opcode::LOAD_CONST: return true;
    case Opcode::LOAD_SMALL_INT: return target::loads_small_ints(target);
    case Opcode::LOAD_COMMON_CONSTANT:
      return target::loads_common_constants(target) && oparg >= kCommonConstantNone && oparg <= kCommonConstantMinusOne;
    default: return false;
  }
}
// Instructions that may check the eval breaker (the copies of exit blocks without a line).
bool has_eval_break(Opcode op, PythonVersion target);

}  // namespace tulo::target
