// The module's table of identifiers: every name text that scope analysis and code generation
// deal with gets a small number, its NameId. Ids 1..26 are fixed well-known texts; interned
// texts follow from 27 on, in the order they are first interned.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/hash_map.h"
#include "code_object/name_ref.h"
#include "common/typed_index.h"
#include "python/arena.h"

namespace tulo::compiler::scope {

// 1-based; the raw value 0 is "no name". The code objects' names carry these ids
// (code_object::NameRef).
using code_object::NameId;
using code_object::kNoName;

// The fixed ids.
namespace well_known {
inline constexpr NameId kShadowedSuper = NameId::from_raw(1);  // "\0shadowed super": no identifier equals it
inline constexpr NameId kEmpty = NameId::from_raw(2);
inline constexpr NameId kDotZero = NameId::from_raw(3);            // ".0"
inline constexpr NameId kDotDefaults = NameId::from_raw(4);        // ".defaults"
inline constexpr NameId kDotFormat = NameId::from_raw(5);          // ".format"
inline constexpr NameId kDotGenericBase = NameId::from_raw(6);     // ".generic_base"
inline constexpr NameId kDotKwdefaults = NameId::from_raw(7);      // ".kwdefaults"
inline constexpr NameId kDotTypeParams = NameId::from_raw(8);      // ".type_params"
inline constexpr NameId kClass = NameId::from_raw(9);              // "__class__"
inline constexpr NameId kClassDict = NameId::from_raw(10);         // "__classdict__"
inline constexpr NameId kClassCell = NameId::from_raw(11);         // "__classcell__"
inline constexpr NameId kClassDictCell = NameId::from_raw(12);     // "__classdictcell__"
inline constexpr NameId kConditionalAnnotations = NameId::from_raw(13);  // "__conditional_annotations__"
inline constexpr NameId kAnnotate = NameId::from_raw(14);          // "__annotate__"
inline constexpr NameId kAnnotateFunc = NameId::from_raw(15);      // "__annotate_func__"
inline constexpr NameId kAnnotations = NameId::from_raw(16);       // "__annotations__"
inline constexpr NameId kDoc = NameId::from_raw(17);               // "__doc__"
inline constexpr NameId kFirstLineNo = NameId::from_raw(18);       // "__firstlineno__"
inline constexpr NameId kModule = NameId::from_raw(19);            // "__module__"
inline constexpr NameId kName = NameId::from_raw(20);              // "__name__"
inline constexpr NameId kQualname = NameId::from_raw(21);          // "__qualname__"
inline constexpr NameId kStaticAttributes = NameId::from_raw(22);  // "__static_attributes__"
inline constexpr NameId kTypeParams = NameId::from_raw(23);        // "__type_params__"
inline constexpr NameId kFormat = NameId::from_raw(24);            // "format"
inline constexpr NameId kJoin = NameId::from_raw(25);              // "join"
inline constexpr NameId kSuper = NameId::from_raw(26);             // "super"
inline constexpr uint32_t kCount = 26;  // the highest fixed id
}  // namespace well_known

// The text of a fixed id (1..26).
std::string_view well_known_text(NameId id);

class NameInterner {
 public:
  NameInterner() : NameInterner(0) {}
  // With room for about `expected_count` names in all (see reserve).
  explicit NameInterner(size_t expected_count);
  NameInterner(const NameInterner&) = delete;
  NameInterner& operator=(const NameInterner&) = delete;
  NameInterner(NameInterner&&) = default;
  NameInterner& operator=(NameInterner&&) = default;

  // The id of a text, or 0 when it is neither well known nor interned.
  NameId lookup(std::string_view text) const;
  // Appends a text that `lookup` did not find and returns its new id (no search).
  NameId intern(std::string_view text);
  // The existing or new id of a text. Texts of up to sixteen bytes (nearly every identifier)
  // are first looked for in a small direct-mapped table keyed by their bytes, which needs
  // neither the hash nor a comparison of texts.
  NameId intern_str(std::string_view text) {
    const size_t n = text.size();
    if (n - 1 < 16) {
      const ShortKey key = short_key(text);
      ShortEntry& entry = short_[short_slot(key, n)];
      if (entry.key.low == key.low && entry.key.high == key.high && entry.size == n) return NameId::from_raw(entry.id);
      const NameId id = intern_str_hashed(text);
      entry = ShortEntry{key, id.raw(), static_cast<uint32_t>(n)};
      return id;
    }
    return intern_str_hashed(text);
  }
  // The text of an id issued by this interner (or a fixed one); stops on any other id.
  std::string_view name(NameId id) const {
    uint32_t index = id.raw() - 1;  // kNoName wraps far past the end
    if (index >= names_.size()) [[unlikely]] unknown_id(id);
    return names_[index].text();
  }

  // Every text with its id, by position (id - 1).
  std::span<const code_object::NameRef> texts() const { return names_; }
  // Keeps the interned texts alive past the interner (the well-known texts are static): code
  // objects hold views of their names.
  std::shared_ptr<const void> text_owner() const { return texts_; }

  // Makes room for about `count` names in all, so that interning them does not regrow the table.
  void reserve(size_t count);

  // Ids issued so far (the well-known ones included).
  uint32_t size() const { return static_cast<uint32_t>(names_.size()); }

 private:
  static uint64_t text_hash(std::string_view text);
  NameId intern_str_hashed(std::string_view text);

  // A text of one to sixteen bytes as two words: for a given length the words tell texts
  // apart (more than eight bytes: the first and the last eight, overlapping; four to eight:
  // the first and the last four; fewer: the first, middle and last byte).
  struct ShortKey {
    uint64_t low = 0;
    uint64_t high = 0;
  };
  static ShortKey short_key(std::string_view text) {
    const char* p = text.data();
    const size_t n = text.size();
    if (n > 8) {
      ShortKey key;
      std::memcpy(&key.low, p, 8);
      std::memcpy(&key.high, p + n - 8, 8);
      return key;
    }
    if (n >= 4) {
      uint32_t first;
      uint32_t last;
      std::memcpy(&first, p, 4);
      std::memcpy(&last, p + n - 4, 4);
      return ShortKey{uint64_t{first} | uint64_t{last} << 32, 0};
    }
    auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
    return ShortKey{byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16, 0};
  }
  // 512 slots: clearing a larger table for every module cost more than the look-ups it saved.
  static constexpr uint32_t kShortBits = 9;
  static size_t short_slot(ShortKey key, size_t n) {
    return static_cast<size_t>((((key.low ^ (key.high >> 7)) + n) * 0x9E3779B97F4A7C15ULL) >> (64 - kShortBits));
  }
  struct ShortEntry {
    ShortKey key;
    uint32_t id = 0;
    uint32_t size = 0;  // 0: empty
  };

  // A copy of `text` in `texts_`.
  std::string_view copy_text(std::string_view text);
  NameId find(std::string_view text, uint64_t hash) const;
  NameId append(std::string_view text, uint64_t hash);
  void insert_slot(uint64_t hash, NameId id);
  [[noreturn]] void unknown_id(NameId id) const;

  // Interned texts, owned here and by the code objects that view them (copies of the callers'
  // texts; the well-known texts are static).
  std::shared_ptr<python::Arena> texts_;
  // The text of every id by position (id - 1): the well-known texts, then the interned ones.
  // Each with its id: code objects hand the ids on to the marshal writer with their names.
  std::vector<code_object::NameRef> names_;
  // The ids of every text (the well-known ones included) by hash, hashed once per look-up:
  // open addressing with linear probing, at most half full. A slot holds the upper half of
  // its text's hash and the id (0: empty); a matching half is confirmed on the text.
  std::vector<uint64_t> slots_;
  // Texts of up to sixteen bytes met by intern_str, by short_slot (the last one met per slot).
  std::vector<ShortEntry> short_ = std::vector<ShortEntry>(size_t{1} << kShortBits);
};

// Inserts `id` into `ids` kept in ascending order of their texts, unless an id with the
// same text is already there.
void sorted_insert_scope_name(const NameInterner& interner, std::vector<NameId>& ids, NameId id);

}  // namespace tulo::compiler::scope
