// The UnicodeEncodeError that CPython (3.13+) raises while cleaning a docstring that holds a
// lone surrogate.
#include <optional>
#include <string>

#include "common/str_cat.h"
#include "compiler/syntax/code_checks.h"
#include "python/unicode.h"

namespace tulo::compiler::syntax {

using namespace python;

namespace {

bool is_surrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

std::string hex4(uint32_t cp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(4, '0');
  for (int i = 3; i >= 0; --i, cp >>= 4) out[i] = kDigits[cp & 15];
  return out;
}

}  // namespace

std::optional<std::string> docstring_encode_error(const StringLiteral& docstring) {
  if (!docstring.has_surrogates) return std::nullopt;
  // The cleaning first expands tabs (to columns of 8, counted from each line break), then
  // encodes: positions are those of the expanded text.
  std::string_view text = docstring.exact_value;
  const char* p = text.data();
  const char* end = p + text.size();
  uint64_t position = 0;
  uint64_t column = 0;
  std::optional<uint64_t> first;
  uint32_t first_cp = 0;
  uint64_t last = 0;
  while (p < end) {
    uint32_t cp = decode_utf8(p, end);
    if (first) {
      if (!is_surrogate(cp)) break;
      last = position;
      ++position;
      continue;
    }
    if (cp == '\t') {
      uint64_t spaces = 8 - column % 8;
      position += spaces;
      column += spaces;
      continue;
    }
    if (is_surrogate(cp)) {
      first = position;
      first_cp = cp;
      last = position;
    }
    column = cp == '\n' || cp == '\r' ? 0 : column + 1;
    ++position;
  }
  if (!first) return std::nullopt;
  std::string what = *first == last
                         ? str_cat("character '\\u", hex4(first_cp), "' in position ", *first)
                         : str_cat("characters in position ", *first, "-", last);
  return str_cat("'utf-8' codec can't encode ", what, ": surrogates not allowed");
}

}  // namespace tulo::compiler::syntax
