/*
 * Gives an instruction's pops and pushes as the compiler counts them, and fills the two tables
 * that stack_effect_of reads first. The compiler's own counts go before the generated table's both
 * in the filling and in stack_effect_of_any, so the quick and the general path agree. A static
 * object's constructor does the filling, and entries it skips keep pops at -1, which sends their
 * lookups to stack_effect_of_any.
 */
#include "target/changes.h"
#include "target/stack_effects.h"

#include "common/invariant.h"
#include "target/opcode_table.h"
#include "target/opcodes.h"

namespace tulo::target {

namespace {

// The pseudo-instructions' counts, and the compiler's own for LOAD_CLOSURE from 3.13; false
// for the kinds whose counts are the target's table's.
bool compiler_effect(Opcode op, PythonVersion target, Effect& effect) {
  switch (op) {
    case Opcode::ANNOTATIONS_PLACEHOLDER:
    case Opcode::JUMP:
    case Opcode::JUMP_NO_INTERRUPT:
    case Opcode::POP_BLOCK: effect = {0, 0}; return true;
    case Opcode::JUMP_IF_FALSE:
    case Opcode::JUMP_IF_TRUE: effect = {1, 1}; return true;
    case Opcode::SETUP_FINALLY:
    case Opcode::SETUP_WITH: effect = {0, 1}; return true;
    case Opcode::SETUP_CLEANUP: effect = {0, 2}; return true;
    case Opcode::STORE_FAST_MAYBE_NULL: effect = {1, 0}; return true;
    case Opcode::LOAD_METHOD: effect = {1, 2}; return true;
    case Opcode::LOAD_SUPER_METHOD:
    case Opcode::LOAD_ZERO_SUPER_METHOD: effect = {3, 2}; return true;
    case Opcode::LOAD_ZERO_SUPER_ATTR: effect = {3, 1}; return true;
    case Opcode::LOAD_CLOSURE:
      if (target::load_closure_is_pseudo(target)) {
        effect = {0, 1};
        return true;
      }
      // Here the kind is a real instruction, so the caller takes the count from the target's
      // table.
      return false;
    default: return false;
  }
}

}  // namespace

namespace detail {

// Constant-initialized to -1, hence ready before the filling constructor runs and not reset after
// it.
FixedEffect kFixedEffects[kPythonVersionCount][256];
FormulaEffect kFormulaEffects[kPythonVersionCount][256];

namespace {

// The table's formula as a FormulaEffect form; false for the forms evaluated the general way.
bool formula_form(const StackCount& count, FormulaEffect::Form& form) {
  // The constants are stored as int8_t: 255 would become -1, the mark of an absent entry.
  if (count.constant > 127) return false;
  switch (count.kind) {
    case StackCount::kConstant: form = FormulaEffect::kConstant; return true;
    case StackCount::kOpargPlus: form = FormulaEffect::kOpargPlus; return true;
    case StackCount::kTwiceOpargPlus: form = FormulaEffect::kTwiceOpargPlus; return true;
    case StackCount::kLowBitPlus: form = FormulaEffect::kLowBitPlus; return true;
    default: return false;
  }
}

struct FillFixedEffects {
  FillFixedEffects() {
    for (int v = 0; v < kPythonVersionCount; ++v) {
      const auto target = static_cast<PythonVersion>(v);
      const OpcodeTable& table = table_of(target);
      for (int op = 0; op < 256; ++op) {
        Effect own;
        if (compiler_effect(static_cast<Opcode>(op), target, own)) {
          kFixedEffects[v][op] = FixedEffect{static_cast<int8_t>(own.pops), static_cast<int8_t>(own.pushes)};
          continue;
        }
        const OpcodeEntry& entry = table.entries[op];
        FormulaEffect formula;
        if (!entry.present || !formula_form(entry.pops, formula.pops_form) ||
            !formula_form(entry.pushes, formula.pushes_form)) {
          // Both tables keep -1 here, so a kind the target lacks still reaches the check in
          // stack_effect_of_any.
          continue;
        }
        formula.pops = static_cast<int8_t>(entry.pops.constant);
        formula.pushes = static_cast<int8_t>(entry.pushes.constant);
        // A kind that pops oparg + 1 and pushes 1 goes to kFormulaEffects: with oparg 3 it pops 4.
        if (formula.pops_form == FormulaEffect::kConstant && formula.pushes_form == FormulaEffect::kConstant) {
          kFixedEffects[v][op] = FixedEffect{formula.pops, formula.pushes};
        } else {
          kFormulaEffects[v][op] = formula;
        }
      }
    }
  }
};

const FillFixedEffects kFillFixedEffects;

}  // namespace
}  // namespace detail

Effect stack_effect_of_any(Opcode op, int32_t oparg, PythonVersion target) {
  // Must come before the check, since the compiler's own kinds need no entry in the target's
  // table.
  if (Effect own; compiler_effect(op, target, own)) return own;
  TULO_CHECK(has_opcode(target, op), "opcode ", opcode_name(op), " on CPython ", version_text(target));
  // A negative operand wraps as in formula_count: for oparg + 1 with oparg -1, the 64-bit count
  // 0x100000000 narrows to 0.
  auto effect = stack_effect(target, op, static_cast<uint32_t>(oparg));
  return {static_cast<int32_t>(effect.pops), static_cast<int32_t>(effect.pushes)};
}

}  // namespace tulo::target
