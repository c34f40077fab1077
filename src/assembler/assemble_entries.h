// What the final layout's walks share: the opcode table they read, and the entry writers of
// the location table and the exception table in CPython's 3.11+ formats.
#pragma once

#include <cstdint>
#include <cstring>

#include "assembler/assemble.h"
#include "assembler/sequence.h"
#include "common/python_version.h"
#include "target/changes.h"
#include "target/opcode.h"

namespace tulo::assembler::assemble {

// What the final layout asks of each opcode kind on one target, gathered in one entry of four
// bytes (found by one scaled load): the layout looks at every instruction twice.
struct LayoutEntry {
  bool valid : 1 = false;     // an instruction of the target that may stand in a final list
  bool jump : 1 = false;      // its operand is a jump target (is_jump)
  bool plain : 1 = false;     // valid and no jump: the operand is final as it stands
  bool backward : 1 = false;  // is_backward_jump
  bool has_byte : 1 = false;  // `byte` holds the target's opcode byte (else opcode_byte stops)
  bool directed : 1 = false;  // JUMP or JUMP_NO_INTERRUPT: a jump whose direction the layout chooses
  bool loads_const : 1 = false;  // plain, and the operand is a constant's index (target::has_const)
  bool as_is : 1 = false;        // plain and no constant's index: nothing to note about it
  uint8_t units = 0;          // the instruction and its caches, without prefixes
  uint8_t caches = 0;         // inline cache units
  uint8_t byte = 0;
};
static_assert(sizeof(LayoutEntry) == 4);

// The entries of a target, by raw opcode.
const LayoutEntry* layout_entries(PythonVersion target);
// The most code units an instruction of the target takes without prefixes.
uint32_t layout_most_units(PythonVersion target);
// The position of the target of jump `p` (instruction `i` of the input's `n`) as the first
// sizing reads it, with the direction of JUMP and JUMP_NO_INTERRUPT chosen by it (the opcode is
// rewritten); -1 for an instruction that is no jump of the target or whose target lies outside
// the layout.
inline int32_t directed_jump_target(const LayoutInput& input, const LayoutEntry* entries, Instruction* p, size_t i,
                                    size_t n) {
  const LayoutEntry& entry = entries[target::raw(p->opcode)];
  if (!entry.jump && !(entry.directed && input.directs_jumps)) return -1;
  if (p->target.position() >= input.anchors.size()) return -1;
  const int32_t position = input.anchors[p->target.position()].position;
  if (position < 0 || static_cast<size_t>(position) >= n) return -1;
  // The flow graph's unconditional jumps take their direction by position.
  if (entry.directed) {
    const bool is_forward = static_cast<size_t>(position) > i;
    if (p->opcode == Opcode::JUMP) {
      p->opcode = is_forward ? Opcode::JUMP_FORWARD : Opcode::JUMP_BACKWARD;
    } else {
      p->opcode = is_forward ? Opcode::JUMP_FORWARD : Opcode::JUMP_BACKWARD_NO_INTERRUPT;
    }
  }
  return position;
}

// The operand a jump's first sizing reads: what the jump holds at that point in CPython, from
// 3.13 on its target's instruction index; in 3.12 still the label number its flow graph gave it
// (the input's operand; a negative one, which a jump to an unlabelled block holds, takes no
// prefix).
inline uint32_t first_jump_operand(const Instruction& jump, int32_t position, PythonVersion target) {
  return target::sizes_first_layout_from_labels(target) ? static_cast<uint32_t>(jump.oparg < 0 ? 0 : jump.oparg)
                                                        : static_cast<uint32_t>(position);
}

// Room for the inline caches of any instruction (LOAD_ATTR's 9 on 3.12 are the most), in bytes.
inline constexpr size_t kCacheBytes = 32;

namespace entries {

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
  while (units > 8) {
    at = location_entry(at, loc, 8, previous_line);
    units -= 8;
  }
  return location_entry(at, loc, units, previous_line);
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

}  // namespace entries
}  // namespace tulo::assembler::assemble
