// What the caller of a code unit hands in and what finishing the unit reads of the unit's
// scope plan.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/hash_map.h"

namespace tulo::assembler {

// CPython's code flags that finishing reads.
inline constexpr uint32_t kCodeVarargs = 0x4;
inline constexpr uint32_t kCodeVarkeywords = 0x8;
inline constexpr uint32_t kCodeGenerator = 0x20;
inline constexpr uint32_t kCodeCoroutine = 0x80;
inline constexpr uint32_t kCodeAsyncGenerator = 0x200;

struct CodeUnitInfo {
  std::string name;      // co_name; "<module>" for the module
  std::string qualname;  // co_qualname
  // Every unit but the module's own has an enclosing unit.
  bool has_enclosing = false;
  uint32_t argcount = 0;
  uint32_t posonlyargcount = 0;
  uint32_t kwonlyargcount = 0;
  uint32_t flags = 0;
  uint32_t first_line = 0;
  uint8_t annotations_flag = 0;
  std::string file_name;  // co_filename, the module's
};

// The local variables of a unit as its scope plan describes them.
struct UnitLocals {
  // One entry per slot, in slot order: the name's id and its text.
  std::vector<uint32_t> name_ids;
  std::vector<std::string> names;
  // The last `free_count` slots are free variables.
  uint32_t free_count = 0;
  // Argument and plain local slots.
  uint32_t local_slot_count = 0;
  FxHashSet<uint32_t> cell_ids;    // names stored in cells
  FxHashSet<uint32_t> hidden_ids;  // names of inlined comprehensions hidden from locals()
  // Applied to a name id before the cell and the hidden test: (from, to).
  std::vector<std::pair<uint32_t, uint32_t>> cell_aliases;
  std::vector<std::pair<uint32_t, uint32_t>> hidden_aliases;
  // Names whose maybe-null restore after an inlined comprehension is not marked, tested after
  // `aliases`.
  FxHashSet<uint32_t> restore_exempt_ids;
  std::vector<std::pair<uint32_t, uint32_t>> aliases;
};

}  // namespace tulo::assembler
