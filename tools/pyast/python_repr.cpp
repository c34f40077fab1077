/*
 * Both functions turn a constant into decimal text without locale or precision settings. Floats
 * are reduced to a sign, a digit string and a decimal point position, and the size of that
 * position picks exponent or positional layout. Integers go through GMP, so their length is not
 * bounded by a machine word.
 */
#include "python_repr.h"

#include <gmp.h>

#include <charconv>
#include <cmath>
#include <cstdio>


namespace tulo::pyast {

std::string repr_float(double value, bool add_dot_zero) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  // With no precision given, to_chars yields the shortest digits that read back as the same
  // double.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  bool negative = false;
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
  // Drop trailing zeros of the shortest digits ("1.0e+00" never happens, but be safe).
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Counts digits before the point: 1.25e+02 gives digits 125 and decpt 3, hence 125.0.
  int decpt = exponent + 1;
  std::string out = negative ? "-" : "";
  // 1e16 has decpt 17 and prints as 1e+16; 0.0001 has decpt -3 and stays positional.
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    int x = decpt - 1;
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", x < 0 ? '-' : '+', x < 0 ? -x : x);
    out += eb;
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-decpt), '0');
    out += digits;
  } else if (static_cast<size_t>(decpt) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(decpt) - digits.size(), '0');
    if (add_dot_zero) out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(decpt));
    out += '.';
    out += digits.substr(static_cast<size_t>(decpt));
  }
  return out;
}

std::string repr_int_literal(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != '_') clean.push_back(c);
  }
  int base = 10;
  if (clean.size() > 1 && clean[0] == '0') {
    // Setting bit 0x20 lowercases the letter, so 0X and 0x match.
    char p = static_cast<char>(clean[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      clean.erase(0, 2);
    }
  }
  mpz_t v;
  mpz_init(v);
  mpz_set_str(v, clean.c_str(), base);
  char* s = mpz_get_str(nullptr, 10, v);
  std::string out(s);
  void (*free_fn)(void*, size_t);
  mp_get_memory_functions(nullptr, nullptr, &free_fn);
  // The string came from GMP's allocator, whose free function needs the size including the
  // terminator.
  free_fn(s, out.size() + 1);
  mpz_clear(v);
  return out;
}

}  // namespace tulo::pyast
