// Instruction kinds. The program numbers opcodes as CPython 3.14.5 does, plus 129..138 for the
// opcodes only 3.12 and 3.13 have, plus 140..153 for the code generator's pseudo-instructions;
// each release's table (target/opcodes.h) maps a kind to that release's own byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tulo::target {

enum class Opcode : uint8_t {
#define TULO_OPCODE(name, kind) name = kind,
#include "target/opcode_list_generated.inc"
#undef TULO_OPCODE
#define TULO_PSEUDO_OPCODE(name, kind) name = kind,
#include "target/pseudo_opcode_list.inc"
#undef TULO_PSEUDO_OPCODE
};

// CPython's name of an opcode kind; "<opcode N>" for values that name none.
std::string_view opcode_name(Opcode opcode);
// The kind with CPython's name, if any (pseudo-instructions included).
std::optional<Opcode> opcode_from_name(std::string_view name);

constexpr uint8_t raw(Opcode opcode) { return static_cast<uint8_t>(opcode); }

// A kind that exists only inside the compiler (LOAD_CLOSURE counts as real here).
constexpr bool is_pseudo(Opcode op) { return raw(op) >= 140 && raw(op) <= 153; }

}  // namespace tulo::target
