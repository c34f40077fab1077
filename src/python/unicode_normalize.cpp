// NFKC of identifiers, from the target's own Unicode data (unicode_tables.h): the compatibility
// decomposition of every character, canonical ordering of the combining marks, canonical
// composition, as the Unicode standard defines them (UAX #15).
#include "python/unicode.h"

#include "python/unicode_tables.h"
#include "source/source.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace tulo::python {
namespace {

namespace tables = unicode_tables;

// The Hangul syllables: U+AC00 + (leading * 21 + vowel) * 28 + trailing, where leading, vowel
// and trailing index the conjoining jamo from U+1100, U+1161 and U+11A7 (trailing 0: none).
constexpr uint32_t kSyllableFirst = 0xAC00;
constexpr uint32_t kLeadingJamoFirst = 0x1100;
constexpr uint32_t kVowelJamoFirst = 0x1161;
constexpr uint32_t kTrailingJamoBase = 0x11A7;
constexpr uint32_t kLeadingJamoCount = 19;
constexpr uint32_t kVowelJamoCount = 21;
constexpr uint32_t kTrailingJamoCount = 28;
constexpr uint32_t kSyllableCount = kLeadingJamoCount * kVowelJamoCount * kTrailingJamoCount;

// Below these no code point has a nonzero combining class or a decomposition.
constexpr uint32_t kFirstCombining = 0x300;
constexpr uint32_t kFirstDecomposable = 0xA0;

bool holds_on(uint32_t since, PythonVersion target) { return since <= index_of(target); }

uint8_t combining_class(uint32_t cp, PythonVersion target) {
  if (cp < kFirstCombining) return 0;
  const auto& runs = tables::kCombiningClasses;
  auto it = std::upper_bound(runs.begin(), runs.end(), cp,
                             [](uint32_t c, const tables::CombiningClassRun& run) { return c < run.first; });
  if (it == runs.begin()) return 0;
  --it;
  return cp - it->first < it->count && holds_on(it->since, target) ? it->combining_class : 0;
}

// The UTF-8 text of the decomposition of `cp` on `target`, or empty where it has none (a
// Hangul syllable's is not in the table).
std::string_view decomposition(uint32_t cp, PythonVersion target) {
  if (cp < kFirstDecomposable) return {};
  const auto& runs = tables::kDecompositions.runs;
  auto it = std::upper_bound(runs.begin(), runs.end(), cp,
                             [](uint32_t c, const tables::DecompositionRun& run) { return c < run.first; });
  if (it == runs.begin()) return {};
  --it;
  uint32_t index = cp - it->first;
  if (index >= it->count || !holds_on(it->since, target)) return {};
  return tables::kDecompositions.text.substr(it->offset + index * it->length, it->length);
}

// The primary composite of the pair, or 0 where they do not compose.
uint32_t composite(uint32_t first, uint32_t second, PythonVersion target) {
  if (first - kLeadingJamoFirst < kLeadingJamoCount && second - kVowelJamoFirst < kVowelJamoCount) {
    return kSyllableFirst +
           ((first - kLeadingJamoFirst) * kVowelJamoCount + (second - kVowelJamoFirst)) * kTrailingJamoCount;
  }
  if (first - kSyllableFirst < kSyllableCount && (first - kSyllableFirst) % kTrailingJamoCount == 0 &&
      second - kTrailingJamoBase - 1 < kTrailingJamoCount - 1) {
    return first + (second - kTrailingJamoBase);
  }
  const auto& pairs = tables::kCompositions;
  auto it = std::lower_bound(pairs.begin(), pairs.end(), std::pair{first, second},
                             [](const tables::Composition& c, const std::pair<uint32_t, uint32_t>& key) {
                               return c.first != key.first ? c.first < key.first : c.second < key.second;
                             });
  if (it == pairs.end() || it->first != first || it->second != second || !holds_on(it->since, target)) return 0;
  return it->composite;
}

// Whether the text is NFKC already: no character decomposes (a Hangul syllable composes again)
// or combines, and no two compose.
bool is_stable(std::string_view utf8, PythonVersion target) {
  const char* p = utf8.data();
  const char* end = p + utf8.size();
  uint32_t previous = 0;
  while (p < end) {
    uint32_t cp = decode_utf8(p, end);
    if (!decomposition(cp, target).empty() || combining_class(cp, target) != 0 || (previous != 0 && composite(previous, cp, target) != 0)) {
      return false;
    }
    previous = cp;
  }
  return true;
}

struct Character {
  uint32_t code_point;
  uint8_t combining_class;
};

void append_decomposed(uint32_t cp, PythonVersion target, std::vector<Character>& out) {
  if (cp - kSyllableFirst < kSyllableCount) {
    uint32_t index = cp - kSyllableFirst;
    out.push_back({kLeadingJamoFirst + index / (kVowelJamoCount * kTrailingJamoCount), 0});
    out.push_back({kVowelJamoFirst + index % (kVowelJamoCount * kTrailingJamoCount) / kTrailingJamoCount, 0});
    if (index % kTrailingJamoCount != 0) out.push_back({kTrailingJamoBase + index % kTrailingJamoCount, 0});
    return;
  }
  std::string_view text = decomposition(cp, target);
  if (text.empty()) {
    out.push_back({cp, combining_class(cp, target)});
    return;
  }
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    uint32_t part = decode_utf8(p, end);
    out.push_back({part, combining_class(part, target)});
  }
}

// Sorts a run of combining marks by class, keeping the order of equal classes. A short run by
// insertion, a long one by counting, so that the work stays linear in the run.
void sort_marks(Character* first, Character* last, std::vector<Character>& scratch) {
  constexpr ptrdiff_t kShortRun = 32;
  if (last - first <= kShortRun) {
    for (Character* i = first + 1; i < last; ++i) {
      Character m = *i;
      Character* j = i;
      for (; j > first && (j - 1)->combining_class > m.combining_class; --j) *j = *(j - 1);
      *j = m;
    }
    return;
  }
  std::array<size_t, 257> starts{};
  for (Character* i = first; i < last; ++i) ++starts[i->combining_class + 1u];
  for (size_t c = 1; c < starts.size(); ++c) starts[c] += starts[c - 1];
  scratch.resize(static_cast<size_t>(last - first));
  for (Character* i = first; i < last; ++i) scratch[starts[i->combining_class]++] = *i;
  std::copy(scratch.begin(), scratch.end(), first);
}

}  // namespace

bool nfkc_normalize(std::string_view utf8, PythonVersion target, std::string& out) {
  if (is_stable(utf8, target)) return false;
  std::vector<Character> text;
  text.reserve(utf8.size());
  for (const char *p = utf8.data(), *end = p + utf8.size(); p < end;) {
    append_decomposed(decode_utf8(p, end), target, text);
  }
  std::vector<Character> scratch;
  for (size_t i = 0; i < text.size();) {
    if (text[i].combining_class == 0) {
      ++i;
      continue;
    }
    size_t run_end = i + 1;
    while (run_end < text.size() && text[run_end].combining_class != 0) ++run_end;
    if (run_end - i > 1) sort_marks(text.data() + i, text.data() + run_end, scratch);
    i = run_end;
  }
  // Canonical composition: each character joins the last starter when nothing between them
  // blocks it (a character of its class or higher, or a starter).
  size_t kept = 0;
  constexpr size_t kNoStarter = ~size_t{0};
  size_t starter = kNoStarter;
  for (size_t i = 0; i < text.size(); ++i) {
    Character m = text[i];
    if (starter != kNoStarter &&
        (kept == starter + 1 || text[kept - 1].combining_class < m.combining_class)) {
      uint32_t joined = composite(text[starter].code_point, m.code_point, target);
      if (joined != 0) {
        text[starter].code_point = joined;
        continue;
      }
    }
    if (m.combining_class == 0) starter = kept;
    text[kept++] = m;
  }
  std::string result;
  result.reserve(utf8.size());
  for (size_t i = 0; i < kept; ++i) source::append_utf8(result, text[i].code_point);
  if (result == utf8) return false;
  out = std::move(result);
  return true;
}

}  // namespace tulo::python
