// The source position an instruction carries into CPython's location table.
#pragma once

#include <cstdint>

namespace tulo {

// Line, end line, column and end column (columns in bytes from the line start, the end
// exclusive), each clamped to 0x7fffffff. All four at 0xffffffff means "no location".
struct SourceLocation {
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  uint32_t line = kNone;
  uint32_t end_line = kNone;
  uint32_t column = kNone;
  uint32_t end_column = kNone;

  static constexpr SourceLocation none() { return {}; }

  // A real line is at most 0x7fffffff, so a line word with the top bit set means none.
  constexpr bool has_line() const { return line < 0x80000000u; }
  constexpr bool is_none() const {
    return line == kNone && end_line == kNone && column == kNone && end_column == kNone;
  }

  constexpr bool operator==(const SourceLocation&) const = default;
};

}  // namespace tulo
