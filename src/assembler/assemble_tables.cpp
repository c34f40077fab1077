// The location table and the exception table of a final instruction list, in CPython's 3.11+
// formats.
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

// Writes entries into a buffer with room for them (see build_location_table).
struct EntryWriter {
  char* at;

  void push(uint32_t byte) { *at++ = static_cast<char>(byte); }
  void head(uint32_t form, uint32_t units) { push(0x80 | (form << 3) | (units - 1)); }
  // Little-endian 6-bit groups, 0x40 on every byte but the last.
  void varint(uint32_t value) {
    while (value >= 0x40) {
      push(0x40 | (value & 0x3f));
      value >>= 6;
    }
    push(value);
  }
  void signed_varint(int32_t value) {
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    varint(value < 0 ? (magnitude << 1) | 1 : magnitude << 1);
  }
};

// One entry of 1..8 code units, in the first form that fits, as CPython chooses it.
void location_entry(EntryWriter& out, const Location& loc, uint32_t units, int32_t& previous_line) {
  if (loc.lineno < 0) {
    out.head(kFormNoLocation, units);
    return;
  }
  // Wrapping difference, as CPython's int arithmetic on valid line numbers.
  const auto delta = static_cast<int32_t>(static_cast<uint32_t>(loc.lineno) - static_cast<uint32_t>(previous_line));
  const int32_t column = loc.col_offset;
  const int32_t end_column = loc.end_col_offset;
  if (column < 0 || end_column < 0) {
    if (loc.end_lineno == loc.lineno || loc.end_lineno == -1) {
      out.head(kFormNoColumn, units);
      out.signed_varint(delta);
      previous_line = loc.lineno;
      return;
    }
  } else if (loc.end_lineno == loc.lineno) {
    if (delta == 0 && column < 80 && end_column - column < 16 && end_column >= column) {
      out.head(static_cast<uint32_t>(column) / 8, units);
      out.push(static_cast<uint32_t>(((column % 8) << 4) | (end_column - column)));
      return;
    }
    if (delta >= 0 && delta < 3 && column < 128 && end_column < 128) {
      out.head(kFormOneLine + static_cast<uint32_t>(delta), units);
      out.push(static_cast<uint32_t>(column));
      out.push(static_cast<uint32_t>(end_column));
      previous_line = loc.lineno;
      return;
    }
  }
  out.head(kFormLong, units);
  out.signed_varint(delta);
  out.varint(static_cast<uint32_t>(loc.end_lineno) - static_cast<uint32_t>(loc.lineno));
  out.varint(static_cast<uint32_t>(column + 1));
  out.varint(static_cast<uint32_t>(end_column + 1));
  previous_line = loc.lineno;
}

void write_location_run(EntryWriter& out, const Location& loc, uint32_t units, int32_t& previous_line) {
  while (units > 8) {
    location_entry(out, loc, 8, previous_line);
    units -= 8;
  }
  if (units > 0) location_entry(out, loc, units, previous_line);
}

// ---------------------------------------------------------------------------------------
// Exception table: per entry start (with 0x80 on its first byte), length, handler offset and
// depth * 2 + lasti, each in big-endian 6-bit groups with 0x40 on every byte but the last.

void write_exception_number(std::string& out, uint32_t value, uint8_t first_flag) {
  int groups = value < (1u << 6) ? 1 : value < (1u << 12) ? 2 : value < (1u << 18) ? 3 : value < (1u << 24) ? 4 : 5;
  for (int g = groups - 1; g >= 0; --g) {
    auto byte = static_cast<uint8_t>((value >> (6 * g)) & 0x3f);
    if (g > 0) byte |= 0x40;
    if (g == groups - 1) byte |= first_flag;
    out.push_back(static_cast<char>(byte));
  }
}

}  // namespace

void resolve_next_locations(std::vector<FinalInstruction>& instructions, PythonVersion target) {
  // 3.12 and 3.13 write such a location as it stands (line -2); their code generators never
  // emit it.
  if (!at_least(target, PythonVersion::Py314)) return;
  Location next = Location::none();
  for (size_t i = instructions.size(); i-- > 0;) {
    FinalInstruction& instruction = instructions[i];
    if (instruction.location == kNextLocation) {
      bool last = i + 1 == instructions.size();
      instruction.location = last || is_terminator(instruction.opcode, target) ? Location::none() : next;
    }
    next = instruction.location;
  }
}

std::string build_location_table(const OptimizedUnit& unit, const JumpLayout& layout, int32_t first_line) {
  // The entries go into a per-thread buffer with room for the most they can take (a run of
  // instructions takes an entry per 8 code units, and one more for its remainder), then into
  // the table at once.
  thread_local std::vector<char> buffer;
  const size_t most_entries = unit.instructions.size() + 1 + layout.code_units / 8 + 1;
  if (buffer.size() < most_entries * kMaxEntryBytes) buffer.resize(most_entries * kMaxEntryBytes);
  EntryWriter out{buffer.data()};
  int32_t previous_line = first_line;
  Location run = Location::none();
  uint32_t run_units = 0;
  for (size_t i = 0; i < unit.instructions.size(); ++i) {
    const Location& loc = unit.instructions[i].location;
    if (!(loc == run)) {
      write_location_run(out, run, run_units, previous_line);
      run = loc;
      run_units = 0;
    }
    run_units += layout.size(i);
  }
  write_location_run(out, run, run_units, previous_line);
  return std::string(buffer.data(), static_cast<size_t>(out.at - buffer.data()));
}

compiler::CompileResult<std::string> build_exception_table(const OptimizedUnit& unit, const JumpLayout& layout) {
  std::string out;
  const size_t n = unit.instructions.size();
  // The handler in force and where its run started; -1: none.
  int32_t handler_position = -1;
  HandlerInfo handler;
  uint32_t run_start = 0;
  auto emit = [&](uint32_t end) -> compiler::CompileResult<void> {
    if (handler_position < 0) return {};
    // The handler starts with the exception pushed, and the offset of the raising instruction
    // below it when it preserves lasti: the table keeps the depth to unwind to.
    int32_t depth = handler.startdepth - 1 - (handler.preserve_lasti ? 1 : 0);
    if (depth < 0) {
      return Err(compiler::CompileError::internal(
          str_cat("final layout: exception handler at label ", handler.label, " starts at depth ", handler.startdepth)));
    }
    write_exception_number(out, run_start, 0x80);
    write_exception_number(out, end - run_start, 0);
    write_exception_number(out, layout.offsets[handler_position], 0);
    write_exception_number(out, static_cast<uint32_t>(depth) * 2 + (handler.preserve_lasti ? 1 : 0), 0);
    return {};
  };
  for (size_t i = 0; i < n; ++i) {
    const HandlerInfo& info = unit.instructions[i].handler;
    int32_t position = -1;
    if (info.label >= 0) {
      if (static_cast<size_t>(info.label) >= unit.label_positions.size() || unit.label_positions[info.label] < 0 ||
          static_cast<size_t>(unit.label_positions[info.label]) >= n) {
        return Err(compiler::CompileError::internal(
            str_cat("final layout: instruction ", i, " has an exception handler at unbound label ", info.label)));
      }
      position = unit.label_positions[info.label];
    }
    if (position == handler_position) continue;
    if (auto done = emit(layout.offsets[i]); !done) return Err(std::move(done).error());
    handler_position = position;
    handler = info;
    run_start = layout.offsets[i];
  }
  if (auto done = emit(layout.code_units); !done) return Err(std::move(done).error());
  return out;
}

}  // namespace tulo::assembler::assemble
