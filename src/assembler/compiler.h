// The compile state of one code unit: the assembler, the stack-depth bookkeeping, the
// constant and name tables, the deferred operands and the generator-wrapper fields; the
// module pipeline and the unit set-up add the records of their own subsystems (context, scope
// plan, site map) beside them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assembler/assembler.h"
#include "assembler/code_unit.h"
#include "assembler/condition_context.h"
#include "compiler/compile_error.h"
#include "compiler/constant/constant_table.h"
#include "marshal/code_object.h"
#include "python/ast.h"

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
  ConditionContext conditions;
  std::vector<RestoreGroup> pending_restores;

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

// The module-level test of the marshal planner: no name of the module's code (or of a code
// object among its constants) is a string constant that is not identifier-like.
bool names_avoid_non_name_constants(const code_object::CodeObject& module,
                                    const std::vector<std::string>& module_strings);

// One kind byte per local slot (CPython's co_localspluskinds).
std::string compute_local_kinds(const UnitLocals& locals, const CodeUnitInfo& unit, PythonVersion target);

// ---------------------------------------------------------------------------------------
// Condition jumps

// Finishes the conditional jump just emitted: the NOT_TAKEN of 3.14 and later with its
// metadata kind, and the gap labels around it that the enclosing constructs leave out of their
// exception coverage.
std::optional<compiler::CompileError> finish_condition_jump(Compiler& c, uint8_t requested_kind, uint8_t alternate_kind);

// The and/or context handed down by the expression compiler: the operator (0 and, 1 or, 2 none)
// and its location.
struct BoolOpContext {
  uint8_t op = 2;
  SourceLocation location;
};

// What the and/or emitter needs of the expression compiler.
class BooleanOperandCompiler {
 public:
  virtual ~BooleanOperandCompiler() = default;
  virtual std::optional<compiler::CompileError> compile_expression(const python::Expr& expression,
                                                                   const BoolOpContext& outer) = 0;
  // Adds the constant of a dropped operand to the unit's constants.
  virtual std::optional<compiler::CompileError> add_expression_constant(const python::Expr& expression) = 0;
  // Enters the names of a dead operand into the unit's names.
  virtual std::optional<compiler::CompileError> register_names_of_folded_expression(const python::Expr& expression) = 0;
  virtual SourceLocation location_of(const python::Expr& expression) const = 0;
  // The expression compiler's jump emitter (it may start a new emission stream first).
  virtual std::optional<compiler::CompileError> emit_jump(Opcode opcode, Label target) = 0;
};

// Compiles an and/or expression used as a value (3.14 and 3.15).
std::optional<compiler::CompileError> emit_boolean_condition(Compiler& c, BooleanOperandCompiler& operands,
                                                             const python::BoolOp& expression, BoolOpContext outer,
                                                             bool nested);

// ---------------------------------------------------------------------------------------
// Emission streams

// The removed NOP's location and, when it ended the stream, its slot counter.
struct StreamBoundary {
  SourceLocation location;
  std::optional<uint8_t> slot_counter;
};
// Before a jump on 3.14 and 3.15: removes a trailing NOP CPython would not keep in front of the
// jump and starts a new emission stream (earlier handles become stale).
std::optional<StreamBoundary> begin_emission_stream(Compiler& c);

// ---------------------------------------------------------------------------------------
// Single marking and emitting operations

// Builds the closure tuple of a nested unit: one load per free-variable slot, then BUILD_TUPLE.
std::optional<compiler::CompileError> mark_post_analysis_closure_load(Compiler& c, std::span<const uint32_t> slots);
// STORE_FAST of a restored variable, marked as possibly storing the null placeholder.
std::optional<compiler::CompileError> mark_maybe_null_restore(Compiler& c, uint32_t name_id, uint32_t slot);
// Emits the restores the comprehension compiler left pending after the statement.
std::optional<compiler::CompileError> emit_pending_restores(Compiler& c);
// On 3.14 and later, NOT_TAKEN (marked as authored on 3.15).
std::optional<compiler::CompileError> mark_authored_branch_marker(Compiler& c);
// LOAD_CONST with a deferred operand resolved to the constant when the unit is finished.
std::optional<compiler::CompileError> emit_with_pending_patch(Compiler& c, compiler::constant::ConstantValue value);

// The statement compilers' answers about statement shapes.
class StatementShapes {
 public:
  virtual ~StatementShapes() = default;
  virtual SourceLocation location_of(python::TextRange range) const = 0;
  virtual uint64_t condition_jump_count(const python::Expr& test) const = 0;
  virtual bool condition_is_single_jump(const python::Expr& test) const = 0;
  virtual std::optional<python::TextRange> condition_single_jump_range(const python::Expr& test) const = 0;
  virtual bool stmt_never_falls_through(const python::Stmt& statement) const = 0;
  virtual std::optional<python::TextRange> last_if_or_assert_never_falls_through(python::StmtList statements) const = 0;
};

// Ends a loop body that ends in an and/or expression statement: true when it did.
bool prepare_loop_tail_discard(Compiler& c, python::StmtList statements);
// Sets the location of the code after a body.
void set_statement_tail_location(Compiler& c, python::StmtList statements, uint64_t count_at_start,
                                 const StatementShapes& shapes);

struct TryTailSnapshot {
  uint64_t slots = 0;
  uint64_t instruction_count = 0;
  std::optional<SourceLocation> last_location;
  uint8_t flag = 0;
  uint32_t first_value = 0;
  uint32_t second_value = 0;
  bool trailing_return = false;
};
TryTailSnapshot try_tail_snapshot(const Compiler& c, bool certify, bool with_location, uint8_t flag_byte,
                                  uint32_t first_value, uint32_t second_value, bool any_handler_trailing_return);
// The last instruction stands at the range and the body is one `await` of a call without
// internal jumps or inner awaits (the caller's answer).
bool ends_at_single_await_call(const Compiler& c, int64_t signed_input, uint8_t flag_byte, uint64_t count,
                               const SourceLocation& range_location, bool single_await_call_body);

}  // namespace tulo::assembler
