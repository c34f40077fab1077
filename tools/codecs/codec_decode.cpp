// Reads lines "MODULE HEX" (a source codec by its module name, the bytes in hex) and writes for
// each the decoded text as UTF-8 in hex, "!" when the codec refuses the bytes, or "?" for an
// IDNA text with a label of the ACE prefix, which tulo does not decode. The codecs are the
// multi-byte ones, the single-byte ones and those decoded by logic of their own, each given the
// bytes as they are (not as the tokenizer hands them over).
//   codec_decode [VERSION]   the target whose tables and character names apply (default 3.15)
#include <iostream>
#include <string>

#include "common/python_version.h"
#include "python/unicode.h"
#include "source/legacy_codec_tables.h"
#include "source/multibyte_codec_tables.h"
#include "source/source.h"

namespace {

using tulo::PythonVersion;
namespace source = tulo::source;
namespace tables = tulo::source::tables;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An IDNA text is ASCII: this stands for one with a label that tulo does not decode.
constexpr std::string_view kUndecodedLabel = "\xFF";

// The decoded text, nullopt when refused, or kUndecodedLabel; false in `known` when no codec has
// that module name.
std::optional<std::string> decode(std::string_view module, const std::string& bytes, PythonVersion target,
                                  bool& known) {
  known = true;
  for (size_t i = 0; i < tables::kMultiByte.codecs.size(); ++i) {
    if (tables::kMultiByte.codecs[i].module == module) return source::decode_multibyte(bytes, i);
  }
  for (const tables::SingleByteCodec& codec : tables::kSingleByteCodecs) {
    if (codec.module == module && codec.high[index_of(target)] != nullptr) {
      return source::decode_single_byte(bytes, codec.high[index_of(target)], codec.low);
    }
  }
  if (module == "charmap") return source::decode_latin1(bytes);
  if (module == "utf_7") return source::decode_utf7(bytes);
  if (module == "utf_16") return source::decode_utf16(bytes, source::Utf16Order::FromMark);
  if (module == "utf_16_le") return source::decode_utf16(bytes, source::Utf16Order::Little);
  if (module == "utf_16_be") return source::decode_utf16(bytes, source::Utf16Order::Big);
  if (module == "raw_unicode_escape") return source::decode_raw_unicode_escape(bytes);
  if (module == "unicode_escape") {
    bool used_names = false;
    return source::decode_unicode_escape(bytes, &tulo::python::lookup_character_name, target, used_names);
  }
  if (module == "idna") {
    source::IdnaCheck check = source::check_idna(bytes, target);
    if (!check.valid) return std::nullopt;
    if (!check.ace_label.empty()) return std::string(kUndecodedLabel);
    return bytes;
  }
  known = false;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  PythonVersion target = PythonVersion::Py315;
  if (argc > 1) {
    std::optional<PythonVersion> parsed = tulo::parse_python_version(argv[1]);
    if (!parsed) {
      std::cerr << "codec_decode: unknown version " << argv[1] << "\n";
      return 2;
    }
    target = *parsed;
  }
  std::ios::sync_with_stdio(false);
  std::string line;
  std::string bytes;
  std::string out;
  static const char kDigits[] = "0123456789abcdef";
  while (std::getline(std::cin, line)) {
    size_t space = line.find(' ');
    std::string_view module(line.data(), space == std::string::npos ? line.size() : space);
    bytes.clear();
    for (size_t i = space + 1; space != std::string::npos && i + 1 < line.size(); i += 2) {
      bytes.push_back(static_cast<char>(hex_digit(line[i]) * 16 + hex_digit(line[i + 1])));
    }
    bool known = false;
    auto text = decode(module, bytes, target, known);
    if (!known) {
      std::cerr << "codec_decode: no source codec " << module << "\n";
      return 2;
    }
    out.clear();
    if (!text) {
      out.push_back('!');
    } else if (*text == kUndecodedLabel) {
      out.push_back('?');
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
