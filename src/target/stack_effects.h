// Stack effects as the compiler counts them: (pops, pushes) of an instruction on the target,
// pseudo-instructions included (the generated tables of target/opcodes.h hold the real
// instructions' counts only, as the interpreter's metadata gives them, in 64 bits). The stack
// depth and borrow walks ask for the effect of every instruction they visit: the counts that do
// not depend on the operand, and the common operand formulas, are kept per target in small
// tables read with one load.
#pragma once

#include <cstdint>

#include "common/python_version.h"
#include "target/opcode.h"

namespace tulo::target {

// For a handler set-up, the effect when it jumps (it has none otherwise).
struct Effect {
  int32_t pops = 0;
  int32_t pushes = 0;
  int32_t net() const { return pushes - pops; }
};

// Any instruction (the general case of stack_effect_of).
Effect stack_effect_of_any(Opcode op, int32_t oparg, PythonVersion target);

namespace detail {

// The counts of the instructions whose counts do not depend on the operand, per target and
// kind, as one small pair; pops is -1 for the others: the operand-dependent ones, and
// LOAD_CLOSURE on 3.12 (whose count is the table's, unlike the compiler's own from 3.13).
struct FixedEffect {
  int8_t pops = -1;
  int8_t pushes = -1;
};
// The operand-dependent counts in the forms CALL, BUILD_*, LOAD_ATTR, LOAD_GLOBAL and most
// others take: `c` plus the operand, twice the operand or its low bit (a constant form for a
// count that does not depend on it); pops is -1 for the rarer forms, which go the general way.
struct FormulaEffect {
  enum Form : uint8_t { kConstant, kOpargPlus, kTwiceOpargPlus, kLowBitPlus };
  int8_t pops = -1;
  int8_t pushes = -1;
  Form pops_form = kConstant;
  Form pushes_form = kConstant;
};
// Filled in once before main() from the generated tables; until then every entry is -1,
// which only sends the lookups the general way.
extern FixedEffect kFixedEffects[kPythonVersionCount][256];
extern FormulaEffect kFormulaEffects[kPythonVersionCount][256];
// A count (or a difference of counts) of the forms above as one formula, read in a single
// expression: base + per_oparg * oparg + per_low_bit * (oparg & 1), in the operand's 32-bit
// wrapping arithmetic (as the counts themselves are taken).
struct OperandFormula {
  uint32_t base = 0;
  uint32_t per_oparg = 0;
  uint32_t per_low_bit = 0;

  static OperandFormula of_form(int32_t c, FormulaEffect::Form form) {
    return {static_cast<uint32_t>(c),
            form == FormulaEffect::kOpargPlus ? 1u : form == FormulaEffect::kTwiceOpargPlus ? 2u : 0u,
            form == FormulaEffect::kLowBitPlus ? 1u : 0u};
  }
  OperandFormula operator-(const OperandFormula& o) const {
    return {base - o.base, per_oparg - o.per_oparg, per_low_bit - o.per_low_bit};
  }
  int32_t of(int32_t oparg) const {
    const auto arg = static_cast<uint32_t>(oparg);
    return static_cast<int32_t>(base + per_oparg * arg + per_low_bit * (arg & 1));
  }
};
// A count of the form on the operand, in the operand's 32-bit wrapping arithmetic.
inline int32_t formula_count(FormulaEffect::Form form, int32_t c, int32_t oparg) {
  return OperandFormula::of_form(c, form).of(oparg);
}

}  // namespace detail

// (pops, pushes) of an instruction on the target; stops for a real kind the target lacks.
inline Effect stack_effect_of(Opcode op, int32_t oparg, PythonVersion target) {
  const detail::FixedEffect fixed = detail::kFixedEffects[index_of(target)][raw(op)];
  if (fixed.pops >= 0) [[likely]] return {fixed.pops, fixed.pushes};
  const detail::FormulaEffect& formula = detail::kFormulaEffects[index_of(target)][raw(op)];
  if (formula.pops >= 0) {
    return {detail::formula_count(formula.pops_form, formula.pops, oparg),
            detail::formula_count(formula.pushes_form, formula.pushes, oparg)};
  }
  return stack_effect_of_any(op, oparg, target);
}

}  // namespace tulo::target
