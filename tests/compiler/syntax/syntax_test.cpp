// Syntax validation: the order of CPython's phases when a file has several errors, what
// differs between targets, positions (CPython's: 1-based lines, byte columns), the error
// variants, and inputs whose naive handling would be exponential. Expected values come from
// the reference interpreters (the full table is tests/data/python/verdicts.txt).
#include "compiler/syntax/syntax.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "compiler/scope/module_analysis.h"
#include "compiler/syntax/code_checks.h"
#include "compiler/syntax/future_imports.h"
#include "python/line_index.h"
#include "python/parser.h"
#include "target/mod.h"

namespace tulo::compiler::syntax {
namespace {

using K = CompileError::Kind;
constexpr PythonVersion kAll[] = {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314,
                                  PythonVersion::Py315};

// "accepted", or "Kind: message @line:column-end_line:end_column".
std::string validate(const std::string& source, PythonVersion target) {
  python::ParseResult parsed = python::parse_module(source, target);
  if (!parsed.errors.empty()) return "parse error: " + parsed.errors.front().message();
  CompileResult<void> result = validate_module(*parsed.module, target, source);
  if (result) return "accepted";
  const CompileError& error = result.error();
  std::string kind = error.kind() == K::InvalidPattern     ? "InvalidPattern"
                     : error.kind() == K::InvalidDocstring ? "InvalidDocstring"
                     : error.kind() == K::InvalidSyntax    ? "InvalidSyntax"
                                                           : error.debug_string();
  python::TextRange range = error.range();
  if (range == kNoLocation) return str_cat(kind, ": ", error.text(), " @nowhere");
  auto index = python::LineIndex::build(source);
  auto at = [&](uint32_t offset) {
    uint32_t line = index->line_of(offset);
    return str_cat(line + 1, ":", offset - index->line_start(line) + 1);
  };
  return str_cat(kind, ": ", error.text(), " @", at(range.start), "-", at(range.end));
}

struct Case {
  const char* source;
  const char* expected[4];  // 3.12, 3.13, 3.14, 3.15
};

void run(const Case* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    for (size_t t = 0; t < 4; ++t) {
      EXPECT_EQ(validate(cases[i].source, kAll[t]), cases[i].expected[t])
          << "on " << version_text(kAll[t]) << ":\n" << cases[i].source;
    }
  }
}

#define ALL4(x) {x, x, x, x}

TEST(SyntaxValidation, PhasesReportInCPythonsOrder) {
  static const Case cases[] = {
      // The symbol table's errors come before the code generator's, whatever their places.
      {"break\ndef f(a):\n  global a\n", ALL4("InvalidSyntax: name 'a' is parameter and global @3:3-3:11")},
      // Its walk comes before its resolution of `nonlocal`.
      {"nonlocal x\ndef f(a):\n  global a\n", ALL4("InvalidSyntax: name 'a' is parameter and global @3:3-3:11")},
      // Unknown `__future__` features come first of all.
      // A `__future__` import after the top is never read for its features.
      {"def f(a):\n  global a\nfrom __future__ import nope\n",
       ALL4("InvalidSyntax: name 'a' is parameter and global @2:3-2:11")},
      {"from __future__ import nope\ndef f(a):\n  global a\n",
       {"InvalidSyntax: Future feature `nope` is not defined @1:1-1:28",
        "InvalidSyntax: Future feature `nope` is not defined @1:24-1:28",
        "InvalidSyntax: Future feature `nope` is not defined @1:24-1:28",
        "InvalidSyntax: Future feature `nope` is not defined @1:24-1:28"}},
      // 3.14 moved these checks from the code generator to the symbol table.
      {"nonlocal y\nawait x\n",
       {"InvalidSyntax: nonlocal declaration not allowed at module level @1:1-1:11",
        "InvalidSyntax: nonlocal declaration not allowed at module level @1:1-1:11",
        "InvalidSyntax: 'await' outside function @2:1-2:8", "InvalidSyntax: 'await' outside function @2:1-2:8"}},
      {"break\n__debug__ = 1\n",
       {"InvalidSyntax: 'break' outside loop @1:1-1:6", "InvalidSyntax: 'break' outside loop @1:1-1:6",
        "InvalidSyntax: cannot assign to `__debug__` @2:1-2:10",
        "InvalidSyntax: cannot assign to `__debug__` @2:1-2:10"}},
      {"x = 1\nfrom __future__ import annotations\ndef g(a):\n  global a\n",
       {"InvalidSyntax: name 'a' is parameter and global @4:3-4:11",
        "InvalidSyntax: name 'a' is parameter and global @4:3-4:11",
        "InvalidSyntax: __future__ imports must be at the top of the file @2:1-2:35",
        "InvalidSyntax: __future__ imports must be at the top of the file @2:1-2:35"}},
      // The code generator compiles a class body before its bases, a function's name last.
      {"class D(x=1, x=2):\n  break\n", ALL4("InvalidSyntax: 'break' outside loop @2:3-2:8")},
      {"def __debug__(): break\n",
       {"InvalidSyntax: 'break' outside loop @1:18-1:23", "InvalidSyntax: 'break' outside loop @1:18-1:23",
        "InvalidSyntax: cannot assign to `__debug__` @1:1-1:23",
        "InvalidSyntax: cannot assign to `__debug__` @1:1-1:23"}},
      // A `return` compiles the `finally` bodies it leaves before what follows it.
      {"def f():\n  try:\n    return g()\n    x = *b\n  finally:\n    x = *a\n",
       ALL4("InvalidSyntax: can't use starred expression here @6:9-6:11")},
      // The symbol table visits a dict's keys before its values; the code generator does not.
      {"x = {(yield): f(a=1, a=2)}\n", ALL4("InvalidSyntax: 'yield' outside function @1:7-1:12")},
  };
  run(cases, std::size(cases));
}

// The source parses for `target`, and validation refuses it with a message holding `expected`.
void expect_refused_with(const std::string& source, PythonVersion target, const std::string& expected) {
  python::ParseResult parsed = python::parse_module(source, target);
  ASSERT_TRUE(parsed.errors.empty()) << source;
  CompileResult<void> result = validate_module(*parsed.module, target, source);
  ASSERT_FALSE(result) << "on " << version_text(target) << ":\n" << source;
  const std::string message = result.error().message();
  EXPECT_NE(message.find(expected), std::string::npos) << "on " << version_text(target) << ": " << message << "\n"
                                                       << source;
}

// Where the release's code generator fails on a class's implicit cells, it meets that failure
// where it finishes the failing block's code, and its own errors before it come first: a class
// body's before its comprehension's failure (met as the class is finished), the failure of a
// class's closure before its bases, a method's `__annotate__` before its body.
TEST(SyntaxValidation, ClassCellFailuresAreMetWhereTheirBlockIsFinished) {
  constexpr const char* kTpName =
      "Python 3.12.14 cannot compile this module: SystemError: Type does not define the tp_name field.";
  constexpr const char* kReturn = "failed to parse Python source: 'return' outside function";
  constexpr const char* kBreak = "failed to parse Python source: 'break' outside loop";
  const std::string lookup =
      "cannot compile this module: SystemError: compiler_lookup_arg(name='__classdict__') with reftype=";
  struct Row {
    const char* source;
    std::string expected[4];  // 3.12, 3.13, 3.14, 3.15: the message, or its part after "Python 3.x.y "
  };
  const Row rows[] = {
      {"return 1\nclass C:\n    __classdict__ = 1\n    x = [__classdict__ for q in r]\n",
       {kReturn, kReturn, kReturn, kReturn}},
      {"class C:\n    __classdict__ = 1\n    x = [__classdict__ for q in r]\nreturn 1\n",
       {kTpName, kReturn, kReturn, kReturn}},
      {"class C:\n    __classdict__ = 1\n    x = [__classdict__ for q in r]\n    return 1\n",
       {kReturn, kReturn, kReturn, kReturn}},
      {"class C:\n    __classdict__ = 1\n    x = [__classdict__ for q in r]\n    class D:\n        return 1\n",
       {kReturn, kReturn, kReturn, kReturn}},
      {"def f():\n    __classdict__ = 1\n    class C(x=1, x=2):\n        y = [__classdict__ for q in r]\n",
       {lookup + "1 failed in f", "failed to parse Python source: Duplicate keyword argument `x`",
        "failed to parse Python source: Duplicate keyword argument `x`",
        "failed to parse Python source: Duplicate keyword argument `x`"}},
      {"def f():\n    __classdict__ = 1\n    class C:\n        y = [__classdict__ for q in r]\n        return 1\n",
       {kReturn, kReturn, kReturn, kReturn}},
      {"class C:\n    __classdict__ = 1\n    def f(self, a: int):\n        break\n",
       {kBreak, kBreak, lookup + "5 failed in C", lookup + "5 failed in C"}},
      {"break\nclass C:\n    __classdict__ = 1\n    def f(self, a: int):\n        pass\n",
       {kBreak, kBreak, kBreak, kBreak}},
  };
  for (const Row& row : rows) {
    for (size_t t = 0; t < 4; ++t) expect_refused_with(row.source, kAll[t], row.expected[t]);
  }
}

// Of several class-cell failures, the module's is the one whose block the code generator finishes
// first, also where no check of the code generator's own could fail.
TEST(SyntaxValidation, TheFirstClassCellFailureMetIsTheModules) {
  constexpr const char* kTpName = "SystemError: Type does not define the tp_name field.";
  const std::string lambda_in = "SystemError: compiler_lookup_arg(name='__class__') with reftype=5 failed in ";
  struct Row {
    const char* source;
    std::string expected[2];  // 3.12, 3.13
  };
  const Row rows[] = {
      {"class C:\n    __classdict__ = 1\n    z = [(lambda: __class__) for _ in ()]\n    y = [__classdict__ for _ in ()]\n",
       {lambda_in + "C;", lambda_in + "C;"}},
      {"class C:\n    __classdict__ = 1\n    y = [__classdict__ for _ in ()]\n    z = [(lambda: __class__) for _ in ()]\n",
       {lambda_in + "C;", lambda_in + "C;"}},
      {"class A:\n    __classdict__ = 1\n    y = [__classdict__ for _ in ()]\nclass B:\n    z = [(lambda: __class__) for _ in ()]\n",
       {kTpName, lambda_in + "B;"}},
      {"class A:\n    __classdict__ = 1\n    y = [__classdict__ for _ in ()]\n    class B:\n        z = [(lambda: __class__) "
       "for _ in ()]\n",
       {lambda_in + "B;", lambda_in + "B;"}},
  };
  for (const Row& row : rows) {
    for (size_t t = 0; t < 2; ++t) expect_refused_with(row.source, kAll[t], row.expected[t]);
  }
}

TEST(SyntaxValidation, DeclarationsAsCPythonsSymbolTable) {
  static const Case cases[] = {
      {"x = 1\nglobal x\n", ALL4("InvalidSyntax: name 'x' is assigned to before global declaration @2:1-2:9")},
      {"def f():\n  x: y\n  global y\n",
       {"InvalidSyntax: name `y` is used prior to global declaration @3:3-3:11",
        "InvalidSyntax: name `y` is used prior to global declaration @3:3-3:11", "accepted", "accepted"}},
      // The resolution names the mangled name; the first directive is the position.
      {"class C:\n  def f(self):\n    nonlocal __x\n",
       ALL4("InvalidSyntax: no binding for nonlocal `_C__x` found @3:5-3:17")},
      {"class C:\n  __x = 1\n  def f(self):\n    global __x\n    nonlocal __x\n",
       ALL4("InvalidSyntax: name `_C__x` is nonlocal and global @4:5-4:15")},
      {"def outer():\n  x = 1\n  def mid():\n    global x\n    def inner():\n      nonlocal x\n",
       ALL4("InvalidSyntax: no binding for nonlocal `x` found @6:7-6:17")},
      {"class C:\n  def f(self):\n    nonlocal __class__\n", ALL4("accepted")},
      // Annotation scopes (of methods with and without annotations) are no enclosing scopes.
      {"def outer():\n  x = 1\n  class C:\n    def f(self, a: x):\n      nonlocal x\n", ALL4("accepted")},
      {"class C:\n  def f(self, a: int):\n    nonlocal __classdict__\n", ALL4("accepted")},
      {"def f():\n  nonlocal x\n  def g(a: int): pass\n",
       ALL4("InvalidSyntax: no binding for nonlocal `x` found @2:3-2:13")},
      {"nonlocal x\nx: int\n", ALL4("InvalidSyntax: nonlocal declaration not allowed at module level @1:1-1:11")},
      // In a module with a `nonlocal` statement: the bindings the checks read, wherever
      // they stand (an assignment expression binds in the function around its comprehension).
      {"def o():\n  [(z := 1) for i in y]\n  def f():\n    nonlocal z\n", ALL4("accepted")},
      {"def o():\n  def f():\n    nonlocal z\n  [(z := 1) for i in y]\n", ALL4("accepted")},
      {"def o():\n  [(w := 1) for i in y]\n  def f():\n    nonlocal x\n  x = 1\n", ALL4("accepted")},
      {"def o():\n  x = 1\n  def f():\n    print(x)\n    nonlocal x\n",
       ALL4("InvalidSyntax: name `x` is used prior to nonlocal declaration @5:5-5:15")},
      {"def o():\n  def f():\n    nonlocal x\n  def g():\n    y = 1\n    global y\n  x = 1\n",
       ALL4("InvalidSyntax: name 'y' is assigned to before global declaration @6:5-6:13")},
      {"def o():\n  import x\n  def f():\n    nonlocal x\n  def g():\n    nonlocal y\n",
       ALL4("InvalidSyntax: no binding for nonlocal `y` found @6:5-6:15")},
      {"def o():\n  x = 1\n  def f():\n    x: int\n    nonlocal x\n",
       ALL4("InvalidSyntax: annotated name `x` can't be nonlocal @5:5-5:15")},
      // A parameter written twice keeps the project's wording; names that only mangling makes
      // equal keep CPython's. Keyword-only parameters are bound before `*args`.
      {"def f(a, a): pass\n", ALL4("InvalidSyntax: Duplicate parameter \"a\" @1:10-1:11")},
      {"class C:\n  def f(self, __a, *_C__a, __a): pass\n",
       ALL4("InvalidSyntax: Duplicate parameter \"__a\" @2:28-2:31")},
      {"class C:\n  def f(self, __a, _C__a): pass\n",
       {"InvalidSyntax: duplicate argument '_C__a' in function definition @2:20-2:25",
        "InvalidSyntax: duplicate argument '_C__a' in function definition @2:20-2:25",
        "InvalidSyntax: duplicate argument '_C__a' in function definition @2:20-2:25",
        "InvalidSyntax: duplicate parameter '_C__a' in function definition @2:20-2:25"}},
      {"class C:\n  def f(self, _C__a, *__a, __a): pass\n",
       {"InvalidSyntax: duplicate argument '__a' in function definition @2:28-2:31",
        "InvalidSyntax: duplicate argument '__a' in function definition @2:28-2:31",
        "InvalidSyntax: duplicate argument '__a' in function definition @2:28-2:31",
        "InvalidSyntax: duplicate parameter '__a' in function definition @2:28-2:31"}},
      {"[i for i in range(5) if (j := 0) for j in range(5)]\n",
       ALL4("InvalidSyntax: comprehension inner loop cannot rebind assignment expression target 'j' @1:38-1:39")},
      {"class C:\n  type X = [x for x in y]\n",
       {"InvalidSyntax: Cannot use comprehension in annotation scope within class scope @2:12-2:26", "accepted",
        "accepted", "accepted"}},
  };
  run(cases, std::size(cases));
}

// 3.12's symbol table reads a `try` statement's body, then its `else` block, then each handler
// (type, name, body), then `finally`; later releases read the handlers before the `else`. The
// order decides which of two uses or declarations comes first, which error is met first and the
// first directive of a name, and the order in which the nested blocks are analysed.
TEST(SyntaxValidation, TryPartsInTheSymbolTablesOrder) {
  static const Case cases[] = {
      {"def f():\n  try:\n    pass\n  except E:\n    global x\n  else:\n    x = 2\n",
       {"InvalidSyntax: name 'x' is assigned to before global declaration @5:5-5:13", "accepted", "accepted",
        "accepted"}},
      {"def f():\n  try:\n    pass\n  except E:\n    x = 2\n  else:\n    global x\n",
       {"accepted", "InvalidSyntax: name 'x' is assigned to before global declaration @7:5-7:13",
        "InvalidSyntax: name 'x' is assigned to before global declaration @7:5-7:13",
        "InvalidSyntax: name 'x' is assigned to before global declaration @7:5-7:13"}},
      {"try:\n  pass\nexcept: (lambda a, a: 0)\nelse: (lambda b, b: 0)\n",
       {"InvalidSyntax: Duplicate parameter \"b\" @4:18-4:19", "InvalidSyntax: Duplicate parameter \"a\" @3:20-3:21",
        "InvalidSyntax: Duplicate parameter \"a\" @3:20-3:21", "InvalidSyntax: Duplicate parameter \"a\" @3:20-3:21"}},
      // A handler's type and its name are read with the handler; `except*` as `except`.
      {"def f():\n  try:\n    pass\n  except x:\n    pass\n  else:\n    global x\n",
       {"accepted", "InvalidSyntax: name `x` is used prior to global declaration @7:5-7:13",
        "InvalidSyntax: name `x` is used prior to global declaration @7:5-7:13",
        "InvalidSyntax: name `x` is used prior to global declaration @7:5-7:13"}},
      {"def f():\n  try:\n    pass\n  except E as x:\n    pass\n  else:\n    global x\n",
       {"accepted", "InvalidSyntax: name 'x' is assigned to before global declaration @7:5-7:13",
        "InvalidSyntax: name 'x' is assigned to before global declaration @7:5-7:13",
        "InvalidSyntax: name 'x' is assigned to before global declaration @7:5-7:13"}},
      {"def f():\n  try:\n    pass\n  except* E:\n    del x\n  else:\n    global x\n",
       {"accepted", "InvalidSyntax: name 'x' is assigned to before global declaration @7:5-7:13",
        "InvalidSyntax: name 'x' is assigned to before global declaration @7:5-7:13",
        "InvalidSyntax: name 'x' is assigned to before global declaration @7:5-7:13"}},
      // `finally` comes last on every target.
      {"def f():\n  try:\n    pass\n  except E:\n    pass\n  else:\n    x = 1\n  finally:\n    global x\n",
       ALL4("InvalidSyntax: name 'x' is assigned to before global declaration @9:5-9:13")},
      // The resolution of `nonlocal` takes the names, and the nested blocks, in the order read.
      {"def f():\n  try:\n    pass\n  except E:\n    nonlocal a\n  else:\n    nonlocal b\n",
       {"InvalidSyntax: no binding for nonlocal `b` found @7:5-7:15",
        "InvalidSyntax: no binding for nonlocal `a` found @5:5-5:15",
        "InvalidSyntax: no binding for nonlocal `a` found @5:5-5:15",
        "InvalidSyntax: no binding for nonlocal `a` found @5:5-5:15"}},
      {"def f():\n  try:\n    pass\n  except E:\n    def g():\n      nonlocal a\n  else:\n    def h():\n      nonlocal b\n",
       {"InvalidSyntax: no binding for nonlocal `b` found @9:7-9:17",
        "InvalidSyntax: no binding for nonlocal `a` found @6:7-6:17",
        "InvalidSyntax: no binding for nonlocal `a` found @6:7-6:17",
        "InvalidSyntax: no binding for nonlocal `a` found @6:7-6:17"}},
      // The first directive of a name is where an error about it points.
      {"def o():\n  x = 1\n  def f():\n    try:\n      pass\n    except E:\n      global x\n    else:\n      nonlocal x\n",
       {"InvalidSyntax: name `x` is nonlocal and global @9:7-9:17", "InvalidSyntax: name `x` is nonlocal and global @7:7-7:15",
        "InvalidSyntax: name `x` is nonlocal and global @7:7-7:15",
        "InvalidSyntax: name `x` is nonlocal and global @7:7-7:15"}},
      // An annotation read after the declaration is refused where it stands.
      {"class C:\n  try:\n    pass\n  except E:\n    x: int\n  else:\n    global x\n",
       {"InvalidSyntax: annotated name `x` can't be global @5:5-5:11",
        "InvalidSyntax: annotated name `x` can't be global @7:5-7:13",
        "InvalidSyntax: annotated name `x` can't be global @7:5-7:13",
        "InvalidSyntax: annotated name `x` can't be global @7:5-7:13"}},
      {"try:\n  pass\nexcept E:\n  [(yield) for z in r]\nelse:\n  (lambda b, b: 0)\n",
       {"InvalidSyntax: Duplicate parameter \"b\" @6:14-6:15", "InvalidSyntax: 'yield' inside list comprehension @4:5-4:10",
        "InvalidSyntax: 'yield' inside list comprehension @4:5-4:10",
        "InvalidSyntax: 'yield' inside list comprehension @4:5-4:10"}},
  };
  run(cases, std::size(cases));
}

// 3.15 refuses a lazy import inside a `try` statement of its own block before it refuses one
// inside a function or class; a `try` around the definition does not count.
TEST(SyntaxValidation, LazyImportsInTryStatementsOfTheirBlock) {
  static const std::pair<const char*, const char*> cases[] = {
      {"def f():\n try:\n  lazy import a\n except: pass\n",
       "InvalidSyntax: lazy import not allowed inside try/except blocks @3:3-3:16"},
      {"class K:\n try: pass\n finally:\n  lazy from m import *\n",
       "InvalidSyntax: lazy from ... import not allowed inside try/except blocks @4:3-4:23"},
      {"try:\n def f():\n  lazy import a\nexcept: pass\n",
       "InvalidSyntax: lazy import not allowed inside functions @3:3-3:16"},
      {"try:\n class K:\n  lazy import a\nexcept: pass\n", "InvalidSyntax: lazy import not allowed inside classes @3:3-3:16"},
  };
  for (const auto& [source, expected] : cases) EXPECT_EQ(validate(source, PythonVersion::Py315), expected) << source;
}

// The walk records the names a block binds and loads only where a `global` or `nonlocal`
// statement reads them: one nested deep in compound statements or in a method still counts,
// the words in comments and strings do not.
TEST(SyntaxValidation, UsesBeforeDeclarationsNestedAnywhere) {
  static const Case cases[] = {
      {"def f():\n  print(x)\n  try:\n    pass\n  except E:\n    with a:\n      if b:\n        global x\n",
       ALL4("InvalidSyntax: name `x` is used prior to global declaration @8:9-8:17")},
      {"def f(v):\n  y = x\n  match v:\n    case 1:\n      global x\n",
       ALL4("InvalidSyntax: name `x` is used prior to global declaration @5:7-5:15")},
      {"class C:\n  def m(self):\n    for i in x:\n      pass\n    else:\n      while 1:\n        global x\n",
       ALL4("InvalidSyntax: name `x` is used prior to global declaration @7:9-7:17")},
      {"def g():\n  x = 1\n  def f():\n    print(x)\n    if 1:\n      nonlocal x\n",
       ALL4("InvalidSyntax: name `x` is used prior to nonlocal declaration @6:7-6:17")},
      {"# global x\nprint(x)\n'global x'\n", ALL4("accepted")},
      // Each block with a `global` statement of its own has its names recorded, and only
      // its own count.
      {"def f():\n  x = 1\ndef g():\n  print(x)\n  global x\n",
       ALL4("InvalidSyntax: name `x` is used prior to global declaration @5:3-5:11")},
      {"def g():\n  global y\ndef f():\n  x = 1\n  def h():\n    global x\n", ALL4("accepted")},
      {"class C:\n  x = 1\n  global x\n",
       ALL4("InvalidSyntax: name 'x' is assigned to before global declaration @3:3-3:11")},
      {"print(x)\nglobal x\n", ALL4("InvalidSyntax: name `x` is used prior to global declaration @2:1-2:9")},
      // An assignment expression in a comprehension binds in the function.
      {"def f():\n  [y := 1 for z in w]\n  global y\n",
       ALL4("InvalidSyntax: name 'y' is assigned to before global declaration @3:3-3:11")},
      {"def f():\n  for x in y:\n    pass\n  else:\n    global x\n",
       ALL4("InvalidSyntax: name 'x' is assigned to before global declaration @5:5-5:13")},
  };
  run(cases, std::size(cases));
}

TEST(SyntaxValidation, LoopExitsUnwindAsTheCodeGenerator) {
  static const Case cases[] = {
      {"for x in y:\n  def f():\n    break\n", ALL4("InvalidSyntax: 'break' outside loop @3:5-3:10")},
      {"for x in y:\n  try: pass\n  except* E:\n    break\n",
       ALL4("InvalidSyntax: 'break', 'continue' and 'return' cannot appear in an except* block @4:5-4:10")},
      {"try: pass\nexcept* E:\n  for x in y:\n    break\n", ALL4("accepted")},
      // After a `finally` or `with` exit the statement's location is lost.
      {"for x in y:\n  try: pass\n  except* E:\n    try:\n      break\n    finally:\n      pass\n",
       ALL4("InvalidSyntax: 'break', 'continue' and 'return' cannot appear in an except* block @nowhere")},
      // A constant value on the `return` line lends it its location.
      {"def f():\n  try: pass\n  except* E:\n    return 42\n",
       ALL4("InvalidSyntax: 'break', 'continue' and 'return' cannot appear in an except* block @4:12-4:14")},
      {"async def f():\n  yield 1\n  return 2\n",
       ALL4("InvalidSyntax: `return` with value in async generator @3:3-3:11")},
      // A plain function that awaits counts as a coroutine until the `await` is compiled.
      {"def f():\n  yield\n  return 1\n  await x\n",
       {"InvalidSyntax: `return` with value in async generator @3:3-3:11",
        "InvalidSyntax: `return` with value in async generator @3:3-3:11",
        "InvalidSyntax: 'await' outside async function @4:3-4:10",
        "InvalidSyntax: 'await' outside async function @4:3-4:10"}},
  };
  run(cases, std::size(cases));
}

std::string nested(const std::string& header, int depth, const std::string& inner, int indent = 0) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += std::string(indent + i, ' ') + header + "\n";
  return out + std::string(indent + depth, ' ') + inner + "\n";
}

TEST(SyntaxValidation, StaticallyNestedBlocks) {
  for (PythonVersion target : kAll) {
    EXPECT_EQ(validate(nested("while x:", 21, "pass"), target), "accepted");
    EXPECT_EQ(validate(nested("while x:", 22, "pass"), target),
              "InvalidSyntax: too many statically nested blocks @22:22-23:27");
    // A generator's body runs inside one more block; a `with` takes its item's location.
    EXPECT_EQ(validate("def f():\n yield\n" + nested("with a:", 20, "pass", 1), target), "accepted");
    EXPECT_EQ(validate("def f():\n yield\n" + nested("with a:", 21, "pass", 1), target),
              "InvalidSyntax: too many statically nested blocks @23:27-23:28");
    // A generator expression's handler is no block: each `async for` clause opens one.
    const std::string clauses = "async def f():\n    g = (x";
    std::string async_for;
    for (int i = 0; i < 21; ++i) async_for += " async for x in y";
    EXPECT_EQ(validate(clauses + async_for + ")\n", target), "accepted");
    EXPECT_EQ(validate(clauses + async_for + " async for x in y)\n", target),
              "InvalidSyntax: too many statically nested blocks @2:9-2:386");
    // An inlined comprehension is no block (3.14.8 counts one, 3.14.5 does not).
    EXPECT_EQ(validate(nested("for a in b:", 21, "x = [y for y in z]"), target), "accepted");
  }
}

// `[...[a for a in b]...]`, n deep.
std::string comprehensions(int n, const std::string& element = "a") {
  std::string out;
  for (int i = 0; i < n; ++i) out += "[";
  out += element;
  for (int i = 0; i < n; ++i) out += " for a in b]";
  return out;
}

// Past 22 exception handlers in one unit CPython's flow graph crashes as the unit is assembled
// (comprehension_depth_test.cpp tables the depths): refused as 3.14.8 refuses the first
// comprehension past its limit, unless the unit meets an error before it is assembled.
TEST(SyntaxValidation, ComprehensionsPastTheHandlersAUnitHolds) {
  const std::string genexp = "async def f():\n    g = (";
  const std::pair<std::string, const char*> cases[] = {
      {"x = " + comprehensions(22) + "\n", "accepted"},
      // 3.14.8 refuses at the 22nd level, where the release crashes at the 23rd.
      {"x = " + comprehensions(23) + "\n", "InvalidSyntax: too many statically nested blocks @1:26-1:53"},
      // A later error of the unit comes first; a function crashes as it ends.
      {"x = " + comprehensions(23) + "\nbreak\n", "InvalidSyntax: 'break' outside loop @2:1-2:6"},
      {"def f():\n    x = " + comprehensions(23) + "\nbreak\n",
       "InvalidSyntax: too many statically nested blocks @2:30-2:57"},
      // Where 3.14.8 crashes too (a generator expression's handler is none of its blocks): at the
      // comprehension around the `await` that goes past the limit.
      {genexp + comprehensions(20, "await a") + " for q in r)\n", "accepted"},
      {genexp + comprehensions(21, "await a") + " for q in r)\n",
       "InvalidSyntax: too many statically nested blocks @2:30-2:50"},
  };
  for (const auto& [source, expected] : cases) {
    for (PythonVersion target : kAll) {
      EXPECT_EQ(validate(source, target), expected) << "on " << version_text(target) << ":\n" << source;
    }
  }
}

TEST(SyntaxValidation, FinallyBodiesAreWalkedOncePerDepth) {
  // Each `finally` body is compiled on the normal path, on the exception path and once per
  // `return` leaving it: replayed naively, this nest would take 3^20 walks.
  std::string source = "def f():\n";
  std::string indent = " ";
  for (int i = 0; i < 20; ++i) {
    source += indent + "try:\n" + indent + " return g()\n" + indent + "finally:\n";
    indent += " ";
  }
  source += indent + "x = *a\n";
  for (PythonVersion target : kAll) {
    EXPECT_EQ(validate(source, target), "InvalidSyntax: can't use starred expression here @62:26-62:28");
  }
}

TEST(SyntaxValidation, PatternErrors) {
  static const Case cases[] = {
      {"match x:\n  case y:\n    pass\n  case 1:\n    pass\n",
       ALL4("InvalidPattern: name capture 'y' makes remaining patterns unreachable @2:8-2:9")},
      // The last alternative is allowed only where the or-pattern itself is.
      {"match x:\n  case (1 | y):\n    pass\n  case z:\n    pass\n",
       ALL4("InvalidPattern: name capture 'y' makes remaining patterns unreachable @2:13-2:14")},
      {"match x:\n  case y:\n    pass\n  case _:\n    pass\n",
       ALL4("InvalidPattern: name capture 'y' makes remaining patterns unreachable @2:8-2:9")},
      {"match x:\n  case {1: a, True: b}:\n    pass\n",
       ALL4("InvalidPattern: mapping pattern checks duplicate key `True` @2:8-2:23")},
      {"match x:\n  case {-1j: a, -1j: b}:\n    pass\n",
       ALL4("InvalidPattern: mapping pattern checks duplicate key `(-0-1j)` @2:8-2:24")},
      {"match x:\n  case {0x10: a, 16: b}:\n    pass\n",
       ALL4("InvalidPattern: mapping pattern checks duplicate key `16` @2:8-2:24")},
      {"match x:\n  case {\"é\": a, \"é\": b}:\n    pass\n",
       ALL4("InvalidPattern: mapping pattern checks duplicate key `'é'` @2:8-2:26")},
      {"match x:\n  case C(x=1, y=2, x=3, y=4): pass\n",
       ALL4("InvalidPattern: attribute name `x` repeated in class pattern @2:22-2:23")},
      {"match x:\n  case (a, b) | (a, c):\n    pass\n",
       ALL4("InvalidPattern: alternative patterns bind different names @2:8-2:23")},
  };
  run(cases, std::size(cases));
}

TEST(SyntaxValidation, RepeatedKeywordsInOrder) {
  // The first name (in order) that repeats is refused at its next occurrence, whether the
  // names are few (compared pairwise) or many (past twenty, through a table).
  static const Case cases[] = {
      {"f(a=1, b=2, c=3, b=4, a=5)\n", ALL4("InvalidSyntax: Duplicate keyword argument `a` @1:23-1:26")},
      {"f(k0=0, k1=1, k2=2, k3=3, k4=4, k5=5, k6=6, k7=7, k8=8, k9=9, k10=10, k11=11, k12=12, k13=13, k14=14, k15=15, k16=16, k17=17, k18=18, k19=19, k7=7, k2=2)\n",
       ALL4("InvalidSyntax: Duplicate keyword argument `k2` @1:149-1:153")},
      {"match x:\n    case C(a=_, b=_, b=_, a=_):\n        pass\n",
       ALL4("InvalidPattern: attribute name `a` repeated in class pattern @2:29-2:30")},
      {"match x:\n    case C(k0=_, k1=_, k2=_, k3=_, k4=_, k5=_, k6=_, k7=_, k8=_, k9=_, k10=_, k11=_, k12=_, k13=_, k14=_, k15=_, k16=_, k17=_, k18=_, k19=_, k7=_, k2=_):\n        pass\n",
       ALL4("InvalidPattern: attribute name `k2` repeated in class pattern @2:151-2:152")},
  };
  run(cases, std::size(cases));
}

// What the code generator checks, deep inside the expressions of all kinds of statements:
// keywords, starred expressions, `__debug__`, `yield`, `await`, lambdas and comprehensions.
TEST(SyntaxValidation, ErrorsDeepInsideExpressions) {
  static const Case cases[] = {
      {"x = [1, (2, f(a=1, a=2))]\n", ALL4("InvalidSyntax: Duplicate keyword argument `a` @1:20-1:23")},
      {"x = (1, g(*a), h(b, **c), k(*d, e=1, e=2))\n", ALL4("InvalidSyntax: Duplicate keyword argument `e` @1:38-1:41")},
      {"y = 1\nx = {'k': [f(g(__debug__=1))]}\n", ALL4("InvalidSyntax: cannot assign to `__debug__` @2:16-2:27")},
      {"a, (b, c.d.__debug__) = 1, (2, 3)\n", ALL4("InvalidSyntax: cannot assign to `__debug__` @1:8-1:21")},
      {"x = f(g(h((yield))))\n", ALL4("InvalidSyntax: 'yield' outside function @1:12-1:17")},
      {"assert f(g(await x))\n", ALL4("InvalidSyntax: 'await' outside function @1:12-1:19")},
      {"x = [f(lambda __debug__: 1)]\n", ALL4("InvalidSyntax: cannot assign to `__debug__` @1:15-1:24")},
      {"x = [f([y async for y in z])]\n",
       ALL4("InvalidSyntax: asynchronous comprehension outside of an asynchronous function @1:8-1:28")},
      {"if f(a=1, a=2):\n    pass\n", ALL4("InvalidSyntax: Duplicate keyword argument `a` @1:11-1:14")},
      {"raise E(a=1, a=2)\n", ALL4("InvalidSyntax: Duplicate keyword argument `a` @1:14-1:17")},
      {"for x.__debug__ in y:\n    pass\n", ALL4("InvalidSyntax: cannot assign to `__debug__` @1:5-1:16")},
      {"x = f(a)[g(*b)]\ny = h(*c)[1]\nz = (a, b)[c](*d, *e)(**f)\ndel g[h(i=1, i=2)]\n",
       ALL4("InvalidSyntax: Duplicate keyword argument `i` @4:14-4:17")},
      // A `finally` body replayed by a `return`.
      {"def f():\n    try:\n        return 1\n    finally:\n        x = g(a=1, a=2)\n",
       ALL4("InvalidSyntax: Duplicate keyword argument `a` @5:20-5:23")},
      // From 3.14 on, the annotations of a class or module body are compiled after the body.
      {"class C:\n    x: f(a=1, a=2)\n    y = g(b=1, b=2)\n",
       {"InvalidSyntax: Duplicate keyword argument `a` @2:15-2:18",
        "InvalidSyntax: Duplicate keyword argument `a` @2:15-2:18",
        "InvalidSyntax: Duplicate keyword argument `b` @3:16-3:19",
        "InvalidSyntax: Duplicate keyword argument `b` @3:16-3:19"}},
      {"x: f(a=1, a=2)\ny = g(b=1, b=2)\n",
       {"InvalidSyntax: Duplicate keyword argument `a` @1:11-1:14",
        "InvalidSyntax: Duplicate keyword argument `a` @1:11-1:14",
        "InvalidSyntax: Duplicate keyword argument `b` @2:12-2:15",
        "InvalidSyntax: Duplicate keyword argument `b` @2:12-2:15"}},
  };
  run(cases, std::size(cases));
}

TEST(SyntaxValidation, DocstringsThatCannotBeEncoded) {
  static const Case cases[] = {
      {"'ab\\t\\udc80'\n",
       {"accepted", "InvalidDocstring: 'utf-8' codec can't encode character '\\udc80' in position 8: "
                    "surrogates not allowed @1:1-1:13",
        "InvalidDocstring: 'utf-8' codec can't encode character '\\udc80' in position 8: surrogates not allowed "
        "@1:1-1:13",
        "InvalidDocstring: 'utf-8' codec can't encode character '\\udc80' in position 8: surrogates not allowed "
        "@1:1-1:13"}},
      {"'a\\udc80' '\\udc81'\n",
       {"accepted",
        "InvalidDocstring: 'utf-8' codec can't encode characters in position 1-2: surrogates not allowed @1:1-1:19",
        "InvalidDocstring: 'utf-8' codec can't encode characters in position 1-2: surrogates not allowed @1:1-1:19",
        "InvalidDocstring: 'utf-8' codec can't encode characters in position 1-2: surrogates not allowed "
        "@1:1-1:19"}},
      // The docstring is checked as its body starts: after the symbol table, before the body.
      {"'\\udc80'\ndef f(a):\n  global a\n", ALL4("InvalidSyntax: name 'a' is parameter and global @3:3-3:11")},
      {"def f():\n  break\ndef g():\n  '\\udc80'\n", ALL4("InvalidSyntax: 'break' outside loop @2:3-2:8")},
      {"r'\\udc80'\nx = '\\udc80'\n", ALL4("accepted")},
  };
  run(cases, std::size(cases));
}

// The code generator's checks run only for a module whose symbol table met something they
// could refuse; a module without one passes them on every target.
TEST(SyntaxValidation, CodeChecksRunWhereTheyCanFail) {
  struct Row {
    std::string source;
    bool can_fail;
    PythonVersion from = PythonVersion::Py312;  // the first target it can fail on
  };
  auto chain = [](int terms) {
    std::string out = "x = 1";
    for (int i = 1; i < terms; ++i) out += "+1";
    return out + "\n";
  };
  const Row rows[] = {
      {"def f(a, *b, **c):\n  for x in y:\n    if x: break\n    continue\n  while a:\n    try:\n      return\n"
       "    finally:\n      pass\n  else:\n    pass\n  return f(*b, k=1, **c), [*a], {*b}, (*c,)\n"
       "class C(*B, m=M):\n  'doc'\n  x, *y = z\n  [p, *q] = r\n  s.t = 1\nasync def g():\n  await h()\n"
       "  async for i in j: pass\n  async with k: return 1\n  return [x async for x in y]\n",
       true},  // the async comprehension
      {"def f(a, *b, **c):\n  for x in y:\n    if x: break\n    continue\n  while a:\n    try:\n      return\n"
       "    finally:\n      pass\n  else:\n    pass\n  return f(*b, k=1, **c), [*a], {*b}, (*c,)\n"
       "class C(*B, m=M):\n  'doc'\n  x, *y = z\n  [p, *q] = r\n  s.t = 1\nasync def g():\n  await h()\n"
       "  async for i in j: pass\n  async with k: return 1\ndef h():\n  yield\n  lambda: (yield)\n",
       false},
      {"return\n", true},
      {"class C:\n  return 1\n", true},
      {"async def f():\n  yield\n  return 1\n", true},
      {"def f():\n  yield\n  return 1\n", false},
      {"yield\n", true},
      {"async def f():\n  yield from x\n", true},
      {"def f():\n  await x\n", true},
      {"async def f():\n  def g(a=await x): pass\n", false},
      {"async def f():\n  [await x for x in y]\n", true},
      {"def f():\n  async for x in y: pass\n", true},
      {"def f():\n  async with x: pass\n", true},
      {"break\n", true},
      {"for x in y:\n  pass\nelse:\n  continue\n", true},
      {"while x:\n  def f():\n    break\n", true},
      {"while x:\n  class C:\n    continue\n", true},
      {"for x in y:\n  with a, b:\n    try: pass\n    except E: break\n    finally: continue\n", false},
      {"try: pass\nexcept* E: pass\n", true},
      {"try: pass\nexcept: pass\nexcept E: pass\n", true},
      {"try: pass\nexcept E: pass\nexcept: pass\n", false},
      {"f(a=1, b=2, a=3)\n", true},
      {"class C(a=1, a=2): pass\n", true},
      {"f(a=1, b=2, **c, **d)\n", false},
      {"f(__debug__=1)\n", true},
      {"x.__debug__ = 1\n", true},
      {"x = __debug__\n", false},
      {"__debug__ = 1\n", true},
      {"def f(__debug__): pass\n", true},
      {"import __debug__.x\n", true},
      {"from x import y as __debug__\n", true},
      {"try: pass\nexcept E as __debug__: pass\n", true},
      {"*a = b\n", true},
      {"a = *b\n", true},
      {"*a, *b = c\n", true},
      {"print(*a, *b)\nx = *a, *b\n", false},
      {"x[*a]\nx[*a] = 1\n", false},
      {"x[*a]: int\n", true},
      {"x[a]: int = 1\nx.y: int\n", false},
      {"def f(*args: *Ts): pass\n", true},
      {"match x:\n  case 1: pass\n", true},
      {"from __future__ import annotations\nx: int\n", true},
      {"x = 1\nfrom __future__ import annotations\n", true},
      {"def f[T = int](): pass\n", true},
      {"def f[T](): pass\n", false},
      {"'\\udc80'\n", true, PythonVersion::Py313},
      {"def f():\n  '\\udc80'\n", true, PythonVersion::Py313},
      {"x = '\\udc80'\n", false},
      // Deep enough for a unit to come near the code generator's limit of nested blocks.
      {"for a in b:\n for c in d:\n  for e in f:\n   for g in h:\n    for i in j:\n     for k in l:\n"
       "      for m in n:\n       for o in p:\n        for q in r:\n         for s in t:\n"
       "          for u in v:\n           for w in x:\n            y = 1\n",
       true},
      {"for a in b:\n for c in d:\n  for e in f:\n   for g in h:\n    for i in j:\n     for k in l:\n"
       "      for m in n:\n       for o in p:\n        def f():\n         for q in r:\n"
       "          for s in t:\n           x = 1\n",
       false},
      {"try:\n try:\n  try:\n   try:\n    x = 1\n   finally: pass\n  finally: pass\n finally: pass\nfinally: pass\n",
       true},
  };
  for (const Row& row : rows) {
    for (PythonVersion target : kAll) {
      const std::string& source = row.source;
      python::ParseResult parsed = python::parse_module(source, target);
      ASSERT_TRUE(parsed.errors.empty()) << source;
      CompileResult<FutureImports> futures = read_future_imports(*parsed.module, target);
      ASSERT_TRUE(futures) << source;
      const scope::SyntaxChecks checks{.source = source,
                                       .future_annotations = futures.value().annotations,
                                       .last_future_import = futures.value().last};
      auto analysis = scope::analyze_module(*parsed.module, target, scope::AnalysisOptions{}, &checks);
      if (!analysis) continue;  // the table refuses it itself (from 3.14 on, `await` outside `async def`, ...)
      const scope::SymbolTable& table = analysis.value().symbols;
      EXPECT_EQ(table.code_checks_can_fail(), row.can_fail && at_least(target, row.from)) << "on " << version_text(target) << ":\n" << source;
      if (!table.code_checks_can_fail()) {
        EXPECT_FALSE(check_code(*parsed.module, target, futures.value(), table, source).has_value()) << source;
      }
    }
  }
  // Trees deep enough to near the nesting limit (past an eighth of it: 1,249 levels on 3.12;
  // from 3.14 the limit bounds the stack model's verdict, compile_stack.h, and lies far deeper).
  for (PythonVersion target : kAll) {
    for (auto [terms, can_fail] : {std::pair{target::max_nesting_depth(target) / 8 + 50, true}, std::pair{1000u, false}}) {
      const std::string source = chain(static_cast<int>(terms));
      python::ParseResult parsed = python::parse_module(source, target);
      ASSERT_TRUE(parsed.errors.empty());
      auto analysis = scope::analyze_module(*parsed.module, target, scope::AnalysisOptions{});
      ASSERT_TRUE(analysis) << version_text(target) << " " << terms;
      EXPECT_EQ(analysis.value().symbols.code_checks_can_fail(), can_fail) << version_text(target) << " " << terms;
    }
  }
}

}  // namespace
}  // namespace tulo::compiler::syntax
