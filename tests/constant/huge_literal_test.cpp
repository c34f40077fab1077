// Folding with huge integer literals stays fast: every operation on them is linear or goes
// through GMP, never a quadratic digit loop (a 1.2-million-bit literal would take seconds).
#include <gtest/gtest.h>

#include <string>

#include "constant/arithmetic.h"

namespace tulo::constant {
namespace {

using python::Operator;

TEST(HugeLiterals, FoldWithoutQuadraticWork) {
  std::string hex = "0x";
  for (int i = 0; i < 300000; ++i) hex.push_back("0123456789abcdef"[(i * 7 + 3) % 16]);
  ConstantValue h = big_int_from_literal(hex);
  ASSERT_EQ(h.kind(), ConstantKind::LargeInt);
  EXPECT_EQ(h.as_large_int().bit_length(), 300000u * 4 - 2);  // leading digit 3: two bits

  auto sum = int_add_sub_mul(h, Operator::Add, h);
  ASSERT_TRUE(sum);
  auto halved = int_shift(*sum, Operator::RShift, ConstantValue::from_u64(1));
  EXPECT_TRUE(ConstantValue::equal(EqualityMode::Key, *halved, h));
  auto one = int_floor_divide_modulo(h, Operator::FloorDiv, h);
  EXPECT_EQ(describe_constant(*one), "int 1");
  auto quotient = int_floor_divide_modulo(*sum, Operator::FloorDiv, ConstantValue::from_u64(3));
  auto remainder = int_floor_divide_modulo(*sum, Operator::Mod, ConstantValue::from_u64(3));
  ASSERT_TRUE(quotient && remainder);
  auto masked = int_bitwise(h, Operator::BitAnd, ConstantValue::from_i64(-1));
  EXPECT_TRUE(ConstantValue::equal(EqualityMode::Key, *masked, h));
  EXPECT_FALSE(int_true_divide(h, ConstantValue::from_u64(1)));  // beyond every double
  EXPECT_EQ(int_true_divide(h, h), 1.0);
  EXPECT_FALSE(int_add_sub_mul(h, Operator::Mult, ConstantValue::from_u64(2)));  // beyond 128 bits
  EXPECT_FALSE(int_power(h, ConstantValue::from_u64(2)));
  EXPECT_FALSE(float_operand(h));

  // A long decimal literal converts through GMP.
  std::string decimal(4300, '7');
  ConstantValue d = big_int_from_literal(decimal);
  EXPECT_EQ(describe_constant(d), "int " + decimal);
}

}  // namespace
}  // namespace tulo::constant
