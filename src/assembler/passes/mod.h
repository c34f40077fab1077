// The pass driver: assembling one finished code unit into the bytes of its code object. A
// straight-line 3.14 unit is optimised on its linear stream; every other unit becomes a block
// graph with its side tables (a PreparedAssembly) and runs through the pass pipeline. Both
// routes end in the final layout of bytecode, location table and exception table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "assembler/assembler.h"
#include "assembler/block_graph.h"
#include "assembler/ir.h"
#include "assembler/layout.h"
#include "assembler/passes/jump_sizing.h"
#include "assembler/records.h"
#include "common/python_version.h"
#include "compiler/compile_error.h"
#include "compiler/constant/constant_table.h"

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

// A unit on the graph route between its preparation and the final layout. The passes own it
// and change it in place; they add the working tables they need beside these.
struct PreparedAssembly {
  explicit PreparedAssembly(Assembler assembler_in) : assembler(std::move(assembler_in)) {}

  block_graph::BlockGraph graph;
  // After preparation every region carries the item positions of its current bounds.
  std::vector<ExceptionRegion> exception_regions;
  // One mark byte per block when the unit arrived as a closed stream.
  std::optional<std::vector<uint8_t>> closed_block_marks;
  // Labels the passes treat as protected (the two separated-label sets of the assembler).
  LabelSet joined_labels;
  std::unique_ptr<AssemblerRecords> records;
  LabelSet protected_labels;  // labels bound right after an instruction
  // The rest of the assembler's tables, moved in unchanged; its stream is closed.
  Assembler assembler;
  uint32_t last_label = 0;
  bool shallow_nesting = false;
  bool docstring_flag = false;
  bool early_boolean_admissions = false;
  bool assertion_flag = false;
  bool binary_operation_flag = false;
  bool use_next_location = false;
  PythonVersion target = PythonVersion::Py314;
};

// Assembles a finished unit: checks its operand patches, chooses the route and lays it out.
// `locals` is the number of local variables, `parameter_slots` the positional and keyword-only
// parameters plus one for each variadic parameter.
compiler::CompileResult<FinalLayout> assemble_code_object(Assembler assembler, uint32_t first_line,
                                                          uint64_t locals, uint32_t parameter_slots,
                                                          const compiler::constant::ConstantTable& constants);

// The pass pipeline: the graph-route unit to its final stream.
compiler::CompileResult<OptimizedStream> run_pass_pipeline(PreparedAssembly unit, uint32_t first_line,
                                                           uint64_t locals, uint32_t parameter_slots,
                                                           const compiler::constant::ConstantTable& constants);

// The linear route of straight-line 3.14 units.
compiler::CompileResult<FinalLayout> assemble_linear(Assembler assembler, uint32_t first_line, uint64_t locals,
                                                     uint32_t parameter_slots,
                                                     const compiler::constant::ConstantTable& constants);

// Graph preparation: the block graph and the tables the pass pipeline reads.
PreparedAssembly prepare_graph(Assembler assembler);

// --- route choice

// The unit carries no marking records beyond its label counter.
bool unit_is_plain(const Assembler& assembler, bool ignore_label_counter = false);
// Every item strictly inside a straight-line body passes; reports UNPACK_SEQUENCE and
// NOP/TO_BOOL/UNARY_NOT.
struct StraightLineScan {
  bool passed = false;
  bool saw_unpack = false;
  bool saw_truth = false;
};
StraightLineScan all_straight_line(Items items, uint64_t locals);
// Whether a 3.14 unit takes the linear route.
bool takes_linear_route(const Assembler& assembler, Items items, uint64_t locals);

// 3.12: every YIELD_VALUE's operand becomes its exception nesting depth.
void assign_yield_depths(Assembler& assembler);

// --- final layout

// The operand the target's bytecode carries for a value operand (RESUME's location and
// depth flag differ by target; 3.15 writes GET_YIELD_FROM_ITER as GET_ITER 3).
std::variant<uint32_t, LayoutError> resolve_target_oparg(PythonVersion target, Opcode opcode,
                                                         uint32_t stored);

// The byte the target's bytecode uses for an internal opcode.
uint8_t target_opcode_byte(PythonVersion target, Opcode opcode);
uint8_t extended_arg_byte(PythonVersion target);

// Lays the unit out: operands and opcode bytes per target, inline caches, jump offsets and
// EXTENDED_ARG prefixes, location runs and the exception table. Failures are Internal errors.
compiler::CompileResult<FinalLayout> prepare_final_layout(OptimizedStream unit, uint32_t first_line);

}  // namespace tulo::assembler::passes
