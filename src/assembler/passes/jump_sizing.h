// Jump offsets and EXTENDED_ARG sizing: a jump's operand is a distance in code units, which
// depends on the prefixes of the instructions in between, which depend on the operands.
// The sizing picks starting prefix counts and iterates (at most 8 passes) until stable.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/python_version.h"

namespace tulo::assembler::passes {

// A failure of the final layout; becomes the `Internal` compile error of the unit.
struct LayoutError {
  std::string message;
  friend bool operator==(const LayoutError&, const LayoutError&) = default;
};

// Operand kinds, numbered as the operand-kind code of an instruction.
enum class SizingOperand : uint8_t { Value = 0, Deferred = 1, Forward = 2, Backward = 3 };

// What the sizing needs of one stream item.
struct SizingItem {
  bool is_label = false;
  uint32_t label = 0;           // label markers: the label
  uint8_t opcode = 0;           // instructions: the internal opcode
  SizingOperand kind = SizingOperand::Value;
  uint32_t payload = 0;         // Value: the target operand; Forward/Backward: the label;
                                // Deferred: the zero-based operand patch index
  uint8_t caches = 0;           // inline cache units of the opcode on the target
  bool certified = false;       // 3.12: the jump resolution certified its size
  uint8_t certified_prefixes = 0;
};

enum class JumpStart : uint8_t { Normal, Certified, Zero };

struct JumpLayout {
  std::vector<uint8_t> prefix_counts;   // per instruction, 0..3
  std::vector<uint32_t> operands;       // per instruction, the final target operand
  std::vector<uint8_t> label_bound;     // per label (index label - 1)
  std::vector<uint32_t> label_offsets;  // per label (index label - 1)
  uint32_t code_units = 0;
};

constexpr uint8_t prefix_count(uint32_t value) {
  return value < 0x100u ? 0 : value < 0x10000u ? 1 : value < 0x1000000u ? 2 : 3;
}

inline constexpr uint8_t kEndAsyncForOpcode = 68;

// The operand of a backward jump ending at `end` to a label at `label_offset`; END_ASYNC_FOR
// on 3.14 and 3.15 counts from a few units after its label.
std::variant<uint32_t, LayoutError> backward_jump_oparg(PythonVersion target, uint8_t opcode,
                                                        uint32_t end, uint32_t label_offset);

// The start in force: 3.12 may start from zero (shallow units without certified sizes) or
// from the certified sizes of its jump resolution; every other target starts normally.
JumpStart choose_jump_start(PythonVersion target, bool shallow_nesting,
                            const std::vector<SizingItem>& items);

// Sizes every instruction and resolves every jump. `last_label` bounds the label numbers.
std::variant<JumpLayout, LayoutError> size_jumps(PythonVersion target,
                                                 const std::vector<SizingItem>& items,
                                                 uint32_t last_label, JumpStart start);

}  // namespace tulo::assembler::passes
