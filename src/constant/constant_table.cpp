#include "constant/constant_table.h"

#include <algorithm>
#include <limits>

#include "common/invariant.h"

namespace tulo::constant {

namespace {

constexpr uint64_t kU32Limit = std::numeric_limits<uint32_t>::max();

compiler::CompileError u32_limit(std::string_view subject) {
  return compiler::CompileError::unsupported(str_cat(subject, " exceeds CPython's u32 limit"));
}

}  // namespace

void ConstantTable::build_index() {
  ConstantIndex built;
  // Room for the values present and as many again before the first growth.
  size_t size = 64;
  while (size < values.size() * 4) size *= 2;
  built.slots.resize(size);
  for (size_t i = 0; i < values.size(); ++i) {
    TULO_CHECK(i <= kU32Limit, "constant index fits in u32");
    index_insert(built, values[i].structural_hash(), static_cast<uint32_t>(i));
  }
  index = std::move(built);
}

namespace {

void place(std::vector<ConstantIndex::Slot>& slots, ConstantIndex::Slot entry) {
  const size_t mask = slots.size() - 1;
  size_t slot = entry.hash & mask;
  while (slots[slot].position != 0) slot = (slot + 1) & mask;
  slots[slot] = entry;
}

}  // namespace

void ConstantTable::grow(ConstantIndex& index) {
  std::vector<ConstantIndex::Slot> grown(std::max<size_t>(64, index.slots.size() * 2));
  for (const ConstantIndex::Slot& entry : index.slots) {
    if (entry.position != 0) place(grown, entry);
  }
  index.slots = std::move(grown);
}

void ConstantTable::index_insert(ConstantIndex& index, std::optional<uint64_t> hash, uint32_t position) {
  if (!hash) {
    index.unhashable.push_back(position);
    return;
  }
  if ((index.hashed + 1) * 2 > index.slots.size()) grow(index);
  place(index.slots, ConstantIndex::Slot{*hash, position + 1});
  ++index.hashed;
}

std::optional<uint32_t> ConstantTable::lookup(const ConstantValue& value, std::optional<uint64_t> hash) const {
  auto matches = [&](uint32_t i) {
    TULO_CHECK(i < values.size(), "constant index ", i, " out of range of ", values.size(), " constants");
    return ConstantValue::equal(EqualityMode::Key, values[i], value);
  };
  if (!hash || !index) {
    for (size_t i = 0; i < values.size(); ++i) {
      if (ConstantValue::equal(EqualityMode::Key, values[i], value)) return static_cast<uint32_t>(i);
    }
    return std::nullopt;
  }
  std::optional<uint32_t> best;
  auto consider = [&](uint32_t i) {
    if ((!best || i < *best) && matches(i)) best = i;
  };
  const std::vector<ConstantIndex::Slot>& slots = index->slots;
  const size_t mask = slots.size() - 1;
  for (size_t slot = *hash & mask; slots[slot].position != 0; slot = (slot + 1) & mask) {
    if (slots[slot].hash == *hash) consider(slots[slot].position - 1);
  }
  for (uint32_t i : index->unhashable) consider(i);
  return best;
}

compiler::CompileResult<uint32_t> ConstantTable::insert(ConstantValue&& value) {
  if (value.kind() == ConstantKind::None) {
    if (none_position) return *none_position;
    auto position = insert_new_or_found(std::move(value));
    if (position) none_position = position.value();
    return position;
  }
  return insert_new_or_found(std::move(value));
}

compiler::CompileResult<uint32_t> ConstantTable::insert_indexed(ConstantValue&& value) {
  ConstantIndex& built = *index;
  const std::optional<uint64_t> hash = value.structural_hash();
  if (!hash || !built.unhashable.empty()) {
    if (auto found = lookup(value, hash)) return *found;
    if (values.size() > kU32Limit) return Err(u32_limit("constant count"));
    auto position = static_cast<uint32_t>(values.size());
    index_insert(built, hash, position);
    values.push_back(std::move(value));
    return position;
  }
  // One probe run answers both questions: the lowest key-equal entry among those of equal hash
  // (none of the unhashable ones, as there are none), else the free slot ending the run, where
  // the new value goes. The index grows first so that slot stays valid.
  if ((built.hashed + 1) * 2 > built.slots.size()) grow(built);
  std::vector<ConstantIndex::Slot>& slots = built.slots;
  const size_t mask = slots.size() - 1;
  std::optional<uint32_t> best;
  size_t slot = *hash & mask;
  for (; slots[slot].position != 0; slot = (slot + 1) & mask) {
    const uint32_t i = slots[slot].position - 1;
    if (slots[slot].hash == *hash && (!best || i < *best) &&
        ConstantValue::equal(EqualityMode::Key, values[i], value)) {
      best = i;
    }
  }
  if (best) return *best;
  if (values.size() > kU32Limit) return Err(u32_limit("constant count"));
  auto position = static_cast<uint32_t>(values.size());
  slots[slot] = ConstantIndex::Slot{*hash, position + 1};
  ++built.hashed;
  values.push_back(std::move(value));
  return position;
}

compiler::CompileResult<uint32_t> ConstantTable::insert_new_or_found(ConstantValue&& value) {
  // Room for a small unit's constants at once instead of growing through 1, 2, 4, 8.
  if (values.empty()) values.reserve(8);
  if (!index && values.size() > kLinearScanLimit) build_index();
  if (index) return insert_indexed(std::move(value));
  const uint64_t fingerprint = value.key_fingerprint();
  for (size_t i = 0; i < fingerprints.size(); ++i) {
    if (fingerprints[i] != fingerprint) continue;
    if (ConstantValue::equal(EqualityMode::Key, values[i], value)) {
      if (i > kU32Limit) return Err(u32_limit("constant index"));
      return static_cast<uint32_t>(i);
    }
  }
  if (values.size() > kU32Limit) return Err(u32_limit("constant count"));
  if (fingerprints.empty()) fingerprints.reserve(kLinearScanLimit + 1);
  fingerprints.push_back(fingerprint);
  values.push_back(std::move(value));
  return static_cast<uint32_t>(values.size() - 1);
}

ConstantValue frozenset_from_values(ConstantTable& /*table*/, std::span<const ConstantValue> values) {
  return ConstantValue::frozenset(ConstantValue::set_members_from_slice(values));
}

}  // namespace tulo::constant
