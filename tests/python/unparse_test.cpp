/*
 * Checks the source text that expression trees are turned back into, along with the helpers that
 * format numbers. Most trees are assembled by hand through Fixture, which keeps the arena, the
 * builder and the source text together and hands a tree to unparse_expression for a chosen target.
 * Since such trees carry no text of their own, parentheses, quotes and blanks have to follow from
 * the shape of the tree. Ranges stay empty except in the few tests that set them, for a prefix
 * looked up in the source, an error position or a t-string. The last test runs the recursion on a
 * small stack.
 */
#include "python/unparse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "python/builder.h"
#include "support/small_stack.h"

namespace tulo::python {
namespace {

// The repr has the fewest digits that read back as the same double. Plain notation covers
// exponents from -4 to 15, so 0.0001 stays as it is while 0.00001 becomes 1e-05, and 1e15 is
// written out while 1e16 is not. The exponent has a sign and at least two digits. The imaginary
// form drops a trailing ".0": 1.0 gives "1.0" but "1j".
TEST(Unparse, FloatAndImaginaryRepr) {
  struct Case {
    double value;
    const char* repr;
    const char* imaginary;
  } cases[] = {
      {0.0, "0.0", "0j"},
      {1.0, "1.0", "1j"},
      {2.0, "2.0", "2j"},
      {1.5, "1.5", "1.5j"},
      {0.1, "0.1", "0.1j"},
      {0.0001, "0.0001", "0.0001j"},
      {0.00001, "1e-05", "1e-05j"},
      {1e15, "1000000000000000.0", "1000000000000000j"},
      {1e16, "1e+16", "1e+16j"},
      {1.5e16, "1.5e+16", "1.5e+16j"},
      {1e22, "1e+22", "1e+22j"},
      {1e100, "1e+100", "1e+100j"},
      {123456789012345678.0, "1.2345678901234568e+17", "1.2345678901234568e+17j"},
      {2.5e-7, "2.5e-07", "2.5e-07j"},
      {3.14e-300, "3.14e-300", "3.14e-300j"},
      {5e-324, "5e-324", "5e-324j"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308j"},
      {12.345678, "12.345678", "12.345678j"},
      {std::numeric_limits<double>::infinity(), "inf", "infj"},
  };
  // The infinity row pins the bare repr, which Python source would read as a name. The forms that
  // can stand in source, 1e309 and 1e309j, come from unparse_expression and are checked in the
  // Literals test.
  for (const Case& c : cases) {
    EXPECT_EQ(python_float_repr(c.value), c.repr);
    EXPECT_EQ(python_imaginary_repr(c.value), c.imaginary);
  }
}

TEST(Unparse, IntegerLiteralTextInDecimal) {
  EXPECT_EQ(int_literal_decimal("0x10"), "16");
  // The prefix may be in capitals and an underscore may follow it directly: 15 * 16 + 15 = 255.
  EXPECT_EQ(int_literal_decimal("0X_FF"), "255");
  EXPECT_EQ(int_literal_decimal("0b1_0000"), "16");
  EXPECT_EQ(int_literal_decimal("0o17"), "15");
  // 10 to the 21st does not fit in 64 bits, so a decimal literal has to keep its digits and lose
  // only the underscores.
  EXPECT_EQ(int_literal_decimal("1_000_000_000_000_000_000_000"), "1000000000000000000000");
  // 28 hex digits of f are 112 one bits, that is 2^112 - 1, which needs a real base conversion on
  // more than one machine word.
  EXPECT_EQ(int_literal_decimal("0xffffffffffffffffffffffffffff"),
            "5192296858534827628530496329220095");
}

// Trees built by hand (the parse-based comparison with CPython covers the full corpus).
struct Fixture {
  // Must stay declared before `b`, which is initialised from it and destroyed ahead of it.
  AstArena arena;
  AstBuilder b{arena};
  // The text that node ranges point into. It stays empty for tests whose ranges are empty too.
  std::string source;
  Name* n(std::string_view id) { return b.name(TextRange{}, id); }
  // A failure is recorded and its message returned in place of the text, so the caller's
  // comparison shows what went wrong. The check is EXPECT rather than ASSERT because gtest's fatal
  // assertions need a function returning void.
  std::string unparse(const Expr& e, PythonVersion target = PythonVersion::Py314) {
    auto result = unparse_expression(e, source, target);
    EXPECT_TRUE(result.ok());
    return result.ok() ? result.value() : result.error().message;
  }
};

// The trees hold no parentheses, so each pair in the expected text follows from how tightly parent
// and child bind and on which side the child stands.
TEST(Unparse, PrecedenceAndSpacing) {
  Fixture f;
  TextRange r{};
  auto bin = [&](Expr* l, Operator op, Expr* rr) { return f.b.bin_op(r, l, op, rr); };
  auto neg = [&](Expr* e) { return f.b.unary_op(r, UnaryOpKind::USub, e); };
  // (a + b) * c, a - (b - c), a ** -b, (-a) ** b, -a ** b, (not a) + b
  EXPECT_EQ(f.unparse(*bin(bin(f.n("a"), Operator::Add, f.n("b")), Operator::Mult, f.n("c"))),
            "(a + b) * c");
  // Subtraction groups to the left, so a right operand of equal precedence needs its parentheses;
  // without them the text would read as (a - b) - c.
  EXPECT_EQ(f.unparse(*bin(f.n("a"), Operator::Sub, bin(f.n("b"), Operator::Sub, f.n("c")))),
            "a - (b - c)");
  // Python would read `a ** -b` the same way, yet the expected text has the parentheses.
  EXPECT_EQ(f.unparse(*bin(f.n("a"), Operator::Pow, neg(f.n("b")))), "a ** (-b)");
  EXPECT_EQ(f.unparse(*bin(neg(f.n("a")), Operator::Pow, f.n("b"))), "(-a) ** b");
  // Power binds tighter than a minus on its left, so the negated power goes bare, while the
  // negated base in the case above must be wrapped. Dropping those parentheses would make the two
  // trees print alike.
  EXPECT_EQ(f.unparse(*neg(bin(f.n("a"), Operator::Pow, f.n("b")))), "-a ** b");
  EXPECT_EQ(f.unparse(*neg(neg(f.n("a")))), "--a");
  EXPECT_EQ(f.unparse(*bin(f.b.unary_op(r, UnaryOpKind::Not, f.n("a")), Operator::Add, f.n("b"))),
            "(not a) + b");
  // a and (b or c)
  EXPECT_EQ(f.unparse(*f.b.bool_op(r, BoolOpKind::And,
                                   {f.n("a"), f.b.bool_op(r, BoolOpKind::Or, {f.n("b"), f.n("c")})})),
            "a and (b or c)");
}

TEST(Unparse, TuplesSubscriptsCallsAndLambdas) {
  Fixture f;
  TextRange r{};
  EXPECT_EQ(f.unparse(*f.b.tuple(r, {f.n("a"), f.n("b")}, true)), "(a, b)");
  // The comma makes the tuple; without it the parentheses would only group `a`.
  EXPECT_EQ(f.unparse(*f.b.tuple(r, {f.n("a")}, true)), "(a,)");
  EXPECT_EQ(f.unparse(*f.b.tuple(r, {}, true)), "()");
  // The position decides about the parentheses, not the last argument given to the builder: it is
  // true here and the output has none, and it is false for the tuple in the f-string test, which
  // gets them.
  EXPECT_EQ(f.unparse(*f.b.subscript(r, f.n("x"), f.b.tuple(r, {f.n("a"), f.n("b")}, true))),
            "x[a, b]");
  EXPECT_EQ(f.unparse(*f.b.subscript(r, f.n("x"), f.b.tuple(r, {f.b.starred(r, f.n("a"))}, false))),
            "x[*a,]");
  // f(**(a or b)) and f(*(a or b))
  auto* or_expr = f.b.bool_op(r, BoolOpKind::Or, {f.n("a"), f.n("b")});
  // An empty Identifier makes the keyword a `**` argument. Its value is printed bare, as Python
  // takes a whole expression after `**`, while the same node after `*` is wrapped in the next
  // check.
  EXPECT_EQ(f.unparse(*f.b.call(r, f.n("f"), {}, {f.b.keyword(r, Identifier{}, or_expr)})),
            "f(**a or b)");
  EXPECT_EQ(f.unparse(*f.b.call(r, f.n("f"), {f.b.starred(r, or_expr)})), "f(*(a or b))");
  // f((x for x in y)) loses the doubled parentheses.
  auto* gen = f.b.make<GeneratorExp>(r);
  gen->elt = f.n("x");
  gen->generators = f.b.list<Comprehension*>({f.b.comprehension(r, f.n("x"), f.n("y"))});
  gen->parenthesized = true;
  EXPECT_EQ(f.unparse(*f.b.call(r, f.n("f"), {gen})), "f(x for x in y)");
  // Python allows a bare generator only as the sole argument, so a second argument brings the
  // parentheses back for the same node.
  EXPECT_EQ(f.unparse(*f.b.call(r, f.n("f"), {gen, f.n("z")})), "f((x for x in y), z)");
  // 1 .real, 16 .real, 1.0.real
  EXPECT_EQ(f.unparse(*f.b.attribute(r, f.b.int_literal(r, 1), f.b.identifier("real", r))),
            "1 .real");
  // "1.real" would be read as the float `1.` followed by a name, hence the blank after an integer.
  // The blank follows the decimal text that is printed, not the hex text the node was built with.
  EXPECT_EQ(f.unparse(*f.b.attribute(r, f.b.big_int_literal(r, "0xffffffffffffffffffffffffffff"),
                                     f.b.identifier("real", r))),
            "5192296858534827628530496329220095 .real");
  EXPECT_EQ(f.unparse(*f.b.attribute(r, f.b.float_literal(r, 1.0), f.b.identifier("real", r))),
            "1.0.real");
  // lambda *a, k=1: 0 / lambda x, *a: 0 / lambda: 0
  auto* star_only = f.b.make<Parameters>(r);
  star_only->vararg = f.b.parameter(r, f.b.identifier("a", r));
  star_only->kwonlyargs = f.b.list<ParameterWithDefault*>(
      {f.b.parameter_with_default(r, f.b.parameter(r, f.b.identifier("k", r)), f.b.int_literal(r, 1))});
  auto* lambda = f.b.make<Lambda>(r);
  lambda->parameters = star_only;
  lambda->body = f.b.int_literal(r, 0);
  // No blank stands between `lambda` and a star, whereas a parameter name needs one, as the next
  // output shows. The same Lambda node is given new parameters before each check, so the order of
  // these steps matters.
  EXPECT_EQ(f.unparse(*lambda), "lambda*a, k=1: 0");
  auto* positional = f.b.make<Parameters>(r);
  positional->posonlyargs = f.b.list<ParameterWithDefault*>(
      {f.b.parameter_with_default(r, f.b.parameter(r, f.b.identifier("x", r)))});
  positional->vararg = f.b.parameter(r, f.b.identifier("a", r));
  lambda->parameters = positional;
  // A positional-only parameter has to be closed with `/`, or it would read back as an ordinary
  // one.
  EXPECT_EQ(f.unparse(*lambda), "lambda x, /, *a: 0");
  lambda->parameters = nullptr;
  EXPECT_EQ(f.unparse(*lambda), "lambda: 0");
}

TEST(Unparse, Literals) {
  Fixture f;
  // Ranges into `source` matter for the u prefix.
  f.source = "u'x' U'x'";
  // Both literals carry the same flag, so the difference comes from the source character at the
  // start of the range: offset 0 is `u` and is kept, offset 5 is `U` and is dropped.
  StringFlags u_flags = StringFlags::make(StringFlags::kUnicode, 1);
  EXPECT_EQ(f.unparse(*f.b.string_literal(TextRange{0, 4}, "x", u_flags)), "u'x'");
  EXPECT_EQ(f.unparse(*f.b.string_literal(TextRange{5, 9}, "x", u_flags)), "'x'");
  // A text with single quotes only is put in double quotes, which saves the escape.
  EXPECT_EQ(f.unparse(*f.b.string_literal(TextRange{}, "it's")), "\"it's\"");
  // A lone surrogate (exact value ED A0 80) and a real U+FFFD.
  EXPECT_EQ(f.unparse(*f.b.string_literal(TextRange{}, "a\xED\xA0\x80\xEF\xBF\xBD")),
            "'a\\ud800\xEF\xBF\xBD'");
  // The length is given because the value begins with a zero byte, where a plain C string would
  // end. With both kinds of quote present, single quotes stay outside and the inner one is
  // escaped.
  EXPECT_EQ(f.unparse(*f.b.bytes_literal(TextRange{}, std::string_view("\0'\"", 3))),
            "b'\\x00\\'\"'");
  // Python has no literal for infinity; 1e309 lies beyond the largest double, about 1.8e308, and
  // so reads back as infinity.
  EXPECT_EQ(f.unparse(*f.b.float_literal(TextRange{}, std::numeric_limits<double>::infinity())),
            "1e309");
  EXPECT_EQ(f.unparse(*f.b.imaginary_literal(TextRange{}, std::numeric_limits<double>::infinity())),
            "1e309j");
  // The largest 64-bit value would print as -1 if it passed through a signed type.
  EXPECT_EQ(f.unparse(*f.b.int_literal(TextRange{}, UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(f.unparse(*f.b.make<EllipsisLiteral>(TextRange{})), "...");
  // Unicode 16.0 assigned U+1C89: escaped for 3.13, shown for 3.14.
  auto* newer = f.b.string_literal(TextRange{}, "\xE1\xB2\x89");
  EXPECT_EQ(f.unparse(*newer, PythonVersion::Py313), "'\\u1c89'");
  EXPECT_EQ(f.unparse(*newer, PythonVersion::Py314), "'\xE1\xB2\x89'");
}

TEST(Unparse, IntegersBeyondTheConversionLimitFail) {
  Fixture f;
  // 3571 hex digits are 14284 bits, and 14284 * 0.30103 is about 4299.9, so the number has 4300
  // digits. Four more bits give about 4301.1 and so 4302 digits; no run of f digits lands on 4301.
  std::string at_limit = "0x" + std::string(3571, 'f');  // 4300 decimal digits
  std::string beyond = "0x" + std::string(3572, 'f');    // 4302
  // The conversion helper has no limit of its own; the limit applies when an expression is
  // unparsed.
  EXPECT_EQ(int_literal_decimal(at_limit).size(), 4300u);
  EXPECT_EQ(int_literal_decimal(beyond).size(), 4302u);
  auto* ok = f.b.big_int_literal(TextRange{3, 3575}, at_limit);
  EXPECT_TRUE(unparse_expression(*ok, f.source, PythonVersion::Py312).ok());
  auto* too_big = f.b.big_int_literal(TextRange{5, 3579}, beyond);
  // The literal sits inside a node with an empty range, which shows that the error points at the
  // integer and not at the expression around it.
  auto* subscript = f.b.subscript(TextRange{}, f.n("x"), too_big);
  auto result = unparse_expression(*subscript, f.source, PythonVersion::Py312);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().range, too_big->range);
  EXPECT_EQ(result.error().message,
            "Exceeds the limit (4300 digits) for integer string conversion; use "
            "sys.set_int_max_str_digits() to increase the limit");
}

TEST(Unparse, FStringsFromParts) {
  Fixture f;
  TextRange r{};
  auto field = [&](Expr* e, Conversion conversion = Conversion::None) {
    auto* i = f.b.make<Interpolation>(r);
    i->expression = e;
    i->conversion = conversion;
    return i;
  };
  auto literal = [&](std::string_view text) {
    auto* l = f.b.make<InterpolatedLiteral>(r);
    l->value = l->exact_value = f.b.text(text);
    return l;
  };
  // Wraps the elements in one part and the part in one FString, the nesting the parser gives a
  // single literal.
  auto fstring = [&](std::initializer_list<InterpolatedElement*> elements) {
    auto* part = f.b.make<FStringPart>(r);
    part->elements = f.b.list(elements);
    auto* s = f.b.make<FString>(r);
    s->parts = f.b.list<Node*>({part});
    return s;
  };
  // f'{x=}' -> f'x={x!r}'; f'{x=:>5}' -> f'x={x:>5}'
  auto* debug = field(f.n("x"));
  debug->debug_text = debug->debug_value = f.b.text("x=");
  EXPECT_EQ(f.unparse(*fstring({debug})), "f'x={x!r}'");
  // As in Python, `=` alone implies repr, so the case above spells out `!r`; once there is a
  // format spec the value is formatted directly and no conversion is added.
  auto* debug_spec = field(f.n("x"));
  debug_spec->debug_text = debug_spec->debug_value = f.b.text("x=");
  debug_spec->format_spec = f.b.make<FormatSpec>(r);
  debug_spec->format_spec->elements = f.b.list<InterpolatedElement*>({literal(">5")});
  EXPECT_EQ(f.unparse(*fstring({debug_spec})), "f'x={x:>5}'");
  // Braces doubled in literal text; a field whose text starts with `{` gets a blank.
  auto* dict = f.b.make<Dict>(r);
  dict->items = f.b.list<DictItem>({{f.b.int_literal(r, 1), f.b.int_literal(r, 2)}});
  // The output is `{{` for the literal, then `{`, a blank, the dict and `}`, then `}}`. Without
  // the blank the field's brace and the dict's would read as one escaped brace.
  EXPECT_EQ(f.unparse(*fstring({literal("{"), field(dict), literal("}")})), "f'{{{ {1: 2}}}}'");
  // Quotes inside fields choose the outer quote; tuples get parentheses.
  auto* subscript = f.b.subscript(r, f.n("x"), f.b.string_literal(r, "a"));
  EXPECT_EQ(f.unparse(*fstring({field(subscript, Conversion::Repr)})), "f\"{x['a']!r}\"");
  EXPECT_EQ(f.unparse(*fstring({field(f.b.tuple(r, {f.n("a"), f.n("b")}, false))})),
            "f'{(a, b)}'");
  EXPECT_EQ(f.unparse(*fstring({})), "f''");
}

TEST(Unparse, TStringsShowTheRecordedTextOfTheirExpressions) {
  Fixture f;
  // t'{ x+1 = }' and t'{y!r:>{w}}'
  f.source = "t'{ x+1 = }{y!r:>{w}}'";
  auto* first = f.b.make<Interpolation>(TextRange{2, 11});
  first->expression = f.b.bin_op(TextRange{4, 7}, f.n("x"), Operator::Add, f.b.int_literal(TextRange{6, 7}, 1));
  first->debug_text = first->debug_value = f.b.text(" x+1 = ");
  // The text as written, without the blanks and `=` that debug_text holds. It has to appear
  // unchanged, ` x+1` and not `x + 1`, because a t-string exposes it at run time.
  first->expression_text = f.b.text(" x+1");
  auto* second = f.b.make<Interpolation>(TextRange{11, 22});
  second->expression = f.b.name(TextRange{12, 13}, "y");
  second->conversion = Conversion::Repr;
  second->expression_text = f.b.text("y");
  second->format_spec = f.b.make<FormatSpec>(TextRange{16, 21});
  auto* spec_literal = f.b.make<InterpolatedLiteral>(TextRange{16, 17});
  spec_literal->value = spec_literal->exact_value = f.b.text(">");
  auto* nested = f.b.make<Interpolation>(TextRange{17, 20});
  nested->expression = f.b.name(TextRange{18, 19}, "w");
  second->format_spec->elements = f.b.list<InterpolatedElement*>({spec_literal, nested});
  auto* part = f.b.make<TStringPart>(TextRange{0, 23});
  part->elements = f.b.list<InterpolatedElement*>({first, second});
  auto* t = f.b.make<TString>(TextRange{0, 23});
  t->parts = f.b.list<TStringPart*>({part});
  EXPECT_EQ(f.unparse(*t), "t' x+1 = { x+1!r}{y!r:>{w}}'");
}

// Unparsing recurses once per level: an annotation deeper than the stack holds runs out of
// memory instead of overrunning it, and a shallow one is unparsed on the same stack.
TEST(Unparse, ExpressionsDeeperThanTheStackRunOutOfMemory) {
  Fixture f;
  // Each step makes the tree so far the left operand of a new addition, so the depth grows by one
  // and no parentheses are needed. Building is a loop, which leaves the unparser as the part that
  // recurses.
  auto chain = [&](uint32_t depth) {
    Expr* e = f.n("a");
    for (uint32_t i = 0; i < depth; ++i) e = f.b.bin_op(TextRange{}, e, Operator::Add, f.n("a"));
    return e;
  };
  Expr* deep = chain(100000);
  Expr* shallow = chain(10);
  EXPECT_TRUE(testing::runs_out_of_memory_on_small_stack([&] { (void)f.unparse(*deep); }));
  // Shows that the small stack is large enough for ordinary input, so the result above comes from
  // depth alone. Ten additions give eleven names.
  EXPECT_FALSE(testing::runs_out_of_memory_on_small_stack(
      [&] { EXPECT_EQ(f.unparse(*shallow), "a + a + a + a + a + a + a + a + a + a + a"); }));
}

}  // namespace
}  // namespace tulo::python
