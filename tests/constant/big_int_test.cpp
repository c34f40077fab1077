/*
 * Checks arithmetic on magnitudes stored as 15-bit digits, lowest first, and the signed values
 * built on them. Most expectations come from an identity, not a stored result: text is parsed and
 * rendered back, a product is divided again, a left shift is undone.
 */
#include "constant/big_int.h"

#include <gtest/gtest.h>

#include <string>

namespace tulo::constant {
namespace {

TEST(BigInt, LiteralTextsOfTheSameValueGiveTheSameDigits) {
  // 16 in the fifth digit stands for 16 * 2^60 = 2^64.
  Digits two64{0, 0, 0, 0, 16};
  EXPECT_EQ(parse_int_digits("0x1_0000_0000_0000_0000"), two64);
  EXPECT_EQ(parse_int_digits("18446744073709551616"), two64);
  EXPECT_EQ(parse_int_digits("0b1" + std::string(64, '0')), two64);
  EXPECT_EQ(parse_int_digits("0O2" + std::string(21, '0')), two64);
  // 0xffff is 1 * 32768 + 32767, hence the low digit 0x7fff and then 1.
  EXPECT_EQ(parse_int_digits("0XfFfF"), (Digits{0x7fff, 1}));
  EXPECT_EQ(parse_int_digits("0"), (Digits{0}));
  EXPECT_EQ(parse_int_digits("0x0"), (Digits{0}));
}

TEST(BigInt, LongDecimalLiteralsRoundTripThroughText) {
  // 300 digits go through GMP; the decimal rendering must give the text back.
  std::string text;
  // The digits cycle through 1 to 9, so there is no leading zero for the rendering to lose.
  for (int i = 0; i < 300; ++i) text.push_back(static_cast<char>('1' + i % 9));
  BigInt value = BigInt::from_digits(parse_int_digits(text), false);
  EXPECT_EQ(big_int_to_decimal(value), text);
  // The same through the short path, digit by digit: 10 * value + 7.
  Digits ten_times = multiply_magnitudes(value.digits, BigInt::from_u64(10).digits);
  BigInt next = add_signed(BigInt::from_digits(ten_times, false), BigInt::from_u64(7));
  EXPECT_EQ(big_int_to_decimal(next), text + "7");
}

TEST(BigInt, GmpAndSchoolbookProductsAgree) {
  Digits a = parse_int_digits("0x" + std::string(200, 'f'));  // 800 bits: GMP path
  Digits b = parse_int_digits("0x" + std::string(180, 'e'));
  Digits product = multiply_magnitudes(a, b);
  // (a * b) / b == a, remainder 0, checked with the division.
  MagnitudeDivision d = divide_magnitudes(product, b);
  EXPECT_EQ(d.quotient, a);
  // A zero remainder has no digits at all, while parsing "0" gives the single digit 0.
  EXPECT_TRUE(d.remainder.empty());
  Digits small{3};
  EXPECT_EQ(multiply_magnitudes(a, small), add_magnitudes(add_magnitudes(a, a), a));
}

TEST(BigInt, ShiftsAndBitLengths) {
  Digits one{1};
  for (unsigned n : {0u, 1u, 14u, 15u, 16u, 63u, 64u, 127u, 1000u}) {
    Digits shifted = shift_magnitude_left(one, n);
    // 2^n has n + 1 bits, so shifting back by n restores 1 and shifting by n + 1 drops its only
    // set bit.
    EXPECT_EQ(magnitude_bit_length(shifted), n + 1) << n;
    ShiftedRight back = shift_magnitude_right(shifted, n);
    EXPECT_EQ(back.digits, one) << n;
    EXPECT_FALSE(back.lost_bits);
    ShiftedRight past = shift_magnitude_right(shifted, n + 1);
    EXPECT_TRUE(past.digits.empty());
    EXPECT_TRUE(past.lost_bits);
  }
  // 5 is 101 in binary and loses a set bit; 4 is 100 and loses only a zero.
  EXPECT_TRUE(shift_magnitude_right(Digits{5}, 1).lost_bits);
  EXPECT_FALSE(shift_magnitude_right(Digits{4}, 1).lost_bits);
}

TEST(BigInt, SignedAdditionNeverGivesNegativeZero) {
  BigInt five = BigInt::from_i64(5);
  BigInt minus_five = BigInt::from_i64(-5);
  BigInt zero = add_signed(five, minus_five);
  EXPECT_TRUE(zero.is_zero());
  // The sign is checked apart from `is_zero`, since it is a field of its own beside the digits.
  EXPECT_FALSE(zero.negative);
  EXPECT_EQ(add_signed(BigInt::from_i64(-7), BigInt::from_i64(3)), BigInt::from_i64(-4));
  EXPECT_EQ(add_signed(BigInt::from_i64(3), BigInt::from_i64(-7)), BigInt::from_i64(-4));
}

}  // namespace
}  // namespace tulo::constant
