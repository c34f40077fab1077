// The Unicode data of each target's interpreter that the parser and repr() need: identifier
// character classes, the characters repr() shows as they are, the character names of `\N{...}`
// and the data of NFKC. The data is generated (unicode_tables_generated.cpp,
// unicode_names_generated.cpp and unicode_normalization_generated.cpp, by
// tools/python_unicode/generate.py from committed dumps of the target interpreters).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/python_version.h"

namespace tulo::python::unicode_tables {

// The code points first .. last (inclusive).
struct CodePointRange {
  uint32_t first;
  uint32_t last;
};

// A set of non-ASCII code points per target: the ranges every target has plus the ranges each
// target adds (a newer Unicode database assigns more characters), each list sorted and
// disjoint.
struct CodePointSet {
  std::span<const CodePointRange> common;
  std::span<const CodePointRange> added[kPythonVersionCount];  // by target index
};

inline bool in_ranges(std::span<const CodePointRange> ranges, uint32_t code_point) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), code_point,
                             [](uint32_t cp, const CodePointRange& range) { return cp < range.first; });
  return it != ranges.begin() && code_point <= (it - 1)->last;
}

inline bool contains(const CodePointSet& set, PythonVersion target, uint32_t code_point) {
  return in_ranges(set.common, code_point) || in_ranges(set.added[index_of(target)], code_point);
}

extern const CodePointSet kIdentifierStart;     // XID_Start
extern const CodePointSet kIdentifierContinue;  // XID_Continue
extern const CodePointSet kPrintable;           // what repr() of a str leaves unescaped

// How `\N{...}` matches the letters of an algorithmic name on a target.
enum class NameCase : uint8_t {
  // As written, in capitals; a family's code point is four or five digits and capitals, leading
  // zeros allowed (3.12's rule for the CJK unified ideographs and the Hangul syllables).
  Exact,
  // In any case: the name in capitals is the character's name (a family's code point without
  // leading zeros beyond four digits).
  Folded,
};

// A family of names made of a prefix and the code point in hex ("CJK UNIFIED IDEOGRAPH-4E00"),
// and the code points it names on each target.
struct NameFamily {
  std::string_view prefix;
  CodePointSet code_points;
  NameCase rule[kPythonVersionCount];  // by target index
};
extern const NameFamily kNameFamilies[];
extern const size_t kNameFamilyCount;

// The Hangul syllables, named "HANGUL SYLLABLE " and the short names of their jamo (the same on
// every target), and how each target matches their letters.
extern const CodePointRange kHangulSyllables;
extern const NameCase kHangulCase[kPythonVersionCount];

// Every other character name and name alias of any target, each once. A name is words of a
// lexicon between single spaces. `entries` holds the names grouped by bucket (the low bits of
// name_hash()); each name is four bytes, little-endian: bits 0-20 the code point, 21-22 the
// index of the first target that has the name, 23-27 the number of words; then each word's
// index in the lexicon, below 128 in one byte, else in two: 0x80 | (index - 128) >> 8, then
// (index - 128) & 0xFF.
struct NameTable {
  std::string_view words;         // the lexicon's words one after the other
  const uint32_t* word_starts;    // word i is words[word_starts[i], word_starts[i + 1])
  std::string_view entries;
  const uint32_t* bucket_starts;  // bucket b is entries[bucket_starts[b], bucket_starts[b + 1])
  uint32_t bucket_count;          // a power of two
  uint32_t longest;               // the length of the longest name
};
extern const NameTable kNames;

// FNV-1a over the bytes of a name in capitals (the generator computes the same).
constexpr uint32_t name_hash(std::string_view name) {
  uint32_t h = 0x811C9DC5u;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x01000193u;
  return h;
}

// The data of NFKC, for every target at once: each entry holds the index of the first target
// whose Unicode database has it (`since`), and holds on every later target unchanged.

// Code points first .. first + count - 1, of one nonzero canonical combining class; sorted and
// disjoint. Every other code point's class is 0.
struct CombiningClassRun {
  uint32_t first;
  uint16_t count;
  uint8_t combining_class;
  uint8_t since;
};
extern const std::span<const CombiningClassRun> kCombiningClasses;

// Code points first .. first + count - 1 whose full compatibility decomposition (in canonical
// order) differs from them, each `length` bytes of UTF-8, one after the other in the text from
// `offset`; sorted and disjoint. The Hangul syllables are not here: they decompose by the
// algorithm of the Unicode standard.
struct DecompositionRun {
  uint32_t first : 21;
  uint32_t since : 2;
  uint32_t length : 9;
  uint16_t offset;
  uint8_t count;
};
struct DecompositionTable {
  std::span<const DecompositionRun> runs;
  std::string_view text;
};
extern const DecompositionTable kDecompositions;

// The primary composites: the character canonical composition writes for the pair first,
// second; sorted by the pair. The Hangul syllables compose by the standard's algorithm instead.
struct Composition {
  uint32_t first;
  uint32_t second;
  uint32_t composite : 21;
  uint32_t since : 2;
};
extern const std::span<const Composition> kCompositions;

}  // namespace tulo::python::unicode_tables
