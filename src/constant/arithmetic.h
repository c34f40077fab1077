// Constant arithmetic on integers, floats and complex numbers, exactly as CPython computes it
// when its compiler folds an operator, and refusing exactly where CPython's compiler refuses to
// fold (a result of nothing). Nothing here reports an error: an operation that is not folded is
// compiled normally by the caller.
//
// Integer folding is limited by CPython's compile-time limits: products, powers and left shifts
// whose result could exceed 128 bits are refused before they are computed. Floats follow IEEE
// binary64 with round-to-nearest (the build disables contraction and fast-math), and the C
// library's pow/hypot/atan2/sin/cos/exp/log on glibc, as CPython's own arithmetic does.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/python_version.h"
#include "constant/constant_value.h"
#include "python/ast.h"
#include "target/changes.h"

namespace tulo::constant {

// The binary operators of the syntax tree.
using Operator = python::Operator;

// A mode before 3.14 selects the older rules of complex arithmetic (see
// target::uses_new_complex_rules).
inline bool uses_older_complex_rules(PythonVersion mode) { return !target::uses_new_complex_rules(mode); }

// ---- integers ----

// Bool (0 or 1), SmallInt, NegativeInt, LargeInt as a normalised BigInt; nothing otherwise.
std::optional<BigInt> int_operand(const ConstantValue& value);

// +, -, *: a canonical integer; * beyond 128 bits is refused.
std::optional<ConstantValue> int_add_sub_mul(const ConstantValue& left, Operator op, const ConstantValue& right);
// The double nearest to the exact quotient (ties to even); nothing for a zero divisor or a
// quotient that rounds to 2^1024 or beyond.
std::optional<double> int_true_divide(const ConstantValue& left, const ConstantValue& right);
// //, %: floor quotient or remainder with the divisor's sign; nothing for a zero divisor.
std::optional<ConstantValue> int_floor_divide_modulo(const ConstantValue& left, Operator op,
                                                     const ConstantValue& right);
// **: an integer, a Float or Complex for a negative exponent, or nothing.
std::optional<ConstantValue> int_power(const ConstantValue& base, const ConstantValue& exponent);
// <<, >>.
std::optional<ConstantValue> int_shift(const ConstantValue& left, Operator op, const ConstantValue& right);
// |, ^, &: a Bool for two Bools, an integer otherwise.
std::optional<ConstantValue> int_bitwise(const ConstantValue& left, Operator op, const ConstantValue& right);

// The LargeInt of an integer literal's source text (at least 2^64 by construction).
ConstantValue big_int_from_literal(std::string_view text);

// ---- floats and complex numbers ----

// Bool, the integers (correctly rounded; nothing when out of range), Float, a float DistinctNan.
std::optional<double> float_operand(const ConstantValue& value);
// A real operand as (x, 0.0), a Complex, a complex DistinctNan.
std::optional<ComplexParts> complex_operand(const ConstantValue& value);

// +, -, *, / of two real operands, at least one of them a Float; / by a zero is refused.
std::optional<ConstantValue> float_arithmetic(const ConstantValue& left, Operator op, const ConstantValue& right);
std::optional<ConstantValue> float_modulo(const ConstantValue& left, const ConstantValue& right);
std::optional<ConstantValue> float_floor_divide(const ConstantValue& left, const ConstantValue& right);
// A Float, a Complex (negative base to a non-integral power), or nothing.
std::optional<ConstantValue> float_power(double base, double exponent);

ComplexParts complex_product(ComplexParts a, ComplexParts b, PythonVersion mode);
std::optional<ConstantValue> complex_add_sub_mul(const ConstantValue& left, Operator op,
                                                 const ConstantValue& right, PythonVersion mode);
std::optional<ConstantValue> complex_true_divide(const ConstantValue& left, const ConstantValue& right,
                                                 PythonVersion mode);
std::optional<ConstantValue> complex_power(const ConstantValue& left, const ConstantValue& right,
                                           PythonVersion mode);

// The arithmetic rule of a binary operator over two folded operands (DistinctNan operands are
// taken as their plain values): the numeric columns of the folder; sequences are not handled
// here. Nothing when the operator does not fold for these operands.
std::optional<ConstantValue> fold_numeric_binary(const ConstantValue& left, Operator op,
                                                 const ConstantValue& right, PythonVersion mode);

}  // namespace tulo::constant
