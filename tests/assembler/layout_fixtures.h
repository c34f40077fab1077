// Reader of the CPython layout fixtures in tests/data/layout (see
// tools/layout_fixtures/gen.py for the format).
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "assembler/layout.h"

namespace tulo::testing {

// arg holds the whole operand, however wide. The prefixes that a wide operand needs are not listed
// as instructions of their own; prefix_count_of derives them from arg.
struct FixtureInstruction {
  std::string opname;
  uint32_t opcode = 0;  // the target's byte
  uint32_t arg = 0;
  uint32_t caches = 0;
  char direction = '-';  // 'F', 'B' or '-'
  int64_t target = -1;   // index of the target instruction (== count: end of code)
  assembler::layout::LocationWords location;

  bool is_jump() const { return direction != '-'; }
};

struct FixtureUnit {
  std::string name;
  uint32_t first_line = 0;
  uint32_t stack_size = 0;
  // Filled by a "code" line, while a "codehash" line fills code_hash instead. code_units is set by
  // both, so a unit without bytes still has a length.
  std::optional<std::vector<uint8_t>> code;
  std::optional<uint64_t> code_hash;
  uint64_t code_units = 0;
  std::optional<std::vector<uint8_t>> line_table;
  std::vector<uint8_t> exception_table;
  std::vector<FixtureInstruction> instructions;
  std::vector<assembler::layout::ExceptionTableEntry> exception_entries;
};

// Takes two digits at a time and drops an odd last one: "0a1" gives {0x0a}. An empty string gives
// no bytes, and a pair that does not start with a hex digit makes std::stoul throw.
inline std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// 64-bit FNV-1a: the xor comes before the multiply, and the product wraps modulo 2^64. Empty input
// returns the starting value.
inline uint64_t fnv64(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001B3ull;
  }
  return h;
}

// "3.12" -> tests/data/layout/cpython-312.txt
inline const std::vector<FixtureUnit>& load_layout_fixtures(const std::string& version) {
  // Each version is parsed once per process. References handed out stay valid when other versions
  // are added, because std::map does not move its elements.
  static std::map<std::string, std::vector<FixtureUnit>> cache;
  auto found = cache.find(version);
  if (found != cache.end()) return found->second;
  std::string path = std::string(TULO_TEST_DATA) + "/layout/cpython-3" + version.substr(2) + ".txt";
  std::ifstream in(path);
  std::vector<FixtureUnit> units;
  std::string line;
  // A file that cannot be opened gives no lines, so an empty list is cached; the minimum counts in
  // the table tests then fail.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string tag;
    fields >> tag;
    if (tag == "unit") {
      FixtureUnit unit;
      size_t count = 0;
      fields >> unit.name >> unit.first_line >> unit.stack_size >> count;
      // Later tags write to units.back(), so a "unit" line has to come before them.
      units.push_back(std::move(unit));
    } else if (tag == "code") {
      std::string hex;
      fields >> hex;
      units.back().code = from_hex(hex);
      units.back().code_units = units.back().code->size() / 2;
    } else if (tag == "codehash") {
      std::string hex;
      fields >> hex >> units.back().code_units;
      units.back().code_hash = std::stoull(hex, nullptr, 16);
    } else if (tag == "lines") {
      std::string hex;
      fields >> hex;
      units.back().line_table = from_hex(hex);
    } else if (tag == "exc") {
      std::string hex;
      fields >> hex;
      units.back().exception_table = from_hex(hex);
    } else if (tag == "I") {
      FixtureInstruction ins;
      std::string dir;
      fields >> ins.opname >> ins.opcode >> ins.arg >> ins.caches >> dir >> ins.target >> ins.location.line >>
          ins.location.end_line >> ins.location.column >> ins.location.end_column;
      ins.direction = dir[0];
      units.back().instructions.push_back(ins);
    } else if (tag == "R") {
      size_t period = 0, count = 0;
      fields >> period >> count;
      auto& list = units.back().instructions;
      // The pattern is copied out first because push_back may reallocate list and invalidate
      // iterators into it. period must not exceed the instructions read so far.
      std::vector<FixtureInstruction> pattern(list.end() - static_cast<std::ptrdiff_t>(period), list.end());
      for (size_t k = 0; k < count; ++k) {
        // Taken by value, so each round shifts the original target: with period 2, target 5
        // becomes 7 in the first copy and 9 in the second.
        for (FixtureInstruction ins : pattern) {
          // Jump targets in a repeated pattern are relative to the pattern's position.
          if (ins.target >= 0) ins.target += static_cast<int64_t>(period * (k + 1));
          list.push_back(ins);
        }
      }
    } else if (tag == "E") {
      assembler::layout::ExceptionTableEntry e;
      int lasti = 0;
      fields >> e.start >> e.end >> e.target >> e.depth >> lasti;
      e.lasti = lasti != 0;
      units.back().exception_entries.push_back(e);
    }
  }
  return cache[version] = std::move(units);
}

// An instruction holds 8 bits of its operand and each prefix adds 8 more: 0xFF needs none, 0x1234
// one, 0x12345 two.
inline uint32_t prefix_count_of(uint32_t value) {
  return value < 0x100 ? 0 : value < 0x10000 ? 1 : value < 0x1000000 ? 2 : 3;
}

}  // namespace tulo::testing
