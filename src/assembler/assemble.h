// The steps of the final layout (assemble_code_unit, backend.h), exposed for tests and the
// assemble_check tool: jump operands and EXTENDED_ARG prefixes, the bytecode, the location
// table and the exception table of one final instruction list.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "assembler/backend.h"
#include "common/python_version.h"
#include "errors/compile_error.h"

namespace tulo::assembler::assemble {

// The location CPython's code generator gives an instruction that is to take the location of
// the instruction after it (3.14+: the POP_TOP of a matched value pattern). It survives
// CPython's flow graph; the final layout resolves it (see resolve_next_locations).
inline constexpr Location kNextLocation{-2, -2, -2, -2};

// Whether the opcode's operand is a jump target on the target (a label in the final list).
bool is_jump(Opcode opcode, PythonVersion target);
// Jumps whose operand counts backwards from the end of the instruction.
bool is_backward_jump(Opcode opcode);
// A jump or an instruction that leaves the scope (return, raise, re-raise).
bool is_terminator(Opcode opcode, PythonVersion target);

// Code units from a SEND to its END_SEND: END_ASYNC_FOR (3.14+) is handed over pointing at
// the SEND of its loop and encodes the backward distance to the END_SEND.
uint32_t end_send_offset(PythonVersion target);

// EXTENDED_ARG prefixes an operand needs: one per byte above the lowest (its highest set bit
// over 8).
constexpr uint32_t extended_arg_count(uint32_t oparg) {
  return static_cast<uint32_t>(std::bit_width(oparg | 1u) - 1) >> 3;
}

// The laid-out positions: every instruction's final operand and start offset in code units
// (its first EXTENDED_ARG prefix), plus the total length. The two arrays come from a
// per-thread spare pair that a destroyed layout hands its own back to, so that unit after
// unit reuses them.
struct JumpLayout {
  JumpLayout() = default;
  JumpLayout(const JumpLayout&) = default;
  JumpLayout(JumpLayout&&) noexcept = default;
  JumpLayout& operator=(const JumpLayout&) = default;
  JumpLayout& operator=(JumpLayout&&) noexcept = default;
  // A layout moved from holds no arrays: only one that holds some hands them back.
  ~JumpLayout() {
    if (opargs.capacity() != 0 || offsets.capacity() != 0) [[likely]] give_back_arrays();
  }

  std::vector<uint32_t> opargs;
  std::vector<uint32_t> offsets;
  uint32_t code_units = 0;
  // Some instruction is located at kNextLocation (noted in passing, so that the final layout
  // resolves such locations only when there are any).
  bool has_next_locations = false;

  // Code units of instruction `i`: prefixes, the instruction, its inline caches.
  uint32_t size(size_t i) const {
    return (i + 1 < offsets.size() ? offsets[i + 1] : code_units) - offsets[i];
  }

 private:
  void give_back_arrays();
};

// Replaces every jump's label by its relative offset and sizes the EXTENDED_ARG prefixes,
// repeating until no instruction changes size. Where two sizings are both consistent (a
// backward jump of 255 units without a prefix or 256 with one) the start decides, so the first
// sizing takes a jump's operand to be what CPython's jump holds then: its target's instruction
// index from 3.13 on, on 3.12 the label number CPython's flow graph gave it (the instruction's
// first_oparg, else its label in the final list). Malformed input (an unknown label, a jump in
// the wrong direction, an opcode the target lacks) is an internal error; bytecode of more code
// units than `max_code_units` is unsupported.
compiler::CompileResult<JumpLayout> resolve_jumps(const OptimizedUnit& unit, PythonVersion target,
                                                  uint32_t max_code_units = FormatLimits{}.max_code_units);

// The co_code bytes: prefixes, opcode bytes of the target, zeroed inline caches.
std::string write_bytecode(const OptimizedUnit& unit, const JumpLayout& layout, PythonVersion target);

// 3.14+: gives each instruction located at kNextLocation the location of the next instruction
// (after that one's own resolution); a terminator, or the last instruction, gets no location.
// Earlier targets leave the locations as they are.
void resolve_next_locations(FinalList& instructions, PythonVersion target);

// co_linetable: runs of instructions with equal locations (all four numbers compared), each
// run written in entries of at most 8 code units, lines relative to `first_line` onwards.
std::string build_location_table(const OptimizedUnit& unit, const JumpLayout& layout, int32_t first_line);

// co_exceptiontable: one entry per run of consecutive instructions whose handler label sits at
// the same instruction (depth and lasti are the run's first instruction's); instructions
// without a handler end a run and are not covered. The entry depth is the handler's start
// depth less what the unwinding pushes: the exception, and the raising instruction's offset
// below it for a handler that preserves lasti.
compiler::CompileResult<std::string> build_exception_table(const OptimizedUnit& unit, const JumpLayout& layout);

}  // namespace tulo::assembler::assemble
