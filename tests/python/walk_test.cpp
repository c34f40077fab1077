/*
 * Checks in which order, and how completely, for_each_child hands out the children of parsed
 * Python nodes. Each test parses a small program, then either walks the tree recursively, reducing
 * it to a string of leaf labels or a list of node ids, or calls for_each_child on a single node to
 * see how the callback's signature and result steer the iteration. Nodes are held by reference, so
 * each test keeps its ParseResult in a local while it uses them.
 */
#include "python/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/str_cat.h"
#include "python/parser.h"

namespace tulo::python {
namespace {

// EXPECT_TRUE records a failure without stopping, so the module is dereferenced even after parse
// errors. The result refers to what r.module points at, so callers pass a variable that outlives
// it, not a temporary.
const Module& parsed(const ParseResult& r) {
  EXPECT_TRUE(r.errors.empty()) << (r.errors.empty() ? "" : r.errors[0].message());
  return *r.module;
}

// The leaves met by a pre-order walk in `Order`: names, parameters ("p:x"), capture patterns
// ("as:x"), numbers, and literal pieces of strings ("lit").
template <ChildOrder Order>
void trace(const Node& node, std::string& out) {
  auto add = [&](std::string_view text) {
    if (!out.empty()) out += ' ';
    out += text;
  };
  // A kind that falls to the default adds no label but is still descended into. Text that is not a
  // node of a listed kind leaves no mark: `a(b, *c, d=e)[f:g:h].i` traces as `a b c e f g h`,
  // without the keyword d or the attribute i.
  switch (node.kind) {
    case NodeKind::Name: add(node.as<Name>().id); break;
    case NodeKind::Parameter: add(str_cat("p:", node.as<Parameter>().name.text)); break;
    case NodeKind::MatchAs: add(str_cat("as:", node.as<MatchAs>().name.text)); break;
    case NodeKind::NumberLiteral: add(str_cat(node.as<NumberLiteral>().int_value)); break;
    case NodeKind::StringPart:
    case NodeKind::InterpolatedLiteral:
      add("lit");
      break;
    default: break;
  }
  for_each_child<Order>(node, [&](const Node& child) { trace<Order>(child, out); });
}

template <ChildOrder Order>
std::string trace_of(const Module& module) {
  std::string out;
  trace<Order>(module, out);
  return out;
}

TEST(Walk, ChildOrders) {
  struct Case {
    std::string_view source;
    std::string_view source_order;
    std::string_view compile_order;
    std::string_view symbols_order;
  };
  // For `a: b = c` the compile order is value, annotation, target. In `[a for b in c if d for e in
  // f]` it takes each iterable before its target and the element last, while the symbols order
  // takes the target first. In `{a: b, **c, d: e}` the symbols order gives both keys, then the
  // three values. Parameter defaults precede the parameters in both: b d h, then p:a.
  const Case cases[] = {
      {"a = b = c", "a b c", "c a b", "a b c"},
      {"a += b", "a b", "b a", "a b"},
      {"a: b = c", "a b c", "c b a", "a b c"},
      {"for a in b: c\nelse: d", "a b c d", "b a c d", "a b c d"},
      {"type A[T: b] = c", "A b c", "c b A", "A b c"},
      {"(a := b)", "a b", "b a", "b a"},
      {"a if b else c", "a b c", "b a c", "b a c"},
      {"{a: b, **c, d: e}", "a b c d e", "a b c d e", "a d b c e"},
      {"[a for b in c if d for e in f]", "a b c d e f", "c b d f e a", "b c d e f a"},
      {"(a for b in c)", "a b c", "c b a", "b c a"},
      {"{a: b for c in d}", "a b c d", "d c a b", "c d b a"},
      {"def f(a: A = b, /, c: C = d, *e: E, g: G = h, **i: I) -> J: k",
       "p:a A b p:c C d p:e E p:g G h p:i I J k", "b d h p:a A p:c C p:e E p:g G p:i I J k",
       "b d h p:a A p:c C p:e E p:g G p:i I J k"},
      {"lambda a=b, *, c=d: e", "p:a b p:c d e", "b d p:a p:c e", "b d p:a p:c e"},
      {"match x:\n case {1: a, 2: b}: c", "x 1 as:a 2 as:b c", "x 1 2 as:a as:b c", "x 1 2 as:a as:b c"},
      {"f'{a}b{c:{d}x}'", "a lit c d lit", "a c d", "a c d"},
      {"'x' 'y'", "lit lit", "", ""},
      // Every other kind keeps its fields in declaration order.
      {"@a\nclass C[T](b, *c, d=e): f", "a b c e f", "a b c e f", "a b c e f"},
      {"a(b, *c, d=e)[f:g:h].i", "a b c e f g h", "a b c e f g h", "a b c e f g h"},
      {"try: a\nexcept b as c: d\nelse: e\nfinally: f", "a b d e f", "a b d e f", "a b d e f"},
      {"with a as b, c: d", "a b c d", "a b c d", "a b c d"},
      {"if a: b\nelif c: d\nelse: e", "a b c d e", "a b c d e", "a b c d e"},
  };
  for (const Case& c : cases) {
    ParseResult r = parse_module(c.source, PythonVersion::Py314);
    const Module& module = parsed(r);
    EXPECT_EQ(trace_of<ChildOrder::Source>(module), c.source_order) << c.source;
    EXPECT_EQ(trace_of<ChildOrder::Compile>(module), c.compile_order) << c.source;
    EXPECT_EQ(trace_of<ChildOrder::Symbols>(module), c.symbols_order) << c.source;
  }
}

// The orders differ in sequence only: every node below the module is reached in each, except
// the ones the compile and symbol orders leave out or pass through (literal pieces of
// strings, and a parameter's record, whose default and parameter come on their own).
template <ChildOrder Order>
void collect_ids(const Node& node, std::vector<uint32_t>& out) {
  for_each_child<Order>(node, [&](const Node& child) {
    out.push_back(child.node_id.raw());
    collect_ids<Order>(child, out);
  });
}

TEST(Walk, EveryOrderReachesTheSameNodes) {
  const char* program =
      "import a.b as c\nfrom . import d\nglobal e\n"
      "@dec\nasync def f[T: int = str, *Ts, **P](x: int = 1, /, y=2, *args: 'a', z: x = 3, **kw) -> r:\n"
      "    nonlocal g\n    del h[i], j.k\n    return await l\n"
      "class C(B, metaclass=M):\n    v: int = 1\n    w += 2\n"
      "type Alias[U] = list[U]\n"
      "while x:\n    break\nelse:\n    continue\n"
      "async with m() as (n, *o):\n    raise p from q\n"
      "try:\n    pass\nexcept* E as e:\n    assert s, t\n"
      "match u:\n"
      "    case [1, *rest] | {'k': v, **kw} if w: pass\n"
      "    case Point(1, y=None) as pt: pass\n"
      "    case -1 | 1+2j | a.b | None: pass\n"
      "x = {1: 2, **d}, {3}, [y for y in z if y], {k: v for k, v in w}, (g for g in h)\n"
      "y = lambda q, *r, s=1, **t: (yield), (yield from q), not a and b or c < d <= e\n"
      "z = f'{a!r:>{b}}' 'u', t'{c=}', b'x' rb'y', ..., 1.5, True\n"
      "w = a[1:2, ::3], *b, (c := 4) if d else -e\n";
  ParseResult r = parse_module(program, PythonVersion::Py314);
  const Module& module = parsed(r);
  std::vector<uint32_t> source;
  std::vector<uint32_t> compile;
  std::vector<uint32_t> symbols;
  collect_ids<ChildOrder::Source>(module, source);
  collect_ids<ChildOrder::Compile>(module, compile);
  collect_ids<ChildOrder::Symbols>(module, symbols);
  // Drop from the source order the nodes the others pass over.
  std::vector<const Node*> by_id(r.arena->node_count(), nullptr);
  // Maps each id back to its node, using the raw id as an index below node_count(). The walk must
  // be in source order, the one that filled `source`, so that each id looked up below has a
  // non-null entry.
  std::vector<const Node*> stack = {&module};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    by_id[n->node_id.raw()] = n;
    for_each_child<ChildOrder::Source>(*n, [&](const Node& child) { stack.push_back(&child); });
  }
  // Erases the ids of these nodes alone. What lies below a ParameterWithDefault was collected
  // under its own id and stays.
  std::erase_if(source, [&](uint32_t id) {
    NodeKind kind = by_id[id]->kind;
    return kind == NodeKind::StringPart || kind == NodeKind::BytesPart || kind == NodeKind::InterpolatedLiteral ||
           kind == NodeKind::ParameterWithDefault;
  });
  EXPECT_GT(source.size(), 200u);
  // Must run before the sorts, which remove the very difference in sequence it looks for.
  EXPECT_NE(source, compile);
  std::sort(source.begin(), source.end());
  std::sort(compile.begin(), compile.end());
  std::sort(symbols.begin(), symbols.end());
  // Equal sorted lists also agree in how often an id occurs, so the duplicate check on `compile`
  // covers the other two lists.
  EXPECT_EQ(source, compile);
  EXPECT_EQ(source, symbols);
  // No node is reached twice.
  EXPECT_EQ(std::adjacent_find(compile.begin(), compile.end()), compile.end());
}

// A callback returning bool can end the walk, and for_each_child then returns false; one returning
// void sees each child, and the call returns true.
TEST(Walk, FalseFromTheCallbackStopsTheWalk) {
  ParseResult r = parse_module("f(a, b, c)", PythonVersion::Py314);
  const Arguments& args = *parsed(r).body[0]->as<ExprStmt>().value->as<Call>().arguments;
  std::vector<std::string_view> seen;
  auto until_b = [&](const Node& child) {
    // Recorded before the decision, so `seen` includes the b that stops the walk but not c.
    seen.push_back(child.as<Name>().id);
    return child.as<Name>().id != "b";
  };
  EXPECT_FALSE(for_each_child(args, until_b));
  EXPECT_EQ(seen, (std::vector<std::string_view>{"a", "b"}));
  seen.clear();
  EXPECT_TRUE(for_each_child(args, [&](const Node& child) { seen.push_back(child.as<Name>().id); }));
  EXPECT_EQ(seen.size(), 3u);
}

// A callback that takes statement lists gets every body whole, in the node's child order.
TEST(Walk, StatementListsComeWholeWhenTheCallbackTakesThem) {
  ParseResult r = parse_module("for a in b:\n    c\n    d\nelse:\n    e\n", PythonVersion::Py314);
  const Stmt& loop = *parsed(r).body[0];
  // The overload for StmtList is what makes bodies arrive whole. A body is counted and not
  // descended into, so c, d and e leave no names. `out` is a reference, so a copy of the callback
  // still writes to the test's string.
  struct Callback {
    std::string& out;
    void operator()(const Node& child) { out += str_cat(child.as<Name>().id, " "); }
    void operator()(StmtList body) { out += str_cat("[", body.size(), "] "); }
  };
  std::string out;
  // Without an explicit order b comes before a, as the compile order gives for a `for` loop.
  for_each_child(loop, Callback{out});
  EXPECT_EQ(out, "b a [2] [1] ");
  out.clear();
  for_each_child<ChildOrder::Source>(loop, Callback{out});
  EXPECT_EQ(out, "a b [2] [1] ");
}

}  // namespace
}  // namespace tulo::python
