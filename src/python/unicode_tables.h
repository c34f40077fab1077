// The Unicode data of each target's interpreter that the parser and repr() need: identifier
// character classes, the characters repr() shows as they are, and the character-name aliases
// of `\N{...}`. The data is generated (unicode_tables_generated.cpp, by
// tools/python_unicode/generate.py from committed dumps of the target interpreters).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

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

// Character-name aliases accepted by `\N{...}` (corrections, control names, abbreviations...).
struct NameAlias {
  const char* name;
  uint32_t code_point;
};
extern const NameAlias kNameAliases[];  // sorted by name
extern const size_t kNameAliasCount;

}  // namespace tulo::python::unicode_tables
