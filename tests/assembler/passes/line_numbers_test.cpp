// A line-number run is skipped when the run before it left every instruction with a line and
// nothing since added one without, and the second run walks inside only the blocks marked as
// possibly holding one. These tests hold the passes between the runs to saying so: on the
// units CPython's code generator made for the fixtures, a skipped or narrowed run leaves the
// graph as a full run would, and the final instructions agree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assembler/flowgraph.h"
#include "assembler/passes/cfg_passes.h"
#include "assembler/passes/final_text_of.h"
#include "assembler/passes/twin_units.h"
#include "common/python_version.h"

namespace tulo::assembler::passes {
namespace {

std::string graph_locations(const CodeUnit& unit) {
  std::string out;
  for (const cfg::TextInstruction& instr : graph_text(unit)) {
    out += cfg::format_text_instruction(instr);
    out += '\n';
  }
  return out;
}

// Runs the target's steps on each unit of a dump twice, skipping or narrowing the line-number
// runs where they may and running them in full (every block marked), and compares the two after each run; counts the later
// runs skipped and walked.
void compare_with_full_runs(const std::string& text, const std::string& name, PythonVersion target, int& skipped,
                            int& walked) {
  for_each_unit_twice(text, name, target, [&](CodeUnit& skipping, CodeUnit& full, const std::string& where) {
    int runs = 0;
    for (const Step& step : pipeline_steps(target)) {
      const bool lines = step.run == resolve_line_numbers;
      if (lines && runs++ > 0) ++(lines_still_complete(skipping) ? skipped : walked);
      if (!step.run(skipping)) return;
      if (lines) {
        full.facts.lines_complete = false;
        for (cfg::BlockId b = full.graph.entry; b != cfg::kNoBlock; b = full.graph[b].next) {
          full.graph[b].facts.lines_missing = true;
        }
      }
      ASSERT_TRUE(step.run(full)) << where << " " << step.name;
      if (lines) {
        ASSERT_EQ(graph_locations(skipping), graph_locations(full)) << where << " run " << runs;
      }
    }
    EXPECT_EQ(final_text_of(skipping), final_text_of(full)) << where;
  });
}

TEST(LineNumbersAgain, SkippedRunLeavesWhatAFullRunLeaves) {
  for_each_flowgraph_fixture(PythonVersion::Py312, [](PythonVersion target, const std::string& fixture,
                                                      const std::string& text) {
    int skipped = 0;
    int walked = 0;
    compare_with_full_runs(text, fixture, target, skipped, walked);
    if (target == PythonVersion::Py312) return;  // one run only
    // Both ways are taken.
    EXPECT_GT(skipped, 20) << fixture;
    EXPECT_GT(walked, 0) << fixture;
  });
}

TEST(LineNumbersAgain, FoldedListLoadTakesItsLineFromTheSecondRun) {
  // `def f(): return [1, 2, 3]`: the folded list loads its constants from a slot a folded load
  // left without a line, which only the second run fills in.
  const std::string text =
      "unit 74 66\n"
      "meta 3 0 0 0 1\n"
      "const i1\n"
      "const i2\n"
      "const i3\n"
      "const N\n"
      "I RESUME 0 1 1 0 0\n"
      "I LOAD_CONST 0 2 2 12 13\n"
      "I LOAD_CONST 1 2 2 15 16\n"
      "I LOAD_CONST 2 2 2 18 19\n"
      "I BUILD_LIST 3 2 2 11 20\n"
      "I RETURN_VALUE - 2 2 4 20\n"
      "I LOAD_CONST 3 -1 -1 -1 -1\n"
      "I RETURN_VALUE - -1 -1 -1 -1\n"
      "end\n";
  for (PythonVersion target : {PythonVersion::Py314, PythonVersion::Py315}) {
    int skipped = 0;
    int walked = 0;
    compare_with_full_runs(text, "folded list", target, skipped, walked);
    EXPECT_EQ(walked, 1) << static_cast<int>(target);
  }
}

}  // namespace
}  // namespace tulo::assembler::passes
