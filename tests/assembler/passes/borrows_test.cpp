// Borrowed loads of locals (3.14+) against CPython's own flow-graph optimiser, on functions
// dumped by tools/flowgraph/gen_borrow_fixtures.py: our passes replay CPython's code generator
// output and must give optimize_cfg's output (where the borrows are decided) and the compiled
// code object.
#include "assembler/flowgraph.h"
#include "assembler/passes/cfg_passes.h"
#include "common/python_version.h"
#include "support/fixture_file.h"

namespace tulo::assembler::passes {
namespace {

// Both targets hold the same functions; they differ where 3.15 stopped blaming a block's
// first instructions for the values that GET_LEN, MATCH_*, IMPORT_FROM and the like push
// (3.14 numbers those by a loop counter), and where GET_ITER leaves its iterable in place.
TEST(Borrows, ReplaysCPythonOptimizeCfg) {
  const struct {
    PythonVersion target;
    const char* fixture;
  } cases[] = {{PythonVersion::Py314, "borrows-314.txt"}, {PythonVersion::Py315, "borrows-315.txt"}};
  for (const auto& c : cases) {
    std::string text = tulo::testing::read_data_file(std::string("flowgraph/") + c.fixture);
    ASSERT_FALSE(text.empty()) << c.fixture;
    auto dump = cfg::parse_unit_dump(text);
    ASSERT_TRUE(dump) << c.fixture << ": " << dump.error().message();
    EXPECT_TRUE(dump.value().errors.empty()) << c.fixture;
    int functions = 0;
    for (const cfg::UnitDump& unit : dump.value().units) {
      const std::string where = std::string(c.fixture) + " " + unit.file + " " + unit.name;
      ReplayReport report = replay_unit(unit, c.target);
      ASSERT_EQ(report.error, "") << where;
      ASSERT_TRUE(report.has_optimized) << where;
      EXPECT_EQ(report.optimized, "") << where;
      if (unit.kind.empty()) continue;
      ++functions;
      EXPECT_EQ(report.assembled, "") << where;
      if (report.final_exact) {
        EXPECT_EQ(report.final, "") << where;
      }
    }
    EXPECT_GE(functions, 13) << c.fixture;
  }
}

}  // namespace
}  // namespace tulo::assembler::passes
