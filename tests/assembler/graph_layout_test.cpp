// The final layout reads the flow graph's blocks where they lie (compile_code_unit) or a final
// list made from them (optimize_code_unit, then assemble_code_unit): on the units CPython's code
// generator made for the fixtures (jumps both ways, handlers, long bodies), both give the same
// code object.
#include <gtest/gtest.h>

#include <string>

#include "assembler/backend.h"
#include "assembler/flowgraph.h"
#include "assembler/flowgraph_text.h"
#include "common/python_version.h"
#include "support/fixture_file.h"

namespace tulo::assembler {
namespace {

// Runs the fixture units of four target versions through both pipelines and compares the code,
// line table, exception table, number of constants and local names of the two results. Each
// pipeline gets its own instruction sequence and its own copy of the metadata, because both take
// over what they are given. A unit that fails must fail on both sides with the same message. The
// closing counts keep the test from passing when hardly anything, or hardly a handler, was
// compared.
TEST(GraphLayout, BlocksWhereTheyLieGiveWhatTheFinalListGives) {
  for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
    const std::string fixture = "flowgraph/cpython-3" + std::to_string(minor_of(target)) + ".txt";
    auto dump = cfg::parse_unit_dump(tulo::testing::read_data_file(fixture));
    ASSERT_TRUE(dump) << fixture << ": " << dump.error().message();
    int compared = 0;
    int handled = 0;
    for (const cfg::UnitDump& unit : dump.value().units) {
      const std::string where = fixture + " " + unit.file + " " + unit.name;
      auto sequence = cfg::sequence_from_text(unit.codegen, target);
      auto again = cfg::sequence_from_text(unit.codegen, target);
      ASSERT_TRUE(sequence && again) << where;
      // Optimizing and assembling get this one object in turn, so the second step works with
      // whatever the first left in it.
      UnitMetadata listed_metadata = unit.metadata;
      auto listed = optimize_code_unit(std::move(again).value(), listed_metadata, target);
      ASSERT_TRUE(listed) << where << ": " << listed.error().message();
      auto from_list = assemble_code_unit(std::move(listed).value(), listed_metadata, target, "f.py");
      UnitMetadata direct_metadata = unit.metadata;
      auto direct = compile_code_unit(std::move(sequence).value(), std::move(direct_metadata), target, "f.py");
      ASSERT_EQ(from_list.ok(), direct.ok()) << where;
      // The check above made both sides agree, so here both have failed; without code objects to
      // compare, the unit stays out of the counts.
      if (!direct) {
        EXPECT_EQ(from_list.error().message(), direct.error().message()) << where;
        continue;
      }
      EXPECT_EQ(from_list.value().code, direct.value()->code) << where;
      EXPECT_EQ(from_list.value().line_table, direct.value()->line_table) << where;
      EXPECT_EQ(from_list.value().exception_table, direct.value()->exception_table) << where;
      EXPECT_EQ(from_list.value().constants.size(), direct.value()->constants.size()) << where;
      EXPECT_EQ(from_list.value().localsplus_names, direct.value()->localsplus_names) << where;
      ++compared;
      if (!direct.value()->exception_table.empty()) ++handled;
    }
    EXPECT_GT(compared, 20) << fixture;
    EXPECT_GT(handled, 3) << fixture;
  }
}

}  // namespace
}  // namespace tulo::assembler
