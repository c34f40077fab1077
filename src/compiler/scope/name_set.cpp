/*
 * Stores membership as one bit per id in 64-bit words that grow on insertion. Single inserts,
 * removals and tests first translate the id through the alias list, and bulk additions go through
 * the single insert, so bits stand for mapped ids. Replacing the list therefore means rebuilding
 * the bits.
 */
#include "compiler/scope/name_set.h"

#include <string>

namespace tulo::compiler::scope {

NameId map_alias(std::span<const NameAlias> aliases, NameId id) {
  for (const NameAlias& pair : aliases) {
    if (pair.alias == id) return pair.representative;
  }
  return id;
}

NameId NameSet::mapped(NameId id) const {
  return aliases_ ? map_alias(*aliases_, id) : id;
}

bool NameSet::insert(NameId id) {
  size_t index = mapped(id).position();
  // Position 65 falls in word 1, bit 1, which for_each turns back into raw id 66.
  size_t w = index / 64;
  if (w >= words_.size()) words_.resize(w + 1, 0);
  uint64_t bit = uint64_t{1} << (index % 64);
  bool fresh = (words_[w] & bit) == 0;
  words_[w] |= bit;
  return fresh;
}

bool NameSet::remove(NameId id) {
  size_t index = mapped(id).position();
  size_t w = index / 64;
  if (w >= words_.size()) return false;
  uint64_t bit = uint64_t{1} << (index % 64);
  bool was = (words_[w] & bit) != 0;
  words_[w] &= ~bit;
  return was;
}

bool NameSet::contains(NameId id) const {
  size_t index = mapped(id).position();
  size_t w = index / 64;
  return w < words_.size() && (words_[w] >> (index % 64) & 1) != 0;
}

bool NameSet::empty() const {
  // Removal clears bits but keeps the words, so a non-empty vector can still hold no members.
  for (uint64_t w : words_) {
    if (w != 0) return false;
  }
  return true;
}

std::vector<NameId> NameSet::to_ids() const {
  std::vector<NameId> ids;
  for_each([&](NameId id) {
    if (ids.empty()) ids.reserve(4);
    ids.push_back(id);
  });
  return ids;
}

NameSet NameSet::with_aliases(NameSet set, AliasList aliases) {
  if (!aliases) return set;
  // Members must be read out before the words are cleared. A new pair 7 -> 3 collapses members {3,
  // 7} into {3}.
  std::vector<NameId> members = set.to_ids();
  set.words_.clear();
  set.aliases_ = std::move(aliases);
  for (NameId id : members) set.insert(id);
  return set;
}

NameSet NameSet::from_id_set(const NameIdSet& ids) {
  NameSet set;
  set.extend_ids(ids);
  return set;
}

void NameSet::extend_ids(std::span<const NameId> ids) {
  for (NameId id : ids) insert(id);
}

void NameSet::extend_ids(const NameIdSet& ids) {
  for (NameId id : ids) insert(id);
}

void NameSet::insert_names(const FxHashSet<std::string>& texts, const NameInterner& interner,
                           const NameIdSet& filter) {
  if (filter.empty()) return;
  for (const std::string& text : texts) {
    NameId id = interner.lookup(text);
    if (id != kNoName && filter.contains(id)) insert(id);
  }
}

std::vector<NameId> NameSet::insert_all(const NameSet& source) {
  std::vector<NameId> added;
  source.for_each([&](NameId id) {
    // Ids are returned as `source` has them, unmapped. If 7 maps to 3 here, source {7} returns 7
    // although bit 3's id is stored, and source {3, 7} returns at most 3.
    if (insert(id)) added.push_back(id);
  });
  return added;
}

}  // namespace tulo::compiler::scope
