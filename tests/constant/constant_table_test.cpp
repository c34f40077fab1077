#include "constant/constant_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace tulo::constant {
namespace {

using CV = ConstantValue;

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

TEST(ConstantTable, FrozensetFromDisplayValues) {
  ConstantTable t;
  std::vector<ConstantValue> values{ConstantValue::from_u64(2), ConstantValue::float_value(1.0),
                                    ConstantValue::from_u64(1), ConstantValue::from_u64(2)};
  ConstantValue set = frozenset_from_values(t, values);
  EXPECT_EQ(describe_constant(set), "frozenset(int 2, float 0x3ff0000000000000)");
}

}  // namespace
}  // namespace tulo::constant
