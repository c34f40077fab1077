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

bool contains_key_equal(const std::vector<ConstantValue>& visited, const ConstantValue& value) {
  return std::any_of(visited.begin(), visited.end(),
                     [&](const ConstantValue& v) { return ConstantValue::equal(EqualityMode::Key, v, value); });
}

}  // namespace

void ConstantTable::build_index() {
  ConstantIndex built;
  built.first_by_hash.reserve(values.size() * 2);
  for (size_t i = 0; i < values.size(); ++i) {
    TULO_CHECK(i <= kU32Limit, "constant index fits in u32");
    index_insert(built, values[i].structural_hash(), static_cast<uint32_t>(i));
  }
  index = std::move(built);
}

void ConstantTable::index_insert(ConstantIndex& index, std::optional<uint64_t> hash, uint32_t position) {
  if (!hash) {
    index.unhashable.push_back(position);
    return;
  }
  auto first = index.first_by_hash.find(*hash);
  if (first != index.first_by_hash.end()) {
    index.more_by_hash[*hash].push_back(position);
  } else {
    index.first_by_hash.emplace(*hash, position);
  }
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
  if (auto first = index->first_by_hash.find(*hash); first != index->first_by_hash.end()) consider(first->second);
  if (auto more = index->more_by_hash.find(*hash); more != index->more_by_hash.end()) {
    for (uint32_t i : more->second) consider(i);
  }
  for (uint32_t i : index->unhashable) consider(i);
  return best;
}

compiler::CompileResult<uint32_t> ConstantTable::insert(ConstantValue value) {
  if (!values.empty() && value.kind() == ConstantKind::None && values[0].kind() == ConstantKind::None) {
    return uint32_t{0};
  }
  if (!index && values.size() > kLinearScanLimit) build_index();
  if (index) {
    std::optional<uint64_t> hash = value.structural_hash();
    if (auto found = lookup(value, hash)) return *found;
    if (values.size() > kU32Limit) return Err(u32_limit("constant count"));
    auto position = static_cast<uint32_t>(values.size());
    index_insert(*index, hash, position);
    values.push_back(std::move(value));
    return position;
  }
  ConstantKind kind = value.kind();
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].kind() != kind) continue;
    if (ConstantValue::equal(EqualityMode::Key, values[i], value)) {
      if (i > kU32Limit) return Err(u32_limit("constant index"));
      return static_cast<uint32_t>(i);
    }
  }
  if (values.size() > kU32Limit) return Err(u32_limit("constant count"));
  values.push_back(std::move(value));
  return static_cast<uint32_t>(values.size() - 1);
}

std::vector<IndexMapEntry> ConstantTable::retain_marked(const std::vector<bool>& marks) {
  index.reset();
  std::vector<IndexMapEntry> map(values.size());
  ConstantVector kept;
  kept.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    bool keep = i == 0 || (i < marks.size() && marks[i]);
    if (!keep) continue;
    TULO_CHECK(kept.size() <= kU32Limit, "constant index fits in u32");
    map[i] = IndexMapEntry{1, static_cast<uint32_t>(kept.size())};
    kept.push_back(std::move(values[i]));
  }
  values = std::move(kept);
  return map;
}

uint64_t ConstantTable::table_position(const ConstantValue& value) const {
  for (size_t i = 0; i < values.size(); ++i) {
    if (ConstantValue::equal(EqualityMode::Key, values[i], value)) return i;
  }
  for (size_t k = 0; k < deferred_constants.size(); ++k) {
    if (ConstantValue::equal(EqualityMode::Key, deferred_constants[k].value, value)) return values.size() + k;
  }
  return std::numeric_limits<uint64_t>::max();
}

void ConstantTable::record_derivation(ConstantValue value, ConstantVector elements) {
  if (value.kind() == ConstantKind::FrozenSet && elements.size() >= 2) {
    std::vector<std::pair<uint64_t, size_t>> order;
    order.reserve(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) order.emplace_back(table_position(elements[i]), i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    ConstantVector sorted;
    sorted.reserve(elements.size());
    for (const auto& [position, i] : order) sorted.push_back(std::move(elements[i]));
    elements = std::move(sorted);
  }
  bool present = lookup(value, index ? value.structural_hash() : std::nullopt).has_value() ||
                 std::any_of(deferred_constants.begin(), deferred_constants.end(), [&](const DeferredConstant& d) {
                   return ConstantValue::equal(EqualityMode::Key, d.value, value);
                 });
  if (present) return;
  derivation_records.push_back(DerivationRecord{std::move(value), std::move(elements)});
}

const DerivationRecord* ConstantTable::derivation_of(const ConstantValue& value) const {
  for (const auto& record : derivation_records) {
    if (ConstantValue::equal(EqualityMode::Key, record.value, value)) return &record;
  }
  return nullptr;
}

ConstantValue ConstantTable::register_strings(ConstantValue value, NanIdentityMap& map) {
  // Copies of the records that describe the value's NaN-holding parts, in post-order.
  std::vector<DerivationRecord> copies;
  std::vector<ConstantValue> visited;
  auto visit = [&](auto& self, const ConstantValue& v) -> void {
    if (contains_key_equal(visited, v)) return;
    visited.push_back(v);
    if (const DerivationRecord* record = derivation_of(v)) {
      DerivationRecord copy = *record;  // the vector of records may not change meanwhile
      for (const auto& element : copy.elements) self(self, element);
      if (copy.value.contains_distinct_nan()) copies.push_back(std::move(copy));
    }
    if (v.kind() == ConstantKind::Tuple || v.kind() == ConstantKind::FrozenSet) {
      for (const auto& member : v.elements()) self(self, member);
    }
  };
  visit(visit, value);
  value.walk_nested(map);
  for (auto& copy : copies) {
    copy.value.walk_nested(map);
    for (auto& element : copy.elements) element.walk_nested(map);
  }
  for (auto& copy : copies) derivation_records.push_back(std::move(copy));
  return value;
}

ConstantValue frozenset_from_values(ConstantTable& table, std::span<const ConstantValue> values) {
  table.has_frozenset = true;
  ConstantValue set = ConstantValue::frozenset(ConstantValue::set_members_from_slice(values));
  table.record_derivation(set, ConstantVector(values.begin(), values.end()));
  return set;
}

std::optional<uint32_t> remap_index(std::optional<uint32_t> index, const std::vector<IndexMapEntry>& map) {
  if (!index) return std::nullopt;
  TULO_CHECK(*index < map.size(), "class qualified-name constant ", *index, " outside the index map");
  const IndexMapEntry& entry = map[*index];
  if (entry.present == 0) return std::nullopt;
  return entry.new_index;
}

}  // namespace tulo::constant
