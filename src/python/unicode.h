// Unicode services of the tokenizer and the string decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/python_version.h"

namespace tulo::python {

// Whether a non-ASCII code point may start / continue an identifier on `target`
// (XID_Start / XID_Continue of the target's Unicode version).
bool is_identifier_start(uint32_t code_point, PythonVersion target);
bool is_identifier_continue(uint32_t code_point, PythonVersion target);

// NFKC form of a UTF-8 identifier on `target` (its Unicode version's), as CPython stores
// non-ASCII names. Returns false (leaving `out` untouched) when the text is already normalised.
bool nfkc_normalize(std::string_view utf8, PythonVersion target, std::string& out);

// The code point named `name` in a `\N{...}` escape (character names, case-insensitive, and
// their aliases), or nothing.
std::optional<uint32_t> lookup_character_name(std::string_view name, PythonVersion target);

// Decodes one UTF-8 sequence of valid text at `p` (< end); returns the code point and advances.
inline uint32_t decode_utf8(const char*& p, const char* end) {
  auto b = static_cast<unsigned char>(*p++);
  if (b < 0x80) return b;
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  uint32_t cp = b & (0x3F >> extra);
  for (int i = 0; i < extra && p < end; ++i) cp = (cp << 6) | (static_cast<unsigned char>(*p++) & 0x3F);
  return cp;
}

}  // namespace tulo::python
