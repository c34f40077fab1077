// The stack-depth walk takes each kind by a shortcut of its own table (a net effect, or a net
// effect on the operand and its low bit): on every target, every kind that only moves the
// depth must move it as the effect tables say, whatever the operand.
#include <gtest/gtest.h>

#include <algorithm>

#include "assembler/flowgraph.h"
#include "assembler/passes/cfg_passes.h"
#include "common/python_version.h"
#include "target/opcodes.h"
#include "target/stack_effects.h"

namespace tulo::assembler::passes {
namespace {

TEST(StackDepth, EachKindMovesTheDepthAsTheEffectTablesSay) {
  const UnitMetadata metadata;
  int checked = 0;
  for (PythonVersion target :
       {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
    for (int raw = 0; raw < 256; ++raw) {
      const auto opcode = static_cast<Opcode>(raw);
      // Jumps, handler set-ups and exits take the walk elsewhere; they are not what is checked.
      if (!target::has_opcode(target, opcode) || target::has_target(opcode, target) || target::is_scope_exit(opcode) ||
          opcode == Opcode::ANNOTATIONS_PLACEHOLDER) {
        continue;
      }
      for (int32_t oparg : {0, 1, 2, 3, 5, 8, 17}) {
        const target::Effect effect = target::stack_effect_of_any(opcode, oparg, target);
        // The values the instruction takes are loaded first, so that the stack never runs dry.
        cfg::FlowGraph graph(target);
        const BlockId b = graph.new_block();
        graph.entry = b;
        for (int32_t i = 0; i < effect.pops; ++i) graph[b].add(Opcode::LOAD_CONST, 0, Location{1, 1, 0, 1});
        graph[b].add(opcode, oparg, Location{1, 1, 0, 1});
        CodeUnit unit(std::move(graph), metadata, target);
        ASSERT_TRUE(calculate_stackdepth(unit));
        EXPECT_EQ(unit.stackdepth, static_cast<uint32_t>(std::max(effect.pops, effect.pushes)))
            << target::opcode_name(opcode) << " " << oparg << " on " << version_text(target);
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 1000);
}

TEST(StackDepth, WalksAgainOverDepthsSetBefore) {
  // A: two loads, falling into B: POP_TOP; LOAD_CONST; RETURN_VALUE. B starts at depth 2 on the
  // first walk; with one load gone it starts at 1, which a walk that kept the first walk's
  // start depths would find inconsistent. The walk runs again on the unit and on a copy.
  const UnitMetadata metadata;
  const Location at{1, 1, 0, 1};
  for (PythonVersion target :
       {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
    cfg::FlowGraph graph(target);
    const BlockId a = graph.new_block();
    const BlockId b = graph.new_block();
    graph.entry = a;
    graph[a].next = b;
    graph[a].add(Opcode::LOAD_CONST, 0, at);
    graph[a].add(Opcode::LOAD_CONST, 0, at);
    graph[b].add(Opcode::POP_TOP, 0, at);
    graph[b].add(Opcode::LOAD_CONST, 0, at);
    graph[b].add(Opcode::RETURN_VALUE, 0, at);
    CodeUnit unit(std::move(graph), metadata, target);
    ASSERT_TRUE(calculate_stackdepth(unit));
    EXPECT_EQ(unit.graph[b].startdepth, 2);
    EXPECT_EQ(unit.stackdepth, 2u);
    unit.graph[a].truncate(1);
    CodeUnit copy(unit.graph, metadata, target);
    for (CodeUnit* each : {&unit, &copy}) {
      ASSERT_TRUE(calculate_stackdepth(*each)) << version_text(target);
      EXPECT_EQ(each->graph[b].startdepth, 1) << version_text(target);
      EXPECT_EQ(each->stackdepth, 1u) << version_text(target);
    }
  }
}

}  // namespace
}  // namespace tulo::assembler::passes
