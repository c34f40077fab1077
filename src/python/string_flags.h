// The prefix and quoting of a string-like token or literal part.
#pragma once

#include <cstdint>

namespace tulo::python {

// The prefix and quoting of one string, bytes, f-string or t-string part (and token).
class StringFlags {
 public:
  static constexpr uint8_t kRaw = 1;           // r or R in the prefix
  static constexpr uint8_t kUnicode = 2;       // u or U prefix
  static constexpr uint8_t kDoubleQuote = 4;   // quoted with "
  static constexpr uint8_t kTriple = 8;        // triple-quoted
  static constexpr uint8_t kUnterminated = 16; // (tokens only) the closing quote is missing
  static constexpr uint8_t kBytes = 128;       // b or B in the prefix
  // Bits 5..6: prefix length in bytes (0..2).

  constexpr StringFlags() = default;
  static constexpr StringFlags make(uint8_t bits, uint32_t prefix_length) {
    StringFlags f;
    f.bits_ = static_cast<uint8_t>(bits | (prefix_length << 5));
    return f;
  }

  constexpr bool is_raw() const { return bits_ & kRaw; }
  constexpr bool has_u_prefix() const { return bits_ & kUnicode; }
  constexpr bool is_double_quoted() const { return bits_ & kDoubleQuote; }
  constexpr bool is_triple_quoted() const { return bits_ & kTriple; }
  constexpr bool is_unterminated() const { return bits_ & kUnterminated; }
  constexpr bool is_bytes() const { return bits_ & kBytes; }
  constexpr uint32_t prefix_length() const { return (bits_ >> 5) & 3; }
  constexpr uint32_t quote_length() const { return is_triple_quoted() ? 3 : 1; }
  // Bytes from the start of the part to its body (prefix and opening quotes).
  constexpr uint32_t opener_length() const { return prefix_length() + quote_length(); }
  constexpr char quote_char() const { return is_double_quoted() ? '"' : '\''; }
  constexpr uint8_t bits() const { return bits_; }
  constexpr bool operator==(const StringFlags&) const = default;

 private:
  uint8_t bits_ = 0;
};

}  // namespace tulo::python
