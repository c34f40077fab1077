// An index of a caller's entries by hash, for entry vectors that are mostly short: the caller
// searches a short vector itself and builds the index only past a limit. Open addressing with
// linear probing over a power-of-two table kept at most half full; a slot holds an entry's
// position plus one (0: free). The caller keeps the entries and their hashes and confirms a
// candidate itself, so equal hashes are fine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tulo {

class PositionIndex {
 public:
  // Whether the index is built (the caller searches its entries in order while it is not).
  bool built() const { return !slots_.empty(); }
  void clear() { slots_.clear(); }

  // The first position in `hash`'s probe run that `is_match(position)` accepts, or `none`.
  template <typename IsMatch>
  uint32_t find(uint64_t hash, IsMatch&& is_match, uint32_t none) const {
    const size_t mask = slots_.size() - 1;
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const uint32_t entry = slots_[slot];
      if (entry == 0) return none;
      if (is_match(entry - 1)) return entry - 1;
    }
  }

  // Records that the caller appended the entry at `position` (its newest), with `hash`: entered
  // when the index is built and has room; else, past `linear_limit` entries, the index is
  // (re)built from `hash_of(i)` of every entry.
  template <typename HashOf>
  void appended(uint32_t position, uint64_t hash, size_t linear_limit, HashOf&& hash_of) {
    const size_t count = size_t{position} + 1;
    if (built() && count * 2 <= slots_.size()) {
      place(position, hash);
    } else if (count > linear_limit) {
      rebuild(std::max(4 * linear_limit, slots_.size() * 2), count, hash_of);
    }
  }

  // Builds the index anew over `count` entries (after an entry was removed, say), keeping its size.
  template <typename HashOf>
  void rebuild(size_t count, HashOf&& hash_of) {
    rebuild(slots_.size(), count, hash_of);
  }

 private:
  template <typename HashOf>
  void rebuild(size_t slot_count, size_t count, HashOf& hash_of) {
    slots_.assign(slot_count, 0);
    for (size_t i = 0; i < count; ++i) place(static_cast<uint32_t>(i), hash_of(i));
  }
  void place(uint32_t position, uint64_t hash) {
    const size_t mask = slots_.size() - 1;
    size_t slot = hash & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = position + 1;
  }

  std::vector<uint32_t> slots_;
};

}  // namespace tulo
