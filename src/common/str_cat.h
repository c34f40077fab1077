// Building message texts without a formatting library: str_cat("a", 1, 'b').
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace tulo {

namespace detail {

inline void append_piece(std::string& out, std::string_view text) { out.append(text); }
// Without this overload a literal would pick the bool one, since pointer to bool is a built-in
// conversion, and come out as "true".
inline void append_piece(std::string& out, const char* text) { out.append(text); }
inline void append_piece(std::string& out, const std::string& text) { out.append(text); }
inline void append_piece(std::string& out, char c) { out.push_back(c); }

// Byte-sized integers other than char print as numbers: a uint8_t of 65 gives "65", not "A".
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void append_piece(std::string& out, T value) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars has room and
  // its error code goes unchecked.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

inline void append_piece(std::string& out, bool value) { out.append(value ? "true" : "false"); }

}  // namespace detail

template <typename... Pieces>
std::string str_cat(const Pieces&... pieces) {
  std::string out;
  (detail::append_piece(out, pieces), ...);
  return out;
}

}  // namespace tulo
