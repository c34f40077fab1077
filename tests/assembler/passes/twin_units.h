// Tests that run a unit's steps two ways (one skipping work where it may, one doing it in full)
// and compare the two take each unit of a flow-graph dump as two code units built from one
// graph, and CPython's flow-graph fixtures target by target.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "assembler/flowgraph.h"
#include "assembler/passes/cfg_passes.h"
#include "common/python_version.h"
#include "support/fixture_file.h"

namespace tulo::assembler::passes {

// Calls `compare(skipping, full, where)` for each unit of the dump.
template <typename Compare>
void for_each_unit_twice(const std::string& text, const std::string& name, PythonVersion target, Compare compare) {
  auto dump = cfg::parse_unit_dump(text);
  ASSERT_TRUE(dump) << name << ": " << dump.error().message();
  for (const cfg::UnitDump& unit_dump : dump.value().units) {
    const std::string where = name + " " + unit_dump.file + " " + unit_dump.name;
    auto sequence = cfg::sequence_from_text(unit_dump.codegen, target);
    ASSERT_TRUE(sequence) << where;
    auto graph = cfg::build_flow_graph(sequence.value(), target);
    ASSERT_TRUE(graph) << where;
    CodeUnit skipping(graph.value(), unit_dump.metadata, target);
    CodeUnit full(std::move(graph).value(), unit_dump.metadata, target);
    compare(skipping, full, where);
  }
}

// Calls `check(target, fixture, text)` for the flow-graph fixture of each target from `first` on.
template <typename Check>
void for_each_flowgraph_fixture(PythonVersion first, Check check) {
  const struct {
    PythonVersion target;
    const char* fixture;
  } fixtures[] = {{PythonVersion::Py312, "cpython-312.txt"},
                  {PythonVersion::Py313, "cpython-313.txt"},
                  {PythonVersion::Py314, "cpython-314.txt"},
                  {PythonVersion::Py315, "cpython-315.txt"}};
  for (const auto& f : fixtures) {
    if (!at_least(f.target, first)) continue;
    const std::string text = tulo::testing::read_data_file(std::string("flowgraph/") + f.fixture);
    ASSERT_FALSE(text.empty()) << f.fixture;
    check(f.target, std::string(f.fixture), text);
  }
}

}  // namespace tulo::assembler::passes
