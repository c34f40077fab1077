// Finishing steps one by one: errors, constant reachability, the route choice, the 3.12
// yield depths, local kinds, graph preparation and the linear route's rewrites.
#include <gtest/gtest.h>

#include "assembler/compiler.h"
#include "assembler/passes/mod.h"

namespace tulo::assembler {
namespace {

using compiler::CompileError;
using compiler::constant::ConstantValue;

// Names a label by its raw number. Labels are numbered from 1 in the order they are made, so L(2)
// is the second one of an assembler.
Label L(uint32_t n) { return Label::from_raw(n); }
SourceLocation at(uint32_t line, uint32_t column = 0) { return SourceLocation{line, line, column, column + 2}; }

// Pushes one instruction and keeps the compiler's counters in step. `delta` is the net stack
// effect and is applied first, so the recorded depth is the one after the instruction; a unit's
// deltas must add up to 0 for finishing to accept it.
void emit(Compiler& c, Opcode op, uint32_t value, int delta, uint32_t line = 1) {
  c.stack_depth += delta;
  c.max_stack_depth = std::max<uint32_t>(c.max_stack_depth, c.stack_depth);
  c.assembler.location = at(line);
  c.assembler.push_instruction(op, Oparg::plain(value), static_cast<uint32_t>(c.stack_depth), false, 0);
}

// Unlike `emit`, this leaves `max_stack_depth` alone, which is enough for a jump that pushes
// nothing.
void emit_jump(Compiler& c, Opcode op, Label to, int delta, uint32_t line = 1) {
  c.stack_depth += delta;
  c.assembler.location = at(line);
  c.assembler.push_instruction(op, Oparg::forward(to), static_cast<uint32_t>(c.stack_depth), false, 0);
}

// A unit that counts as nested in another one; a test that needs an outermost unit clears
// `has_enclosing` itself.
Compiler function_unit(PythonVersion target) {
  Compiler c(target);
  c.unit.name = c.unit.qualname = "f";
  c.unit.has_enclosing = true;
  c.unit.first_line = 1;
  return c;
}

TEST(FinishErrors, StackDepthAndPatches) {
  Compiler left = function_unit(PythonVersion::Py313);
  emit(left, Opcode::RESUME, 0, 0);
  // The pushed constant is not consumed, so the unit ends at depth 1, the number in the expected
  // message.
  emit(left, Opcode::LOAD_CONST, 0, 1);
  auto finished = finish_code_unit(std::move(left), false);
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error(), CompileError::internal("compiler finished with stack depth 1"));

  Compiler twice = function_unit(PythonVersion::Py313);
  emit(twice, Opcode::RESUME, 0, 0);
  OperandPatchId patch = twice.assembler.emit_with_operand_patch(Opcode::LOAD_CONST, 1);
  // The patched load bypasses `emit`, so its push is counted by hand. The return then brings the
  // depth to 0, and the repeated patch is the one thing left to complain about.
  twice.stack_depth = 1;
  twice.deferred_constants.emplace_back(patch, ConstantValue::from_i64(5));
  twice.deferred_constants.emplace_back(patch, ConstantValue::from_i64(6));
  emit(twice, Opcode::RETURN_VALUE, 0, -1);
  finished = finish_code_unit(std::move(twice), false);
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error(), CompileError::internal("operand patch 1 was resolved more than once"));

  Compiler unknown = function_unit(PythonVersion::Py313);
  emit(unknown, Opcode::RESUME, 0, 0);
  // This assembler has handed out no patches, so the raw number 3 matches none. The implicit
  // return is requested because the unit emits no return of its own.
  unknown.deferred_constants.emplace_back(OperandPatchId::from_raw(3), ConstantValue::none());
  finished = finish_code_unit(std::move(unknown), true);
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error(), CompileError::internal("unknown operand patch 3"));
}

TEST(FinishCodeUnit, EmptyModuleReturnsNone) {
  for (PythonVersion target : {PythonVersion::Py313, PythonVersion::Py314}) {
    Compiler c(target);
    c.unit.name = c.unit.qualname = "<module>";
    c.unit.first_line = 1;
    emit(c, Opcode::RESUME, 0, 0, 0);
    c.assembler.location = at(1);
    auto finished = finish_code_unit(std::move(c), true);
    ASSERT_TRUE(finished.ok()) << finished.error().message();
    const code_object::CodeObject& code = finished.value();
    ASSERT_EQ(code.constants.size(), 1u);
    EXPECT_EQ(code.constants[0].kind(), compiler::constant::ConstantKind::None);
    // RESUME 0, LOAD_CONST 0, RETURN_VALUE 0 in the target's bytes.
    ASSERT_EQ(code.code.size(), 6u);
    // Byte 2 is the opcode of the load and byte 3 its operand, so the 0 here is the index of the
    // None that finishing added.
    EXPECT_EQ(code.code[3], 0);
    EXPECT_EQ(code.stack_size, 1u);
  }
}

TEST(FinishCodeUnit, DeferredPatchesAndNames) {
  Compiler c = function_unit(PythonVersion::Py313);
  // None takes index 0, so the string resolved at finishing lands at index 1.
  c.constants.insert(ConstantValue::none()).value();
  emit(c, Opcode::RESUME, 0, 0);
  // The operand is left open until finishing adds "print" to the names and fills in its index.
  // LOAD_GLOBAL with its caches takes 10 bytes after the 2 of RESUME, so the next load starts at
  // byte 12 and has its operand at byte 13.
  OperandPatchId name_patch = c.assembler.emit_with_operand_patch(Opcode::LOAD_GLOBAL, 1);
  c.deferred_names.emplace_back(name_patch, "print");
  OperandPatchId constant_patch = c.assembler.emit_with_operand_patch(Opcode::LOAD_CONST, 2);
  c.deferred_constants.emplace_back(constant_patch, ConstantValue::str("hi"));
  // The two patched loads bypass `emit`, so their two pushes are entered by hand. The call and the
  // return then take the depth from 2 to 1 to 0.
  c.stack_depth = 2;
  c.max_stack_depth = 2;
  emit(c, Opcode::CALL, 0, -1);
  emit(c, Opcode::RETURN_VALUE, 0, -1);
  auto finished = finish_code_unit(std::move(c), false);
  ASSERT_TRUE(finished.ok()) << finished.error().message();
  EXPECT_EQ(finished.value().names, (std::vector<std::string>{"print"}));
  ASSERT_EQ(finished.value().constants.size(), 2u);
  EXPECT_EQ(finished.value().constants[1].text(), "hi");
  // RESUME, LOAD_GLOBAL and its four caches, then LOAD_CONST 1.
  EXPECT_EQ(static_cast<uint8_t>(finished.value().code[13]), 1u);
}

// A constant loaded only after a return is dropped on 3.14 and 3.15; the table of 3.13 keeps it.
TEST(ConstantReachability, DropsConstantsOfUnreachableLoads) {
  for (PythonVersion target : {PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
    Compiler c = function_unit(target);
    // Gives constants 0, 1 and 2 the values 7000, 8000 and 9000, so a constant can be told from
    // its value after the table is renumbered.
    for (int v : {7, 8, 9}) c.constants.insert(ConstantValue::from_i64(v * 1000)).value();
    emit(c, Opcode::RESUME, 0, 0);
    emit(c, Opcode::LOAD_CONST, 2, 1);
    emit(c, Opcode::RETURN_VALUE, 0, -1);
    // The return before this line ends the reachable code, so this load is the one use of constant
    // 1 and doesn't count.
    emit(c, Opcode::LOAD_CONST, 1, 1, 2);
    emit(c, Opcode::RETURN_VALUE, 0, -1, 2);
    analyze_constant_reachability(c);
    bool newer = at_least(target, PythonVersion::Py314);
    if (!newer) {
      EXPECT_EQ(c.constants.values.size(), 3u);
      continue;
    }
    // Constant 0 stays even though no instruction loads it.
    ASSERT_EQ(c.constants.values.size(), 2u);
    // With 8000 gone, 9000 moves from index 2 to 1, and the load that used it has to follow, as
    // the operand check below confirms.
    EXPECT_EQ(c.constants.values[1].as_small_int(), 9000u);
    // The analysis may leave the stream open or close it into a graph, so the items are read from
    // whichever form is there; for a graph the first block in emission order holds the live code.
    Items items = c.assembler.is_stream_open() ? c.assembler.linear_items() : Items{};
    if (items.empty()) {
      const auto& graph = c.assembler.closed_stream->graph;
      items = graph.block(graph.emission_order()[0]);
    }
    EXPECT_TRUE(items[1].is(Opcode::LOAD_CONST));
    EXPECT_EQ(items[1].operand, 1u);
  }
}

TEST(ConstantReachability, RemovedConstantLoadBecomesNop) {
  Compiler c = function_unit(PythonVersion::Py314);
  for (int v : {7, 8}) c.constants.insert(ConstantValue::from_i64(v * 1000)).value();
  Label after = c.assembler.new_label();
  emit(c, Opcode::RESUME, 0, 0);
  // Jumps over the load and the pop, so the one use of constant 1 is unreachable although the code
  // after it is live.
  emit_jump(c, Opcode::JUMP_FORWARD, after, 0);
  emit(c, Opcode::LOAD_CONST, 1, 1, 2);  // unreachable
  emit(c, Opcode::POP_TOP, 0, -1, 2);
  c.assembler.bind_label(after);
  emit(c, Opcode::LOAD_CONST, 0, 1, 3);
  emit(c, Opcode::RETURN_VALUE, 0, -1, 3);
  analyze_constant_reachability(c);
  EXPECT_EQ(c.constants.values.size(), 1u);
  ASSERT_TRUE(c.assembler.closed_stream);
  ItemList items = c.assembler.closed_stream->graph.to_linear_items();
  // Item 2 is the skipped load, after RESUME and the jump. It is replaced in place and not erased,
  // since its constant has left the table and its operand would point past the end.
  EXPECT_TRUE(items[2].is(Opcode::NOP));
}

TEST(RouteChoice, SmallIntegerReturn) {
  // Builds the stream of a function that returns 1: RESUME, a small integer load and a return,
  // with depths 0, 1 and 0.
  auto unit = [](PythonVersion target) {
    Assembler a(target);
    a.location = at(1);
    a.push_instruction(Opcode::RESUME, Oparg::plain(0), 0, false, 0);
    a.push_instruction(Opcode::LOAD_SMALL_INT, Oparg::plain(1), 1, false, 0);
    a.push_instruction(Opcode::RETURN_VALUE, Oparg::plain(0), 0, false, 0);
    return a;
  };
  Assembler a314 = unit(PythonVersion::Py314);
  // The last argument is the number of locals. The same stream takes the linear route on 3.14 and
  // not on 3.15.
  EXPECT_TRUE(passes::takes_linear_route(a314, a314.linear_items(), 0));
  Assembler a315 = unit(PythonVersion::Py315);
  EXPECT_FALSE(passes::takes_linear_route(a315, a315.linear_items(), 0));
  // With both of these flags set, the stream accepted above is turned down even though the linear
  // route is requested.
  a314.docstring_flag = a314.early_boolean_admissions = true;
  a314.linear_route_requested = true;
  EXPECT_FALSE(passes::takes_linear_route(a314, a314.linear_items(), 0));
  // 65 locals: the straight-line rule no longer applies.
  Assembler many = unit(PythonVersion::Py314);
  many.push_instruction(Opcode::NOP, Oparg::plain(0), 0, false, 0);
  EXPECT_FALSE(passes::takes_linear_route(many, many.linear_items(), 65));
}

// Builds a region whose original bounds equal its current ones, as if no pass had moved them. A
// nonzero `reworked` marks a wrapper region.
ExceptionRegion region(Label start, Label end, Label handler, uint8_t reworked = 0) {
  ExceptionRegion r;
  r.start = r.original_start = start;
  r.end = r.original_end = end;
  r.handler = handler;
  r.reworked = reworked;
  return r;
}

TEST(YieldDepths, CountsDistinctHandlers) {
  Assembler a(PythonVersion::Py312);
  Label outer = a.new_label(), inner = a.new_label(), inner_end = a.new_label(), outer_end = a.new_label(),
        handler = a.new_label();
  a.bind_label(outer);
  a.push_instruction(Opcode::YIELD_VALUE, Oparg::plain(0), 1, false, 0);
  a.bind_label(inner);
  a.push_instruction(Opcode::YIELD_VALUE, Oparg::plain(0), 1, false, 0);
  a.bind_label(inner_end);
  a.bind_label(outer_end);
  a.push_instruction(Opcode::YIELD_VALUE, Oparg::plain(0), 1, false, 0);
  a.bind_label(handler);
  // Two nested regions share one handler: the inner yield counts it once.
  a.exception_regions = {region(outer, outer_end, handler), region(inner, inner_end, handler)};
  // Writes into each yield the number of distinct handlers around it. The second yield lies in two
  // regions but gets 1, because both lead to the same handler.
  passes::assign_yield_depths(a);
  std::vector<uint32_t> depths;
  for (const LinearItem& item : a.linear_items()) {
    if (item.is(Opcode::YIELD_VALUE)) depths.push_back(item.operand);
  }
  EXPECT_EQ(depths, (std::vector<uint32_t>{1, 1, 0}));
  // A wrapper region adds one level everywhere.
  a.exception_regions.push_back(region(outer, handler, handler, 1));
  // Runs over operands that were already set. The results 2, 2 and 1 show that the depth is
  // computed afresh: adding to the old operands would give 3, 3 and 1.
  passes::assign_yield_depths(a);
  depths.clear();
  for (const LinearItem& item : a.linear_items()) {
    if (item.is(Opcode::YIELD_VALUE)) depths.push_back(item.operand);
  }
  EXPECT_EQ(depths, (std::vector<uint32_t>{2, 2, 1}));
}

TEST(LocalKinds, ArgumentsCellsAndFreeVariables) {
  UnitLocals locals;
  locals.name_ids = {1, 2, 3, 4, 5, 6};
  locals.names = {"a", "b", "args", "kw", "c", "free"};
  locals.free_count = 1;
  // The four slots are `a`, `b`, `args` and `kw`. Cells without a slot follow them and free
  // variables come last, which is the order the kinds are listed in.
  locals.local_slot_count = 4;
  // Id 2 is the argument `b`, which has a slot and is also a cell, and id 5 is `c`, which is a
  // cell alone.
  locals.cell_ids = {2, 5};
  CodeUnitInfo unit;
  unit.argcount = 2;
  unit.posonlyargcount = 1;
  unit.flags = kCodeVarargs | kCodeVarkeywords;
  // On 3.14 the low bits also tell how an argument can be passed: 0x02 by position, 0x04 by
  // keyword, 0x08 for the variadic ones. So `b` is 0x40 + 0x20 + 0x06 = 0x66, while the
  // positional-only `a` is 0x22.
  std::string kinds314 = compute_local_kinds(locals, unit, PythonVersion::Py314);
  EXPECT_EQ(kinds314, std::string("\x22\x66\x2A\x2C\x40\x80", 6));
  // 3.13 has no argument bits, so the same variables keep just the slot, cell and free bits and
  // `b` drops from 0x66 to 0x60.
  std::string kinds313 = compute_local_kinds(locals, unit, PythonVersion::Py313);
  EXPECT_EQ(kinds313, std::string("\x20\x60\x20\x20\x40\x80", 6));
}

TEST(GraphPreparation, PopBlockHolesAndRegionPositions) {
  Assembler a(PythonVersion::Py313);
  Label start = a.new_label(), end = a.new_label(), handler = a.new_label();
  a.location = at(1);
  a.bind_label(start);
  a.push_instruction(Opcode::NOP, Oparg::plain(0), 3, false, 0);
  a.bind_label(end);
  a.push_instruction(Opcode::RETURN_VALUE, Oparg::plain(0), 0, false, 0);
  a.bind_label(handler);
  a.push_instruction(Opcode::RERAISE, Oparg::plain(0), 0, false, 0);
  a.exception_regions = {region(start, end, handler)};
  // The count of 2 at the end label makes preparation insert two placeholder NOPs right after that
  // label.
  a.records->block_boundary_counts[end] = 2;
  passes::PreparedAssembly unit = passes::prepare_graph(std::move(a));
  ItemList items = unit.graph.to_linear_items();
  // label 1, NOP, label 2, two placeholder NOPs, RETURN_VALUE, label 3, RERAISE
  ASSERT_EQ(items.size(), 8u);
  EXPECT_TRUE(items[3].is_converted_pop_block());
  EXPECT_EQ(items[3].stack_depth, ir::kNoStackDepth);  // no instruction before the label in its block
  EXPECT_TRUE(items[4].is(Opcode::NOP));
  EXPECT_EQ(items[4].metadata, 9u);
  ASSERT_EQ(unit.exception_regions.size(), 1u);
  EXPECT_EQ(unit.exception_regions[0].range_kind & 1, 1u);
  // Positions count labels as items: the start label is item 0, the NOP item 1 and the end label
  // item 2.
  EXPECT_EQ(unit.exception_regions[0].resolved_start, 0u);
  EXPECT_EQ(unit.exception_regions[0].resolved_end, 2u);
  EXPECT_TRUE(unit.records->primary_guard_labels.empty());
}

TEST(GraphPreparation, ClosedStreamMergesLabelOnlyBlocks) {
  Assembler a(PythonVersion::Py314);
  a.location = at(1);
  a.bind_label(a.new_label());
  a.bind_label(a.new_label());
  a.push_instruction(Opcode::NOP, Oparg::plain(0), 0, false, 0);
  // Making label 2 a block head cuts the three items into a block with label 1 alone and a block
  // with label 2 and the NOP.
  LabelSet heads = {L(2)};
  auto graph = block_graph::BlockGraph::from_items(a.take_linear_stream(), heads);
  ASSERT_EQ(graph.block_count(), 2u);
  a.closed_stream = std::make_unique<block_graph::ClosedStream>(block_graph::ClosedStream{std::move(graph), {1, 2}});
  passes::PreparedAssembly unit = passes::prepare_graph(std::move(a));
  ASSERT_EQ(unit.graph.emission_order().size(), 1u);
  // The merged block keeps both labels ahead of the NOP, so jumps to either still find their
  // place. Its mark is 3, which combines the marks 1 and 2 of the two blocks.
  EXPECT_EQ(unit.graph.block(unit.graph.emission_order()[0]).size(), 3u);
  ASSERT_TRUE(unit.closed_block_marks);
  EXPECT_EQ(*unit.closed_block_marks, (std::vector<uint8_t>{3}));
}

TEST(LinearRoute, RedundantTruthTestDuplicateStoresAndCopyPairs) {
  // A nested unit's located final return carries the inlining mark and keeps the unit off the
  // linear route, so this runs as an outermost unit.
  Compiler c = function_unit(PythonVersion::Py314);
  c.unit.has_enclosing = false;
  c.constants.insert(ConstantValue::none()).value();
  c.locals.name_ids = {1};
  c.locals.names = {"x"};
  c.locals.local_slot_count = 1;
  c.unit.argcount = 1;
  emit(c, Opcode::RESUME, 0, 0, 1);
  emit(c, Opcode::LOAD_FAST, 0, 1, 2);
  emit(c, Opcode::LOAD_CONST, 0, 1, 2);
  emit(c, Opcode::IS_OP, 0, -1, 2);
  // IS_OP already leaves a bool, so this conversion changes nothing and can go.
  emit(c, Opcode::TO_BOOL, 0, 0, 2);
  emit(c, Opcode::COPY, 1, 1, 2);
  emit(c, Opcode::STORE_FAST, 0, -1, 2);
  emit(c, Opcode::STORE_FAST, 0, -1, 2);
  emit(c, Opcode::LOAD_CONST, 0, 1, 3);
  emit(c, Opcode::RETURN_VALUE, 0, -1, 3);
  // Of the ten instructions, the truth test, the copy and one store disappear. The seven left take
  // the 14 bytes expected below, whose length is spelled out because a C string would end at the
  // first zero byte.
  auto finished = finish_code_unit(std::move(c), false);
  ASSERT_TRUE(finished.ok()) << finished.error().message();
  // The truth test after the None test went (its NOP shared the line), the first of the two
  // stores became POP_TOP and left with the COPY it pairs with.
  EXPECT_EQ(finished.value().code, std::string("\x80\x00\x54\x00\x52\x00\x4a\x00\x70\x00\x52\x00\x23\x00", 14));
  // Dropping the COPY doesn't lower this: the two operands of IS_OP are on the stack together.
  EXPECT_EQ(finished.value().stack_size, 2u);
}

}  // namespace
}  // namespace tulo::assembler

namespace tulo::assembler {
namespace {

TEST(NamesAvoidNonNameConstants, StringsAgainstNames) {
  code_object::CodeObject module;
  module.names = {"print", "x"};
  // The constant "x" is also a name and does no harm, since it is spelled like an identifier.
  // "hello world" is not, so the answer turns false once the same text is added to the names.
  module.constants = {compiler::constant::ConstantValue::str("hello world"),
                      compiler::constant::ConstantValue::str("x")};
  EXPECT_TRUE(names_avoid_non_name_constants(module, {}));
  module.names.push_back("hello world");
  EXPECT_FALSE(names_avoid_non_name_constants(module, {}));

  // A list with a non-string: its strings are not collected, tuples are descended.
  code_object::CodeObject mixed;
  mixed.names = {"a b"};
  mixed.constants = {compiler::constant::ConstantValue::none(), compiler::constant::ConstantValue::str("a b")};
  EXPECT_TRUE(names_avoid_non_name_constants(mixed, {}));
  // The tuple holds nothing but strings, so its "a b" is collected even though the list around it
  // is mixed, and it clashes with the name "a b".
  mixed.constants.push_back(compiler::constant::ConstantValue::tuple({compiler::constant::ConstantValue::str("a b")}));
  EXPECT_FALSE(names_avoid_non_name_constants(mixed, {}));
  // `module` still has "hello world" as both name and constant from above; passing the same text
  // in the second argument doesn't lift the clash.
  EXPECT_FALSE(names_avoid_non_name_constants(module, {"hello world"}));
}

}  // namespace
}  // namespace tulo::assembler
