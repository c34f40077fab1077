// 32-bit typed indices. Each index type is a distinct type (by its tag), refuses values above
// its maximum (an internal invariant) and hashes with the fixed hash.
//
//   struct LabelTag { static constexpr const char* kName = "label"; };
//   using Label = OneBasedIndex<LabelTag>;   // 1-based, 0 never valid
//   using BlockId = ZeroBasedIndex<BlockTag>;
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "common/fx_hash.h"
#include "common/invariant.h"

namespace tulo {

template <typename Tag, uint32_t kFirst>
class TypedIndex {
 public:
  static constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

  constexpr TypedIndex() = default;

  // From a raw 32-bit value (already in the index's numbering).
  static constexpr TypedIndex from_raw(uint32_t raw) {
    TypedIndex index;
    index.raw_ = raw;
    return index;
  }

  // From a 0-based position in a table; stops the process when it does not fit.
  static TypedIndex from_position(size_t position) {
    TULO_CHECK(position <= static_cast<size_t>(kMax - kFirst), Tag::kName,
               " index exceeds its 32-bit range");
    return from_raw(static_cast<uint32_t>(position) + kFirst);
  }

  constexpr uint32_t raw() const { return raw_; }
  // 0-based position in a table.
  constexpr size_t position() const { return raw_ - kFirst; }

  // The following index; stops the process at the end of the range.
  TypedIndex next() const {
    TULO_CHECK(raw_ != kMax, Tag::kName, " index exceeds its 32-bit range");
    return from_raw(raw_ + 1);
  }

  constexpr auto operator<=>(const TypedIndex&) const = default;
  size_t fx_hash() const { return fx_hash_u64(raw_); }

 private:
  uint32_t raw_ = kFirst;
};

template <typename Tag>
using ZeroBasedIndex = TypedIndex<Tag, 0>;
template <typename Tag>
using OneBasedIndex = TypedIndex<Tag, 1>;

}  // namespace tulo
