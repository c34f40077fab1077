/*
 * Compares, folds and translates identifier texts, working on ids through an interner or directly
 * on strings. The folding step and the private-name map both rest on one fact: two different
 * written names can mangle to the same stored form. Sorting goes through comparisons that build or
 * look up the text to compare, so equal texts tie even when their ids differ. The rename helpers
 * share one single-step lookup that falls back to the name itself.
 */
#include "compiler/scope/name_ops.h"

#include <algorithm>

#include "common/invariant.h"
#include "compiler/scope/mangling.h"

namespace tulo::compiler::scope {

// Call order decides the representative: the first id seen with a form is kept, and later ones
// become its aliases. In class C, passing `__x` and then `_C__x` gives `_C__x` both times, so the
// second call records (id of `_C__x`, id of `__x`). The `aliases` pointer must be set before a
// form repeats.
bool keep_first_mangled_name(MangledNameFold& fold, NameId id) {
  std::string form = fold.mangled_name(fold.interner->name(id));
  auto it = fold.first_by_form.find(form);
  if (it != fold.first_by_form.end()) {
    fold.aliases->push_back(NameAlias{id, it->second});
    return false;
  }
  fold.first_by_form.emplace(std::move(form), id);
  return true;
}

bool name_text_less(const FxHashMap<NameId, std::string>& replacements, const NameInterner& interner, NameId a,
                    NameId b) {
  // Returns a view into the map or the interner, so a comparison copies no text.
  auto text = [&](NameId id) -> std::string_view {
    if (!replacements.empty()) {
      auto it = replacements.find(id);
      if (it != replacements.end()) return it->second;
    }
    return interner.name(id);
  };
  return text(a) < text(b);
}

bool name_text_less(const NameInterner& interner, std::pair<NameId, uint32_t> a, std::pair<NameId, uint32_t> b) {
  return interner.name(a.first) < interner.name(b.first);
}

// Both names are mangled anew on each comparison; for long lists, precomputed SortedNameKey forms
// avoid that.
bool mangled_name_less(const NameInterner& interner, const MangledNameFn& mangled_name, NameId a, NameId b) {
  return mangled_name(interner.name(a)) < mangled_name(interner.name(b));
}

bool stored_form_less(const FxHashMap<NameId, std::string>& forms, const NameInterner& interner, NameId a, NameId b) {
  return name_text_less(forms, interner, a, b);
}

void sort_sorted_name_keys(std::vector<SortedNameKey>& keys) {
  // An unstable sort is enough because `position` breaks ties, provided positions are distinct.
  sort_names(keys, std::less<SortedNameKey>(), false);
}

std::vector<std::string> name_texts(std::span<const NameId> ids, const NameInterner& interner) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (NameId id : ids) out.emplace_back(interner.name(id));
  return out;
}

std::string replacement_name(std::span<const std::pair<std::string, std::string>> pairs, std::string_view text) {
  for (const auto& [from, to] : pairs) {
    if (from == text) return to;
  }
  return std::string(text);
}

// A replacement is not looked up again: with a->b and b->c, `a` gives `b`.
std::string lookup_renamed_name(const RenameMap& map, std::string_view name) {
  if (!map.empty()) {
    auto it = map.find(name);
    if (it != map.end()) return it->second;
  }
  return std::string(name);
}

bool renamed_name_in_set(const std::set<std::string, std::less<>>& set, const RenameMap& map, std::string_view name) {
  return set.contains(lookup_renamed_name(map, name));
}

std::optional<std::pair<std::string, std::string>> rename_with_map(const RenameMap& map,
                                                                   const FxHashSet<std::string>& new_names,
                                                                   std::string name) {
  std::string renamed = lookup_renamed_name(map, name);
  if (renamed == name || !new_names.contains(renamed)) return std::nullopt;
  return std::pair{std::move(name), std::move(renamed)};
}

std::optional<std::pair<std::string, uint8_t>> flag_of_renamed_name(const std::map<std::string, uint8_t, std::less<>>& flags,
                                                                    const RenameMap& map, std::string name) {
  auto it = flags.find(lookup_renamed_name(map, name));
  if (it == flags.end()) return std::nullopt;
  return std::pair{std::move(name), it->second};
}

std::optional<std::pair<std::string, std::string>> rename_with_mangled_names(const RenameMap& map,
                                                                             const MangledNameFn& mangled_name,
                                                                             std::string name) {
  if (map.empty()) return std::nullopt;
  auto it = map.find(mangled_name(name));
  // The replacement is compared with the written name, not its stored form. With `_C__x` -> `__x`
  // in the map, `__x` gives nullopt, while `_C__x` gives (`_C__x`, `__x`).
  if (it == map.end() || it->second == name) return std::nullopt;
  return std::pair{std::move(name), it->second};
}

RenameMap colliding_private_names(const std::set<std::string, std::less<>>& identifiers, std::string_view private_class) {
  RenameMap map;
  if (private_class.empty()) return map;
  FxHashMap<std::string, uint32_t> counts;
  // Counting must finish before the second pass, since a collision may come from a name later in
  // the set. For `__x`, `__y` and `_C__x` in class C, `_C__x` counts 2 and `_C__y` counts 1, so
  // the map holds just `__x` -> `_C__x`.
  for (const std::string& name : identifiers) ++counts[mangled_text(name, private_class)];
  for (const std::string& name : identifiers) {
    std::string form = mangled_text(name, private_class);
    auto it = counts.find(form);
    TULO_CHECK(it != counts.end(), "no entry found for key");
    if (it->second > 1 && form != name) map.emplace(name, std::move(form));
  }
  return map;
}

}  // namespace tulo::compiler::scope
