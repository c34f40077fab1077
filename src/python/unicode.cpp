#include "python/unicode.h"

#include "python/unicode_tables.h"

#include <cstddef>

namespace tulo::python {

bool is_identifier_start(uint32_t code_point, PythonVersion target) {
  return unicode_tables::contains(unicode_tables::kIdentifierStart, target, code_point);
}

bool is_identifier_continue(uint32_t code_point, PythonVersion target) {
  return unicode_tables::contains(unicode_tables::kIdentifierContinue, target, code_point);
}

namespace {

using unicode_tables::NameCase;

// The short names of the Hangul jamo: leading consonants, vowels, trailing consonants. A
// syllable is U+AC00 + (leading * 21 + vowel) * 28 + trailing.
constexpr std::string_view kLeadingJamo[] = {"G", "GG", "N", "D", "DD", "R", "M", "B", "BB", "S",
                                             "SS", "", "J", "JJ", "C", "K", "T", "P", "H"};
constexpr std::string_view kVowelJamo[] = {"A",  "AE", "YA", "YAE", "EO", "E",  "YEO",
                                           "YE", "O",  "WA", "WAE", "OE", "YO", "U",
                                           "WEO", "WE", "WI", "YU", "EU", "YI", "I"};
constexpr std::string_view kTrailingJamo[] = {"",  "G",  "GG", "GS", "N",  "NJ", "NH", "D", "L",  "LG",
                                              "LM", "LB", "LS", "LT", "LP", "LH", "M",  "B", "BS", "S",
                                              "SS", "NG", "J",  "C",  "K",  "T",  "P",  "H"};

// The longest of `jamo` that `text` begins with: its index (or -1) and length; consumes it.
template <size_t N>
int take_jamo(std::string_view& text, const std::string_view (&jamo)[N]) {
  int found = -1;
  size_t length = 0;
  for (size_t i = 0; i < N; ++i) {
    if ((found < 0 || jamo[i].size() > length) && text.starts_with(jamo[i])) {
      found = static_cast<int>(i);
      length = jamo[i].size();
    }
  }
  text.remove_prefix(length);
  return found;
}

// The syllable whose jamo `text` names, longest jamo first, or nothing.
std::optional<uint32_t> hangul_syllable(std::string_view text) {
  int leading = take_jamo(text, kLeadingJamo);
  int vowel = take_jamo(text, kVowelJamo);
  int trailing = take_jamo(text, kTrailingJamo);
  if (vowel < 0 || !text.empty()) return std::nullopt;
  uint32_t count_v = std::size(kVowelJamo), count_t = std::size(kTrailingJamo);
  return unicode_tables::kHangulSyllables.first +
         (static_cast<uint32_t>(leading) * count_v + static_cast<uint32_t>(vowel)) * count_t +
         static_cast<uint32_t>(trailing);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point of a family name's digits (after its prefix), when the family names it on
// `target`. `digits` is as written for NameCase::Exact, in capitals for NameCase::Folded.
std::optional<uint32_t> family_member(std::string_view digits, const unicode_tables::NameFamily& family,
                                      PythonVersion target) {
  if (family.rule[index_of(target)] == NameCase::Exact) {
    if (digits.size() != 4 && digits.size() != 5) return std::nullopt;
  } else if (digits.size() < 4 || digits.size() > 6 || (digits.size() > 4 && digits[0] == '0')) {
    return std::nullopt;  // the name spells the code point in four digits, or without leading zeros
  }
  uint32_t cp = 0;
  for (char c : digits) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    cp = cp * 16 + static_cast<uint32_t>(d);
  }
  if (!unicode_tables::contains(family.code_points, target, cp)) return std::nullopt;
  return cp;
}

// The code point of a name of the table (in capitals), or nothing.
std::optional<uint32_t> table_name(std::string_view upper, PythonVersion target) {
  const unicode_tables::NameTable& table = unicode_tables::kNames;
  if (upper.size() > table.longest) return std::nullopt;
  uint32_t bucket = unicode_tables::name_hash(upper) & (table.bucket_count - 1);
  auto at = [&](size_t i) { return static_cast<unsigned char>(table.entries[i]); };
  size_t p = table.bucket_starts[bucket];
  size_t end = table.bucket_starts[bucket + 1];
  while (p < end) {
    uint32_t head = at(p) | at(p + 1) << 8 | at(p + 2) << 16 | static_cast<uint32_t>(at(p + 3)) << 24;
    p += 4;
    uint32_t words = head >> 23 & 31;
    size_t matched = 0;  // of `upper`, while every word so far matches
    bool same = true;
    for (uint32_t w = 0; w < words; ++w) {
      uint32_t index = at(p++);
      if (index >= 0x80) index = 128 + ((index & 0x7F) << 8 | at(p++));
      if (!same) continue;
      if (w > 0) {
        same = matched < upper.size() && upper[matched] == ' ';
        ++matched;
      }
      uint32_t start = table.word_starts[index];
      std::string_view word = table.words.substr(start, table.word_starts[index + 1] - start);
      same = same && upper.substr(matched).starts_with(word);
      matched += word.size();
    }
    if (same && matched == upper.size()) {
      // Names are unique: a name a later target adds is unknown to this one.
      if ((head >> 21 & 3) > index_of(target)) return std::nullopt;
      return head & 0x1FFFFF;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint32_t> lookup_character_name(std::string_view name, PythonVersion target) {
  // Longer than any name, algorithmic or not.
  constexpr size_t kLongest = 128;
  if (name.empty() || name.size() > kLongest) return std::nullopt;
  char buffer[kLongest];
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    buffer[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  std::string_view upper(buffer, name.size());
  // The algorithmic names: an exact rule takes only the name as written, in capitals; a name
  // that begins as one of them is no other name.
  constexpr std::string_view kHangul = "HANGUL SYLLABLE ";
  if (upper.starts_with(kHangul)) {
    if (unicode_tables::kHangulCase[index_of(target)] == NameCase::Exact) {
      if (!name.starts_with(kHangul)) return std::nullopt;
      return hangul_syllable(name.substr(kHangul.size()));
    }
    return hangul_syllable(upper.substr(kHangul.size()));
  }
  for (size_t i = 0; i < unicode_tables::kNameFamilyCount; ++i) {
    const unicode_tables::NameFamily& family = unicode_tables::kNameFamilies[i];
    if (!upper.starts_with(family.prefix)) continue;
    bool exact = family.rule[index_of(target)] == NameCase::Exact;
    if (exact && !name.starts_with(family.prefix)) return std::nullopt;
    return family_member((exact ? name : upper).substr(family.prefix.size()), family, target);
  }
  return table_name(upper, target);
}

}  // namespace tulo::python
