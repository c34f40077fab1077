// How deep a module may nest before the compiler refuses it, per target: CPython's own verdicts
// on long left-nested chains (`x = a + a + ... + a`, `x = f()()...()`), which the parser reads
// without recursion and the later stages walk one level per operator.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "cli/thread_pool.h"
#include "pipeline/pipeline.h"
#include "target/mod.h"

namespace tulo::compiler {
namespace {

std::string sum_of(uint32_t terms) {
  std::string s = "x = a";
  for (uint32_t i = 1; i < terms; ++i) s += " + a";
  return s + "\n";
}

std::string calls_of(uint32_t calls) {
  std::string s = "x = f";
  for (uint32_t i = 0; i < calls; ++i) s += "()";
  return s + "\n";
}

// The module's error, or nothing when it compiles; run on a stack as large as a worker's.
std::optional<CompileError> outcome(const std::string& text, PythonVersion target) {
  std::optional<CompileError> error;
  auto ran = cli::run_on_stack(cli::kWorkerStackSize, [&] {
    pipeline::CompileOptions options;
    options.python_version = target;
    auto result = pipeline::compile_module(text, pipeline::SourceFileName::from_path("m.py").value(), options);
    if (!result.ok()) error = result.error();
  });
  EXPECT_TRUE(ran.ok());
  return error;
}

struct Case {
  PythonVersion target;
  bool calls;
  uint32_t compiles;  // CPython compiles this length
  uint32_t refused;   // and refuses this one
};

// 3.12 and 3.13 count against a fixed limit: the exact lengths are 3.13.15's. From 3.14 the
// limit is the C stack, whose verdict moves by some 20 levels between runs: the lengths are
// well inside and well past what Debian's 3.14.8 and 3.15.0 reach with the default 8 MiB stack
// (about 37,250 and 28,980 terms), and the refusal is CPython's "Stack overflow" RecursionError
// (compiler/syntax/compile_stack_test.cpp tables the limits shape by shape).
constexpr Case kCases[] = {
    {PythonVersion::Py313, false, 9996, 9997},   {PythonVersion::Py313, true, 9995, 9996},
    {PythonVersion::Py312, false, 9996, 9997},   {PythonVersion::Py314, false, 30000, 40000},
    {PythonVersion::Py314, true, 30000, 40000},  {PythonVersion::Py315, false, 25000, 32000},
};

TEST(NestingLimit, ChainsCompileUpToTheTargetsLimitAndAreRefusedPastIt) {
  for (const Case& c : kCases) {
    auto text = [&](uint32_t n) { return c.calls ? calls_of(n) : sum_of(n); };
    SCOPED_TRACE(std::string(version_text(c.target)) + (c.calls ? " calls " : " terms ") +
                 std::to_string(c.compiles));
    std::optional<CompileError> accepted = outcome(text(c.compiles), c.target);
    EXPECT_FALSE(accepted.has_value()) << accepted->debug_string();
    std::optional<CompileError> refused = outcome(text(c.refused), c.target);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->kind(), CompileError::Kind::InvalidSyntax);
    EXPECT_EQ(refused->text(), target::nesting_refusal(c.target));
  }
}

// An attribute chain on a name and on a string literal: the walks take names and literals by a
// shorter path, which must count their depth all the same (3.13.0's verdicts: 9,995 attributes
// compile, 9,996 are refused, whichever the leaf).
TEST(NestingLimit, ChainsEndingInANameOrALiteralCountTheirLeaf) {
  for (const char* leaf : {"s", "\"s\""}) {
    auto chain = [&](uint32_t attributes) {
      std::string s = std::string("x = ") + leaf;
      for (uint32_t i = 0; i < attributes; ++i) s += ".a";
      return s + "\n";
    };
    SCOPED_TRACE(leaf);
    std::optional<CompileError> accepted = outcome(chain(9995), PythonVersion::Py313);
    EXPECT_FALSE(accepted.has_value()) << accepted->debug_string();
    std::optional<CompileError> refused = outcome(chain(9996), PythonVersion::Py313);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->text(), "maximum recursion depth exceeded during compilation");
  }
}

// A module shape with `@` standing for an attribute chain `s.a.a...a` of some length.
std::string with_chain(std::string_view shape, uint32_t attributes) {
  std::string chain = "s";
  for (uint32_t i = 0; i < attributes; ++i) chain += ".a";
  std::string s(shape);
  s.replace(s.find('@'), 1, chain);
  return s;
}

struct ReplayCase {
  const char* shape;
  uint32_t compiles;  // the longest chain 3.13 compiles
};

// A `finally` body is compiled again for each return, break or continue that leaves its `try`.
// Up to 3.13 CPython counts the body as deep as it is written wherever the jump stands (3.13.0
// and 3.13.15 agree on these lengths; 3.12.1, whose fixed limit is lower, is 7,001 shorter on
// every shape).
constexpr ReplayCase kReplays[] = {
    {"def f():\n try:\n  pass\n finally:\n  x = @\n", 9993},
    {"def f():\n try:\n  return 1\n finally:\n  x = @\n", 9993},
    {"def f():\n try:\n  return g\n finally:\n  x = @\n", 9993},
    {"def f():\n try:\n  if c:\n   if c:\n    if c:\n     return 1\n finally:\n  x = @\n", 9993},
    {"def f():\n try:\n  return 1\n finally:\n  if c:\n   x = @\n", 9992},
    {"def f():\n while y:\n  try:\n   break\n  finally:\n   x = @\n", 9992},
    {"def f():\n for i in y:\n  try:\n   continue\n  finally:\n   x = @\n", 9992},
    {"def f():\n try:\n  try:\n   return g\n  finally:\n   pass\n finally:\n  x = @\n", 9993},
    {"def f():\n with a:\n  try:\n   return 1\n  finally:\n   x = @\n", 9992},
    {"async def f():\n try:\n  async with a:\n   return g\n finally:\n  x = @\n", 9993},
    {"def f():\n yield\n try:\n  return 1\n finally:\n  x = @\n", 9993},
    {"def f():\n for i in y:\n  try:\n   for j in y:\n    try:\n     break\n    finally:\n     return 1\n"
     "  finally:\n   x = @\n",
     9992},
};

TEST(NestingLimit, ReplayedFinallyBodiesCountAsDeepAsWrittenUpTo313) {
  for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py313}) {
    for (const ReplayCase& c : kReplays) {
      SCOPED_TRACE(std::string(version_text(target)) + "\n" + c.shape);
      std::optional<CompileError> accepted = outcome(with_chain(c.shape, c.compiles), target);
      EXPECT_FALSE(accepted.has_value()) << accepted->debug_string();
      std::optional<CompileError> refused = outcome(with_chain(c.shape, c.compiles + 1), target);
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->text(), "maximum recursion depth exceeded during compilation");
    }
  }
}

// An `elif` is an `if` statement in the `else` branch of the one before it: its condition, its
// body and the body of a final `else` sit one level deeper for each `elif` (3.13.15's lengths).
constexpr ReplayCase kElifs[] = {
    {"if @:\n pass\n", 9995},
    {"if c:\n pass\nelif @:\n pass\n", 9994},
    {"if c:\n pass\nelif c:\n pass\nelif @:\n pass\n", 9993},
    {"if c:\n pass\nelif c:\n x = @\n", 9993},
    {"if c:\n pass\nelif c:\n pass\nelse:\n x = @\n", 9993},
};

TEST(NestingLimit, EachElifSitsOneLevelDeeper) {
  for (const ReplayCase& c : kElifs) {
    SCOPED_TRACE(c.shape);
    std::optional<CompileError> accepted = outcome(with_chain(c.shape, c.compiles), PythonVersion::Py313);
    EXPECT_FALSE(accepted.has_value()) << accepted->debug_string();
    std::optional<CompileError> refused = outcome(with_chain(c.shape, c.compiles + 1), PythonVersion::Py313);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->text(), "maximum recursion depth exceeded during compilation");
  }
}

// The longest chain the shape compiles with, between `low` (compiles) and `high` (refused).
uint32_t longest_chain(std::string_view shape, PythonVersion target, uint32_t low, uint32_t high) {
  while (high - low > 1) {
    uint32_t mid = low + (high - low) / 2;
    (outcome(with_chain(shape, mid), target).has_value() ? high : low) = mid;
  }
  return low;
}

// From 3.14 the replay is as deep as the jump that makes it: a return three statements deeper
// leaves a shorter chain, and it does so after a shallower return replayed the same body
// (Debian's 3.14.8 and 3.15.0 in one run: the two shapes' lengths are equal, three or four
// below a lone shallow return's).
TEST(NestingLimit, ReplayedFinallyBodiesFrom314AreAsDeepAsTheirDeepestJump) {
  const char* shallow = "def f():\n try:\n  return 1\n finally:\n  x = @\n";
  const char* deep = "def f():\n try:\n  if c:\n   if c:\n    if c:\n     return 1\n finally:\n  x = @\n";
  const char* both = "def f():\n try:\n  return 1\n  if c:\n   if c:\n    if c:\n     return 1\n finally:\n  x = @\n";
  for (PythonVersion target : {PythonVersion::Py314, PythonVersion::Py315}) {
    SCOPED_TRACE(std::string(version_text(target)));
    uint32_t length = longest_chain(deep, target, 20000, 40000);
    EXPECT_FALSE(outcome(with_chain(both, length), target).has_value());
    EXPECT_TRUE(outcome(with_chain(both, length + 1), target).has_value());
    EXPECT_FALSE(outcome(with_chain(shallow, length + 1), target).has_value());
  }
}

// for ... in x: nested `loops` deep.
std::string loops_of(uint32_t loops) {
  std::string s;
  for (uint32_t i = 0; i < loops; ++i) s += std::string(4 * i, ' ') + "for i in x:\n";
  return s + std::string(4 * loops, ' ') + "pass\n";
}

// Twenty-one loops nest on every target (3.12.1 stopped at twenty; 3.12.7 and later do not);
// the twenty-second is refused as a syntax error, never as an internal one.
TEST(NestingLimit, TwentyOneStaticBlocksOnEveryTarget) {
  for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
    SCOPED_TRACE(std::string(version_text(target)));
    std::optional<CompileError> accepted = outcome(loops_of(21), target);
    EXPECT_FALSE(accepted.has_value()) << accepted->debug_string();
    std::optional<CompileError> refused = outcome(loops_of(22), target);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->kind(), CompileError::Kind::InvalidSyntax);
    EXPECT_EQ(refused->text(), "too many statically nested blocks");
  }
}

}  // namespace
}  // namespace tulo::compiler
