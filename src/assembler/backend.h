// From a code unit's instruction sequence to its code object, in two stages:
//
//   optimize_code_unit   the flow graph: basic blocks, exception targets, the target's pass
//                        pipeline, stack depth, the local-plus slots and prologue, pseudo-
//                        instructions turned into real ones, jump directions;
//   assemble_code_unit   the final layout: jump offsets with EXTENDED_ARG, inline caches,
//                        bytecode, location table, exception table, the code object.
//
// The hand-over between the two is the final instruction list, as CPython's compiler has it
// between its flow graph and its assembler.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "assembler/sequence.h"
#include "assembler/unit_metadata.h"
#include "code_object/code_object.h"
#include "common/python_version.h"
#include "common/trivial_array.h"
#include "errors/compile_error.h"
#include "constant/constant_value.h"

namespace tulo::assembler {

// The exception handler that covers one instruction: the label of its first instruction, the
// stack depth it starts at and whether it pushes the offset of the raising instruction. A
// label of -1 means "not covered".
struct HandlerInfo {
  int32_t label = -1;
  int32_t startdepth = -1;
  bool preserve_lasti = false;
  bool operator==(const HandlerInfo&) const = default;
};

// One instruction of the final list: only real opcodes of the target. A jump's `oparg` is the
// label number of its target (`label_positions` gives the instruction it is bound to); the
// final layout replaces it with the target's offset.
struct FinalInstruction {
  Opcode opcode = Opcode::NOP;
  int32_t oparg = 0;
  Location location;
  HandlerInfo handler;
  // 3.12, jumps: the operand CPython's jump still holds when its assembler sizes the code for
  // the first time, the label number its flow graph gave the jump (a jump moved to another
  // block keeps the number it had). kLabelOperand: the label number in `oparg` stands for it.
  int32_t first_oparg = kLabelOperand;

  static constexpr int32_t kLabelOperand = INT32_MIN;
};

static_assert(std::is_trivially_copyable_v<FinalInstruction>, "final instructions are copied as bytes");

// The final list, in a buffer pooled per thread (unit after unit reuses it).
class FinalList : public TrivialArray<FinalInstruction, 16, true> {
 public:
  FinalList() = default;
  // A list made by hand (tools and tests).
  FinalList(const std::vector<FinalInstruction>& instructions) {  // NOLINT(google-explicit-constructor)
    for (const FinalInstruction& instruction : instructions) push_back(instruction);
  }
  void push_back(const FinalInstruction& instruction) {
    if (size_ == capacity_) [[unlikely]] grow(size_ + 1);
    data_[size_++] = instruction;
  }
  // Makes the list `count` instructions long and returns the first; instructions past the old
  // length hold whatever the buffer held: the caller writes every field of them.
  FinalInstruction* resize_for_overwrite(size_t count) {
    reserve(count);
    size_ = count;
    return data_;
  }
};

struct OptimizedUnit {
  FinalList instructions;
  LabelPositions label_positions;  // label number -> instruction index
  std::vector<constant::ConstantValue> consts;  // co_consts
  uint32_t stackdepth = 0;                // co_stacksize
  std::vector<code_object::NameRef> localsplus_names;  // views of the metadata's texts
  std::string localsplus_kinds;  // one CO_FAST_* kind byte per local-plus slot
  uint32_t flags = 0;            // co_flags
  // False when no instruction has a handler (the flow graph was built without handler
  // set-ups): the exception table is empty without a walk over the list.
  bool may_have_handlers = true;
  // The constants still hold those no instruction loads, for the final layout to drop (see
  // assemble::lay_out).
  bool drop_unused_consts = false;
};

// The limits CPython's formats set on one code object. Its exception table holds offsets of
// at most 30 bits, so the bytecode holds fewer than 2^30 code units (which also keeps co_code
// under marshal's limit); marshal refuses a bytes object of 2^31 bytes or more, which bounds
// the location and exception tables. A unit beyond them fails as unsupported (tests lower them
// to reach them with small units).
struct FormatLimits {
  uint32_t max_code_units = (1u << 30) - 1;
  uint64_t max_table_bytes = INT32_MAX;
};

// The flow graph stage. The unit's constants and local names move into the result
// (`unit.consts` and `unit.varnames` are left empty); the rest of the metadata is only read.
// A sequence of 2^31 instructions or labels (positions are 32-bit) and a final list longer
// than FormatLimits allows code units fail as unsupported.
compiler::CompileResult<OptimizedUnit> optimize_code_unit(InstructionSequence&& sequence, UnitMetadata& unit,
                                                          PythonVersion target, const FormatLimits& limits = {});

// Both stages, the final layout reading the flow graph's blocks where they lie (no final list
// is made); the metadata's name, qualified name and names move into the code object, which is
// built in place in a shared object: the enclosing unit's constant holds it as it is.
compiler::CompileResult<std::shared_ptr<code_object::CodeObject>> compile_code_unit(
    InstructionSequence&& sequence, UnitMetadata&& unit, PythonVersion target, const code_object::SharedText& file_name,
    const FormatLimits& limits = {});

// The final layout stage.
compiler::CompileResult<code_object::CodeObject> assemble_code_unit(OptimizedUnit unit, const UnitMetadata& metadata,
                                                                    PythonVersion target,
                                                                    const code_object::SharedText& file_name,
                                                                    const FormatLimits& limits = {});

}  // namespace tulo::assembler
