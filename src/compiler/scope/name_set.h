// A set of NameIds as a bit vector (bit: the id's position), optionally with a shared list of alias pairs
// that makes several ids stand for one representative in every test and update.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/hash_map.h"
#include "compiler/scope/name_interner.h"

namespace tulo::compiler::scope {

struct NameAlias {
  NameId alias = kNoName;
  NameId representative = kNoName;

  friend bool operator==(const NameAlias&, const NameAlias&) = default;
};

// Shared and immutable once built: every set of one unit refers to the same list.
using AliasList = std::shared_ptr<const std::vector<NameAlias>>;

using NameIdSet = FxHashSet<NameId>;

// The representative of `id` under `aliases` (the first pair whose alias equals it; one
// step only), or `id` itself.
NameId map_alias(std::span<const NameAlias> aliases, NameId id);

class NameSet {
 public:
  NameSet() = default;

  // Returns true when the (mapped) id was not yet a member.
  bool insert(NameId id);
  // Returns true when the (mapped) id was a member.
  bool remove(NameId id);
  bool contains(NameId id) const;
  bool empty() const;

  // The members (representatives) in ascending order.
  std::vector<NameId> to_ids() const;
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (size_t w = 0; w < words_.size(); ++w) {
      uint64_t bits = words_[w];
      while (bits != 0) {
        unsigned b = static_cast<unsigned>(__builtin_ctzll(bits));
        bits &= bits - 1;
        visit(NameId::from_raw(static_cast<uint32_t>(w * 64 + b + 1)));
      }
    }
  }

  // Installs `aliases` (absent: the set is unchanged and keeps the list it had); the current
  // members are inserted again through the new list.
  static NameSet with_aliases(NameSet set, AliasList aliases);
  static NameSet from_id_set(const NameIdSet& ids);

  void extend_ids(std::span<const NameId> ids);
  void extend_ids(const NameIdSet& ids);
  // For each text: its id when interned and in `filter`.
  void insert_names(const FxHashSet<std::string>& texts, const NameInterner& interner,
                    const NameIdSet& filter);
  // Inserts every member of `source`; returns the source ids whose insertion was new.
  std::vector<NameId> insert_all(const NameSet& source);

  const AliasList& aliases() const { return aliases_; }

 private:
  NameId mapped(NameId id) const;

  std::vector<uint64_t> words_;
  AliasList aliases_;
};

}  // namespace tulo::compiler::scope
