#include "source/source.h"

namespace tulo::source {

namespace {

bool is_surrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// The code point of exactly `digits` hex digits at bytes[at], or none: too few digits, a value
// past U+10FFFF, or a surrogate (which the tokenizer cannot write back as UTF-8).
std::optional<uint32_t> hex_escape(std::string_view bytes, size_t at, size_t digits) {
  if (bytes.size() - at < digits) return std::nullopt;
  uint32_t cp = 0;
  for (size_t k = 0; k < digits; ++k) {
    int d = hex_digit_value(bytes[at + k]);
    if (d < 0) return std::nullopt;
    cp = cp * 16 + static_cast<uint32_t>(d);
  }
  if (cp > 0x10FFFF || is_surrogate(cp)) return std::nullopt;
  return cp;
}

// Appends the bytes from `i` up to the next backslash, each a Latin-1 character; returns where
// that backslash stands (the end when none does).
size_t append_latin1_run(std::string_view bytes, size_t i, std::string& out) {
  size_t backslash = bytes.find('\\', i);
  if (backslash == std::string_view::npos) backslash = bytes.size();
  for (; i < backslash; ++i) append_utf8(out, static_cast<unsigned char>(bytes[i]));
  return backslash;
}

char one_letter_escape(char c) {
  switch (c) {
    case '\\': return '\\';
    case '\'': return '\'';
    case '"': return '"';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return 0;
  }
}

}  // namespace

std::optional<std::string> decode_unicode_escape(std::string_view bytes, CharacterNameLookup names,
                                                 PythonVersion target, bool& used_names, bool* warned) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  const size_t n = bytes.size();
  size_t i = 0;
  while ((i = append_latin1_run(bytes, i, out)) < n) {
    if (i + 1 == n) return std::nullopt;  // "\\ at end of string"
    const char e = bytes[i + 1];
    i += 2;
    if (e == '\n') continue;
    if (char plain = one_letter_escape(e)) {
      out.push_back(plain);
      continue;
    }
    if (e >= '0' && e <= '7') {
      uint32_t cp = static_cast<uint32_t>(e - '0');
      for (int k = 0; k < 2 && i < n && bytes[i] >= '0' && bytes[i] <= '7'; ++k, ++i) {
        cp = cp * 8 + static_cast<uint32_t>(bytes[i] - '0');
      }
      if (cp > 0377 && warned != nullptr) *warned = true;
      append_utf8(out, cp);
      continue;
    }
    if (e == 'x' || e == 'u' || e == 'U') {
      const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      std::optional<uint32_t> cp = hex_escape(bytes, i, digits);
      if (!cp) return std::nullopt;
      append_utf8(out, *cp);
      i += digits;
      continue;
    }
    if (e == 'N') {
      // "\N{NAME}": the name up to the first "}".
      if (i == n || bytes[i] != '{') return std::nullopt;
      size_t close = bytes.find('}', i + 1);
      if (close == std::string_view::npos || close == i + 1 || names == nullptr) return std::nullopt;
      std::string_view name = bytes.substr(i + 1, close - i - 1);
      for (char ch : name) {
        if (static_cast<unsigned char>(ch) >= 0x80) return std::nullopt;
      }
      std::optional<uint32_t> cp = names(name, target);
      if (!cp || is_surrogate(*cp)) return std::nullopt;
      used_names = true;
      append_utf8(out, *cp);
      i = close + 1;
      continue;
    }
    // Any other escape stands for itself, backslash and all (the codec warns of it).
    if (warned != nullptr) *warned = true;
    out.push_back('\\');
    append_utf8(out, static_cast<unsigned char>(e));
  }
  return out;
}

std::optional<std::string> decode_raw_unicode_escape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  const size_t n = bytes.size();
  size_t i = 0;
  while ((i = append_latin1_run(bytes, i, out)) < n) {
    // A run of backslashes: the last one of an odd run starts an escape when "u" or "U"
    // follows; every other one stands for itself.
    size_t run_end = i;
    while (run_end < n && bytes[run_end] == '\\') ++run_end;
    const bool escapes = (run_end - i) % 2 == 1 && run_end < n && (bytes[run_end] == 'u' || bytes[run_end] == 'U');
    out.append(run_end - i - (escapes ? 1 : 0), '\\');
    i = run_end;
    if (!escapes) continue;
    const size_t digits = bytes[i] == 'u' ? 4 : 8;
    std::optional<uint32_t> cp = hex_escape(bytes, i + 1, digits);
    if (!cp) return std::nullopt;
    append_utf8(out, *cp);
    i += 1 + digits;
  }
  return out;
}

}  // namespace tulo::source
