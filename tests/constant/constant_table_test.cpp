#include "constant/constant_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tulo::constant {
namespace {

using CV = ConstantValue;
const double kNan = std::numeric_limits<double>::quiet_NaN();

uint32_t add(ConstantTable& t, CV v) {
  auto r = t.insert(std::move(v));
  EXPECT_TRUE(r.ok());
  return r.value();
}

CV i(uint64_t v) { return CV::from_u64(v); }

TEST(ConstantTable, DeduplicatesByKeyEquality) {
  ConstantTable t;
  EXPECT_EQ(add(t, i(1)), 0u);
  EXPECT_EQ(add(t, CV::boolean(true)), 1u);
  EXPECT_EQ(add(t, CV::float_value(1.0)), 2u);
  EXPECT_EQ(add(t, i(1)), 0u);
  EXPECT_EQ(add(t, CV::float_value(0.0)), 3u);
  EXPECT_EQ(add(t, CV::float_value(-0.0)), 4u);
  EXPECT_EQ(add(t, CV::tuple({i(1), i(2)})), 5u);
  EXPECT_EQ(add(t, CV::tuple({i(1), i(2)})), 5u);
  EXPECT_EQ(add(t, CV::frozenset({i(1), i(2)})), 6u);
  EXPECT_EQ(add(t, CV::frozenset({i(2), i(1)})), 6u);
}

// The hash index changes no answer: a table of 40 constants, many of them key-equal to earlier
// ones in some other mode, answers like a linear scan.
TEST(ConstantTable, HashIndexAnswersLikeALinearScan) {
  std::vector<CV> pool;
  for (uint64_t k = 0; k < 10; ++k) {
    pool.push_back(i(k));
    pool.push_back(CV::float_value(static_cast<double>(k)));
    pool.push_back(CV::tuple({i(k), CV::str("x")}));
    pool.push_back(CV::frozenset({i(k), CV::frozenset({i(1), i(1)})}));  // unhashable
  }
  ConstantTable t;
  std::vector<CV> linear;
  for (int round = 0; round < 2; ++round) {
    for (const auto& v : pool) {
      uint32_t got = add(t, v);
      size_t expected = linear.size();
      for (size_t k = 0; k < linear.size(); ++k) {
        if (CV::equal(EqualityMode::Key, linear[k], v)) {
          expected = k;
          break;
        }
      }
      if (expected == linear.size()) linear.push_back(v);
      EXPECT_EQ(got, expected);
    }
  }
  EXPECT_TRUE(t.index.has_value());
  EXPECT_EQ(t.values.size(), 40u);
}

TEST(ConstantTable, RetainMarkedKeepsIndexZero) {
  ConstantTable t;
  for (uint64_t k = 0; k < 3; ++k) add(t, i(k));
  auto map = t.retain_marked({});
  EXPECT_EQ(map, (std::vector<IndexMapEntry>{{1, 0}, {0, 0}, {0, 0}}));
  EXPECT_EQ(t.values.size(), 1u);
  ConstantTable u;
  for (uint64_t k = 0; k < 3; ++k) add(u, i(k));
  EXPECT_EQ(u.retain_marked({true, true, true}), (std::vector<IndexMapEntry>{{1, 0}, {1, 1}, {1, 2}}));
}

TEST(ConstantTable, FrozensetDerivationsAreSortedByTablePosition) {
  ConstantTable t;
  for (uint64_t k = 0; k < 8; ++k) add(t, i(100 + k));  // x = 103 at index 3, y = 107 at 7
  t.record_derivation(CV::frozenset({i(107), i(103)}), {i(107), i(103)});
  ASSERT_EQ(t.derivation_records.size(), 1u);
  EXPECT_EQ(describe_constant(CV::tuple(t.derivation_records[0].elements)), "tuple(int 103, int 107)");
  // Elements found nowhere sort last and keep their order; a deferred constant sorts after
  // every stored one.
  t.deferred_constants.push_back(DeferredConstant{0, 0, i(5)});
  t.record_derivation(CV::frozenset({i(9), i(8), i(5), i(101)}), {i(9), i(8), i(5), i(101)});
  EXPECT_EQ(describe_constant(CV::tuple(t.derivation_records[1].elements)),
            "tuple(int 101, int 5, int 9, int 8)");
  // Nothing is recorded for a value already present.
  t.record_derivation(CV::tuple({}), {});
  add(t, CV::tuple({i(1)}));
  t.record_derivation(CV::tuple({i(1)}), {i(1)});
  EXPECT_EQ(t.derivation_records.size(), 3u);
}

TEST(ConstantTable, RegisterStringsCopiesNanRecordsWithFreshIdentities) {
  ConstantTable t;
  CV plain = CV::tuple({i(1)});
  NanIdentityMap m0;
  EXPECT_TRUE(CV::equal(EqualityMode::Key, t.register_strings(plain, m0), plain));
  EXPECT_TRUE(t.derivation_records.empty());

  CV nan = CV::make_nan_distinct(CV::float_value(kNan), 7);
  CV value = CV::tuple({nan, i(2)});
  t.derivation_records.push_back(DerivationRecord{value, {nan, i(2)}});
  NanIdentityMap map;
  CV fresh = t.register_strings(value, map);
  ASSERT_EQ(t.derivation_records.size(), 2u);
  EXPECT_FALSE(CV::equal(EqualityMode::Key, fresh, value));
  // The copied record describes the fresh value: one NaN object in both.
  EXPECT_TRUE(CV::equal(EqualityMode::Key, t.derivation_records[1].value, fresh));
  EXPECT_TRUE(CV::equal(EqualityMode::Key, t.derivation_records[1].elements[0], fresh.elements()[0]));
}


TEST(ConstantTable, FrozensetFromDisplayValues) {
  ConstantTable t;
  std::vector<ConstantValue> values{ConstantValue::from_u64(2), ConstantValue::float_value(1.0),
                                    ConstantValue::from_u64(1), ConstantValue::from_u64(2)};
  ConstantValue set = frozenset_from_values(t, values);
  EXPECT_EQ(describe_constant(set), "frozenset(int 2, float 0x3ff0000000000000)");
  EXPECT_TRUE(t.has_frozenset);
  ASSERT_EQ(t.derivation_records.size(), 1u);
  EXPECT_EQ(t.derivation_records[0].elements.size(), 4u);
}

}  // namespace
}  // namespace tulo::constant
