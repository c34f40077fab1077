/*
 * Pins the ground rules of the syntax tree: an AstArena makes the nodes, sets their kind and
 * numbers them, and that kind then drives type tests, casts and names. Child walking is checked
 * against source positions.
 */
#include "python/ast.h"

#include <gtest/gtest.h>

#include <vector>

#include "python/walk.h"

namespace tulo::python {
namespace {

TEST(Ast, NodesGetIncreasingIdsAndZeroedFields) {
  AstArena arena;
  auto* name = arena.make<Name>(TextRange{0, 1});
  auto* call = arena.make<Call>(TextRange{0, 3});
  EXPECT_EQ(name->kind, NodeKind::Name);
  EXPECT_EQ(call->kind, NodeKind::Call);
  EXPECT_EQ(name->node_id.raw() + 1, call->node_id.raw());
  EXPECT_EQ(call->func, nullptr);
  EXPECT_EQ(call->arguments, nullptr);
  EXPECT_TRUE(name->is<Name>());
  EXPECT_FALSE(name->is<Call>());
  // Going through Node* leaves the stored kind to decide, and a mismatch gives null.
  EXPECT_EQ(static_cast<Node*>(name)->if_is<Call>(), nullptr);
}

// Both arenas draw on one counter: the copy takes 1, so the first arena's next node gets 2.
// Separate counters would hand out 1 twice.
TEST(Ast, CopyArenaContinuesIds) {
  AstArena arena;
  arena.make<Pass>(TextRange{});
  AstArena copies(arena);
  auto* copy = copies.make<Pass>(TextRange{});
  auto* later = arena.make<Pass>(TextRange{});
  EXPECT_EQ(copy->node_id.raw(), 1u);
  EXPECT_EQ(later->node_id.raw(), 2u);
}

TEST(Ast, KindBlocksAndNames) {
  EXPECT_TRUE(is_stmt_kind(NodeKind::Continue));
  EXPECT_TRUE(is_expr_kind(NodeKind::BoolOp));
  EXPECT_TRUE(is_expr_kind(NodeKind::Slice));
  EXPECT_FALSE(is_expr_kind(NodeKind::MatchValue));
  EXPECT_TRUE(is_pattern_kind(NodeKind::MatchOr));
  EXPECT_EQ(node_kind_name(NodeKind::GeneratorExp), "GeneratorExp");
  EXPECT_EQ(node_kind_name(NodeKind::FormatSpec), "FormatSpec");
  EXPECT_EQ(cmp_op_text(CmpOp::IsNot), "is not");
}

TEST(Ast, ForEachChildVisitsInSourceOrder) {
  AstArena arena;
  // x if c else y
  auto* body = arena.make<Name>(TextRange{0, 1});
  auto* test = arena.make<Name>(TextRange{5, 6});
  auto* orelse = arena.make<Name>(TextRange{12, 13});
  auto* e = arena.make<IfExp>(TextRange{0, 13});
  e->test = test;
  e->body = body;
  e->orelse = orelse;
  std::vector<uint32_t> starts;
  // The condition is written second, so the body at 0 must come before the test at 5.
  for_each_child<ChildOrder::Source>(static_cast<const Node&>(*e),
                                     [&](const Node& c) { starts.push_back(c.range.start); });
  EXPECT_EQ(starts, (std::vector<uint32_t>{0, 5, 12}));
}

}  // namespace
}  // namespace tulo::python
