#include "constant/constant_table.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "common/invariant.h"

namespace tulo::constant {

namespace {

// CPython's limit: a table holds at most this many constants, so every index stays below
// ConstantTable::kFull.
constexpr uint64_t kU32Limit = std::numeric_limits<uint32_t>::max();
static_assert(ConstantTable::kFull == kU32Limit);
constexpr size_t kInitialSlots = 16;
// A unit's table is reused by the next unit, which finds the slots free (a new generation):
// up to this many are kept, so that later units rarely grow them again.
constexpr size_t kKeptSlots = 1024;
// More values than this sharing a fingerprint without being key-equal, met in one probe, turn
// a table deep.
constexpr uint32_t kShallowCollisions = 32;

// The home slot of a fingerprint: the top bits of a multiplicative hash, which every bit of
// the fingerprint (its kind byte too) reaches.
size_t home_slot(uint64_t fingerprint, size_t slot_count) {
  const int bits = std::countr_zero(slot_count);
  return static_cast<size_t>((fingerprint * 0x9E3779B97F4A7C15) >> (64 - bits));
}

[[gnu::always_inline]] inline void place(std::vector<ConstantTable::Slot>& slots, ConstantTable::Slot entry) {
  const size_t mask = slots.size() - 1;
  size_t slot = home_slot(entry.fingerprint, slots.size());
  while (slots[slot].generation == entry.generation) slot = (slot + 1) & mask;
  slots[slot] = entry;
}

}  // namespace

compiler::CompileError ConstantTable::limit_error() {
  return compiler::CompileError::unsupported("constant count exceeds CPython's u32 limit");
}

void ConstantTable::clear() {
  values.clear();
  if (slots.size() > kKeptSlots) {
    slots = std::vector<Slot>();
  } else if (++generation_ == 0) {
    // Every generation number was used: the slots are wiped once and numbering starts again.
    std::fill(slots.begin(), slots.end(), Slot{});
    generation_ = 1;
  }
  none_position.reset();
  deep = false;
}

void ConstantTable::deepen() {
  deep = true;
  std::vector<Slot> fresh(slots.size());
  for (size_t p = 0; p < values.size(); ++p) {
    if (none_position && *none_position == p) continue;
    place(fresh, Slot{values[p].deep_key_fingerprint(), static_cast<uint32_t>(p), generation_});
  }
  slots = std::move(fresh);
}

void ConstantTable::grow() {
  std::vector<Slot> grown(std::max(kInitialSlots, slots.size() * 2));
  for (const Slot& entry : slots) {
    if (entry.generation == generation_) place(grown, entry);
  }
  slots = std::move(grown);
}

template <typename DeepFingerprint, typename Equals, typename Append>
uint32_t ConstantTable::insert_lazily(uint64_t fingerprint, const DeepFingerprint& deep_fingerprint,
                                      const Equals& equals, const Append& append) {
  // Room for a small unit's constants at once instead of growing through 1, 2, 4, 8, 16.
  if (values.empty()) values.reserve(16);
  // Grown first, so that the free slot ending the probe run below is where a new value goes.
  if ((values.size() + 1) * 2 > slots.size()) grow();
  const size_t mask = slots.size() - 1;
  const uint32_t generation = generation_;
  size_t slot;
  while (true) {
    // Key equality need not be symmetric (frozensets): the lowest index of an equal constant
    // with the same fingerprint is the one a scan in order would find.
    std::optional<uint32_t> best;
    uint32_t collisions = 0;
    for (slot = home_slot(fingerprint, slots.size()); slots[slot].generation == generation; slot = (slot + 1) & mask) {
      const uint32_t i = slots[slot].position;
      if (slots[slot].fingerprint == fingerprint && (!best || i < *best)) {
        if (equals(values[i])) {
          best = i;
        } else {
          ++collisions;
        }
      }
    }
    if (best) return *best;
    if (collisions <= kShallowCollisions || deep) [[likely]] break;
    deepen();
    fingerprint = deep_fingerprint();
  }
  if (values.size() > kU32Limit - 1) return kFull;
  const auto position = static_cast<uint32_t>(values.size());
  slots[slot] = Slot{fingerprint, position, generation};
  append();
  return position;
}

uint32_t ConstantTable::insert_new_none() {
  if (values.size() > kU32Limit - 1) return kFull;
  none_position = static_cast<uint32_t>(values.size());
  values.emplace_back();
  return *none_position;
}

uint32_t ConstantTable::insert(ConstantValue&& value) {
  // None is key-equal to nothing else: it is found by its position alone, without a slot.
  if (value.kind() == ConstantKind::None) return insert_none();
  return insert_lazily(
      deep ? value.deep_key_fingerprint() : value.key_fingerprint(), [&] { return value.deep_key_fingerprint(); },
      [&](const ConstantValue& present) { return ConstantValue::equal(EqualityMode::Key, present, value); },
      [&] { values.push_back(std::move(value)); });
}

uint32_t ConstantTable::insert_text(ConstantKind kind, std::string_view text) {
  const auto deep_fingerprint = [&] { return ConstantValue::deep_text_fingerprint(kind, text); };
  return insert_lazily(
      deep ? deep_fingerprint() : ConstantValue::text_key_fingerprint(kind, text), deep_fingerprint,
      [&](const ConstantValue& present) { return present.kind() == kind && std::string_view(present.text()) == text; },
      [&] { values.emplace_back(kind, text); });
}

uint32_t ConstantTable::insert_word(ConstantKind kind, uint64_t value) {
  // A word's fingerprint is the same in both kinds of slots.
  const uint64_t fingerprint = ConstantValue::word_key_fingerprint(kind, value);
  const auto deep_fingerprint = [&] { return fingerprint; };
  if (kind == ConstantKind::Bool) {
    return insert_lazily(
        fingerprint, deep_fingerprint,
        [&](const ConstantValue& present) { return present.kind() == kind && present.as_bool() == (value != 0); },
        [&] { values.push_back(ConstantValue::boolean(value != 0)); });
  }
  TULO_CHECK(kind == ConstantKind::SmallInt, "insert_word of a ", constant_kind_name(kind));
  return insert_lazily(
      fingerprint, deep_fingerprint,
      [&](const ConstantValue& present) { return present.kind() == kind && present.as_small_int() == value; },
      [&] { values.push_back(ConstantValue::from_u64(value)); });
}

ConstantValue frozenset_from_values(ConstantTable& /*table*/, std::span<const ConstantValue> values) {
  return ConstantValue::frozenset(ConstantValue::set_members_from_slice(values));
}

}  // namespace tulo::constant
