// The constants of one code unit (its co_consts while it is built), with the bookkeeping that
// gives them CPython's indices and order: deduplication by key equality.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "errors/compile_error.h"
#include "constant/constant_value.h"

namespace tulo::constant {

struct ConstantTable {
  ConstantVector values;
  // Every value by its key fingerprint (ConstantValue::key_fingerprint): open addressing with
  // linear probing, a power of two at most half full. Values with equal fingerprints share a
  // probe run, so a run holds every key-equal candidate of a value.
  struct Slot {
    uint64_t fingerprint = 0;
    uint32_t position = 0;  // the constant's index plus one; 0 for a free slot
  };
  std::vector<Slot> slots;
  // Where None is, once entered: most units load it several times (the implicit `return None`
  // at least).
  std::optional<uint32_t> none_position;

  // Back to an empty table (the slots of a large one are dropped).
  void clear();

  // The index of the value, moved in when no key-equal constant is present (and left alone
  // when one is): the lowest index of a key-equal constant, as a scan in order finds it.
  // Fails with "constant count exceeds CPython's u32 limit" (its constants are then unchanged).
  compiler::CompileResult<uint32_t> insert(ConstantValue&& value);

 private:
  // insert without the shortcut for None.
  compiler::CompileResult<uint32_t> insert_new_or_found(ConstantValue&& value);
  // Doubles the slots (16 at least), keeping every entry.
  void grow();
};

// The frozenset constant of a set display's folded elements: members are the first
// Python-distinct values.
ConstantValue frozenset_from_values(ConstantTable& table, std::span<const ConstantValue> values);

}  // namespace tulo::constant
