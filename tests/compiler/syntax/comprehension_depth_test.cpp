// Nested inlined comprehensions against CPython (tests/data/syntax/comprehension_depth.txt, from
// tools/comprehension_depth/): each inlined comprehension that saves names runs inside an
// exception handler, and every release's flow graph crashes past 22 handlers in one unit. tulo
// compiles each nest as deep as the exact release compiles it, in every context that opens
// handlers (try bodies and handlers, `with`, generators, `await`, `async for` clauses) or
// does not (loops, lambdas, targets that bind no name), and refuses the first depth that
// crashes the release as 3.14.8 refuses it, at its position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/thread_pool.h"
#include "common/str_cat.h"
#include "pipeline/pipeline.h"
#include "python/line_index.h"
#include "support/fixture_file.h"
#include "target/mod.h"

namespace tulo::compiler::syntax {
namespace {

constexpr PythonVersion kTargets[] = {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314,
                                      PythonVersion::Py315};

// "compiles", or "refused LINE COLUMN END_LINE END_COLUMN MESSAGE" as the fixture writes it
// (CPython's positions: 1-based, byte columns); `placed` false leaves out the position.
std::string verdict(const std::string& source, PythonVersion target, bool placed) {
  pipeline::CompileOptions options;
  options.python_version = target;
  auto result = pipeline::compile_module(source, pipeline::SourceFileName::from_path("m.py").value(), options);
  if (result.ok()) return "compiles";
  const CompileError& error = result.error();
  if (!placed) return str_cat("refused - - - - ", error.text());
  auto index = python::LineIndex::build(source);
  auto at = [&](uint32_t offset) {
    const uint32_t line = index->line_of(offset);
    return str_cat(line + 1, " ", offset - index->line_start(line) + 1);
  };
  return str_cat("refused ", at(error.range().start), " ", at(error.range().end), " ", error.text());
}

TEST(ComprehensionDepth, CompilesWhatTheReleaseCompilesAndRefusesWhereItCrashes) {
  const std::vector<testing::FixtureRecord> records =
      testing::read_records("syntax/comprehension_depth.txt", {.record = "case", .texts = {"source"}});
  ASSERT_GT(records.size(), 200u);
  ASSERT_TRUE(cli::run_on_stack(cli::kWorkerStackSize, [&] {
    for (const testing::FixtureRecord& r : records) {
      const std::string& source = r.text_of("source");
      for (PythonVersion target : kTargets) {
        const std::vector<std::string> rows = r.values(std::string(version_text(target)));
        ASSERT_EQ(rows.size(), 1u) << r.where() << ": no row for " << version_text(target);
        // Where no release refuses the source (3.14.8 crashes on it too), the position is the
        // walk's own, which syntax_test.cpp checks.
        const bool placed = !rows[0].starts_with("refused - ");
        EXPECT_EQ(verdict(source, target, placed), rows[0]) << r.where() << " " << r.name << " on "
                                                            << version_text(target);
      }
    }
  }).ok());
}

}  // namespace
}  // namespace tulo::compiler::syntax
