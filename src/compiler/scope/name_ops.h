// Small operations on names for the code generator: folding names whose private-name mangled
// forms coincide into alias pairs, the comparisons by which name lists are sorted (CPython
// sorts cell and free variables by text), and the rename maps through which collected names
// are translated between their written and stored forms.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/hash_map.h"
#include "compiler/scope/name_interner.h"
#include "compiler/scope/name_set.h"

namespace tulo::compiler::scope {

// The stored form of a name in the current unit (the code generator's mangling).
using MangledNameFn = std::function<std::string(std::string_view)>;

// ---- folding names by mangled form ----

struct MangledNameFold {
  const NameInterner* interner = nullptr;
  MangledNameFn mangled_name;
  FxHashMap<std::string, NameId> first_by_form;
  std::vector<NameAlias>* aliases = nullptr;
};

// True when `id` is the first name with its mangled form; otherwise records (id, first) in the
// alias pairs and answers false.
bool keep_first_mangled_name(MangledNameFold& fold, NameId id);

// ---- orders ----

// Text order of two ids; a non-empty replacement map gives some ids another text.
bool name_text_less(const FxHashMap<NameId, std::string>& replacements, const NameInterner& interner, NameId a,
                    NameId b);
// Text order of the names of two (name, closure slot) pairs; the slots are not compared.
bool name_text_less(const NameInterner& interner, std::pair<NameId, uint32_t> a, std::pair<NameId, uint32_t> b);
// Text order of the stored forms of two names in the current unit.
bool mangled_name_less(const NameInterner& interner, const MangledNameFn& mangled_name, NameId a, NameId b);
// Text order of the forms a plan's map gives two names (their own text when absent).
bool stored_form_less(const FxHashMap<NameId, std::string>& forms, const NameInterner& interner, NameId a, NameId b);

// The key by which cell names are sorted: stored form, then unmangled names first, then the
// position in the list.
struct SortedNameKey {
  std::string form;
  bool mangled = false;
  uint64_t position = 0;

  auto operator<=>(const SortedNameKey&) const = default;
};

// Insertion sort up to 20 elements (stable), the general sort beyond.
void sort_sorted_name_keys(std::vector<SortedNameKey>& keys);

// Sorts a name list the way the code generator's sorting places do: lists of fewer than two
// elements stay, up to 20 are sorted by insertion (stable), longer ones by the general sort,
// stable when asked.
template <typename T, typename Less>
void sort_names(std::vector<T>& items, Less less, bool stable) {
  if (items.size() < 2) return;
  if (items.size() <= 20) {
    for (size_t i = 1; i < items.size(); ++i) {
      T item = std::move(items[i]);
      size_t j = i;
      while (j > 0 && less(item, items[j - 1])) {
        items[j] = std::move(items[j - 1]);
        --j;
      }
      items[j] = std::move(item);
    }
    return;
  }
  if (stable) {
    std::stable_sort(items.begin(), items.end(), less);
  } else {
    std::sort(items.begin(), items.end(), less);
  }
}

std::vector<std::string> name_texts(std::span<const NameId> ids, const NameInterner& interner);
// The replacement of the first pair whose text is `text`, or `text` itself.
std::string replacement_name(std::span<const std::pair<std::string, std::string>> pairs, std::string_view text);

// ---- rename maps ----

using RenameMap = FxHashMap<std::string, std::string>;

// `name`'s replacement, or `name` itself.
std::string lookup_renamed_name(const RenameMap& map, std::string_view name);
bool renamed_name_in_set(const std::set<std::string, std::less<>>& set, const RenameMap& map, std::string_view name);
// (name, replacement) when the replacement differs and is one of `new_names`.
std::optional<std::pair<std::string, std::string>> rename_with_map(const RenameMap& map,
                                                                   const FxHashSet<std::string>& new_names,
                                                                   std::string name);
// (name, flag of its replacement in `flags`) when the replacement has a flag.
std::optional<std::pair<std::string, uint8_t>> flag_of_renamed_name(const std::map<std::string, uint8_t, std::less<>>& flags,
                                                                    const RenameMap& map, std::string name);
// (name, replacement of its stored form) when the map renames the stored form to another text.
std::optional<std::pair<std::string, std::string>> rename_with_mangled_names(const RenameMap& map,
                                                                             const MangledNameFn& mangled_name,
                                                                             std::string name);
// The map of the private names of a set of distinct identifiers that mangling against
// `private_class` would merge with another: each such name maps to its mangled form. Empty
// without a class or without collisions.
RenameMap colliding_private_names(const std::set<std::string, std::less<>>& identifiers, std::string_view private_class);

}  // namespace tulo::compiler::scope
