// A small set of texts that many others are tested against: a bit per length, first and last
// byte (of 512 bits, shared) passes most texts that are not in the set without hashing them.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/hash_map.h"

namespace tulo {

class TextFilter {
 public:
  // The text must outlive the filter.
  void add(std::string_view text) {
    texts_.insert(text);
    const uint32_t b = bit(text);
    bits_[b >> 6] |= uint64_t{1} << (b & 63);
  }
  // Inline, the set's look-up apart: most texts asked for are not in the set.
  [[gnu::always_inline]] bool contains(std::string_view text) const {
    const uint32_t b = bit(text);
    return ((bits_[b >> 6] >> (b & 63)) & 1) != 0 && in_set(text);
  }
  bool empty() const { return texts_.empty(); }

 private:
  [[gnu::noinline]] bool in_set(std::string_view text) const { return texts_.contains(text); }
  static uint32_t bit(std::string_view text) {
    if (text.empty()) return 0;
    const auto first = static_cast<unsigned char>(text.front());
    const auto last = static_cast<unsigned char>(text.back());
    return (static_cast<uint32_t>(text.size()) * 61 + first * 17 + last) & (kBits - 1);
  }

  static constexpr uint32_t kBits = 512;
  FxHashSet<std::string_view> texts_;
  uint64_t bits_[kBits / 64] = {};
};

}  // namespace tulo
