// The cached facts of the graph, its blocks and the unit are what the passes skip work by: the
// verifier recomputes each from the graph and names the first that does not hold. These tests
// set each fact wrong on a small unit and expect the verifier to name it; hold every step of
// every target to leaving the facts true on the units CPython's code generator made for the
// fixtures; and, in the builds that check after every step, expect the run to stop at the step
// after which a fact is stale.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "assembler/flowgraph.h"
#include "assembler/passes/cfg_passes.h"
#include "assembler/passes/twin_units.h"
#include "common/invariant.h"
#include "common/python_version.h"

namespace tulo::assembler::passes {
namespace {

const Location kAt{1, 1, 0, 1};

// try: NOP; SETUP_FINALLY handler; LOAD_FAST x; POP_TOP; POP_BLOCK; JUMP after
// handler: POP_TOP; RERAISE 0    after: LOAD_CONST 0; RETURN_VALUE
InstructionSequence try_sequence() {
  InstructionSequence seq;
  LabelId handler = seq.new_label();
  LabelId after = seq.new_label();
  seq.add(Opcode::NOP, 0, kAt);
  seq.add_jump(Opcode::SETUP_FINALLY, handler, kAt);
  seq.add(Opcode::LOAD_FAST, 0, kAt);
  seq.add(Opcode::POP_TOP, 0, kAt);
  seq.add(Opcode::POP_BLOCK, 0, kAt);
  seq.add_jump(Opcode::JUMP, after, kAt);
  seq.use_label(handler);
  seq.add(Opcode::POP_TOP, 0, kAt);
  seq.add(Opcode::RERAISE, 0, kAt);
  seq.use_label(after);
  seq.add(Opcode::LOAD_CONST, 0, kAt);
  seq.add(Opcode::RETURN_VALUE, 0, kAt);
  return seq;
}

struct TryUnit {
  UnitMetadata metadata;
  std::optional<CodeUnit> unit;
  BlockId body, handler, after;

  explicit TryUnit(PythonVersion target) {
    metadata.varnames = {"x"};
    auto graph = cfg::build_flow_graph(try_sequence(), target);
    EXPECT_TRUE(graph) << graph.error().message();
    unit.emplace(std::move(graph).value(), metadata, target);
    const std::vector<BlockId> blocks = unit->graph.layout();
    EXPECT_EQ(blocks.size(), 3u);
    body = blocks[0];
    handler = blocks[1];
    after = blocks[2];
  }
  FlowGraph& g() { return unit->graph; }
};

TEST(CachedFacts, TheVerifierNamesTheFactSetWrong) {
  struct Case {
    const char* fact;
    // The block the fact is found wrong at.
    BlockId TryUnit::*block;
    std::function<void(TryUnit&)> break_it;
  };
  const Instr jump{Opcode::JUMP, 0, kAt, BlockId::from_position(0), kNoBlock};
  const Instr exit{Opcode::RETURN_VALUE, 0, kAt, kNoBlock, kNoBlock};
  const Case cases[] = {
      {"nop_free", &TryUnit::body, [](TryUnit& u) { u.g()[u.body].facts.nop_free = true; }},
      {"holds_setup", &TryUnit::body, [](TryUnit& u) { u.g()[u.body].facts.holds_setup = false; }},
      {"handlers_marked", &TryUnit::body, [](TryUnit& u) { u.g()[u.handler].except_handler = false; }},
      // The first noted kind met is the set-up.
      {"kinds", &TryUnit::body, [](TryUnit& u) { u.g().facts.kinds = 0; }},
      {"depths_unknown", &TryUnit::after, [](TryUnit& u) { u.g()[u.after].startdepth = 0; }},
      // A jump before the end of its block (the builder's blocks have none) ...
      {"jumps_end_blocks", &TryUnit::after,
       [&](TryUnit& u) {
         u.g().facts.fresh_from_builder = false;
         u.g()[u.after].insert(0, jump);
       }},
      // ... and a scope exit.
      {"fresh_from_builder", &TryUnit::after, [&](TryUnit& u) { u.g()[u.after].insert(0, exit); }},
      {"lines_complete", &TryUnit::after,
       [](TryUnit& u) {
         u.unit->facts.lines_complete = true;
         u.unit->facts.lines_arena = u.g().arena_size();
         u.g()[u.after][0].location = Location::none();
       }},
      // After a first line-number run, an unmarked block it walked holds an instruction
      // without a line.
      {"lines_missing", &TryUnit::handler,
       [](TryUnit& u) {
         u.unit->facts.lines_walked = true;
         u.unit->facts.lines_arena = u.g().arena_size();
         u.g()[u.handler][1].location = Location::none();
       }},
      // The last reachability walk is current, but a count is not what it would leave.
      {"reachability_walked", &TryUnit::body,
       [](TryUnit& u) {
         ASSERT_TRUE(remove_unreachable(*u.unit));
         ++u.g()[u.body].predecessors;
       }},
      // An unreachable block it would have emptied.
      {"reachability_walked", &TryUnit::after,
       [](TryUnit& u) {
         ASSERT_TRUE(remove_unreachable(*u.unit));
         u.g()[u.body].last()->opcode = Opcode::RETURN_VALUE;
         u.g()[u.body].last()->target = kNoBlock;
       }},
  };
  for (PythonVersion target : {PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
    {
      TryUnit fresh(target);
      ASSERT_EQ(verify_facts(*fresh.unit), std::nullopt) << version_text(target);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.fact) + " " + std::string(version_text(target)));
      TryUnit u(target);
      c.break_it(u);
      std::optional<cfg::StaleFact> stale = verify_facts(*u.unit);
      ASSERT_TRUE(stale.has_value());
      EXPECT_EQ(stale->fact, c.fact);
      EXPECT_EQ(stale->block, u.*c.block) << stale->text();
    }
  }
  // A NOP without a line leaves the lines complete between steps (the NOP removal drops it),
  // not before a line-number run.
  {
    TryUnit u(PythonVersion::Py314);
    u.unit->facts.lines_complete = true;
    u.unit->facts.lines_arena = u.g().arena_size();
    ASSERT_EQ(u.g()[u.body][0].opcode, Opcode::NOP);
    u.g()[u.body][0].location = Location::none();
    EXPECT_EQ(verify_facts(*u.unit), std::nullopt);
    EXPECT_EQ(verify_facts_before(*u.unit, Step{"check_cfg", check_cfg}), std::nullopt);
    const Step line_run{"resolve_line_numbers", resolve_line_numbers};
    std::optional<cfg::StaleFact> stale = verify_facts_before(*u.unit, line_run);
    ASSERT_TRUE(stale.has_value());
    EXPECT_EQ(stale->fact, "lines_complete");
    EXPECT_EQ(stale->block, u.body);
  }
  // 3.12's one line-number run marks no block: its marks are not read, nor checked.
  TryUnit u(PythonVersion::Py312);
  u.unit->facts.lines_walked = true;
  u.unit->facts.lines_arena = u.g().arena_size();
  u.g()[u.handler][1].location = Location::none();
  EXPECT_EQ(verify_facts(*u.unit), std::nullopt);
}

// A copy or a move of the graph keeps its facts and its blocks'.
TEST(CachedFacts, CopiesAndMovesKeepThem) {
  TryUnit u(PythonVersion::Py314);
  FlowGraph& g = u.g();
  g.facts.depths_unknown = false;
  g.facts.fresh_from_builder = false;
  g[u.after].facts.nop_free = true;
  const cfg::GraphFacts facts = g.facts;
  FlowGraph copy = g;
  EXPECT_TRUE(copy.facts == facts);
  EXPECT_TRUE(copy[u.after].facts == g[u.after].facts);
  FlowGraph assigned(PythonVersion::Py314);
  assigned = copy;
  EXPECT_TRUE(assigned.facts == facts);
  FlowGraph moved = std::move(copy);
  EXPECT_TRUE(moved.facts == facts);
  EXPECT_TRUE(moved[u.body].facts.holds_setup);
  FlowGraph move_assigned(PythonVersion::Py314);
  move_assigned = std::move(moved);
  EXPECT_TRUE(move_assigned.facts == facts);
  EXPECT_EQ(verify_facts(move_assigned), std::nullopt);
}

// Every step of every target leaves every fact true, on each unit of the fixtures.
TEST(CachedFacts, NoStepLeavesOneStale) {
  for_each_flowgraph_fixture(PythonVersion::Py312, [](PythonVersion target, const std::string& fixture,
                                                      const std::string& text) {
    int units = 0;
    for_each_unit_twice(text, fixture, target, [&](CodeUnit& unit, CodeUnit&, const std::string& where) {
      ASSERT_EQ(verify_facts(unit), std::nullopt) << where << " as built";
      for (const Step& step : pipeline_steps(target)) {
        std::optional<cfg::StaleFact> stale = verify_facts_before(unit, step);
        ASSERT_EQ(stale, std::nullopt) << where << ": " << stale->text() << " before " << step.name;
        if (!step.run(unit)) return;
        stale = verify_facts(unit);
        ASSERT_EQ(stale, std::nullopt) << where << ": " << stale->text() << " after " << step.name << "\n"
                                       << cfg::describe_graph(unit.graph);
      }
      ++units;
    });
    EXPECT_GT(units, 20) << fixture;
  });
}

// The builds that check the facts after every step stop at the first stale one, naming the
// step after which it was found (here a NOP the first steps leave in a block marked free of
// them).
TEST(CachedFacts, TheCheckingBuildsStopAtAStaleOne) {
#ifndef TULO_VERIFY_FACTS
  GTEST_SKIP() << "this build does not check the facts after every step";
#else
  TryUnit u(PythonVersion::Py314);
  u.g()[u.after].insert(0, Instr{Opcode::NOP, 0, kAt, kNoBlock, kNoBlock});
  u.g()[u.after].facts.nop_free = true;
  const std::string stale = "stale cached fact nop_free at block " + std::to_string(u.after.position());
  try {
    InvariantScope scope;
    (void)run_steps_after(*u.unit, "mark_except_handlers");
    FAIL() << "the run did not stop";
  } catch (const InvariantFailure& failure) {
    EXPECT_EQ(failure.message(), stale + " after step label_exception_targets");
  }
  try {
    InvariantScope scope;
    (void)run_steps(*u.unit);
    FAIL() << "the run did not stop";
  } catch (const InvariantFailure& failure) {
    EXPECT_EQ(failure.message(), stale + " before the first step");
  }
#endif
}

}  // namespace
}  // namespace tulo::assembler::passes
