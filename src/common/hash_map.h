// Hash containers keyed with the fixed hash, so iteration order is the same on every run.
#pragma once

#include <tsl/hopscotch_map.h>
#include <tsl/hopscotch_set.h>
#include <tsl/ordered_map.h>
#include <tsl/ordered_set.h>

#include <functional>

#include "common/fx_hash.h"

namespace tulo {

template <typename Key, typename Value, typename Hash = FxHash, typename Equal = std::equal_to<>>
using FxHashMap = tsl::hopscotch_map<Key, Value, Hash, Equal>;

template <typename Key, typename Hash = FxHash, typename Equal = std::equal_to<>>
using FxHashSet = tsl::hopscotch_set<Key, Hash, Equal>;

// Insertion-ordered containers, for tables whose order shows in the output.
template <typename Key, typename Value, typename Hash = FxHash, typename Equal = std::equal_to<>>
using FxOrderedMap = tsl::ordered_map<Key, Value, Hash, Equal>;

template <typename Key, typename Hash = FxHash, typename Equal = std::equal_to<>>
using FxOrderedSet = tsl::ordered_set<Key, Hash, Equal>;

}  // namespace tulo
