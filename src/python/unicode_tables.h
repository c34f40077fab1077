// Identifier character classes per target (each target's Unicode database differs) and
// character-name aliases, generated
// from the target CPython by tools/python_unicode/gen_unicode_tables.sh.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tulo::python::unicode_tables {

struct CodePointRange {
  uint32_t first;
  uint32_t last;
};
struct RangeTable {
  const CodePointRange* ranges;
  size_t count;
};
// Indexed by the target index (3.12 .. 3.15); non-ASCII code points only.
extern const RangeTable kIdentifierStart[4];     // XID_Start
extern const RangeTable kIdentifierContinue[4];  // XID_Continue

// Character-name aliases accepted by `\N{...}` (corrections, control names, abbreviations...).
struct NameAlias {
  const char* name;
  uint32_t code_point;
};
extern const NameAlias kNameAliases[];  // sorted by name
extern const size_t kNameAliasCount;

}  // namespace tulo::python::unicode_tables
