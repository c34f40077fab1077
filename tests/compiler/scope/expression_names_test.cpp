// Names of single expressions: reads, targets, and what nested scopes take from outside.
#include <gtest/gtest.h>

#include <algorithm>

#include "compiler/scope/expression_names.h"
#include "scope_test_support.h"

namespace tulo::compiler::scope {
namespace {

using namespace python;
using Texts = std::vector<std::string>;

// Expressions are picked by statement position: line(n) is the n-th top-level statement of
// names.py, so line(1) reads body[0]. This equals the source line only while each statement takes
// exactly one line, and inserting one in the middle shifts every number used in the tests below. n
// starts at 1, and the statement must be an expression statement.
struct NameCases {
  testing::ParsedModule tree = testing::parse_file(testing::shapes_path("names.py"));
  const Expr& line(uint32_t n) const { return *tree.module->body[n - 1]->as<ExprStmt>().value; }
};

// The function-local static parses the file on the first call and keeps the tree until the program
// ends, so the tests can hold references into it.
const NameCases& cases() {
  static const NameCases c;
  return c;
}

// Keeps the set's own iteration order, so comparisons through this helper check that order as well
// as the names.
Texts texts(const NameTextSet& set) { return Texts(set.begin(), set.end()); }

// For results whose order should not matter. Building each element as a std::string also lets sets
// of string views compare with Texts.
template <typename Set>
Texts sorted(const Set& set) {
  Texts out;
  for (const auto& s : set) out.emplace_back(s);
  std::sort(out.begin(), out.end());
  return out;
}

constexpr PythonVersion kV = PythonVersion::Py313;

TEST(ExpressionNames, NestedScopesTakeFromOutside) {
  EXPECT_EQ(texts(run_nested_collector(cases().line(1), kV)), (Texts{"a", "b"}));
  EXPECT_EQ(texts(run_nested_collector(cases().line(2), kV)), (Texts{"x"}));
  EXPECT_EQ(texts(run_nested_collector(cases().line(3), kV)), Texts{});
}

TEST(ExpressionNames, ReferencedAndCapturedNames) {
  struct Row {
    uint32_t line;
    Texts referenced;
    Texts captured;
  };
  const Row rows[] = {
      {3, {"x"}, {}},
      {4, {"b"}, {"b"}},
      {5, {"__class__", "super"}, {}},
      {29, {"a", "v", "w"}, {"w"}},
  };
  for (const Row& row : rows) {
    const Expr& e = cases().line(row.line);
    EXPECT_EQ(texts(collect_referenced_names(e, kV)), row.referenced) << row.line;
    EXPECT_EQ(texts(collect_captured_names(e, kV)), row.captured) << row.line;
  }
}

TEST(ExpressionNames, GeneratorAndLambdaFreeNames) {
  struct Row {
    uint32_t line;
    Texts free;
  };
  const Row generators[] = {{6, {}},           {7, {"w", "z"}},       {8, {}},    {9, {"b", "x"}},
                            {10, {"__class__", "super"}}, {11, {"y"}}, {12, {"q"}}, {13, {}},
                            {14, {"b", "z"}}};
  for (const Row& row : generators) {
    EXPECT_EQ(texts(generator_free_names(cases().line(row.line).as<GeneratorExp>(), kV)), row.free) << row.line;
  }
  const Row lambdas[] = {{15, {"x"}}, {16, {}}, {17, {"z"}}, {18, {"a", "x"}}, {19, {"a"}},
                         {20, {"__class__", "super"}}};
  for (const Row& row : lambdas) {
    EXPECT_EQ(texts(lambda_free_names(cases().line(row.line).as<Lambda>(), kV)), row.free) << row.line;
  }
}

TEST(ExpressionNames, LoadedNamesAbortOnBranches) {
  EXPECT_EQ(sorted(*loaded_names_if_branch_free(cases().line(21))), (Texts{"a", "b", "c"}));
  EXPECT_EQ(sorted(*loaded_names_if_branch_free(cases().line(22))), (Texts{"__class__", "super", "x"}));
  for (uint32_t line : {23u, 15u, 2u}) EXPECT_FALSE(loaded_names_if_branch_free(cases().line(line)).has_value()) << line;
  EXPECT_TRUE(loaded_names_if_branch_free(cases().line(24)).has_value());
  EXPECT_EQ(sorted(*loaded_names_if_branch_free(cases().line(25))), (Texts{"x"}));
}

TEST(ExpressionNames, TargetsAndWalrusTargets) {
  std::vector<std::string> reads;
  collect_comprehension_target_reads(reads, cases().line(26));
  EXPECT_EQ(reads, (Texts{"x"}));
  for (uint32_t line : {27u, 28u}) {
    // A fresh vector for each line, so names from one cannot show up in the next.
    std::vector<std::string> none;
    collect_comprehension_target_reads(none, cases().line(line));
    EXPECT_TRUE(none.empty()) << line;
  }
  EXPECT_EQ(sorted(collect_walrus_targets(cases().line(30))), (Texts{"z"}));
  std::vector<std::string_view> targets;
  collect_inlined_comprehension_targets(cases().line(28), targets);
  // Compared unsorted: x must be collected before y.
  EXPECT_EQ(targets, (std::vector<std::string_view>{"x", "y"}));
  UsedNameCollector first_only{{}, true, true};
  collect_used_names(first_only, cases().line(27));
  EXPECT_EQ(sorted(first_only.used), (Texts{"range"}));
}

}  // namespace
}  // namespace tulo::compiler::scope
