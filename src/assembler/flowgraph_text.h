// The text forms of code units: the dumps tools/flowgraph/dump_units.py writes from CPython
// (the code generator's instructions and constants, and what CPython's flow graph and assembler
// make of them), which the flow-graph tool and the tests replay through our pipeline, and the
// graph's own dump for the developer tool and test failures.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assembler/flowgraph.h"
#include "assembler/sequence.h"
#include "assembler/unit_metadata.h"
#include "common/python_version.h"
#include "constant/constant_value.h"
#include "errors/compile_error.h"

namespace tulo::assembler::cfg {

// One instruction in the text form of CPython's compiler tools: a jump's operand is the
// index of its target instruction; -1 fields are absent locations.
struct TextInstruction {
  std::string opcode;
  int64_t oparg = 0;
  bool has_oparg = true;
  Location location;
  // Final instructions: the handler's first instruction (-1 none), its depth and lasti flag.
  int32_t handler = -1;
  int32_t handler_depth = -1;
  bool handler_lasti = false;
};

// A unit as the dump of tools/flowgraph/dump_units.py has it: the code generator's output
// and metadata, and what CPython makes of it (optimize_cfg's output and constants, and the
// final code object's instructions, constants and stack size).
struct UnitDump {
  std::string file;
  std::string name;
  // "" for a module; "nested" for a unit nested in it (3.14+), "nested-guessed" when some of
  // its code-generator constants had to be guessed.
  std::string kind;
  bool has_annotations = false;
  UnitMetadata metadata;
  // The texts the metadata's local-plus names view (shared by copies of the dump).
  std::shared_ptr<std::deque<std::string>> name_texts = std::make_shared<std::deque<std::string>>();
  std::vector<TextInstruction> codegen;
  bool has_optimized = false;
  std::vector<TextInstruction> optimized;
  std::vector<constant::ConstantValue> optimized_consts;
  bool has_final = false;
  uint32_t final_stacksize = 0;
  uint32_t final_flags = 0;
  std::vector<constant::ConstantValue> final_consts;
  std::vector<TextInstruction> final_instructions;
  // Nested units: assemble_code_object on optimize_cfg's output (no code flags).
  bool has_assembled = false;
  uint32_t assembled_stacksize = 0;
  std::vector<constant::ConstantValue> assembled_consts;
  std::vector<TextInstruction> assembled_instructions;
};

// A dump file: its units and the files CPython refused (as "error" records).
struct DumpFile {
  std::vector<UnitDump> units;
  std::vector<std::string> errors;
};

compiler::CompileResult<DumpFile> parse_unit_dump(std::string_view text);
// The instruction sequence of text instructions (jump operands become labels).
compiler::CompileResult<InstructionSequence> sequence_from_text(const std::vector<TextInstruction>& instructions,
                                                                PythonVersion target);
// Constant tokens of the dump format; `pos` advances past the constant.
compiler::CompileResult<constant::ConstantValue> parse_constant_tokens(
    const std::vector<std::string_view>& tokens, size_t& pos);
std::string constant_tokens(const constant::ConstantValue& value);
// "OP ARG L EL C EC" (ARG "-" when absent).
std::string format_text_instruction(const TextInstruction& instruction);

// The graph's blocks and instructions, for the developer tool and test failures.
std::string describe_graph(const FlowGraph& graph);

}  // namespace tulo::assembler::cfg
