#include "constant/constant_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "code_object/code_object.h"

namespace tulo::constant {
namespace {

using CV = ConstantValue;

const double kNan = std::numeric_limits<double>::quiet_NaN();

bool key_equal(const CV& a, const CV& b) { return CV::equal(EqualityMode::Key, a, b); }
bool py_equal(const CV& a, const CV& b) { return CV::equal(EqualityMode::Python, a, b); }

BigInt pow2(unsigned n) {
  BigInt one = BigInt::from_u64(1);
  one.digits = shift_magnitude_left(one.digits, n);
  return one;
}

TEST(ConstantValue, CanonicalIntegersAtTheirBoundaries) {
  EXPECT_EQ(CV::integer(BigInt::from_u64(0)).kind(), ConstantKind::SmallInt);
  EXPECT_EQ(CV::integer(BigInt::from_digits({}, true)).kind(), ConstantKind::SmallInt);  // no -0
  EXPECT_EQ(CV::integer(BigInt::from_u64(~uint64_t{0})).kind(), ConstantKind::SmallInt);
  EXPECT_EQ(CV::integer(pow2(64)).kind(), ConstantKind::LargeInt);
  EXPECT_EQ(pow2(64).digits, (Digits{0, 0, 0, 0, 16}));

  BigInt min_i64 = pow2(63);
  min_i64.negative = true;
  CV v = CV::integer(min_i64);
  ASSERT_EQ(v.kind(), ConstantKind::NegativeInt);
  EXPECT_EQ(v.as_negative_int(), std::numeric_limits<int64_t>::min());

  BigInt below = add_signed(min_i64, BigInt::from_i64(-1));
  CV w = CV::integer(below);
  ASSERT_EQ(w.kind(), ConstantKind::LargeInt);
  EXPECT_TRUE(w.as_large_int().negative);
  EXPECT_EQ(w.as_large_int().digits, (Digits{1, 0, 0, 0, 8}));
}

// Python equality among Booleans and integers: the numbers decide, whatever the kinds
// (True == 1, -2^63 is no 2^63, big integers equal to word-sized ones only by value).
TEST(ConstantValue, PythonEqualityOfIntegersFollowsTheirValues) {
  const int64_t min = std::numeric_limits<int64_t>::min();
  const CV values[] = {CV::boolean(false), CV::boolean(true),  CV::from_u64(0), CV::from_u64(1),
                       CV::from_i64(-1),   CV::from_i64(min), CV::from_u64(uint64_t{1} << 63),
                       CV::from_u64(UINT64_MAX), CV::integer(BigInt::from_digits({0, 0, 0, 0, 16}, true)),
                       CV::float_value(1.0)};
  // The value of each as a decimal text (Booleans as 0 and 1).
  const std::string numbers[] = {"0", "1", "0", "1", "-1", "-9223372036854775808", "9223372036854775808",
                                 "18446744073709551615", "-18446744073709551616", "1"};
  ASSERT_EQ(values[8].kind(), ConstantKind::LargeInt);
  for (size_t i = 0; i < std::size(values); ++i) {
    for (size_t j = 0; j < std::size(values); ++j) {
      EXPECT_EQ(py_equal(values[i], values[j]), numbers[i] == numbers[j]) << i << " " << j;
    }
  }
}

TEST(ConstantValue, KeyEqualityKeepsTypesAndSignedZerosApart) {
  CV values[] = {CV::boolean(true), CV::from_u64(1), CV::float_value(1.0), CV::complex(1.0, 0.0)};
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = 0; j < 4; ++j) {
      EXPECT_EQ(key_equal(values[i], values[j]), i == j) << i << " " << j;
      EXPECT_TRUE(py_equal(values[i], values[j])) << i << " " << j;
    }
  }
  EXPECT_FALSE(key_equal(CV::float_value(0.0), CV::float_value(-0.0)));
  EXPECT_TRUE(py_equal(CV::float_value(0.0), CV::float_value(-0.0)));
  EXPECT_FALSE(key_equal(CV::complex(0.0, 0.0), CV::complex(0.0, -0.0)));
  EXPECT_TRUE(key_equal(CV::float_value(kNan), CV::float_value(kNan)));  // same bits
  EXPECT_FALSE(py_equal(CV::float_value(kNan), CV::float_value(kNan)));
}

TEST(ConstantValue, ContainersFollowTheModeInside) {
  CV a = CV::tuple({CV::from_u64(1), CV::tuple({CV::from_u64(2)})});
  CV b = CV::tuple({CV::from_u64(1), CV::tuple({CV::float_value(2.0)})});
  EXPECT_FALSE(key_equal(a, b));
  EXPECT_TRUE(py_equal(a, b));
  EXPECT_TRUE(key_equal(CV::frozenset({CV::from_u64(1), CV::from_u64(2)}),
                        CV::frozenset({CV::from_u64(2), CV::from_u64(1)})));
  EXPECT_FALSE(key_equal(CV::str("a"), CV::raw_str("a")));
  EXPECT_FALSE(key_equal(CV::str(""), CV::bytes("")));
  // Slices compare their parts by key even in Python mode.
  EXPECT_FALSE(py_equal(CV::slice(CV::from_u64(1), CV(), CV()), CV::slice(CV::float_value(1.0), CV(), CV())));
}

TEST(ConstantValue, FloatsAgainstIntegers) {
  BigInt two64 = pow2(64);
  EXPECT_TRUE(py_equal(CV::float_value(std::ldexp(1.0, 64)), CV::integer(two64)));
  EXPECT_TRUE(py_equal(CV::float_value(-std::ldexp(1.0, 100)), CV::integer(BigInt::from_digits(pow2(100).digits, true))));
  EXPECT_FALSE(py_equal(CV::float_value(0.5), CV::from_u64(0)));
  EXPECT_FALSE(py_equal(CV::float_value(INFINITY), CV::integer(pow2(1100))));
  EXPECT_TRUE(py_equal(CV::float_value(-0.0), CV::from_u64(0)));
  EXPECT_TRUE(py_equal(CV::float_value(-3.0), CV::from_i64(-3)));
  EXPECT_FALSE(py_equal(CV::float_value(9007199254740992.0), CV::from_u64(9007199254740993)));
}

TEST(ConstantValue, DistinctNanIdentity) {
  CV a = CV::make_nan_distinct(CV::float_value(kNan), 5);
  CV b = CV::make_nan_distinct(CV::float_value(kNan), 5);
  CV c = CV::make_nan_distinct(CV::float_value(kNan), 6);
  ASSERT_EQ(a.kind(), ConstantKind::DistinctNan);
  for (auto mode : {EqualityMode::Key, EqualityMode::Python}) {
    EXPECT_TRUE(CV::equal(mode, a, b));
    EXPECT_FALSE(CV::equal(mode, a, c));
    EXPECT_FALSE(CV::equal(mode, a, CV::float_value(kNan)));
  }
  EXPECT_EQ(CV::make_nan_distinct(CV::float_value(1.0), 5).kind(), ConstantKind::Float);
  CV cn = CV::make_nan_distinct(CV::complex(1.0, kNan), 9);
  ASSERT_EQ(cn.kind(), ConstantKind::DistinctNan);
  EXPECT_TRUE(cn.nan_box().is_complex);
  EXPECT_EQ(CV::plain_nan(cn).kind(), ConstantKind::Complex);
  EXPECT_EQ(CV::plain_nan(a).kind(), ConstantKind::Float);

  // A shared identity is one object: copies keep it, another token is another object.
  auto shared_nan = [] {
    NanBox box;
    box.real = kNan;
    box.identity = NanIdentity::shared(std::make_shared<const NanToken>());
    return CV::distinct_nan(std::move(box));
  };
  CV t = CV::tuple({shared_nan(), c});
  CV copy = t;
  EXPECT_TRUE(key_equal(copy, t));
  EXPECT_FALSE(key_equal(copy.elements()[0], shared_nan()));
  EXPECT_FALSE(key_equal(copy.elements()[0], a));
}

TEST(ConstantValue, TruthValues) {
  EXPECT_TRUE(CV::slice(CV(), CV(), CV()).truthiness());
  EXPECT_FALSE(CV::complex(0.0, -0.0).truthiness());
  EXPECT_TRUE(CV::float_value(kNan).truthiness());
  EXPECT_FALSE(CV::float_value(-0.0).truthiness());
  EXPECT_FALSE(CV::tuple({}).truthiness());
  EXPECT_FALSE(CV().truthiness());
  EXPECT_TRUE(CV::ellipsis().truthiness());
  EXPECT_TRUE(CV::integer(pow2(70)).truthiness());
  EXPECT_FALSE(CV::bytes("").truthiness());
}

TEST(ConstantValue, FrozensetMembersKeepFirstOccurrences) {
  auto members = CV::set_members_from_values(
      {CV::boolean(true), CV::from_u64(1), CV::float_value(1.0), CV::from_u64(2)});
  ASSERT_EQ(members.size(), 2u);
  EXPECT_TRUE(key_equal(members[0], CV::boolean(true)));
  EXPECT_TRUE(key_equal(members[1], CV::from_u64(2)));
  CV zeros[] = {CV::float_value(0.0), CV::float_value(-0.0)};
  auto z = CV::set_members_from_slice(zeros);
  ASSERT_EQ(z.size(), 1u);
  EXPECT_FALSE(std::signbit(z[0].as_float()));
}

TEST(ConstantValue, StructuralHashFollowsKeyEquality) {
  EXPECT_EQ(CV::frozenset({CV::from_u64(1), CV::str("a")}).structural_hash(),
            CV::frozenset({CV::str("a"), CV::from_u64(1)}).structural_hash());
  EXPECT_NE(CV::float_value(0.0).structural_hash(), CV::float_value(-0.0).structural_hash());
  EXPECT_FALSE(CV::frozenset({CV::from_u64(1), CV::from_u64(1)}).structural_hash().has_value());
  EXPECT_FALSE(CV::tuple({CV::frozenset({CV::from_u64(1), CV::from_u64(1)})}).structural_hash().has_value());
}

TEST(ConstantValue, Negation) {
  struct Case {
    CV in;
    std::string out;
  } cases[] = {
      {CV::boolean(false), "int 0"},
      {CV::boolean(true), "int -1"},
      {CV::from_u64(0), "int 0"},
      {CV::from_u64(uint64_t{1} << 63), "int -9223372036854775808"},
      {CV::from_u64((uint64_t{1} << 63) + 1), "int -9223372036854775809"},
      {CV::from_i64(std::numeric_limits<int64_t>::min()), "int 9223372036854775808"},
      {CV::from_u64(7), "int -7"},
      {CV::from_i64(-7), "int 7"},
      {CV::float_value(0.0), "float 0x8000000000000000"},
      {CV::complex(1.0, -0.0), "complex 0xbff0000000000000 0x0000000000000000"},
  };
  for (auto& c : cases) {
    auto negated = negate_constant(c.in);
    ASSERT_TRUE(negated.has_value());
    EXPECT_EQ(describe_constant(*negated), c.out);
    EXPECT_TRUE(key_equal(CV::integer(BigInt{}), CV::from_u64(0)));
  }
  auto big = negate_constant(CV::from_u64((uint64_t{1} << 63) + 1));
  ASSERT_EQ(big->kind(), ConstantKind::LargeInt);
  EXPECT_EQ(big->as_large_int().digits, (Digits{1, 0, 0, 0, 8}));
  auto back = negate_constant(*big);
  EXPECT_EQ(back->kind(), ConstantKind::SmallInt);
  // Results in the canonical integer kinds, native as far as they reach.
  EXPECT_EQ(negate_constant(CV::from_u64(uint64_t{1} << 63))->kind(), ConstantKind::NegativeInt);
  EXPECT_EQ(negate_constant(CV::from_i64(std::numeric_limits<int64_t>::min()))->kind(), ConstantKind::SmallInt);
  EXPECT_EQ(negate_constant(CV::from_u64(0))->kind(), ConstantKind::SmallInt);
  EXPECT_FALSE(negate_constant(CV::str("x")).has_value());
  CV nan = CV::make_nan_distinct(CV::float_value(kNan), 1);
  auto negated_nan = negate_constant(nan);
  ASSERT_EQ(negated_nan->kind(), ConstantKind::DistinctNan);
  EXPECT_FALSE(key_equal(*negated_nan, nan));
}

TEST(ConstantValue, CodeObjectsCompareFieldByField) {
  auto a = std::make_shared<code_object::CodeObject>();
  a->name = "f";
  a->constants.push_back(CV::float_value(0.0));
  auto b = std::make_shared<code_object::CodeObject>(*a);
  EXPECT_TRUE(key_equal(CV::code(a), CV::code(b)));
  b->constants[0] = CV::float_value(-0.0);
  EXPECT_FALSE(key_equal(CV::code(a), CV::code(b)));
}

}  // namespace
}  // namespace tulo::constant
