/*
 * Pins the order in which the syntax tree walk reaches the parts of each node, then how visitors
 * are customised and how much stack they use. Trees builds nodes by hand, Recorder walks them and
 * logs what its hooks see, and the order tests compare that log with a list of names. A hook that
 * overrides the default must call the matching walk function to go on to the children; leaving the
 * call out cuts that subtree off. The later tests rely on this to stay within a scope, to rename
 * in place and to measure the depth of the recursion.
 */
#include "python/visitor.h"

#include <gtest/gtest.h>

#include "cli/thread_pool.h"

#include <cstdint>
#include <string>
#include <vector>

#include "python/builder.h"

namespace tulo::python {
namespace {

// Trees for the order tests are built by hand; only the names matter, so every range is empty.
struct Trees {
  // Must stay declared before `b`, which is built on it; the nodes of a test live as long as its
  // Trees object.
  AstArena arena;
  AstBuilder b{arena};

  // The context plays no part in the expected order: some comprehension targets below are built as
  // Store and others keep the Load default.
  Name* n(std::string_view id, ExprContext ctx = ExprContext::Load) {
    return b.name(TextRange{}, id, ctx);
  }
  Identifier id(std::string_view text) { return b.identifier(text, TextRange{}); }
  template <typename T>
  T* make() {
    // Fields the caller does not set keep their defaults, and the tests lean on that for optional
    // parts, such as a lambda without parameters or an `else` clause without a test.
    return b.make<T>(TextRange{});
  }
  StmtList body(std::initializer_list<Stmt*> stmts) { return b.list(stmts); }
  Stmt* expr_stmt(Expr* e) { return b.expr_stmt(TextRange{}, e); }
  Parameter* param(std::string_view name, Expr* annotation = nullptr) {
    return b.parameter(TextRange{}, id(name), annotation);
  }
  // The default comes before the annotation, the reverse of Python's spelling: pwd("a", x, A)
  // stands for `a: A = x`. Both are Expr pointers, so swapping them compiles.
  ParameterWithDefault* pwd(std::string_view name, Expr* default_value = nullptr,
                            Expr* annotation = nullptr) {
    return b.parameter_with_default(TextRange{}, param(name, annotation), default_value);
  }
  Interpolation* field(Expr* e, std::initializer_list<InterpolatedElement*> spec = {},
                       bool has_spec = false) {
    auto* f = make<Interpolation>();
    f->expression = e;
    // An empty list normally means no format spec; has_spec asks for one without elements, as in
    // `{e:}`, so that the walk also meets that shape.
    if (has_spec || spec.size() > 0) {
      f->format_spec = make<FormatSpec>();
      f->format_spec->elements = b.list(spec);
    }
    return f;
  }
};

// Records, in visiting order, every Name (by id), every parameter (as "param:name") and the
// hooks for helper records that have no expression of their own.
struct Recorder : Visitor<Recorder> {
  std::vector<std::string> seen;
  void visit_expr(const Expr& e) {
    // Logged before descending, so a node precedes its children. The walk is called for names too,
    // which keeps the hook the same for every kind of node.
    if (auto* name = e.if_is<Name>()) seen.emplace_back(name->id);
    walk_expr(e);
  }
  void visit_parameter(const Parameter& p) {
    // Going in before the walk puts "param:args" ahead of its annotation "A1". The default value
    // is not reached from here; it belongs to the record around the parameter.
    seen.push_back("param:" + std::string(p.name.text));
    walk_parameter(p);
  }
  // Does not walk on, since an alias holds names and no expressions to log.
  void visit_alias(const Alias& a) { seen.push_back("alias:" + std::string(a.name.text)); }
  void visit_stmt(const Stmt& s) {
    // Marks the place of a body that has no names of its own, so that its position shows in the
    // log.
    if (s.is<Pass>()) seen.emplace_back("pass");
    walk_stmt(s);
  }
  void visit_pattern(const Pattern& p) {
    // The name is logged before the inner pattern, so `K(p) as r` gives "as:r", "K", "as:p",
    // although `r` comes last in the source.
    if (auto* as = p.if_is<MatchAs>()) seen.push_back("as:" + std::string(as->name.text));
    walk_pattern(p);
  }
};

std::vector<std::string> order_of_stmt(const Stmt& s) {
  // A new Recorder for each tree keeps one case's names out of the next. The root enters through
  // its hook and not through the walk function, so it is logged as well.
  Recorder r;
  r.visit_stmt(s);
  return r.seen;
}
std::vector<std::string> order_of_expr(const Expr& e) {
  Recorder r;
  r.visit_expr(e);
  return r.seen;
}
using Names = std::vector<std::string>;

// Where source order and evaluation order differ, the expected lists follow evaluation: a
// conditional gives its test first and a named expression its value before its target.
TEST(Visitor, ExpressionChildOrder) {
  Trees t;
  struct Case {
    const char* what;
    Expr* expr;
    Names expected;
  };
  // f(a, *b, k=c, **d)
  auto* call = t.b.call(TextRange{}, t.n("f"), {t.n("a"), t.b.starred(TextRange{}, t.n("b"))},
                        {t.b.keyword(TextRange{}, t.id("k"), t.n("c")),
                         t.b.keyword(TextRange{}, Identifier{}, t.n("d"))});
  // [e for x in it if c1 if c2 for y in it2]
  auto* list_comp = t.make<ListComp>();
  // The element is written first but is visited last. Each clause gives its iterable, its target
  // and then its conditions, so the result is it, x, c1, c2, it2, y, e.
  list_comp->elt = t.n("e");
  list_comp->generators = t.b.list<Comprehension*>(
      {t.b.comprehension(TextRange{}, t.n("x", ExprContext::Store), t.n("it"),
                         {t.n("c1"), t.n("c2")}),
       t.b.comprehension(TextRange{}, t.n("y", ExprContext::Store), t.n("it2"))});
  // {k: v for x in it}
  auto* dict_comp = t.make<DictComp>();
  dict_comp->key = t.n("k");
  dict_comp->value = t.n("v");
  dict_comp->generators =
      t.b.list<Comprehension*>({t.b.comprehension(TextRange{}, t.n("x"), t.n("it"))});
  // {k: v, **m}
  auto* dict = t.make<Dict>();
  // A null key stands for `**m`. The walk has to step over it and still visit the value.
  dict->items = t.b.list<DictItem>({{t.n("k"), t.n("v")}, {nullptr, t.n("m")}});
  // b if a else c
  auto* if_exp = t.make<IfExp>();
  if_exp->body = t.n("b");
  if_exp->test = t.n("a");
  if_exp->orelse = t.n("c");
  // (x := v)
  auto* named = t.make<NamedExpr>();
  named->target = t.n("x", ExprContext::Store);
  named->value = t.n("v");
  // f'{a:{b}>{c!r}}{d=}' t'{e}'
  auto* fpart = t.make<FStringPart>();
  // The expressions nested in a format spec come after the field's own expression and before the
  // next field, so the order is a, b, c, d. The literal between them adds no entry.
  fpart->elements = t.b.list<InterpolatedElement*>(
      {t.field(t.n("a"), {t.field(t.n("b")), t.make<InterpolatedLiteral>(), t.field(t.n("c"))}),
       t.field(t.n("d"))});
  auto* fstring = t.make<FString>();
  // An f-string can be joined with plain strings, so its parts are a list of Node pointers. The
  // plain part is borrowed from a string literal node and leaves no trace in the log.
  fstring->parts = t.b.list<Node*>({t.b.string_literal(TextRange{}, "s")->parts[0], fpart});
  auto* tpart = t.make<TStringPart>();
  tpart->elements = t.b.list<InterpolatedElement*>({t.field(t.n("e"), {}, true)});
  auto* tstring = t.make<TString>();
  tstring->parts = t.b.list<TStringPart*>({tpart});
  // lambda a=d1, /, b=d2, *args: A1, k=d3, **kw: A2: body
  auto* params = t.make<Parameters>();
  // All five groups of parameters are filled to pin two passes: first every default, d1, d2 and
  // d3, as they are evaluated in the enclosing scope, and then the parameters in order, each with
  // its annotation. A single pass would mix the two.
  params->posonlyargs = t.b.list<ParameterWithDefault*>({t.pwd("a", t.n("d1"))});
  params->args = t.b.list<ParameterWithDefault*>({t.pwd("b", t.n("d2"))});
  params->vararg = t.param("args", t.n("A1"));
  params->kwonlyargs = t.b.list<ParameterWithDefault*>({t.pwd("k", t.n("d3"))});
  params->kwarg = t.param("kw", t.n("A2"));
  auto* lambda = t.make<Lambda>();
  lambda->parameters = params;
  lambda->body = t.n("body");
  auto* bare_lambda = t.make<Lambda>();
  bare_lambda->body = t.n("body");
  // a < b < c
  Expr* operands[] = {t.n("a"), t.n("b"), t.n("c")};
  // A chain has one operator fewer than operands.
  CmpOp ops[] = {CmpOp::Lt, CmpOp::Lt};
  auto* compare = t.b.compare(TextRange{}, operands, ops);
  // x[lo:hi:st].attr
  auto* slice = t.make<Slice>();
  slice->lower = t.n("lo");
  slice->upper = t.n("hi");
  slice->step = t.n("st");
  // The attribute name is an Identifier and not an expression, so "attr" is absent from the
  // expected list.
  auto* attr = t.b.attribute(TextRange{}, t.b.subscript(TextRange{}, t.n("x"), slice), t.id("attr"));

  // The rows hold pointers to nodes made from `t`, so `t` has to live until the loop is done.
  const Case cases[] = {
      {"call", call, {"f", "a", "b", "c", "d"}},
      {"list comprehension", list_comp, {"it", "x", "c1", "c2", "it2", "y", "e"}},
      {"dict comprehension", dict_comp, {"it", "x", "k", "v"}},
      {"dict display", dict, {"k", "v", "m"}},
      {"conditional", if_exp, {"a", "b", "c"}},
      {"named expression", named, {"v", "x"}},
      {"f-string", fstring, {"a", "b", "c", "d"}},
      {"t-string", tstring, {"e"}},
      {"lambda",
       lambda,
       {"d1", "d2", "d3", "param:a", "param:b", "param:args", "A1", "param:k", "param:kw", "A2",
        "body"}},
      {"lambda without parameters", bare_lambda, {"body"}},
      {"comparison", compare, {"a", "b", "c"}},
      {"subscript and slice", attr, {"x", "lo", "hi", "st"}},
  };
  for (const Case& c : cases) EXPECT_EQ(order_of_expr(*c.expr), c.expected) << c.what;
}

// Assignments give the value before the targets, and compound statements give their header before
// their body. Names held as Identifier, such as those of functions and classes, are absent from
// the expected lists.
TEST(Visitor, StatementChildOrder) {
  Trees t;
  auto pass = [&] { return t.make<Pass>(); };
  struct Case {
    const char* what;
    Stmt* stmt;
    Names expected;
  };

  // The value comes first, then the targets from left to right, as Python evaluates them.
  auto* assign = t.b.assign(TextRange{}, {t.n("t1"), t.n("t2")}, t.n("v"));
  auto* aug = t.make<AugAssign>();
  aug->target = t.n("t");
  aug->value = t.n("v");
  auto* ann = t.make<AnnAssign>();
  ann->target = t.n("t");
  ann->annotation = t.n("A");
  ann->value = t.n("v");
  // Without a value the walk has to skip the null field and go on to the annotation and the
  // target.
  auto* ann_bare = t.make<AnnAssign>();
  ann_bare->target = t.n("t");
  ann_bare->annotation = t.n("A");

  auto* for_stmt = t.make<For>();
  // The iterable is visited ahead of the target, though the target is written first.
  for_stmt->target = t.n("t");
  for_stmt->iter = t.n("it");
  for_stmt->body = t.body({t.expr_stmt(t.n("b"))});
  for_stmt->orelse = t.body({t.expr_stmt(t.n("o"))});

  auto* if_stmt = t.make<If>();
  if_stmt->test = t.n("c");
  if_stmt->body = t.body({t.expr_stmt(t.n("b"))});
  // The `elif` and `else` branches are records in a list and not nested If nodes. An `else` has a
  // null test, so only its body shows up.
  auto* elif = t.make<ElifElseClause>();
  elif->test = t.n("c2");
  elif->body = t.body({t.expr_stmt(t.n("b2"))});
  auto* else_clause = t.make<ElifElseClause>();
  else_clause->body = t.body({pass()});
  if_stmt->clauses = t.b.list<ElifElseClause*>({elif, else_clause});

  auto* with = t.make<With>();
  auto* item1 = t.make<WithItem>();
  // An item's target follows its own context expression and comes before the next item's, giving
  // cm1, v1, cm2. The second item has no target.
  item1->context_expr = t.n("cm1");
  item1->optional_vars = t.n("v1");
  auto* item2 = t.make<WithItem>();
  item2->context_expr = t.n("cm2");
  with->items = t.b.list<WithItem*>({item1, item2});
  with->body = t.body({pass()});

  auto* try_stmt = t.make<Try>();
  // The order is body, exception type, handler body, `else` and then `finally`.
  try_stmt->body = t.body({t.expr_stmt(t.n("b"))});
  auto* handler = t.make<ExceptHandler>();
  handler->type = t.n("E");
  handler->body = t.body({t.expr_stmt(t.n("h"))});
  try_stmt->handlers = t.b.list<ExceptHandler*>({handler});
  try_stmt->orelse = t.body({t.expr_stmt(t.n("o"))});
  try_stmt->finalbody = t.body({t.expr_stmt(t.n("f"))});

  // match s: case K(p, kw=q) as r if g: pass / case {k1: m1, **rest}: pass
  auto* match = t.make<Match>();
  match->subject = t.n("s");
  // A MatchAs with a name and no inner pattern is a plain capture; as_r below sets both.
  auto capture = [&](std::string_view name) {
    auto* as = t.make<MatchAs>();
    as->name = t.id(name);
    return as;
  };
  auto* cls = t.make<MatchClass>();
  cls->cls = t.n("K");
  cls->arguments = t.make<PatternArguments>();
  cls->arguments->patterns = t.b.list<Pattern*>({capture("p")});
  auto* pkw = t.make<PatternKeyword>();
  pkw->attr = t.id("kw");
  pkw->pattern = capture("q");
  cls->arguments->keywords = t.b.list<PatternKeyword*>({pkw});
  auto* as_r = t.make<MatchAs>();
  as_r->pattern = cls;
  as_r->name = t.id("r");
  auto* case1 = t.make<MatchCase>();
  // The guard is visited after the whole pattern, since it may use the names captured there, and
  // before the body.
  case1->pattern = as_r;
  case1->guard = t.n("g");
  case1->body = t.body({pass()});
  auto* mapping = t.make<MatchMapping>();
  mapping->keys = t.b.list<Expr*>({t.n("k1")});
  mapping->patterns = t.b.list<Pattern*>({capture("m1")});
  // The rest name is an Identifier and not a pattern, so it reaches no hook of Recorder and "rest"
  // is not in the expected list.
  mapping->rest = t.id("rest");
  auto* case2 = t.make<MatchCase>();
  case2->pattern = mapping;
  case2->body = t.body({pass()});
  match->cases = t.b.list<MatchCase*>({case1, case2});

  // @d def f[T: B = D](a: A = x) -> R: body
  auto* def = t.make<FunctionDef>();
  auto* decorator = t.make<Decorator>();
  decorator->expression = t.n("d");
  def->decorator_list = t.b.list<Decorator*>({decorator});
  def->name = t.id("f");
  auto* type_var = t.make<TypeVar>();
  // The type parameter's name is not logged, but its bound and then its default are. They come
  // after the decorators and before the defaults of the function's parameters.
  type_var->name = t.id("T");
  type_var->bound = t.n("B");
  type_var->default_value = t.n("D");
  def->type_params = t.make<TypeParams>();
  def->type_params->items = t.b.list<TypeParam*>({type_var});
  def->parameters = t.make<Parameters>();
  def->parameters->args = t.b.list<ParameterWithDefault*>({t.pwd("a", t.n("x"), t.n("A"))});
  // The return annotation follows the parameters and their annotations, and the body comes last.
  def->returns = t.n("R");
  def->body = t.body({t.expr_stmt(t.n("body"))});

  // class C(B1, *B2, metaclass=M): pass
  auto* class_def = t.make<ClassDef>();
  class_def->name = t.id("C");
  class_def->arguments = t.make<Arguments>();
  // Positional bases, starred ones included, come before keyword values. The keyword's own name is
  // not an expression and is not logged.
  class_def->arguments->args = t.b.list<Expr*>({t.n("B1"), t.b.starred(TextRange{}, t.n("B2"))});
  class_def->arguments->keywords =
      t.b.list<Keyword*>({t.b.keyword(TextRange{}, t.id("metaclass"), t.n("M"))});
  class_def->body = t.body({pass()});

  auto* alias_stmt = t.make<TypeAlias>();
  // The aliased value is visited first, then the type parameters with their defaults, and the name
  // being bound last: v, TD, X.
  alias_stmt->name = t.n("X", ExprContext::Store);
  auto* tvt = t.make<TypeVarTuple>();
  tvt->name = t.id("Ts");
  tvt->default_value = t.n("TD");
  alias_stmt->type_params = t.make<TypeParams>();
  alias_stmt->type_params->items = t.b.list<TypeParam*>({tvt});
  alias_stmt->value = t.n("v");

  auto* import = t.make<ImportFrom>();
  auto* alias = t.make<Alias>();
  alias->name = t.id("a");
  import->names = t.b.list<Alias*>({alias});

  auto* raise = t.make<Raise>();
  raise->exc = t.n("e");
  raise->cause = t.n("c");
  auto* assert_stmt = t.make<Assert>();
  assert_stmt->test = t.n("t");
  assert_stmt->msg = t.n("m");

  const Case cases[] = {
      {"assign", assign, {"v", "t1", "t2"}},
      {"augmented assign", aug, {"v", "t"}},
      {"annotated assign", ann, {"v", "A", "t"}},
      {"annotated declaration", ann_bare, {"A", "t"}},
      {"for", for_stmt, {"it", "t", "b", "o"}},
      {"if/elif/else", if_stmt, {"c", "b", "c2", "b2", "pass"}},
      {"with", with, {"cm1", "v1", "cm2", "pass"}},
      {"try", try_stmt, {"b", "E", "h", "o", "f"}},
      {"match", match, {"s", "as:r", "K", "as:p", "as:q", "g", "pass", "k1", "as:m1", "pass"}},
      {"def", def, {"d", "B", "D", "x", "param:a", "A", "R", "body"}},
      {"class", class_def, {"B1", "B2", "M", "pass"}},
      {"type alias", alias_stmt, {"v", "TD", "X"}},
      {"import", import, {"alias:a"}},
      {"raise", raise, {"e", "c"}},
      {"assert", assert_stmt, {"t", "m"}},
  };
  for (const Case& c : cases) EXPECT_EQ(order_of_stmt(*c.stmt), c.expected) << c.what;
}

// Overriding one hook and handing the rest back to the default walk: a visitor that stays in
// the current scope (no lambda bodies, only the first iterable of a generator expression).
struct ScopeLocalNames : Visitor<ScopeLocalNames> {
  std::vector<std::string> names;
  void visit_expr(const Expr& e) {
    switch (e.kind) {
      case NodeKind::Lambda:
        // Only the parameters are entered, because their defaults are evaluated in the enclosing
        // scope. Returning without a walk leaves the body out.
        if (auto* p = e.as<Lambda>().parameters) visit_parameters(*p);
        return;
      case NodeKind::GeneratorExp:
        // Python evaluates the first iterable outside the generator's own scope. Indexing without
        // a check is allowed because a generator expression has at least one clause.
        visit_expr(*e.as<GeneratorExp>().generators[0]->iter);
        return;
      case NodeKind::Name: names.emplace_back(e.as<Name>().id); return;
      default: walk_expr(e);
    }
  }
  // Left empty so that annotations are not entered. Defaults are still collected, as they are
  // reached from the surrounding record.
  void visit_parameter(const Parameter&) {}
};

TEST(Visitor, SingleHookOverrideFallsBackToDefaultWalk) {
  Trees t;
  auto* lambda = t.make<Lambda>();
  lambda->parameters = t.make<Parameters>();
  lambda->parameters->args = t.b.list<ParameterWithDefault*>({t.pwd("p", t.n("dflt"))});
  lambda->body = t.n("inside_lambda");
  auto* gen = t.make<GeneratorExp>();
  gen->elt = t.n("inside_gen");
  gen->generators =
      t.b.list<Comprehension*>({t.b.comprehension(TextRange{}, t.n("x"), t.n("first_iter"))});
  auto* call = t.b.call(TextRange{}, t.n("f"), {lambda, gen});
  ScopeLocalNames v;
  v.visit_expr(*call);
  // The names inside_lambda, inside_gen and x must be missing, as they belong to the inner scopes.
  // The call itself has no case in the switch and goes through the default walk.
  EXPECT_EQ(v.names, (Names{"f", "dflt", "first_iter"}));
}

TEST(Visitor, VisitNodeDispatchesHelperRecordsToTheirHooks) {
  Trees t;
  auto* kw = t.b.keyword(TextRange{}, t.id("k"), t.n("v"));
  auto* clause = t.b.comprehension(TextRange{}, t.n("x"), t.n("it"));
  // One Recorder serves all three calls, so its log shows them in turn: v from the keyword, it and
  // x from the clause, and then d, param:p and A from the parameter.
  Recorder r;
  r.visit_node(*kw);
  r.visit_node(*clause);
  r.visit_node(*t.pwd("p", t.n("d"), t.n("A")));
  EXPECT_EQ(r.seen, (Names{"v", "it", "x", "d", "param:p", "A"}));
}

TEST(Visitor, TransformerRewritesInPlace) {
  Trees t;
  // x + y * x
  auto* e = t.b.bin_op(TextRange{}, t.n("x"), Operator::Add,
                       t.b.bin_op(TextRange{}, t.n("y"), Operator::Mult, t.n("x")));
  // Hooks of a Transformer receive nodes they may change, so a rename needs no new tree.
  struct Upper : Transformer<Upper> {
    void visit_expr(Expr& e) {
      if (auto* name = e.if_is<Name>()) {
        if (name->id == "x") name->id = "X";
      }
      // The walk goes on after the rename; without it the root addition would be the only node
      // seen and neither `x` would change.
      walk_expr(e);
    }
  } upper;
  upper.visit_expr(*e);
  EXPECT_EQ(order_of_expr(*e), (Names{"X", "y", "X"}));
}

// Each nesting level of an expression costs the walk a few small frames; measure how many
// bytes, so that the depth the parser admits can be matched with the workers' stack size.
struct DepthProbe : Visitor<DepthProbe> {
  // Zero means not set yet, so the first and outermost visit fills it in.
  uintptr_t top = 0;
  // Starts at the highest address so that the first visit replaces it.
  uintptr_t deepest = UINTPTR_MAX;
  void visit_expr(const Expr& e) {
    char marker;
    // The address of a local stands in for the stack pointer. This counts on a stack that grows
    // towards lower addresses, where a deeper call has a smaller one.
    auto here = reinterpret_cast<uintptr_t>(&marker);
    if (top == 0) top = here;
    if (here < deepest) deepest = here;
    walk_expr(e);
  }
};

TEST(Visitor, StackUsePerNestingLevel) {
  Trees t;
  constexpr int kDepth = 2000;
  Expr* e = t.n("x");
  // 2000 operators around one name make 2001 visits and so 2000 steps from the first marker to the
  // deepest. Dividing by kDepth therefore gives the cost of one level.
  for (int i = 0; i < kDepth; ++i) e = t.b.unary_op(TextRange{}, UnaryOpKind::Not, e);
  DepthProbe probe;
  // A worker-sized stack: sanitizer frames make 2000 levels too deep for the default 8 MiB.
  auto pool = cli::ThreadPool::create(1);
  ASSERT_TRUE(pool.ok());
  // The walk has to run on the worker, since the test's own thread may have a smaller stack. The
  // probe is read after the call returns.
  pool.value()->run(1, [&](size_t) { probe.visit_expr(*e); });
  double per_level = static_cast<double>(probe.top - probe.deepest) / kDepth;
  // Stored in the test report, so that the figure can be followed even while the bound holds.
  RecordProperty("stack_bytes_per_level", std::to_string(per_level));
  // The bound only catches a walk that got heavy; sanitizer builds have much larger frames.
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(per_level, 8192.0);
#else
  // At this bound the 2000 levels take about 1 MB in all; the larger one allows some 16 MB.
  EXPECT_LT(per_level, 512.0);
#endif
}

}  // namespace
}  // namespace tulo::python
