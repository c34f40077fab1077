// The constants of one code unit (its co_consts while it is built and optimised), with the
// bookkeeping that gives them CPython's indices and order: deduplication by key equality,
// deferred constants whose index is decided when the unit is finished, the derivation records
// of tuples and frozensets built from other constants, and the renumbering operations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/hash_map.h"
#include "compiler/compile_error.h"
#include "constant/constant_value.h"

namespace tulo::constant {

// States of a deferred constant.
inline constexpr uint32_t kDeferredAwaitingPatch = 0;      // datum: the operand patch
inline constexpr uint32_t kDeferredInLabelGroup = 1;       // datum: the group's label
inline constexpr uint32_t kDeferredAdmitted = 2;           // datum: the fold record
inline constexpr uint32_t kDeferredNoDestination = 0xFFFFFFFF;  // added when the unit is finished

// A constant whose index is decided when the unit is finished; until then entry k stands for
// index (values.size() + k).
struct DeferredConstant {
  uint32_t state = kDeferredAwaitingPatch;
  uint32_t datum = 0;
  ConstantValue value;
};

// A tuple or frozenset constant and the constants it was built from.
struct DerivationRecord {
  ConstantValue value;
  ConstantVector elements;
};

// One entry of an old-to-new index map; (0, 0) for a removed constant.
struct IndexMapEntry {
  uint32_t present = 0;
  uint32_t new_index = 0;
  friend bool operator==(const IndexMapEntry&, const IndexMapEntry&) = default;
};

// Speeds up lookups in larger tables; the answers are those of a linear scan.
struct ConstantIndex {
  std::vector<uint32_t> unhashable;
  FxHashMap<uint64_t, uint32_t> first_by_hash;
  FxHashMap<uint64_t, std::vector<uint32_t>> more_by_hash;
};

struct ConstantTable {
  // Units with up to this many constants scan instead of hashing.
  static constexpr size_t kLinearScanLimit = 11;

  ConstantVector values;
  std::optional<ConstantIndex> index;
  std::vector<DeferredConstant> deferred_constants;
  std::vector<DerivationRecord> derivation_records;
  std::optional<uint32_t> class_qualname_index;
  uint64_t generated_count = 0;
  bool drop_frozenset_records = false;
  bool has_frozenset = false;

  // The index of the value, appended when no key-equal constant is present. Fails with
  // "constant count exceeds CPython's u32 limit" (the table is then unchanged).
  compiler::CompileResult<uint32_t> insert(ConstantValue value);
  // The lowest index of a key-equal constant.
  std::optional<uint32_t> lookup(const ConstantValue& value, std::optional<uint64_t> hash) const;
  static void index_insert(ConstantIndex& index, std::optional<uint64_t> hash, uint32_t position);
  // Keeps index 0 and every index i >= 1 with marks[i] set, in order; returns the index map.
  std::vector<IndexMapEntry> retain_marked(const std::vector<bool>& marks);
  void record_derivation(ConstantValue value, ConstantVector elements);
  // Fresh NaN identities for a constant about to be added (through `map`), together with
  // copies of the derivation records that describe its NaN-holding parts.
  ConstantValue register_strings(ConstantValue value, NanIdentityMap& map);

  // Position of a constant for ordering derivation elements: its index, or values.size() plus
  // its deferred position, or the largest number when it is nowhere.
  uint64_t table_position(const ConstantValue& value) const;
  // The first derivation record of a key-equal value.
  const DerivationRecord* derivation_of(const ConstantValue& value) const;

 private:
  void build_index();
};

// The frozenset constant of a set display's folded elements: members are the first
// Python-distinct values; marks the table and records the derivation (the display's values).
ConstantValue frozenset_from_values(ConstantTable& table, std::span<const ConstantValue> values);

// Renumbers an optional index through a map (absent when the constant was removed).
std::optional<uint32_t> remap_index(std::optional<uint32_t> index, const std::vector<IndexMapEntry>& map);

}  // namespace tulo::constant
