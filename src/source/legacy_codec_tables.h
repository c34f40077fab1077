// Character tables of the legacy source encodings (legacy_codec_tables_generated.cpp, written by
// tools/codecs/generate.py from committed dumps of the target interpreters' codecs).
// A 0 entry marks a byte or sequence that the codec rejects.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tulo::source::tables {

// A codec that maps each byte to at most one character.
struct SingleByteCodec {
  std::string_view module;  // the module of the `encodings` package the interpreter imports
  // Per target (3.12 first), the characters of bytes 0x80..0xFF; null where the target lacks
  // the codec.
  const uint16_t* high[4];
  // The characters of bytes 0x00..0x7F, the same on every target; null where each byte stands
  // for itself (every codec but cp864, whose 0x25 is U+066A ARABIC PERCENT SIGN).
  const uint16_t* low;
};

// A name that leads to a codec once normalised the registry's way.
struct CodecName {
  std::string_view name;
  uint8_t codec;    // index in kSingleByteCodecs (or kMultiByte.codecs)
  uint8_t targets;  // a bit a target, 3.12 lowest
  // A key of `encodings.aliases` (also reached from a name whose "." read as "_" give it),
  // rather than only the module's own name.
  bool is_alias_key;
};

// The named codecs first, in the order of CodecModule::Iso8859_15, Koi8R, Cp1251, Cp1252.
extern const std::span<const SingleByteCodec> kSingleByteCodecs;
// Sorted by bytes, each name once.
extern const std::span<const CodecName> kSingleByteCodecNames;

// The codecs decoded by logic of their own (UTF-7, UTF-16, the escape codecs, IDNA, ...), by
// module name in the order of CodecId::Utf8Sig and on, and the names that lead to them.
extern const std::span<const std::string_view> kTextCodecModules;
extern const std::span<const CodecName> kTextCodecNames;

}  // namespace tulo::source::tables
