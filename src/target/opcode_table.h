// The layout of one release's generated opcode table (opcodes_<release>_generated.cpp, written by
// tools/opcode_tables/generate.py).
#pragma once

#include <cstdint>

namespace tulo::target::detail {

// One stack count: a formula of the operand, evaluated in 64-bit arithmetic.
struct StackCount {
  enum Kind : uint8_t {
    kConstant,          // c
    kOpargPlus,         // oparg + c
    kTwiceOpargPlus,    // 2 * oparg + c
    kLowBitPlus,        // c + (oparg & 1)
    kUnpackExPlus,      // (oparg & 255) + (oparg >> 8) + c
    kMakeFunctionPlus,  // c + the number of set bits among the operand's four low bits
    kFormatValuePlus,   // c + ((oparg >> 2) & 1)
    kBuildSlice,        // 3 when oparg is 3, else 2
  };
  Kind kind = kConstant;
  uint8_t constant = 0;
};

struct OpcodeEntry {
  bool present = false;  // the release has this kind
  uint8_t byte = 0;      // the release's own opcode number
  uint8_t caches = 0;    // inline cache units after the instruction
  StackCount pops;
  StackCount pushes;
};

struct OpcodeTable {
  const char* refusal;  // the stop message for a kind the release lacks
  OpcodeEntry entries[256];
};

extern const OpcodeTable kOpcodes_3_12_14;
extern const OpcodeTable kOpcodes_3_13_15;
extern const OpcodeTable kOpcodes_3_14_5;
extern const OpcodeTable kOpcodes_3_15_0rc2;

}  // namespace tulo::target::detail
