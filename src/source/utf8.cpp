/*
 * Writes code points as UTF-8, and validates, patches or re-encodes byte strings that may hold
 * malformed UTF-8. One classifier, sequence_at, decides what is a valid sequence and how long an
 * invalid stretch is. The validator calls it directly and stops at the first failure, while the
 * replacing, lossy and surrogate-escaping functions reach it through for_each_sequence and differ
 * in what they write for each stretch. A change to the classifier therefore moves error offsets
 * and replaced bytes together.
 */
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/str_cat.h"
#include "source/source.h"

namespace tulo::source {

// Picks the shortest form by range, the only one sequence_at accepts: U+20AC takes the three-byte
// branch and gives E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// Length of the valid UTF-8 sequence starting at `p` (1..4), or the negated length of the
// maximal invalid subpart (-1..-3), or 0 when the input ends inside an otherwise valid prefix.
int sequence_at(const unsigned char* p, const unsigned char* end) {
  // Read without a bounds check, so callers must pass p < end.
  unsigned char first = p[0];
  if (first < 0x80) return 1;
  auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  size_t left = static_cast<size_t>(end - p);
  if (first >= 0xC2 && first <= 0xDF) {
    if (left < 2) return 0;
    return continuation(p[1]) ? 2 : -1;
  }
  if (first >= 0xE0 && first <= 0xEF) {
    if (left < 2) return 0;
    unsigned char second = p[1];
    // After E0, a second byte below A0 would spell a character under U+0800, which has a shorter
    // form.
    bool ok = first == 0xE0   ? (second >= 0xA0 && second <= 0xBF)
              : first == 0xED ? (second >= 0x80 && second <= 0x9F)  // no surrogates
                              : continuation(second);
    // Only the lead byte is given up, and the next byte is classified afresh: ED A0 80 comes out
    // as three invalid stretches of one byte each.
    if (!ok) return -1;
    if (left < 3) return 0;
    return continuation(p[2]) ? 3 : -2;
  }
  if (first >= 0xF0 && first <= 0xF4) {
    if (left < 2) return 0;
    unsigned char second = p[1];
    bool ok = first == 0xF0   ? (second >= 0x90 && second <= 0xBF)
              : first == 0xF4 ? (second >= 0x80 && second <= 0x8F)  // at most U+10FFFF
                              : continuation(second);
    if (!ok) return -1;
    if (left < 3) return 0;
    // Tested before asking for a fourth byte, so F0 9F 41 at the input's end is a two-byte error
    // and not an incomplete sequence.
    if (!continuation(p[2])) return -2;
    if (left < 4) return 0;
    return continuation(p[3]) ? 4 : -3;
  }
  return -1;  // continuation byte, overlong lead C0/C1, or F5..FF
}

}  // namespace

std::string Utf8Error::message() const {
  if (error_len) return str_cat("invalid utf-8 sequence of ", int{*error_len}, " bytes from index ", valid_up_to);
  return str_cat("incomplete utf-8 byte sequence from index ", valid_up_to);
}

bool is_ascii(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    // The mask picks the top bit of each of the eight bytes, so byte order does not matter; memcpy
    // allows an unaligned start.
    if (word & 0x8080808080808080ULL) return false;
    p += 8;
    n -= 8;
  }
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  }
  return true;
}

std::optional<Utf8Error> validate_utf8(std::string_view bytes, bool* ascii) {
  auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  auto* end = begin + bytes.size();
  auto* p = begin;
  bool only_ascii = true;
  while (p < end) {
    // Skip ASCII 32 bytes at a time, then a word at a time.
#if defined(__SSE2__)
    while (end - p >= 32) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      // The movemask gathers the top bits of 16 bytes, here of both halves merged. A hit only says
      // that some byte of the 32 is not ASCII; the loops below narrow it down.
      if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
      p += 32;
    }
#endif
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ULL) break;
      p += 8;
    }
    // The skips may have used up the input, and sequence_at needs at least one byte.
    if (p == end) break;
    int length = sequence_at(p, end);
    if (length == 1) {
      ++p;
      continue;
    }
    only_ascii = false;
    if (length > 0) {
      p += length;
      continue;
    }
    if (ascii != nullptr) *ascii = false;
    Utf8Error error;
    error.valid_up_to = static_cast<size_t>(p - begin);
    // A zero length leaves error_len empty: 61 E2 82 fails at index 1 as incomplete, 61 E2 41 at
    // index 1 with length 1.
    if (length < 0) error.error_len = static_cast<uint8_t>(-length);
    return error;
  }
  if (ascii != nullptr) *ascii = only_ascii;
  return std::nullopt;
}

namespace {

// Walks the bytes as UTF-8: `valid(offset, length)` for each valid sequence, `invalid(offset,
// length)` for each maximal invalid subpart (an incomplete tail counts as one).
template <class Valid, class Invalid>
void for_each_sequence(std::string_view bytes, Valid valid, Invalid invalid) {
  auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  auto* end = begin + bytes.size();
  auto* p = begin;
  while (p < end) {
    int length = sequence_at(p, end);
    // Never zero, since an incomplete tail spans all that is left, so the walk always advances.
    size_t span = length > 0 ? static_cast<size_t>(length) : length < 0 ? static_cast<size_t>(-length)
                                                                         : static_cast<size_t>(end - p);
    size_t offset = static_cast<size_t>(p - begin);
    if (length > 0) {
      valid(offset, span);
    } else {
      invalid(offset, span);
    }
    p += span;
  }
}

}  // namespace

std::string replace_invalid_utf8(std::string_view bytes, std::vector<uint32_t>& replaced) {
  // Bytes are overwritten one for one, so offsets in the input and in the result agree.
  std::string out(bytes);
  for_each_sequence(
      bytes, [](size_t, size_t) {},
      [&](size_t offset, size_t length) {
        for (size_t at = offset; at < offset + length; ++at) {
          out[at] = '?';
          replaced.push_back(static_cast<uint32_t>(at));
        }
      });
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // An invalid stretch gives one U+FFFD whatever its length, so offsets in the result can differ
  // from those in the input.
  for_each_sequence(
      bytes, [&](size_t offset, size_t length) { out.append(bytes.substr(offset, length)); },
      [&](size_t, size_t) { out.append("\xEF\xBF\xBD"); });
  return out;
}

bool append_surrogate_escaped(std::string& out, std::string_view bytes) {
  // Nearly every path is ASCII: copied whole.
  if (is_ascii(bytes)) {
    out.append(bytes);
    return false;
  }
  bool escaped = false;
  for_each_sequence(
      bytes, [&](size_t offset, size_t length) { out.append(bytes.substr(offset, length)); },
      [&](size_t offset, size_t length) {
        for (size_t at = offset; at < offset + length; ++at) {
          auto b = static_cast<unsigned char>(bytes[at]);
          out.push_back(static_cast<char>(0xED));
          // Bytes of an invalid stretch are all 0x80 or above, so this gives B2 or B3: byte E9
          // becomes ED B3 A9, which is U+DCE9. validate_utf8 refuses such output.
          out.push_back(static_cast<char>(0xB0 | (b >> 6)));
          out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
        escaped = true;
      });
  return escaped;
}

}  // namespace tulo::source
