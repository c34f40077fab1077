// The name tuples (co_names, co_localsplusnames) of the code objects a module has made so far.
// The interpreter enters each into its module-wide constant cache as one tuple, without its
// strings: a tuple constant of the same strings added later is that tuple, and none of its
// strings enters the cache as an object of its own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "code_object/name_ref.h"
#include "common/hash_map.h"

namespace tulo::compiler::codegen {

class NameTuples {
 public:
  // Adds a tuple of names with their ids in the module's name table (a name without one, a
  // text of the code object's own, makes a tuple no look-up finds). Only the ids are kept;
  // they are hashed when a tuple is first looked for.
  void add(std::span<const code_object::NameRef> names);
  // Adds a tuple by its raw name ids (none of them 0).
  void add_ids(std::span<const uint32_t> ids);
  // Whether a tuple added had these raw name ids, in this order.
  bool contains(std::span<const uint32_t> ids);
  bool empty() const { return entries_.empty(); }
  // The ids of every tuple added, one tuple after another.
  std::span<const uint32_t> all_ids() const { return ids_; }

 private:
  static uint64_t hash(std::span<const uint32_t> ids);
  bool find(std::span<const uint32_t> ids, uint64_t hash) const;
  std::span<const uint32_t> ids_of(uint32_t entry) const {
    return std::span<const uint32_t>(ids_).subspan(entries_[entry].begin, entries_[entry].size);
  }

  // The ids of every tuple, one after another.
  std::vector<uint32_t> ids_;
  struct Entry {
    uint32_t begin = 0;
    uint32_t size = 0;
    uint32_t next = 0;  // the next entry of the same hash, as its index + 1 (0: none)
  };
  std::vector<Entry> entries_;
  // The entries hashed so far, and the first entry of each hash, as its index + 1.
  size_t hashed_ = 0;
  FxHashMap<uint64_t, uint32_t> heads_;
};

}  // namespace tulo::compiler::codegen
