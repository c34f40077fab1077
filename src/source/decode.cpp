#include <cstring>

#include "common/invariant.h"
#include "common/str_cat.h"
#include "source/legacy_codec_tables.h"
#include "source/source.h"
#include "target/changes.h"

namespace tulo::source {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool starts_with_bom(std::string_view bytes) { return bytes.substr(0, 3) == kUtf8Bom; }

// What decoding asks of every byte of the file, found in one pass: a null byte (refused), a
// carriage return (line breaks to rewrite), a byte with its high bit set (UTF-8 left to
// validate). The file is read once here instead of once per question.
struct ByteFacts {
  bool null_byte = false;
  bool carriage_return = false;
  bool ascii = true;
};

// Over the whole 64-byte blocks at the start of `data`: whether any byte has its high bit set
// (bit 0 of the result) and whether any is a null byte or a carriage return (bit 1). Written
// with vector types, which the wide-register build runs 32 bytes to an instruction.
[[gnu::target_clones("avx2", "default")]] unsigned scan_blocks(const char* data, size_t blocks) {
  using Bytes = unsigned char __attribute__((vector_size(32)));
  Bytes high = {};
  Bytes low = ~Bytes{};
  // min(x, x ^ '\r') is zero exactly when x is a null byte or a carriage return: the running
  // minimum of it tells whether either occurs.
  for (size_t k = 0; k < blocks; ++k, data += 64) {
    Bytes a, b;
    std::memcpy(&a, data, sizeof a);
    std::memcpy(&b, data + 32, sizeof b);
    high |= a | b;
    Bytes a_cr = a ^ '\r';
    Bytes b_cr = b ^ '\r';
    a = a_cr < a ? a_cr : a;
    b = b_cr < b ? b_cr : b;
    a = b < a ? b : a;
    low = a < low ? a : low;
  }
  unsigned any_high = 0;
  unsigned any_zero = 0;
  for (int k = 0; k < 32; ++k) {
    any_high |= high[k];
    any_zero |= low[k] == 0;
  }
  return (any_high >> 7) | (any_zero << 1);
}

ByteFacts scan_bytes(std::string_view bytes) {
  ByteFacts facts;
  const char* data = bytes.data();
  const size_t n = bytes.size();
  const unsigned blocks = scan_blocks(data, n / 64);
  facts.ascii = (blocks & 1) == 0;
  bool null_or_return = (blocks & 2) != 0;
  for (size_t i = n & ~size_t{63}; i < n; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    null_or_return |= c == 0 || c == '\r';
    facts.ascii &= c < 0x80;
  }
  if (null_or_return) {  // rare: which of the two
    facts.null_byte = std::memchr(data, '\0', n) != nullptr;
    facts.carriage_return = std::memchr(data, '\r', n) != nullptr;
  }
  return facts;
}

// Moves offsets of the raw bytes to the text after newline normalisation, where each "\r\n"
// became one byte. Both the offsets and the scan go forward, so this is one pass.
void shift_past_crlf(std::string_view bytes, std::vector<uint32_t>& offsets) {
  uint32_t removed = 0;
  size_t scanned = 0;
  for (uint32_t& offset : offsets) {
    for (; scanned < offset; ++scanned) {
      if (bytes[scanned] == '\r' && scanned + 1 < bytes.size() && bytes[scanned + 1] == '\n') ++removed;
    }
    offset -= removed;
  }
}

// Invalid UTF-8 allowed in comments: the text with the offending bytes replaced, for the caller
// to check against the comments.
DecodedSource from_repaired_utf8(std::string_view bytes, Utf8Error error) {
  std::vector<uint32_t> replaced;
  std::string repaired = replace_invalid_utf8(bytes, replaced);
  if (repaired.find('\r') != std::string::npos) {
    shift_past_crlf(repaired, replaced);
    repaired = normalize_newlines(repaired);
  }
  DecodedSource source = DecodedSource::owned(std::move(repaired));
  source.replaced_bytes = std::move(replaced);
  source.replaced_error = error;
  return source;
}

// UTF-8 input: borrowed when no line break needs rewriting. `facts` are those of `bytes` or of
// text around them (a byte order mark before them has its high bits set and no carriage return).
Result<DecodedSource, SourceDecodeError> from_utf8(std::string_view bytes, DecodeOptions options,
                                                   const ByteFacts& facts) {
  bool ascii = true;
  if (!facts.ascii) {
    if (auto error = validate_utf8(bytes, &ascii)) {
      if (options.invalid_utf8_in_comments) return from_repaired_utf8(bytes, *error);
      return Err(SourceDecodeError::invalid_utf8(*error));
    }
  }
  DecodedSource source =
      facts.carriage_return ? DecodedSource::owned(normalize_newlines(bytes)) : DecodedSource::borrowed(bytes);
  source.ascii = ascii;
  return source;
}

// The bytes as the interpreter's tokenizer hands them to a codec: every "\r\n" and lone "\r"
// already "\n", and a "\n" after the last line when it has none. A stateful codec sees the line
// breaks that way (a line break ends ISO-2022's SO; HZ joins the lines of "~" and a line break).
std::string tokenizer_lines(std::string_view bytes) {
  std::string lines = std::memchr(bytes.data(), '\r', bytes.size()) == nullptr ? std::string(bytes)
                                                                                : normalize_newlines(bytes);
  if (lines.empty() || lines.back() != '\n') lines.push_back('\n');
  return lines;
}

DecodedSource from_decoded(std::string text) {
  if (text.find('\r') != std::string::npos) text = normalize_newlines(text);
  return DecodedSource::owned(std::move(text));
}

// The text that a codec decoded from the bytes as the tokenizer hands them over: it ends at the
// first character 0 the codec decodes (the tokenizer reads the decoded text as a C string), and
// a "\r" the codec decodes is a line break too, but for 3.12, which keeps it as a character.
Result<DecodedSource, SourceDecodeError> from_codec_text(std::optional<std::string> text, std::string_view declared,
                                                         PythonVersion target) {
  if (!text) return Err(SourceDecodeError::invalid_encoding(declared));
  if (size_t nul = text->find('\0'); nul != std::string::npos) text->resize(nul);
  const bool raw_returns = target::keeps_decoded_carriage_returns(target) && text->find('\r') != std::string::npos;
  DecodedSource source = raw_returns ? DecodedSource::owned(std::move(*text)) : from_decoded(std::move(*text));
  source.raw_carriage_returns = raw_returns;
  source.last_line_unterminated = !source.text().empty() && source.text().back() != '\n';
  return source;
}

// The codecs decoded by logic of their own, on the bytes as the tokenizer hands them over.
Result<DecodedSource, SourceDecodeError> from_text_codec(std::string_view bytes, CodecId id, std::string_view declared,
                                                         const DecodeOptions& options) {
  std::string lines = tokenizer_lines(bytes);
  const PythonVersion target = options.target;
  switch (id) {
    case CodecId::Utf7: return from_codec_text(decode_utf7(lines), declared, target);
    case CodecId::Utf16: return from_codec_text(decode_utf16(lines, Utf16Order::FromMark), declared, target);
    case CodecId::Utf16Le: return from_codec_text(decode_utf16(lines, Utf16Order::Little), declared, target);
    case CodecId::Utf16Be: return from_codec_text(decode_utf16(lines, Utf16Order::Big), declared, target);
    case CodecId::RawUnicodeEscape: return from_codec_text(decode_raw_unicode_escape(lines), declared, target);
    case CodecId::UnicodeEscape: {
      bool used_names = false;
      bool warned = false;
      auto source = from_codec_text(decode_unicode_escape(lines, options.character_named, target, used_names, &warned),
                                    declared, target);
      if (source) {
        source.value().loads_character_names = used_names;
        source.value().warns = warned;
      }
      return source;
    }
    case CodecId::Idna: {
      IdnaCheck check = check_idna(lines, options.target);
      if (!check.valid) return Err(SourceDecodeError::invalid_encoding(declared));
      if (!check.ace_label.empty()) return Err(SourceDecodeError::unsupported_idna_label(check.ace_label));
      return from_codec_text(std::move(lines), declared, target);
    }
    default: break;
  }
  TULO_CHECK(false, "codec id ", static_cast<int>(id), " is no codec of logic of its own");
  return Err(SourceDecodeError::unsupported_encoding(declared));
}

// A multi-byte codec decodes the bytes as the tokenizer hands them over.
Result<DecodedSource, SourceDecodeError> from_multibyte(std::string_view bytes, size_t codec,
                                                        std::string_view declared, PythonVersion target) {
  return from_codec_text(decode_multibyte(tokenizer_lines(bytes), codec), declared, target);
}

// Which codec module the interpreter imports for a declaration, and the name it interns.
void set_codec_origin(DecodedSource& source, CodecId id, std::string_view declared) {
  std::string n = normalize_codec_alias(declared);
  auto keep = [&](CodecModule module) {
    source.codec_module = module;
    source.codec_name = std::move(n);
  };
  switch (id) {
    case CodecId::Utf8:
    case CodecId::Unknown:
      return;
    case CodecId::Utf8Alias:
      if (n != "utf_8" && n != "utf8") keep(CodecModule::None);
      return;
    case CodecId::Ascii:
      if (n != "ascii" && n != "us_ascii") keep(CodecModule::Ascii);
      return;
    case CodecId::Latin1:
      if (!is_latin1_normal_name(declared) && n != "latin1" && n != "latin_1" && n != "iso8859_1" &&
          n != "iso_8859_1") {
        keep(CodecModule::Latin1);
      }
      return;
    default: break;
  }
  if (auto index = single_byte_index(id)) keep(static_cast<CodecModule>(kFirstSingleByteModule + *index));
  if (auto index = multi_byte_index(id)) keep(static_cast<CodecModule>(kFirstMultiByteModule + *index));
  if (auto index = text_codec_index(id)) keep(static_cast<CodecModule>(kFirstTextModule + *index));
}

Result<DecodedSource, SourceDecodeError> decode_declared(std::string_view bytes, CodecId id, std::string_view declared,
                                                         DecodeOptions options, const ByteFacts& facts) {
  auto invalid = [&] { return Err(SourceDecodeError::invalid_encoding(declared)); };
  std::optional<std::string> text;
  switch (id) {
    case CodecId::Utf8:
      return from_utf8(bytes, options, facts);
    case CodecId::Utf8Alias:
    case CodecId::Utf8Sig:
      // Decoded through the codec registry, which checks every byte, comments included. (The
      // mark utf_8_sig drops can only stand before the declaration, where it conflicts.)
      return from_utf8(bytes, DecodeOptions{}, facts);
    case CodecId::Ascii:
      if (!facts.ascii) return invalid();
      if (!facts.carriage_return) return DecodedSource::borrowed(bytes);
      return DecodedSource::owned(normalize_newlines(bytes));
    case CodecId::Latin1:
    case CodecId::Charmap:  // charmap without a mapping: each byte its own character
      text = decode_latin1(bytes);
      break;
    case CodecId::Unknown: return Err(SourceDecodeError::unsupported_encoding(declared));
    default: {
      if (auto index = multi_byte_index(id)) return from_multibyte(bytes, *index, declared, options.target);
      if (text_codec_index(id)) return from_text_codec(bytes, id, declared, options);
      auto index = single_byte_index(id);
      TULO_CHECK(index.has_value(), "codec id ", static_cast<int>(id), " has no decoder");
      const tables::SingleByteCodec& codec = tables::kSingleByteCodecs[*index];
      text = decode_single_byte(bytes, codec.high[index_of(options.target)], codec.low);
      break;
    }
  }
  if (!text) return invalid();
  return from_decoded(std::move(*text));
}

// The label's first line, cut short: a label runs from one "." to the next, lines and all.
std::string idna_label_message(std::string_view label) {
  static constexpr size_t kShown = 40;
  size_t end = std::min(label.find_first_of("\n\t "), kShown);
  std::string_view shown = label.substr(0, end);
  return str_cat("unsupported source encoding `idna`: its label `", shown, end < label.size() ? "..." : "",
                 "` would be decoded through Punycode and nameprep, which tulo does not do");
}

}  // namespace

std::string SourceDecodeError::message() const {
  switch (kind_) {
    case Kind::MultipleUtf8Boms: return "source contains multiple UTF-8 BOMs";
    case Kind::UnsupportedEncoding: return str_cat("unsupported source encoding `", encoding_, "`");
    case Kind::Utf8BomConflict: return str_cat("encoding problem: UTF-8 BOM conflicts with `", encoding_, "`");
    case Kind::InvalidEncoding: return str_cat("source is not valid `", encoding_, "`");
    case Kind::InvalidUtf8: return str_cat("source is not valid UTF-8: ", utf8_.message());
    case Kind::NullByte: return "source code string cannot contain null bytes";
    case Kind::UnsupportedIdnaLabel: return idna_label_message(encoding_);
  }
  return {};
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t cr = text.find('\r', i);
    if (cr == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, cr - i));
    out.push_back('\n');
    i = cr + 1;
    if (i < text.size() && text[i] == '\n') ++i;
  }
  return out;
}

Result<DecodedSource, SourceDecodeError> decode_source(std::string_view bytes, DecodeOptions options) {
  const ByteFacts facts = scan_bytes(bytes);
  if (facts.null_byte) return Err(SourceDecodeError::null_byte());

  if (starts_with_bom(bytes)) {
    std::string_view rest = bytes.substr(3);
    if (starts_with_bom(rest)) return Err(SourceDecodeError::multiple_utf8_boms());
    std::optional<std::string_view> declared = find_coding_declaration(rest, facts.carriage_return);
    if (!declared) return from_utf8(rest, options, facts);
    CodecId id = lookup_codec(*declared, options.target);
    if (id == CodecId::Unknown) return Err(SourceDecodeError::unsupported_encoding(*declared));
    if (id != CodecId::Utf8) return Err(SourceDecodeError::utf8_bom_conflict(*declared));
    return from_utf8(rest, options, facts);
  }

  std::optional<std::string_view> declared = find_coding_declaration(bytes, facts.carriage_return);
  if (!declared) return from_utf8(bytes, options, facts);
  CodecId id = lookup_codec(*declared, options.target);
  auto decoded = decode_declared(bytes, id, *declared, options, facts);
  if (decoded) set_codec_origin(decoded.value(), id, *declared);
  return decoded;
}

}  // namespace tulo::source
