#include "constant/constant_table.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "code_object/code_object.h"

namespace tulo::constant {
namespace {

using CV = ConstantValue;

// The position a table must give `v`: the first key-equal constant met so far, found by
// scanning in order, or a new one at the end.
size_t add_by_scan(std::vector<CV>& seen, const CV& v) {
  for (size_t k = 0; k < seen.size(); ++k) {
    if (CV::equal(EqualityMode::Key, seen[k], v)) return k;
  }
  seen.push_back(v);
  return seen.size() - 1;
}

uint32_t add(ConstantTable& t, CV v) {
  const uint32_t index = t.insert(std::move(v));
  EXPECT_NE(index, ConstantTable::kFull);
  return index;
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

// The scan of a small table compares fingerprints first: key-equal values built apart share
// theirs, and values that share one without being key-equal stay apart.
TEST(ConstantTable, FingerprintsOnlyNarrowTheScan) {
  const BigInt big = BigInt::from_digits({1, 2, 3, 4, 5}, true);
  const CV nan_a = CV::float_value(std::bit_cast<double>(uint64_t{0x7FF8000000000001}));
  const CV nan_b = CV::float_value(std::bit_cast<double>(uint64_t{0x7FF8000000000002}));
  const std::vector<std::pair<CV, CV>> key_equal = {
      {CV::str("abc"), CV::str(std::string("ab") + "c")},
      {CV::bytes(""), CV::bytes("")},
      {CV::from_i64(-7), CV::from_i64(-7)},
      {CV::integer(big), CV::integer(big)},
      {CV::float_value(-0.0), CV::float_value(-0.0)},
      {CV::complex(1.5, -2.0), CV::complex(1.5, -2.0)},
      {CV::tuple({i(1), CV::str("x")}), CV::tuple({i(1), CV::str("x")})},
      {CV::frozenset({i(1), i(2)}), CV::frozenset({i(2), i(1)})},
      {CV::slice(i(1), CV::none(), CV::from_i64(-1)), CV::slice(i(1), CV::none(), CV::from_i64(-1))},
      {CV::distinct_nan(NanBox{true, 0.0, std::nan(""), NanIdentity::from_origin(9)}),
       CV::distinct_nan(NanBox{true, 0.0, std::nan(""), NanIdentity::from_origin(9)})},
      // Equal one way only: each member of the first (two NaNs of the same bits) is among the
      // second's.
      {CV::tuple({CV::frozenset({nan_a, nan_a}), i(3)}), CV::tuple({CV::frozenset({nan_a, nan_b}), i(3)})},
  };
  for (const auto& [a, b] : key_equal) {
    ASSERT_TRUE(CV::equal(EqualityMode::Key, a, b)) << describe_constant(a);
    EXPECT_EQ(a.key_fingerprint(), b.key_fingerprint()) << describe_constant(a);
  }
  ConstantTable t;
  EXPECT_EQ(add(t, CV::str("abc")), 0u);
  EXPECT_EQ(add(t, CV::str("axc")), 1u);  // same length and end bytes
  EXPECT_EQ(add(t, CV::bytes("abc")), 2u);
  EXPECT_EQ(add(t, CV::tuple({i(1), i(2)})), 3u);
  EXPECT_EQ(add(t, CV::tuple({i(2), i(1)})), 4u);  // same size
  EXPECT_EQ(add(t, CV::float_value(0.0)), 5u);
  EXPECT_EQ(add(t, CV::float_value(-0.0)), 6u);
  EXPECT_EQ(add(t, CV::str("axc")), 1u);
  EXPECT_EQ(add(t, CV::tuple({i(2), i(1)})), 4u);
}

// A table of 40 constants, many of them key-equal to earlier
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
      EXPECT_EQ(got, add_by_scan(linear, v));
    }
  }
  EXPECT_EQ(t.values.size(), 40u);
}

// None keeps the index it first got while other constants (tuples holding None among them)
// come and the slots grow; a cleared table gives it the index it is next added at.
TEST(ConstantTable, NoneKeepsItsFirstIndex) {
  ConstantTable t;
  std::vector<CV> linear;
  for (int round = 0; round < 2; ++round) {
    for (uint64_t k = 0; k < 100; ++k) {
      const CV values[] = {i(k), CV::none(), CV::tuple({CV::none(), i(k)}), CV::tuple({CV::none()})};
      for (const CV& v : values) ASSERT_EQ(add(t, v), add_by_scan(linear, v)) << describe_constant(v);
    }
    ASSERT_EQ(add(t, CV::none()), round == 0 ? 1u : 2u);
    t.clear();
    linear.clear();
    ASSERT_EQ(add(t, CV::str("first")), 0u);
    linear.push_back(CV::str("first"));
  }
}

// Past a few hundred constants the slots have grown several times; a constant added once more
// at any point still finds its first index, and a new one gets the next.
TEST(ConstantTable, IndexKeepsFirstIndicesWhileItGrows) {
  ConstantTable t;
  std::vector<CV> added;
  auto value_of = [](uint64_t k) {
    switch (k % 4) {
      case 0:
        return i(k);
      case 1:
        return CV::str("s" + std::to_string(k));
      case 2:
        return CV::tuple({i(k), CV::float_value(static_cast<double>(k))});
      default:
        return CV::frozenset({i(k), CV::frozenset({i(1), i(1)})});  // members key-equal to each other
    }
  };
  std::vector<uint32_t> index_of;  // of value_of(k)
  for (uint64_t k = 0; k < 400; ++k) {
    ASSERT_EQ(add(t, value_of(k)), added.size());
    index_of.push_back(static_cast<uint32_t>(added.size()));
    added.push_back(value_of(k));
    // An earlier constant of each kind, again.
    for (uint64_t back = 1; back <= 4 && back <= k; ++back) ASSERT_EQ(add(t, value_of(k - back)), index_of[k - back]);
    // Constants key-equal to none present (True and 4.0 beside 1 and 4) are new.
    if (k == 200) {
      ASSERT_EQ(add(t, CV::boolean(true)), 201u);
      ASSERT_EQ(add(t, CV::float_value(4.0)), 202u);
      added.push_back(CV::boolean(true));
      added.push_back(CV::float_value(4.0));
    }
  }
  ASSERT_EQ(t.values.size(), added.size());
  for (size_t k = 0; k < added.size(); ++k) EXPECT_EQ(add(t, added[k]), k);
}

// A few hundred constants, with key-distinct look-alikes (True beside 1, 1.0, -0.0 beside
// 0.0, reordered frozensets equal to each other, nested tuples), answer like a linear scan
// whether they come back in order, reversed or interleaved with new ones.
TEST(ConstantTable, LookAlikesAnswerLikeALinearScan) {
  std::vector<CV> pool;
  for (uint64_t k = 0; k < 60; ++k) {
    const auto d = static_cast<double>(k);
    pool.push_back(i(k));
    pool.push_back(CV::float_value(k == 0 ? -0.0 : d));
    pool.push_back(CV::float_value(d));
    pool.push_back(CV::str(std::string(k % 7, 'a') + std::to_string(k % 11)));
    pool.push_back(CV::bytes(std::to_string(k % 13)));
    pool.push_back(CV::tuple({i(k % 5), CV::tuple({CV::str("x"), i(k % 3)})}));
    pool.push_back(CV::frozenset({i(k % 9), CV::str("y")}));
    pool.push_back(CV::frozenset({CV::str("y"), i(k % 9)}));
    pool.push_back(k % 2 == 0 ? CV::boolean(k % 4 == 0) : CV::from_i64(-static_cast<int64_t>(k % 6) - 1));
    pool.push_back(CV::complex(0.0, d));
    pool.push_back(CV::slice(i(k % 4), CV::none(), k % 3 == 0 ? CV::none() : i(k % 3)));
    pool.push_back(CV::distinct_nan(NanBox{false, std::nan(""), 0.0, NanIdentity::from_origin(k % 8)}));
  }
  std::vector<CV> order = pool;
  order.insert(order.end(), pool.rbegin(), pool.rend());
  for (size_t k = 0; k < pool.size(); k += 3) order.push_back(pool[(k * 7) % pool.size()]);
  ConstantTable t;
  std::vector<CV> linear;
  for (const CV& v : order) {
    const size_t expected = add_by_scan(linear, v);
    ASSERT_EQ(add(t, v), expected) << describe_constant(v);
  }
  EXPECT_EQ(t.values.size(), linear.size());
}

// Thousands of code objects of one line that differ only in their line tables (lambdas side
// by side) each get an index of their own, and copies built apart find the first; the table
// answers like a linear scan.
TEST(ConstantTable, CodeObjectsOfOneLineAnswerLikeALinearScan) {
  const auto lambda_at = [](uint32_t column) {
    auto code = std::make_shared<code_object::CodeObject>();
    code->first_line = 1;
    code->name = "<lambda>";
    code->code = "RETURN";
    code->constants = {i(0)};
    code->line_table = "col " + std::to_string(column);
    return CV::code(std::move(code));
  };
  ConstantTable t;
  std::vector<CV> linear;
  for (uint32_t k = 0; k < 3000; ++k) {
    ASSERT_EQ(add(t, lambda_at(k)), k);
    linear.push_back(lambda_at(k));
  }
  for (uint32_t k = 0; k < 3000; k += 7) ASSERT_EQ(add(t, lambda_at(k)), add_by_scan(linear, lambda_at(k)));
  EXPECT_EQ(t.values.size(), 3000u);
}

// Texts given by their bytes find the constants made from values and the other way round;
// kinds stay apart; a cleared table (reused by the next unit) forgets every constant, also
// across many clears and after it has grown and been cut back.
TEST(ConstantTable, TextsByBytesAnswerLikeValues) {
  const std::string long_text(40, 'q');
  const std::vector<std::pair<ConstantKind, std::string>> texts = {
      {ConstantKind::Str, "abc"},    {ConstantKind::Bytes, "abc"}, {ConstantKind::RawStr, "abc"},
      {ConstantKind::Str, ""},       {ConstantKind::Bytes, ""},    {ConstantKind::Str, long_text},
      {ConstantKind::Str, "abcdefgh"}, {ConstantKind::Str, long_text + "r"},
  };
  ConstantTable t;
  for (int round = 0; round < 300; ++round) {
    t.clear();
    std::vector<CV> linear;
    if (round % 50 == 7) {
      for (uint64_t k = 0; k < 100; ++k) add(t, i(k));  // grown past the slots a clear keeps
      t.clear();
    }
    for (size_t k = 0; k < texts.size() * 2; ++k) {
      const auto& [kind, text] = texts[(k * 5 + static_cast<size_t>(round)) % texts.size()];
      const CV v = CV::text_constant(kind, text);
      const size_t expected = add_by_scan(linear, v);
      if (k % 2 == 0) {
        ASSERT_EQ(t.insert_text(kind, text), expected) << describe_constant(v);
      } else {
        ASSERT_EQ(add(t, v), expected) << describe_constant(v);
      }
      ASSERT_EQ(add(t, CV::none()), add_by_scan(linear, CV::none()));
    }
    ASSERT_EQ(t.values.size(), linear.size());
  }
}

// Booleans and machine-word integers given by their value find the constants built as values
// and the other way round; True and 1, False and 0 stay apart.
TEST(ConstantTable, WordsByValueAnswerLikeValues) {
  const std::vector<std::pair<ConstantKind, uint64_t>> words = {
      {ConstantKind::SmallInt, 1},  {ConstantKind::Bool, 1},           {ConstantKind::SmallInt, 0},
      {ConstantKind::Bool, 0},      {ConstantKind::SmallInt, 1ull << 56}, {ConstantKind::SmallInt, 257},
      {ConstantKind::SmallInt, ~0ull}, {ConstantKind::SmallInt, (1ull << 56) | 1},
  };
  const auto value_of = [](ConstantKind kind, uint64_t word) { return kind == ConstantKind::Bool ? CV::boolean(word != 0) : i(word); };
  ConstantTable t;
  for (int round = 0; round < 40; ++round) {
    t.clear();
    std::vector<CV> linear;
    for (size_t k = 0; k < words.size() * 3; ++k) {
      const auto& [kind, word] = words[(k * 3 + static_cast<size_t>(round)) % words.size()];
      const CV v = value_of(kind, word);
      const size_t expected = add_by_scan(linear, v);
      if ((k + static_cast<size_t>(round)) % 2 == 0) {
        ASSERT_EQ(t.insert_word(kind, word), expected) << describe_constant(v);
      } else {
        ASSERT_EQ(add(t, v), expected) << describe_constant(v);
      }
      ASSERT_EQ(add(t, CV::float_value(1.0)), add_by_scan(linear, CV::float_value(1.0)));
    }
    ASSERT_EQ(t.values.size(), linear.size());
  }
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
