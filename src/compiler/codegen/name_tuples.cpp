#include "compiler/codegen/name_tuples.h"

#include <algorithm>
#include <ranges>

#include "common/fx_hash.h"

namespace tulo::compiler::codegen {

uint64_t NameTuples::hash(std::span<const uint32_t> ids) {
  FxHasher h;
  h.write_u64(ids.size());
  for (uint32_t id : ids) h.write_u64(id);
  return h.finish();
}

bool NameTuples::find(std::span<const uint32_t> ids, uint64_t hash) const {
  const auto head = heads_.find(hash);
  if (head == heads_.end()) return false;
  for (uint32_t at = head->second; at != 0; at = entries_[at - 1].next) {
    const std::span<const uint32_t> entry = ids_of(at - 1);
    if (std::equal(ids.begin(), ids.end(), entry.begin(), entry.end())) return true;
  }
  return false;
}

void NameTuples::add(std::span<const code_object::NameRef> names) {
  if (names.empty()) return;
  // Every code object's tuples come here: the ids are copied in one go. A name without an id,
  // a text of the code object's own, which no constant shares, is kept as id 0, which no tuple
  // looked for holds.
  entries_.push_back(Entry{static_cast<uint32_t>(ids_.size()), static_cast<uint32_t>(names.size()), 0});
  const auto ids = names | std::views::transform([](const code_object::NameRef& n) { return n.id().raw(); });
  ids_.insert(ids_.end(), ids.begin(), ids.end());
}

void NameTuples::add_ids(std::span<const uint32_t> ids) {
  if (ids.empty()) return;
  entries_.push_back(Entry{static_cast<uint32_t>(ids_.size()), static_cast<uint32_t>(ids.size()), 0});
  ids_.insert(ids_.end(), ids.begin(), ids.end());
}

bool NameTuples::contains(std::span<const uint32_t> ids) {
  for (; hashed_ < entries_.size(); ++hashed_) {
    const std::span<const uint32_t> entry = ids_of(static_cast<uint32_t>(hashed_));
    const uint64_t h = hash(entry);
    if (find(entry, h)) continue;  // an equal tuple came first
    auto [head, added] = heads_.try_emplace(h, 0);
    entries_[hashed_].next = added ? 0 : head->second;
    head.value() = static_cast<uint32_t>(hashed_ + 1);
  }
  return find(ids, hash(ids));
}

}  // namespace tulo::compiler::codegen
