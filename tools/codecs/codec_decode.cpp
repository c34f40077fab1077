// Reads lines "MODULE HEX" (a multi-byte codec by its module name, the bytes in hex) and
// writes for each the decoded text as UTF-8 in hex, or "!" when the codec refuses the bytes.
#include <iostream>
#include <string>

#include "source/multibyte_codec_tables.h"
#include "source/source.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int main() {
  using tulo::source::tables::kMultiByte;
  std::ios::sync_with_stdio(false);
  std::string line;
  std::string bytes;
  std::string out;
  static const char kDigits[] = "0123456789abcdef";
  while (std::getline(std::cin, line)) {
    size_t space = line.find(' ');
    std::string_view module(line.data(), space == std::string::npos ? line.size() : space);
    size_t codec = 0;
    while (codec < kMultiByte.codecs.size() && kMultiByte.codecs[codec].module != module) ++codec;
    if (codec == kMultiByte.codecs.size()) {
      std::cerr << "codec_decode: no multi-byte codec " << module << "\n";
      return 2;
    }
    bytes.clear();
    for (size_t i = space + 1; space != std::string::npos && i + 1 < line.size(); i += 2) {
      bytes.push_back(static_cast<char>(hex_digit(line[i]) * 16 + hex_digit(line[i + 1])));
    }
    auto text = tulo::source::decode_multibyte(bytes, codec);
    out.clear();
    if (!text) {
      out.push_back('!');
    } else {
      for (unsigned char c : *text) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
      }
    }
    out.push_back('\n');
    std::cout << out;
  }
  return 0;
}
