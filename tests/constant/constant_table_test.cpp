#include "constant/constant_table.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <tuple>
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

// Hundreds of code objects of one line that differ only in their line tables (lambdas side
// by side) or only in a constant (3.12's `lambda: 0`, `lambda: 1`) each get an index of their
// own, and copies built apart find the first; the table answers like a linear scan, also with
// other constants and code objects of other lines between them, and after a clear.
TEST(ConstantTable, CodeObjectsOfOneLineAnswerLikeALinearScan) {
  const auto lambda_at = [](uint32_t line, uint32_t column, uint64_t body) {
    auto code = std::make_shared<code_object::CodeObject>();
    code->first_line = line;
    code->name = "<lambda>";
    code->code = "RETURN";
    code->constants = {CV::none(), i(body)};
    code->line_table = "col " + std::to_string(column);
    return CV::code(std::move(code));
  };
  ConstantTable t;
  for (int round = 0; round < 2; ++round) {
    t.clear();
    std::vector<CV> linear;
    std::vector<CV> order;
    for (uint32_t k = 0; k < 500; ++k) {
      order.push_back(lambda_at(1, k, 0));
      order.push_back(lambda_at(2, 0, k));
      if (k % 50 == 0) order.push_back(lambda_at(3 + k, 0, 0));
      if (k % 3 == 0) order.push_back(i(k));
      if (k % 7 == 0) order.push_back(lambda_at(1, k / 2, 0));
      if (k % 11 == 0) order.push_back(lambda_at(2, 0, k / 3));
    }
    for (const CV& v : order) ASSERT_EQ(add(t, v), add_by_scan(linear, v)) << describe_constant(v);
    EXPECT_EQ(t.values.size(), linear.size());
  }
}

// Values that share their fingerprint by the thousand (texts alike in length and at both ends,
// large integers alike in size and lowest digit, tuples of them, code objects of one line) turn
// the table deep; it still answers like a linear scan, for texts given by their bytes too, and
// a cleared table starts shallow again.
TEST(ConstantTable, LookAlikesByTheThousandTurnTheTableDeep) {
  const auto text = [](uint32_t k) { return "aaaaaaaaa" + std::to_string(1000000 + k) + "bbbbbbbbb"; };
  const auto big = [](uint32_t k) {
    return CV::integer(BigInt::from_digits({0, 0, 0, 0, 0, static_cast<uint16_t>(k % 30000), 1}, k % 2 == 1));
  };
  ConstantTable t;
  for (int round = 0; round < 2; ++round) {
    t.clear();
    EXPECT_FALSE(t.deep);
    std::vector<CV> linear;
    for (uint32_t k = 0; k < 1200; ++k) {
      const CV values[] = {CV::str(text(k)), CV::bytes(text(k / 2)), big(k), CV::tuple({CV::str(text(k % 300)), i(1)})};
      for (const CV& v : values) ASSERT_EQ(add(t, v), add_by_scan(linear, v)) << describe_constant(v);
      const CV again = CV::str(text(k / 3));
      ASSERT_EQ(t.insert_text(ConstantKind::Str, text(k / 3)), add_by_scan(linear, again)) << k;
    }
    EXPECT_TRUE(t.deep);
    EXPECT_EQ(t.values.size(), linear.size());
    EXPECT_EQ(t.values[2].kind(), ConstantKind::LargeInt);
  }
}

// Frozensets of one size by the thousand (the sets of `x in {a, b, c}` tests), in either order
// of their members, and sets holding NaN floats, some key-equal to others one way only: the
// table turns deep and answers like a linear scan.
TEST(ConstantTable, FrozensetsOfOneSizeByTheThousandAnswerLikeALinearScan) {
  const CV nan_a = CV::float_value(std::bit_cast<double>(uint64_t{0x7FF8000000000001}));
  const CV nan_b = CV::float_value(std::bit_cast<double>(uint64_t{0x7FF8000000000002}));
  ConstantTable t;
  std::vector<CV> linear;
  for (uint64_t k = 0; k < 1000; ++k) {
    const uint64_t n = k % 700;
    const CV values[] = {
        CV::frozenset({i(n), i(n + 1), CV::str("z")}),
        CV::frozenset({CV::str("z"), i(n + 1), i(n)}),
        CV::frozenset({i(n % 50), nan_a, k % 2 == 0 ? nan_a : nan_b}),
        CV::tuple({CV::frozenset({CV::float_value(static_cast<double>(n)), i(n + 1), CV::str("z")})}),
    };
    for (const CV& v : values) ASSERT_EQ(add(t, v), add_by_scan(linear, v)) << describe_constant(v);
  }
  EXPECT_TRUE(t.deep);
  EXPECT_EQ(t.values.size(), linear.size());
}

// Code objects equal in every field the content hash reads, or nearly so, are still told
// apart by key equality: each field that key equality compares, changed alone, gives another
// constant; copies built apart (nested code objects built apart too) give the first.
TEST(ConstantTable, CodeObjectsDifferingInAnyComparedFieldStayApart) {
  using code_object::CodeObject;
  const auto make = [] {
    auto inner = std::make_shared<CodeObject>();
    inner->first_line = 3;
    inner->name = "<lambda>";
    inner->code = std::string("\x95\x00", 2);
    inner->line_table = "\x80\x00";
    auto outer = std::make_shared<CodeObject>();
    outer->first_line = 3;
    outer->name = "<lambda>";
    outer->qualified_name = "<lambda>";
    outer->code = "abcdefghijklmnopqrstuvwxyz";
    outer->constants = {CV::code(inner), CV::float_value(0.0), CV::tuple({CV::str("x")})};
    outer->names = outer->keep_names(std::vector<std::string>{"g"});
    outer->localsplus_names = outer->keep_names(std::vector<std::string>{"a"});
    outer->localsplus_kinds = " ";
    outer->file_name = "m.py";
    outer->line_table = "\x80\x01";
    return outer;
  };
  // Each change, and whether the content hash reads the field it makes.
  const std::vector<std::tuple<const char*, bool, void (*)(CodeObject&)>> changes = {
      {"first_line", true, [](CodeObject& c) { c.first_line = 4; }},
      {"name", false, [](CodeObject& c) { c.name = "<lambdb>"; }},
      {"qualified_name", true, [](CodeObject& c) { c.qualified_name = "f"; }},
      {"arg_count", true, [](CodeObject& c) { c.arg_count = 1; }},
      {"posonly_arg_count", true, [](CodeObject& c) { c.posonly_arg_count = 1; }},
      {"kwonly_arg_count", true, [](CodeObject& c) { c.kwonly_arg_count = 1; }},
      {"stack_size", false, [](CodeObject& c) { c.stack_size = 2; }},
      {"flags", true, [](CodeObject& c) { c.flags = 3; }},
      {"code at the start", true, [](CodeObject& c) { c.code[0] = 'A'; }},
      {"code in the middle", false, [](CodeObject& c) { c.code[12] = 'M'; }},
      {"a constant", true, [](CodeObject& c) { c.constants[1] = CV::float_value(-0.0); }},
      {"a constant's type", true, [](CodeObject& c) { c.constants[1] = CV::from_u64(0); }},
      {"a constant in a tuple", true, [](CodeObject& c) { c.constants[2] = CV::tuple({CV::bytes("x")}); }},
      {"the nested code object", false, [](CodeObject& c) {
         auto inner = std::make_shared<CodeObject>(c.constants[0].code_object());
         inner->line_table = "\x80\x02";
         c.constants[0] = CV::code(inner);
       }},
      {"one more constant", true, [](CodeObject& c) { c.constants.push_back(CV::none()); }},
      {"names", false, [](CodeObject& c) { c.names = c.keep_names(std::vector<std::string>{"h"}); }},
      {"localsplus_names", false,
       [](CodeObject& c) { c.localsplus_names = c.keep_names(std::vector<std::string>{"b"}); }},
      {"localsplus_kinds", false, [](CodeObject& c) { c.localsplus_kinds = "&"; }},
      {"line_table", true, [](CodeObject& c) { c.line_table = "\x80\x03"; }},
      {"exception_table", true, [](CodeObject& c) { c.exception_table = "\x01"; }},
      {"is_annotation_function", false, [](CodeObject& c) { c.is_annotation_function = true; }},
      {"file_name", false, [](CodeObject& c) { c.file_name = "n.py"; }},
  };
  const auto base = make();
  ASSERT_TRUE(CV::equal(EqualityMode::Key, CV::code(base), CV::code(make())));
  EXPECT_EQ(code_content_hash(*base), code_content_hash(*make()));
  EXPECT_EQ(CV::code(base).structural_hash(), CV::code(make()).structural_hash());
  std::vector<CV> variants = {CV::code(make())};
  for (const auto& [field, hashed, change] : changes) {
    auto changed = make();
    change(*changed);
    EXPECT_EQ(code_content_hash(*base) != code_content_hash(*changed), hashed) << field;
    variants.push_back(CV::code(changed));
  }
  ConstantTable t;
  for (uint32_t k = 0; k < variants.size(); ++k) {
    ASSERT_EQ(add(t, variants[k]), k) << std::get<0>(changes[k == 0 ? 0 : k - 1]);
  }
  EXPECT_EQ(add(t, CV::code(make())), 0u);
  for (uint32_t k = 1; k < variants.size(); ++k) {
    auto copy = make();
    std::get<2>(changes[k - 1])(*copy);
    EXPECT_EQ(add(t, CV::code(copy)), k) << std::get<0>(changes[k - 1]);
  }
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
