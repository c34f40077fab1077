// Integer constant arithmetic and CPython's compile-time limits on it.
#include <algorithm>
#include <cmath>

#include "common/invariant.h"
#include "constant/arithmetic.h"
#include "constant/mpz.h"

namespace tulo::constant {

namespace {

// CPython folds no integer product, power or left shift beyond this many bits.
constexpr uint64_t kMaxFoldedIntBits = 128;

// Reports a caller's mistake, not an unfoldable expression: callers must choose the function that
// matches the operator.
[[noreturn]] void wrong_operator(std::string_view operation) {
  invariant_failure(str_cat("integer folding reached with an operator outside ", operation));
}

ConstantValue canonical(BigInt value) { return ConstantValue::integer(std::move(value)); }

BigInt negated(BigInt value) {
  // Zero keeps a positive sign, so no negative zero arises among the integers.
  value.negative = !value.negative && !value.is_zero();
  return value;
}

// Two's complement digits of `value` over `length` digits (negative values extend with 0x7fff).
Digits twos_complement(const BigInt& value, size_t length) {
  // `length` must be at least the value's digit count, or the copy below would run past the end.
  // int_bitwise passes the longer operand's count.
  Digits out(length, 0);
  if (!value.negative) {
    std::copy(value.digits.begin(), value.digits.end(), out.begin());
    return out;
  }
  // Uses -x = ~(x - 1): for -5 the magnitude 5 drops to 4, and flipping its 15 bits gives 0x7ffb.
  // Digits beyond the magnitude count as 0 and flip to 0x7fff, which extends the sign.
  Digits less = subtract_magnitudes(value.digits, Digits{1});
  for (size_t i = 0; i < length; ++i) {
    uint16_t digit = i < less.size() ? less[i] : 0;
    out[i] = static_cast<uint16_t>(digit ^ kDigitMask);
  }
  return out;
}

}  // namespace

// A Bool counts as 0 or 1, as in Python arithmetic. Nothing means the operand is not an integer.
std::optional<BigInt> int_operand(const ConstantValue& value) {
  switch (value.kind()) {
    case ConstantKind::Bool: return BigInt::from_u64(value.as_bool() ? 1 : 0);
    case ConstantKind::SmallInt:
    case ConstantKind::NegativeInt:
    case ConstantKind::LargeInt: return value.to_big_int();
    default: return std::nullopt;
  }
}

std::optional<ConstantValue> int_add_sub_mul(const ConstantValue& left, Operator op, const ConstantValue& right) {
  auto a = int_operand(left);
  auto b = int_operand(right);
  if (!a || !b) return std::nullopt;
  switch (op) {
    case Operator::Add: return canonical(add_signed(*a, *b));
    case Operator::Sub: return canonical(add_signed(*a, negated(std::move(*b))));
    case Operator::Mult: {
      // The sum of the bit lengths is an upper bound, so a 64-bit by 65-bit product is refused
      // even if it would fit 128 bits. Zero operands are exempt, and sums and differences have no
      // limit here.
      if (!a->is_zero() && !b->is_zero() && a->bit_length() + b->bit_length() > kMaxFoldedIntBits) {
        return std::nullopt;
      }
      bool negative = a->negative != b->negative;
      return canonical(BigInt::from_digits(multiply_magnitudes(a->digits, b->digits), negative));
    }
    default: wrong_operator("+, -, *");
  }
}

// Divides as integers and rounds once, half to even. Converting both operands to double first
// could round twice or overflow although the quotient is representable.
std::optional<double> int_true_divide(const ConstantValue& left, const ConstantValue& right) {
  auto a = int_operand(left);
  auto b = int_operand(right);
  if (!a || !b || b->is_zero()) return std::nullopt;
  bool negative = a->negative != b->negative;
  const double zero = negative ? -0.0 : 0.0;
  if (a->is_zero()) return zero;
  int64_t A = static_cast<int64_t>(a->bit_length());
  int64_t B = static_cast<int64_t>(b->bit_length());
  // Here the quotient is below 2^-1075, half the smallest subnormal double, so it rounds to zero.
  if (B - A >= 1076) return zero;
  // Here the quotient exceeds 2^1024, beyond any finite double, so nothing is folded.
  if (A - B > 1024) return std::nullopt;
  int64_t d = A - B;
  TULO_CHECK(d >= INT32_MIN && d <= INT32_MAX, "bounded exponent difference");

  Mpz n(a->digits), m(b->digits), x, y;
  // 2^e <= |a| / |b| < 2^(e+1).
  mpz_mul_2exp(x.get(), n.get(), static_cast<mp_bitcnt_t>(std::max<int64_t>(-d, 0)));
  mpz_mul_2exp(y.get(), m.get(), static_cast<mp_bitcnt_t>(std::max<int64_t>(d, 0)));
  // The bit lengths fix the exponent only to within one; the comparison settles it. For 1 / 3, d
  // is -1 and 2 < 3, so e is -2: 1/4 <= 1/3 < 1/2.
  int64_t e = mpz_cmp(x.get(), y.get()) < 0 ? d - 1 : d;

  // s is the exponent of the quotient's last bit. Normal results keep 53 bits; the floor of -1074
  // leaves fewer bits for subnormals, so they too are rounded only once.
  int64_t s = std::max<int64_t>(e - 52, -1074);
  Mpz big_n, big_d, q, r;
  mpz_mul_2exp(big_n.get(), n.get(), static_cast<mp_bitcnt_t>(std::max<int64_t>(-s, 0)));
  mpz_mul_2exp(big_d.get(), m.get(), static_cast<mp_bitcnt_t>(std::max<int64_t>(s, 0)));
  mpz_tdiv_qr(q.get(), r.get(), big_n.get(), big_d.get());
  TULO_CHECK(mpz_sizeinbase(q.get(), 2) <= 54, "true-division quotient fits 54 bits");
  uint64_t quotient = mpz_get_ui(q.get());
  // Doubling the remainder lets it be compared with the divisor to tell below, at or above half
  // without fractions.
  mpz_mul_2exp(r.get(), r.get(), 1);
  int half = mpz_cmp(r.get(), big_d.get());
  if (half > 0 || (half == 0 && (quotient & 1) != 0)) ++quotient;
  if (quotient == 0) return zero;
  // Rounding up can carry into a new top bit, so the overflow test uses the rounded quotient, not
  // e.
  int64_t top = s + static_cast<int64_t>(std::bit_width(quotient)) - 1;
  if (top >= 1024) return std::nullopt;
  double magnitude = std::ldexp(static_cast<double>(quotient), static_cast<int>(s));
  return negative ? -magnitude : magnitude;
}

std::optional<ConstantValue> int_floor_divide_modulo(const ConstantValue& left, Operator op,
                                                     const ConstantValue& right) {
  if (op != Operator::FloorDiv && op != Operator::Mod) wrong_operator("//, %");
  if (left.kind() == ConstantKind::SmallInt && right.kind() == ConstantKind::SmallInt) {
    uint64_t x = left.as_small_int();
    uint64_t y = right.as_small_int();
    // A zero divisor gives no constant, which leaves the error to run time.
    if (y == 0) return std::nullopt;
    return ConstantValue::from_u64(op == Operator::FloorDiv ? x / y : x % y);
  }
  auto a = int_operand(left);
  auto b = int_operand(right);
  if (!a || !b || b->is_zero()) return std::nullopt;
  MagnitudeDivision division = divide_magnitudes(a->digits, b->digits);
  bool signs_differ = a->negative != b->negative;
  // Magnitude division truncates, while Python rounds down. For -7 and 2 it gives 3 remainder 1;
  // the adjustment makes that 4 and 2 - 1 = 1, hence -4 and 1.
  if (signs_differ && !division.remainder.empty()) {
    division.quotient = add_magnitudes(division.quotient, Digits{1});
    division.remainder = subtract_magnitudes(b->digits, division.remainder);
  }
  if (op == Operator::FloorDiv) return int_constant_from_digits(std::move(division.quotient), signs_differ);
  // A remainder takes the divisor's sign: `7 % -2` is -1.
  return int_constant_from_digits(std::move(division.remainder), b->negative);
}

std::optional<ConstantValue> int_power(const ConstantValue& base, const ConstantValue& exponent) {
  auto n = int_operand(exponent);
  if (!n) return std::nullopt;
  // A negative exponent makes the result a float, so both operands must convert to double.
  if (n->negative) {
    auto v = float_operand(base);
    auto w = float_operand(exponent);
    if (!v || !w) return std::nullopt;
    return float_power(*v, *w);
  }
  auto b = int_operand(base);
  if (!b) return std::nullopt;
  // Tested before the zero base, because `0 ** 0` is 1.
  if (n->is_zero()) return ConstantValue::from_u64(1);
  if (b->is_zero()) return ConstantValue::from_u64(0);
  auto count = n->magnitude_u64();
  if (!count) return std::nullopt;
  // Integer division makes this strict: 2 has 2 bits, so `2 ** 64` passes (128 / 64 = 2) and `2 **
  // 65` is refused (128 / 65 = 1). Above 128 the quotient is 0, which refuses even a base of 1.
  if (b->bit_length() > kMaxFoldedIntBits / *count) return std::nullopt;
  Digits result{1};
  Digits power = b->digits;
  // Square and multiply from the lowest exponent bit: for 3 ** 5 the result goes 3, then 3 * 81 =
  // 243. The break comes before the squaring to spare a useless last one.
  for (uint64_t bits = *count;;) {
    if (bits & 1) result = multiply_magnitudes(result, power);
    bits >>= 1;
    if (bits == 0) break;
    power = multiply_magnitudes(power, power);
  }
  return int_constant_from_digits(std::move(result), b->negative && (*count & 1) != 0);
}

std::optional<ConstantValue> int_shift(const ConstantValue& left, Operator op, const ConstantValue& right) {
  if (op != Operator::LShift && op != Operator::RShift) wrong_operator("<<, >>");
  auto a = int_operand(left);
  auto b = int_operand(right);
  if (!a || !b || b->negative) return std::nullopt;
  // Zero is settled before the count is examined, so a huge shift of 0 still folds.
  if (a->is_zero()) return ConstantValue::from_u64(0);
  auto count = b->magnitude_u64();
  if (op == Operator::LShift) {
    if (!count) return std::nullopt;
    // A shift by 0 bypasses the bit limit, since it creates nothing larger.
    if (*count == 0) return canonical(std::move(*a));
    // The first test keeps the unsigned subtraction in the second from wrapping. `1 << 127` folds
    // and `1 << 128` does not.
    if (*count > kMaxFoldedIntBits || a->bit_length() > kMaxFoldedIntBits - *count) return std::nullopt;
    return canonical(BigInt::from_digits(shift_magnitude_left(a->digits, *count), a->negative));
  }
  // Once all bits are shifted out, rounding down leaves -1 for a negative value and 0 otherwise. A
  // count too large for 64 bits ends here too.
  if (!count || *count >= a->bit_length()) return a->negative ? ConstantValue::from_i64(-1) : ConstantValue::from_u64(0);
  ShiftedRight shifted = shift_magnitude_right(a->digits, *count);
  // Rounds down rather than toward zero: -5 >> 1 shifts 5 to 2, loses a bit, and becomes -3.
  if (a->negative && shifted.lost_bits) shifted.digits = add_magnitudes(shifted.digits, Digits{1});
  return canonical(BigInt::from_digits(std::move(shifted.digits), a->negative));
}

std::optional<ConstantValue> int_bitwise(const ConstantValue& left, Operator op, const ConstantValue& right) {
  if (op != Operator::BitOr && op != Operator::BitXor && op != Operator::BitAnd) wrong_operator("|, ^, &");
  // Two Bools give a Bool, but a Bool with an integer gives an integer: `True | 2` is 3.
  if (left.kind() == ConstantKind::Bool && right.kind() == ConstantKind::Bool) {
    bool x = left.as_bool();
    bool y = right.as_bool();
    return ConstantValue::boolean(op == Operator::BitOr ? (x || y) : op == Operator::BitXor ? (x != y) : (x && y));
  }
  auto a = int_operand(left);
  auto b = int_operand(right);
  if (!a || !b) return std::nullopt;
  // The sign follows from applying the operator to the signs, so no extra sign digit is needed.
  bool negative = op == Operator::BitAnd ? (a->negative && b->negative)
                  : op == Operator::BitOr ? (a->negative || b->negative)
                                          : (a->negative != b->negative);
  size_t length = std::max(a->digits.size(), b->digits.size());
  Digits x = twos_complement(*a, length);
  Digits y = twos_complement(*b, length);
  Digits out(length, 0);
  for (size_t i = 0; i < length; ++i) {
    uint16_t digit = op == Operator::BitAnd ? (x[i] & y[i]) : op == Operator::BitOr ? (x[i] | y[i]) : (x[i] ^ y[i]);
    // A negative result is turned back into a magnitude by flipping here and adding 1 after the
    // loop. For -4 & -6, 0x7ffc & 0x7ffa is 0x7ff8, which flips to 7 and becomes 8, so -8.
    out[i] = negative ? static_cast<uint16_t>(digit ^ kDigitMask) : digit;
  }
  trim_digits(out);
  if (negative) out = add_magnitudes(out, Digits{1});
  return int_constant_from_digits(std::move(out), negative);
}

ConstantValue big_int_from_literal(std::string_view text) {
  // The sign is fixed as positive because a minus in the source is a separate unary operator.
  return ConstantValue::integer(BigInt::from_digits(parse_int_digits(text), false));
}

}  // namespace tulo::constant
