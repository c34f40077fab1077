/*
 * Replays a table of constant operations and compares the folded result with CPython's, as text.
 * Each row gives the targets, the operator, two operands and the expected description. The
 * operands are parsed once and folded anew for each listed target.
 */
#include "constant/arithmetic.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fixture_support.h"
#include "support/fixture_file.h"

namespace tulo::constant {
namespace {

using testing::parse_description;
using testing::parse_versions;

// The index in `kNames` is cast to `Operator`, so the names must keep the enumerators' order. An
// unknown name records a failure and yields `Add` so that the run can go on.
Operator operator_named(const std::string& name) {
  static const char* const kNames[] = {"Add", "Sub", "Mult", "MatMult", "Div", "FloorDiv", "Mod",
                                       "Pow", "LShift", "RShift", "BitOr", "BitXor", "BitAnd"};
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (name == kNames[i]) return static_cast<Operator>(i);
  }
  ADD_FAILURE() << "unknown operator " << name;
  return Operator::Add;
}

// Every row: CPython's compiler folded L OP R to RESULT (or left it unfolded, "-") on the listed
// targets.
TEST(Arithmetic, MatchesCPythonFolding) {
  const auto rows = tulo::testing::read_rows("constant/arithmetic.txt", {.split = tulo::testing::RowFormat::Split::Tabs, .fields = 5});
  ASSERT_GT(rows.size(), 1000u);
  int failures = 0;
  for (const auto& row : rows) {
    const auto& f = row.fields;
    ConstantValue left = parse_description(f[2]);
    ConstantValue right = parse_description(f[3]);
    Operator op = operator_named(f[1]);
    for (PythonVersion version : parse_versions(f[0])) {
      auto result = fold_numeric_binary(left, op, right, version);
      std::string got = result ? describe_constant(*result) : "-";
      // Each mismatch is counted but only the first 40 are printed; the final check on the count
      // catches the rest.
      if (got != f[4] && ++failures <= 40) {
        ADD_FAILURE() << "3." << minor_of(version) << " " << f[1] << " (" << f[2] << ") (" << f[3]
                      << "): CPython " << f[4] << ", we " << got;
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tulo::constant
