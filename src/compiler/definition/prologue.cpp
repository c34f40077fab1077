// The first instructions of a nested unit, function creation, the annotation-scope guard and
// the header location of a definition.
#include <algorithm>
#include <bit>

#include "common/invariant.h"
#include "compiler/definition/definition.h"
#include "compiler/symbol/symbol.h"

namespace tulo::compiler::definition {

using assembler::Opcode;
using assembler::Oparg;

namespace {

// Writes the fixed instructions around a nested unit's body: its opening sequence, the creation of
// its function object, the format guard of an annotation scope, and the source position of a `def`
// or `class` header. The prologue must come before any body code, and the format guard after the
// prologue, since it assumes an empty stack. The emitters share the unit's current location, its
// running stack depth and its assembler, so each instruction takes the location that was set last.
constexpr uint32_t kMaxLine = 0x7fffffff;

// An instruction that records the current depth and leaves it unchanged.
CompileResult<void> emit_at_current_depth(Compiler& unit, Opcode opcode, uint32_t oparg) {
  // The unit counts depth as a signed number but the assembler takes an unsigned one; without this
  // test -1 would be recorded as 4294967295.
  if (unit.stack_depth < 0) return Err(CompileError::internal("compiler produced a negative stack depth"));
  unit.assembler.push_instruction(opcode, Oparg::plain(oparg), static_cast<uint32_t>(unit.stack_depth), false, 0);
  return {};
}

}  // namespace

// The order is fixed: free variables are copied in first, then cells are made, then a generator
// expression's iterator is prepared, then the generator is created, and the final RESUME starts
// the body.
CompileResult<void> emit_unit_prologue(Compiler& unit, UnitPrologue prologue) {
  const PythonVersion target = unit.target();
  unit.set_location(SourceLocation::none());
  if (!unit.free_names.empty()) {
    auto count = checked_u32(unit.free_names.size(), "free variable count");
    if (!count) return Err(std::move(count).error());
    TULO_TRY(emit_at_current_depth(unit, Opcode::COPY_FREE_VARS, count.value()));
  }
  // Free names fill the last slots, so with five names of which two are free only slots 0 to 2 are
  // looked at here.
  size_t own = unit.localsplus_names.size() - unit.free_names.size();
  for (size_t i = 0; i < own; ++i) {
    // The operand of MAKE_CELL is the position in `localsplus_names`, so skipped names still count
    // towards the index.
    if (!unit.cell_backed_names.contains(unit.localsplus_names[i])) continue;
    auto slot = checked_u32(i, "cell variable index");
    if (!slot) return Err(std::move(slot).error());
    TULO_TRY(emit_at_current_depth(unit, Opcode::MAKE_CELL, slot.value()));
  }
  uint32_t first_line = std::min(unit.unit.first_line, kMaxLine);
  if (prologue.entry_kind <= 1) {
    // A 3.15 generator expression takes its first iterator before it becomes a generator.
    unit.set_location(prologue.entry_location);
    TULO_TRY(emit_at_current_depth(unit, Opcode::RESUME, 0x100));
    TULO_TRY(unit.emit_with_effect(Opcode::LOAD_FAST, 0, 1));
    if (prologue.entry_kind == 1) {
      TULO_TRY(unit.emit(Opcode::GET_AITER));
    } else {
      TULO_TRY(unit.emit(Opcode::GET_ITER));
    }
    // The iterator stays on the stack while the body runs, so the depth is noted here, with the
    // iterator included.
    unit.entry_depth = static_cast<uint32_t>(unit.stack_depth);
  }
  if (unit.unit.flags & code_flags::kGeneratorLike) {
    unit.set_location(SourceLocation{first_line, first_line, SourceLocation::kNone, SourceLocation::kNone});
    // On the first resumption a value is pushed that the body doesn't want, and the POP_TOP below
    // discards it. Both go straight to the assembler without a depth, leaving `stack_depth` as it
    // was.
    unit.assembler.push_instruction(Opcode::RETURN_GENERATOR, Oparg::plain(0), std::nullopt, false, 0);
    if (target == PythonVersion::Py312) unit.set_location(SourceLocation::none());
    unit.assembler.push_instruction(Opcode::POP_TOP, Oparg::plain(0), std::nullopt, false, 0);
    if (target == PythonVersion::Py312) unit.assembler.preserve_no_location_instruction();
    assembler::Label start = unit.assembler.new_label();
    // Bound after the POP_TOP, so the code from this label on leaves out the creation of the
    // generator.
    unit.assembler.bind_label(start);
    unit.generator_start_label = start;
  }
  unit.set_location(SourceLocation{first_line, first_line, 0, 0});
  return emit_at_current_depth(unit, Opcode::RESUME, 0);
}

// Expects the attribute values on the stack in push order, defaults deepest and closure on top,
// with the code object above them. 3.12 takes them all in one instruction, one per set bit: two
// flags give an effect of -2, as the function replaces the code.
CompileResult<void> emit_make_function(Compiler& unit, uint32_t flags) {
  if (unit.target() == PythonVersion::Py312) {
    return unit.emit_with_effect(Opcode::MAKE_FUNCTION, flags, -static_cast<int32_t>(std::popcount(flags)));
  }
  TULO_TRY(unit.emit_with_effect(Opcode::MAKE_FUNCTION, 0, 0));
  // Each SET_FUNCTION_ATTRIBUTE takes the value just below the function, so the list runs in
  // reverse push order. Another order would attach values to the wrong attributes.
  for (uint32_t flag : {kFunctionClosure, kFunctionAnnotations, kFunctionAnnotate, kFunctionKwDefaults,
                        kFunctionDefaults}) {
    if (flags & flag) TULO_TRY(unit.emit_with_effect(Opcode::SET_FUNCTION_ATTRIBUTE, flag, -1));
  }
  return {};
}

CompileResult<void> emit_annotation_format_check(Compiler& unit) {
  TULO_TRY(symbol::compile_name_load(unit, ".format"));
  // LOAD_SMALL_INT carries the 2 in its operand, so the index isn't needed; the call is there for
  // the entry in the constant table.
  auto two = unit.add_constant(constant::ConstantValue::from_u64(2));
  if (!two) return Err(std::move(two).error());
  TULO_TRY(unit.emit_with_effect(Opcode::LOAD_SMALL_INT, 2, 1));
  // Comparison kind 4 (>) shifted left by five, with the mask of a boolean result.
  TULO_TRY(unit.emit_with_effect(Opcode::COMPARE_OP, 0x84, -1));
  assembler::Label body = unit.assembler.new_label();
  TULO_TRY(unit.emit_jump(Opcode::POP_JUMP_IF_FALSE, body, -1));
  TULO_TRY(unit.emit_with_effect(Opcode::NOT_TAKEN, 0, 0));
  TULO_TRY(unit.emit_with_effect(Opcode::LOAD_COMMON_CONSTANT, 1, 1));  // NotImplementedError
  TULO_TRY(unit.emit_with_effect(Opcode::RAISE_VARARGS, 1, -1));
  unit.assembler.bind_label(body);
  // The jump arrives with an empty stack: the depth goes 1, 2, 1 and 0 up to the jump, whatever
  // the raising branch does after it.
  unit.stack_depth = 0;
  return {};
}

// A decorated statement's range starts at its first decorator, so the start is moved to the
// keyword; the end stays. For `@d  # note` followed by `def f(): ...` the scan passes the spaces,
// the comment and the newline and stops at `def`. Undecorated statements keep their range.
SourceLocation definition_header_location(const Compiler& unit, const python::Stmt& statement) {
  const std::string_view source = unit.context->source;
  uint32_t start = statement.range.start;
  python::NodeList<python::Decorator*> decorators;
  if (const auto* f = statement.if_is<python::FunctionDef>()) decorators = f->decorator_list;
  if (const auto* c = statement.if_is<python::ClassDef>()) decorators = c->decorator_list;
  if (!decorators.empty()) {
    // The keyword is the first token after the last decorator line.
    uint32_t at = decorators.back()->range.end;
    while (at < statement.range.end) {
      char ch = source[at];
      if (ch == ' ' || ch == '\t' || ch == '\f' || ch == '\r' || ch == '\n') {
        ++at;
      } else if (ch == '\\' && at + 1 < source.size() && (source[at + 1] == '\n' || source[at + 1] == '\r')) {
        // Skips the backslash and one line-end character; the `\n` of a `\r\n` pair is then taken
        // as white space.
        at += 2;
      } else if (ch == '#') {
        while (at < statement.range.end && source[at] != '\n' && source[at] != '\r') ++at;
      } else {
        break;
      }
    }
    start = at;
  }
  return unit.context->location_of_range(python::TextRange{start, statement.range.end});
}

}  // namespace tulo::compiler::definition
