/*
 * Turns single-byte source text into UTF-8, either straight as Latin-1 or through a codec's
 * tables; a byte without a character makes the table decoder drop the whole result.
 */
#include "source/legacy_codec_tables.h"
#include "source/source.h"

namespace tulo::source {

std::string decode_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::optional<std::string> decode_single_byte(std::string_view bytes, const uint16_t* high, const uint16_t* low) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      if (low == nullptr) {
        out.push_back(c);
      } else {
        append_utf8(out, low[b]);
      }
      continue;
    }
    // The table starts at byte 0x80, so byte 0xA4 reads entry 0x24.
    uint16_t cp = high[b - 0x80];
    if (cp == 0) return std::nullopt;
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace tulo::source
