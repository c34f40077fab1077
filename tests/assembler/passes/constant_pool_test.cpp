// The constant pool hands out the index of the first key-equal constant, appending a value
// only when there is none: in order while the pool is searched that way, after keeping only
// some constants, and once it has built its index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assembler/passes/cfg_passes.h"
#include "constant/constant_value.h"

namespace tulo::assembler::passes {
namespace {

using constant::ConstantValue;
using constant::ConstantVector;

ConstantValue pair(int64_t a, int64_t b) {
  ConstantVector elements;
  elements.push_back(ConstantValue::from_i64(a));
  elements.push_back(ConstantValue::from_i64(b));
  return ConstantValue::tuple(std::move(elements));
}

TEST(ConstantPool, FindsTheFirstKeyEqualConstantOfItsKind) {
  ConstantPool pool({ConstantValue::none(), ConstantValue::boolean(true), ConstantValue::from_i64(1),
                     ConstantValue::float_value(0.0), ConstantValue::str("a"), pair(1, 2),
                     ConstantValue::from_i64(1)});
  const struct {
    ConstantValue value;
    int32_t index;
  } cases[] = {
      {ConstantValue::from_i64(1), 2},  // not True, which is equal but of another kind
      {ConstantValue::boolean(true), 1},
      {ConstantValue::float_value(0.0), 3},
      {ConstantValue::float_value(-0.0), 7},  // a new constant: -0.0 is not 0.0's key
      {ConstantValue::float_value(-0.0), 7},
      {pair(1, 2), 5},
      {ConstantValue::str("a"), 4},
      {ConstantValue::bytes("a"), 8},
      {pair(2, 1), 9},
  };
  for (const auto& c : cases) EXPECT_EQ(pool.add(c.value), c.index) << constant::constant_kind_name(c.value.kind());
  EXPECT_EQ(pool.size(), 10u);
}

TEST(ConstantPool, SearchesWhatKeepOnlyLeft) {
  ConstantPool pool({ConstantValue::none(), ConstantValue::from_i64(5), ConstantValue::str("x")});
  ASSERT_EQ(pool.add(ConstantValue::str("x")), 2);
  pool.keep_only({0, 2});
  EXPECT_EQ(pool.add(ConstantValue::str("x")), 1);
  EXPECT_EQ(pool.add(ConstantValue::from_i64(5)), 2);
  EXPECT_EQ(pool.add(ConstantValue::from_i64(5)), 2);
}

TEST(ConstantPool, IndexAgreesWithTheSearchInOrder) {
  // Enough additions that the pool builds its index part of the way through.
  ConstantPool pool({ConstantValue::none()});
  std::vector<int32_t> first(200, -1);
  for (int round = 0; round < 3; ++round) {
    for (int64_t i = 0; i < 200; ++i) {
      const int32_t index = pool.add(i % 2 == 0 ? ConstantValue::from_i64(i) : pair(i, -i));
      if (first[static_cast<size_t>(i)] < 0) first[static_cast<size_t>(i)] = index;
      ASSERT_EQ(index, first[static_cast<size_t>(i)]) << i << " in round " << round;
    }
  }
  EXPECT_EQ(pool.size(), 201u);
}

}  // namespace
}  // namespace tulo::assembler::passes
