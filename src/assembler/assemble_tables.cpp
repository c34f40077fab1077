// The bytes of the final layout: co_code, the location table and the exception table, written
// in one walk; the next-location markers resolved before it.
#include <cstring>
#include <vector>

#include "assembler/assemble.h"
#include "assembler/assemble_entries.h"
#include "common/invariant.h"
#include "common/str_cat.h"
#include "target/changes.h"
#include "target/opcodes.h"

namespace tulo::assembler::assemble {

namespace {

// Resolves the markers of `n` instructions reached through `at(k)` (see resolve_next_locations).
template <typename At>
void resolve_next_locations_of(size_t n, At at, PythonVersion target) {
  // 3.12 and 3.13 write such a location as it stands (line -2); their code generators never
  // emit it.
  if (!target::resolves_next_locations(target)) return;
  // Few instructions carry the marker: the walk looks for one, then resolves its stretch of
  // markers back to front from the first instruction after it that has a location of its own.
  for (size_t i = 0; i < n; ++i) {
    if (at(i).location.lineno != kNextLocation.lineno || !(at(i).location == kNextLocation)) continue;
    size_t stop = i + 1;
    while (stop < n && at(stop).location == kNextLocation) ++stop;
    Location next = stop < n ? at(stop).location : Location::none();
    for (size_t k = stop; k-- > i;) {
      auto& instruction = at(k);
      bool last = k + 1 == n;
      instruction.location = last || assemble::is_terminator(instruction.opcode, target) ? Location::none() : next;
      next = instruction.location;
    }
    i = stop;
  }
}

}  // namespace

void resolve_next_locations(FinalList& instructions, PythonVersion target) {
  resolve_next_locations_of(
      instructions.size(), [&](size_t k) -> FinalInstruction& { return instructions[k]; }, target);
}

void resolve_next_locations(LayoutInput& input, PythonVersion target) {
  // Rare (a few units in a library): the instructions are found through a list of them.
  thread_local std::vector<Instruction*> list;
  list.clear();
  for (const InstructionRun& run : input.runs) {
    for (Instruction* p = run.first; p != run.first + run.count; ++p) list.push_back(p);
  }
  resolve_next_locations_of(
      list.size(), [&](size_t k) -> Instruction& { return *list[k]; }, target);
}

namespace {

// The per-thread byte buffers of the layout walks (see ScratchArray): one that an unusually large
// unit grew past kKeptBytes is dropped at the next unit that needs less.
constexpr size_t kKeptBytes = size_t{4} << 20;

// Puts the `n` bytes at `from` into `to` (the code object's string, empty until now) at their
// exact size: a string made of them, moved in, takes one allocation of that size and no
// check of what `to` held. Most exception tables are empty.
void put_bytes(std::string& to, const char* from, size_t n) {
  if (n == 0) {
    to.clear();
    return;
  }
  to = std::string(from, n);
}

// One entry of the exception table: the code units [start, end) handled at code unit
// `handler`, with the depth to unwind to (times two, plus the lasti bit).
char* put_exception_entry(char* table, uint32_t start, uint32_t end, uint32_t handler, uint32_t depth_lasti) {
  table = entries::put_exception_number(table, start, 0x80);
  table = entries::put_exception_number(table, end - start, 0);
  table = entries::put_exception_number(table, handler, 0);
  return entries::put_exception_number(table, depth_lasti, 0);
}

// Gives each load of a constant in the input the constant's new index.
void renumber_const_loads(const LayoutInput& input, PythonVersion target, const int32_t* renumbered) {
  const LayoutEntry* entries = layout_entries(target);
  for (const InstructionRun& run : input.runs) {
    for (Instruction* p = run.first; p != run.first + run.count; ++p) {
      if (entries[target::raw(p->opcode)].loads_const) p->oparg = renumbered[p->oparg];
    }
  }
}

// What the walk that sizes in passing notes for after the walk, in per-thread buffers kept from
// unit to unit: where each run starts in code units (by the index of its first instruction:
// the flow graph's jumps and handlers name the starts of runs), the jumps, and the runs of
// instructions under one handler.
struct PassingJump {
  uint32_t at;            // the byte its first prefix (or the instruction) starts at
  uint32_t target_index;  // its target's instruction index
  uint8_t prefixes;       // the prefixes its first operand takes
  uint8_t caches;         // its inline caches
  bool backward;          // is_backward_jump
  bool end_async_for;
};

struct PassingHandler {
  uint32_t start;  // code units [start, end)
  uint32_t end;
  int32_t position;      // the handler's instruction index
  uint32_t depth_lasti;  // the table's depth * 2 + lasti
};

// Buffers that an unusually large unit grew past this many elements are dropped at the next
// unit that needs less.
constexpr size_t kKeptPassing = size_t{1} << 16;

uint32_t* passing_offset_room(size_t count) {
  thread_local ScratchArray<uint32_t> offsets(kKeptPassing);
  return offsets.room(count);
}

PassingJump* passing_jump_room(size_t count) {
  thread_local ScratchArray<PassingJump> jumps(kKeptPassing);
  return jumps.room(count);
}

PassingHandler* passing_handler_room(size_t count) {
  thread_local ScratchArray<PassingHandler> handlers(kKeptPassing);
  return handlers.room(count);
}

// A jump met by the walk that sizes in passing (instruction `i`, its bytes starting at `at`):
// its direction chosen and its first operand returned, as the first sizing of resolve_jumps
// takes them, and the jump noted; kNoOperand for anything the layout refuses (the sizing says
// why). Out of the walk's loop: most instructions are no jump.
constexpr uint64_t kNoOperand = ~uint64_t{0};

[[gnu::noinline]] uint64_t note_passing_jump(const LayoutInput& input, const LayoutEntry* entries,
                                             PythonVersion target, Instruction* p, size_t i, uint32_t at,
                                             PassingJump*& jump_end) {
  const int32_t position = directed_jump_target(input, entries, p, i, input.count);
  if (position < 0) return kNoOperand;
  const LayoutEntry& entry = entries[target::raw(p->opcode)];
  const uint32_t oparg = first_jump_operand(*p, position, target);
  *jump_end++ = PassingJump{at,
                            static_cast<uint32_t>(position),
                            static_cast<uint8_t>(extended_arg_count(oparg)),
                            entry.caches,
                            entry.backward,
                            p->opcode == Opcode::END_ASYNC_FOR};
  return oparg;
}

// The operands of the jumps a walk that sized in passing wrote with their first operands, put
// into the bytecode: the operand resolve_jumps' first pass gives each, from the starts of the
// runs the walk noted (a jump targets the start of a run). False when a jump would take another
// number of prefixes than its first operand did (the sizing goes on from there) or points the
// wrong way (the sizing says why): the bytecode is then of no use.
bool put_passing_jumps(char* code, const uint32_t* offsets, const PassingJump* jumps, const PassingJump* jump_end,
                       PythonVersion target) {
  const uint32_t end_send = target::end_async_for_names_its_send(target) ? end_send_offset(target) : 0;
  for (const PassingJump* jump = jumps; jump != jump_end; ++jump) {
    const uint32_t end = (jump->at >> 1) + 1 + jump->prefixes + jump->caches;
    const uint32_t to = offsets[jump->target_index];
    if ((to < end) != jump->backward) return false;
    uint32_t oparg = jump->backward ? end - to : to - end;
    if (jump->end_async_for) {
      if (oparg < end_send) return false;
      oparg -= end_send;
    }
    if (extended_arg_count(oparg) != jump->prefixes) return false;
    char* at = code + jump->at;
    for (uint32_t k = jump->prefixes; k >= 1; --k) {
      at[1] = static_cast<char>((oparg >> (8 * k)) & 0xFF);
      at += 2;
    }
    at[1] = static_cast<char>(oparg & 0xFF);
  }
  return true;
}

// The walk of write_code; `kHandlers`: whether any instruction may have a handler. Without
// `kSized` the walk sizes the unit in passing: no layout is read, jumps are written with their
// first operands (resolve_jumps' first sizing) and resolved after the walk, and the handlers'
// entries are written once the walk has placed their handlers. It returns false (nothing
// written) for a unit the first sizing does not settle, an instruction the target lacks, a
// negative operand, a handler the layout refuses, or bytecode longer than `max_code_units`:
// the sizing then lays it out (or says what is wrong). `kJumps` (without `kSized`): the walk
// notes the starts of runs, which the jumps and handlers of an input from the flow graph name;
// without it, it gives up at a jump.
template <bool kHandlers, bool kSized, bool kJumps = kHandlers>
compiler::CompileResult<bool> write_code_walk(const LayoutInput& input, const JumpLayout* layout, PythonVersion target,
                                              int32_t first_line, uint32_t max_code_units, LayoutBytes& out,
                                              std::vector<constant::ConstantValue>* consts = nullptr) {
  const size_t n = input.count;
  // Without the sizing the bytecode goes into a per-thread buffer with room for the most it
  // can take, then into its string at once; the caches are zeroed as a block of kCacheBytes
  // after each instruction (past the end too).
  thread_local ScratchArray<char> unsized_code(kKeptBytes);
  char* unsized_start = nullptr;
  size_t most_units = 0;
  if constexpr (kSized) {
    most_units = layout->code_units;
    out.code->assign(2 * most_units, '\0');
  } else {
    most_units = n * (layout_most_units(target) + 3);
    unsized_start = unsized_code.room(2 * most_units + kCacheBytes);
  }
  // The tables' entries go into per-thread buffers with room for the most they can take (a
  // run of locations takes an entry per 8 code units and one more; an instruction starts at
  // most one exception entry), then into the tables at once.
  thread_local ScratchArray<char> line_buffer(kKeptBytes);
  thread_local ScratchArray<char> handler_buffer(kKeptBytes);
  const size_t most_entries = n + 1 + most_units / 8 + 1;
  char* const line_start = line_buffer.room(most_entries * entries::kMaxEntryBytes);
  char* const table_start = kHandlers ? handler_buffer.room((n + 1) * entries::kMaxExceptionEntryBytes) : nullptr;
  const auto extended_arg = static_cast<char>(target::opcode_byte(Opcode::EXTENDED_ARG, target));
  const LayoutEntry* entries = layout_entries(target);
  // Bytes go through plain pointers, and the arrays are read through local pointers: a char
  // store may alias anything, so the strings' and vectors' own pointers would be reloaded
  // after every byte.
  char* const code_start = kSized ? out.code->data() : unsized_start;
  char* code = code_start;
  char* line = line_start;
  char* table = table_start;
  const uint32_t* opargs = kSized ? layout->opargs.data() : nullptr;
  ConstLoad* const loads = kSized ? nullptr : const_load_room(n);
  ConstLoad* load_end = loads;
  // Without the sizing, the walk notes the starts of runs in `offsets` (see PassingJump), its
  // jumps and its handler runs.
  uint32_t* const passing_offsets = kSized || !kJumps ? nullptr : passing_offset_room(n);
  const uint32_t* const offsets = kSized ? layout->offsets.data() : passing_offsets;
  PassingJump* const passing_jumps = kSized || !kJumps ? nullptr : passing_jump_room(n);
  PassingJump* passing_jump_end = passing_jumps;
  PassingHandler* const passing_handlers = kSized || !kHandlers ? nullptr : passing_handler_room(n + 1);
  PassingHandler* passing_handler_end = passing_handlers;
  uint32_t plain_operands = 0;
  int32_t previous_line = first_line;
  // A run of locations is a stretch of instructions with equal locations, from its first
  // instruction's bytes to the next run's; the first starts with the first instruction (which
  // the walk compares with itself).
  const Location* run_location = nullptr;
  for (const InstructionRun& run : input.runs) {
    if (run.count != 0) {
      run_location = &run.first->location;
      break;
    }
  }
  const char* run_code = code_start;
  bool next_locations = run_location != nullptr && run_location->lineno == kNextLocation.lineno;
  // The handler in force (its position; -1: none), where its run started, the anchor last
  // seen (which sits at handler_position: instructions that repeat it, most of a run, need no
  // look-up).
  int32_t handler_position = -1;
  const LayoutAnchor* handler = nullptr;
  uint32_t handler_start = 0;
  cfg::BlockId seen = cfg::kNoBlock;
  auto emit_handler = [&](uint32_t end) -> compiler::CompileResult<void> {
    if (handler_position < 0) return {};
    // The handler starts with the exception pushed, and the offset of the raising instruction
    // below it when it preserves lasti: the table keeps the depth to unwind to.
    const int32_t depth = handler->startdepth - 1 - (handler->preserve_lasti ? 1 : 0);
    if (depth < 0) {
      return Err(compiler::CompileError::internal(str_cat("final layout: exception handler at label ", handler->label,
                                                          " starts at depth ", handler->startdepth)));
    }
    const uint32_t depth_lasti = static_cast<uint32_t>(depth) * 2 + (handler->preserve_lasti ? 1 : 0);
    if constexpr (kSized) {
      table = put_exception_entry(table, handler_start, end, offsets[handler_position], depth_lasti);
    } else {
      // The handler's offset is known once the walk has placed it.
      *passing_handler_end++ = PassingHandler{handler_start, end, handler_position, depth_lasti};
    }
    return {};
  };
  // The index of the run's first instruction: an instruction's own is found from it where it is
  // wanted (rarely), not counted along.
  size_t run_index = 0;
  for (const InstructionRun& run : input.runs) {
    if constexpr (!kSized && kJumps) passing_offsets[run_index] = static_cast<uint32_t>((code - code_start) >> 1);
    Instruction* const run_end = run.first + run.count;
    const auto index_of = [&](const Instruction* p) { return run_index + static_cast<size_t>(p - run.first); };
    for (Instruction* p = run.first; p != run_end; ++p) {
      if (!entries::same_location(p->location, *run_location)) {
        line = entries::write_location_run(line, *run_location, static_cast<uint32_t>((code - run_code) >> 1),
                                           previous_line);
        run_location = &p->location;
        run_code = code;
        next_locations |= run_location->lineno == kNextLocation.lineno;
      }
      if constexpr (kHandlers) {
        if (p->except != seen) [[unlikely]] {
          seen = p->except;
          int32_t position = -1;
          const LayoutAnchor* anchor = nullptr;
          if (seen != cfg::kNoBlock) {
            if (seen.position() >= input.anchors.size()) {
              if constexpr (!kSized) return false;
              return Err(
                  compiler::CompileError::internal(str_cat("final layout: instruction ", index_of(p), " names no handler")));
            }
            anchor = &input.anchors[seen.position()];
            if (anchor->position < 0 || static_cast<size_t>(anchor->position) >= n) {
              if constexpr (!kSized) return false;
              return Err(compiler::CompileError::internal(str_cat(
                  "final layout: instruction ", index_of(p), " has an exception handler at unbound label ", anchor->label)));
            }
            position = anchor->position;
          }
          if (position != handler_position) {
            const uint32_t here = kSized ? offsets[index_of(p)] : static_cast<uint32_t>((code - code_start) >> 1);
            if (auto done = emit_handler(here); !done) {
              if constexpr (!kSized) return false;
              return Err(std::move(done).error());
            }
            handler_position = position;
            handler = anchor;
            handler_start = here;
          }
        }
      }
      const LayoutEntry* entry = &entries[target::raw(p->opcode)];
      uint32_t oparg;
      if constexpr (kSized) {
        oparg = *opargs++;
      } else {
        oparg = static_cast<uint32_t>(p->oparg);
        if (!entry->as_is) [[unlikely]] {
          const auto at = static_cast<uint32_t>(code - code_start);
          if (entry->loads_const) {
            *load_end++ = ConstLoad{at, oparg};
          } else {
            if constexpr (!kJumps) return false;
            const uint64_t first = note_passing_jump(input, entries, target, p, index_of(p), at, passing_jump_end);
            if (first == kNoOperand) return false;
            oparg = static_cast<uint32_t>(first);
            entry = &entries[target::raw(p->opcode)];
            // A kind the target lacks: the sizing's walk stops at it (opcode_byte says why).
            if (!entry->has_byte) return false;
          }
        }
        plain_operands |= oparg;
      }
      if (oparg > 0xFF) [[unlikely]] {
        for (uint32_t k = extended_arg_count(oparg); k >= 1; --k) {
          code[0] = extended_arg;
          code[1] = static_cast<char>((oparg >> (8 * k)) & 0xFF);
          code += 2;
        }
      }
      // A kind the target lacks stops here (opcode_byte says why); the walk that sizes in passing
      // meets none (a plain instruction is one of the target's, and it gives up at a jump that
      // is not).
      if constexpr (kSized) {
        code[0] = static_cast<char>(entry->has_byte ? entry->byte : target::opcode_byte(p->opcode, target));
      } else {
        code[0] = static_cast<char>(entry->byte);
      }
      code[1] = static_cast<char>(oparg & 0xFF);
      // Inline caches stay zero: CACHE is opcode 0 on every target and the interpreter's own
      // co_code shows them unspecialised.
      if constexpr (!kSized) std::memset(code + 2, 0, kCacheBytes);
      code += 2 + 2 * size_t{entry->caches};
    }
    run_index += run.count;
  }
  if constexpr (kSized) {
    TULO_CHECK(code == code_start + out.code->size(), "bytecode length ", code - code_start,
               " differs from the layout's ", out.code->size());
  } else {
    if ((plain_operands >> 31) != 0 || static_cast<size_t>(code - code_start) / 2 > max_code_units) return false;
    if (kJumps && passing_jump_end != passing_jumps &&
        !put_passing_jumps(code_start, offsets, passing_jumps, passing_jump_end, target)) {
      return false;
    }
    if constexpr (kHandlers) {
      if (!emit_handler(static_cast<uint32_t>((code - code_start) >> 1))) return false;
    }
    if (consts != nullptr) {
      const auto load_count = static_cast<size_t>(load_end - loads);
      if (const int32_t* renumbered = drop_unused_consts(*consts, loads, load_count)) {
        // Operands of one byte stay one byte and are written again where they lie; a longer
        // one may lose prefixes: the unit's loads are renumbered and it goes through the sizing.
        uint32_t widest = 0;
        for (const ConstLoad* load = loads; load != load_end; ++load) {
          widest |= load->oparg;
          code_start[load->at + 1] = static_cast<char>(renumbered[load->oparg] & 0xFF);
        }
        // The input's loads are renumbered too where it is written again: for the sizing, or
        // once the next-instruction locations are resolved.
        if (widest > 0xFF || next_locations) renumber_const_loads(input, target, renumbered);
        if (widest > 0xFF) return false;
      }
    }
    put_bytes(*out.code, code_start, static_cast<size_t>(code - code_start));
  }
  if (n != 0) {
    line = entries::write_location_run(line, *run_location, static_cast<uint32_t>((code - run_code) >> 1),
                                       previous_line);
  }
  if constexpr (kHandlers && kSized) {
    TULO_CHECK_OK(emit_handler(layout->code_units));
  } else if constexpr (kHandlers) {
    for (const PassingHandler* entry = passing_handlers; entry != passing_handler_end; ++entry) {
      table = put_exception_entry(table, entry->start, entry->end, offsets[entry->position], entry->depth_lasti);
    }
  }
  put_bytes(*out.line_table, line_start, static_cast<size_t>(line - line_start));
  put_bytes(*out.exception_table, table_start, static_cast<size_t>(table - table_start));
  out.has_next_locations = next_locations;
  return true;
}

// Units from the flow graph of fewer instructions than this are laid out by the walk that sizes
// in passing even with jumps: from 3.13 on their jumps' first operands take no prefix, and
// nearly all of them keep that size. In a longer unit the first sizing of most jumps changes.
constexpr size_t kSizedInPassing = 256;

// Whether no run ends with a jump, which a run from the flow graph ends with if it holds one
// (the walk that sizes in passing gives up at a jump elsewhere).
bool runs_end_plain(const LayoutInput& input, PythonVersion target) {
  if (!input.jumps_end_runs) return false;
  const LayoutEntry* entries = layout_entries(target);
  for (const InstructionRun& run : input.runs) {
    if (run.count != 0 && !entries[target::raw(run.first[run.count - 1].opcode)].plain) return false;
  }
  return true;
}

}  // namespace

compiler::CompileResult<void> write_code(const LayoutInput& input, const JumpLayout& layout, PythonVersion target,
                                         int32_t first_line, LayoutBytes& out) {
  const uint32_t any = UINT32_MAX;
  const auto written = input.may_have_handlers
                           ? write_code_walk<true, true>(input, &layout, target, first_line, any, out)
                           : write_code_walk<false, true>(input, &layout, target, first_line, any, out);
  TULO_CHECK_OK(written);
  return {};
}

std::string write_bytecode(const OptimizedUnit& unit, const JumpLayout& layout, PythonVersion target) {
  thread_local LayoutInput input;
  input_of_list(unit, target, input);
  input.may_have_handlers = false;
  LaidOut out;
  auto written = write_code(input, layout, target, 0, out);
  TULO_CHECK(written.ok(), "bytecode: ", written.error().message());
  return std::move(out.code);
}

compiler::CompileResult<void> lay_out(LayoutInput& input, PythonVersion target, int32_t first_line,
                                      uint32_t max_code_units, LayoutBytes& out,
                                      std::vector<constant::ConstantValue>* consts) {
  // Most units of a library are short or hold no jump: the walk that writes them sizes them
  // too, as their first sizing is the last (where it is not, the walk gives up). It resolves
  // jumps by the starts of runs, which only the flow graph's jumps (directs_jumps) name.
  const bool plain = runs_end_plain(input, target);
  if (plain || (input.directs_jumps && input.count < kSizedInPassing)) {
    auto walk = [&](std::vector<constant::ConstantValue>* walk_consts) {
      if (input.may_have_handlers) {
        return write_code_walk<true, false>(input, nullptr, target, first_line, max_code_units, out, walk_consts);
      }
      if (plain) return write_code_walk<false, false>(input, nullptr, target, first_line, max_code_units, out, walk_consts);
      return write_code_walk<false, false, true>(input, nullptr, target, first_line, max_code_units, out, walk_consts);
    };
    if (walk(consts).value()) {
      if (!out.has_next_locations || !target::resolves_next_locations(target)) return {};
      resolve_next_locations(input, target);
      const bool rewritten = walk(nullptr).value();
      TULO_CHECK(rewritten, "a unit sized in passing keeps its sizes");
      return {};
    }
  }
  TULO_TRY(const JumpLayout layout, resolve_jumps(input, target, max_code_units, consts));
  TULO_CHECK_OK(write_code(input, layout, target, first_line, out));
  // The sizing does not read locations, and the walk notes whether any wait for the next
  // instruction's (a few units on 3.14+, where they are resolved and the tables written again).
  if (!out.has_next_locations || !target::resolves_next_locations(target)) return {};
  resolve_next_locations(input, target);
  return write_code(input, layout, target, first_line, out);
}

// The same into strings of their own (tests and tools).
compiler::CompileResult<void> write_code(const LayoutInput& input, const JumpLayout& layout, PythonVersion target,
                                         int32_t first_line, LaidOut& out) {
  LayoutBytes bytes{&out.code, &out.line_table, &out.exception_table};
  auto written = write_code(input, layout, target, first_line, bytes);
  out.has_next_locations = bytes.has_next_locations;
  return written;
}

compiler::CompileResult<void> lay_out(LayoutInput& input, PythonVersion target, int32_t first_line,
                                      uint32_t max_code_units, LaidOut& out,
                                      std::vector<constant::ConstantValue>* consts) {
  LayoutBytes bytes{&out.code, &out.line_table, &out.exception_table};
  auto done = lay_out(input, target, first_line, max_code_units, bytes, consts);
  out.has_next_locations = bytes.has_next_locations;
  return done;
}

// The tables of a list made by hand (its input written whole: the tables read no jump
// target, so any target's input serves).
std::string build_location_table(const OptimizedUnit& unit, const JumpLayout& layout, int32_t first_line) {
  thread_local LayoutInput input;
  input_of_list(unit, PythonVersion::Py314, input);
  input.may_have_handlers = false;
  LaidOut out;
  auto written = write_code(input, layout, PythonVersion::Py314, first_line, out);
  TULO_CHECK(written.ok(), "location table: ", written.error().message());
  return std::move(out.line_table);
}

compiler::CompileResult<std::string> build_exception_table(const OptimizedUnit& unit, const JumpLayout& layout) {
  thread_local LayoutInput input;
  input_of_list(unit, PythonVersion::Py314, input);
  LaidOut out;
  TULO_CHECK_OK(write_code(input, layout, PythonVersion::Py314, 0, out));
  return std::move(out.exception_table);
}

}  // namespace tulo::assembler::assemble
