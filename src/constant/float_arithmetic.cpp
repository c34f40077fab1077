// Float and complex constant arithmetic, bit for bit as CPython computes it.
#include <cmath>

#include "common/invariant.h"
#include "constant/arithmetic.h"
#include "target/changes.h"

namespace tulo::constant {

namespace {

// Folds arithmetic on two numeric constants into a new constant. fold_numeric_binary is the
// dispatcher: it unwraps boxed NaNs, then picks integer, float or complex arithmetic from the two
// operand kinds and hands integers to the int_* functions. float_operand and complex_operand turn
// constants into doubles, and the complex operations build on complex_product and
// complex_quotient. An empty optional means that the expression is not folded, as for a zero
// divisor or an overflowing power. No state is kept between calls; the mode argument picks the
// rules for complex numbers.
constexpr double kInfinity = HUGE_VAL;

// Asks about the kind, not the value: 1+0j is complex here although its imaginary part is zero.
// complex_operand loses that distinction, so callers that treat reals apart must ask this first.
bool is_complex_operand(const ConstantValue& value) {
  return value.kind() == ConstantKind::Complex ||
         (value.kind() == ConstantKind::DistinctNan && value.nan_box().is_complex);
}

// A LargeInt counts as real even though float_operand may still give nothing for it, so a true
// result does not promise a double.
bool is_real_operand(const ConstantValue& value) {
  switch (value.kind()) {
    case ConstantKind::Bool:
    case ConstantKind::SmallInt:
    case ConstantKind::NegativeInt:
    case ConstantKind::LargeInt:
    case ConstantKind::Float: return true;
    case ConstantKind::DistinctNan: return !value.nan_box().is_complex;
    default: return false;
  }
}

ConstantValue complex_value(ComplexParts c) { return ConstantValue::complex(c.real, c.imag); }

// Reduces a part to its direction: -inf becomes -1.0, while -3.0 becomes -0.0. The sign is kept on
// zeros because it decides the signs of the recovered result.
double unit_or_zero_with_sign(double part) { return std::copysign(std::isinf(part) ? 1.0 : 0.0, part); }
double zero_if_nan(double part) { return std::isnan(part) ? std::copysign(0.0, part) : part; }

// Smith's method, with the recovery of infinities and zeros for the newer rules. Nothing for a
// zero divisor.
std::optional<ComplexParts> complex_quotient(ComplexParts a, ComplexParts b, PythonVersion mode) {
  const double abs_real = std::fabs(b.real);
  const double abs_imag = std::fabs(b.imag);
  ComplexParts r;
  // Dividing by the larger part of b keeps the ratio within -1 .. 1 and avoids squaring the parts,
  // which could overflow. For (1+2j)/(3+4j) the second branch runs: ratio 0.75, denom 6.25, real
  // 2.75/6.25 = 0.44, imag 0.5/6.25 = 0.08.
  if (abs_real >= abs_imag) {
    // The real part is the larger one here, so if it is zero both parts are.
    if (abs_real == 0.0) return std::nullopt;
    const double ratio = b.imag / b.real;
    const double denom = b.real + b.imag * ratio;
    r.real = (a.real + a.imag * ratio) / denom;
    r.imag = (a.imag - a.real * ratio) / denom;
  } else if (abs_imag >= abs_real) {
    const double ratio = b.real / b.imag;
    const double denom = b.real * ratio + b.imag;
    r.real = (a.real * ratio + a.imag) / denom;
    r.imag = (a.imag * ratio - a.real) / denom;
  } else {
    // Both comparisons fail only when a part of the divisor is NaN.
    r.real = r.imag = NAN;
  }
  if (!uses_older_complex_rules(mode) && std::isnan(r.real) && std::isnan(r.imag)) {
    // An infinite dividend over a finite divisor stays infinite: (inf+nanj)/(1+0j) computes as
    // nan+nanj, and with x = 1 and y = 0 the real part is recovered as inf.
    if ((std::isinf(a.real) || std::isinf(a.imag)) && std::isfinite(b.real) && std::isfinite(b.imag)) {
      const double x = unit_or_zero_with_sign(a.real);
      const double y = unit_or_zero_with_sign(a.imag);
      r.real = kInfinity * (x * b.real + y * b.imag);
      r.imag = kInfinity * (y * b.real - x * b.imag);
    } else if ((std::isinf(abs_real) || std::isinf(abs_imag)) && std::isfinite(a.real) && std::isfinite(a.imag)) {
      // A finite dividend over an infinite divisor goes to zero: (1+1j)/(inf+infj) has the ratio
      // inf/inf, a NaN, and comes back as 0.0 in both parts. Multiplying by 0.0, not storing it,
      // keeps the sign.
      const double x = unit_or_zero_with_sign(b.real);
      const double y = unit_or_zero_with_sign(b.imag);
      r.real = 0.0 * (a.real * x + a.imag * y);
      r.imag = 0.0 * (a.imag * x - a.real * y);
    }
  }
  return r;
}

// A real dividend over a complex divisor (newer rules only).
std::optional<ComplexParts> real_over_complex(double a, ComplexParts b) {
  const double abs_real = std::fabs(b.real);
  const double abs_imag = std::fabs(b.imag);
  ComplexParts r;
  if (abs_real >= abs_imag) {
    if (abs_real == 0.0) return std::nullopt;
    const double ratio = b.imag / b.real;
    const double denom = b.real + b.imag * ratio;
    r.real = a / denom;
    // The dividend has no imaginary part at all, which shows in the sign of zero: 1/(2+0j) gives
    // the imaginary part -0.0 here, where complex_quotient with an imaginary part of 0.0 would
    // give 0.0.
    r.imag = (-a * ratio) / denom;
  } else if (abs_imag >= abs_real) {
    const double ratio = b.real / b.imag;
    const double denom = b.real * ratio + b.imag;
    r.real = (a * ratio) / denom;
    r.imag = (-a) / denom;
  } else {
    r.real = r.imag = NAN;
  }
  // Needs no test of the rules, since complex_true_divide comes here only under the newer ones.
  // 5/(inf+infj) is recovered as 0.0 and -0.0.
  if (std::isnan(r.real) && std::isnan(r.imag) && (std::isinf(b.real) || std::isinf(b.imag)) &&
      std::isfinite(a)) {
    const double x = unit_or_zero_with_sign(b.real);
    const double y = unit_or_zero_with_sign(b.imag);
    r.real = 0.0 * (a * x);
    r.imag = 0.0 * (-a * y);
  }
  return r;
}

}  // namespace

// Integers beyond 2^53 are rounded: 2^53 + 1 becomes 2^53. A LargeInt is divided by 1 to get its
// double, and an empty result of that division is passed on, so the caller does not fold.
std::optional<double> float_operand(const ConstantValue& value) {
  switch (value.kind()) {
    case ConstantKind::Bool: return value.as_bool() ? 1.0 : 0.0;
    case ConstantKind::SmallInt: return static_cast<double>(value.as_small_int());
    case ConstantKind::NegativeInt: return static_cast<double>(value.as_negative_int());
    case ConstantKind::LargeInt: return int_true_divide(value, ConstantValue::from_u64(1));
    case ConstantKind::Float: return value.as_float();
    case ConstantKind::DistinctNan:
      if (value.nan_box().is_complex) return std::nullopt;
      return value.nan_box().real;
    default: return std::nullopt;
  }
}

// A real operand gets the imaginary part 0.0; anything that float_operand refuses is refused here
// too.
std::optional<ComplexParts> complex_operand(const ConstantValue& value) {
  if (value.kind() == ConstantKind::Complex) return value.as_complex();
  if (value.kind() == ConstantKind::DistinctNan && value.nan_box().is_complex) {
    return ComplexParts{value.nan_box().real, value.nan_box().imag};
  }
  auto real = float_operand(value);
  if (!real) return std::nullopt;
  return ComplexParts{*real, 0.0};
}

std::optional<ConstantValue> float_arithmetic(const ConstantValue& left, Operator op, const ConstantValue& right) {
  auto a = float_operand(left);
  auto b = float_operand(right);
  if (!a || !b) return std::nullopt;
  switch (op) {
    case Operator::Add: return ConstantValue::float_value(*a + *b);
    case Operator::Sub: return ConstantValue::float_value(*a - *b);
    case Operator::Mult: return ConstantValue::float_value(*a * *b);
    case Operator::Div:
      // Catches -0.0 as well. Python raises an error for this division, so it must stay in the
      // program. Overflow is no such case: 1e308 * 10.0 folds to infinity.
      if (*b == 0.0) return std::nullopt;
      return ConstantValue::float_value(*a / *b);
    default: invariant_failure("float folding reached with an operator other than +, -, * or /");
  }
}

std::optional<ConstantValue> float_modulo(const ConstantValue& left, const ConstantValue& right) {
  auto a = float_operand(left);
  auto b = float_operand(right);
  if (!a || !b || *b == 0.0) return std::nullopt;
  double m = std::fmod(*a, *b);
  if (m != 0.0) {
    // fmod takes the sign of the dividend, Python's % that of the divisor. For -7.0 % 3.0, fmod
    // gives -1.0 and adding 3.0 gives 2.0.
    if ((*b < 0) != (m < 0)) m += *b;
  } else {
    // A zero remainder also follows the divisor: 6.0 % -3.0 is -0.0.
    m = std::copysign(0.0, *b);
  }
  return ConstantValue::float_value(m);
}

std::optional<ConstantValue> float_floor_divide(const ConstantValue& left, const ConstantValue& right) {
  auto a = float_operand(left);
  auto b = float_operand(right);
  if (!a || !b || *b == 0.0) return std::nullopt;
  double m = std::fmod(*a, *b);
  // Taking the remainder off first makes the quotient a whole number up to rounding. For -7.0 //
  // 2.0, m is -1.0 and d is -3.0; the signs of m and the divisor differ, so d drops to -4.0.
  double d = (*a - m) / *b;
  if (m != 0.0 && (*b < 0) != (m < 0)) d -= 1.0;
  double q;
  if (d != 0.0) {
    q = std::floor(d);
    // If rounding left d just below a whole number, floor lands one too low; this brings it back
    // to the nearest one.
    if (d - q > 0.5) q += 1.0;
  } else {
    // The sign comes from the true quotient, because d has lost it: -0.0 // 1.0 has d = 0.0 but
    // must give -0.0.
    q = std::copysign(0.0, *a / *b);
  }
  return ConstantValue::float_value(q);
}

std::optional<ConstantValue> float_power(double v, double w) {
  // The order of these tests matters: a zero exponent gives 1.0 even for a NaN base, and a base of
  // 1.0 gives 1.0 even for a NaN exponent.
  if (w == 0.0) return ConstantValue::float_value(1.0);
  if (std::isnan(v)) return ConstantValue::float_value(v);
  if (std::isnan(w)) return ConstantValue::float_value(v == 1.0 ? 1.0 : w);
  if (std::isfinite(v) && v < 0.0 && std::isfinite(w) && w != std::floor(w)) {
    // A negative base to a fractional power is complex: (v + 0j) ** (w + 0j) in polar form.
    const double vabs = std::hypot(v, 0.0);
    const double len = std::pow(vabs, w);
    // The angle of a negative real is pi. (-8.0) ** (1/3) has length 2 and phase pi/3, about
    // 1+1.73j.
    const double at = std::atan2(0.0, v);
    const double phase = at * w;
    ComplexParts r{len * std::cos(phase), len * std::sin(phase)};
    if (!std::isfinite(r.real) || !std::isfinite(r.imag)) return std::nullopt;
    return complex_value(r);
  }
  // Python raises ZeroDivisionError here. An exponent of -inf is let through, since pow then gives
  // infinity.
  if (v == 0.0 && std::isfinite(w) && w < 0.0) return std::nullopt;
  double r = std::pow(v, w);
  // An infinity from finite operands is an overflow, which Python raises, as in 10.0 ** 400; one
  // from an infinite operand is a proper result.
  if (std::isfinite(v) && std::isfinite(w) && !std::isfinite(r)) return std::nullopt;
  return ConstantValue::float_value(r);
}

ComplexParts complex_product(ComplexParts a, ComplexParts b, PythonVersion mode) {
  // The four products are kept apart because the recovery below must know whether one of them
  // overflowed, after the sums have turned to NaN.
  double ac = a.real * b.real, bd = a.imag * b.imag, ad = a.real * b.imag, bc = a.imag * b.real;
  ComplexParts r{ac - bd, ad + bc};
  if (uses_older_complex_rules(mode) || !(std::isnan(r.real) && std::isnan(r.imag))) return r;
  // Recover infinities that computed as nan+nanj.
  bool recalc = false;
  // (inf+nanj)*(1+1j) computes as nan+nanj; a becomes 1 and a zero, and the final step gives
  // inf+infj. The test of b that follows is separate, as both operands may be infinite.
  if (std::isinf(a.real) || std::isinf(a.imag)) {
    a.real = unit_or_zero_with_sign(a.real);
    a.imag = unit_or_zero_with_sign(a.imag);
    b.real = zero_if_nan(b.real);
    b.imag = zero_if_nan(b.imag);
    recalc = true;
  }
  if (std::isinf(b.real) || std::isinf(b.imag)) {
    b.real = unit_or_zero_with_sign(b.real);
    b.imag = unit_or_zero_with_sign(b.imag);
    a.real = zero_if_nan(a.real);
    a.imag = zero_if_nan(a.imag);
    recalc = true;
  }
  // No operand is infinite, but a product overflowed beside a NaN part, as in
  // (1e200+nanj)*(1e200+1e200j).
  if (!recalc && (std::isinf(ac) || std::isinf(bd) || std::isinf(ad) || std::isinf(bc))) {
    a.real = zero_if_nan(a.real);
    a.imag = zero_if_nan(a.imag);
    b.real = zero_if_nan(b.real);
    b.imag = zero_if_nan(b.imag);
    recalc = true;
  }
  if (recalc) {
    r.real = kInfinity * (a.real * b.real - a.imag * b.imag);
    r.imag = kInfinity * (a.real * b.imag + a.imag * b.real);
  }
  return r;
}

std::optional<ConstantValue> complex_add_sub_mul(const ConstantValue& left, Operator op,
                                                 const ConstantValue& right, PythonVersion mode) {
  auto a = complex_operand(left);
  auto b = complex_operand(right);
  if (!a || !b) return std::nullopt;
  bool left_complex = is_complex_operand(left);
  bool right_complex = is_complex_operand(right);
  // The older rules widen a real operand to a complex one with imaginary part 0.0. The newer ones
  // do so for no operand, which changes signed zeros and infinities in the branches below.
  if (uses_older_complex_rules(mode) || (left_complex && right_complex)) {
    switch (op) {
      case Operator::Add: return complex_value({a->real + b->real, a->imag + b->imag});
      case Operator::Sub: return complex_value({a->real - b->real, a->imag - b->imag});
      case Operator::Mult: return complex_value(complex_product(*a, *b, mode));
      default: invariant_failure("complex folding reached with an operator other than +, - or *");
    }
  }
  if (left_complex) {
    const double x = b->real;
    switch (op) {
      // The imaginary part is left alone: (1-0j) + 2 keeps -0.0, where adding 0.0 would make it
      // 0.0.
      case Operator::Add: return complex_value({a->real + x, a->imag});
      case Operator::Sub: return complex_value({a->real - x, a->imag});
      // Avoids inf * 0.0: (inf+1j) * 2 is inf+2j, where the widened product has a NaN imaginary
      // part.
      case Operator::Mult: return complex_value({a->real * x, a->imag * x});
      default: invariant_failure("complex folding reached with an operator other than +, - or *");
    }
  }
  if (right_complex) {
    const double x = a->real;
    switch (op) {
      case Operator::Add: return complex_value({x + b->real, b->imag});
      // Negates instead of subtracting from 0.0, so 1 - (2+0j) has the imaginary part -0.0.
      case Operator::Sub: return complex_value({x - b->real, -b->imag});
      case Operator::Mult: return complex_value({x * b->real, x * b->imag});
      default: invariant_failure("complex folding reached with an operator other than +, - or *");
    }
  }
  return std::nullopt;
}

std::optional<ConstantValue> complex_true_divide(const ConstantValue& left, const ConstantValue& right,
                                                 PythonVersion mode) {
  auto a = complex_operand(left);
  auto b = complex_operand(right);
  if (!a || !b) return std::nullopt;
  bool left_complex = is_complex_operand(left);
  bool right_complex = is_complex_operand(right);
  std::optional<ComplexParts> r;
  if (uses_older_complex_rules(mode) || (left_complex && right_complex)) {
    r = complex_quotient(*a, *b, mode);
  } else if (left_complex) {
    // This branch divides the parts directly, so it must test for zero itself; the two helper
    // functions report a zero divisor on their own.
    if (b->real == 0.0) return std::nullopt;
    r = ComplexParts{a->real / b->real, a->imag / b->real};
  } else if (right_complex) {
    r = real_over_complex(a->real, *b);
  } else {
    return std::nullopt;
  }
  if (!r) return std::nullopt;
  return complex_value(*r);
}

std::optional<ConstantValue> complex_power(const ConstantValue& left, const ConstantValue& right,
                                           PythonVersion mode) {
  auto a = complex_operand(left);
  auto b = complex_operand(right);
  if (!a || !b) return std::nullopt;
  ComplexParts r;
  // NaN and infinite exponents fail these tests, so the cast to long only sees whole numbers from
  // -100 to 100.
  if (b->imag == 0.0 && b->real == std::floor(b->real) && std::fabs(b->real) <= 100.0) {
    // Small integer exponent: repeated squaring, then the reciprocal for a negative one.
    long n = static_cast<long>(b->real);
    if (n == 0) {
      r = ComplexParts{1.0, 0.0};
    } else {
      long k = n < 0 ? -n : n;
      ComplexParts p = *a;
      r = ComplexParts{1.0, 0.0};
      // p holds the base to the power mask. For k = 5, r takes p at masks 1 and 4, giving p * p^4.
      // Regrouping the products could change the rounding of the result.
      for (long mask = 1; mask <= k; mask <<= 1) {
        if (k & mask) r = complex_product(r, p, mode);
        p = complex_product(p, p, mode);
      }
      if (n < 0) {
        // Gives nothing when the power is zero, as for 0j ** -1.
        auto reciprocal = complex_quotient(ComplexParts{1.0, 0.0}, r, mode);
        if (!reciprocal) return std::nullopt;
        r = *reciprocal;
      }
    }
  } else if (a->real == 0.0 && a->imag == 0.0) {
    // Python raises an error for a zero base with a negative or complex exponent. The exponent 0
    // never gets here; it gave 1+0j above.
    if (b->imag != 0.0 || b->real < 0.0) return std::nullopt;
    r = ComplexParts{0.0, 0.0};
  } else {
    // Polar form: with base length v and angle t, and exponent c+dj, the result has length v^c *
    // exp(-t*d) and phase t*c + d*log(v).
    const double vabs = std::hypot(a->real, a->imag);
    double len = std::pow(vabs, b->real);
    const double at = std::atan2(a->imag, a->real);
    double phase = at * b->real;
    if (b->imag != 0.0) {
      // 3.12 divides by the exponential; later releases multiply by its reciprocal's exponent.
      if (target::divides_complex_power_by_exponential(mode)) {
        len /= std::exp(at * b->imag);
      } else {
        len *= std::exp(-at * b->imag);
      }
      phase += b->imag * std::log(vabs);
    }
    // The sine and cosine of an infinite phase would be NaN.
    if (std::isinf(phase)) return std::nullopt;
    r = ComplexParts{len * std::cos(phase), len * std::sin(phase)};
  }
  // Refuses an overflow from either method; NaN parts pass through.
  if (std::isinf(r.real) || std::isinf(r.imag)) return std::nullopt;
  return complex_value(r);
}

std::optional<ConstantValue> fold_numeric_binary(const ConstantValue& left_in, Operator op,
                                                 const ConstantValue& right_in, PythonVersion mode) {
  // The kind tests below look for Float and Complex only, so a boxed NaN must be unwrapped first.
  // Its identity is dropped with the box.
  ConstantValue left = ConstantValue::plain_nan(left_in);
  ConstantValue right = ConstantValue::plain_nan(right_in);
  bool left_int = int_operand(left).has_value();
  bool right_int = int_operand(right).has_value();
  if (left_int && right_int) {
    switch (op) {
      case Operator::Add:
      case Operator::Sub:
      case Operator::Mult: return int_add_sub_mul(left, op, right);
      case Operator::Div: {
        // Dividing two integers gives a float: 4 / 2 folds to 2.0.
        auto q = int_true_divide(left, right);
        if (!q) return std::nullopt;
        return ConstantValue::float_value(*q);
      }
      case Operator::FloorDiv:
      case Operator::Mod: return int_floor_divide_modulo(left, op, right);
      case Operator::Pow: return int_power(left, right);
      case Operator::LShift:
      case Operator::RShift: return int_shift(left, op, right);
      case Operator::BitOr:
      case Operator::BitXor:
      case Operator::BitAnd: return int_bitwise(left, op, right);
      case Operator::MatMult: return std::nullopt;
    }
  }
  bool left_float = left.kind() == ConstantKind::Float;
  bool right_float = right.kind() == ConstantKind::Float;
  // At least one side must be a Float and the other a Float or an integer; a pair with a Complex
  // falls through to the next test.
  if ((left_float && (right_float || right_int)) || (right_float && left_int)) {
    switch (op) {
      case Operator::Add:
      case Operator::Sub:
      case Operator::Mult:
      case Operator::Div: return float_arithmetic(left, op, right);
      case Operator::FloorDiv: return float_floor_divide(left, right);
      case Operator::Mod: return float_modulo(left, right);
      case Operator::Pow: {
        auto v = float_operand(left);
        auto w = float_operand(right);
        if (!v || !w) return std::nullopt;
        return float_power(*v, *w);
      }
      default: return std::nullopt;
    }
  }
  bool left_complex = left.kind() == ConstantKind::Complex;
  bool right_complex = right.kind() == ConstantKind::Complex;
  if ((left_complex && (right_complex || is_real_operand(right))) ||
      (right_complex && is_real_operand(left))) {
    switch (op) {
      case Operator::Add:
      case Operator::Sub:
      case Operator::Mult: return complex_add_sub_mul(left, op, right, mode);
      case Operator::Div: return complex_true_divide(left, right, mode);
      case Operator::Pow: return complex_power(left, right, mode);
      // Python defines no //, % or bitwise operators for complex numbers, so these are left
      // unfolded.
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace tulo::constant
