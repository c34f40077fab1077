// The pass driver's end of assembling a code unit: the final layout that writes a unit's
// bytecode, location table and exception table for its target.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "assembler/ir.h"
#include "assembler/layout.h"
#include "assembler/passes/jump_sizing.h"
#include "assembler/records.h"
#include "common/python_version.h"
#include "compiler/compile_error.h"

namespace tulo::assembler::passes {

// The flattened unit that the pass pipeline or the linear route hands to the final layout.
struct OptimizedStream {
  ItemList items;
  std::vector<ExceptionRegion> exception_regions;
  std::optional<uint32_t> removed_depth;  // largest depth of instructions the passes deleted
  std::unique_ptr<AssemblerRecords> records;
  // Labels bound right after an instruction: the exception-table scan treats them as targets.
  LabelSet protected_labels;
  uint32_t last_label = 0;
  bool shallow_nesting = false;
  bool use_next_location = false;
  PythonVersion target = PythonVersion::Py314;
};

struct FinalLayout {
  std::vector<uint8_t> code;
  std::vector<uint8_t> location_table;
  std::vector<uint8_t> exception_table;
  std::optional<uint32_t> removed_depth;
  uint32_t max_recorded_depth = 0;
};

// The operand the target's bytecode carries for a value operand (RESUME's location and
// depth flag differ by target; 3.15 writes GET_YIELD_FROM_ITER as GET_ITER 3).
std::variant<uint32_t, LayoutError> resolve_target_oparg(PythonVersion target, Opcode opcode,
                                                         uint32_t stored);

// The byte the target's bytecode uses for an internal opcode.
uint8_t target_opcode_byte(PythonVersion target, Opcode opcode);
uint8_t extended_arg_byte(PythonVersion target);

// Lays the unit out: operands and opcode bytes per target, inline caches, jump offsets and
// EXTENDED_ARG prefixes, location runs and the exception table.
// Failures are Internal compile errors.
compiler::CompileResult<FinalLayout> prepare_final_layout(OptimizedStream unit, uint32_t first_line);

}  // namespace tulo::assembler::passes
