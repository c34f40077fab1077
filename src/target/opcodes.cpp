/*
 * Holds the per-target table pointers and the out-of-line parts of the inline lookups: the stop
 * for a kind without an entry, and the operand-dependent stack count formulas.
 */
#include "target/opcodes.h"

#include <bit>

#include "common/invariant.h"
#include "target/opcode_table.h"

namespace tulo::target {

namespace detail {

// Indexed by index_of(target), so the order here must follow PythonVersion.
const OpcodeTable* const kOpcodeTables[kPythonVersionCount] = {
    &kOpcodes_3_12_14, &kOpcodes_3_13_15, &kOpcodes_3_14_5, &kOpcodes_3_15_0rc2};

void missing_stack_metadata(Opcode opcode) {
  invariant_failure(str_cat("missing generated stack metadata for opcode ", static_cast<unsigned>(raw(opcode))));
}

uint64_t evaluate_formula(StackCount count, uint32_t oparg) {
  // Widened first, so that doubling a large operand cannot wrap at 32 bits.
  uint64_t arg = oparg;
  uint64_t c = count.constant;
  switch (count.kind) {
    case StackCount::kConstant: return c;
    case StackCount::kOpargPlus: return arg + c;
    case StackCount::kTwiceOpargPlus: return 2 * arg + c;
    case StackCount::kLowBitPlus: return c + (arg & 1);
    // With oparg 0x0203 and c = 1 this is 3 + 2 + 1 = 6.
    case StackCount::kUnpackExPlus: return (arg & 255) + (arg >> 8) + c;
    case StackCount::kMakeFunctionPlus: return c + std::popcount(arg & 15);
    case StackCount::kFormatValuePlus: return c + ((arg >> 2) & 1);
    case StackCount::kBuildSlice: return arg == 3 ? 3 : 2;
  }
  invariant_failure("unknown stack count formula");
}

}  // namespace detail

}  // namespace tulo::target
