// The compile state of one code unit: the assembler, the stack-depth bookkeeping, the
// constant and name tables, the deferred operands and the generator-wrapper fields; the
// module pipeline and the unit set-up add the records of their own subsystems (context, scope
// plan, site map) beside them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assembler/assembler.h"
#include "assembler/code_unit.h"
#include "compiler/compile_error.h"
#include "compiler/constant/constant_table.h"
#include "marshal/code_object.h"

namespace tulo::assembler {

// Comparison operators of one comparison step, in CPython's order.
enum class ComparisonKind : uint8_t {
  Equal = 0, NotEqual, Less, LessEqual, Greater, GreaterEqual, Is, IsNot, In, NotIn,
};

struct Compiler {
  // A new unit: an open empty stream with a fresh emission stream number.
  explicit Compiler(PythonVersion target) : assembler(target) {}

  Assembler assembler;
  CodeUnitInfo unit;
  UnitLocals locals;
  compiler::constant::ConstantTable constants;
  // Constants entered when the unit is finished, each resolving its operand patch.
  std::vector<std::pair<OperandPatchId, compiler::constant::ConstantValue>> deferred_constants;
  std::vector<std::string> names;    // co_names
  std::vector<uint32_t> name_ids;    // the id of each name, 0 when not interned
  int32_t stack_depth = 0;
  uint32_t max_stack_depth = 0;
  std::vector<std::pair<OperandPatchId, std::string>> deferred_names;
  // The generator wrapper: the start label of CPython's StopIteration handler region (0 for
  // none), the region's stack depth and the ranges of the body it does not cover.
  uint32_t wrapper_start_label = 0;
  uint32_t wrapper_depth = 0;
  std::vector<LabelPair> wrapper_gaps;
  uint64_t late_constant_base = 0;
  uint8_t needs_none_constant = 0;
  uint8_t class_body_mode = 2;
  uint8_t constant_state = 0;
  std::optional<uint32_t> qualname_constant;

  PythonVersion target() const { return assembler.target(); }

  // The stack discipline of every emitter: the new depth is stored first; a negative one is
  // the Internal error "compiler produced a negative stack depth" (nothing is pushed);
  // otherwise the maximum follows and the new depth is returned.
  compiler::CompileResult<uint32_t> apply_stack_effect(int64_t effect);

  // Emits one instruction with its stack effect from the target's table, at the current
  // location. NOT_TAKEN (before 3.14), TO_BOOL (3.12) and POP_ITER (before 3.14) become what
  // those targets emit.
  compiler::CompileResult<EmittedInstruction> emit_with_stack_check(Opcode opcode, uint32_t oparg);
  // Emits the comparison instruction of one comparison step; IS_OP and CONTAINS_OP carry one
  // hidden owner slot.
  compiler::CompileResult<void> emit_comparison(ComparisonKind kind);
  // Loads a literal part of an f-string or t-string at its own location: a string constant,
  // or a raw-bytes string when the part carries its bytes (a lone surrogate).
  compiler::CompileResult<void> emit_literal_string_part(const SourceLocation& location,
                                                         std::string value,
                                                         std::optional<std::string> raw_bytes);
  // Enters a constant into the unit's table and returns its index.
  compiler::CompileResult<uint32_t> add_constant(compiler::constant::ConstantValue value);
};

// The net stack effect of an instruction for the code generator's depth bookkeeping. RERAISE
// depends on its context and is refused.
compiler::CompileResult<int32_t> opcode_stack_effect(PythonVersion target, Opcode opcode,
                                                     uint32_t oparg);

// Finishes a unit whose body was emitted: deferred constants and names, the implicit return
// of None, the StopIteration wrapper of generator-like units, the final stack check, unused
// constants (3.14 and 3.15), the pass driver and the code object. Consumes the compiler.
compiler::CompileResult<code_object::CodeObject> finish_code_unit(Compiler&& compiler, bool implicit_return);

// Marks the constants that reachable loads use, renumbers the table and every constant
// operand and record copy; may close the stream into a block graph (3.14 and 3.15).
void analyze_constant_reachability(Compiler& compiler);

// One kind byte per local slot (CPython's co_localspluskinds).
std::string compute_local_kinds(const UnitLocals& locals, const CodeUnitInfo& unit, PythonVersion target);

}  // namespace tulo::assembler
