// Inline cache units per opcode and target: the cache layout of each CPython release.
#include <array>

#include "assembler/layout.h"

namespace tulo::assembler::layout {

namespace {

using Table = std::array<std::array<uint8_t, 256>, 4>;

// Expands the sparse rows into a dense table, indexed by target and then by opcode byte, so that a
// lookup needs no search.
constexpr Table build_tables() {
  // The zero fill matters: an opcode without a row below keeps a count of 0 for each target.
  Table t{};
  struct Row {
    Opcode opcode;
    // The position here becomes the table's first index, so this order must agree with what
    // `index_of` returns.
    uint8_t counts[4];  // 3.12, 3.13, 3.14, 3.15
  };
  constexpr Row rows[] = {
      {Opcode::CALL_FUNCTION_EX, {0, 0, 0, 1}},
      {Opcode::GET_ITER, {0, 0, 0, 1}},
      {Opcode::GET_YIELD_FROM_ITER, {0, 0, 0, 1}},
      {Opcode::STORE_SUBSCR, {1, 1, 1, 1}},
      {Opcode::TO_BOOL, {0, 3, 3, 3}},
      {Opcode::BINARY_OP, {1, 1, 5, 5}},
      {Opcode::CALL, {3, 3, 3, 3}},
      {Opcode::CALL_KW, {0, 0, 3, 3}},
      {Opcode::COMPARE_OP, {1, 1, 1, 1}},
      {Opcode::CONTAINS_OP, {0, 1, 1, 1}},
      {Opcode::FOR_ITER, {1, 1, 1, 1}},
      {Opcode::JUMP_BACKWARD, {0, 1, 1, 1}},
      {Opcode::LOAD_ATTR, {9, 9, 9, 9}},
      {Opcode::LOAD_GLOBAL, {4, 4, 4, 4}},
      {Opcode::LOAD_SUPER_ATTR, {1, 1, 1, 1}},
      {Opcode::POP_JUMP_IF_FALSE, {0, 1, 1, 1}},
      {Opcode::POP_JUMP_IF_NONE, {0, 1, 1, 1}},
      {Opcode::POP_JUMP_IF_NOT_NONE, {0, 1, 1, 1}},
      {Opcode::POP_JUMP_IF_TRUE, {0, 1, 1, 1}},
      {Opcode::SEND, {1, 1, 1, 1}},
      {Opcode::STORE_ATTR, {4, 4, 4, 4}},
      {Opcode::UNPACK_SEQUENCE, {1, 1, 1, 1}},
      {Opcode::RESUME, {0, 0, 0, 1}},
      {Opcode::BINARY_SUBSCR, {1, 1, 0, 0}},
  };
  for (const Row& row : rows) {
    // Turns a row into a column: BINARY_OP's {1, 1, 5, 5} puts 5 in t[2] and t[3]. A second row
    // for the same opcode would overwrite the first.
    for (int v = 0; v < 4; ++v) t[v][static_cast<uint8_t>(row.opcode)] = row.counts[v];
  }
  return t;
}

constexpr Table kTables = build_tables();

}  // namespace

// Counts cache units, not bytes; `index_of(target)` must lie in 0..3.
uint8_t inline_cache_count(PythonVersion target, Opcode opcode) {
  return kTables[index_of(target)][static_cast<uint8_t>(opcode)];
}

}  // namespace tulo::assembler::layout
