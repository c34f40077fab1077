// Per-target opcode bytes, stack effects and inline cache counts. The program numbers
// opcodes as CPython 3.14.5 does (plus 129..138 for kinds only 3.12 and 3.13 have); each
// release's generated table maps a kind to that release's byte and metadata.
#pragma once

#include <cstdint>

#include "target/opcode.h"
#include "common/python_version.h"

namespace tulo::target {

using target::Opcode;

// Values popped and pushed by one instruction, computed without wrap-around.
struct StackEffect {
  uint64_t pops = 0;
  uint64_t pushes = 0;
  bool operator==(const StackEffect&) const = default;
};

// The byte written into the target's bytecode; stops for a kind the target lacks.
uint8_t opcode_byte(Opcode opcode, PythonVersion target);

// (pops, pushes) of the kind on the target for the operand; stops for a kind without an entry.
StackEffect stack_effect(PythonVersion target, Opcode opcode, uint32_t oparg);

// Whether the target has the kind (the kinds opcode_byte and stack_effect accept).
bool has_opcode(PythonVersion target, Opcode opcode);

// Inline cache units the target reserves after the instruction (0 for kinds it lacks).
uint8_t inline_cache_count(Opcode opcode, PythonVersion target);

}  // namespace tulo::target
