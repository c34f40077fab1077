// Source decoding: turns the bytes of a Python source file into the UTF-8 text the compiler
// reads, the way the target interpreter's tokenizer does (byte-order mark, coding declaration
// in the first two lines, codec lookup by alias, strict decoding, universal newlines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/python_version.h"
#include "common/result.h"

namespace tulo::source {

// The codec module that the interpreter imports for a declaration (its names become interned).
// From kFirstSingleByteModule on, the single-byte codecs in the order of
// tables::kSingleByteCodecs; from kFirstMultiByteModule on, the multi-byte codecs in the order
// of tables::kMultiByte.codecs (the first few of each named here); from kFirstTextModule on,
// the codecs decoded by logic of their own, in the order of tables::kTextCodecModules.
enum class CodecModule : uint8_t {
  Ascii = 0,
  Latin1 = 1,
  Iso8859_15 = 2,
  Koi8R = 3,
  Cp1251 = 4,
  Cp1252 = 5,
  EucJp = 128,
  Utf8Sig = 192,
  Utf7 = 193,
  Utf16 = 194,
  Utf16Le = 195,
  Utf16Be = 196,
  UnicodeEscape = 197,
  RawUnicodeEscape = 198,
  Idna = 199,
  Charmap = 200,
  None = 255,
};
inline constexpr uint8_t kFirstSingleByteModule = 2;
inline constexpr uint8_t kFirstMultiByteModule = 128;
inline constexpr uint8_t kFirstTextModule = 192;

// "ascii", "latin_1", ... ; "" for None.
std::string_view codec_module_name(CodecModule module);

// Which decoder a declared name selects. From kFirstSingleByteCodec on, the single-byte codecs
// in the order of tables::kSingleByteCodecs; from kFirstMultiByteCodec on, the multi-byte
// codecs in the order of tables::kMultiByte.codecs (the first few of each named here).
enum class CodecId : uint8_t {
  Utf8 = 0,       // by the tokenizer's own spelling ("utf-8", "utf-8-...")
  Utf8Alias = 1,  // through the codec registry's aliases
  Ascii = 2,
  Latin1 = 3,
  Iso8859_15 = 4,
  Koi8R = 5,
  Windows1251 = 6,
  Windows1252 = 7,
  EucJp = 128,
  // From here on in the order of tables::kTextCodecModules.
  Utf8Sig = 192,
  Utf7 = 193,
  Utf16 = 194,
  Utf16Le = 195,
  Utf16Be = 196,
  UnicodeEscape = 197,
  RawUnicodeEscape = 198,
  Idna = 199,
  Charmap = 200,
  Unknown = 255,
};
inline constexpr uint8_t kFirstSingleByteCodec = 4;
inline constexpr uint8_t kFirstMultiByteCodec = 128;
inline constexpr uint8_t kFirstTextCodec = 192;

// The index in tables::kSingleByteCodecs of a single-byte codec, or none.
std::optional<size_t> single_byte_index(CodecId id);
// The index in tables::kMultiByte.codecs of a multi-byte codec, or none.
std::optional<size_t> multi_byte_index(CodecId id);
// The index in tables::kTextCodecModules of a codec decoded by logic of its own, or none.
std::optional<size_t> text_codec_index(CodecId id);

// Where strict UTF-8 validation stopped.
struct Utf8Error {
  size_t valid_up_to = 0;
  // Length of the first invalid sequence; absent when the input ends inside a sequence.
  std::optional<uint8_t> error_len;

  // "invalid utf-8 sequence of {} bytes from index {}" / "incomplete utf-8 byte sequence from index {}"
  std::string message() const;
  bool operator==(const Utf8Error&) const = default;
};

class SourceDecodeError {
 public:
  enum class Kind : uint8_t {
    MultipleUtf8Boms,
    UnsupportedEncoding,
    Utf8BomConflict,
    InvalidEncoding,
    InvalidUtf8,
    NullByte,
    UnsupportedIdnaLabel,
  };

  static SourceDecodeError multiple_utf8_boms() { return SourceDecodeError(Kind::MultipleUtf8Boms); }
  static SourceDecodeError unsupported_encoding(std::string_view name) {
    return SourceDecodeError(Kind::UnsupportedEncoding, name);
  }
  static SourceDecodeError utf8_bom_conflict(std::string_view name) {
    return SourceDecodeError(Kind::Utf8BomConflict, name);
  }
  static SourceDecodeError invalid_encoding(std::string_view name) {
    return SourceDecodeError(Kind::InvalidEncoding, name);
  }
  static SourceDecodeError invalid_utf8(Utf8Error error) {
    SourceDecodeError e(Kind::InvalidUtf8);
    e.utf8_ = error;
    return e;
  }
  static SourceDecodeError null_byte() { return SourceDecodeError(Kind::NullByte); }
  // An IDNA source with a label of the ACE prefix ("xn--"), which the codec decodes through
  // Punycode and nameprep; tulo does not (the label's start is kept for the message).
  static SourceDecodeError unsupported_idna_label(std::string_view label) {
    return SourceDecodeError(Kind::UnsupportedIdnaLabel, label);
  }

  Kind kind() const { return kind_; }
  // The declared encoding name as written (UnsupportedEncoding, Utf8BomConflict, InvalidEncoding);
  // the start of the label (UnsupportedIdnaLabel).
  const std::string& encoding() const { return encoding_; }
  const Utf8Error& utf8_error() const { return utf8_; }

  std::string message() const;
  bool operator==(const SourceDecodeError&) const = default;

 private:
  explicit SourceDecodeError(Kind kind, std::string_view encoding = {}) : kind_(kind), encoding_(encoding) {}

  Kind kind_;
  std::string encoding_;
  Utf8Error utf8_;
};

// A decoded source. The text borrows the input bytes when they needed no change (UTF-8
// without "\r"), so the input must outlive it; otherwise the text is owned.
class DecodedSource {
 public:
  static DecodedSource borrowed(std::string_view text) { return DecodedSource(text, std::nullopt); }
  static DecodedSource owned(std::string text) { return DecodedSource({}, std::move(text)); }

  DecodedSource(DecodedSource&& other) noexcept { *this = std::move(other); }
  DecodedSource& operator=(DecodedSource&& other) noexcept {
    borrowed_ = other.borrowed_;
    owned_ = std::move(other.owned_);
    codec_module = other.codec_module;
    codec_name = std::move(other.codec_name);
    replaced_bytes = std::move(other.replaced_bytes);
    replaced_error = other.replaced_error;
    last_line_unterminated = other.last_line_unterminated;
    ascii = other.ascii;
    loads_character_names = other.loads_character_names;
    warns = other.warns;
    raw_carriage_returns = other.raw_carriage_returns;
    return *this;
  }
  DecodedSource(const DecodedSource&) = delete;
  DecodedSource& operator=(const DecodedSource&) = delete;

  // Valid UTF-8, every line break "\n", no NUL character; any "\r" is a character of the text
  // (see raw_carriage_returns).
  std::string_view text() const { return owned_ ? std::string_view(*owned_) : borrowed_; }
  bool is_borrowed() const { return !owned_.has_value(); }

  CodecModule codec_module = CodecModule::None;
  // The declared name in alias-normalised form, when the declaration goes through the registry.
  std::optional<std::string> codec_name;

  // When invalid UTF-8 is allowed in comments: the offsets in text() of the bytes that were
  // not valid UTF-8 and now read "?", and where validation first failed. The caller must check
  // that every one lies inside a comment, and otherwise report `replaced_error`.
  std::vector<uint32_t> replaced_bytes;
  std::optional<Utf8Error> replaced_error;

  // The interpreter's tokenizer ends the last line with a line break before decoding; a few
  // codecs take it away again (HZ joins a line ending in "~" to the next; a character 0 that a
  // codec decodes ends the text), and then the text's last line has none (3.12 reads such a
  // line otherwise, see python::Lexer).
  bool last_line_unterminated = false;
  // Known for UTF-8 input: every byte of the text is ASCII (the validation saw no other).
  std::optional<bool> ascii;
  // The codec decoded a `\N{...}` escape (unicode_escape): the interpreter loaded its
  // character-name module for it, whose names are then interned too.
  bool loads_character_names = false;
  // The codec warned while it decoded the text (unicode_escape, of an invalid escape): from
  // 3.13 on the interpreter imports its warnings machinery for the first warning.
  bool warns = false;
  // The text holds carriage returns that the codec decoded and that the target reads as
  // characters, not line breaks (3.12; python::Lexer says how).
  bool raw_carriage_returns = false;

 private:
  DecodedSource(std::string_view borrowed, std::optional<std::string> owned)
      : borrowed_(borrowed), owned_(std::move(owned)) {}

  std::string_view borrowed_;
  std::optional<std::string> owned_;
};

// The character a `\N{...}` escape names on the target (its character names and aliases, in
// any case), or none. The names belong to the python layer, above this one.
using CharacterNameLookup = std::optional<uint32_t> (*)(std::string_view name, PythonVersion target);

struct DecodeOptions {
  // The 3.12 and 3.13 tokenizers skip the bytes of a comment without decoding them, so a
  // UTF-8 source may hold invalid sequences there.
  bool invalid_utf8_in_comments = false;
  // The codec registry's aliases, and a few characters, differ between releases.
  PythonVersion target = kDefaultPythonVersion;
  // For the unicode_escape codec's `\N{...}`; without it such an escape is refused.
  CharacterNameLookup character_named = nullptr;
};

Result<DecodedSource, SourceDecodeError> decode_source(std::string_view bytes, DecodeOptions options = {});

// Coding declarations: in the first two lines, each ended by "\n", "\r\n" or a lone "\r"
// (`carriage_returns`: whether the bytes may hold a "\r" at all).
std::optional<std::string_view> find_coding_declaration(std::string_view bytes, bool carriage_returns = true);
std::optional<std::string_view> find_coding_declaration_line(std::string_view line);

// Name normalisations and lookup.
std::string normalize_encoding_name(std::string_view name);  // tokenizer style
std::string normalize_codec_alias(std::string_view name);    // codec registry style
bool is_latin1_normal_name(std::string_view name);
CodecId lookup_codec(std::string_view name, PythonVersion target);

// Appends a code point (below 0x110000) as UTF-8; a lone surrogate gets its own 3-byte form.
void append_utf8(std::string& out, uint32_t cp);

// Small helpers shared with other stages.
bool is_ascii(std::string_view bytes);
// An ASCII capital letter lowered; every other byte as it is.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The value of a hexadecimal digit, or -1.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
std::string decode_latin1(std::string_view bytes);
// Every "\r\n" and lone "\r" becomes "\n".
std::string normalize_newlines(std::string_view text);
// Strict UTF-8 validation; nullopt when valid. `ascii`, when given, tells whether every byte
// is ASCII (false when the text is not valid).
std::optional<Utf8Error> validate_utf8(std::string_view bytes, bool* ascii = nullptr);
// A copy of the bytes with every byte of every invalid UTF-8 sequence replaced by "?"; their
// offsets are appended to `replaced`.
std::string replace_invalid_utf8(std::string_view bytes, std::vector<uint32_t>& replaced);
// Lossy view of arbitrary bytes: each maximal invalid UTF-8 subpart becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Appends the bytes as the interpreter decodes a file-system name (UTF-8 with the
// "surrogateescape" handler): valid sequences are kept, every byte b of an invalid sequence
// becomes the lone surrogate U+DC00 + b, written as its own three bytes ED B0|(b>>6) 80|(b&0x3F)
// (generalized UTF-8). Returns whether any byte was escaped.
bool append_surrogate_escaped(std::string& out, std::string_view bytes);

// Strict decoders of the legacy encodings; nullopt on malformed input. `high` holds the
// characters of bytes 0x80..0xFF, 0 for a byte the codec rejects; `low` those of bytes
// 0x00..0x7F, or null where each stands for itself.
std::optional<std::string> decode_single_byte(std::string_view bytes, const uint16_t* high,
                                              const uint16_t* low = nullptr);
// A multi-byte codec (tables::kMultiByte.codecs[codec]), given the bytes as the interpreter's
// tokenizer hands them over: every line break "\n", the last line ended.
std::optional<std::string> decode_multibyte(std::string_view bytes, size_t codec);

// The codecs decoded by logic of their own, strict, given the bytes as the tokenizer hands them
// over. Each refuses (nullopt) what the codec refuses, and also a lone surrogate that it
// decodes: the tokenizer cannot write one back as UTF-8.
std::optional<std::string> decode_utf7(std::string_view bytes);
// UTF-16 in one byte order, or in the order its byte-order mark names (and without one in the
// interpreter's own, little-endian, order), the mark dropped.
enum class Utf16Order : uint8_t { Little, Big, FromMark };
std::optional<std::string> decode_utf16(std::string_view bytes, Utf16Order order);
// The escapes of a string literal: `\x..`, `\u....`, `\U........`, octal, `\N{...}` (through
// `names`; `used_names` tells whether one was met), the one-letter escapes and a backslash
// before a line break; another backslash stands for itself. Other bytes are Latin-1. `warned`
// (when given) tells whether the codec warned: of a backslash that starts no escape, or of an
// octal escape past 0o377.
std::optional<std::string> decode_unicode_escape(std::string_view bytes, CharacterNameLookup names,
                                                 PythonVersion target, bool& used_names, bool* warned = nullptr);
// Only `\u....` and `\U........` after an odd number of backslashes; other bytes are Latin-1.
std::optional<std::string> decode_raw_unicode_escape(std::string_view bytes);

// What the IDNA codec makes of a whole source: an ASCII text stands for itself, label by label
// ("."-separated), but the codec decodes a label of the ACE prefix ("xn--"; from 3.13 in any
// case) through Punycode and checks it with nameprep, which tulo does not do; where the prefix
// occurs anywhere, every label is checked, and one longer than 1024 bytes is refused.
struct IdnaCheck {
  bool valid = true;
  std::string_view ace_label;  // a label of the ACE prefix (when every other check passes)
};
IdnaCheck check_idna(std::string_view bytes, PythonVersion target);

}  // namespace tulo::source
