// The location table and the exception table of a final instruction list, in CPython's 3.11+
// formats.
#include <cstring>
#include <vector>

#include "assembler/assemble.h"
#include "common/invariant.h"
#include "common/str_cat.h"

namespace tulo::assembler::assemble {

namespace {

// ---------------------------------------------------------------------------------------
// Location table: an entry covers 1..8 code units; its first byte is 0x80 | form << 3 |
// (units - 1). Forms 0..9 are the short form (line unchanged, column / 8 in the form), 10..12
// the one-line forms (line delta 0..2), 13 no column, 14 long, 15 no location.

constexpr uint8_t kFormOneLine = 10;
constexpr uint8_t kFormNoColumn = 13;
constexpr uint8_t kFormLong = 14;
constexpr uint8_t kFormNoLocation = 15;

// At most 1 + 4 * 6 bytes make an entry: the head and four varints of 32-bit values.
constexpr size_t kMaxEntryBytes = 25;

// Entries go through a plain pointer into a buffer with room for them (see
// build_location_table), which each writer returns advanced: a char store may alias anything,
// so a pointer kept in a struct would be reloaded and stored back around every byte.

// Little-endian 6-bit groups, 0x40 on every byte but the last.
inline char* put_varint(char* at, uint32_t value) {
  while (value >= 0x40) {
    *at++ = static_cast<char>(0x40 | (value & 0x3f));
    value >>= 6;
  }
  *at++ = static_cast<char>(value);
  return at;
}

inline char* put_signed_varint(char* at, int32_t value) {
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  return put_varint(at, value < 0 ? (magnitude << 1) | 1 : magnitude << 1);
}

inline char head(uint32_t form, uint32_t units) { return static_cast<char>(0x80 | (form << 3) | (units - 1)); }

// One entry of 1..8 code units, in the first form that fits, as CPython chooses it.
[[gnu::always_inline]] inline char* location_entry(char* at, const Location& loc, uint32_t units,
                                                   int32_t& previous_line) {
  // Most entries take the short form: one line, the line of the entry before, columns within
  // reach of it (0 <= column < 80, 0 <= end - column < 16), each compared once unsigned.
  const auto short_column = static_cast<uint32_t>(loc.col_offset);
  const uint32_t short_width = static_cast<uint32_t>(loc.end_col_offset) - short_column;
  if (loc.lineno == previous_line && loc.end_lineno == loc.lineno && short_column < 80 && short_width < 16 &&
      loc.lineno >= 0) [[likely]] {
    at[0] = head(short_column / 8, units);
    at[1] = static_cast<char>(((short_column % 8) << 4) | short_width);
    return at + 2;
  }
  if (loc.lineno < 0) {
    *at++ = head(kFormNoLocation, units);
    return at;
  }
  // Wrapping difference, as CPython's int arithmetic on valid line numbers.
  const auto delta = static_cast<int32_t>(static_cast<uint32_t>(loc.lineno) - static_cast<uint32_t>(previous_line));
  const int32_t column = loc.col_offset;
  const int32_t end_column = loc.end_col_offset;
  if (column < 0 || end_column < 0) {
    if (loc.end_lineno == loc.lineno || loc.end_lineno == -1) {
      *at++ = head(kFormNoColumn, units);
      previous_line = loc.lineno;
      return put_signed_varint(at, delta);
    }
  } else if (loc.end_lineno == loc.lineno) {
    if (delta == 0 && column < 80 && end_column - column < 16 && end_column >= column) {
      at[0] = head(static_cast<uint32_t>(column) / 8, units);
      at[1] = static_cast<char>(((column % 8) << 4) | (end_column - column));
      return at + 2;
    }
    if (delta >= 0 && delta < 3 && column < 128 && end_column < 128) {
      at[0] = head(kFormOneLine + static_cast<uint32_t>(delta), units);
      at[1] = static_cast<char>(column);
      at[2] = static_cast<char>(end_column);
      previous_line = loc.lineno;
      return at + 3;
    }
  }
  *at++ = head(kFormLong, units);
  at = put_signed_varint(at, delta);
  at = put_varint(at, static_cast<uint32_t>(loc.end_lineno) - static_cast<uint32_t>(loc.lineno));
  at = put_varint(at, static_cast<uint32_t>(column + 1));
  at = put_varint(at, static_cast<uint32_t>(end_column + 1));
  previous_line = loc.lineno;
  return at;
}

// A run of 1 or more code units with one location: an entry per 8 units, then the remainder.
[[gnu::always_inline]] inline char* write_location_run(char* at, const Location& loc, uint32_t units,
                                                       int32_t& previous_line) {
  for (;;) {
    const uint32_t entry_units = units > 8 ? 8 : units;
    at = location_entry(at, loc, entry_units, previous_line);
    units -= entry_units;
    if (units == 0) return at;
  }
}

// All four numbers, compared as one block of 16 bytes.
inline bool same_location(const Location& a, const Location& b) {
  static_assert(sizeof(Location) == 16);
  return std::memcmp(&a, &b, sizeof(Location)) == 0;
}

// ---------------------------------------------------------------------------------------
// Exception table: per entry start (with 0x80 on its first byte), length, handler offset and
// depth * 2 + lasti, each in big-endian 6-bit groups with 0x40 on every byte but the last.

// At most 5 groups of 6 bits hold a 30-bit number; an entry holds four.
constexpr size_t kMaxExceptionEntryBytes = 4 * 5;

// Writes through a plain pointer, as the location entries do.
inline char* put_exception_number(char* at, uint32_t value, uint8_t first_flag) {
  int groups = value < (1u << 6) ? 1 : value < (1u << 12) ? 2 : value < (1u << 18) ? 3 : value < (1u << 24) ? 4 : 5;
  for (int g = groups - 1; g >= 0; --g) {
    auto byte = static_cast<uint8_t>((value >> (6 * g)) & 0x3f);
    if (g > 0) byte |= 0x40;
    if (g == groups - 1) byte |= first_flag;
    *at++ = static_cast<char>(byte);
  }
  return at;
}

}  // namespace

namespace {

// Resolves the markers of `n` instructions reached through `at(k)` (see resolve_next_locations).
template <typename At>
void resolve_next_locations_of(size_t n, At at, PythonVersion target) {
  // 3.12 and 3.13 write such a location as it stands (line -2); their code generators never
  // emit it.
  if (!at_least(target, PythonVersion::Py314)) return;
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
      instruction.location = last || is_terminator(instruction.opcode, target) ? Location::none() : next;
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

std::string build_location_table(const LayoutInput& input, const JumpLayout& layout, int32_t first_line) {
  const size_t n = input.count;
  if (n == 0) return {};
  // The entries go into a per-thread buffer with room for the most they can take (a run of
  // instructions takes an entry per 8 code units, and one more for its remainder), then into
  // the table at once.
  thread_local std::vector<char> buffer;
  const size_t most_entries = n + 1 + layout.code_units / 8 + 1;
  if (buffer.size() < most_entries * kMaxEntryBytes) buffer.resize(most_entries * kMaxEntryBytes);
  char* const start = buffer.data();
  char* at = start;
  int32_t previous_line = first_line;
  const uint32_t* offsets = layout.offsets.data();
  // A run of locations is a stretch of instructions with equal locations; its units run from
  // its first instruction's offset to the next run's.
  // The first location run starts with the first instruction (which the walk compares with
  // itself).
  const Location* run = nullptr;
  for (const InstructionRun& instructions : input.runs) {
    if (instructions.count != 0) {
      run = &instructions.first->location;
      break;
    }
  }
  uint32_t run_start = 0;
  for (const InstructionRun& instructions : input.runs) {
    const Instruction* const end = instructions.first + instructions.count;
    for (const Instruction* p = instructions.first; p != end; ++p, ++offsets) {
      const Location& loc = p->location;
      if (same_location(loc, *run)) continue;
      at = write_location_run(at, *run, *offsets - run_start, previous_line);
      run = &loc;
      run_start = *offsets;
    }
  }
  at = write_location_run(at, *run, layout.code_units - run_start, previous_line);
  return std::string(start, static_cast<size_t>(at - start));
}

// The tables read no jump targets: the input of any target serves.
std::string build_location_table(const OptimizedUnit& unit, const JumpLayout& layout, int32_t first_line) {
  thread_local LayoutInput input;
  input_of_list(unit, PythonVersion::Py314, input);
  return build_location_table(input, layout, first_line);
}

compiler::CompileResult<std::string> build_exception_table(const LayoutInput& input, const JumpLayout& layout) {
  if (!input.may_have_handlers) return std::string();
  const size_t n = input.count;
  // The entries go into a per-thread buffer with room for the most they can take (an entry per
  // instruction at most), then into the table at once.
  thread_local std::vector<char> buffer;
  if (buffer.size() < (n + 1) * kMaxExceptionEntryBytes) buffer.resize((n + 1) * kMaxExceptionEntryBytes);
  char* const start = buffer.data();
  char* at = start;
  const uint32_t* offsets = layout.offsets.data();
  // The handler in force and where its run started; -1: none.
  int32_t handler_position = -1;
  const LayoutAnchor* handler = nullptr;
  uint32_t run_start = 0;
  auto emit = [&](uint32_t end) -> compiler::CompileResult<void> {
    if (handler_position < 0) return {};
    // The handler starts with the exception pushed, and the offset of the raising instruction
    // below it when it preserves lasti: the table keeps the depth to unwind to.
    int32_t depth = handler->startdepth - 1 - (handler->preserve_lasti ? 1 : 0);
    if (depth < 0) {
      return Err(compiler::CompileError::internal(str_cat("final layout: exception handler at label ", handler->label,
                                                          " starts at depth ", handler->startdepth)));
    }
    at = put_exception_number(at, run_start, 0x80);
    at = put_exception_number(at, end - run_start, 0);
    at = put_exception_number(at, offsets[handler_position], 0);
    at = put_exception_number(at, static_cast<uint32_t>(depth) * 2 + (handler->preserve_lasti ? 1 : 0), 0);
    return {};
  };
  // The anchor last seen sits at handler_position: instructions that repeat it (most of a run)
  // need no look-up.
  cfg::BlockId seen = cfg::kNoBlock;
  size_t i = 0;
  for (const InstructionRun& run : input.runs) {
    const Instruction* const end = run.first + run.count;
    for (const Instruction* p = run.first; p != end; ++p, ++i) {
      if (p->except == seen) continue;
      seen = p->except;
      int32_t position = -1;
      const LayoutAnchor* anchor = nullptr;
      if (seen != cfg::kNoBlock) {
        if (seen.position() >= input.anchors.size()) {
          return Err(compiler::CompileError::internal(str_cat("final layout: instruction ", i, " names no handler")));
        }
        anchor = &input.anchors[seen.position()];
        if (anchor->position < 0 || static_cast<size_t>(anchor->position) >= n) {
          return Err(compiler::CompileError::internal(
              str_cat("final layout: instruction ", i, " has an exception handler at unbound label ", anchor->label)));
        }
        position = anchor->position;
      }
      if (position == handler_position) continue;
      if (auto done = emit(offsets[i]); !done) return Err(std::move(done).error());
      handler_position = position;
      handler = anchor;
      run_start = offsets[i];
    }
  }
  if (auto done = emit(layout.code_units); !done) return Err(std::move(done).error());
  return std::string(start, static_cast<size_t>(at - start));
}

compiler::CompileResult<std::string> build_exception_table(const OptimizedUnit& unit, const JumpLayout& layout) {
  thread_local LayoutInput input;
  input_of_list(unit, PythonVersion::Py314, input);
  return build_exception_table(input, layout);
}

}  // namespace tulo::assembler::assemble
