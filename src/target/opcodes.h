// Per-target opcode bytes, stack effects and inline cache counts. The program numbers
// opcodes as CPython 3.14.5 does (plus 129..138 for kinds only 3.12 and 3.13 have); each
// release's generated table maps a kind to that release's byte and metadata.
#pragma once

#include <cstdint>

#include "common/invariant.h"
#include "common/python_version.h"
#include "target/opcode.h"
#include "target/opcode_table.h"

namespace tulo::target {

using target::Opcode;

// Values popped and pushed by one instruction, computed without wrap-around.
struct StackEffect {
  uint64_t pops = 0;
  uint64_t pushes = 0;
  bool operator==(const StackEffect&) const = default;
};

namespace detail {

// The generated table of each target, by the target's index. The lookups below are inline:
// the flow graph and the final layout ask them for every instruction.
extern const OpcodeTable* const kOpcodeTables[kPythonVersionCount];

inline const OpcodeTable& table_of(PythonVersion target) { return *kOpcodeTables[index_of(target)]; }

[[noreturn]] void missing_stack_metadata(Opcode opcode);
uint64_t evaluate_formula(StackCount count, uint32_t oparg);

// A count; the constant case, by far the commonest, without a call.
inline uint64_t evaluate(StackCount count, uint32_t oparg) {
  if (count.kind == StackCount::kConstant) return count.constant;
  return evaluate_formula(count, oparg);
}

}  // namespace detail

// The byte written into the target's bytecode; stops for a kind the target lacks.
inline uint8_t opcode_byte(Opcode opcode, PythonVersion target) {
  uint8_t kind = raw(opcode);
  if (target == PythonVersion::Py314) {
    // 3.14's numbering is the program's own.
    TULO_CHECK(kind < 129, "legacy opcode used for CPython 3.14");
    return kind;
  }
  const detail::OpcodeTable& table = detail::table_of(target);
  const detail::OpcodeEntry& entry = table.entries[kind];
  TULO_CHECK(entry.present, table.refusal);
  return entry.byte;
}

// (pops, pushes) of the kind on the target for the operand; stops for a kind without an entry.
inline StackEffect stack_effect(PythonVersion target, Opcode opcode, uint32_t oparg) {
  const detail::OpcodeEntry& entry = detail::table_of(target).entries[raw(opcode)];
  if (!entry.present) [[unlikely]] detail::missing_stack_metadata(opcode);
  return {detail::evaluate(entry.pops, oparg), detail::evaluate(entry.pushes, oparg)};
}

// Whether the target has the kind (the kinds opcode_byte and stack_effect accept).
inline bool has_opcode(PythonVersion target, Opcode opcode) {
  return detail::table_of(target).entries[raw(opcode)].present;
}

// Inline cache units the target reserves after the instruction (0 for kinds it lacks).
inline uint8_t inline_cache_count(Opcode opcode, PythonVersion target) {
  return detail::table_of(target).entries[raw(opcode)].caches;
}

}  // namespace tulo::target
