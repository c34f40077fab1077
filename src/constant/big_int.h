// Arbitrary-precision integers of compile-time constants.
//
// Representation: a sign flag and a magnitude in base-2^15 digits (unsigned 16-bit, each below
// 2^15, least significant first, no zero digit on top, zero = no digits). This is exactly the
// form in which CPython's marshal format stores an integer (TYPE_LONG: a signed digit count,
// then 15-bit digits), so the writer copies the digits as they are, and CPython's folding limits
// (stated in bit lengths) are read off the top digit directly.
//
// Linear work (addition, subtraction, shifts, bitwise operations, comparisons) runs on the digit
// vector itself. Work that is super-linear on long operands — multiplication, division and
// remainder, and the conversion of long decimal literals — goes through GMP: the digits are
// repacked into GMP limbs and back in linear time, so no folding step is ever quadratic in the
// length of a huge literal. Results that CPython refuses to fold (products and powers above 128
// bits) are refused before any arithmetic runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulo::constant {

inline constexpr unsigned kDigitBits = 15;
inline constexpr uint16_t kDigitMask = 0x7fff;

// A magnitude: base-2^15 digits, least significant first.
using Digits = std::vector<uint16_t>;

struct BigInt {
  Digits digits;          // normalised: no zero digit on top; zero is empty
  bool negative = false;  // never set for zero

  static BigInt from_u64(uint64_t value);
  static BigInt from_i64(int64_t value);
  // A magnitude with a sign; the digits are normalised and a zero drops the sign.
  static BigInt from_digits(Digits digits, bool negative);

  bool is_zero() const { return digits.empty(); }
  // 0 for zero, else 15 * (digits - 1) + bit length of the top digit.
  uint64_t bit_length() const;
  // The magnitude when it fits 64 bits.
  std::optional<uint64_t> magnitude_u64() const;
  void normalise();

  friend bool operator==(const BigInt&, const BigInt&) = default;
};

// Drops zero digits on top.
void trim_digits(Digits& digits);
uint64_t magnitude_bit_length(const Digits& digits);
// -1, 0, 1 as a < b, a == b, a > b (both normalised).
int compare_magnitudes(const Digits& a, const Digits& b);

// The sum; at most one digit longer than the longer operand.
Digits add_magnitudes(const Digits& a, const Digits& b);
// a - b for a >= b, normalised. A larger b is an invariant failure.
Digits subtract_magnitudes(const Digits& a, const Digits& b);
// The product (empty when either is empty).
Digits multiply_magnitudes(const Digits& a, const Digits& b);
Digits shift_magnitude_left(const Digits& a, uint64_t bits);
// The magnitude shifted right, and whether any 1 bit was shifted out.
struct ShiftedRight {
  Digits digits;
  bool lost_bits = false;
};
ShiftedRight shift_magnitude_right(const Digits& a, uint64_t bits);
BigInt add_signed(const BigInt& a, const BigInt& b);

// Floor quotient and remainder of two magnitudes (divisor nonzero).
struct MagnitudeDivision {
  Digits quotient;
  Digits remainder;
};
MagnitudeDivision divide_magnitudes(const Digits& dividend, const Digits& divisor);

// The digits of an integer literal's text: optional 0x/0o/0b prefix (either case), underscores
// ignored, any character that is not a digit of the radix skipped. Never empty: zero is the
// single digit 0 (the one place where a zero digit on top is kept).
Digits parse_int_digits(std::string_view text);

// Decimal text of an integer ("-123"), without CPython's digit limit.
std::string big_int_to_decimal(const BigInt& value);

}  // namespace tulo::constant
