// The steps of the final layout (assemble_code_unit, backend.h), exposed for tests and the
// assemble_check tool: jump operands and EXTENDED_ARG prefixes, the bytecode, the location
// table and the exception table of one final instruction list.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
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

// What the final layout reads: the instructions in layout order, in runs (the flow graph's
// blocks where they lie, or one run for a list made by hand), with the places their jumps and
// handlers name. An instruction that takes a jump target names an anchor by its `target`, one
// covered by a handler names the handler's anchor by its `except` (kNoBlock: none); a jump's
// `oparg` is what its first sizing reads on 3.12 (see resolve_jumps). The layout rewrites the
// instructions in place: JUMP and JUMP_NO_INTERRUPT take their direction, and 3.14+ resolves
// next-instruction locations.
struct InstructionRun {
  Instruction* first = nullptr;
  uint32_t count = 0;
};

struct LayoutAnchor {
  // Instruction index its first instruction takes (the index of the next one for an empty
  // block); kOutside for a block outside the layout, kUnknown for a label a list lacks.
  int32_t position = kOutside;
  int32_t label = -1;  // its label number, for messages
  // Handlers: the stack depth it starts at and whether it pushes the raising offset.
  int32_t startdepth = -1;
  bool preserve_lasti = false;

  static constexpr int32_t kOutside = -1;
  static constexpr int32_t kUnknown = -2;
};

struct LayoutInput {
  std::vector<InstructionRun> runs;
  std::vector<LayoutAnchor> anchors;  // by BlockId position
  size_t count = 0;                   // instructions in all runs
  // False when no instruction has a handler: the exception table is empty without a walk.
  bool may_have_handlers = true;
  // JUMP and JUMP_NO_INTERRUPT (the flow graph's) are jumps whose direction the layout
  // chooses; in a list made by hand they are not instructions of the target.
  bool directs_jumps = false;
  // A jump ends its run (the flow graph's blocks as its builder cut them): a unit whose runs
  // end without one holds none.
  bool jumps_end_runs = false;
  // The instructions of a list made by hand (the runs point into them).
  std::vector<Instruction> own;

  void clear() {
    runs.clear();
    anchors.clear();
    count = 0;
    may_have_handlers = true;
    directs_jumps = false;
    jumps_end_runs = false;
  }
};

// The input of a final list made by hand: jumps name the anchor of their label (3.12's first
// sizing reads first_oparg, else the label), handlers an anchor per run of equal handler
// records.
void input_of_list(const OptimizedUnit& unit, PythonVersion target, LayoutInput& input);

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
// index from 3.13 on, on 3.12 the label number CPython's flow graph gave it (the input jump's
// operand: see input_of_list for a list made by hand). Malformed input (an unknown label, a jump in
// the wrong direction, an opcode the target lacks) is an internal error; bytecode of more code
// units than `max_code_units` is unsupported.
// With `consts`, the constants no instruction loads are dropped first (see drop_unused_consts) and
// the sizing starts from the renumbered loads.
compiler::CompileResult<JumpLayout> resolve_jumps(LayoutInput& input, PythonVersion target,
                                                  uint32_t max_code_units = FormatLimits{}.max_code_units,
                                                  std::vector<constant::ConstantValue>* consts = nullptr);
compiler::CompileResult<JumpLayout> resolve_jumps(const OptimizedUnit& unit, PythonVersion target,
                                                  uint32_t max_code_units = FormatLimits{}.max_code_units);

// 3.14+: gives each instruction located at kNextLocation the location of the next instruction
// (after that one's own resolution); a terminator, or the last instruction, gets no location.
// Earlier targets leave the locations as they are.
void resolve_next_locations(FinalList& instructions, PythonVersion target);
void resolve_next_locations(LayoutInput& input, PythonVersion target);

// The bytes the final layout writes.
struct LaidOut {
  std::string code;             // co_code
  std::string line_table;       // co_linetable
  std::string exception_table;  // co_exceptiontable
  // Some instruction is located at kNextLocation (noted in passing, so that the final layout
  // resolves such locations only when there are any).
  bool has_next_locations = false;
};

// The strings the final layout writes its bytes into (the code object's own, so that they need
// no move), each assigned once at its final size.
struct LayoutBytes {
  std::string* code;
  std::string* line_table;
  std::string* exception_table;
  bool has_next_locations = false;
};

// The three byte strings of a sized input, in one walk over its instructions:
//   co_code: prefixes, opcode bytes of the target, zeroed inline caches;
//   co_linetable: runs of instructions with equal locations (all four numbers compared), each
//     run written in entries of at most 8 code units, lines relative to `first_line` onwards;
//   co_exceptiontable: one entry per run of consecutive instructions whose handler sits at the
//     same instruction (depth and lasti are the run's first instruction's); instructions
//     without a handler end a run and are not covered. The entry depth is the handler's start
//     depth less what the unwinding pushes: the exception, and the raising instruction's
//     offset below it for a handler that preserves lasti.
// A handler outside the layout or without its exception is an internal error.
compiler::CompileResult<void> write_code(const LayoutInput& input, const JumpLayout& layout, PythonVersion target,
                                         int32_t first_line, LayoutBytes& out);
compiler::CompileResult<void> write_code(const LayoutInput& input, const JumpLayout& layout, PythonVersion target,
                                         int32_t first_line, LaidOut& out);

// The whole layout of an input: resolve_jumps, resolve_next_locations when some location waits
// for the next instruction's, write_code. `input` is rewritten as the first two do. An input
// whose runs end with their jumps, holding none and no handler, is sized by the walk that
// writes it (anything else that walk meets sends it through the steps). With `consts` (the
// unit's), the constants no instruction loads are dropped on the way, as CPython's flow graph
// drops them before its assembler, and the loads renumbered: the walks note the loads.
compiler::CompileResult<void> lay_out(LayoutInput& input, PythonVersion target, int32_t first_line,
                                      uint32_t max_code_units, LayoutBytes& out,
                                      std::vector<constant::ConstantValue>* consts = nullptr);
compiler::CompileResult<void> lay_out(LayoutInput& input, PythonVersion target, int32_t first_line,
                                      uint32_t max_code_units, LaidOut& out,
                                      std::vector<constant::ConstantValue>* consts = nullptr);

// A load of a constant that a layout walk met: the place of its operand (its index for the
// sizing, the offset of its bytes for the walk that sizes in passing) and the operand.
struct ConstLoad {
  uint32_t at;
  uint32_t oparg;
};
// A per-thread buffer kept from unit to unit, whose elements each unit writes before it reads
// them: it grows to twice its size or more (not past `kept` for a request within it), without
// clearing or copying what it held; one that an unusually large unit grew past `kept` elements
// is dropped at the next unit that needs no more.
template <typename T>
class ScratchArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit ScratchArray(size_t kept) : kept_(kept) {}
  // Room for `count` elements.
  T* room(size_t count) {
    if (capacity_ < count || (capacity_ > kept_ && count <= kept_)) [[unlikely]] reallocate(count);
    return data_.get();
  }

 private:
  [[gnu::noinline]] void reallocate(size_t count) {
    size_t capacity = count;
    if (capacity_ < count) capacity = std::max(count, count <= kept_ ? std::min(2 * capacity_, kept_) : count);
    data_ = std::make_unique_for_overwrite<T[]>(capacity);
    capacity_ = capacity;
  }

  std::unique_ptr<T[]> data_;
  size_t capacity_ = 0;
  size_t kept_;
};
// A per-thread buffer with room for the loads of `count` instructions.
ConstLoad* const_load_room(size_t count);
// Drops the constants none of the `count` loads names, but the first (which may be the
// docstring): those kept keep their order. Returns the new index of each old one when some
// kept constant moved (the loads are then to be renumbered), else null. A load of a constant
// `consts` lacks leaves it as it is.
const int32_t* drop_unused_consts(std::vector<constant::ConstantValue>& consts, const ConstLoad* loads, size_t count);

// Each of write_code's strings alone, for a list made by hand (tests).
std::string write_bytecode(const OptimizedUnit& unit, const JumpLayout& layout, PythonVersion target);
std::string build_location_table(const OptimizedUnit& unit, const JumpLayout& layout, int32_t first_line);
compiler::CompileResult<std::string> build_exception_table(const OptimizedUnit& unit, const JumpLayout& layout);

// The code object of a laid-out input; `unit` gives the rest (its instructions are not read):
// constants, stack depth, local-plus slots and flags. The metadata's names move into it. It is
// built in place in a shared object: the enclosing unit's constant holds it as it is.
compiler::CompileResult<std::shared_ptr<code_object::CodeObject>> assemble_input(
    LayoutInput& input, OptimizedUnit& unit, UnitMetadata&& metadata, PythonVersion target,
    const code_object::SharedText& file_name, const FormatLimits& limits);

}  // namespace tulo::assembler::assemble
