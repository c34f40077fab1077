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
// of tables::kMultiByte.codecs (the first few of each named here).
enum class CodecModule : uint8_t {
  Ascii = 0,
  Latin1 = 1,
  Iso8859_15 = 2,
  Koi8R = 3,
  Cp1251 = 4,
  Cp1252 = 5,
  EucJp = 128,
  None = 255,
};
inline constexpr uint8_t kFirstSingleByteModule = 2;
inline constexpr uint8_t kFirstMultiByteModule = 128;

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
  Unknown = 255,
};
inline constexpr uint8_t kFirstSingleByteCodec = 4;
inline constexpr uint8_t kFirstMultiByteCodec = 128;

// The index in tables::kSingleByteCodecs of a single-byte codec, or none.
std::optional<size_t> single_byte_index(CodecId id);
// The index in tables::kMultiByte.codecs of a multi-byte codec, or none.
std::optional<size_t> multi_byte_index(CodecId id);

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

  Kind kind() const { return kind_; }
  // The declared encoding name as written (UnsupportedEncoding, Utf8BomConflict, InvalidEncoding).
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
    return *this;
  }
  DecodedSource(const DecodedSource&) = delete;
  DecodedSource& operator=(const DecodedSource&) = delete;

  // Valid UTF-8, every line break "\n", no NUL character.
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

 private:
  DecodedSource(std::string_view borrowed, std::optional<std::string> owned)
      : borrowed_(borrowed), owned_(std::move(owned)) {}

  std::string_view borrowed_;
  std::optional<std::string> owned_;
};

struct DecodeOptions {
  // The 3.12 and 3.13 tokenizers skip the bytes of a comment without decoding them, so a
  // UTF-8 source may hold invalid sequences there.
  bool invalid_utf8_in_comments = false;
  // The codec registry's aliases, and a few characters, differ between releases.
  PythonVersion target = kDefaultPythonVersion;
};

Result<DecodedSource, SourceDecodeError> decode_source(std::string_view bytes, DecodeOptions options = {});

// Coding declarations.
std::optional<std::string_view> find_coding_declaration(std::string_view bytes);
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
// characters of bytes 0x80..0xFF, 0 for a byte the codec rejects.
std::optional<std::string> decode_single_byte(std::string_view bytes, const uint16_t* high);
// A multi-byte codec (tables::kMultiByte.codecs[codec]), given the bytes as the interpreter's
// tokenizer hands them over: every line break "\n", the last line ended.
std::optional<std::string> decode_multibyte(std::string_view bytes, size_t codec);

}  // namespace tulo::source
