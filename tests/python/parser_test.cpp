#include "python/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/str_cat.h"
#include "python/unparse.h"
#include "python/walk.h"

namespace tulo::python {
namespace {

constexpr PythonVersion kAllTargets[] = {PythonVersion::Py312, PythonVersion::Py313,
                                         PythonVersion::Py314, PythonVersion::Py315};

std::string first_error(std::string_view source, PythonVersion target = PythonVersion::Py314) {
  ParseResult r = parse_module(source, target);
  if (r.errors.empty()) return "";
  return r.errors[0].text;
}

const Stmt& only_statement(const ParseResult& r) {
  EXPECT_TRUE(r.errors.empty()) << (r.errors.empty() ? "" : r.errors[0].message());
  EXPECT_EQ(r.module->body.size(), 1u);
  return *r.module->body[0];
}

const Expr& expression_of(const ParseResult& r) {
  const Stmt& s = only_statement(r);
  if (s.is<Assign>()) return *s.as<Assign>().value;
  return *s.as<ExprStmt>().value;
}

// A source and the text of the first error it gives on 3.14.
struct ErrorCase {
  std::string_view source;
  std::string_view text;
};

void expect_first_errors(std::span<const ErrorCase> cases) {
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(first_error(c.source), c.text) << c.source;
  }
}

TEST(Parser, ParseErrorTexts) {
  const ErrorCase cases[] = {
      {"x[]\n", "Expected index or slice expression"},
      {"global\n", "Global statement must have at least one name"},
      {"def f():\n    nonlocal\n", "Nonlocal statement must have at least one name"},
      {"del\n", "Delete statement must have at least one target"},
      {"from x import\n", "Expected one or more symbol names after import"},
      {"import\n", "Expected one or more symbol names after import"},
      {"def f[](): pass\n", "Type parameter list cannot be empty"},
      {"{a := 1: 2}\n", "Unparenthesized named expression cannot be used here"},
      {"x[a := 1:2]\n", "Unparenthesized named expression cannot be used here"},
      {"f(x for x in y, 1)\n", "Unparenthesized generator expression cannot be used here"},
      {"class A(x for x in y): pass\n", "Unparenthesized generator expression cannot be used here"},
      {"(*a)\n", "Starred expression cannot be used here"},
      {"match x:\n case *a: pass\n", "Star pattern cannot be used here"},
      {"match x:\n case (*a): pass\n", "Star pattern cannot be used here"},
      {"match x:\n case a as _: pass\n", "cannot use '_' as a target"},
      {"match x:\n case C(a, _=1): pass\n", "invalid syntax: unexpected `=`"},
      {"def f(**k, a): pass\n", "Parameter cannot follow var-keyword parameter"},
      {"def f(a=1, b): pass\n",
       "Parameter without a default cannot follow a parameter with a default"},
      {"lambda a=1, b: 0\n",
       "Parameter without a default cannot follow a parameter with a default"},
      {"def f(*a=1): pass\n", "Parameter with `*` or `**` cannot have default value"},
      {"def f(**a=1): pass\n", "Parameter with `*` or `**` cannot have default value"},
      {"f() = 1\n", "Invalid assignment target"},
      {"a + b = 1\n", "Invalid assignment target"},
      {"for f() in x: pass\n", "Invalid assignment target"},
      {"(a.b := 1)\n", "Assignment expression target must be an identifier"},
      {"((a) := 1)\n", "Assignment expression target must be an identifier"},
      {"a, b: int\n", "Invalid annotated assignment target"},
      {"[a]: int\n", "Invalid annotated assignment target"},
      {"a, b += 1\n", "Invalid augmented assignment target"},
      {"del f()\n", "Invalid delete target"},
      {"del *a, b\n", "Starred expression cannot be used here"},
      {"f(a=1, b)\n", "Positional argument cannot follow keyword argument"},
      {"f(**a, b)\n", "Positional argument cannot follow keyword argument unpacking"},
      {"f(**a, *b)\n", "Iterable argument unpacking cannot follow keyword argument unpacking"},
      {"x = 1 y = 2\n", "Simple statements must be separated by newlines or semicolons"},
      {"x = 1; if y: pass\n",
       "Compound statements are not allowed on the same line as simple statements"},
      {"if x: if y: pass\n",
       "Compound statements are not allowed on the same line as simple statements"},
      {"def f(*): pass\n", "Expected one or more keyword parameter after `*` separator"},
      {"def f(*, **k): pass\n", "Expected one or more keyword parameter after `*` separator"},
      {"match x:\n case 1j + 2j: pass\n", "Expected a real number in complex literal pattern"},
      {"match x:\n case 1 + 2: pass\n", "Expected an imaginary number in complex literal pattern"},
      {"x = \n", "Expected an expression"},
      {"if x pass\n", "Expected `:`, found `pass`"},
      {"f(a\n", "unexpected EOF while parsing"},
      {"  x = 1\n", "Unexpected indentation"},
      {"x = 1\n  y = 2\n", "Unexpected indentation"},
      {"async x\n", "Expected `def`, `with` or `for` to follow `async`, found name"},
      {"f'{lambda x: 1}'\n", "f-string: lambda expressions are not allowed without parentheses"},
      {"f'{x!z}'\n", "f-string: invalid conversion character"},
      {"f'{x! r}'\n", "f-string: conversion type must come right after the exclamation mark"},
      {"t'{x! r}'\n", "t-string: conversion type must come right after the exclamation mark"},
      {"f'a}'\n", "f-string: single `}` is not allowed"},
      {"x = $\n", "Got unexpected token $"},
      {"b'\xc3\xa9'\n", "bytes can only contain ASCII literal characters"},
      {"'\\N{DIGIT ONE'\n", "Missing `}` in Unicode escape sequence"},
      {"'\\Nx'\n", "Missing `{` in Unicode escape sequence"},
      // The decoder's positions count a non-ASCII character as ten bytes (its escape).
      {"'\\N{}'\n",
       "(unicode error) 'unicodeescape' codec can't decode bytes in position 0-2: malformed \\N character escape"},
      {"'\\N{LATIN SMALL LETTER A}\xc3\xa9\\N{}'\n",
       "(unicode error) 'unicodeescape' codec can't decode bytes in position 34-36: malformed \\N character escape"},
      {"'\xc3\xa9\\N{foo}'\n",
       "(unicode error) 'unicodeescape' codec can't decode bytes in position 10-16: unknown Unicode character name"},
      {"'\\N{LATIN SMALL LETTER \xc3\xa9}'\n",
       "(unicode error) 'unicodeescape' codec can't decode bytes in position 0-32: unknown Unicode character name"},
      {"'\xe2\x82\xac\xf0\x9f\x98\x80\\u12'\n",
       "(unicode error) 'unicodeescape' codec can't decode bytes in position 20-23: truncated \\uXXXX escape"},
      {"'\xc3\xa9\\xZZ'\n",
       "(unicode error) 'unicodeescape' codec can't decode bytes in position 10-11: truncated \\xXX escape"},
      {"'abc\n", "missing closing quote in string literal"},
      {"if x:\n  a\n b\n", "unindent does not match any outer indentation level"},
      {"x = 1 \\ 2\n", "Expected a newline after line continuation character"},
      {"b'a' 'b'\n", "cannot mix bytes and nonbytes literals"},
  };
  expect_first_errors(cases);
}

// Which error a text with a parse error and a lexical error after it reports: the lexical error
// where the target's tokenizer raises it on its way to the end of the text, the parse error where
// the reading ends first or never starts.
TEST(Parser, ErrorsTheTokenizerRaisesAfterAParseErrorAreReported) {
  constexpr std::string_view kUnclosed = "Expected `)`, found int";
  const ErrorCase cases[] = {
      {"x = (1 2)\ny = 1\nw = \"c\n", "missing closing quote in string literal"},
      {"f(x 1_)\n", "invalid decimal literal"},
      {"x = (1 2)\ny = 09\n",
       "leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal integers"},
      {"x = (1 2)\ny = 1)\n", "unmatched ')'"},
      {"x = (1 2)\ny = (1]\n", "closing parenthesis ']' does not match opening parenthesis '('"},
      {"x = (1 2)\ny = \xe2\x82\xac\n", "Got unexpected token \xe2\x82\xac"},
      // A character it refuses where the parse fails is refused first.
      {"del \u24e1\n", "Got unexpected token \u24e1"},
      {"from a import \u24e1\n", "Got unexpected token \u24e1"},
      {"x = (1 2)\ny = $\nz = \"c\n", "missing closing quote in string literal"},  // `$` is the parser's
      {"x = '\\N{bad}'\ny = \"c\n", "missing closing quote in string literal"},
      {"x = f\"{a b}\"\ny = \"c\n", "missing closing quote in string literal"},
      {"def f():\nx = 1\nz = \"c\n", "missing closing quote in string literal"},
      // Errors inside f-strings, an unindent to no outer level, a stray backslash end the reading.
      {"x = (1 2)\ny = f\"abc\n", kUnclosed},
      {"x = (1 2)\ny = f\"{1_}\"\n", kUnclosed},
      {"x = (1 2)\ny = f\"{a \xe2\x82\xac}\"\n", kUnclosed},
      {"x = (1 2)\nif a:\n    x\n  y\nz = \"c\n", kUnclosed},
      {"x = (1 2)\ny = \\ 1\nz = \"c\n", kUnclosed},
      // An unexpected indentation ends the parse without it.
      {"x = 1\n    y = 2\nz = \"c\n", "Unexpected indentation"},
      {"@dec\n    def f(): pass\nz = \"c\n", "Unexpected indentation"},
  };
  expect_first_errors(cases);
}

// A string that a replacement field leaves unterminated ends the tokenizer's reading: where the
// f-string's own quote opens it, as the field left open; a line break in a single-quoted format
// spec as itself (from 3.13).
TEST(Parser, UnterminatedTextInsideAnInterpolatedString) {
  struct Case {
    std::string_view source;
    std::string_view text;
    uint32_t at;
  };
  const Case cases[] = {
      {"q = f'{'\nx = 1}'\n", "f-string: expecting `}`", 7},
      {"q = f'{'\nx = f'{a:\n}'\n", "f-string: expecting `}`", 7},
      {"q = f'{\"'\n", "missing closing quote in string literal", 7},
      {"q = f'{'''\n", "missing closing quote in string literal", 7},
      {"x = f\"{x:abc\n}\"\n", "f-string: newlines are not allowed in format specifiers when using single quotes", 12},
      {"x = f\"{x:", "f-string: newlines are not allowed in format specifiers when using single quotes", 9},
      {"x = f\"{x:{y}\n}\"\n", "f-string: unterminated string", 4},
      {"x = f\"{x:{y}", "f-string: unterminated string", 4},
  };
  for (const Case& c : cases) {
    ParseResult r = parse_module(c.source, PythonVersion::Py313);
    ASSERT_FALSE(r.errors.empty()) << c.source;
    EXPECT_EQ(r.errors[0].text, c.text) << c.source;
    EXPECT_EQ(r.errors[0].range.start, c.at) << c.source;
  }
}

// A block header that its line ends without its `:` is refused at the line break (at the `#` of
// a comment that ends the line), a `with` header's whatever its items and their targets; a
// target that another token follows stays an invalid target.
TEST(Parser, AHeaderWithoutItsColonIsReportedAtTheLineBreak) {
  constexpr std::string_view kMissing = "Expected `:`, found newline";
  struct Case {
    std::string_view source;
    std::string_view text;
    uint32_t at;
  };
  const Case cases[] = {
      {"for x in y\n    pass\n", kMissing, 10},
      {"with open(p)\n    pass\n", kMissing, 12},
      {"with a as b\n    pass\n", kMissing, 11},
      {"with a as b", kMissing, 11},
      {"with open(p) as f, open(q) as g\n    pass\n", kMissing, 31},
      {"with a as b, c\n", kMissing, 14},
      {"with a as b.c, d[0] as (e, [f])\n", kMissing, 31},
      {"with a as *b\n", kMissing, 12},
      {"with (open(p) as f, open(q) as g)\n    pass\n", kMissing, 33},
      {"with (a as b,)\n", kMissing, 14},
      {"with (a, b as c)\n", kMissing, 16},
      {"with (a as b,\n      c as d)\n    pass\n", kMissing, 27},
      {"with (yield) as b\n", kMissing, 17},
      {"with a as b  # c\n    pass\n", kMissing, 13},
      {"with a as b\\\n\n    pass\n", kMissing, 13},
      {"async def f():\n    async with a as b\n        pass\n", kMissing, 36},
      {"with a as b c:\n    pass\n", "Invalid assignment target", 10},
      {"with a as b;\n", "Invalid assignment target", 10},
      {"with a as f()\n", "Invalid assignment target", 10},
      {"with (a as b) as c\n", "Expected `)`, found `as`", 8},
  };
  for (PythonVersion target : kAllTargets) {
    for (const Case& c : cases) {
      ParseResult r = parse_module(c.source, target);
      ASSERT_FALSE(r.errors.empty()) << c.source;
      EXPECT_EQ(r.errors[0].text, c.text) << c.source;
      EXPECT_EQ(r.errors[0].range.start, c.at) << c.source;
    }
  }
}

// 3.15 refuses a lazy `__future__` import while parsing: before every later error, in any body,
// at the `lazy` keyword.
TEST(Parser, LazyFutureImportIsAParseError) {
  const std::string source = "break\ndef f():\n  lazy from __future__ import annotations\n";
  ParseResult r = parse_module(source, PythonVersion::Py315);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].text, "lazy from __future__ import is not allowed");
  EXPECT_EQ(r.errors[0].range.start, source.find("lazy"));
  EXPECT_EQ(r.errors[0].range.end, source.find("lazy") + 4);
  EXPECT_EQ(first_error("lazy from .__future__ import annotations\n", PythonVersion::Py315), "");
  EXPECT_EQ(first_error("lazy from __future__ import annotations\n", PythonVersion::Py314), "");  // unsupported there
}

// `from __future__ import barry_as_FLUFL` swaps the inequality's spelling in source files, on
// every target (3.12 since 3.12.9), from the import on, wherever the import stands: the parser
// honours it before the compiler refuses a late one.
TEST(Parser, BarryAsBdflSwapsTheInequality) {
  constexpr std::string_view kBang = "with Barry as BDFL, use '<>' instead of '!='";
  struct Case {
    std::string_view source;
    std::string_view error;
  };
  const Case cases[] = {
      {"from __future__ import barry_as_FLUFL\nx = 1 <> 2\n", ""},
      {"from __future__ import barry_as_FLUFL\nx = 1 != 2\n", kBang},
      {"'doc'\nfrom __future__ import annotations, barry_as_FLUFL as b\nx = a <> b <> c\n", ""},
      {"from __future__ import (barry_as_FLUFL)\nx = f'{a <> b}' + f'{a!r}'\n", ""},
      {"from __future__ import barry_as_FLUFL\nx = f'{a != b}'\n", kBang},
      {"from __future__ import barry_as_FLUFL; x = [a <> b for a in c]\n", ""},
      {"y = 1\nfrom __future__ import barry_as_FLUFL\nx = 1 <> 2\n", ""},  // late: the compiler refuses it
      {"def f():\n    from __future__ import barry_as_FLUFL\n    return 1 != 2\n", kBang},
      {"x = 1 <> 2\nfrom __future__ import barry_as_FLUFL\n", "invalid syntax"},
      {"x = 1 != 2\nfrom __future__ import barry_as_FLUFL\n", ""},
      {"from .__future__ import barry_as_FLUFL\nx = 1 <> 2\n", "invalid syntax"},
      {"from __future__ import annotations\nx = 1 <> 2\n", "invalid syntax"},
      {"1 <> 2\n", "invalid syntax"},
  };
  for (PythonVersion target : kAllTargets) {
    for (const Case& c : cases) {
      EXPECT_EQ(first_error(c.source, target), c.error) << c.source << " " << version_text(target);
    }
    ParseResult r = parse_module(cases[0].source, target);
    ASSERT_TRUE(r.errors.empty());
    const auto& compare = r.module->body[1]->as<Assign>().value->as<Compare>();
    EXPECT_EQ(compare.ops[0], CmpOp::NotEq);
  }
}

TEST(Parser, ParseErrorKindsAndRendering) {
  ParseResult r = parse_module("\xc3\xa9 = (\n", PythonVersion::Py313);
  ASSERT_FALSE(r.errors.empty());
  // Offsets count bytes of the decoded text: the error starts after the two-byte character.
  EXPECT_EQ(r.errors[0].message(), "unexpected EOF while parsing at byte range 7..7");
  EXPECT_EQ(parse_module("  x\n", PythonVersion::Py313).errors[0].kind,
            ParseErrorKind::UnexpectedIndentation);
  // A non-ASCII character in bytes: CPython places it at the whole literal.
  ParseResult bytes = parse_module("b'a\xd9\x93'\n", PythonVersion::Py313);
  ASSERT_FALSE(bytes.errors.empty());
  EXPECT_EQ(bytes.errors[0].range, (TextRange{0, 6}));
}

TEST(Parser, UnsupportedSyntaxPerTarget) {
  struct Case {
    std::string_view source;
    std::string_view construct;
    std::string_view change;
    bool fires[4];  // 3.12, 3.13, 3.14, 3.15
  };
  const Case cases[] = {
      {"lazy import a\n", "Cannot use `lazy` import statement", "added in Python 3.15",
       {true, true, true, false}},
      {"lazy from a import b\n", "Cannot use `lazy` import statement", "added in Python 3.15",
       {true, true, true, false}},
      {"def f[T = int](): pass\n", "Cannot set default type for a type parameter",
       "added in Python 3.13", {true, false, false, false}},
      {"type A[*Ts = *tuple[int]] = 1\n", "Cannot set default type for a type parameter",
       "added in Python 3.13", {true, false, false, false}},
      {"try: pass\nexcept A, B: pass\n", "Multiple exception types must be parenthesized",
       "added in Python 3.14", {true, true, false, false}},
      {"try: pass\nexcept* A, B: pass\n", "Multiple exception types must be parenthesized",
       "added in Python 3.14", {true, true, false, false}},
      {"x = t'{a}'\n", "Cannot use t-strings", "added in Python 3.14", {true, true, false, false}},
      {"[*a for a in b]\n", "Cannot use iterable unpacking in a list comprehension",
       "added in Python 3.15", {true, true, true, false}},
      {"{*a for a in b}\n", "Cannot use iterable unpacking in a set comprehension",
       "added in Python 3.15", {true, true, true, false}},
      {"(*a for a in b)\n", "Cannot use iterable unpacking in a generator expression",
       "added in Python 3.15", {true, true, true, false}},
      {"f(*a for a in b)\n", "Cannot use iterable unpacking in a generator expression",
       "added in Python 3.15", {true, true, true, false}},
      {"{**a for a in b}\n", "Cannot use dictionary unpacking in a dict comprehension",
       "added in Python 3.15", {true, true, true, false}},
      {"match x:\n case +1: pass\n", "Unary '+' is not allowed in a literal pattern",
       "added in Python 3.15", {true, true, true, false}},
      {"f((a)=1)\n", "Cannot use parenthesized keyword argument name", "removed in Python 3.8",
       {true, true, true, true}},
  };
  for (const Case& c : cases) {
    for (PythonVersion target : kAllTargets) {
      ParseResult r = parse_module(c.source, target);
      EXPECT_TRUE(r.errors.empty()) << c.source;
      bool fires = c.fires[index_of(target)];
      ASSERT_EQ(r.unsupported.size(), fires ? 1u : 0u) << c.source << " " << version_text(target);
      if (!fires) continue;
      std::string expected = std::string(c.construct) + " on Python " +
                             std::string(version_text(target)) + " (syntax was " +
                             std::string(c.change) + ")";
      EXPECT_EQ(r.unsupported[0].message(), expected);
    }
  }
  // A `match` statement and the other old additions are fine for every target.
  for (PythonVersion target : kAllTargets) {
    EXPECT_TRUE(parse_module("match x:\n case 1: pass\n", target).unsupported.empty());
    EXPECT_TRUE(parse_module("def f[T](a, /, *, b): return (y := 1)\n", target).unsupported.empty());
    EXPECT_TRUE(parse_module("try: pass\nexcept* A: pass\n", target).unsupported.empty());
  }
  // `except A, B as e:` stays an error for every target.
  for (PythonVersion target : kAllTargets) {
    EXPECT_FALSE(parse_module("try: pass\nexcept A, B as e: pass\n", target).errors.empty());
  }
}

// From 3.15 a dict comprehension's `**` takes a whole expression, as a generator's `*` does;
// the targets before read an operand at the level of `|` there and refuse the rest where it
// stands.
TEST(Parser, DictComprehensionUnpacksAWholeExpressionFrom315) {
  struct Case {
    std::string_view source;
    std::string_view value;      // the unpacked expression on 3.15, unparsed
    std::string_view before;     // the first error before 3.15
  };
  const Case cases[] = {
      {"{**a is b for a in c}\n", "a is b", "Expected `}`, found `is`"},
      {"{**a or b for a in c}\n", "a or b", "Expected `}`, found `or`"},
      {"{**a < b <= c for a in d}\n", "a < b <= c", "Expected `}`, found `<`"},
      {"{**-a ** b and c for a in d if a}\n", "-a ** b and c", "Expected `}`, found `and`"},
      {"{**a if b else c for a in d}\n", "a if b else c", "Expected `}`, found `if`"},
      {"{**a or b if c else d for a in e for b in a}\n", "a or b if c else d",
       "Expected `}`, found `or`"},
      {"{**not a for a in c}\n", "not a", "Expected an expression"},
      {"{**lambda: a for a in c}\n", "lambda: a", "Lambda expression cannot be used here"},
      {"{**a if b else lambda: c for a in d}\n", "a if b else lambda: c",
       "Expected `}`, found `if`"},
      {"{**(a or b) for a in c}\n", "a or b", ""},
  };
  for (const Case& c : cases) {
    ParseResult r = parse_module(c.source, PythonVersion::Py315);
    ASSERT_TRUE(r.errors.empty()) << c.source << r.errors[0].message();
    const Expr& e = expression_of(r);
    ASSERT_TRUE(e.is<DictComp>()) << c.source;
    EXPECT_EQ(e.as<DictComp>().key, nullptr) << c.source;
    auto value = unparse_expression(*e.as<DictComp>().value, c.source, PythonVersion::Py315);
    ASSERT_TRUE(value.ok()) << c.source;
    EXPECT_EQ(value.value(), c.value) << c.source;
    for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py314}) {
      EXPECT_EQ(first_error(c.source, target), c.before) << c.source << version_text(target);
    }
  }
  // An async comprehension, and one in a class body, read alike.
  EXPECT_EQ(first_error("async def f():\n    return {**await a or b async for a in c}\n",
                        PythonVersion::Py315),
            "");
  EXPECT_EQ(first_error("class C:\n    x = {**a is b for a in c}\n", PythonVersion::Py315), "");
}

// 3.15: a dict display's first `**` element, which CPython also reads as a comprehension's whole
// expression, is refused with CPython's texts where that goes beyond the level of `|`, stands
// as a key, or is followed by what goes on neither; the later elements are read as before. A
// call's first argument unpacked by `**` before a comprehension's clauses is named too.
TEST(Parser, DoubleStarUnpackingErrorsOn315) {
  struct Case {
    std::string_view source;
    std::string_view text;
    TextRange range;
    std::string_view before;  // on 3.14
  };
  const std::string_view here = "cannot use dict unpacking here";
  const Case cases[] = {
      {"x = {**a or b}\n", here, {5, 7}, "Expected `}`, found `or`"},
      {"x = {**a is b, 1: 2}\n", here, {5, 7}, "Expected `}`, found `is`"},
      {"x = {**(a) < b: c for a in d}\n", here, {5, 7}, "Expected `}`, found `<`"},
      {"x = {**a := b}\n", here, {5, 7}, "Expected `}`, found `:=`"},
      {"x = {**a else}\n", here, {5, 7}, "Expected `}`, found `else`"},
      {"x = {**a: }\n", here, {5, 7}, "Expected `}`, found `:`"},
      {"x = {**a.b: c}\n", "cannot use dict unpacking in a dictionary key", {5, 10},
       "Expected `}`, found `:`"},
      {"x = {**a: b for a in c}\n", "cannot use dict unpacking in a dictionary key", {5, 8},
       "Expected `}`, found `:`"},
      {"x = {**a if b else c, 1: 2}\n",
       "invalid double starred expression. Did you forget to wrap the conditional expression in "
       "parentheses?",
       {5, 20}, "Expected `}`, found `if`"},
      {"x = {**not a}\n", "Expected `for`, found `}`", {12, 13}, "Expected an expression"},
      {"x = {**lambda: a, 1: 2}\n", "Expected `for`, found `,`", {16, 17},
       "Lambda expression cannot be used here"},
      {"x = {1: 2, **a or b}\n", "Expected `}`, found `or`", {15, 17}, "Expected `}`, found `or`"},
      {"x = {**a or b", "unexpected EOF while parsing", {13, 13}, "Expected `}`, found `or`"},
      {"f(**a or b for a in c)\n", "cannot use dict unpacking in generator expression", {2, 10},
       "Expected `)`, found `for`"},
      {"@f(**a async for a in c)\ndef g(): pass\n",
       "cannot use dict unpacking in generator expression", {3, 6}, "Expected `)`, found `async`"},
      {"f(x, **a for a in c)\n", "Expected `)`, found `for`", {9, 12}, "Expected `)`, found `for`"},
      {"class C(**a for a in c): pass\n", "Expected `)`, found `for`", {12, 15},
       "Expected `)`, found `for`"},
      {"f(**a for)\n", "Expected `)`, found `for`", {6, 9}, "Expected `)`, found `for`"},
  };
  for (const Case& c : cases) {
    ParseResult r = parse_module(c.source, PythonVersion::Py315);
    ASSERT_FALSE(r.errors.empty()) << c.source;
    EXPECT_EQ(r.errors[0].text, c.text) << c.source;
    EXPECT_EQ(r.errors[0].range, c.range) << c.source;
    EXPECT_EQ(first_error(c.source, PythonVersion::Py314), c.before) << c.source;
  }
  for (std::string_view ok : {"x = {**a, 1: 2}\n", "x = {**(a or b)}\n",
                              "x = {**(a if b else c), **d}\n", "x = {**a.b[0], }\n"}) {
    for (PythonVersion target : kAllTargets) EXPECT_EQ(first_error(ok, target), "") << ok;
  }
}

// An annotated target whose chain of trailers starts from a parenthesised name, attribute or
// subscript is refused with CPython's text over the whole target, once its annotation is read
// (or fails after an operand, where CPython reads a shorter one); other errors keep their order.
TEST(Parser, AnnotatedTargetAfterAParenthesisedTargetIsIllegal) {
  const std::string_view illegal = "illegal target for annotation";
  struct Case {
    std::string_view source;
    std::string_view text;
    TextRange range;
  };
  const Case cases[] = {
      {"(a).b: int\n", illegal, {0, 5}},
      {"(a)[0]: int = 1\n", illegal, {0, 6}},
      {"((a)).b: int\n", illegal, {0, 7}},
      {"(a.b).c: int = 1\n", illegal, {0, 7}},
      {"(f().b)[a:b]: int\n", illegal, {0, 12}},
      {"(a)(b).x: int\n", illegal, {0, 8}},
      {"((1).real).x: int\n", illegal, {0, 12}},
      {"(a\n).b: int\n", illegal, {0, 6}},
      {"if x: (a).b: int\n", illegal, {6, 11}},
      {"class C:\n    def m(self):\n        (self).x: int = 0\n", illegal, {34, 42}},
      {"(a).b: int\nx = (1 2)\n", illegal, {0, 5}},
      {"(a).b: int = 1 +\n", illegal, {0, 5}},
      {"(a).b: 1 +\n", illegal, {0, 5}},
      {"(a).b: x.\n", illegal, {0, 5}},
      {"(a).b: lambda: x[1 +]\n", illegal, {0, 5}},
      {"x = (1 2)\n(a).b: int\n", "Expected `)`, found int", {7, 8}},
      {"(a).b: int\nx = 'c\n", "missing closing quote in string literal", {15, 17}},
      {"(a).b: f(x for x in y, 1)\n", "Unparenthesized generator expression cannot be used here", {9, 21}},
      {"(a).b: (x +)\n", "Expected an expression", {11, 12}},
      {"(a).b: x + {1:}\n", "Expected an expression", {13, 14}},
      {"(a).b: x(*)\n", "Expected an expression", {10, 11}},
  };
  for (PythonVersion target : kAllTargets) {
    for (const Case& c : cases) {
      ParseResult r = parse_module(c.source, target);
      ASSERT_FALSE(r.errors.empty()) << c.source;
      EXPECT_EQ(r.errors[0].text, c.text) << c.source << version_text(target);
      EXPECT_EQ(r.errors[0].range, c.range) << c.source << version_text(target);
    }
  }
  // From 3.14 a conditional expression without the operand after `else` is its own error.
  EXPECT_EQ(first_error("(a).b: x if y else\n", PythonVersion::Py313), illegal);
  EXPECT_EQ(first_error("(a).b: x if y else (1 +)\n", PythonVersion::Py313), illegal);
  EXPECT_EQ(first_error("(a).b: x if y else\n", PythonVersion::Py314), "Expected an expression");
  EXPECT_EQ(first_error("(a).b: x if y else z +\n", PythonVersion::Py314), illegal);
  for (std::string_view ok :
       {"(a.b): int\n", "((a).b): int = 1\n", "(f()).x: int\n", "(a, b)[0]: int\n", "(1).real: int\n",
        "(a if b else c).d: int\n", "(*a,)[0]: int\n", "f((a).b).c: int\n", "a[(b).c]: int\n",
        "((a)(b)).c: int\n", "(a).b = 1\n", "(a).b += 1\n", "del (a).b\n", "for (a).b in x: pass\n",
        "with x as (a).b: pass\n", "[0 for (a).b in x]\n"}) {
    for (PythonVersion target : kAllTargets) EXPECT_EQ(first_error(ok, target), "") << ok;
  }
}

TEST(Parser, UnsupportedSyntaxListIsInSourceOrder) {
  ParseResult r = parse_module("x = [*a for a in t'{b}']\nlazy import c\n", PythonVersion::Py312);
  ASSERT_EQ(r.unsupported.size(), 3u);
  EXPECT_EQ(r.unsupported[0].kind, UnsupportedSyntaxKind::UnpackingInListComprehension);
  EXPECT_EQ(r.unsupported[1].kind, UnsupportedSyntaxKind::TemplateStrings);
  EXPECT_EQ(r.unsupported[2].kind, UnsupportedSyntaxKind::LazyImport);
}

TEST(Parser, UnsupportedSyntaxTextsOfEveryKind) {
  UnsupportedSyntaxError match{UnsupportedSyntaxKind::MatchStatement, {}, PythonVersion::Py312};
  EXPECT_EQ(match.message(),
            "Cannot use `match` statement on Python 3.12 (syntax was added in Python 3.10)");
  UnsupportedSyntaxError call{UnsupportedSyntaxKind::RelaxedDecoratorCall, {}, PythonVersion::Py313};
  EXPECT_EQ(call.message(),
            "Cannot use a call expression in a decorator on Python 3.13 unless it is the top-level "
            "expression or it occurs in the argument list of a top-level call expression (relaxed "
            "decorator syntax was added in Python 3.9)");
  EXPECT_FALSE(is_unsupported_on(UnsupportedSyntaxKind::Walrus, PythonVersion::Py312));
  EXPECT_TRUE(is_unsupported_on(UnsupportedSyntaxKind::ParenthesizedKeywordArgumentName,
                                PythonVersion::Py315));
}

TEST(Parser, StringValues) {
  struct Case {
    std::string_view source;
    std::string_view value;
    std::string_view exact;
  };
  const Case cases[] = {
      {"'abc'", "abc", "abc"},
      {"'a' \"b\" '''c'''", "abc", "abc"},
      {"'\\x41\\101\\u00e9\\U0001F600'", "AA\xc3\xa9\xf0\x9f\x98\x80", "AA\xc3\xa9\xf0\x9f\x98\x80"},
      {"'\\777'", "\xc7\xbf", "\xc7\xbf"},
      {"'\\q\\{'", "\\q\\{", "\\q\\{"},
      {"r'\\n\\x'", "\\n\\x", "\\n\\x"},
      {"'a\\\nb'", "ab", "ab"},
      {"'\\N{LATIN SMALL LETTER A}\\N{latin small letter b}'", "ab", "ab"},
      // Name aliases: control names, abbreviations, corrections.
      {"'\\N{LF}\\N{NBSP}\\N{BYTE ORDER MARK}'", "\n\xc2\xa0\xef\xbb\xbf", "\n\xc2\xa0\xef\xbb\xbf"},
      {"'\\N{CJK UNIFIED IDEOGRAPH-4E00}\\N{HANGUL SYLLABLE GA}'", "\xe4\xb8\x80\xea\xb0\x80",
       "\xe4\xb8\x80\xea\xb0\x80"},
      // A lone surrogate shows as U+FFFD; each escape on its own, never paired.
      {"'\\ud800'", "\xef\xbf\xbd", "\xed\xa0\x80"},
      {"'\\ud83d\\ude00'", "\xef\xbf\xbd\xef\xbf\xbd", "\xed\xa0\xbd\xed\xb8\x80"},
      {"'x' '\\udfff'", "x\xef\xbf\xbd", "x\xed\xbf\xbf"},
      // Text between escapes, before and after a surrogate.
      {"'ab\\ncd\\ud800ef gh\\tij'", "ab\ncd\xef\xbf\xbd" "ef gh\tij", "ab\ncd\xed\xa0\x80" "ef gh\tij"},
  };
  for (const Case& c : cases) {
    ParseResult r = parse_module(c.source, PythonVersion::Py314);
    const auto& s = expression_of(r).as<StringLiteral>();
    EXPECT_EQ(s.value, c.value) << c.source;
    EXPECT_EQ(s.exact_value, c.exact) << c.source;
    EXPECT_EQ(s.has_surrogates, c.value != c.exact) << c.source;
  }
  ParseResult concat = parse_module("u'a' 'b'", PythonVersion::Py314);
  const auto& s = expression_of(concat).as<StringLiteral>();
  EXPECT_TRUE(s.is_implicit_concatenated());
  EXPECT_TRUE(s.parts[0]->flags.has_u_prefix());
  EXPECT_FALSE(s.parts[1]->flags.has_u_prefix());
  EXPECT_EQ(s.parts[1]->range, (TextRange{5, 8}));
}

TEST(Parser, BytesValues) {
  ParseResult r = parse_module("b'\\x00\\777\\n' rb'\\q' b'\\u1234'", PythonVersion::Py314);
  const auto& b = expression_of(r).as<BytesLiteral>();
  EXPECT_EQ(b.value, std::string_view("\x00\xff\n\\q\\u1234", 11));
  EXPECT_EQ(b.parts.size(), 3u);
  ParseResult one = parse_module("b'ab\\x00cd\\tef'", PythonVersion::Py314);
  const auto& single = expression_of(one).as<BytesLiteral>();
  EXPECT_EQ(single.value, std::string_view("ab\x00" "cd\tef", 8));
  ASSERT_EQ(single.parts.size(), 1u);
  EXPECT_EQ(single.parts[0]->value, single.value);
  EXPECT_EQ(single.range, (TextRange{0, 15}));
}


// What makes the parse load the Unicode database module: the name of a `\N{...}` escape decoded
// in any string, f-string or format spec; a name holding a non-ASCII character anywhere
// (normalised or not). Bytes, raw text, a non-ASCII string or comment load nothing.
TEST(Parser, UnicodeDatabaseLoads) {
  struct Case {
    const char* source;
    bool character_names;
    bool normalizes_names;
  };
  const Case cases[] = {
      {"x = '\\N{BULLET}'\n", true, false},
      {"def f():\n    '\\N{BULLET} doc'\n", true, false},
      {"x = f'{1:\\N{BULLET}>5}'\n", true, false},
      {"x = f'{y}\\N{bullet}'\n", true, false},
      {"x = 'a' '\\N{BULLET}'\n", true, false},
      {"x = b'\\N{BULLET}'\n", false, false},
      {"x = r'\\N{BULLET}' rf'\\N{BULLET}{y}'\n", false, false},
      {"x = '\\u00e9 \xc3\xa9'  # \xc3\xa9\n", false, false},
      {"\xc3\xa9 = 1\n", false, true},
      {"x = f(\xef\xac\x81=1).y\n", false, true},
      {"x = f'{\xc3\xa9}'\n", false, true},
      {"\xc3\xa9 = '\\N{BULLET}'\n", true, true},
  };
  for (const Case& c : cases) {
    ParseResult r = parse_module(c.source, PythonVersion::Py314);
    ASSERT_TRUE(r.ok()) << c.source;
    EXPECT_EQ(r.module->looks_up_character_names, c.character_names) << c.source;
    EXPECT_EQ(r.module->normalizes_names, c.normalizes_names) << c.source;
  }
}
TEST(Parser, NumberValues) {
  auto number = [](std::string_view source) {
    static std::vector<ParseResult> keep;
    keep.push_back(parse_module(source, PythonVersion::Py314));
    return expression_of(keep.back()).as<NumberLiteral>();
  };
  NumberLiteral max = number("18446744073709551615");
  EXPECT_FALSE(max.is_big_int);
  EXPECT_EQ(max.int_value, UINT64_MAX);
  NumberLiteral big = number("18446744073709551616");
  EXPECT_TRUE(big.is_big_int);
  EXPECT_EQ(big.int_text, "18446744073709551616");
  NumberLiteral hex = number("0xFFFF_FFFF_FFFF_FFFF");
  EXPECT_EQ(hex.int_value, UINT64_MAX);
  NumberLiteral big_hex = number("0x1_0000_0000_0000_0000");
  EXPECT_TRUE(big_hex.is_big_int);
  EXPECT_EQ(big_hex.int_text, "0x1_0000_0000_0000_0000");
  // Around the lengths that fit without an overflow check, in each base.
  const std::pair<std::string, uint64_t> ints[] = {
      {"0", 0},
      {"7", 7},
      {"999999999", 999999999},
      {"1234567890", 1234567890},
      {"1_0", 10},
      {"0x" + std::string(15, 'f'), (uint64_t{1} << 60) - 1},
      {"0X" + std::string(16, 'F'), UINT64_MAX},
      {"0o" + std::string(21, '7'), (uint64_t{1} << 63) - 1},
      {"0o1" + std::string(21, '0'), uint64_t{1} << 63},
      {"0b" + std::string(63, '1'), (uint64_t{1} << 63) - 1},
      {"0b" + std::string(64, '1'), UINT64_MAX},
  };
  for (const auto& [source, value] : ints) {
    NumberLiteral n = number(source);
    EXPECT_EQ(n.number_kind, NumberKind::Int) << source;
    EXPECT_FALSE(n.is_big_int) << source;
    EXPECT_EQ(n.int_value, value) << source;
  }
  EXPECT_EQ(number("0o777").int_value, 511u);
  EXPECT_EQ(number("0b1010").int_value, 10u);
  EXPECT_EQ(number("00").int_value, 0u);
  EXPECT_EQ(number("1_000.5").float_value, 1000.5);
  EXPECT_EQ(number("0.1").float_value, 0.1);
  EXPECT_TRUE(std::isinf(number("1e309").float_value));
  EXPECT_EQ(number("1e-400").float_value, 0.0);
  EXPECT_EQ(number("2.5e-324").float_value, 5e-324);
  EXPECT_EQ(number("1.7976931348623157e308").float_value, 1.7976931348623157e308);
  NumberLiteral imag = number("1.5J");
  EXPECT_EQ(imag.number_kind, NumberKind::Complex);
  EXPECT_EQ(imag.float_value, 1.5);
  EXPECT_TRUE(std::isinf(number("1e400j").float_value));
  // -1 is an operator applied to a literal.
  ParseResult negative = parse_module("-1", PythonVersion::Py314);
  EXPECT_TRUE(expression_of(negative).is<UnaryOp>());
}

TEST(Parser, DecimalIntegerDigitLimit) {
  std::string ok(4300, '7');
  std::string too_long(4301, '7');
  EXPECT_EQ(first_error(ok), "");
  EXPECT_NE(first_error(too_long).find("Exceeds the limit (4300 digits)"), std::string::npos);
  EXPECT_EQ(first_error("0x" + too_long), "");
}

// A number after a raw carriage return (3.12 takes one a codec decoded into it): an integer's
// value skips it, a float's conversion fails on it.
TEST(Parser, NumbersAfterARawCarriageReturn) {
  struct Case {
    std::string_view source;
    std::optional<uint64_t> value;  // none: refused
  };
  const Case cases[] = {
      {"x = \r12\n", 12}, {"x = \r0x10\n", 16}, {"x = \r1_000\n", 1000}, {"x = \r1.5\n", std::nullopt},
      {"x = \r1j\n", std::nullopt}, {"x = \r.5\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    ParseOptions options{ParseMode::Module, PythonVersion::Py312};
    options.raw_carriage_returns = true;
    ParseResult parsed = parse(c.source, options);
    ASSERT_EQ(parsed.errors.empty(), c.value.has_value());
    if (!c.value) continue;
    const auto& assign = parsed.module->body[0]->as<Assign>();
    const auto& number = assign.value->as<NumberLiteral>();
    EXPECT_EQ(number.int_value, *c.value);
    EXPECT_EQ(number.range.start, 4u);  // at the carriage return
  }
}

TEST(Parser, IdentifiersAreNfkcNormalised) {
  ParseResult r = parse_module("\xef\xac\x81 = 1\n", PythonVersion::Py314);  // U+FB01 ﬁ
  const auto& name = only_statement(r).as<Assign>().targets[0]->as<Name>();
  EXPECT_EQ(name.id, "fi");
  EXPECT_EQ(name.range, (TextRange{0, 3}));
  // Also when the first non-ASCII name comes after ASCII ones.
  ParseResult later = parse_module("a = b\nc = \xef\xac\x81\n", PythonVersion::Py314);
  ASSERT_EQ(later.module->body.size(), 2u);
  EXPECT_EQ(later.module->body[0]->as<Assign>().targets[0]->as<Name>().id, "a");
  EXPECT_EQ(later.module->body[1]->as<Assign>().value->as<Name>().id, "fi");
}

TEST(Parser, RangesThePartsRelyOn) {
  {
    // A decorated definition starts at its first decorator.
    ParseResult r = parse_module("@a\n@b\ndef f(): pass\n", PythonVersion::Py314);
    const auto& f = only_statement(r).as<FunctionDef>();
    EXPECT_EQ(f.range, (TextRange{0, 19}));
    EXPECT_EQ(f.decorator_list[1]->range, (TextRange{3, 5}));
    EXPECT_EQ(f.name.range, (TextRange{10, 11}));
    EXPECT_EQ(f.parameters->range, (TextRange{12, 12}));
  }
  {
    // A generator expression as the sole argument spans without the call's parentheses.
    ParseResult r = parse_module("f(x for x in y)\n", PythonVersion::Py314);
    const auto& call = expression_of(r).as<Call>();
    const auto& g = call.arguments->args[0]->as<GeneratorExp>();
    EXPECT_EQ(g.range, (TextRange{2, 14}));
    EXPECT_FALSE(g.parenthesized);
    EXPECT_EQ(call.arguments->range, (TextRange{1, 15}));
    ParseResult p = parse_module("(x for x in y)\n", PythonVersion::Py314);
    EXPECT_TRUE(expression_of(p).as<GeneratorExp>().parenthesized);
    EXPECT_EQ(expression_of(p).range, (TextRange{0, 14}));
  }
  {
    // Flat elif/else clauses, each from its keyword to the end of its body; a compound
    // statement's end includes a trailing semicolon.
    ParseResult r = parse_module("if a: x\nelif b: y\nelse: z;\n", PythonVersion::Py314);
    const auto& s = only_statement(r).as<If>();
    ASSERT_EQ(s.clauses.size(), 2u);
    EXPECT_EQ(s.clauses[0]->range, (TextRange{8, 17}));
    EXPECT_EQ(s.clauses[1]->test, nullptr);
    EXPECT_EQ(s.clauses[1]->range, (TextRange{18, 26}));
    EXPECT_EQ(s.range, (TextRange{0, 26}));
    EXPECT_EQ(s.clauses[1]->body[0]->range, (TextRange{24, 25}));
  }
  {
    ParseResult r = parse_module("f(a=1, **k)\n", PythonVersion::Py314);
    const auto& call = expression_of(r).as<Call>();
    EXPECT_EQ(call.arguments->keywords[0]->range, (TextRange{2, 5}));
    EXPECT_EQ(call.arguments->keywords[1]->range, (TextRange{7, 10}));
    EXPECT_FALSE(call.arguments->keywords[1]->arg.present());
  }
  {
    ParseResult r = parse_module("f'{x:}{ y = }'\n", PythonVersion::Py314);
    const auto& f = expression_of(r).as<FString>();
    const auto& part = f.parts[0]->as<FStringPart>();
    const auto& first = part.elements[0]->as<Interpolation>();
    ASSERT_NE(first.format_spec, nullptr);
    EXPECT_TRUE(first.format_spec->elements.empty());
    EXPECT_EQ(first.format_spec->range, (TextRange{5, 5}));
    const auto& second = part.elements[1]->as<Interpolation>();
    EXPECT_EQ(second.debug_text, " y = ");
    EXPECT_EQ(second.range, (TextRange{6, 13}));
  }
  {
    ParseResult r = parse_module("(a): int\n", PythonVersion::Py314);
    EXPECT_FALSE(only_statement(r).as<AnnAssign>().simple);
    ParseResult s = parse_module("a: int\n", PythonVersion::Py314);
    EXPECT_TRUE(only_statement(s).as<AnnAssign>().simple);
  }
}

// The first field of a module holding one f-string or t-string (with `in_spec`, the first field
// of that field's format spec).
// The string's first field, or (`in_spec`) the last field of that field's format spec.
const Interpolation& first_field(const ParseResult& r, bool in_spec = false) {
  const Expr& e = expression_of(r);
  const Node* part = e.is<FString>() ? e.as<FString>().parts[0] : e.as<TString>().parts[0];
  const auto& field = static_cast<const InterpolatedPart*>(part)->elements[0]->as<Interpolation>();
  if (!in_spec) return field;
  const Interpolation* last = nullptr;
  for (const InterpolatedElement* element : field.format_spec->elements) {
    if (element->is<Interpolation>()) last = &element->as<Interpolation>();
  }
  if (last == nullptr) ADD_FAILURE() << "no field in the format spec";
  return last != nullptr ? *last : field;
}

TEST(Parser, FieldTextsAsEachTargetRecordsThem) {
  constexpr auto k312 = PythonVersion::Py312, k313 = PythonVersion::Py313, k314 = PythonVersion::Py314,
                 k315 = PythonVersion::Py315;
  struct Case {
    std::string_view source;
    PythonVersion target;
    std::string_view debug;       // the text of `{x=}`
    std::string_view expression;  // a t-string field's expression text
    bool in_spec = false;
  };
  const Case cases[] = {
      // A `!=` outside brackets cuts `{x=}` short from 3.13 on: at the last one, and only with
      // a format spec and no conversion. 3.12 keeps the whole text (its `!=` fix).
      {"f'{a!=b=:>5}'\n", k312, "a!=b=", ""},
      {"f'{a!=b=:>5}'\n", k313, "a", ""},
      {"f'{a!=b=:>5}'\n", k315, "a", ""},
      {"f'{a!=b=}'\n", k312, "a!=b=", ""},
      {"f'{a!=b=!r}'\n", k312, "a!=b=", ""},
      {"f'{a!=b=}'\n", k313, "a!=b=", ""},
      {"f'{a!=b!=c=:>5}'\n", k312, "a!=b!=c=", ""},
      {"f'{a!=b!=c=:>5}'\n", k314, "a!=b", ""},
      {"f'{a !=b = :>5}'\n", k313, "a ", ""},
      {"f'{a!=b=!r:>5}'\n", k313, "a!=b=", ""},
      {"f'{(a!=b)=:>5}'\n", k313, "(a!=b)=", ""},
      {"f'{f\"{a}\"!=b=:>5}'\n", k313, "f\"{a}\"", ""},
      {"f'{a:{b!=c=:>5}}'\n", k313, "b", "", true},
      {"f'{a:{b!=c=:>5}}'\n", k312, "b!=c=", "", true},
      // One format spec deep, a field right after another one (no literal text between, or
      // only a `\N{...}` escape) shows the text from that one's start, ended at the last `}`
      // or `!` tracked; at the last `:` too on 3.12, only where none came before on later
      // targets.
      {"f'{a:{b}{c=}}'\n", k312, "b}{c=", "", true},
      {"f'{a:{b}{c=}}'\n", k313, "b}{c=", "", true},
      {"f'{a:{b}xx{c=}}'\n", k315, "c=", "", true},
      {"f'{a:{b}\\N{SNOWMAN}{c=}}'\n", k313, "b}\\N{SNOWMAN}{c=", "", true},
      {"f'{a:{b:}{c=!r}}'\n", k313, "b:}{c=", "", true},
      {"f'{a:{b:}{c=!r}}'\n", k312, "b:}{c=", "", true},
      {"f'{a:{b:y}{c=:y}}'\n", k314, "b", "", true},
      {"f'{a:{b:y}{c=:y}}'\n", k312, "b:y}{c=", "", true},
      // 3.12 counts a keyword argument's `=` and tracks one bracket deeper: a `{` there starts
      // the text anew.
      {"f'{a:x{f(x=1)}{c=}}'\n", k312, "f(x=1)}{c=", "", true},
      {"f'{a:x{f(x=1)}{c=}}'\n", k313, "f(x=1)}{c=", "", true},
      {"f'{f(x=1)[1:2]=}'\n", k312, "f(x=1)[1:2]=", ""},
      {"f'{f(x=1)[1:2]=:>5}'\n", k312, "f(x=1)[1:2]=", ""},
      {"f'{f(x=1) or {y:2}=:>5}'\n", k312, "y:2}=", ""},
      {"f'{f(x=1) or {y:2}=:>5}'\n", k313, "f(x=1) or {y:2}=", ""},
      {"f'{f(x=1)[1:2]=}'\n", k315, "f(x=1)[1:2]=", ""},
      // The text is the source as written: escapes stay undecoded (3.12 too, since its fix).
      {"f'{\"\\x41\"=}'\n", k312, "\"\\x41\"=", ""},
      {"f'{\"\\x41\"=}'\n", k313, "\"\\x41\"=", ""},
      {"f\"{'\\n'=}\"\n", k312, "'\\n'=", ""},
      {"f\"{'\\t'=!r}\"\n", k312, "'\\t'=", ""},
      {"f\"{'\\N{DIGIT ONE}'=:>{'\\n'}}\"\n", k312, "'\\N{DIGIT ONE}'=", ""},
      {"f'{\"\\ud800\"=}'\n", k312, "\"\\ud800\"=", ""},
      {"rf'{\"\\x41\"=}'\n", k312, "\"\\x41\"=", ""},
      {"f'{a:{\"\\x41\"=}}'\n", k312, "\"\\x41\"=", "", true},
      {"f'''{a\\\n=}'''\n", k312, "a\\\n=", ""},
      // Comments go; 3.12 also drops those of nested f-strings.
      {"f'''{a # c\n=}'''\n", k314, "a \n=", ""},
      {"f'''{f\"\"\"{a # c\n}\"\"\"=}'''\n", k312, "f\"\"\"{a \n}\"\"\"=", ""},
      {"f'''{f\"\"\"{a # c\n}\"\"\"=}'''\n", k313, "f\"\"\"{a # c\n}\"\"\"=", ""},
      // What goes as a comment: on 3.12 any `#` to the end of its line; later targets, where a
      // `#` lies outside quotes (a backslash escaping), each `#` outside quotes (quote
      // characters alone deciding), so a comment after an escaped quote stays and a `#` of a
      // format spec goes.
      {"f'{\"a#b\"=}'\n", k312, "\"a", ""},
      {"f'{\"a#b\"=}'\n", k313, "\"a#b\"=", ""},
      {"f'''{\"a#b\" # c\n=}'''\n", k314, "\"a#b\" \n=", ""},
      {"f'''{\"\\\"\" # c\n=}'''\n", k313, "\"\\\"\" # c\n=", ""},
      {"f'''{\"\\\"#\"\n=}'''\n", k315, "\"\\\"#\"\n=", ""},
      {"f'{a:{b:#x}{c=}}'\n", k313, "b:", "", true},
      // A t-string field's expression: up to the token after it (closing brackets included),
      // without comments, cut as above, trailing blanks dropped.
      {"t'{(a)}'\n", k314, "", "(a)"},
      {"t'{ (a) }'\n", k314, "", " (a)"},
      {"t'{ a = :>5}'\n", k315, " a = ", " a"},
      {"t'''{(a)  # c\n}'''\n", k314, "", "(a)"},
      {"t'''{(a)\\\n}'''\n", k314, "", "(a)\\"},
      // Blanks and `=` signs go from the end of the kept text, so a line continuation after
      // the `=` stays, with the `=` before it.
      {"t\"\"\"{x =\\\n}\"\"\"\n", k314, "x =\\\n", "x =\\"},
      {"t\"{x=\\\n}\"\n", k315, "x=\\\n", "x=\\"},
      {"t\"{x= \\\n!r}\"\n", k314, "x= \\\n", "x= \\"},
      {"t\"{x=\\\n:>5}\"\n", k315, "x=\\\n", "x=\\"},
      {"t\"{x\\\n=}\"\n", k314, "x\\\n=", "x\\"},
      {"t\"{x \\\n = }\"\n", k315, "x \\\n = ", "x \\"},
      {"t\"{x\t=\f}\"\n", k314, "x\t=\f", "x"},
      {"t'''{x = # c\n}'''\n", k315, "x = \n", "x"},
      {"f\"{x=\\\n}\"\n", k314, "x=\\\n", ""},
      {"t'{a!=b:>5}'\n", k314, "", "a"},
      {"t'{a!=b!r:>5}'\n", k315, "", "a!=b"},
      {"t'''{f\"{a #x\n}\"!=b:>5}'''\n", k314, "", "f\"{a #x\n}\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " on " << static_cast<int>(c.target));
    ParseResult r = parse_module(c.source, c.target);
    const Interpolation& field = first_field(r, c.in_spec);
    EXPECT_EQ(field.has_debug_text() ? field.debug_value : "", c.debug);
    EXPECT_EQ(field.expression_text, c.expression);
  }
  // The text is never decoded, so an escape that would not decode (in a raw string of the
  // expression) is no error.
  for (PythonVersion v : {k312, k313}) {
    EXPECT_TRUE(parse_module("f'{r\"\\x4\"=}' 'a'\n", v).ok());
    EXPECT_TRUE(parse_module("f'{r\"\\N{NO SUCH NAME}\"=}'\n", v).ok());
  }
}

// Once a field nested in a format spec has closed, the rest of that spec reads `{{` as an
// escaped brace (a `}` still ends the field); before, `{{` opens a field on a set display. The
// spec's pieces: literal text as is, `#` for a field, `=TEXT` for a field's debug text. Every
// target alike (CPython's verdicts and values).
TEST(Parser, DoubledBraceInAFormatSpecAfterAField) {
  struct Case {
    std::string_view source;
    std::string_view spec;  // "" where the source is refused
  };
  const Case cases[] = {
      {"f'{a:{b}{{c}}}'\n", "#{c"},
      {"f'{a:{b}{{c}}x}'\n", ""},  // the third `}` is a single one
      {"f'{a:{b}{{c:d}!a}x}'\n", ""},
      {"f'{a:{{c}}x}'\n", "#x"},   // no field closed yet: a field on `{c}`
      {"f'{a:{b:x}{{y}}}'\n", "#{y"},
      {"rf'{a:{b}x{{{c}y}'\n", "#x{#y"},
      {"f'{a:{b}{{{c=}}'\n", "#{={{c="},  // the text starts at the escape's second brace
      {"f'{a:{b}{{x{c=}}'\n", "#{x=c="},
      {"f'{a:{b}{{{{{c=}}'\n", "#{{={{c="},
  };
  for (PythonVersion v : kAllTargets) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.source << " on " << static_cast<int>(v));
      ParseResult r = parse_module(c.source, v);
      if (c.spec.empty()) {
        EXPECT_FALSE(r.errors.empty());
        continue;
      }
      ASSERT_TRUE(r.errors.empty()) << r.errors[0].message();
      std::string spec;
      for (const InterpolatedElement* e : first_field(r).format_spec->elements) {
        if (e->is<InterpolatedLiteral>()) {
          spec += e->as<InterpolatedLiteral>().value;
          continue;
        }
        const auto& field = e->as<Interpolation>();
        spec += field.has_debug_text() ? str_cat("=", field.debug_value) : std::string("#");
      }
      EXPECT_EQ(spec, c.spec);
    }
  }
}

// A line break in a single-quoted string's format spec. 3.12 ends the spec there and reads on
// in the field, until a nested field has closed in that spec: from then on the line break leaves
// the string unterminated. Later targets refuse every such line break.
TEST(Parser, LineBreakInASingleQuotedFormatSpec) {
  struct Case {
    std::string_view source;
    bool accepted_by_312;
    bool accepted_by_later;
  };
  const Case cases[] = {
      {"x = f'{1:>\n}'\n", true, false},
      {"x = f'{1:\n{2}}'\n", true, false},
      {"x = f'{1:{2:\n}}'\n", true, false},     // the inner spec has no nested field
      {"x = f'{1:{2}}{3:\n}'\n", true, false},  // the field before has its own spec
      {"x = f'{1:{2}\n}'\n", false, false},
      {"x = f'{1:{2}a\n}'\n", false, false},
      {"x = f'{1:{2}\n {3}}'\n", false, false},
      {"x = f'{1:{2!r}\n}'\n", false, false},
      {"x = f'{1:{2:{3}\n}}'\n", false, false},
      {"x = rf'{1:{2}\n}'\n", false, false},
      {"x = (1,\n  f'{1:{2}}{3:{4}\n}')\n", false, false},
      {"x = f'''{1:{2}\n}'''\n", true, true},
      {"x = f'{1:{2\n}}'\n", true, true},  // inside the nested field's brackets
  };
  for (PythonVersion v : kAllTargets) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.source << " on " << static_cast<int>(v));
      ParseResult r = parse_module(c.source, v);
      EXPECT_EQ(r.errors.empty(), v == PythonVersion::Py312 ? c.accepted_by_312 : c.accepted_by_later);
    }
  }
}

// Which error of an f-string or t-string comes first, per target ("" where the target accepts).
TEST(Parser, InterpolatedStringErrorsComeInTheTargetsOrder) {
  constexpr auto k312 = PythonVersion::Py312, k313 = PythonVersion::Py313, k314 = PythonVersion::Py314,
                 k315 = PythonVersion::Py315;
  constexpr std::string_view kNoValue = "field 'value' is required for Constant";
  constexpr std::string_view kBadConversion = "f-string: invalid conversion character";
  constexpr std::string_view kUnknownName =
      "(unicode error) 'unicodeescape' codec can't decode bytes in position 0-6: unknown Unicode "
      "character name";
  struct Case {
    std::string_view source;
    PythonVersion target;
    std::string_view error;
    uint32_t at = 0;  // where the error starts
  };
  const Case cases[] = {
      // `{expr=}` two format specs deep (counted within its own string) has no text to show.
      {"f'{a:{b:{c=}}}'\n", k312, kNoValue, 8},
      {"f'{a:{b:{c=}}}'\n", k315, kNoValue, 8},
      {"f'{a=:{b=:{c = !r:}}}'\n", k313, kNoValue, 10},
      {"f'{a:{b}{c:{d=}}}'\n", k314, kNoValue, 11},
      {"f'{f\"{a:{b:{c=}}}\"}'\n", k313, kNoValue, 11},
      {"t'{a:{b:{c=}}}'\n", k314, kNoValue, 8},
      {"t'{a:{b:{c=}}}'\n", k313, ""},  // no t-strings yet: the target's own refusal
      {"f'{a:{b:{f\"{c=}\"}}}'\n", k314, ""},
      {"f'{a:{b:{c}}{d=}}'\n", k315, ""},
      {"t'{a:{b:{c}}}'\n", k315, ""},
      // One format spec deep is fine. (Native 3.12.1 refuses it too; 3.12.7 accepts it.)
      {"f'{a:{b=}}{c:{d=!r:{e}}}'\n", k312, ""},
      // 3.12 and 3.13 judge a conversion character once its whole field has parsed, later
      // targets as they read it.
      {"f'{a!x:{b!y}}'\n", k313, kBadConversion, 10},
      {"f'{a!x:{b!y}}'\n", k314, kBadConversion, 5},
      {"f'{a!x:{b:{c=}}}'\n", k312, kNoValue, 10},
      {"f'{a!x:{b:{c=}}}'\n", k314, kBadConversion, 5},
      // The string's own text decodes at its end, after the errors of its fields; a format
      // spec's text as it is read.
      {"f'\\N{foo}{a:{b:{c=}}}'\n", k314, kNoValue, 15},
      {"f'\\N{foo}{a!x}'\n", k312, kBadConversion, 12},
      {"f'\\N{foo}' f'{a:{b:{c=}}}'\n", k313, kUnknownName, 9},
      {"f'{a:{b:\\N{foo}{c=}}}'\n", k315, kUnknownName, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " on " << static_cast<int>(c.target));
    ParseResult r = parse_module(c.source, c.target);
    if (c.error.empty()) {
      EXPECT_TRUE(r.errors.empty()) << r.errors[0].message();
      continue;
    }
    if (r.errors.empty()) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_EQ(r.errors[0].text, c.error);
    EXPECT_EQ(r.errors[0].range.start, c.at);
  }
}

// A conversion is read as a name: its NFKC form decides which it is, on every target, in
// f-strings and t-strings, beside a format spec, after `=` and inside a spec.
TEST(Parser, ConversionsAreReadInTheirNfkcForm) {
  struct Case {
    std::string_view source;
    Conversion conversion;
    bool in_spec = false;
    bool template_string = false;  // from 3.14
  };
  const Case cases[] = {
      {"x = f'{1!\uff52}'\n", Conversion::Repr},      // fullwidth r
      {"x = f'{1!\u1d63}'\n", Conversion::Repr},      // subscript r
      {"x = f'{1!\U0001d42b}'\n", Conversion::Repr},  // mathematical bold r
      {"x = f'{1!\u017f:>5}'\n", Conversion::Str},    // long s
      {"x = rf'{1=!\U0001d41a}'\n", Conversion::Ascii},
      {"x = f'{1:{2!\u02e2}}'\n", Conversion::Str, true},
      {"x = t'{1!\uff52:>4}'\n", Conversion::Repr, false, true},
  };
  for (PythonVersion v : kAllTargets) {
    for (const Case& c : cases) {
      if (c.template_string && !at_least(v, PythonVersion::Py314)) continue;
      SCOPED_TRACE(testing::Message() << c.source << " on " << static_cast<int>(v));
      ParseResult r = parse_module(c.source, v);
      EXPECT_EQ(first_field(r, c.in_spec).conversion, c.conversion);
    }
  }
}

// A conversion that normalises to none is refused as CPython refuses it: where its name stands
// (after white space from the `!`), a name that stands for a constant as such from 3.13, and a
// character that starts no name as the tokenizer's error.
TEST(Parser, ConversionsThatNormaliseToNoneAreRefused) {
  constexpr auto k312 = PythonVersion::Py312, k313 = PythonVersion::Py313, k315 = PythonVersion::Py315;
  constexpr std::string_view kBadConversion = "f-string: invalid conversion character";
  constexpr std::string_view kNotAfter = "f-string: conversion type must come right after the exclamation mark";
  constexpr std::string_view kNone = "identifier field can't represent 'None' constant";
  struct Case {
    std::string_view source;
    PythonVersion target;
    std::string_view error;
    TextRange range;
  };
  const Case cases[] = {
      {"x = f'{1!\uff58}'\n", k313, kBadConversion, {9, 12}},         // fullwidth x
      {"x = f'{1!\ufb00}'\n", k315, kBadConversion, {9, 12}},         // the ligature ff
      {"x = f'{1!r\u0301}'\n", k312, kBadConversion, {9, 12}},        // r with a mark: U+0155
      {"x = f'{1!\U0001d40done}'\n", k312, kBadConversion, {9, 16}},  // None, a name on 3.12
      {"x = f'{1!\U0001d40done}'\n", k313, kNone, {9, 16}},
      {"x = f'{1! \U0001d40done}'\n", k315, kNone, {10, 17}},
      {"x = f'{1! r}'\n", k313, kNotAfter, {8, 11}},
      {"x = f'{1! \uff52:>4}'\n", k312, kNotAfter, {8, 13}},
      {"x = f'{1!}'\n", k313, kNotAfter, {9, 10}},
      {"x = f'{1!\u24e1}'\n", k313, "Got unexpected token \u24e1", {9, 12}},  // circled r
      {"x = f'{1!\u24e1:{2!x}}'\n", k312, "Got unexpected token \u24e1", {9, 12}},
      {"x = f'{1!\U0001d7ce}'\n", k315, "Got unexpected token \U0001d7ce", {9, 13}},  // bold digit 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " on " << static_cast<int>(c.target));
    ParseResult r = parse_module(c.source, c.target);
    ASSERT_FALSE(r.errors.empty());
    EXPECT_EQ(r.errors[0].text, c.error);
    EXPECT_EQ(r.errors[0].range, c.range);
  }
}

// Every child lies inside its parent; ids are unique.
void check_containment(const Node& node, std::vector<bool>& seen) {
  ASSERT_LT(node.node_id.raw(), seen.size());
  EXPECT_FALSE(seen[node.node_id.raw()]);
  seen[node.node_id.raw()] = true;
  for_each_child<ChildOrder::Source>(node, [&](const Node& child) {
    EXPECT_TRUE(node.range.contains(child.range))
        << node_kind_name(node.kind) << " " << node.range.start << ".." << node.range.end
        << " holds " << node_kind_name(child.kind) << " " << child.range.start << ".."
        << child.range.end;
    check_containment(child, seen);
  });
}

TEST(Parser, ChildrenLieInsideTheirParents) {
  std::string_view source =
      "@dec(1)\nclass A[T: int = str](B, metaclass=M):\n"
      "    async def f(self, a, /, b=1, *c: *Ts, d, e=2, **k) -> int:\n"
      "        async with a as (b, c), d:\n"
      "            return [x async for x in y if z], {k: v for k, v in w}, f'{a!r:>{b}}'\n"
      "    match s:\n"
      "        case {'a': [1, *r], **rest} | C(x, y=2) if g: pass\n"
      "        case -1 + 2j | None | a.b as c: pass\n"
      "try:\n    pass\nexcept* (E, F) as e:\n    raise X from e\nelse:\n    del a[1:2, ::3], b.c\n"
      "finally:\n    global q; x: int = 1; y += (yield); lambda *a, **k: a\n"
      "type Alias[**P, *Ts] = Callable[P, int]\n";
  ParseResult r = parse_module(source, PythonVersion::Py315);
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message();
  std::vector<bool> seen(r.arena->node_count());
  check_containment(*r.module, seen);
}

TEST(Parser, NestingLimitsFollowCPythonsParser) {
  struct Case {
    std::string prefix;
    std::string suffix;
    std::string repeat;
    uint32_t max_ok;  // 3.12 .. 3.14
  };
  const Case cases[] = {
      {"", "x", "-", 5969},
      {"", "x", "not ", 5969},
      {"a", "", "**a", 2984},
      {"", "x", "lambda:", 2984},
      {"", "c", "a if b else ", 5969},
  };
  for (const Case& c : cases) {
    auto source = [&](uint32_t n) {
      std::string s = c.prefix;
      for (uint32_t i = 0; i < n; ++i) s += c.repeat;
      return s + c.suffix + "\n";
    };
    EXPECT_EQ(first_error(source(c.max_ok), PythonVersion::Py313), "") << c.repeat;
    ParseResult deep = parse_module(source(c.max_ok + 1), PythonVersion::Py313);
    ASSERT_FALSE(deep.errors.empty()) << c.repeat;
    EXPECT_EQ(deep.errors[0].kind, ParseErrorKind::TooDeeplyNested);
  }
  // 3.15's limit is one lower, and its conditional expressions nest twice as deep.
  std::string unary(5968, '-');
  EXPECT_EQ(first_error(unary + "x\n", PythonVersion::Py315), "");
  EXPECT_NE(first_error("-" + unary + "x\n", PythonVersion::Py315), "");
  std::string ifexp;
  for (int i = 0; i < 2985; ++i) ifexp += "a if b else ";
  EXPECT_NE(first_error(ifexp + "c\n", PythonVersion::Py315), "");
  EXPECT_EQ(first_error(ifexp + "c\n", PythonVersion::Py314), "");
  // At most 149 f-strings and t-strings nested in one another.
  auto nested = [](int n) {
    std::string s = "x";
    for (int i = 0; i < n; ++i) s = (i % 2 ? "t'{" : "f'{") + s + "}'";
    return s + "\n";
  };
  EXPECT_EQ(first_error(nested(149), PythonVersion::Py314), "");
  EXPECT_EQ(first_error(nested(150), PythonVersion::Py314), "too many nested f-strings or t-strings");
  // Long elif chains count too (CPython nests them).
  std::string elifs = "if x: pass\n";
  for (int i = 0; i < 5965; ++i) elifs += "elif x: pass\n";
  EXPECT_EQ(first_error(elifs, PythonVersion::Py313), "");
  EXPECT_NE(first_error(elifs + "elif x: pass\n", PythonVersion::Py313), "");
}

// The 150th f-string (from 3.14 also t-string) opened inside the others stops the tokenizer:
// its error is the file's, whatever follows, and the strings left open add none. Positions and
// verdicts as CPython gives them.
TEST(Parser, NestedStringLimitStopsAtTheFirstError) {
  struct Case {
    std::vector<std::string_view> openers;  // repeated in turn
    size_t count;
    std::string_view before, after;
    PythonVersion target;
    uint32_t error_start;  // of the 150th opener; 0: no nesting error
  };
  const std::vector<std::string_view> f = {"f\"{"}, t = {"t\"{"};
  const std::vector<std::string_view> mixed = {"f\"{", "t'{", "f\"\"\"{", "rt'''{"};
  const Case cases[] = {
      // Unclosed: the nesting error, not the unclosed strings.
      {f, 200, "x = ", "", PythonVersion::Py312, 451},
      {f, 200, "x = ", "", PythonVersion::Py315, 451},
      {t, 200, "x = ", "", PythonVersion::Py314, 451},
      {mixed, 200, "x = ", "", PythonVersion::Py314, 636},
      {mixed, 200, "x = ", "", PythonVersion::Py315, 636},
      // Later lines and errors after it are never read.
      {t, 200, "x = (\nt\"{\nt\"{\nt\"{\n", "\n)) = = $\n", PythonVersion::Py314, 456},
      {f, 100000, "x = ", "", PythonVersion::Py313, 451},
      {mixed, 100000, "x = ", "", PythonVersion::Py315, 636},
      // Up to 149 strings are fine; 3.12 and 3.13 have no t-strings to count.
      {f, 149, "x = ", "a", PythonVersion::Py313, 0},
      {t, 200, "x = ", "", PythonVersion::Py313, 0},
  };
  for (const Case& c : cases) {
    std::string source(c.before);
    std::string closing;
    for (size_t i = 0; i < c.count; ++i) {
      std::string_view opener = c.openers[i % c.openers.size()];
      source += opener;
      if (c.error_start == 0) {
        const size_t quotes = opener.size() - opener.find_first_of("\"'") - 1;
        closing = "}" + std::string(opener.substr(opener.size() - 1 - quotes, quotes)) + closing;
      }
    }
    source += c.after;
    if (c.error_start == 0 && !c.after.empty()) source += closing + "\n";
    SCOPED_TRACE(testing::Message() << source.substr(0, 60) << "... (" << c.count << ") on "
                                    << static_cast<int>(c.target));
    ParseResult r = parse_module(source, c.target);
    ASSERT_FALSE(r.errors.empty() && c.error_start != 0);
    if (c.error_start == 0) {
      for (const ParseError& e : r.errors) {
        EXPECT_EQ(e.text.find("too many nested"), std::string::npos) << e.text;
      }
      EXPECT_EQ(r.errors.empty(), c.openers == f) << (r.errors.empty() ? "" : r.errors[0].text);
      continue;
    }
    EXPECT_EQ(r.errors[0].text, at_least(c.target, PythonVersion::Py314)
                                    ? "too many nested f-strings or t-strings"
                                    : "too many nested f-strings");
    // CPython places it at the last quote of the opener that goes too deep, as an empty range.
    const auto last_quote = c.error_start + static_cast<uint32_t>(c.openers[149 % c.openers.size()].size()) - 2;
    EXPECT_EQ(r.errors[0].range, (TextRange{last_quote, last_quote}));
  }
}

// CPython's parser nests statements, blocks and brackets unevenly: the largest chain it still
// compiles depends on where the chain stands. `@` marks the chain; verdicts taken from CPython.
TEST(Parser, NestingLimitDependsOnTheContextAsCPythonsDoes) {
  struct Case {
    const char* context;
    const char* link;  // one link of the chain, ended by `a`
    PythonVersion target;
    uint32_t max_ok;
  };
  const PythonVersion v13 = PythonVersion::Py313, v14 = PythonVersion::Py314,
                      v15 = PythonVersion::Py315;
  const Case cases[] = {
      {"x = @\n", "not ", v13, 5967},
      {"x: int = @\n", "not ", v13, 5966},
      {"x: @\n", "not ", v13, 5970},
      {"x += @\n", "-", v14, 5967},
      {"pass; @\n", "not ", v13, 5967},
      {"a, @\n", "~", v13, 5967},
      {"assert @\n", "not ", v13, 5970},
      {"if @:\n    pass\n", "not ", v14, 5970},
      {"def f():\n    return @\n", "not ", v13, 5961},
      {"def f():\n    yield @\n", "not ", v13, 5960},
      {"class C:\n    @\n", "not ", v13, 5962},
      {"if x:\n    if y:\n        @\n", "not ", v13, 5957},
      {"try:\n    pass\nexcept E:\n    @\n", "not ", v13, 5961},
      {"for x in y:\n    pass\nelse:\n    @\n", "not ", v13, 5962},
      {"match x:\n    case 1:\n        @\n", "not ", v13, 5961},
      {"if x: @\n", "not ", v13, 5966},
      {"f(@)\n", "not ", v13, 5964},
      {"f(x, @)\n", "not ", v13, 5960},
      {"f(x=@)\n", "not ", v13, 5961},
      {"x[@]\n", "-", v13, 5964},
      {"(@)\n", "not ", v13, 5960},
      {"((@))\n", "not ", v13, 5959},
      {"(((@)))\n", "not ", v13, 5931},
      {"[@ for x in y]\n", "not ", v13, 5959},
      {"[x for x in y if @]\n", "not ", v13, 5959},
      {"{a: @}\n", "not ", v13, 5959},
      {"f(f(@))\n", "not ", v13, 5940},
      {"x = f(@)\n", "not ", v13, 5961},
      {"a, f(@)\n", "not ", v13, 5959},
      {"del x[@]\n", "not ", v13, 5963},
      {"f'{@}'\n", "not ", v13, 5955},
      {"def f(x=@):\n    pass\n", "not ", v13, 5964},
      {"@f(@)\ndef g():\n    pass\n", "not ", v13, 5943},
      {"def f():\n    return f(@)\n", "not ", v13, 5937},
      {"def f():\n    return @\n", "lambda: ", v13, 2980},
      {"def f():\n    return @\n", "a ** ", v14, 2980},
      {"def f():\n    return @\n", "not ", v15, 5960},
      {"(@)\n", "not ", v15, 5961},
      {"[@]\n", "not ", v15, 5960},
      {"{@}\n", "not ", v15, 5961},
      {"f(*@)\n", "not ", v15, 5962},
      {"def f():\n    return f(@)\n", "not ", v15, 5935},
      {"x = @\n", "a if b else ", v15, 2983},
      // A dict comprehension's `**` reads its operand at the level of `|` as a display's first
      // element does, what goes on from it and `not` or `lambda` as a comprehension's element.
      {"{**@ for x in y}\n", "-", v15, 5962},
      {"{**x or @ for x in y}\n", "-", v15, 5960},
      {"{**x if y else @ for x in y}\n", "-", v15, 5960},
      {"{**not @ for x in y}\n", "-", v15, 5961},
      {"{**lambda: @ for x in y}\n", "-", v15, 5960},
  };
  for (const Case& c : cases) {
    auto source = [&](uint32_t n) {
      std::string chain;
      for (uint32_t i = 0; i < n; ++i) chain += c.link;
      chain += "a";
      std::string s = c.context;
      // The decorator's `@` is the first one when two are present.
      size_t at = s.rfind('@');
      return s.replace(at, 1, chain);
    };
    EXPECT_EQ(first_error(source(c.max_ok), c.target), "") << c.context << c.link;
    ParseResult deep = parse_module(source(c.max_ok + 1), c.target);
    ASSERT_FALSE(deep.errors.empty()) << c.context << c.link;
    EXPECT_EQ(deep.errors[0].kind, ParseErrorKind::TooDeeplyNested) << c.context << c.link;
  }
}

struct ChainLimits {
  const char* context;
  const char* link;
  const char* end;
  uint32_t max_ok[4];
};

// The chain of `link`s ended by `end`, at the `@` of `context`, compiles with max_ok[t] links on
// the t-th target (3.12 .. 3.15) and is refused as too deep with one more (max_ok[t] 0: not
// measured). On 3.12 a chain of links on one line stands inside 160 parentheses, where the
// brackets of its end leave it below the tokenizer's limit of 200.
void expect_chain_limits(std::string_view context, std::string_view link, std::string_view end,
                         const uint32_t (&max_ok)[4]) {
  uint32_t brackets = 0;
  uint32_t deepest = 0;
  for (char ch : end) {
    if (ch == '(' || ch == '[' || ch == '{') deepest = std::max(deepest, ++brackets);
    if (ch == ')' || ch == ']' || ch == '}') --brackets;
  }
  for (size_t t = 0; t < std::size(kAllTargets); ++t) {
    if (max_ok[t] == 0) continue;
    const PythonVersion target = kAllTargets[t];
    const size_t wrap = target == PythonVersion::Py312 &&
                                link.find('\n') == std::string_view::npos && deepest + 160 < 200
                            ? 160
                            : 0;
    auto source = [&](uint32_t n) {
      std::string chain(wrap, '(');
      for (uint32_t i = 0; i < n; ++i) chain += link;
      chain += end;
      chain += std::string(wrap, ')');
      std::string s(context);
      // A decorator's `@` comes before the chain's.
      return s.replace(s.rfind('@'), 1, chain);
    };
    SCOPED_TRACE(testing::Message() << context << link << end.substr(0, 80) << " on "
                                    << version_text(target));
    EXPECT_EQ(first_error(source(max_ok[t]), target), "");
    ParseResult deep = parse_module(source(max_ok[t] + 1), target);
    EXPECT_TRUE(!deep.errors.empty() && deep.errors[0].kind == ParseErrorKind::TooDeeplyNested);
  }
}

// What ends a chain, and what is tried in vain around it, counts as deep as in CPython's parser:
// a literal lies deeper than a name, an element tried after a trailing comma or in empty
// brackets deeper than none, a `*` element's operand shallower than a plain element. `@`
// marks the chain of `link`s ended by `end`; `max_ok` per target 3.12 .. 3.15 (0: not
// measured, or refused anyway). The largest chains compile() accepted in pyenv's 3.12.1,
// there inside 160 parentheses (its compiler refuses longer chains before its parser does),
// and in Debian's 3.13.15, 3.14.8 and 3.15.0rc3.
TEST(Parser, NestingLimitCountsWhatEndsAChainAsCPythonsDoes) {
  const ChainLimits cases[] = {
      // Literals: numbers and `...`, strings and bytes, f-strings and t-strings.
      {"x = @\n", "-", "1", {1504, 5966, 5966, 5965}},
      {"x = @\n", "~", "...", {1504, 5966, 5966, 5965}},
      {"x = @\n", "not ", "'s'", {1501, 5963, 5963, 5962}},
      {"x = @\n", "+", "b's'", {1501, 5963, 5963, 5962}},
      {"x = @\n", "-", "'a' f's'", {1498, 5960, 5960, 5959}},
      {"x = @\n", "-", "f''", {1498, 5960, 5960, 5959}},
      {"x = @\n", "-", "t's'", {0, 0, 5961, 5960}},
      {"@\n", "-", "1", {1534, 5968, 5968, 5967}},
      {"def f():\n    return @\n", "-", "1", {1480, 5960, 5960, 5959}},
      {"x = @\n", "1 if y else ", "...", {1504, 5966, 5966, 2982}},
      {"x = @\n", "lambda: ", "'s'", {750, 2981, 2981, 2981}},
      {"x = @\n", "a ** ", "f's'", {749, 2980, 2980, 2979}},
      // A literal that leads a statement was read first as a would-be target.
      {"if x: pass\n@", "elif x: pass\n", "else: 's'\n", {0, 5964, 5964, 5963}},
      {"if x: pass\n@", "elif x: pass\n", "else: f'{x:{y}}'\n", {0, 5947, 5947, 5946}},
      // Fields: a t-string's, one in a format spec.
      {"x = @\n", "-", "t'{x}'", {0, 0, 5935, 5933}},
      {"x = @\n", "-", "f'{x:{x}}'", {1468, 5930, 5930, 5928}},
      {"x = @\n", "-", "f'{x:{y:{1}}}'", {1463, 5925, 5925, 5923}},
      {"f'{x:{@}}'\n", "-", "x", {1471, 5951, 5951, 5950}},
      // Elements tried where none stands.
      {"x = @\n", "-", "()", {1476, 5938, 5938, 5938}},
      {"x = @\n", "-", "(x,)", {1474, 5936, 5936, 5933}},
      {"x = @\n", "-", "{x: x,}", {1474, 5936, 5936, 5934}},
      {"x = @\n", "-", "f(x,)", {1476, 5938, 5938, 5936}},
      {"x = @\n", "-", "f(x=x,)", {1478, 5940, 5940, 5938}},
      {"x = @\n", "-", "f(x, **x)", {1476, 5938, 5938, 5936}},
      {"x = @\n", "-", "x[x:]", {1480, 5942, 5942, 5940}},
      {"x = @\n", "-", "x[::1]", {1479, 5941, 5941, 5939}},
      {"x = @\n", "-", "x[x, y,]", {1477, 5939, 5939, 5937}},
      {"if x: pass\n@", "elif x: pass\n", "else: x = 1,\n", {0, 5960, 5960, 5959}},
      // `*` and `**` elements.
      {"[*@]\n", "-", "x", {1485, 5965, 5965, 5967}},
      {"(*@,)\n", "-", "x", {1486, 5966, 5966, 5960}},
      {"{**@}\n", "-", "x", {1485, 5965, 5965, 5962}},
      {"{x: y, **@}\n", "-", "x", {1484, 5964, 5964, 5964}},
      {"x[*@]\n", "-", "x", {1482, 5962, 5962, 5961}},
      {"*@, x\n", "-", "x", {1503, 5974, 5974, 5974}},
      {"*(@), x\n", "-", "x", {1475, 5955, 5955, 5956}},
      {"a, *(@)\n", "-", "x", {1473, 5953, 5953, 5954}},
      // A bare tuple's later element leads the statement only after elements that are targets.
      {"1, (@)\n", "-", "x", {1459, 5939, 5939, 5939}},
      {"x = a, (@)\n", "-", "x", {1475, 5955, 5955, 5956}},
      {"x = 1, f(@)\n", "-", "x", {1461, 5941, 5941, 5939}},
  };
  for (const ChainLimits& c : cases) expect_chain_limits(c.context, c.link, c.end, c.max_ok);
}

// What stands inside a chain counts as deep as in CPython's parser: a comparison's comparators
// lie deeper than its first operand, so do the later operands of `and` and `or`, elements of
// subscripts and calls lie as deep as their place in the list puts them, and brackets nested
// in one another (constant tuples, displays, calls, subscripts) add up level by level.
// Comparisons stand under `not`, boolean operations in parentheses under `-`. As above, from
// the same interpreters.
TEST(Parser, NestingLimitCountsWhatStandsInsideAChainAsCPythonsDoes) {
  struct Case {
    const char* context;
    const char* link;
    std::string end;
    uint32_t max_ok[4];
  };
  // `opener`, `inner`, `closer`: `count` brackets nested in one another around `inner`.
  auto nest = [](std::string_view opener, std::string_view inner, std::string_view closer,
                 size_t count = 30) {
    std::string s;
    for (size_t i = 0; i < count; ++i) s += opener;
    s += inner;
    for (size_t i = 0; i < count; ++i) s += closer;
    return s;
  };
  const Case cases[] = {
      // Comparisons: every operator alike, chained ones too; a literal comparator deeper.
      {"x = @\n", "not ", "a < b", {1502, 5964, 5964, 5963}},
      {"x = @\n", "not ", "a is not b", {1502, 5964, 5964, 5963}},
      {"x = @\n", "not ", "a == b in c is not d", {1502, 5964, 5964, 5963}},
      {"x = @\n", "not ", "a < 1", {1501, 5963, 5963, 5962}},
      {"x = @\n", "not ", "a in 's'", {1498, 5960, 5960, 5959}},
      {"def f():\n    return @\n", "not ", "a < 's'", {1474, 5954, 5954, 5953}},
      // Boolean operations, alone and holding one another.
      {"x = @\n", "-", "(a or b)", {1475, 5937, 5937, 5937}},
      {"x = @\n", "-", "(a or 1)", {1474, 5936, 5936, 5936}},
      {"x = @\n", "-", "(a and b < c)", {1472, 5934, 5934, 5934}},
      {"x = @\n", "-", "(a or b and not c < d)", {1469, 5931, 5931, 5931}},
      {"f(x, @)\n", "-", "(a and b or c)", {1450, 5930, 5930, 5930}},
      {"a, (@)\n", "-", "(a and b or c)", {1445, 5925, 5925, 5927}},
      // A subscript's later `*` element goes no deeper than a later element, but a name there
      // lies as deep as a literal (a slice is tried first). A `*` among keywords belongs to
      // their lists.
      {"x = @\n", "-", "x[a, *a]", {1477, 5939, 5939, 5937}},
      {"x = x[x, *@]\n", "-", "a", {1478, 5958, 5958, 5957}},
      {"x = f(k=x, *x, k2=@)\n", "-", "a", {1477, 5957, 5957, 5956}},
      {"x = f(k=x, *x, **@)\n", "-", "a", {1478, 5958, 5958, 5957}},
      // Nested brackets.
      {"x = @\n", "-", nest("(", "1", ",)"), {662, 5124, 5124, 5150}},
      {"x = @\n", "-", nest("(1, ", "x", ")"), {605, 5067, 5067, 5006}},
      {"x = @\n", "-", nest("[x, ", "1", "]"), {604, 5066, 5066, 5005}},
      {"x = @\n", "-", nest("{", "x", ": x}"), {635, 5097, 5097, 5156}},
      {"x = @\n", "-", nest("{**", "x", "}"), {815, 5277, 5277, 5184}},
      {"x = @\n", "-", nest("f(x=", "x", ")"), {695, 5157, 5157, 5126}},
      {"x = @\n", "-", nest("x[", "1", ", y]"), {782, 5244, 5244, 5213}},
      {"x = @\n", "-", nest("x[::", "x", "]"), {755, 5217, 5217, 5186}},
      {"x = @\n", "-", nest("(a < ", "(a < b)", ")"), {544, 5006, 5006, 5036}},
      {"x = @\n", "-", nest("{a or ", "x", "}"), {575, 5037, 5037, 5096}},
      {"x = @\n", "-", nest("f(a in ", "1", ")"), {694, 5156, 5156, 5125}},
      {"x = @\n", "-", nest("(a if ", "x", " else b)"), {664, 5126, 5126, 5154}},
      {"x = @\n", "-", nest("x[a, *", "a", "]"), {694, 5156, 5156, 5125}},
      {"x = @\n", "-", nest("f(a=1, *b, c=", "x", ")"), {664, 5126, 5126, 5095}},
      // 150 levels: 3.12's chain stands without parentheses here.
      {"x = [@]\n", "not ", nest("(", "a < b", ")", 150), {1753, 1753, 1753, 1904}},
      {"f = @\n", "lambda: ", "a in {" + nest("(", "1", ",)", 150) + "}", {866, 866, 866, 940}},
  };
  for (const Case& c : cases) expect_chain_limits(c.context, c.link, c.end, c.max_ok);
}

// Every statement's expression slots count as deep as in CPython's parser: `with` items (in
// parentheses as deep as without, the later ones deeper, a parenthesized tuple's elements no
// deeper than the items CPython read them as first), `except` types, `raise ... from`,
// `yield from`, parameters after `/`, `*args` annotations, class arguments, type parameters,
// `match` subjects, the targets of `for`, comprehensions and `with` (on a path shorter than an
// expression's), and how deep a statement reaches whatever follows it. As above, from the same
// interpreters; a chain of `elif` clauses, which 3.12.1's compiler stops first, is not
// measured on 3.12.
TEST(Parser, NestingLimitCountsStatementHeadersAsCPythonsDoes) {
  const ChainLimits cases[] = {
      {"with a, @: pass\n", "-", "x", {1488, 5968, 5968, 5967}},
      {"with (@): pass\n", "-", "x", {1489, 5969, 5969, 5968}},
      {"with (a, @ as x): pass\n", "-", "x", {1488, 5968, 5968, 5967}},
      {"with (@) as x: pass\n", "-", "x", {1489, 5969, 5969, 5968}},
      {"with (a, @) as x: pass\n", "-", "x", {1488, 5968, 5968, 5967}},
      {"with (a, b), (c, @): pass\n", "-", "x", {1458, 5938, 5938, 5935}},
      {"with (a, x := @): pass\n", "-", "x", {1458, 5938, 5938, 5935}},
      {"with a as x[@]: pass\n", "-", "x", {1483, 5963, 5963, 5962}},
      {"with (a, b as x[@]): pass\n", "-", "x", {1482, 5962, 5962, 5961}},
      {"try: pass\nexcept @: pass\n", "-", "x", {1489, 5969, 5969, 5968}},
      {"try: pass\nexcept* (a, @): pass\n", "-", "x", {1459, 5939, 5939, 5936}},
      {"try: pass\nexcept a, @: pass\n", "-", "x", {0, 0, 5966, 5965}},
      {"raise x from @\n", "-", "x", {1489, 5969, 5969, 5969}},
      {"def f():\n    yield from @\n", "-", "x", {1482, 5962, 5962, 5961}},
      {"def f(a, /, x=@): pass\n", "-", "x", {1485, 5965, 5965, 5964}},
      {"def f(a, /, x: @ = 1): pass\n", "-", "x", {1484, 5964, 5964, 5963}},
      {"def f(a, /, *, x=@): pass\n", "-", "x", {1484, 5964, 5964, 5963}},
      {"def f(*a: @): pass\n", "-", "x", {1484, 5964, 5964, 5963}},
      {"def f(*a: *@): pass\n", "-", "x", {1488, 5968, 5968, 5968}},
      {"class C(a, @): pass\n", "-", "x", {1483, 5963, 5963, 5962}},
      {"class C(*@): pass\n", "-", "x", {1484, 5964, 5964, 5963}},
      {"class C(x=a, *@): pass\n", "-", "x", {1482, 5962, 5962, 5961}},
      {"def f[T: @](): pass\n", "-", "x", {1485, 5965, 5965, 5964}},
      {"class C[A, T: @]: pass\n", "-", "x", {1484, 5964, 5964, 5963}},
      {"def f[A, *T = *@](): pass\n", "-", "x", {0, 5968, 5968, 5968}},
      {"type X[**P = @] = int\n", "-", "x", {0, 5965, 5965, 5964}},
      {"match x, @:\n    case _: pass\n", "-", "x", {1486, 5966, 5966, 5965}},
      {"match x, y, @:\n    case _: pass\n", "-", "x", {1485, 5965, 5965, 5964}},
      {"match *@, x:\n    case _: pass\n", "-", "x", {1494, 5974, 5974, 5974}},
      {"for x, y[@] in z: pass\n", "-", "x", {1482, 5962, 5962, 5961}},
      {"for *x[@], in y: pass\n", "-", "x", {1482, 5962, 5962, 5961}},
      {"[x for x[@] in y]\n", "-", "x", {1473, 5953, 5953, 5952}},
      {"f(x for x[@] in y)\n", "-", "x", {1475, 5955, 5955, 5954}},
      {"if x: pass\n@", "elif x: pass\n", "else: assert x\n", {0, 5964, 5964, 5963}},
      {"if x: pass\n@", "elif x: pass\n", "else: import x\n", {0, 5964, 5964, 5964}},
      {"def f():\n  n = 0\n  def g():\n   while x:\n    if x: pass\n    @", "elif x: pass\n    ",
       "else: yield\n", {0, 5942, 5942, 5941}},
  };
  for (const ChainLimits& c : cases) expect_chain_limits(c.context, c.link, c.end, c.max_ok);
}

// Patterns count as deep as in CPython's parser: each kind of bracket through the rules of its
// kind (a parenthesized pattern read as a group first), the elements after the first deeper,
// and what ends them as deep as the alternatives CPython tries before it finds them (a number
// sooner than a name). They stand at the end of a chain of `elif` clauses, which nests deep
// enough to reach the limit; not measured on 3.12, whose compiler stops such chains first.
TEST(Parser, NestingLimitCountsPatternsAsCPythonsDoes) {
  struct Case {
    std::string pattern;
    uint32_t max_ok[4];
  };
  auto nest = [](std::string_view opener, std::string_view inner, std::string_view closer) {
    std::string s;
    for (int i = 0; i < 30; ++i) s += opener;
    s += inner;
    for (int i = 0; i < 30; ++i) s += closer;
    return s;
  };
  const std::string list = nest("[", "_", "]");
  const Case cases[] = {
      // One bracket lies no deeper than the clause's own statements.
      {"x", {0, 5956, 5956, 5955}},
      {"[x]", {0, 5956, 5956, 5955}},
      {"C(1)", {0, 5956, 5956, 5955}},
      // Each kind of bracket, the first element and a later one.
      {nest("[", "x", "]"), {0, 5702, 5702, 5702}},
      {nest("[_, ", "x", "]"), {0, 5672, 5672, 5672}},
      {nest("[", "_", ", _]"), {0, 5701, 5701, 5701}},
      {nest("(", "x", ")"), {0, 5792, 5792, 5792}},
      {nest("(", "x", ",)"), {0, 5788, 5788, 5788}},
      {nest("(_, ", "x", ")"), {0, 5672, 5672, 5672}},
      {nest("C(", "x", ")"), {0, 5732, 5732, 5732}},
      {nest("C(_, ", "x", ")"), {0, 5702, 5702, 5702}},
      {nest("C(a=", "x", ")"), {0, 5702, 5702, 5702}},
      {nest("C(_, a=", "1", ")"), {0, 5702, 5702, 5702}},
      {nest("{'k': ", "x", "}"), {0, 5702, 5702, 5702}},
      {nest("{'j': _, 'k': ", "x", "}"), {0, 5672, 5672, 5672}},
      {nest("(1 | ", "_", ")"), {0, 5762, 5762, 5762}},
      {nest("[*_, ", "x", "]"), {0, 5672, 5672, 5672}},
      // What ends them: numbers, empty brackets, a star.
      {nest("[", "1", "]"), {0, 5705, 5705, 5705}},
      {nest("[", "1 + 2j", "]"), {0, 5703, 5703, 5703}},
      {nest("[", "[]", "]"), {0, 5693, 5693, 5693}},
      {nest("[", "()", "]"), {0, 5696, 5696, 5696}},
      {nest("[", "*r", "]"), {0, 5709, 5709, 5709}},
      {nest("C(a=", "1", ")"), {0, 5703, 5703, 5703}},
      // Where they stand in the clause.
      {"_, " + list, {0, 5700, 5700, 5700}},
      {"_, _, " + list, {0, 5699, 5699, 5699}},
      {list + " if x", {0, 5702, 5702, 5702}},
      {"{'k': " + list + ", **r}", {0, 5693, 5693, 5693}},
      {"C(a=_, b=" + list + ")", {0, 5692, 5692, 5692}},
  };
  for (const Case& c : cases) {
    expect_chain_limits("if x: pass\n@", "elif x: pass\n",
                        "else:\n    match y:\n        case " + c.pattern + ": pass\n", c.max_ok);
  }
}

TEST(Parser, HostileInputGivesErrorsNotCrashes) {
  std::string parens(20000, '(');
  EXPECT_NE(first_error(parens), "");
  std::string brackets(20000, '[');
  EXPECT_NE(first_error(brackets + "]"), "");
  std::string unary(20000, '~');
  EXPECT_NE(first_error(unary + "x"), "");
  std::string fstrings;
  for (int i = 0; i < 1000; ++i) fstrings += "f'{";
  EXPECT_NE(first_error(fstrings), "");
  // Left-associative chains are not nested in the parser: a long one is fine.
  std::string chain = "x = a";
  for (int i = 0; i < 50000; ++i) chain += " + a";
  EXPECT_EQ(first_error(chain + "\n"), "");
  std::string attrs = "a";
  for (int i = 0; i < 20000; ++i) attrs += ".b(c)[d]";
  EXPECT_EQ(first_error(attrs + "\n"), "");
}

TEST(Parser, ExpressionModeParsesOneExpressionAsInParentheses) {
  ParseResult r = parse("a +\n  b", ParseOptions{ParseMode::ParenthesizedExpression,
                                                 PythonVersion::Py314});
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message();
  ASSERT_NE(r.expression, nullptr);
  EXPECT_TRUE(r.expression->is<BinOp>());
  ParseResult bad = parse("a b", ParseOptions{ParseMode::ParenthesizedExpression,
                                               PythonVersion::Py314});
  EXPECT_FALSE(bad.errors.empty());
  EXPECT_EQ(bad.expression, nullptr);
  EXPECT_EQ(ParseOptions::from_word(0x000E0300)->target, PythonVersion::Py314);
  EXPECT_EQ((ParseOptions{ParseMode::Module, PythonVersion::Py312}.word()), 0x000C0300u);
  EXPECT_FALSE(ParseOptions::from_word(0x00100300).has_value());
}

// A text whose last line has no line break in the interpreter either (a codec took it away):
// 3.12 reads that line without one, 3.13 on as if it had one. CPython 3.12's verdicts.
TEST(Parser, LastLineWithoutLineBreakIn312) {
  struct Case {
    const char* text;
    bool accepted_by_312;
  };
  const Case cases[] = {
      {"x = 1\n#", true},
      {"x = 1\n  # c", true},
      {"if 1:\n  x = 1\n\f", true},
      {"x = 1", false},
      {"x = 1 # c", false},
      {"if 1:\n  pass", false},
      {"x = 1\n   ", false},
      {"if 1:\n  x = 1\n  # c", false},
      {"if 1:\n  x = 1\n# c", false},
      {"if 1:\n  if 2:\n    x = 1\n  ", false},
      {"x = \'\'\'\n#\'\'\'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (PythonVersion target : kAllTargets) {
      ParseOptions options{ParseMode::Module, target};
      options.last_line_unterminated = true;
      bool expected = target == PythonVersion::Py312 ? c.accepted_by_312 : true;
      EXPECT_EQ(parse(c.text, options).ok(), expected) << version_text(target);
      EXPECT_TRUE(parse(c.text, ParseOptions{ParseMode::Module, target}).ok());
    }
  }
}

TEST(Parser, TokensKeepTriviaOnlyWhenAsked) {
  const std::string_view source = "x = (1,  # one\n\n     2)  # two\n# alone\nif x:\n    pass\n";
  ParseOptions with_trivia{ParseMode::Module, PythonVersion::Py314, /*keep_trivia=*/true};
  for (PythonVersion target : kAllTargets) {
    with_trivia.target = target;
    ParseResult all = parse(source, with_trivia);
    ParseResult significant = parse_module(source, target);
    ASSERT_TRUE(all.ok() && significant.ok());
    size_t comments = 0;
    std::vector<Token> filtered;
    for (const Token& t : all.tokens) {
      if (t.kind == TokenKind::Comment) ++comments;
      if (!is_trivia(t.kind)) filtered.push_back(t);
    }
    EXPECT_EQ(comments, 3u);
    ASSERT_EQ(significant.tokens.size(), filtered.size());
    for (size_t i = 0; i < filtered.size(); ++i) {
      EXPECT_EQ(significant.tokens[i].kind, filtered[i].kind) << i;
      EXPECT_EQ(significant.tokens[i].range.start, filtered[i].range.start) << i;
      EXPECT_EQ(significant.tokens[i].range.end, filtered[i].range.end) << i;
    }
    EXPECT_EQ(significant.tokens.back().kind, TokenKind::EndOfFile);
  }
}


// The `global` and `nonlocal` statements each body holds outside its nested definitions,
// wherever they stand in its compound statements, and those of the whole module.
TEST(Parser, RecordsGlobalAndNonlocalStatementsPerBody) {
  struct Case {
    const char* source;
    uint8_t module_own, module_all, first_def;  // first_def: the first statement, a def or class
  };
  const Case cases[] = {
      {"def f(): pass\n", 0, 0, 0},
      {"def f():\n  global x\n", 0, kDeclaresGlobal, kDeclaresGlobal},
      {"class C:\n  if a:\n    pass\n  else:\n    global x\n", 0, kDeclaresGlobal, kDeclaresGlobal},
      {"def f():\n  def g():\n    nonlocal x\n", 0, kDeclaresNonlocal, 0},
      {"def f():\n  try:\n    pass\n  finally:\n    nonlocal y\n  global x\n", 0,
       kDeclaresGlobal | kDeclaresNonlocal, kDeclaresGlobal | kDeclaresNonlocal},
      {"def f():\n  match a:\n    case 1:\n      global x\n", 0, kDeclaresGlobal, kDeclaresGlobal},
      {"class C:\n  def g(): global x\nwith a:\n  global y\n", kDeclaresGlobal, kDeclaresGlobal, 0},
      {"@d\nasync def f():\n  for a in b:\n    while c: global x\n", 0, kDeclaresGlobal, kDeclaresGlobal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    ParseResult r = parse_module(c.source, PythonVersion::Py314);
    ASSERT_TRUE(r.errors.empty());
    EXPECT_EQ(r.module->own_declarations, c.module_own);
    EXPECT_EQ(r.module->all_declarations, c.module_all);
    const Stmt& first = *r.module->body[0];
    EXPECT_EQ(first.is<ClassDef>() ? first.as<ClassDef>().own_declarations : first.as<FunctionDef>().own_declarations,
              c.first_def);
  }
  // Nodes not made by the parser leave the search to their readers.
  AstArena arena;
  EXPECT_EQ(arena.make<FunctionDef>(TextRange{})->own_declarations, kDeclarationsUnknown);
}

uint32_t count_nodes(const Node& node) {
  uint32_t n = 1;
  for_each_child(node, [&](const Node& child) { n += count_nodes(child); });
  return n;
}

// A simple statement whose expressions hold nothing validation checks below an expression
// is marked with the number of nodes made for it (at least as many as its tree holds); any
// such node, a name `__debug__` or a call with two keywords leaves it unmarked.
TEST(Parser, MarksPlainSimpleStatementsWithTheirNodeCount) {
  struct Case {
    const char* source;
    bool plain;
  };
  const Case cases[] = {
      {"x = a.b[c](d, e=1) + -f ** 2 if g else h\n", true},
      {"del a[1:2, ::3], b.c\n", true},
      {"assert a < b < c and not d, f'{x!r:>{w}}'\n", true},
      {"raise E(x) from y\n", true},
      {"return {a: b, **c}, [1, 2], {3}, ()\n", true},
      {"x += 'a' 'b'\n", true},
      {"x = lambda: 0\n", false},
      {"x = [a for a in b]\n", false},
      {"f(x for x in y)\n", false},
      {"x = {a for a in b}, {a: 1 for a in b}\n", false},
      {"f(*a)\n", false},
      {"(y := 1)\n", false},
      {"return (yield x)\n", false},
      {"return (yield from x)\n", false},
      {"x = await y\n", false},
      {"x = __debug__\n", false},
      {"x.__debug__ = 1\n", false},
      {"f(__debug__=1)\n", false},
      {"f(a=1, b=2)\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    ParseResult r = parse_module(c.source, PythonVersion::Py314);
    ASSERT_TRUE(r.errors.empty());
    const Stmt& first = *r.module->body[0];
    if (c.plain) {
      // Parts of strings are made too: the count bounds the tree's.
      EXPECT_GE(first.plain_nodes, count_nodes(first));
    } else {
      EXPECT_EQ(first.plain_nodes, 0u);
    }
  }
  // Each statement of a line counts its own nodes.
  ParseResult r = parse_module("a = b; c = d + e; f(*g); h\n", PythonVersion::Py314);
  ASSERT_TRUE(r.errors.empty());
  const uint32_t expected[] = {3, 5, 0, 2};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(r.module->body[i]->plain_nodes, expected[i]) << i;
  // A compound statement counts the nodes of its own expressions (its header's, and the
  // tests of its `elif` clauses), plus one; what its bodies hold does not matter.
  struct Compound {
    const char* source;
    uint32_t plain_nodes;
  };
  const Compound compounds[] = {
      {"if a.b:\n  x = [i for i in y]\nelif c:\n  pass\nelse:\n  f(*z)\n", 4},
      {"if a:\n  pass\nelif (b := 1):\n  pass\n", 0},
      {"while not a:\n  yield\n", 3},
      {"while f(x for x in y):\n  pass\n", 0},
      {"for a, b in c[1]:\n  lambda: 0\n", 7},
      {"for a in [*b]:\n  pass\n", 0},
      {"with a as b, c:\n  await d\n", 6},
      {"with (a as b):\n  pass\n", 4},
      {"with a(__debug__):\n  pass\n", 0},
      {"try:\n  pass\nfinally:\n  pass\n", 0},
      {"def f(): pass\n", 0},
  };
  for (const Compound& c : compounds) {
    SCOPED_TRACE(c.source);
    ParseResult parsed = parse_module(c.source, PythonVersion::Py314);
    ASSERT_TRUE(parsed.errors.empty());
    EXPECT_EQ(parsed.module->body[0]->plain_nodes, c.plain_nodes);
  }
}

}  // namespace
}  // namespace tulo::python
