/*
 * Appends Python repr() forms of text and byte strings to a caller's string. For text, the quote
 * is chosen from the whole value first; then one shared loop decodes a code point at a time and
 * either copies its original bytes or writes an escape, with the target version deciding what is
 * printable. Bytes values are escaped byte by byte, without decoding or a version.
 */
#include "python/escape.h"

#include "common/invariant.h"
#include "python/unicode_tables.h"

namespace tulo::python {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first and zero-padded; higher bits are dropped, so the
// caller must pick a width that fits. 0xe9 with 2 digits shifts by 4, then 0, giving "e9".
void append_hex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

// Decodes one character of generalized UTF-8 at `i`, advancing `i`. The text comes from the
// parser or from rendering and is well formed; a malformed byte is an internal error.
char32_t next_code_point(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // The line above gives 0x80 to 0xC1 length 2, though they are continuation bytes or overlong
  // leads; this check stops them.
  TULO_CHECK(lead < 0x80 || lead >= 0xC2, "malformed UTF-8 lead byte in a string value");
  TULO_CHECK(i + length <= text.size(), "truncated UTF-8 sequence in a string value");
  char32_t cp = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
  for (int k = 1; k < length; ++k) {
    TULO_CHECK((byte(i + k) & 0xC0) == 0x80, "malformed UTF-8 continuation in a string value");
    // Each continuation byte adds six low bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return cp;
}

}  // namespace

bool is_printable(char32_t code_point, PythonVersion target) {
  if (code_point < 0x80) return code_point >= 0x20 && code_point < 0x7f;
  return unicode_tables::contains(unicode_tables::kPrintable, target, code_point);
}

char repr_quote(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  return has_single && !has_double ? '"' : '\'';
}

namespace {

// repr()'s escapes of the non-printable characters, and with `escape_backslash` of the
// backslash and `quote` too.
void append_escaped(std::string& out, std::string_view text, PythonVersion target, char quote,
                    bool escape_backslash) {
  out.reserve(out.size() + text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t cp = next_code_point(text, i);
    // Without the test for 0, a NUL in the text would match a quote of 0 and be written raw after
    // a backslash.
    if (escape_backslash && ((quote != 0 && cp == static_cast<char32_t>(quote)) || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (is_printable(cp, target)) {
      out.append(text.substr(start, i - start));
    } else if (cp <= 0xff) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp <= 0xffff) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
  }
}

}  // namespace

void append_repr_body(std::string& out, std::string_view text, PythonVersion target, char quote) {
  append_escaped(out, text, target, quote, true);
}

void append_nonprintable_escaped(std::string& out, std::string_view text, PythonVersion target) {
  // Backslashes pass as printable, so a real line break and a backslash followed by n look alike
  // in the result: it cannot be parsed back.
  append_escaped(out, text, target, 0, false);
}

void append_string_repr(std::string& out, std::string_view text, PythonVersion target) {
  char quote = repr_quote(text);
  out.reserve(out.size() + text.size() + 2);
  out += quote;
  append_repr_body(out, text, target, quote);
  out += quote;
}

std::string string_repr(std::string_view text, PythonVersion target) {
  std::string out;
  append_string_repr(out, text, target);
  return out;
}

void append_bytes_repr(std::string& out, std::string_view bytes) {
  char quote = repr_quote(bytes);
  out += 'b';
  out += quote;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b >= 0x7f) {
      // The bytes C3 A9 give \xc3\xa9, where the str path decodes them as one character.
      out += "\\x";
      append_hex(out, b, 2);
    } else {
      out += c;
    }
  }
  out += quote;
}

std::string bytes_repr(std::string_view bytes) {
  std::string out;
  append_bytes_repr(out, bytes);
  return out;
}

}  // namespace tulo::python
