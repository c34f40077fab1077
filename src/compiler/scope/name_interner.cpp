/*
 * Gives each distinct text of a module a small number and finds it again through an
 * open-addressing hash table. The texts live in `names_`, indexed by id, while `slots_` holds only
 * ids with part of their hash, so it can be rebuilt from `names_` at any time. Lookups hash the
 * text, probe the slots and compare texts only when the hash parts agree; a miss may then append.
 * The well-known texts go in first, so their ids are the same in every module.
 */
#include "compiler/scope/name_interner.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "common/invariant.h"

namespace tulo::compiler::scope {

namespace {

// The entry at index i has raw id i + 1, so the order here must match the id constants. The first
// text starts with a NUL and needs its explicit length; a plain literal would be read as empty.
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

uint32_t load_u32(const char* p) {
  // memcpy allows any alignment; the caller guarantees four readable bytes.
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint64_t load_u64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// A power of two, as are all later sizes, because probing wraps with a mask.
constexpr size_t kInitialSlots = 128;

// Text equality without a library call for the usual identifier lengths.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  size_t n = a.size();
  if (n != b.size()) return false;
  if (n >= 4 && n <= 8) {
    // Two words that may overlap cover every byte: for six characters, bytes 0-3 and 2-5.
    return load_u32(a.data()) == load_u32(b.data()) && load_u32(a.data() + n - 4) == load_u32(b.data() + n - 4);
  }
  if (n > 8 && n <= 16) {
    return load_u64(a.data()) == load_u64(b.data()) && load_u64(a.data() + n - 8) == load_u64(b.data() + n - 8);
  }
  if (n < 4) {
    // An empty text may have no storage at all.
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  return std::memcmp(a.data(), b.data(), n) == 0;
}

}  // namespace

std::string_view well_known_text(NameId id) {
  TULO_CHECK(id != kNoName && id.raw() <= well_known::kCount, "not a well-known name id: ", id.raw());
  return kWellKnown[id.position()];
}

[[gnu::always_inline]] inline std::string_view NameInterner::copy_text(std::string_view text) {
  if (text.empty()) return std::string_view();
  // The copy frees the stored name from the lifetime of the caller's buffer.
  char* p = static_cast<char*>(texts_->allocate(text.size(), 1));
  std::memcpy(p, text.data(), text.size());
  return std::string_view(p, text.size());
}

namespace {

// The slots for `count` names: a power of two, at least twice as many.
size_t slot_count_for(size_t count) {
  // For 132 names twice the count is 264, so doubling from 128 stops at 512.
  size_t slot_count = kInitialSlots;
  while (slot_count < 2 * count) slot_count *= 2;
  return slot_count;
}

}  // namespace

NameInterner::NameInterner(size_t expected_count)
    : texts_(std::make_shared<python::Arena>()), slots_(slot_count_for(expected_count), 0) {
  names_.reserve(std::max<size_t>(expected_count, 2 * well_known::kCount));
  // Every module starts with the well-known texts: hashed once.
  static const std::array<uint64_t, well_known::kCount> kWellKnownHashes = [] {
    std::array<uint64_t, well_known::kCount> hashes;
    for (uint32_t i = 0; i < well_known::kCount; ++i) hashes[i] = text_hash(kWellKnown[i]);
    return hashes;
  }();
  for (uint32_t raw = 1; raw <= well_known::kCount; ++raw) {
    // These views point at the static table, so nothing is copied into the arena.
    names_.push_back(code_object::NameRef(kWellKnown[raw - 1], NameId::from_raw(raw)));
    insert_slot(kWellKnownHashes[raw - 1], NameId::from_raw(raw));
  }
}

void NameInterner::reserve(size_t count) {
  names_.reserve(count);
  const size_t slot_count = std::max(slots_.size(), slot_count_for(count));
  // The table never shrinks. A new size changes the mask and so every position, which is why all
  // ids are placed again.
  if (slot_count == slots_.size()) return;
  slots_.assign(slot_count, 0);
  for (uint32_t raw = 1; raw <= names_.size(); ++raw) {
    NameId each = NameId::from_raw(raw);
    insert_slot(text_hash(names_[each.position()]), each);
  }
}

void NameInterner::unknown_id(NameId id) const {
  TULO_CHECK(false, "index out of range: name id ", id.raw(), " of ", size());
  __builtin_unreachable();
}

// Eight bytes at a time; the last (up to eight) bytes as two overlapping words, or three
// bytes for texts shorter than four. The length is mixed in first.
[[gnu::always_inline]] inline uint64_t NameInterner::text_hash(std::string_view text) {
  constexpr uint64_t k = 0x9E3779B97F4A7C15ULL;
  const char* p = text.data();
  size_t n = text.size();
  uint64_t h = (static_cast<uint64_t>(n) + 1) * k;
  // Stops with one to eight bytes left for a text that is not empty: twelve characters take one
  // round and leave four.
  while (n > 8) {
    h = (h ^ load_u64(p)) * k;
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  if (n >= 4) {
    tail = static_cast<uint64_t>(load_u32(p)) | static_cast<uint64_t>(load_u32(p + n - 4)) << 32;
  } else if (n > 0) {
    auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
    // Works for one to three bytes without a branch: length 2 reads bytes 0, 1, 1 and length 1
    // reads byte 0 three times.
    tail = byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
  }
  h = (h ^ tail) * k;
  // Folds the high half into the low bits, which choose the slot.
  return h ^ (h >> 32);
}

[[gnu::always_inline]] inline NameId NameInterner::find(std::string_view text, uint64_t hash) const {
  size_t mask = slots_.size() - 1;
  uint64_t tag = hash >> 32;
  // Ends because the table is kept at most half full, so an empty slot always turns up.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    uint64_t slot = slots_[i];
    if (slot == 0) return kNoName;
    // The high half of a slot is the hash's high half, the low half the raw id. Ids start at 1, so
    // an occupied slot is never 0. Equal tags can still be different texts, hence the comparison.
    if ((slot >> 32) == tag) {
      NameId id = NameId::from_raw(static_cast<uint32_t>(slot));
      if (same_text(names_[id.position()], text)) return id;
    }
  }
}

// Does not look for duplicates and needs a free slot, which the callers ensure.
void NameInterner::insert_slot(uint64_t hash, NameId id) {
  size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = (hash >> 32) << 32 | id.raw();
}

NameId NameInterner::append(std::string_view text, uint64_t hash) {
  uint64_t issued = names_.size();
  TULO_CHECK(issued < UINT32_MAX, "a module holds more distinct names than a 32-bit name id can number");
  NameId id = NameId::from_raw(static_cast<uint32_t>(issued + 1));
  names_.push_back(code_object::NameRef(copy_text(text), id));
  // With 128 slots the 65th name triggers growth. It is already in `names_`, so the loop places it
  // too and `hash` is not needed.
  if ((issued + 1) * 2 > slots_.size()) {
    // Grow: every id is placed again from its text's hash.
    slots_.assign(slots_.size() * 2, 0);
    for (uint32_t raw = 1; raw <= issued + 1; ++raw) {
      NameId each = NameId::from_raw(raw);
      insert_slot(text_hash(names_[each.position()]), each);
    }
  } else {
    insert_slot(hash, id);
  }
  return id;
}

NameId NameInterner::lookup(std::string_view text) const { return find(text, text_hash(text)); }

// Does no lookup first: a text already present gets a second id, while find keeps returning the
// earlier one.
NameId NameInterner::intern(std::string_view text) { return append(text, text_hash(text)); }

NameId NameInterner::intern_str_hashed(std::string_view text) {
  // One hash serves both the search and the append.
  uint64_t hash = text_hash(text);
  NameId id = find(text, hash);
  return id != kNoName ? id : append(text, hash);
}

// Keeps `ids` ordered by text, not by id, and drops a text already there. The vector must already
// be in that order for the binary search to work.
void sorted_insert_scope_name(const NameInterner& interner, std::vector<NameId>& ids, NameId id) {
  std::string_view text = interner.name(id);
  auto it = std::lower_bound(ids.begin(), ids.end(), text, [&](NameId element, std::string_view t) {
    return interner.name(element) < t;
  });
  if (it != ids.end() && interner.name(*it) == text) return;
  ids.insert(it, id);
}

}  // namespace tulo::compiler::scope
