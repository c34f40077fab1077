// A small set of texts that many others are tested against: a bit per length (63 and more
// share the last bit) passes most texts that are not in the set without hashing them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "common/hash_map.h"

namespace tulo {

class TextFilter {
 public:
  // The text must outlive the filter.
  void add(std::string_view text) {
    texts_.insert(text);
    lengths_ |= uint64_t{1} << std::min<size_t>(text.size(), 63);
  }
  bool contains(std::string_view text) const {
    return ((lengths_ >> std::min<size_t>(text.size(), 63)) & 1) != 0 && texts_.contains(text);
  }
  bool empty() const { return texts_.empty(); }

 private:
  FxHashSet<std::string_view> texts_;
  uint64_t lengths_ = 0;
};

}  // namespace tulo
