/*
 * Turns number and string literal tokens into values. Numbers go through a short path for small
 * decimal integers, then through a copy without underscores that is read either as a double or as
 * a 64-bit integer, with larger integers handed on as text. String bodies without escapes or
 * braces to undo are returned as views of the source. Other bodies are decoded in one pass into
 * local strings and copied to the arena at the end. Failures come back as the return value, so the
 * out parameter holds a complete result only when nothing is returned.
 */
#include "python/literal_decode.h"

#include <charconv>
#include <cstring>

#include "common/str_cat.h"
#include "python/unicode.h"
#include "source/source.h"

namespace tulo::python {

namespace {

// Parses decimal text (digits only) to a double, mapping overflow to inf and underflow to 0 the
// way Python does.
double parse_float_text(std::string_view text) {
  double value = 0;
  auto result = std::from_chars(text.data(), text.data() + text.size(), value,
                                std::chars_format::general);
  // Any result other than out of range returns here. from_chars leaves value untouched when it
  // finds no number, so such a text gives 0.
  if (result.ec != std::errc::result_out_of_range) return value;
  // Out of range: decide between overflow and underflow from the decimal exponent of the first
  // nonzero digit.
  long exponent = 0;
  size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view ex = text.substr(e + 1);
    bool negative = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
    for (char c : ex) {
      // Digits stop counting once the exponent reaches 100000000. It therefore never exceeds
      // 999999999, which fits even a 32-bit long, and its sign still decides the outcome.
      if (exponent < 100000000) exponent = exponent * 10 + (c - '0');
    }
    if (negative) exponent = -exponent;
  }
  std::string_view mantissa = text.substr(0, e);
  size_t dot = mantissa.find('.');
  // The number of digits before the point, or of all the mantissa's digits when there is no point.
  long position = static_cast<long>(dot == std::string_view::npos ? mantissa.size() : dot);
  long first_nonzero = 0;
  bool found = false;
  for (size_t i = 0; i < mantissa.size(); ++i) {
    char c = mantissa[i];
    if (c == '.') continue;
    if (c != '0') {
      // The index among the digits alone: a digit after the point is moved back by one for the
      // point itself. In 0.001 the 1 stands at index 4 and counts as digit 3.
      first_nonzero = static_cast<long>(i) - (dot != std::string_view::npos && i > dot ? 1 : 0);
      found = true;
      break;
    }
  }
  // A mantissa of zeros is zero whatever its exponent says.
  if (!found) return 0.0;
  // The power of ten when the number is written as 0.d times ten to that power, d being its first
  // nonzero digit. For 1e400 it is 1 - 0 + 400 = 401, so infinity; for 1e-400 it is 1 - 0 - 400 =
  // -399, so zero.
  long magnitude = position - first_nonzero + exponent;
  return magnitude > 0 ? __builtin_huge_val() : 0.0;
}

}  // namespace

std::optional<std::string> decode_number(std::string_view text, TokenKind kind,
                                         NumberLiteral& out) {
  // A raw carriage return before the number (3.12 reads one a codec decoded into the token
  // after it): converting an integer skips it as white space, converting a float does not.
  if (text.size() > 1 && text[0] == '\r') {
    // Float and complex tokens both end here, and the message shows the text without the carriage
    // return.
    if (kind != TokenKind::Int) return str_cat("could not convert string to float: ", text.substr(1));
    text.remove_prefix(1);
  }
  // Most literals are small decimal integers: digits alone, no leading zero.
  if (kind == TokenKind::Int && text.size() <= 9 && (text[0] != '0' || text.size() == 1)) {
    // Nine digits cannot overflow. A text such as 1_000 leaves the loop at its underscore and goes
    // on to the general path below, with nothing written to the result yet.
    uint64_t value = 0;
    size_t i = 0;
    for (; i < text.size(); ++i) {
      // The unsigned cast turns characters below 0 into large numbers, so one comparison rejects
      // both sides of the digit range.
      const auto d = static_cast<unsigned>(text[i] - '0');
      if (d > 9) break;
      value = value * 10 + d;
    }
    if (i == text.size()) {
      out.number_kind = NumberKind::Int;
      out.int_value = value;
      return std::nullopt;
    }
  }
  // Underscores removed; short literals stay on the stack.
  char small[96];
  std::string big;
  char* clean = small;
  size_t length = 0;
  // The size is taken before underscores are removed, which can only shorten the text, so either
  // buffer is large enough.
  if (text.size() > sizeof small) {
    big.resize(text.size());
    clean = big.data();
  }
  for (char c : text) {
    if (c != '_') clean[length++] = c;
  }
  // This view points into a local buffer and must not be stored in the result.
  std::string_view digits(clean, length);

  if (kind == TokenKind::Float || kind == TokenKind::Complex) {
    // The imaginary suffix has to go first, because the exponent loop of parse_float_text takes
    // each character after the sign as a digit.
    if (kind == TokenKind::Complex) digits.remove_suffix(1);
    out.number_kind = kind == TokenKind::Float ? NumberKind::Float : NumberKind::Complex;
    out.float_value = parse_float_text(digits);
    return std::nullopt;
  }

  out.number_kind = NumberKind::Int;
  unsigned base = 10;
  std::string_view body = digits;
  if (body.size() > 1 && body[0] == '0') {
    // Setting bit 0x20 lowers a letter's case and leaves digits as they are, so 0X and 0x are read
    // alike.
    char p = static_cast<char>(body[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      body.remove_prefix(2);
    }
  }
  // Only decimal literals have a limit. Leading zeros do not count towards it, so a long run of
  // zeros has 0 significant digits and passes.
  if (base == 10) {
    size_t nonzero = body.find_first_not_of('0');
    size_t significant = nonzero == std::string_view::npos ? 0 : body.size() - nonzero;
    if (significant > kMaxDecimalIntegerDigits) {
      return str_cat("Exceeds the limit (", kMaxDecimalIntegerDigits,
                     " digits) for integer string conversion: value has ", significant,
                     " digits; use sys.set_int_max_str_digits() to increase the limit - Consider "
                     "hexadecimal for huge integer literals to avoid decimal conversion limits.");
    }
  }
  uint64_t value = 0;
  // So many digits of the base always fit in 64 bits.
  const size_t fitting = base == 16 ? 15 : base == 10 ? 19 : base == 8 ? 21 : 63;
  // The length includes leading zeros, so a longer body may still fit; it only takes the checked
  // loop below. Fifteen hexadecimal digits need 60 bits, and nineteen decimal digits stay below
  // 10^19, which is less than 2^64.
  if (body.size() <= fitting) {
    for (char c : body) value = value * base + static_cast<unsigned>(source::hex_digit_value(c));
    out.int_value = value;
    return std::nullopt;
  }
  for (char c : body) {
    unsigned d = static_cast<unsigned>(source::hex_digit_value(c));
    // Tests before multiplying, since the product itself could wrap. For 18446744073709551615 the
    // last step compares 1844674407370955161 with the same number and fits; with a final 6 the
    // bound drops by one and the literal is big.
    if (value > (UINT64_MAX - d) / base) {
      out.is_big_int = true;
      // The token text is handed on with its base prefix and underscores, not the cleaned digits,
      // whose buffer ends with this call.
      out.int_text = text;
      return std::nullopt;
    }
    value = value * base + d;
  }
  out.int_value = value;
  return std::nullopt;
}

// The order matters: bytes are checked for non-ASCII characters before the shortcut for plain
// bodies, so raw bytes literals are checked too. The flags for named and invalid escapes are only
// ever set here, never cleared, so a reused result keeps those of an earlier body.
std::optional<ParseError> decode_string_body(std::string_view body, uint32_t body_offset,
                                             const DecodeOptions& options, Arena& arena,
                                             DecodedText& out) {
  const bool bytes = options.is_bytes;
  // Turns positions in the body into a source range whose end is exclusive.
  auto error_at = [&](std::string text, size_t from, size_t to) {
    return ParseError::lexical_text(
        std::move(text), TextRange{body_offset + static_cast<uint32_t>(from),
                                   body_offset + static_cast<uint32_t>(to)});
  };
  // "position A-B" of a message of CPython's decoder, for the body's bytes `first` .. `last`
  // (inclusive, `last` an ASCII byte): the decoder reads the body with each non-ASCII character
  // spelled as a ten-byte escape (a backslash, "U" and eight hex digits). Bytes literals are
  // ASCII.
  auto positions = [&](size_t first, size_t last) {
    // Counts the decoder's characters before a byte: 1 for ASCII, 10 for the lead byte of a longer
    // character, 0 for its continuation bytes. After one two-byte character, the backslash at byte
    // 2 is reported at position 10.
    auto offset = [&](size_t index) {
      size_t at = 0;
      for (size_t k = 0; k < index; ++k) {
        auto b = static_cast<unsigned char>(body[k]);
        at += b < 0x80 ? 1 : (b & 0xC0) == 0xC0 ? 10 : 0;
      }
      return at;
    };
    return str_cat("position ", offset(first), "-", offset(last));
  };
  // The common case: nothing to decode.
  bool plain = options.raw || std::memchr(body.data(), '\\', body.size()) == nullptr;
  // Raw text still needs decoding when it holds braces. A single brace also leaves the shortcut,
  // though the loop then keeps it unchanged.
  if (plain && options.doubled_braces) {
    plain = std::memchr(body.data(), '{', body.size()) == nullptr &&
            std::memchr(body.data(), '}', body.size()) == nullptr;
  }
  if (bytes) {
    for (size_t i = 0; i < body.size(); ++i) {
      if (static_cast<unsigned char>(body[i]) >= 0x80) {
        // The whole character, so that the range never splits one.
        size_t end = i + 1;
        while (end < body.size() && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) ++end;
        return ParseError::lexical(LexicalErrorKind::NonAsciiBytes,
                                   TextRange{body_offset + static_cast<uint32_t>(i),
                                             body_offset + static_cast<uint32_t>(end)});
      }
    }
  }
  if (plain) {
    out.value = out.exact = body;
    out.has_surrogates = false;
    return std::nullopt;
  }

  std::string value;
  // Stays empty until the first surrogate. From then on whatever is added to value must be added
  // here too, or the two texts drift apart.
  std::string exact;
  bool surrogates = false;
  value.reserve(body.size());
  auto append = [&](char c) {
    value.push_back(c);
    if (surrogates) exact.push_back(c);
  };
  auto append_code_point = [&](uint32_t cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (!surrogates) {
        surrogates = true;
        // Copies the text so far, before the replacement character is added to value.
        exact = value;
      }
      source::append_utf8(value, 0xFFFD);
      source::append_utf8(exact, cp);
      return;
    }
    // Remembering the old length lets the bytes just encoded be copied to exact without encoding
    // them again.
    size_t before = value.size();
    source::append_utf8(value, cp);
    if (surrogates) exact.append(value, before, std::string::npos);
  };

  const size_t n = body.size();
  // Where the next character that may need decoding stands at or after `from` (`n` when none):
  // a backslash outside raw text, a brace where braces are doubled.
  auto next_special = [&](size_t from) -> size_t {
    if (!options.doubled_braces) {
      if (options.raw) return n;
      const void* bs = std::memchr(body.data() + from, '\\', n - from);
      return bs == nullptr ? n : static_cast<size_t>(static_cast<const char*>(bs) - body.data());
    }
    while (from < n && body[from] != '{' && body[from] != '}' && (options.raw || body[from] != '\\')) ++from;
    return from;
  };
  size_t i = 0;
  // At each turn i stands at the first byte not yet decoded, and each branch that continues moves
  // it forward.
  while (i < n) {
    char c = body[i];
    if ((c != '\\' || options.raw) && (!options.doubled_braces || (c != '{' && c != '}'))) {
      // Text up to the next such character goes as it is, at once.
      const size_t stop = next_special(i + 1);
      value.append(body.data() + i, stop - i);
      if (surrogates) exact.append(body.data() + i, stop - i);
      i = stop;
      continue;
    }
    // Braces pair from the left: three opening braces give one for the first two and one for the
    // third, which stands alone.
    if (options.doubled_braces && (c == '{' || c == '}') && i + 1 < n && body[i + 1] == c) {
      append(c);
      i += 2;
      continue;
    }
    // Only a lone brace gets here, and it stands for itself.
    if (c != '\\' || options.raw) {
      append(c);
      ++i;
      continue;
    }
    if (i + 1 >= n) {
      // Only a piece of an f-string's or t-string's text ends in a backslash: the escape of the
      // brace after it, which CPython warns of as invalid.
      append('\\');
      ++i;
      out.invalid_escape = true;
      continue;
    }
    char d = body[i + 1];
    size_t escape_start = i;
    // Each case below starts with i just after the letter or digit that selects the escape;
    // escape_start keeps the backslash for error ranges.
    i += 2;
    switch (d) {
      // A backslash before a newline joins two lines, and neither character enters the value.
      case '\n': break;
      case '\\': append('\\'); break;
      case '\'': append('\''); break;
      case '"': append('"'); break;
      case 'a': append('\a'); break;
      case 'b': append('\b'); break;
      case 'f': append('\f'); break;
      case 'n': append('\n'); break;
      case 'r': append('\r'); break;
      case 't': append('\t'); break;
      case 'v': append('\v'); break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        uint32_t v = static_cast<uint32_t>(d - '0');
        // At most two more digits belong to the escape: \1234 is \123, the letter S, followed by a
        // plain 4.
        for (int k = 0; k < 2 && i < n && body[i] >= '0' && body[i] <= '7'; ++k, ++i) {
          v = v * 8 + static_cast<uint32_t>(body[i] - '0');
        }
        if (v > 0377) out.invalid_escape = true;
        // Bytes keep the low eight bits, so \400 gives a zero byte; in text the same escape is
        // U+0100.
        if (bytes) {
          append(static_cast<char>(v & 0xFF));
        } else {
          append_code_point(v);
        }
        break;
      }
      case 'x': {
        int h1 = i < n ? source::hex_digit_value(body[i]) : -1;
        int h2 = i + 1 < n ? source::hex_digit_value(body[i + 1]) : -1;
        if (h1 < 0 || h2 < 0) {
          // The range takes in the first digit if it was good: \x4g is reported over its first
          // three bytes.
          size_t end = i + (h1 < 0 ? 0 : 1);
          if (bytes) {
            return error_at(str_cat("(value error) invalid \\x escape at position ",
                                    escape_start),
                            escape_start, end);
          }
          return error_at(str_cat("(unicode error) 'unicodeescape' codec can't decode bytes in ",
                                  positions(escape_start, end - 1), ": truncated \\xXX escape"),
                          escape_start, end);
        }
        i += 2;
        uint32_t v = static_cast<uint32_t>(h1 * 16 + h2);
        // In bytes \xe9 is one byte; in text it is a code point that takes two bytes in UTF-8.
        if (bytes) {
          append(static_cast<char>(v));
        } else {
          append_code_point(v);
        }
        break;
      }
      case 'u':
      case 'U': {
        if (bytes) {
          append('\\');
          append(d);
          out.invalid_escape = true;
          break;
        }
        size_t count = d == 'u' ? 4 : 8;
        // Eight hexadecimal digits fill 32 bits exactly, so the value cannot wrap before its range
        // is tested.
        uint32_t v = 0;
        size_t k = 0;
        for (; k < count && i + k < n; ++k) {
          int h = source::hex_digit_value(body[i + k]);
          if (h < 0) break;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        if (k < count) {
          return error_at(str_cat("(unicode error) 'unicodeescape' codec can't decode bytes in ",
                                  positions(escape_start, i + k - 1), ": truncated \\",
                                  d == 'u' ? "uXXXX" : "UXXXXXXXX", " escape"),
                          escape_start, i + k);
        }
        // Advancing first makes the range of the next error cover the whole escape.
        i += count;
        if (v > 0x10FFFF) {
          return error_at(str_cat("(unicode error) 'unicodeescape' codec can't decode bytes in ",
                                  positions(escape_start, i - 1), ": illegal Unicode character"),
                          escape_start, i);
        }
        append_code_point(v);
        break;
      }
      case 'N': {
        if (bytes) {
          append('\\');
          append('N');
          out.invalid_escape = true;
          break;
        }
        if (i >= n || body[i] != '{') {
          return ParseError::lexical(LexicalErrorKind::MissingUnicodeLbrace,
                                     TextRange{body_offset + static_cast<uint32_t>(escape_start),
                                               body_offset + static_cast<uint32_t>(i)});
        }
        size_t close = body.find('}', i + 1);
        if (close == std::string_view::npos) {
          return ParseError::lexical(LexicalErrorKind::MissingUnicodeRbrace,
                                     TextRange{body_offset + static_cast<uint32_t>(escape_start),
                                               body_offset + static_cast<uint32_t>(n)});
        }
        std::string_view name = body.substr(i + 1, close - i - 1);
        // This range stops before the closing brace, while that of an unknown name includes it.
        if (name.empty()) {
          return error_at(str_cat("(unicode error) 'unicodeescape' codec can't decode bytes in ",
                                  positions(escape_start, close - 1), ": malformed \\N character escape"),
                          escape_start, close);
        }
        std::optional<uint32_t> cp = lookup_character_name(name, options.target);
        if (!cp) {
          return error_at(str_cat("(unicode error) 'unicodeescape' codec can't decode bytes in ",
                                  positions(escape_start, close), ": unknown Unicode character name"),
                          escape_start, close + 1);
        }
        // Skipping the closing brace here keeps it from being read as literal text or as half of a
        // doubled brace.
        i = close + 1;
        append_code_point(*cp);
        out.named_escape = true;
        break;
      }
      default:
        // An invalid escape is kept as written (CPython only warns).
        append('\\');
        // Only the backslash is consumed, so the next character is read afresh: with doubled
        // braces, \{{ gives a backslash and one brace.
        i = escape_start + 1;
        out.invalid_escape = true;
        break;
    }
  }
  out.value = arena.copy_text(value);
  out.has_surrogates = surrogates;
  // Without surrogates both views share one copy.
  out.exact = surrogates ? arena.copy_text(exact) : out.value;
  // An empty result, such as that of a lone line joining, can have no storage; it then points into
  // the body, so its data is not null.
  if (out.value.data() == nullptr) out.value = out.exact = body.substr(0, 0);
  return std::nullopt;
}

}  // namespace tulo::python
