/*
 * Gives the optimisation passes controlled access to one unit's constant table, which it holds by
 * reference and changes in place. Additions end in the table's own insert, whose result carries
 * the index to load. compact and reserve_slots drop or reorder values and return a map indexed by
 * old position, which a caller needs to rewrite its operands, since earlier indices no longer
 * hold. Both finish in update_after_renumbering, which keeps the class-qualname index and the
 * generated count in step with the moved values.
 */
#include "compiler/constant/constant_pool.h"

#include <algorithm>
#include <limits>

#include "common/invariant.h"

namespace tulo::compiler::constant {

namespace {
constexpr uint64_t kU32Limit = std::numeric_limits<uint32_t>::max();
}

// The reference points into the table's vector, so a later insertion may invalidate it.
const ConstantValue& ConstantPool::get(uint32_t index) const {
  TULO_CHECK(index < table_.values.size(), "constant index ", index, " out of range of ", table_.values.size(),
             " constants");
  return table_.values[index];
}

void ConstantPool::record_strings(const ConstantValue& value) {
  if (recorder_ != nullptr) recorder_->record_constant_strings(value);
}

CompileResult<uint32_t> ConstantPool::insert(ConstantValue value) {
  record_strings(value);
  return table_.insert(std::move(value));
}

CompileResult<uint32_t> ConstantPool::insert_equal(ConstantVector values, bool as_frozenset) {
  ConstantValue value;
  if (as_frozenset) {
    table_.has_frozenset = true;
    value = ConstantValue::frozenset(ConstantValue::set_members_from_slice(values));
  } else {
    value = ConstantValue::tuple(values);
  }
  // The derivation is recorded first because the insertion moves the value away. Strings are
  // recorded afterwards from the stored constant, so a failed insertion records none.
  table_.record_derivation(value, std::move(values));
  auto index = table_.insert(std::move(value));
  if (!index) return index;
  record_strings(table_.values[index.value()]);
  return index;
}

CompileResult<uint32_t> ConstantPool::insert_derived(uint32_t index, NanIdentityMap& map) {
  const ConstantValue& original = get(index);
  if (!original.contains_distinct_nan()) return index;
  ConstantValue copy = table_.register_strings(original, map);
  return table_.insert(std::move(copy));
}

// Counts the survivors of the generated prefix: with three generated constants of which the second
// was dropped, the new count is 2.
void ConstantPool::update_after_renumbering(const std::vector<IndexMapEntry>& map, uint64_t old_generated,
                                            size_t old_length) {
  table_.class_qualname_index = remap_index(table_.class_qualname_index, map);
  uint64_t limit = std::min<uint64_t>(old_generated, old_length);
  uint64_t kept = 0;
  for (uint64_t i = 0; i < limit; ++i) kept += map[i].present != 0 ? 1 : 0;
  table_.generated_count = kept;
}

std::vector<IndexMapEntry> ConstantPool::reserve_slots(const std::vector<bool>& keep) {
  // Both counts must be read before retain_marked changes the table.
  uint64_t old_generated = table_.generated_count;
  size_t old_length = table_.values.size();
  std::vector<IndexMapEntry> map = table_.retain_marked(keep);
  update_after_renumbering(map, old_generated, old_length);
  return map;
}

// Plans first, then moves. With two generated constants A and B, then C and D, B unused and order
// [3, 2], the result is A, D, C and B's map entry stays absent.
std::vector<IndexMapEntry> ConstantPool::compact(const std::vector<bool>& used, const std::vector<uint32_t>& order,
                                                 const std::vector<bool>& truths) {
  ConstantTable& t = table_;
  if (t.drop_frozenset_records) {
    std::erase_if(t.derivation_records,
                  [](const DerivationRecord& r) { return r.value.kind() == ConstantKind::FrozenSet; });
  }
  const size_t n = t.values.size();
  const uint64_t generated = t.generated_count;
  if (!t.index && n > ConstantTable::kLinearScanLimit) {
    // Lookups below go through the hash index; building it changes no answer.
    ConstantIndex built;
    for (size_t i = 0; i < n; ++i) ConstantTable::index_insert(built, t.values[i].structural_hash(), static_cast<uint32_t>(i));
    t.index = std::move(built);
  }
  std::vector<bool> visited(n, false);
  std::vector<uint32_t> placement;
  auto place = [&](size_t i) {
    if (i < generated) return;
    TULO_CHECK(i < used.size(), "constant ", i, " has no used mark");
    if (!used[i] || visited[i]) return;
    TULO_CHECK(i <= kU32Limit, "constant index fits in u32");
    visited[i] = true;
    placement.push_back(static_cast<uint32_t>(i));
  };
  // Visits parts before the whole, so a tuple built from 1 and 2 is placed after both.
  auto collect = [&](auto& self, const ConstantValue& v) -> void {
    if (const DerivationRecord* record = t.derivation_of(v)) {
      ConstantVector elements = record->elements;
      for (const auto& element : elements) self(self, element);
    }
    if (v.kind() == ConstantKind::Tuple) {
      for (const auto& element : v.elements()) self(self, element);
    }
    if (auto j = t.lookup(v, t.index ? v.structural_hash() : std::nullopt)) place(*j);
  };
  for (bool truth : truths) {
    for (size_t i = 0; i < n; ++i) {
      if (t.values[i].kind() == ConstantKind::Bool && t.values[i].as_bool() == truth) {
        place(i);
        break;
      }
    }
  }
  for (uint32_t i : order) {
    TULO_CHECK(i < n, "constant order entry ", i, " out of range of ", n, " constants");
    if (visited[i]) continue;
    collect(collect, t.values[i]);
    // place refuses unmarked and generated entries, and lookup may answer with another index. An
    // entry named in the order is still appended here; generated ones are filtered out when the
    // placement is carried out.
    if (!visited[i]) {
      visited[i] = true;
      placement.push_back(i);
    }
  }

  ConstantVector old = std::move(t.values);
  t.values.clear();
  // The hash index holds old positions, so it cannot outlive the move.
  t.index.reset();
  std::vector<IndexMapEntry> map(n);
  std::vector<bool> taken(n, false);
  auto take = [&](size_t i) {
    if (taken[i]) return;
    taken[i] = true;
    TULO_CHECK(t.values.size() <= kU32Limit, "constant index fits in u32");
    map[i] = IndexMapEntry{1, static_cast<uint32_t>(t.values.size())};
    t.values.push_back(std::move(old[i]));
  };
  for (uint64_t i = 0; i < generated && i < n; ++i) {
    // With a generated prefix, slot 0 stays whatever its used mark says.
    if (i == 0) {
      take(0);
      continue;
    }
    TULO_CHECK(i < used.size(), "constant ", i, " has no used mark");
    if (used[i]) take(i);
  }
  for (uint32_t i : placement) {
    if (i >= generated) take(i);
  }
  update_after_renumbering(map, generated, n);
  return map;
}

}  // namespace tulo::compiler::constant
