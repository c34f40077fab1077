// The constants of one code unit (its co_consts while it is built), with the bookkeeping that
// gives them CPython's indices and order: deduplication by key equality.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/hash_map.h"
#include "errors/compile_error.h"
#include "constant/constant_value.h"

namespace tulo::constant {

// Speeds up lookups in larger tables; the answers are those of a linear scan.
struct ConstantIndex {
  struct Slot {
    uint64_t hash = 0;
    uint32_t position = 0;  // the constant's index plus one; 0 for a free slot
  };
  std::vector<uint32_t> unhashable;
  // Every hashable constant by its structural hash: open addressing with linear probing, a
  // power of two at most half full (equal hashes sit in one probe run).
  std::vector<Slot> slots;
  size_t hashed = 0;
};

struct ConstantTable {
  // Units with up to this many constants scan instead of hashing.
  static constexpr size_t kLinearScanLimit = 32;

  ConstantVector values;
  // The key fingerprint of every value, while the table is small enough to be scanned (no
  // index): the scan compares them before it compares values.
  std::vector<uint64_t> fingerprints;
  std::optional<ConstantIndex> index;
  // Where None is, once entered: most units load it several times (the implicit
  // `return None` at least), and a large table would hash it every time.
  std::optional<uint32_t> none_position;

  // Back to an empty table (the buffers of its index are dropped).
  void clear() {
    values.clear();
    fingerprints.clear();
    index.reset();
    none_position.reset();
  }

  // The index of the value, moved in when no key-equal constant is present (and left alone
  // when one is). Fails with "constant count exceeds CPython's u32 limit" (the table is then
  // unchanged).
  compiler::CompileResult<uint32_t> insert(ConstantValue&& value);
  // The lowest index of a key-equal constant.
  std::optional<uint32_t> lookup(const ConstantValue& value, std::optional<uint64_t> hash) const;
  static void index_insert(ConstantIndex& index, std::optional<uint64_t> hash, uint32_t position);

 private:
  // insert without the shortcut for None.
  compiler::CompileResult<uint32_t> insert_new_or_found(ConstantValue&& value);
  // insert_new_or_found once the index is made.
  compiler::CompileResult<uint32_t> insert_indexed(ConstantValue&& value);
  // Doubles the slots (64 at least), keeping every entry.
  static void grow(ConstantIndex& index);
  void build_index();
};

// The frozenset constant of a set display's folded elements: members are the first
// Python-distinct values.
ConstantValue frozenset_from_values(ConstantTable& table, std::span<const ConstantValue> values);

}  // namespace tulo::constant
