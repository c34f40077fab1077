#include "compiler/scope/name_interner.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/invariant.h"

namespace tulo::compiler::scope {

namespace {

constexpr std::string_view kWellKnown[well_known::kCount] = {
    std::string_view("\0shadowed super", 15),
    "",
    ".0",
    ".defaults",
    ".format",
    ".generic_base",
    ".kwdefaults",
    ".type_params",
    "__class__",
    "__classdict__",
    "__classcell__",
    "__classdictcell__",
    "__conditional_annotations__",
    "__annotate__",
    "__annotate_func__",
    "__annotations__",
    "__doc__",
    "__firstlineno__",
    "__module__",
    "__name__",
    "__qualname__",
    "__static_attributes__",
    "__type_params__",
    "format",
    "join",
    "super",
};

// The fixed id of a well-known text, or 0. Dispatches on the length and first byte before
// comparing, so ordinary names are rejected quickly.
NameId well_known_id(std::string_view text) {
  if (text.empty()) return well_known::kEmpty;
  char first = text[0];
  if (first != '_' && first != '.' && first != '\0' && first != 'f' && first != 'j' &&
      first != 's') {
    return kNoName;
  }
  for (uint32_t raw = 1; raw <= well_known::kCount; ++raw) {
    std::string_view known = kWellKnown[raw - 1];
    if (known.size() == text.size() && known == text) return NameId::from_raw(raw);
  }
  return kNoName;
}

uint32_t load_u32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

std::string_view well_known_text(NameId id) {
  TULO_CHECK(id != kNoName && id.raw() <= well_known::kCount, "not a well-known name id: ", id.raw());
  return kWellKnown[id.position()];
}

NameInterner::NameInterner() : texts_(std::make_unique<python::Arena>()) {}

uint64_t NameInterner::cache_key(std::string_view text) {
  size_t n = text.size();
  auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(text[i])); };
  if (n <= 3) return byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
  return static_cast<uint64_t>(load_u32(text.data())) |
         static_cast<uint64_t>(load_u32(text.data() + n - 4)) << 32;
}

uint32_t NameInterner::cache_slot(uint64_t key, size_t len) {
  uint64_t h = ((static_cast<uint64_t>(len) * 0x517CC1B727220A95ULL) ^ key) * 0x9E3779B97F4A7C15ULL;
  return static_cast<uint32_t>(std::rotl(h, 7) & 127);
}

NameId NameInterner::find_interned(std::string_view text) const {
  if (ids_by_text_.empty()) return kNoName;
  auto it = ids_by_text_.find(text);
  return it == ids_by_text_.end() ? kNoName : it->second;
}

NameId NameInterner::lookup(std::string_view text) const {
  size_t n = text.size();
  bool cacheable = n >= 1 && n <= 8;
  uint64_t key = 0;
  uint32_t slot = 0;
  if (cacheable) {
    key = cache_key(text);
    slot = cache_slot(key, n);
    const ShortNameCacheEntry& entry = short_name_cache_[slot];
    if (entry.id != kNoName && entry.key == key && entry.len == n) return entry.id;
  }
  NameId id = well_known_id(text);
  if (id == kNoName) id = find_interned(text);
  if (id != kNoName && cacheable) {
    short_name_cache_[slot] = ShortNameCacheEntry{key, id, static_cast<uint8_t>(n)};
  }
  return id;
}

NameId NameInterner::intern(std::string_view text) {
  uint64_t issued = well_known::kCount + static_cast<uint64_t>(names_.size());
  TULO_CHECK(issued < UINT32_MAX, "a module holds more distinct names than a 32-bit name id can number");
  NameId id = NameId::from_raw(static_cast<uint32_t>(issued + 1));
  std::string_view owned = text.empty() ? std::string_view() : texts_->copy_text(text);
  names_.push_back(owned);
  ids_by_text_.emplace(owned, id);
  size_t n = text.size();
  if (n >= 1 && n <= 8) {
    uint64_t key = cache_key(text);
    short_name_cache_[cache_slot(key, n)] = ShortNameCacheEntry{key, id, static_cast<uint8_t>(n)};
  }
  return id;
}

NameId NameInterner::intern_str(std::string_view text) {
  NameId id = lookup(text);
  return id != kNoName ? id : intern(text);
}

std::string_view NameInterner::name(NameId id) const {
  if (id != kNoName && id.raw() <= well_known::kCount) return kWellKnown[id.position()];
  uint32_t index = id.raw() - 1 - well_known::kCount;  // kNoName wraps far past the end
  TULO_CHECK(index < names_.size(), "index out of range: name id ", id.raw(), " of ", size());
  return names_[index];
}

void sorted_insert_scope_name(const NameInterner& interner, std::vector<NameId>& ids, NameId id) {
  std::string_view text = interner.name(id);
  auto it = std::lower_bound(ids.begin(), ids.end(), text, [&](NameId element, std::string_view t) {
    return interner.name(element) < t;
  });
  if (it != ids.end() && interner.name(*it) == text) return;
  ids.insert(it, id);
}

}  // namespace tulo::compiler::scope
