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

ConstantValue frozenset_from_values(ConstantTable& /*table*/, std::span<const ConstantValue> values) {
  return ConstantValue::frozenset(ConstantValue::set_members_from_slice(values));
}

}  // namespace tulo::constant
