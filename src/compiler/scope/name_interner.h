// The module's table of identifiers: every name text that scope analysis and code generation
// deal with gets a small number, its NameId. Ids 1..26 are fixed well-known texts; interned
// texts follow from 27 on, in the order they are first interned.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/hash_map.h"
#include "python/arena.h"

namespace tulo::compiler::scope {

// 1-based; 0 means "no name".
using NameId = uint32_t;
inline constexpr NameId kNoName = 0;

// The fixed ids.
namespace well_known {
inline constexpr NameId kShadowedSuper = 1;  // "\0shadowed super": no identifier equals it
inline constexpr NameId kEmpty = 2;
inline constexpr NameId kDotZero = 3;            // ".0"
inline constexpr NameId kDotDefaults = 4;        // ".defaults"
inline constexpr NameId kDotFormat = 5;          // ".format"
inline constexpr NameId kDotGenericBase = 6;     // ".generic_base"
inline constexpr NameId kDotKwdefaults = 7;      // ".kwdefaults"
inline constexpr NameId kDotTypeParams = 8;      // ".type_params"
inline constexpr NameId kClass = 9;              // "__class__"
inline constexpr NameId kClassDict = 10;         // "__classdict__"
inline constexpr NameId kClassCell = 11;         // "__classcell__"
inline constexpr NameId kClassDictCell = 12;     // "__classdictcell__"
inline constexpr NameId kConditionalAnnotations = 13;  // "__conditional_annotations__"
inline constexpr NameId kAnnotate = 14;          // "__annotate__"
inline constexpr NameId kAnnotateFunc = 15;      // "__annotate_func__"
inline constexpr NameId kAnnotations = 16;       // "__annotations__"
inline constexpr NameId kDoc = 17;               // "__doc__"
inline constexpr NameId kFirstLineNo = 18;       // "__firstlineno__"
inline constexpr NameId kModule = 19;            // "__module__"
inline constexpr NameId kName = 20;              // "__name__"
inline constexpr NameId kQualname = 21;          // "__qualname__"
inline constexpr NameId kStaticAttributes = 22;  // "__static_attributes__"
inline constexpr NameId kTypeParams = 23;        // "__type_params__"
inline constexpr NameId kFormat = 24;            // "format"
inline constexpr NameId kJoin = 25;              // "join"
inline constexpr NameId kSuper = 26;             // "super"
inline constexpr NameId kCount = 26;
}  // namespace well_known

// The text of a fixed id (1..26).
std::string_view well_known_text(NameId id);

class NameInterner {
 public:
  NameInterner();
  NameInterner(const NameInterner&) = delete;
  NameInterner& operator=(const NameInterner&) = delete;
  NameInterner(NameInterner&&) = default;
  NameInterner& operator=(NameInterner&&) = default;

  // The id of a text, or 0 when it is neither well known nor interned. Refreshes the
  // short-name cache on a hit.
  NameId lookup(std::string_view text) const;
  // Appends a text that `lookup` did not find and returns its new id (no search).
  NameId intern(std::string_view text);
  // The existing or new id of a text.
  NameId intern_str(std::string_view text);
  // The text of an id issued by this interner (or a fixed one); stops on any other id.
  std::string_view name(NameId id) const;

  // Ids issued so far (the well-known ones included).
  uint32_t size() const { return well_known::kCount + static_cast<uint32_t>(names_.size()); }

 private:
  struct ShortNameCacheEntry {
    uint64_t key = 0;
    NameId id = 0;
    uint8_t len = 0;
  };
  static uint64_t cache_key(std::string_view text);
  static uint32_t cache_slot(uint64_t key, size_t len);
  NameId find_interned(std::string_view text) const;

  // Interned texts, owned here (copies of the callers' texts).
  std::unique_ptr<python::Arena> texts_;
  std::vector<std::string_view> names_;
  // Ids (>= 27) by their text (the keys view the texts in `texts_`).
  FxHashMap<std::string_view, NameId> ids_by_text_;
  mutable std::array<ShortNameCacheEntry, 128> short_name_cache_{};
};

// Inserts `id` into `ids` kept in ascending order of their texts, unless an id with the
// same text is already there.
void sorted_insert_scope_name(const NameInterner& interner, std::vector<NameId>& ids, NameId id);

// Byte-wise text order (a proper prefix first): the order of CPython's str comparison.
inline bool text_less(std::string_view a, std::string_view b) { return a < b; }

}  // namespace tulo::compiler::scope
