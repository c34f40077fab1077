// Byte ranges into a decoded source text: start inclusive, end exclusive.
#pragma once

#include <cstdint>

namespace tulo::python {

struct TextRange {
  uint32_t start = 0;
  uint32_t end = 0;

  constexpr uint32_t length() const { return end - start; }
  constexpr bool contains(const TextRange& other) const {
    return start <= other.start && other.end <= end;
  }
  constexpr bool operator==(const TextRange&) const = default;
};

}  // namespace tulo::python
