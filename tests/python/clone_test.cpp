/*
 * Builds small Python syntax trees by hand or by parsing, copies them with AstCloner and checks
 * that a copy equals its source in content while sharing no nodes with it. Most checks turn both
 * trees into text with describe and compare the strings, while pointer and id comparisons cover
 * what the text can't show. Each copy goes into a second AstArena constructed from the first, so
 * that node ids run on from one to the other. The last test clones a very deep tree to see how the
 * recursion ends when the stack is small.
 */
#include "python/clone.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/str_cat.h"
#include "python/builder.h"
#include "python/parser.h"
#include "support/small_stack.h"
#include "python/walk.h"

namespace tulo::python {
namespace {

// Every node under (and including) `root`, in source order.
void collect_nodes(const Node& root, std::vector<const Node*>& out) {
  // A parent goes in before its children. The vector is appended to and not cleared, so callers
  // pass an empty one.
  out.push_back(&root);
  for_each_child<ChildOrder::Source>(root, [&](const Node& child) { collect_nodes(child, out); });
}

// A structural description: kinds, ranges and the texts and values held by the nodes.
std::string describe(const Node& node) {
  // A name `__x` at range 2-3 without children becomes "Name@2-3 __x()". Children are written
  // inside the parentheses, so a different nesting gives a different string even when the nodes
  // are the same.
  std::string out = str_cat(node_kind_name(node.kind), "@", node.range.start, "-", node.range.end);
  switch (node.kind) {
    case NodeKind::Name: out += str_cat(" ", node.as<Name>().id); break;
    case NodeKind::Parameter: out += str_cat(" ", node.as<Parameter>().name.text); break;
    case NodeKind::Keyword: out += str_cat(" ", node.as<Keyword>().arg.text); break;
    case NodeKind::Attribute: out += str_cat(" .", node.as<Attribute>().attr.text); break;
    case NodeKind::NumberLiteral: out += str_cat(" ", node.as<NumberLiteral>().int_value); break;
    case NodeKind::StringPart: out += str_cat(" '", node.as<StringPart>().exact_value, "'"); break;
    case NodeKind::Alias: out += str_cat(" ", node.as<Alias>().name.text); break;
    case NodeKind::ImportFrom: {
      auto& n = node.as<ImportFrom>();
      // A missing module is written as "-", so that it differs from one that is present.
      out += str_cat(" level=", n.level, " module=", n.module.present() ? n.module.text : "-");
      break;
    }
    case NodeKind::Interpolation: {
      auto& n = node.as<Interpolation>();
      if (n.has_debug_text()) out += str_cat(" debug='", n.debug_text, "'");
      break;
    }
    // The operators are plain values in the Compare and not child nodes, so the walk below would
    // not show them.
    case NodeKind::Compare:
      for (CmpOp op : node.as<Compare>().ops) out += str_cat(" ", cmp_op_text(op));
      break;
    // Other kinds show only their kind, range and children. Values they hold themselves, such as
    // the names of a Global, are not in the text and need their own checks.
    default: break;
  }
  out += "(";
  for_each_child<ChildOrder::Source>(node, [&](const Node& child) { out += describe(child) + " "; });
  return out + ")";
}

// The arena must stay declared before the builder: members are initialized in declaration order,
// and the builder is constructed from the arena.
struct Fixture {
  AstArena arena;
  AstBuilder b{arena};
  uint32_t pos = 0;
  // Distinct, increasing ranges so that the description shows that ranges are kept.
  TextRange r() {
    // The first range is 2-3, the next 4-5, and so on. Where several calls are arguments of one
    // function, C++ leaves their order open, so which node gets which range can vary by compiler.
    // Tests should compare descriptions with each other and not with fixed numbers.
    pos += 2;
    return TextRange{pos, pos + 1};
  }
  Name* n(std::string_view id, ExprContext ctx = ExprContext::Load) { return b.name(r(), id, ctx); }
  Identifier id(std::string_view text) { return b.identifier(text, r()); }
};

// lambda __x=__x, *a: __x + obj.__x < f(__x=__x, *[__x for __x in y]) + f'{__x=}{__x:{__x}}'
Expr* sample_expression(Fixture& f) {
  auto* params = f.b.make<Parameters>(f.r());
  params->args = f.b.list<ParameterWithDefault*>(
      {f.b.parameter_with_default(f.r(), f.b.parameter(f.r(), f.id("__x")), f.n("__x"))});
  // The annotation gives the starred parameter a child node of its own to be copied.
  params->vararg = f.b.parameter(f.r(), f.id("a"), f.n("Ann"));
  auto* comp = f.b.make<ListComp>(f.r());
  comp->elt = f.n("__x");
  comp->generators = f.b.list<Comprehension*>(
      {f.b.comprehension(f.r(), f.n("__x", ExprContext::Store), f.n("y"))});
  auto* call = f.b.call(f.r(), f.n("f"), {f.b.starred(f.r(), comp)},
                        {f.b.keyword(f.r(), f.id("__x"), f.n("__x"))});
  auto* debug_field = f.b.make<Interpolation>(f.r());
  debug_field->expression = f.n("__x");
  debug_field->debug_text = f.b.text("__x=");
  debug_field->conversion = Conversion::Repr;
  auto* inner_field = f.b.make<Interpolation>(f.r());
  inner_field->expression = f.n("__x");
  auto* spec = f.b.make<FormatSpec>(f.r());
  spec->elements = f.b.list<InterpolatedElement*>({inner_field});
  auto* spec_field = f.b.make<Interpolation>(f.r());
  spec_field->expression = f.n("__x");
  spec_field->format_spec = spec;
  auto* part = f.b.make<FStringPart>(f.r());
  part->elements = f.b.list<InterpolatedElement*>({debug_field, spec_field});
  auto* fstring = f.b.make<FString>(f.r());
  fstring->parts = f.b.list<Node*>({part});
  // The first operand becomes the comparison's left side and the second its comparators[0]. A test
  // below walks down to the list comprehension by that path, so changing the shape here breaks it.
  Expr* operands[] = {
      f.b.bin_op(f.r(), f.n("__x"), Operator::Add, f.b.attribute(f.r(), f.n("obj"), f.id("__x"))),
      f.b.bin_op(f.r(), call, Operator::Add, fstring)};
  CmpOp ops[] = {CmpOp::Lt};
  auto* lambda = f.b.make<Lambda>(f.r());
  lambda->parameters = params;
  lambda->body = f.b.compare(f.r(), operands, ops);
  return lambda;
}

TEST(Clone, CopyIsStructurallyEqualWithFreshIdsAndNoSharedNodes) {
  Fixture f;
  Expr* original = sample_expression(f);
  uint32_t ids_before = f.arena.node_count();

  AstArena copies(f.arena);
  AstCloner cloner(copies);
  Expr* copy = cloner.clone_expr(*original);

  EXPECT_EQ(describe(*copy), describe(*original));
  std::vector<const Node*> original_nodes, copy_nodes;
  collect_nodes(*original, original_nodes);
  collect_nodes(*copy, copy_nodes);
  // A count that differs stops the test here, since the id and arena checks below rest on it.
  ASSERT_EQ(copy_nodes.size(), original_nodes.size());
  std::set<const Node*> originals(original_nodes.begin(), original_nodes.end());
  std::set<uint32_t> ids;
  for (const Node* node : copy_nodes) {
    EXPECT_EQ(originals.count(node), 0u) << "copy shares a node";
    // The original's ids lie below the node count taken before the copy, so an id from there on
    // can't belong to an original node.
    EXPECT_GE(node->node_id.raw(), ids_before);
    ids.insert(node->node_id.raw());
  }
  EXPECT_EQ(ids.size(), copy_nodes.size()) << "ids are unique";
  // Ids continue in the original arena after the copy.
  EXPECT_EQ(f.arena.node_count(), ids_before + copy_nodes.size());
}

TEST(Clone, RenamingTheCopyLeavesTheOriginalAlone) {
  Fixture f;
  Expr* original = sample_expression(f);
  // The text is taken before cloning, so a change made to the original by either the clone or the
  // rewrite shows up.
  std::string before = describe(*original);

  AstArena copies(f.arena);
  Expr* copy = AstCloner(copies).clone_expr(*original);
  // The new name is a view of a string literal, which lives as long as the program, so the tree
  // can keep it without owning the text.
  auto rename = [](std::string_view text) -> std::string_view {
    return text == "__x" ? std::string_view("_C__x") : text;
  };
  NameRewriter<decltype(rename)> rewriter(rename);
  rewriter.visit_expr(*copy);

  EXPECT_EQ(describe(*original), before);
  std::string after = describe(*copy);
  // Names (loads and stores, inside the comprehension, the f-string fields and the nested
  // format spec) and the parameter name change; the keyword name, the attribute name and the
  // debug text keep their text.
  std::string expected = before;
  // The "@" ends the kind's name, so "Parameter@" does not match a longer kind such as Parameters.
  for (std::string_view from : {"Name@", "Parameter@"}) {
    for (size_t at = expected.find(from); at != std::string::npos; at = expected.find(from, at + 1)) {
      // The first space after the kind and range stands right before the node's text: "Name@2-3
      // __x(" becomes "Name@2-3 _C__x(". Names such as `y` or `obj` fail the comparison and stay.
      size_t space = expected.find(' ', at);
      if (expected.compare(space + 1, 3, "__x") == 0) expected.replace(space + 1, 3, "_C__x");
    }
  }
  // Had nothing been replaced, the comparison below would also pass for a rewriter that does
  // nothing.
  ASSERT_NE(expected, before);
  EXPECT_EQ(after, expected);
  // These three make sure the sample still holds the texts that must not change; that they are
  // unchanged follows from the equality above.
  EXPECT_NE(after.find("Keyword@"), std::string::npos);
  EXPECT_NE(after.find(" .__x"), std::string::npos);
  EXPECT_NE(after.find("debug='__x='"), std::string::npos);
}

TEST(Clone, PartsOfExpressionsAndStatements) {
  Fixture f;
  auto* lambda = &sample_expression(f)->as<Lambda>();
  // The path is the right operand of `<`, the call on the left of its `+`, and the starred list
  // comprehension that is the first argument.
  auto* comp = &lambda->body->as<Compare>()
                    .comparators[0]
                    ->as<BinOp>()
                    .left->as<Call>()
                    .arguments->args[0]
                    ->as<Starred>()
                    .value->as<ListComp>();
  AstArena copies(f.arena);
  AstCloner cloner(copies);

  Parameters* params = cloner.clone_parameters(*lambda->parameters);
  EXPECT_NE(params, lambda->parameters);
  EXPECT_EQ(describe(*params), describe(*lambda->parameters));

  NodeList<Comprehension*> clauses = cloner.clone_comprehensions(comp->generators);
  ASSERT_EQ(clauses.size(), 1u);
  EXPECT_NE(clauses[0], comp->generators[0]);
  EXPECT_EQ(describe(*clauses[0]), describe(*comp->generators[0]));
  // Replacing the iterable in the copied clause must leave `y` in the original, which would fail
  // if both lists held the same Comprehension.
  clauses[0]->iter = f.n("changed");
  EXPECT_EQ(comp->generators[0]->iter->as<Name>().id, "y");

  // An empty parameter list built by hand, cloned.
  Parameters* empty = cloner.clone_parameters(*f.b.empty_parameters());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(empty->range, (TextRange{0, 0}));
}

TEST(Clone, ImportFromWithoutModuleName) {
  Fixture f;
  auto* import = f.b.make<ImportFrom>(TextRange{0, 40});
  import->module = f.b.identifier("__future__", TextRange{6, 16});
  import->level = 1;
  auto* alias = f.b.make<Alias>(TextRange{24, 40});
  alias->name = f.b.identifier("annotations", TextRange{24, 35});
  import->names = f.b.list<Alias*>({alias});

  AstArena copies(f.arena);
  // With the module gone and level 1 kept, the copy reads as `from . import annotations`. The
  // fields are checked one by one because the descriptions differ by design.
  ImportFrom* copy = AstCloner(copies).clone_import_from_without_module(*import);
  EXPECT_FALSE(copy->module.present());
  EXPECT_EQ(copy->level, 1u);
  EXPECT_EQ(copy->range, import->range);
  ASSERT_EQ(copy->names.size(), 1u);
  EXPECT_NE(copy->names[0], alias);
  EXPECT_EQ(copy->names[0]->name.text, "annotations");
  EXPECT_TRUE(import->module.present()) << "the original keeps its module";
}

TEST(Clone, WholeStatementsWithBodiesAndPatterns) {
  Fixture f;
  // match s: case [a, *rest] if g: x = 1
  auto* match = f.b.make<Match>(f.r());
  match->subject = f.n("s");
  auto* seq = f.b.make<MatchSequence>(f.r());
  auto* cap = f.b.make<MatchAs>(f.r());
  cap->name = f.id("a");
  auto* star = f.b.make<MatchStar>(f.r());
  star->name = f.id("rest");
  seq->patterns = f.b.list<Pattern*>({cap, star});
  auto* match_case = f.b.make<MatchCase>(f.r());
  match_case->pattern = seq;
  match_case->guard = f.n("g");
  match_case->body = f.b.list<Stmt*>(
      {f.b.assign(f.r(), {f.n("x", ExprContext::Store)}, f.b.int_literal(f.r(), 1))});
  match->cases = f.b.list<MatchCase*>({match_case});
  auto* global = f.b.make<Global>(f.r());
  global->names = f.b.list<Identifier>({f.id("g1"), f.id("g2")});
  // The end lies past every range handed out so far, so the module's range encloses its
  // children's.
  auto* module = f.b.make<Module>(TextRange{0, f.pos + 10});
  module->body = f.b.list<Stmt*>({match, global});

  AstArena copies(f.arena);
  Node* copy = AstCloner(copies).clone_node(*module);
  EXPECT_EQ(describe(*copy), describe(*module));
  auto& copied_global = copy->as<Module>().body[1]->as<Global>();
  // The names are Identifier values held in the list itself, so a shared array would show only by
  // its address; the description does not print them.
  EXPECT_NE(copied_global.names.begin(), global->names.begin()) << "lists are new arrays";
  EXPECT_EQ(copied_global.names[1].text, "g2");
}

// A module's copy lists the set displays of the copied tree, the copy of each display in the
// original's order, and keeps what the parse loaded the Unicode database module for.
TEST(Clone, ModuleCopyListsItsOwnSetDisplays) {
  ParseResult parsed = parse_module(
      "s = {'a', '\\N{BULLET}'}\ndef f(\u00e9):\n    return {'c'} | {({'d'}, e) for e in g}\n", PythonVersion::Py314);
  ASSERT_TRUE(parsed.ok());
  const Module& module = *parsed.module;
  // The three are `{'a', ...}`, `{'c'}` and `{'d'}`. The outer braces around `... for e in g` are
  // a set comprehension and don't count.
  ASSERT_EQ(module.set_displays.size(), 3u);
  AstArena copies(*parsed.arena);
  const Module& copy = AstCloner(copies).clone_node(module)->as<Module>();
  std::vector<const Node*> copied_nodes;
  collect_nodes(copy, copied_nodes);
  const std::set<const Node*> in_copy(copied_nodes.begin(), copied_nodes.end());
  ASSERT_EQ(copy.set_displays.size(), module.set_displays.size());
  for (uint32_t i = 0; i < copy.set_displays.size(); ++i) {
    // An entry still pointing at a display of the original fails here, even though its description
    // would match.
    EXPECT_TRUE(in_copy.count(copy.set_displays[i])) << "display " << i << " is a node of the copy";
    EXPECT_EQ(describe(*copy.set_displays[i]), describe(*module.set_displays[i]));
  }
  // The `\N{BULLET}` escape accounts for this flag and the non-ASCII parameter name for the next.
  EXPECT_TRUE(copy.looks_up_character_names);
  EXPECT_TRUE(copy.normalizes_names);
}

// A chain `a + a + ... + a` whose BinOps nest `depth` deep.
Expr* sum_chain(Fixture& f, uint32_t depth) {
  Expr* e = f.n("a");
  // Each round puts the tree so far on the left, so depth 10 gives 10 BinOps over 11 names. Being
  // a loop, it can build the deep tree without using stack for each level.
  for (uint32_t i = 0; i < depth; ++i) e = f.b.bin_op(f.r(), e, Operator::Add, f.n("a"));
  return e;
}

// Copying recurses once per level: a tree deeper than the stack holds runs out of memory
// instead of overrunning it, and a shallow one is copied on the same stack.
TEST(Clone, TreesDeeperThanTheStackRunOutOfMemory) {
  Fixture f;
  Expr* deep = sum_chain(f, 100000);
  Expr* shallow = sum_chain(f, 10);
  AstArena copies(f.arena);
  EXPECT_TRUE(testing::runs_out_of_memory_on_small_stack([&] { AstCloner(copies).clone_expr(*deep); }));
  // The same arena serves again after the failed deep clone, so running out of memory partway must
  // leave it usable.
  EXPECT_FALSE(testing::runs_out_of_memory_on_small_stack([&] { AstCloner(copies).clone_expr(*shallow); }));
}

}  // namespace
}  // namespace tulo::python
