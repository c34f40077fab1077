/*
 * Checks constant folding on small trees built by hand, mostly by comparing the description of the
 * folded value with the expected text. The targets 3.12 and 3.14 stand for the two families of
 * folding rules, and several tests run one tree through both to pin down where they differ. Other
 * tests call the sequence and truth helpers directly, because properties such as freshness do not
 * show in a description. The last one checks how folding behaves when recursion exhausts the
 * stack.
 */
#include "constant/folding.h"

#include <gtest/gtest.h>

#include "tree_builder.h"
#include "support/small_stack.h"

namespace tulo::constant {
namespace {

using python::Operator;
using python::UnaryOpKind;
using testing::TreeBuilder;

// Gives "-" when nothing was folded, so one string comparison covers both outcomes. The last
// argument of fold_expression is true from 3.14 on, as in the fixture tests.
std::string folded(const python::Expr& e, PythonVersion target) {
  auto v = fold_expression(e, target, at_least(target, PythonVersion::Py314));
  return v ? describe_constant(*v) : "-";
}

constexpr PythonVersion k312 = PythonVersion::Py312;
constexpr PythonVersion k314 = PythonVersion::Py314;

TEST(Folding, OperatorsFoldRecursively) {
  TreeBuilder b;
  // (1 + 2) * 3 - ~5
  auto* e = b.binary(b.binary(b.binary(b.integer(1), Operator::Add, b.integer(2)), Operator::Mult, b.integer(3)),
                     Operator::Sub, b.unary(UnaryOpKind::Invert, b.integer(5)));
  // 1 + 2 is 3, times 3 is 9, and ~5 is -6, so the result is 9 - (-6) = 15.
  EXPECT_EQ(folded(*e, k312), "int 15");
  // Division by zero must stay in the code, so that the error is raised when the program runs.
  EXPECT_EQ(folded(*b.binary(b.integer(1), Operator::Div, b.integer(0)), k314), "-");
  // A negative exponent turns an integer power into a float: 2 ** -1 is 0.5, shown as its bit
  // pattern.
  EXPECT_EQ(folded(*b.binary(b.integer(2), Operator::Pow, b.unary(UnaryOpKind::USub, b.integer(1))), k314),
            "float 0x3fe0000000000000");
  // The left operand is 2 to the 64th, one more than 64 bits hold, and the result fits again.
  EXPECT_EQ(folded(*b.binary(b.big_integer("0x1_0000_0000_0000_0000"), Operator::Sub, b.integer(1)), k312),
            "int 18446744073709551615");
  // One element that is not constant keeps the whole tuple from folding.
  EXPECT_EQ(folded(*b.tuple({b.integer(1), b.name("x")}), k312), "-");
  EXPECT_EQ(folded(*b.binary(b.str("ab"), Operator::Mult, b.boolean(true)), k312), "str 'ab'");
  EXPECT_EQ(folded(*b.binary(b.integer(2), Operator::MatMult, b.integer(3)), k314), "-");
}

TEST(Folding, NotFollowsEachReleaseFamily) {
  TreeBuilder b;
  auto* not3 = b.unary(UnaryOpKind::Not, b.unary(UnaryOpKind::Not, b.unary(UnaryOpKind::Not, b.ellipsis())));
  // Ellipsis is true, so three negations give False, which 3.12 folds; 3.14 leaves the chain of
  // three alone but folds the chain of two below.
  EXPECT_EQ(folded(*not3, k312), "False");
  EXPECT_EQ(folded(*not3, k314), "-");
  auto* not2 = b.unary(UnaryOpKind::Not, b.unary(UnaryOpKind::Not, b.ellipsis()));
  EXPECT_EQ(folded(*not2, k314), "True");
  auto* not_empty = b.unary(UnaryOpKind::Not, b.tuple({}));
  EXPECT_EQ(folded(*not_empty, k312), "True");
  EXPECT_EQ(folded(*not_empty, k314), "-");
  // `not (1 + 1)` and `~True` are left to the code generator of 3.12 and 3.13 (the expression
  // fixture checks them through the pipeline); 3.14 folds neither.
  auto* not_sum = b.unary(UnaryOpKind::Not, b.binary(b.integer(1), Operator::Add, b.integer(1)));
  for (PythonVersion target : {k312, k314}) {
    EXPECT_EQ(folded(*not_sum, target), "-");
    EXPECT_EQ(folded(*b.unary(UnaryOpKind::Invert, b.boolean(true)), target), "-");
  }
  EXPECT_EQ(folded(*b.unary(UnaryOpKind::Not, b.name("x")), k312), "-");
}

TEST(Folding, NanResultsAreDistinctConstants) {
  TreeBuilder b;
  // Infinity minus infinity is NaN. Each call builds a new node, so the tuple holds two separate
  // subtractions.
  auto nan = [&] { return b.binary(b.real(INFINITY), Operator::Sub, b.real(INFINITY)); };
  auto* t = b.tuple({nan(), nan()});
  auto v = fold_expression(*t, k314, true);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->elements().size(), 2u);
  EXPECT_EQ(v->elements()[0].kind(), ConstantKind::DistinctNan);
  EXPECT_FALSE(ConstantValue::equal(EqualityMode::Key, v->elements()[0], v->elements()[1]));
  // Folding the same expression twice gives key-equal constants.
  auto again = fold_expression(*t, k314, true);
  // The two NaNs differ from each other within one tuple, yet match their counterparts in a second
  // folding, so whatever tells them apart has to repeat from run to run.
  EXPECT_TRUE(ConstantValue::equal(EqualityMode::Key, *v, *again));
}

// Repeating a non-empty bytes zero times makes an empty bytes object of its own; every other
// way to an empty bytes gives the shared one, and an empty operand of `+` gives the other operand.
TEST(Folding, FreshEmptyBytesOnlyFromZeroRepetition) {
  const ConstantValue ab = ConstantValue::bytes("ab");
  const ConstantValue empty = ConstantValue::bytes("");
  // Both helpers also require a value that is empty, so a missing result fails either check
  // instead of counting as the opposite of the other.
  auto fresh = [](const std::optional<ConstantValue>& v) { return v && v->text().empty() && v->is_fresh_empty_bytes(); };
  auto shared = [](const std::optional<ConstantValue>& v) { return v && v->text().empty() && !v->is_fresh_empty_bytes(); };
  EXPECT_TRUE(fresh(repeat_sequence(ab, ConstantValue::from_u64(0), false)));
  // Here the count is the left operand and the bytes the right one, and False counts as zero.
  EXPECT_TRUE(fresh(repeat_sequence(ConstantValue::boolean(false), ab, true)));
  EXPECT_TRUE(shared(repeat_sequence(empty, ConstantValue::from_u64(3), false)));
  EXPECT_FALSE(repeat_sequence(ab, ConstantValue::from_i64(-1), false));  // not folded
  const ConstantValue zero_repeat = *repeat_sequence(ab, ConstantValue::from_u64(0), false);
  // Freshness plays no part in key equality, which is why the checks above ask for it separately.
  EXPECT_TRUE(ConstantValue::equal(EqualityMode::Key, zero_repeat, empty));
  // When both operands are empty the right one is handed out, so swapping them changes the result
  // from fresh to shared.
  EXPECT_TRUE(fresh(concatenate_sequences(empty, zero_repeat)));
  EXPECT_TRUE(shared(concatenate_sequences(zero_repeat, empty)));
}

TEST(Folding, TruthOfExpressions) {
  TreeBuilder b;
  EXPECT_EQ(expression_truthiness(*b.ellipsis()), StaticTruth::Unknown);
  // A tuple with an element is true whatever the element is, so the unknown name does not matter.
  EXPECT_EQ(expression_truthiness(*b.tuple({b.name("x")})), StaticTruth::True);
  EXPECT_EQ(expression_truthiness(*b.big_integer("1" + std::string(99, '0'))), StaticTruth::True);
  EXPECT_EQ(expression_truthiness(*b.imaginary(0.0)), StaticTruth::False);
  auto nots = [&](int count) {
    python::Expr* e = b.ellipsis();
    for (int i = 0; i < count; ++i) e = b.unary(UnaryOpKind::Not, e);
    return e;
  };
  EXPECT_EQ(not_chain_over_ellipsis(*nots(3)), 3u);
  // The short form accepts the chain of two but neither three nor zero, while the general one
  // counts all three.
  EXPECT_FALSE(short_not_chain_over_ellipsis(*nots(3)));
  EXPECT_EQ(short_not_chain_over_ellipsis(*nots(2)), 2u);
  EXPECT_FALSE(short_not_chain_over_ellipsis(*nots(0)));
  EXPECT_FALSE(not_chain_over_ellipsis(*b.unary(UnaryOpKind::Not, b.integer(0))));
}

TEST(Folding, SubscriptsAndSlices) {
  TreeBuilder b;
  EXPECT_EQ(folded(*b.subscript(b.str("abc"), b.unary(UnaryOpKind::USub, b.integer(1))), k312), "str 'c'");
  // Indexing bytes gives the integer value of the byte, not bytes of length one.
  EXPECT_EQ(folded(*b.subscript(b.bytes("abc"), b.integer(0)), k312), "int 97");
  EXPECT_EQ(folded(*b.subscript(b.str("abc"), b.integer(3)), k312), "-");
  auto* sliced = b.subscript(b.str("abcdef"), b.slice(b.integer(1), b.integer(5), b.integer(2)));
  EXPECT_EQ(folded(*sliced, k312), "-");  // only the flow-graph folding of 3.14 on slices
  // Positions 1 and 3 lie below the bound 5, giving 'b' and 'd'.
  EXPECT_EQ(folded(*sliced, k314), "str 'bd'");
  // The bound -2 is a unary minus over a literal, and the slice stays unfolded even in 3.14.
  auto* negative = b.subscript(b.str("abc"), b.slice(b.unary(UnaryOpKind::USub, b.integer(2)), nullptr, nullptr));
  EXPECT_EQ(folded(*negative, k314), "-");
  // A bound of 2 to the 64th does not fit in 64 bits but still folds, cut down to the length of
  // the string.
  auto* huge = b.subscript(b.str("abc"), b.slice(b.integer(0), b.big_integer("18446744073709551616"), nullptr));
  EXPECT_EQ(folded(*huge, k314), "str 'abc'");
}

// A slice with a step other than 1 makes a new object even of one element; a step of 1 (or
// True, or none) hands out the shared one-character string or one-byte bytes.
TEST(Folding, OneElementOfASteppedSliceIsFresh) {
  TreeBuilder b;
  struct Case {
    python::Expr* sequence;
    python::Expr* step;
    const char* value;
    bool fresh;
  };
  const Case cases[] = {
      {b.str("\tb"), b.integer(2), "str '\\x09'", true},
      {b.str("\xc3\xa9\xe4\xb8\xad"), b.integer(2), "str '\\xc3\\xa9'", true},
      {b.bytes("ab"), b.integer(7), "bytes 'a'", true},
      {b.str("\tb"), b.boolean(true), "str '\\x09b'", false},
      {b.str("ab"), b.integer(2), "str 'a'", true},
      {b.str("abc"), b.integer(2), "str 'ac'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Both bounds are left out, so the step alone decides how many elements remain: "ab" with step
    // 2 keeps one and is fresh, "abc" keeps two and is not.
    auto v = fold_expression(*b.subscript(c.sequence, b.slice(nullptr, nullptr, c.step)), k314, true);
    ASSERT_TRUE(v);
    EXPECT_EQ(describe_constant(*v), c.value);
    EXPECT_EQ(v->is_fresh(), c.fresh);
  }
  auto one = fold_expression(*b.subscript(b.str("\tb"), b.slice(nullptr, b.integer(1), b.integer(1))), k314, true);
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->is_fresh());
  EXPECT_TRUE(stepped_slice_result(ConstantValue::bytes("\t")).is_fresh());
}

// Folding recurses once per level: an operand tree deeper than the stack holds runs out of
// memory instead of overrunning it, and a shallow one folds on the same stack.
TEST(Folding, TreesDeeperThanTheStackRunOutOfMemory) {
  TreeBuilder b;
  // The sum nests in its left operand, one level per addition, and adds depth + 1 ones, hence 11
  // for a depth of 10.
  auto chain = [&](uint32_t depth) {
    python::Expr* e = b.integer(1);
    for (uint32_t i = 0; i < depth; ++i) e = b.binary(e, Operator::Add, b.integer(1));
    return e;
  };
  python::Expr* deep = chain(100000);
  python::Expr* shallow = chain(10);
  EXPECT_TRUE(::tulo::testing::runs_out_of_memory_on_small_stack([&] { (void)folded(*deep, k314); }));
  EXPECT_FALSE(
      ::tulo::testing::runs_out_of_memory_on_small_stack([&] { EXPECT_EQ(folded(*shallow, k314), "int 11"); }));
}

}  // namespace
}  // namespace tulo::constant
