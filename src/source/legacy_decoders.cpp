#include "source/legacy_codec_tables.h"
#include "source/source.h"

namespace tulo::source {

namespace {

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool in_a1_fe(unsigned char b) { return b >= 0xA1 && b <= 0xFE; }

}  // namespace

std::string decode_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::optional<std::string> decode_single_byte(std::string_view bytes, const uint16_t* high) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
      continue;
    }
    uint16_t cp = high[b - 0x80];
    if (cp == 0) return std::nullopt;
    append_utf8(out, cp);
  }
  return out;
}

// The tables already hold the interpreter's characters and leave its unassigned rows empty,
// so one pass both checks the structure and decodes.
std::optional<std::string> decode_euc_jp(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    unsigned char lead = p[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      i += 1;
    } else if (lead == 0x8E) {
      if (i + 1 >= n || p[i + 1] < 0xA1 || p[i + 1] > 0xDF) return std::nullopt;
      append_utf8(out, 0xFF61u + (p[i + 1] - 0xA1u));
      i += 2;
    } else if (lead == 0x8F) {
      if (i + 2 >= n || !in_a1_fe(p[i + 1]) || !in_a1_fe(p[i + 2])) return std::nullopt;
      uint16_t cp = tables::kEucJpJis0212[(p[i + 1] - 0xA1) * 94 + (p[i + 2] - 0xA1)];
      if (cp == 0) return std::nullopt;
      append_utf8(out, cp);
      i += 3;
    } else if (in_a1_fe(lead)) {
      if (i + 1 >= n || !in_a1_fe(p[i + 1])) return std::nullopt;
      uint16_t cp = tables::kEucJpJis0208[(lead - 0xA1) * 94 + (p[i + 1] - 0xA1)];
      if (cp == 0) return std::nullopt;
      append_utf8(out, cp);
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace tulo::source
