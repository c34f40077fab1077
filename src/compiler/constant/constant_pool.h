// The narrow interface through which the optimisation passes read, add, derive, compact and
// renumber a unit's constants. Every constant it adds gets the same string bookkeeping as one
// added by the code generator, through the module's string recorder.
#pragma once

#include <cstdint>
#include <vector>

#include "compiler/constant/constant_table.h"

namespace tulo::compiler::constant {

// The module-wide string bookkeeping that constants added by the passes must go through
// (implemented by the compilation context).
class ConstantStringRecorder {
 public:
  virtual ~ConstantStringRecorder() = default;
  // Offers the constant's strings to the interning bookkeeping and records them, recursively
  // through tuples and frozensets.
  virtual void record_constant_strings(const ConstantValue& value) = 0;
};

class ConstantPool {
 public:
  // `recorder` may be null when no string bookkeeping is wanted (tests, scratch work).
  ConstantPool(ConstantTable& table, ConstantStringRecorder* recorder) : table_(table), recorder_(recorder) {}

  const ConstantValue& get(uint32_t index) const;
  CompileResult<uint32_t> insert(ConstantValue value);
  // A tuple of the values, or a frozenset of their first Python-distinct occurrences; the values
  // become the new constant's derivation record unless it is already present.
  CompileResult<uint32_t> insert_equal(ConstantVector values, bool as_frozenset);
  // A copy of a NaN-holding constant with fresh NaN identities from `map` (one map per copy
  // operation); the same index for a constant without NaNs.
  CompileResult<uint32_t> insert_derived(uint32_t index, NanIdentityMap& map);
  size_t len() const { return table_.values.size(); }
  // Drops unused constants and puts the rest in CPython's final order: code-generated constants
  // in their order, then the constants the passes added, in `order`, each after the constants
  // it was built from; `truths` places the listed Bool constants first among those.
  std::vector<IndexMapEntry> compact(const std::vector<bool>& used, const std::vector<uint32_t>& order,
                                     const std::vector<bool>& truths);
  // Keeps index 0 and the marked constants.
  std::vector<IndexMapEntry> reserve_slots(const std::vector<bool>& keep);

 private:
  void record_strings(const ConstantValue& value);
  void update_after_renumbering(const std::vector<IndexMapEntry>& map, uint64_t old_generated, size_t old_length);

  ConstantTable& table_;
  ConstantStringRecorder* recorder_;
};

}  // namespace tulo::compiler::constant
