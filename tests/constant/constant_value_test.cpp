/*
 * Exercises constant values from construction to hashing: which kind a number settles into, when
 * two values are equal, what a set keeps, and how hashing and negation agree with that. Two
 * equalities run through the tests: Key, which separates kinds, signs of zero and NaN bits, and
 * Python, which goes by numeric value. Most tests build values with the CV factories and compare
 * them in one or both modes; the set and negation tests compare describe_constant texts as well,
 * since these show exact float bits. The tests share only a NaN constant and three small helpers,
 * so they can run in any order.
 */
#include "constant/constant_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "code_object/code_object.h"

namespace tulo::constant {
namespace {

using CV = ConstantValue;

// The expected texts of the set member tests spell this value as 0x7ff8000000000000, so its bit
// pattern matters there, not just its being a NaN.
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Argument order can matter here: for frozensets that hold duplicates, the result may be true one
// way and false the other, as DeepFingerprintsOfFrozensetsReadTheirMembers shows.
bool key_equal(const CV& a, const CV& b) { return CV::equal(EqualityMode::Key, a, b); }
bool py_equal(const CV& a, const CV& b) { return CV::equal(EqualityMode::Python, a, b); }

// Shifts the magnitude of 1 left by n and leaves the sign positive. Digits hold 15 bits each,
// lowest first, so pow2(64) is {0, 0, 0, 0, 16}: four digits cover 60 bits and 16 is 2^4. The
// result is a bare BigInt; CV::integer must still pick its kind.
BigInt pow2(unsigned n) {
  BigInt one = BigInt::from_u64(1);
  one.digits = shift_magnitude_left(one.digits, n);
  return one;
}

TEST(ConstantValue, CanonicalIntegersAtTheirBoundaries) {
  EXPECT_EQ(CV::integer(BigInt::from_u64(0)).kind(), ConstantKind::SmallInt);
  EXPECT_EQ(CV::integer(BigInt::from_digits({}, true)).kind(), ConstantKind::SmallInt);  // no -0
  // 2^64 - 1 is the last value that fits SmallInt; 2^64 on the next line is the first positive one
  // to need LargeInt.
  EXPECT_EQ(CV::integer(BigInt::from_u64(~uint64_t{0})).kind(), ConstantKind::SmallInt);
  EXPECT_EQ(CV::integer(pow2(64)).kind(), ConstantKind::LargeInt);
  EXPECT_EQ(pow2(64).digits, (Digits{0, 0, 0, 0, 16}));

  // -2^63 is the lowest value NegativeInt can hold, as its payload is an int64_t.
  BigInt min_i64 = pow2(63);
  min_i64.negative = true;
  CV v = CV::integer(min_i64);
  ASSERT_EQ(v.kind(), ConstantKind::NegativeInt);
  EXPECT_EQ(v.as_negative_int(), std::numeric_limits<int64_t>::min());

  // One below the int64_t range gives -(2^63 + 1). The sign is kept apart from the magnitude,
  // whose digits are 1 + 8 * 2^60.
  BigInt below = add_signed(min_i64, BigInt::from_i64(-1));
  CV w = CV::integer(below);
  ASSERT_EQ(w.kind(), ConstantKind::LargeInt);
  EXPECT_TRUE(w.as_large_int().negative);
  EXPECT_EQ(w.as_large_int().digits, (Digits{1, 0, 0, 0, 8}));
}

// Python equality among Booleans and integers: the numbers decide, whatever the kinds
// (True == 1, -2^63 is no 2^63, big integers equal to word-sized ones only by value).
TEST(ConstantValue, PythonEqualityOfIntegersFollowsTheirValues) {
  // The list pairs values whose 64-bit words coincide: -1 with UINT64_MAX, and -2^63 with 2^63. An
  // equality that compared the words without their signs would fail on them.
  const int64_t min = std::numeric_limits<int64_t>::min();
  const CV values[] = {CV::boolean(false), CV::boolean(true),  CV::from_u64(0), CV::from_u64(1),
                       CV::from_i64(-1),   CV::from_i64(min), CV::from_u64(uint64_t{1} << 63),
                       CV::from_u64(UINT64_MAX), CV::integer(BigInt::from_digits({0, 0, 0, 0, 16}, true)),
                       CV::float_value(1.0)};
  // The value of each as a decimal text (Booleans as 0 and 1).
  const std::string numbers[] = {"0", "1", "0", "1", "-1", "-9223372036854775808", "9223372036854775808",
                                 "18446744073709551615", "-18446744073709551616", "1"};
  // Entry 8 is -2^64. Were it not a LargeInt, the loop would no longer cover comparisons between
  // word-sized and big integers.
  ASSERT_EQ(values[8].kind(), ConstantKind::LargeInt);
  // Visits every ordered pair, so equality is checked in both directions and of each value with
  // itself. The two arrays are parallel: an entry added to one needs its text at the same index in
  // the other.
  for (size_t i = 0; i < std::size(values); ++i) {
    for (size_t j = 0; j < std::size(values); ++j) {
      EXPECT_EQ(py_equal(values[i], values[j]), numbers[i] == numbers[j]) << i << " " << j;
    }
  }
}

TEST(ConstantValue, KeyEqualityKeepsTypesAndSignedZerosApart) {
  // Four spellings of the number one. Python mode finds all sixteen pairs equal, while Key mode
  // accepts only the four on the diagonal.
  CV values[] = {CV::boolean(true), CV::from_u64(1), CV::float_value(1.0), CV::complex(1.0, 0.0)};
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = 0; j < 4; ++j) {
      EXPECT_EQ(key_equal(values[i], values[j]), i == j) << i << " " << j;
      EXPECT_TRUE(py_equal(values[i], values[j])) << i << " " << j;
    }
  }
  EXPECT_FALSE(key_equal(CV::float_value(0.0), CV::float_value(-0.0)));
  EXPECT_TRUE(py_equal(CV::float_value(0.0), CV::float_value(-0.0)));
  // Only the sign of the imaginary zero differs, so both parts of a complex number have to be
  // compared by bits.
  EXPECT_FALSE(key_equal(CV::complex(0.0, 0.0), CV::complex(0.0, -0.0)));
  EXPECT_TRUE(key_equal(CV::float_value(kNan), CV::float_value(kNan)));  // same bits
  EXPECT_FALSE(py_equal(CV::float_value(kNan), CV::float_value(kNan)));
}

TEST(ConstantValue, ContainersFollowTheModeInside) {
  // The two tuples differ only in the inner 2 against 2.0, so the outcome depends on the mode
  // being passed down through both levels.
  CV a = CV::tuple({CV::from_u64(1), CV::tuple({CV::from_u64(2)})});
  CV b = CV::tuple({CV::from_u64(1), CV::tuple({CV::float_value(2.0)})});
  EXPECT_FALSE(key_equal(a, b));
  EXPECT_TRUE(py_equal(a, b));
  // Frozensets compare without regard to member order, even in Key mode.
  EXPECT_TRUE(key_equal(CV::frozenset({CV::from_u64(1), CV::from_u64(2)}),
                        CV::frozenset({CV::from_u64(2), CV::from_u64(1)})));
  // The two string kinds stay distinct with the same characters, so code that changes one into the
  // other changes the key.
  EXPECT_FALSE(key_equal(CV::str("a"), CV::raw_str("a")));
  EXPECT_FALSE(key_equal(CV::str(""), CV::bytes("")));
  // Slices compare their parts by key even in Python mode.
  EXPECT_FALSE(py_equal(CV::slice(CV::from_u64(1), CV(), CV()), CV::slice(CV::float_value(1.0), CV(), CV())));
}

TEST(ConstantValue, FloatsAgainstIntegers) {
  BigInt two64 = pow2(64);
  EXPECT_TRUE(py_equal(CV::float_value(std::ldexp(1.0, 64)), CV::integer(two64)));
  // -2^100 is a power of two and thus exact as a double, so a big negative integer can equal a
  // float.
  EXPECT_TRUE(py_equal(CV::float_value(-std::ldexp(1.0, 100)), CV::integer(BigInt::from_digits(pow2(100).digits, true))));
  // Truncating the float to an integer before comparing would turn 0.5 into 0 and give a wrong
  // match.
  EXPECT_FALSE(py_equal(CV::float_value(0.5), CV::from_u64(0)));
  // 2^1100 is beyond the largest finite double. Converting it to double could yield infinity,
  // which must not count as equality.
  EXPECT_FALSE(py_equal(CV::float_value(INFINITY), CV::integer(pow2(1100))));
  EXPECT_TRUE(py_equal(CV::float_value(-0.0), CV::from_u64(0)));
  EXPECT_TRUE(py_equal(CV::float_value(-3.0), CV::from_i64(-3)));
  // 2^53 + 1 has no exact double and would round to 2^53, so comparing through a conversion to
  // double would wrongly report equality.
  EXPECT_FALSE(py_equal(CV::float_value(9007199254740992.0), CV::from_u64(9007199254740993)));
}

TEST(ConstantValue, DistinctNanIdentity) {
  // The number passed along with the NaN is its identity: a and b share 5 and are equal in both
  // modes, although a plain NaN is not equal to itself in Python mode. c carries 6 and is a
  // different object.
  CV a = CV::make_nan_distinct(CV::float_value(kNan), 5);
  CV b = CV::make_nan_distinct(CV::float_value(kNan), 5);
  CV c = CV::make_nan_distinct(CV::float_value(kNan), 6);
  ASSERT_EQ(a.kind(), ConstantKind::DistinctNan);
  for (auto mode : {EqualityMode::Key, EqualityMode::Python}) {
    EXPECT_TRUE(CV::equal(mode, a, b));
    EXPECT_FALSE(CV::equal(mode, a, c));
    EXPECT_FALSE(CV::equal(mode, a, CV::float_value(kNan)));
  }
  // A value without a NaN passes through unboxed.
  EXPECT_EQ(CV::make_nan_distinct(CV::float_value(1.0), 5).kind(), ConstantKind::Float);
  // One NaN part is enough to box a complex number. The box remembers that it was complex, which
  // lets plain_nan restore the right kind below.
  CV cn = CV::make_nan_distinct(CV::complex(1.0, kNan), 9);
  ASSERT_EQ(cn.kind(), ConstantKind::DistinctNan);
  EXPECT_TRUE(cn.nan_box().is_complex);
  EXPECT_EQ(CV::plain_nan(cn).kind(), ConstantKind::Complex);
  EXPECT_EQ(CV::plain_nan(a).kind(), ConstantKind::Float);

  // A shared identity is one object: copies keep it, another token is another object.
  auto shared_nan = [] {
    NanBox box;
    box.real = kNan;
    // Each call makes a fresh token, so two calls yield NaNs that differ in identity though their
    // bits are the same.
    box.identity = NanIdentity::shared(std::make_shared<const NanToken>());
    return CV::distinct_nan(std::move(box));
  };
  CV t = CV::tuple({shared_nan(), c});
  CV copy = t;
  EXPECT_TRUE(key_equal(copy, t));
  EXPECT_FALSE(key_equal(copy.elements()[0], shared_nan()));
  // A token identity never matches the numbered one of a, even with equal NaN bits.
  EXPECT_FALSE(key_equal(copy.elements()[0], a));
}

TEST(ConstantValue, TruthValues) {
  // A slice is true even when all its parts are None.
  EXPECT_TRUE(CV::slice(CV(), CV(), CV()).truthiness());
  EXPECT_FALSE(CV::complex(0.0, -0.0).truthiness());
  // A NaN is true because it is not equal to zero.
  EXPECT_TRUE(CV::float_value(kNan).truthiness());
  EXPECT_FALSE(CV::float_value(-0.0).truthiness());
  EXPECT_FALSE(CV::tuple({}).truthiness());
  EXPECT_FALSE(CV().truthiness());
  EXPECT_TRUE(CV::ellipsis().truthiness());
  // 2^70 has four zero digits below its top digit of 1024, so looking at the lowest digit alone
  // would call it false.
  EXPECT_TRUE(CV::integer(pow2(70)).truthiness());
  EXPECT_FALSE(CV::bytes("").truthiness());
}

TEST(ConstantValue, FrozensetMembersKeepFirstOccurrences) {
  // True, 1 and 1.0 are Python-equal and fold into the first of them, leaving True and 2.
  auto members = CV::set_members_from_values(
      {CV::boolean(true), CV::from_u64(1), CV::float_value(1.0), CV::from_u64(2)});
  ASSERT_EQ(members.size(), 2u);
  EXPECT_TRUE(key_equal(members[0], CV::boolean(true)));
  EXPECT_TRUE(key_equal(members[1], CV::from_u64(2)));
  CV zeros[] = {CV::float_value(0.0), CV::float_value(-0.0)};
  auto z = CV::set_members_from_slice(zeros);
  ASSERT_EQ(z.size(), 1u);
  // Comparing with -0.0 by == would accept the other zero too, so signbit tells that the first one
  // stayed.
  EXPECT_FALSE(std::signbit(z[0].as_float()));
}

// Each group holds values Python-equal to each other and to no value of another group: they
// share python_hash whatever their kinds, and groups that hold more than 16 members compare
// by it.
TEST(ConstantValue, PythonHashFollowsPythonEquality) {
  // A bare NaN float cannot be listed in a group, because the loops also compare each value with
  // itself. The boxed NaNs can, as they equal themselves.
  const auto f = [](double d) { return CV::float_value(d); };
  const auto big = [](unsigned bits, bool negative) { return CV::integer(BigInt::from_digits(pow2(bits).digits, negative)); };
  const auto nan_box = [](uint64_t origin) { return CV::make_nan_distinct(CV::float_value(kNan), origin); };
  ConstantVector ints;
  ConstantVector floats_reversed;
  // The floats are inserted at the front and run from 39 down to 0, so the two sets differ in both
  // order and kind yet must be equal and share a hash. With 40 members they lie above the
  // threshold of 16.
  for (uint64_t k = 0; k < 40; ++k) {
    ints.push_back(CV::from_u64(k));
    floats_reversed.insert(floats_reversed.begin(), f(static_cast<double>(k)));
  }
  // -(2^63 + 2^11): a LargeInt of 64 bits, held exactly by a double.
  const CV below_min = CV::integer(BigInt::from_digits({2048, 0, 0, 0, 8}, true));
  const std::vector<std::vector<CV>> groups = {
      {CV::boolean(false), CV::from_u64(0), f(0.0), f(-0.0), CV::complex(0.0, 0.0), CV::complex(-0.0, -0.0)},
      {CV::boolean(true), CV::from_u64(1), f(1.0), CV::complex(1.0, -0.0)},
      {CV::from_i64(-1), f(-1.0), CV::complex(-1.0, 0.0)},
      {CV::from_u64(uint64_t{1} << 63), f(std::ldexp(1.0, 63))},
      {CV::from_i64(std::numeric_limits<int64_t>::min()), f(-std::ldexp(1.0, 63))},
      {below_min, f(-std::ldexp(1.0, 63) - 2048.0)},
      {big(64, false), f(std::ldexp(1.0, 64)), CV::complex(std::ldexp(1.0, 64), 0.0)},
      {big(100, true), f(-std::ldexp(1.0, 100))},
      {CV::from_u64(9007199254740992), f(9007199254740992.0)},
      {CV::from_u64(9007199254740993)},
      {f(0.5), CV::complex(0.5, 0.0)},
      {f(INFINITY), CV::complex(INFINITY, -0.0)},
      {CV::complex(1.0, 2.0)},
      {CV::complex(1.0, -2.0)},
      {CV::str("a")},
      {CV::raw_str("a")},
      {CV::bytes("a")},
      {CV::tuple({CV::from_u64(1), f(2.0)}), CV::tuple({f(1.0), CV::from_u64(2)}),
       CV::tuple({CV::boolean(true), CV::complex(2.0, 0.0)})},
      {CV::tuple({CV::tuple({f(0.0)}), CV::str("x")}), CV::tuple({CV::tuple({CV::boolean(false)}), CV::str("x")})},
      {CV::tuple({nan_box(5)}), CV::tuple({nan_box(5)})},
      {CV::frozenset({CV::from_u64(1), CV::from_u64(2)}), CV::frozenset({f(2.0), f(1.0)})},
      {CV::frozenset(ints), CV::frozenset(floats_reversed)},
      {nan_box(5), nan_box(5)},
      {nan_box(6)},
      {CV::none()},
      {CV::ellipsis()},
      {CV::slice(CV::from_u64(1), CV(), CV())},
      {CV::slice(f(1.0), CV(), CV())},
  };
  for (size_t g = 0; g < groups.size(); ++g) {
    for (size_t h = 0; h < groups.size(); ++h) {
      for (const CV& a : groups[g]) {
        for (const CV& b : groups[h]) {
          // Equality must hold exactly within a group. Hashes are compared only there, since
          // unequal values may collide.
          ASSERT_EQ(py_equal(a, b), g == h) << describe_constant(a) << " against " << describe_constant(b);
          if (g == h) {
            EXPECT_EQ(a.python_hash(), b.python_hash()) << describe_constant(a) << " against " << describe_constant(b);
          }
        }
      }
    }
  }
}

// A set display's members are the first of each group of equal values, in the order met (as
// CPython 3.13.15 and 3.12.7 fold these displays: {True, 1, 1.0, 1+0j, 2} is {True, 2}).
TEST(ConstantValue, SetMembersAreTheFirstOfEachValue) {
  const auto f = [](double d) { return CV::float_value(d); };
  const auto nan_box = [](uint64_t origin) { return CV::make_nan_distinct(CV::float_value(kNan), origin); };
  // Floats are written as bit patterns so that the texts separate -0.0 from 0.0. In the fourth
  // case 2^64 as an integer folds into the float before it, while 2^53 + 1 stays beside the float
  // 2^53. The texts do not show a NaN's identity, so boxes 5 and 6 read alike in the last case.
  const struct {
    ConstantVector values;
    std::string members;
  } cases[] = {
      {{CV::boolean(true), CV::from_u64(1), f(1.0), CV::complex(1.0, 0.0), CV::from_u64(2)}, "frozenset(True, int 2)"},
      {{f(1.0), CV::boolean(true), CV::from_u64(1)}, "frozenset(float 0x3ff0000000000000)"},
      {{f(-0.0), f(0.0), CV::boolean(false), CV::complex(0.0, 0.0)}, "frozenset(float 0x8000000000000000)"},
      {{f(std::ldexp(1.0, 64)), CV::integer(pow2(64)), f(9007199254740992.0), CV::from_u64(9007199254740993)},
       "frozenset(float 0x43f0000000000000, float 0x4340000000000000, int 9007199254740993)"},
      {{CV::complex(2.0, 0.0), CV::from_u64(2), CV::complex(2.0, 1.0)},
       "frozenset(complex 0x4000000000000000 0x0000000000000000, complex 0x4000000000000000 0x3ff0000000000000)"},
      {{CV::tuple({CV::from_u64(1), f(2.0)}), CV::tuple({f(1.0), CV::from_u64(2)}), CV::tuple({CV::from_u64(1), CV::from_u64(3)})},
       "frozenset(tuple(int 1, float 0x4000000000000000), tuple(int 1, int 3))"},
      {{CV::str("a"), CV::bytes("a"), CV::raw_str("a"), CV::str("a")}, "frozenset(str 'a', bytes 'a', str 'a')"},
      {{CV(), CV::ellipsis(), CV(), CV::ellipsis()}, "frozenset(None, Ellipsis)"},
      {{CV::frozenset({CV::from_u64(1), CV::from_u64(2)}), CV::frozenset({f(2.0), f(1.0)})},
       "frozenset(frozenset(int 1, int 2))"},
      // A NaN equals nothing, not even another of the same bits; a boxed one only itself.
      {{f(kNan), f(kNan)}, "frozenset(float 0x7ff8000000000000, float 0x7ff8000000000000)"},
      {{CV::tuple({f(kNan)}), CV::tuple({f(kNan)})},
       "frozenset(tuple(float 0x7ff8000000000000), tuple(float 0x7ff8000000000000))"},
      {{nan_box(5), nan_box(5), nan_box(6), CV::tuple({nan_box(5)}), CV::tuple({nan_box(5)})},
       "frozenset(float 0x7ff8000000000000, float 0x7ff8000000000000, tuple(float 0x7ff8000000000000))"},
  };
  // Both ways of collecting members must give the same result for each case.
  for (const auto& c : cases) {
    EXPECT_EQ(describe_constant(CV::frozenset(CV::set_members_from_slice(c.values))), c.members);
    EXPECT_EQ(describe_constant(CV::frozenset(CV::set_members_from_values(c.values))), c.members);
  }
  // The first of each kept: True rather than 1, -0.0 rather than 0.0.
  const auto ones = CV::set_members_from_values({CV::boolean(true), CV::from_u64(1)});
  // Stops the test before ones[0] is read if the folding left another number of members.
  ASSERT_EQ(ones.size(), 1u);
  EXPECT_EQ(ones[0].kind(), ConstantKind::Bool);
}

// Thousands of values, each number met first as an integer, a float or a complex number and
// again in the other kinds, negative ones and Booleans among them, then texts and bytes of
// the same characters: the members are the first of each, in order. Sets of them are equal in
// any order, by key only with the same kinds.
TEST(ConstantValue, LargeSetsKeepTheFirstOfEachValueInOrder) {
  constexpr int64_t kCount = 3000;
  // Calls with k, k + 1 and k + 2 give the three kinds of the same number. For k = 1501 the number
  // is 1, met first as the float 1.0 since 1501 % 3 is 1, and later as a complex number and as
  // True. Odd numbers get a negative imaginary zero, which Python equality ignores.
  const auto number = [](int64_t v, int64_t kind) {
    switch (kind % 3) {
      case 0: return v == 1 ? CV::boolean(true) : CV::from_i64(v);
      case 1: return CV::float_value(static_cast<double>(v));
      default: return CV::complex(static_cast<double>(v), v % 2 == 0 ? 0.0 : -0.0);
    }
  };
  ConstantVector values;
  ConstantVector expected;
  for (int64_t k = 0; k < kCount; ++k) {
    values.push_back(number(k - kCount / 2, k));
    values.push_back(CV::str("s" + std::to_string(k)));
    values.push_back(CV::bytes("s" + std::to_string(k)));
    // The three values just added are distinct from all before them, so the expected members are
    // exactly this first pass, 9000 in all.
    expected.insert(expected.end(), values.end() - 3, values.end());
  }
  // Repeats the numbers in their two other kinds, from the last to the first. None of these may
  // add a member or replace an earlier one.
  for (int64_t k = kCount; k-- > 0;) {
    values.push_back(number(k - kCount / 2, k + 1));
    values.push_back(CV::str("s" + std::to_string(k)));
    values.push_back(number(k - kCount / 2, k + 2));
  }
  const ConstantVector members = CV::set_members_from_slice(values);
  ASSERT_EQ(members.size(), expected.size());
  for (size_t k = 0; k < members.size(); ++k) {
    // Key equality is needed here: Python equality would also accept a later duplicate of another
    // kind.
    ASSERT_TRUE(key_equal(members[k], expected[k])) << k << ": " << describe_constant(members[k]);
  }
  EXPECT_EQ(CV::set_members_from_values(values).size(), expected.size());

  const CV set = CV::frozenset(members);
  const CV reversed = CV::frozenset(ConstantVector(members.rbegin(), members.rend()));
  ConstantVector as_floats;  // the integers as floats
  for (const CV& m : members) {
    if (m.is(ConstantKind::SmallInt)) {
      as_floats.push_back(CV::float_value(static_cast<double>(m.as_small_int())));
    } else if (m.is(ConstantKind::NegativeInt)) {
      as_floats.push_back(CV::float_value(static_cast<double>(m.as_negative_int())));
    } else {
      as_floats.push_back(m);
    }
  }
  ConstantVector changed = members;
  // Replaces one member and keeps the size, so the sets can be told apart only by looking at their
  // members.
  changed.back() = CV::str("another");
  EXPECT_TRUE(key_equal(set, reversed));
  EXPECT_TRUE(py_equal(set, reversed));
  EXPECT_FALSE(key_equal(set, CV::frozenset(as_floats)));
  EXPECT_TRUE(py_equal(set, CV::frozenset(as_floats)));
  EXPECT_FALSE(key_equal(set, CV::frozenset(changed)));
  EXPECT_FALSE(py_equal(set, CV::frozenset(changed)));
  EXPECT_EQ(set.deep_key_fingerprint(), reversed.deep_key_fingerprint());
  // Kinds differ between the two sets, so this hash must depend on the members' numeric values,
  // whereas the fingerprint above follows the key.
  EXPECT_EQ(set.python_hash(), CV::frozenset(as_floats).python_hash());
}

// Frozensets of one size are told apart by their members' words, in any order; a set with a
// NaN float has its size's word only, so that it stays equal to the sets it is key-equal to
// one way (each of its members found among theirs).
TEST(ConstantValue, DeepFingerprintsOfFrozensetsReadTheirMembers) {
  std::vector<uint64_t> words;
  for (uint64_t k = 0; k < 1000; ++k) {
    // Neighbouring sets share k + 1 and "z", so distinct words for them require every member to
    // count.
    const CV set = CV::frozenset({CV::from_u64(k), CV::from_u64(k + 1), CV::str("z")});
    EXPECT_EQ(set.deep_key_fingerprint(), CV::frozenset({CV::str("z"), CV::from_u64(k + 1), CV::from_u64(k)}).deep_key_fingerprint());
    words.push_back(set.deep_key_fingerprint());
  }
  // std::unique drops only adjacent repeats, so the words must be sorted for the count of 1000 to
  // prove that none occurs twice.
  std::sort(words.begin(), words.end());
  EXPECT_EQ(std::unique(words.begin(), words.end()) - words.begin(), 1000);

  // The two NaNs differ in their lowest bit, which is enough to make them different keys.
  const CV nan_a = CV::float_value(std::bit_cast<double>(uint64_t{0x7FF8000000000001}));
  const CV nan_b = CV::float_value(std::bit_cast<double>(uint64_t{0x7FF8000000000002}));
  ConstantVector one_way = {nan_a, nan_a};
  ConstantVector other = {nan_a, nan_b};
  for (uint64_t k = 0; k < 30; ++k) {
    one_way.push_back(CV::from_u64(k));
    other.push_back(CV::from_u64(k));
  }
  // Both sets have 32 members, and each member of one_way is found in other. The reverse fails, as
  // nan_b is not in one_way. Fingerprints must still agree, or a comparison that checks them first
  // would lose the equality that holds one way.
  ASSERT_TRUE(key_equal(CV::frozenset(one_way), CV::frozenset(other)));
  EXPECT_FALSE(key_equal(CV::frozenset(other), CV::frozenset(one_way)));
  EXPECT_EQ(CV::frozenset(one_way).deep_key_fingerprint(), CV::frozenset(other).deep_key_fingerprint());
}

TEST(ConstantValue, StructuralHashFollowsKeyEquality) {
  EXPECT_EQ(CV::frozenset({CV::from_u64(1), CV::str("a")}).structural_hash(),
            CV::frozenset({CV::str("a"), CV::from_u64(1)}).structural_hash());
  EXPECT_NE(CV::float_value(0.0).structural_hash(), CV::float_value(-0.0).structural_hash());
  // CV::frozenset keeps duplicates as given. Such a set has no structural hash, and neither has a
  // tuple that contains it, so callers must handle the empty result.
  EXPECT_FALSE(CV::frozenset({CV::from_u64(1), CV::from_u64(1)}).structural_hash().has_value());
  EXPECT_FALSE(CV::tuple({CV::frozenset({CV::from_u64(1), CV::from_u64(1)})}).structural_hash().has_value());
  ConstantVector members;
  for (uint64_t k = 0; k < 500; ++k) members.push_back(CV::str("m" + std::to_string(k)));
  const CV set = CV::frozenset(members);
  // Two empty optionals compare equal, so the next check would prove nothing without this one.
  ASSERT_TRUE(set.structural_hash().has_value());
  EXPECT_EQ(set.structural_hash(), CV::frozenset(ConstantVector(members.rbegin(), members.rend())).structural_hash());
  // A single repeat among 501 members, far from its first occurrence, is enough to withhold the
  // hash.
  members.push_back(CV::str("m250"));
  EXPECT_FALSE(CV::frozenset(members).structural_hash().has_value());
}

// Booleans negate as integers, so False gives int 0 and True gives int -1. Floats and both complex
// parts flip their sign bit, zeros included.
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
    // A default BigInt is zero and must become the same constant as a word-sized zero.
    EXPECT_TRUE(key_equal(CV::integer(BigInt{}), CV::from_u64(0)));
  }
  // 2^63 + 1 negated lies one below the int64_t range and becomes a LargeInt. Negating again must
  // return to SmallInt rather than stay in the larger form.
  auto big = negate_constant(CV::from_u64((uint64_t{1} << 63) + 1));
  ASSERT_EQ(big->kind(), ConstantKind::LargeInt);
  EXPECT_EQ(big->as_large_int().digits, (Digits{1, 0, 0, 0, 8}));
  auto back = negate_constant(*big);
  EXPECT_EQ(back->kind(), ConstantKind::SmallInt);
  // Results in the canonical integer kinds, native as far as they reach.
  EXPECT_EQ(negate_constant(CV::from_u64(uint64_t{1} << 63))->kind(), ConstantKind::NegativeInt);
  EXPECT_EQ(negate_constant(CV::from_i64(std::numeric_limits<int64_t>::min()))->kind(), ConstantKind::SmallInt);
  EXPECT_EQ(negate_constant(CV::from_u64(0))->kind(), ConstantKind::SmallInt);
  // A value that is not a number has no negation, which is reported as an empty optional.
  EXPECT_FALSE(negate_constant(CV::str("x")).has_value());
  CV nan = CV::make_nan_distinct(CV::float_value(kNan), 1);
  auto negated_nan = negate_constant(nan);
  ASSERT_EQ(negated_nan->kind(), ConstantKind::DistinctNan);
  // The result is still a boxed NaN but counts as a different constant from its operand.
  EXPECT_FALSE(key_equal(*negated_nan, nan));
}

TEST(ConstantValue, CodeObjectsCompareFieldByField) {
  auto a = std::make_shared<code_object::CodeObject>();
  a->name = "f";
  a->constants.push_back(CV::float_value(0.0));
  // Copies the object, so b has a constant vector of its own and changing it leaves a as it was.
  // The first check therefore compares contents, not pointers.
  auto b = std::make_shared<code_object::CodeObject>(*a);
  EXPECT_TRUE(key_equal(CV::code(a), CV::code(b)));
  // Only the sign of a zero changes, which shows that the constants inside a code object are
  // compared by key too.
  b->constants[0] = CV::float_value(-0.0);
  EXPECT_FALSE(key_equal(CV::code(a), CV::code(b)));
}

}  // namespace
}  // namespace tulo::constant
