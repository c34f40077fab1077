/*
 * Emits simple instructions of a code unit while keeping its stack depth and maximum in step. An
 * emitter takes the net effect from the target's table or a fixed number, passes it to
 * apply_stack_effect, and hands the resulting depth to the assembler with the instruction.
 * Failures come back as values, so a depth that turns negative stops the emitter before it pushes
 * anything. A constant is entered into the unit's table first, since its index becomes the
 * operand.
 */
#include "assembler/compiler.h"

#include <algorithm>
#include <limits>

#include "target/opcodes.h"

namespace tulo::assembler {

using compiler::CompileError;
using compiler::CompileResult;

CompileResult<int32_t> opcode_stack_effect(PythonVersion target, Opcode opcode, uint32_t oparg) {
  if (opcode == Opcode::RETURN_VALUE) return -1;
  if (opcode == Opcode::RERAISE) {
    return Err(CompileError::internal(
        str_cat("opcode ", static_cast<unsigned>(ir::raw(opcode)), " with argument ", oparg,
                " has a context-dependent stack effect; use its typed emitter")));
  }
  target::StackEffect effect = target::stack_effect(target, opcode, oparg);
  constexpr uint64_t kMax = std::numeric_limits<int32_t>::max();
  // With both counts inside the int32_t range and not negative, the subtraction below cannot
  // overflow.
  TULO_CHECK(effect.pushes <= kMax, "opcode push count fits in i32");
  TULO_CHECK(effect.pops <= kMax, "opcode pop count fits in i32");
  return static_cast<int32_t>(effect.pushes) - static_cast<int32_t>(effect.pops);
}

CompileResult<uint32_t> Compiler::apply_stack_effect(int64_t effect) {
  int64_t depth = int64_t{stack_depth} + effect;
  stack_depth = static_cast<int32_t>(depth);
  // The sum is made in 64 bits. The second test catches a sum above the int32_t range that turns
  // negative when narrowed: 2147483647 plus 1 is stored as -2147483648.
  if (depth < 0 || stack_depth < 0) {
    return Err(CompileError::internal("compiler produced a negative stack depth"));
  }
  max_stack_depth = std::max(max_stack_depth, static_cast<uint32_t>(stack_depth));
  return static_cast<uint32_t>(stack_depth);
}

CompileResult<EmittedInstruction> Compiler::emit_with_stack_check(Opcode opcode, uint32_t oparg) {
  PythonVersion v = target();
  bool older = v == PythonVersion::Py312 || v == PythonVersion::Py313;
  // The opcode is replaced before the effect is looked up, so the depth follows what is really
  // emitted: on 3.12 a TO_BOOL is counted as a NOP. The operand is passed on unchanged.
  if (older && opcode == Opcode::NOT_TAKEN) opcode = Opcode::NOP;
  if (v == PythonVersion::Py312 && opcode == Opcode::TO_BOOL) opcode = Opcode::NOP;
  if (older && opcode == Opcode::POP_ITER) opcode = Opcode::POP_TOP;
  CompileResult<int32_t> effect = opcode_stack_effect(v, opcode, oparg);
  if (!effect) return Err(std::move(effect).error());
  CompileResult<uint32_t> depth = apply_stack_effect(effect.value());
  if (!depth) return Err(std::move(depth).error());
  return assembler.push_instruction(opcode, Oparg::plain(oparg), depth.value(), false, 0);
}

CompileResult<void> Compiler::emit_comparison(ComparisonKind kind) {
  // COMPARE_OP operands of ==, !=, <, <=, >, >= (3.13 on also ask for a bool result: +16).
  static constexpr uint32_t kCompare312[6] = {40, 55, 2, 26, 68, 92};
  // The comparison's index sits one bit higher here than in the 3.12 table: == is 2 << 4 | 8 = 40
  // there and 2 << 5 | 16 | 8 = 88 here.
  static constexpr uint32_t kCompare313[6] = {88, 119, 18, 58, 148, 188};
  auto k = static_cast<uint8_t>(kind);
  Opcode opcode;
  uint32_t oparg;
  if (k <= 5) {
    opcode = Opcode::COMPARE_OP;
    oparg = target() == PythonVersion::Py312 ? kCompare312[k] : kCompare313[k];
  } else if (k <= 7) {
    opcode = Opcode::IS_OP;
    // Is and IsNot are 6 and 7, which gives the operands 0 and 1; In and NotIn get the same pair
    // below.
    oparg = k - 6;
  } else {
    opcode = Opcode::CONTAINS_OP;
    oparg = k == 8 ? 0 : 1;
  }
  // Two operands are popped and one result is pushed, for each of the three opcodes.
  CompileResult<uint32_t> depth = apply_stack_effect(-1);
  if (!depth) return Err(std::move(depth).error());
  assembler.emit(opcode, oparg, depth.value(), 0);
  if (opcode != Opcode::COMPARE_OP) assembler.add_hidden_owner_slots(1);
  return {};
}

CompileResult<uint32_t> Compiler::add_constant(compiler::constant::ConstantValue value) {
  return constants.insert(std::move(value));
}

CompileResult<void> Compiler::emit_literal_string_part(const SourceLocation& location,
                                                       std::string value,
                                                       std::optional<std::string> raw_bytes) {
  using compiler::constant::ConstantValue;
  assembler.location = location;
  // When raw bytes are given they alone make the constant, and value goes unused.
  ConstantValue constant = raw_bytes ? ConstantValue::raw_str(std::move(*raw_bytes))
                                     : ConstantValue::str(std::move(value));
  CompileResult<uint32_t> index = add_constant(std::move(constant));
  if (!index) return Err(std::move(index).error());
  CompileResult<uint32_t> depth = apply_stack_effect(1);
  if (!depth) return Err(std::move(depth).error());
  assembler.emit(Opcode::LOAD_CONST, index.value(), depth.value(), 0);
  return {};
}

}  // namespace tulo::assembler
