#include "source/source.h"

namespace tulo::source {

namespace {

bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

uint32_t combine_surrogates(uint32_t high, uint32_t low) { return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00); }

// The value of a base64 character of UTF-7, or -1.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// RFC 2152 as the interpreter reads it: every ASCII byte but "+" stands for itself; "+-" is a
// "+"; "+" before a base64 character starts a shift, in which base64 characters give UTF-16
// code units, and which the next other character or the input's end ends (a "-" ending it is
// dropped). The bits left over at its end must be fewer than six and zero. A lone surrogate is
// refused.
std::optional<std::string> decode_utf7(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) return std::nullopt;  // "unexpected special character"
    if (c != '+') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    ++i;
    if (i < n && bytes[i] == '-') {
      out.push_back('+');
      ++i;
      continue;
    }
    if (i < n && base64_value(static_cast<unsigned char>(bytes[i])) < 0) return std::nullopt;  // "ill-formed sequence"
    uint32_t buffer = 0;
    int bits = 0;
    uint32_t high = 0;  // a high surrogate waiting for its low one
    for (; i < n; ++i) {
      int value = base64_value(static_cast<unsigned char>(bytes[i]));
      if (value < 0) break;
      buffer = (buffer << 6) | static_cast<uint32_t>(value);
      bits += 6;
      if (bits < 16) continue;
      bits -= 16;
      const uint32_t unit = (buffer >> bits) & 0xFFFF;
      buffer &= (1u << bits) - 1;
      if (high != 0) {
        if (!is_low_surrogate(unit)) return std::nullopt;
        append_utf8(out, combine_surrogates(high, unit));
        high = 0;
      } else if (is_high_surrogate(unit)) {
        high = unit;
      } else if (is_low_surrogate(unit)) {
        return std::nullopt;
      } else {
        append_utf8(out, unit);
      }
    }
    // The shift ends here, or with the input.
    if (high != 0 || bits >= 6 || buffer != 0) return std::nullopt;
    if (i < n && bytes[i] == '-') ++i;
  }
  return out;
}

std::optional<std::string> decode_utf16(std::string_view bytes, Utf16Order order) {
  size_t i = 0;
  bool big = order == Utf16Order::Big;
  if (order == Utf16Order::FromMark && bytes.size() >= 2) {
    auto b0 = static_cast<unsigned char>(bytes[0]);
    auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0xFF && b1 == 0xFE) {
      i = 2;
    } else if (b0 == 0xFE && b1 == 0xFF) {
      i = 2;
      big = true;
    }
  }
  if ((bytes.size() - i) % 2 != 0) return std::nullopt;  // "truncated data"
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  auto unit_at = [&](size_t at) {
    auto b0 = static_cast<unsigned char>(bytes[at]);
    auto b1 = static_cast<unsigned char>(bytes[at + 1]);
    return big ? static_cast<uint32_t>(b0 << 8 | b1) : static_cast<uint32_t>(b1 << 8 | b0);
  };
  while (i < bytes.size()) {
    uint32_t unit = unit_at(i);
    i += 2;
    if (is_low_surrogate(unit)) return std::nullopt;
    if (is_high_surrogate(unit)) {
      if (i == bytes.size()) return std::nullopt;
      uint32_t low = unit_at(i);
      if (!is_low_surrogate(low)) return std::nullopt;
      i += 2;
      unit = combine_surrogates(unit, low);
    }
    append_utf8(out, unit);
  }
  return out;
}

}  // namespace tulo::source
