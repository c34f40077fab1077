// Expression shapes, await/yield searches, builtin-call recognition, loop-tail and reference
// shapes, reachable tuple calls and calls of global names.
#include <string>

#include "common/invariant.h"
#include "compiler/constant/folding.h"
#include "compiler/scope/predicates.h"

namespace tulo::compiler::scope {

using namespace python;

namespace {

// The defaults (positional-only, positional, keyword-only) of a parameter list.
template <typename F>
void for_each_default(const Parameters& p, F&& f) {
  // A parameter without a default holds a null default_value and is skipped, so `lambda a, b=1, *,
  // c=2: a` gives f the expressions 1 and 2. Searches that stay out of a lambda's body still come
  // here, because defaults are evaluated by the code that creates the lambda, not when it is
  // called.
  for (const ParameterWithDefault* a : p.posonlyargs) {
    if (a->default_value) f(*a->default_value);
  }
  for (const ParameterWithDefault* a : p.args) {
    if (a->default_value) f(*a->default_value);
  }
  for (const ParameterWithDefault* a : p.kwonlyargs) {
    if (a->default_value) f(*a->default_value);
  }
}

// The defaults, then the annotations (positional-only, positional, *args, keyword-only,
// **kwargs).
template <typename F>
void for_each_parameter_part(const Parameters& p, F&& f) {
  // The callable is handed on as an lvalue, not forwarded, because it is called again for the
  // annotations below and must not have been moved from.
  for_each_default(p, f);
  for (const ParameterWithDefault* a : p.posonlyargs) {
    if (a->parameter->annotation) f(*a->parameter->annotation);
  }
  for (const ParameterWithDefault* a : p.args) {
    if (a->parameter->annotation) f(*a->parameter->annotation);
  }
  if (p.vararg && p.vararg->annotation) f(*p.vararg->annotation);
  for (const ParameterWithDefault* a : p.kwonlyargs) {
    if (a->parameter->annotation) f(*a->parameter->annotation);
  }
  if (p.kwarg && p.kwarg->annotation) f(*p.kwarg->annotation);
}

// Literal pieces carry no expression and are passed over. A format spec can hold interpolations of
// its own, hence the recursion: `f"{x:{w}}"` gives x and then w. The callable comes in by
// reference so that all levels of nesting share its state.
template <typename F>
void for_each_interpolation(const NodeList<InterpolatedElement*>& elements, F& f) {
  for (const InterpolatedElement* el : elements) {
    if (const Interpolation* i = el->if_is<Interpolation>()) {
      f(*i->expression);
      if (i->format_spec) for_each_interpolation(i->format_spec->elements, f);
    }
  }
}

// Gives everything in the clauses except the element, which the caller adds afterwards. For `[e
// for x in a if p for y in b]` the order is a, x, p, b, y, and then e from for_each_subexpression.
// No scope distinction is made here: searches that may look only at the first iterable of a
// generator expression handle that kind before they get this far.
template <typename F>
void for_each_clause_part(const NodeList<Comprehension*>& generators, F& f) {
  for (const Comprehension* c : generators) {
    f(*c->iter);
    f(*c->target);
    for (const Expr* i : c->ifs) f(*i);
  }
}

// The direct sub-expressions in the parser's walk order. A lambda gives its parameter part
// and then its body (members that treat lambdas otherwise handle them first).
template <typename F>
void for_each_subexpression(const Expr& e, F&& f) {
  switch (e.kind) {
    case NodeKind::BoolOp:
      for (const Expr* v : e.as<BoolOp>().values) f(*v);
      return;
    case NodeKind::NamedExpr:
      f(*e.as<NamedExpr>().value);
      f(*e.as<NamedExpr>().target);
      return;
    case NodeKind::BinOp:
      f(*e.as<BinOp>().left);
      f(*e.as<BinOp>().right);
      return;
    case NodeKind::UnaryOp:
      f(*e.as<UnaryOp>().operand);
      return;
    case NodeKind::Lambda: {
      const auto& n = e.as<Lambda>();
      if (n.parameters) for_each_parameter_part(*n.parameters, f);
      f(*n.body);
      return;
    }
    case NodeKind::IfExp:
      f(*e.as<IfExp>().test);
      f(*e.as<IfExp>().body);
      f(*e.as<IfExp>().orelse);
      return;
    case NodeKind::Dict:
      for (const DictItem& item : e.as<Dict>().items) {
        // The key is null for a `**mapping` entry, which has only a value to visit.
        if (item.key) f(*item.key);
        f(*item.value);
      }
      return;
    case NodeKind::Set:
      for (const Expr* v : e.as<Set>().elts) f(*v);
      return;
    case NodeKind::ListComp:
      for_each_clause_part(e.as<ListComp>().generators, f);
      f(*e.as<ListComp>().elt);
      return;
    case NodeKind::SetComp:
      for_each_clause_part(e.as<SetComp>().generators, f);
      f(*e.as<SetComp>().elt);
      return;
    case NodeKind::GeneratorExp:
      for_each_clause_part(e.as<GeneratorExp>().generators, f);
      f(*e.as<GeneratorExp>().elt);
      return;
    case NodeKind::DictComp: {
      const auto& n = e.as<DictComp>();
      for_each_clause_part(n.generators, f);
      if (n.key) f(*n.key);
      f(*n.value);
      return;
    }
    case NodeKind::Await:
      f(*e.as<Await>().value);
      return;
    case NodeKind::Yield:
      if (e.as<Yield>().value) f(*e.as<Yield>().value);
      return;
    case NodeKind::YieldFrom:
      f(*e.as<YieldFrom>().value);
      return;
    case NodeKind::Compare: {
      const auto& n = e.as<Compare>();
      f(*n.left);
      for (const Expr* c : n.comparators) f(*c);
      return;
    }
    case NodeKind::Call: {
      const auto& n = e.as<Call>();
      f(*n.func);
      for (const Expr* a : n.arguments->args) f(*a);
      for (const Keyword* k : n.arguments->keywords) f(*k->value);
      return;
    }
    case NodeKind::FString:
      for (const Node* part : e.as<FString>().parts) {
        // Parts of an implicit concatenation that are not f-strings, such as the first one in `"a"
        // f"{x}"`, contain no expressions.
        if (const FStringPart* p = part->if_is<FStringPart>()) for_each_interpolation(p->elements, f);
      }
      return;
    case NodeKind::TString:
      for (const TStringPart* part : e.as<TString>().parts) for_each_interpolation(part->elements, f);
      return;
    case NodeKind::Attribute:
      f(*e.as<Attribute>().value);
      return;
    case NodeKind::Subscript:
      f(*e.as<Subscript>().value);
      f(*e.as<Subscript>().slice);
      return;
    case NodeKind::Starred:
      f(*e.as<Starred>().value);
      return;
    case NodeKind::List:
      for (const Expr* v : e.as<List>().elts) f(*v);
      return;
    case NodeKind::Tuple:
      for (const Expr* v : e.as<Tuple>().elts) f(*v);
      return;
    case NodeKind::Slice: {
      const auto& n = e.as<Slice>();
      if (n.lower) f(*n.lower);
      if (n.upper) f(*n.upper);
      if (n.step) f(*n.step);
      return;
    }
    // Names, literals and other kinds without operands end the recursion of every search built on
    // this walk. A new expression kind that has operands needs a case above, or the searches will
    // silently treat it as a leaf.
    default:
      return;
  }
}

// One operator is a plain comparison; from two on, as in `a < b < c`, the later comparisons are
// evaluated only if the earlier ones hold, so the expression branches.
bool is_chained_compare(const Expr& e) {
  const Compare* c = e.if_is<Compare>();
  return c != nullptr && c->ops.size() >= 2;
}

// Generator expressions are left out on purpose: they run in a frame of their own, and the
// searches below choose separately how to treat them.
bool is_inlined_comprehension(const Expr& e) {
  return e.is<ListComp>() || e.is<SetComp>() || e.is<DictComp>();
}

bool is_literal(const Expr& e) {
  switch (e.kind) {
    case NodeKind::StringLiteral:
    case NodeKind::BytesLiteral:
    case NodeKind::NumberLiteral:
    case NodeKind::BooleanLiteral:
    case NodeKind::NoneLiteral:
    case NodeKind::EllipsisLiteral:
      return true;
    default:
      return false;
  }
}

// The family of expression-shape members: a hit rule, kinds not entered, and what of a lambda
// is looked at.
enum class LambdaMode : uint8_t { Full, ParametersOnly, NotEntered };

// The three settings are applied in a fixed order at each node: the hit rule first, then the kinds
// not entered, then the lambda mode. A node can therefore count as a hit although its kind is
// never entered, and a lambda can be a hit whatever its mode is.
template <typename Hit, typename NotEntered>
struct ShapeSearch {
  Hit hit;
  NotEntered not_entered;
  LambdaMode lambda;

  // The result is an accumulator: it is only ever set to true, so the caller must start it at
  // false, and one flag can be carried across several expressions to ask whether any of them
  // matches. Once it is set, the remaining calls return at once.
  void visit(bool& found, const Expr& e) const {
    if (found) return;
    if (hit(e)) {
      found = true;
      return;
    }
    if (not_entered(e)) return;
    if (const Lambda* l = e.if_is<Lambda>()) {
      if (lambda == LambdaMode::NotEntered) return;
      // In this mode the body is skipped, but defaults and annotations are still searched. Full
      // mode falls through to the general walk, which gives the parameter part and then the body.
      if (lambda == LambdaMode::ParametersOnly) {
        if (l->parameters) parameters(found, *l->parameters);
        return;
      }
    }
    for_each_subexpression(e, [&](const Expr& child) { visit(found, child); });
  }

  // Also an entry point of its own, for callers that hold a parameter list and no lambda. It
  // ignores the lambda mode for that list: even with NotEntered the given parameters are searched,
  // and only lambdas nested inside them are left alone.
  void parameters(bool& found, const Parameters& p) const {
    for_each_parameter_part(p, [&](const Expr& child) { visit(found, child); });
  }
};

template <typename Hit, typename NotEntered>
ShapeSearch<Hit, NotEntered> shape(Hit hit, NotEntered not_entered, LambdaMode lambda) {
  return ShapeSearch<Hit, NotEntered>{hit, not_entered, lambda};
}

auto nothing = [](const Expr&) { return false; };

// Comprehensions and generator expressions count as branching in themselves, whatever they
// contain. `lambda: a and b` is no hit because its body is not searched, while `lambda x=(a and
// b): x` is one through the default.
const auto kBranching = shape(
    [](const Expr& e) {
      return e.is<BoolOp>() || e.is<IfExp>() || is_inlined_comprehension(e) || e.is<GeneratorExp>() ||
             is_chained_compare(e);
    },
    nothing, LambdaMode::ParametersOnly);

// Narrower than kBranching: comprehensions and generator expressions are neither hits nor entered,
// and lambdas are skipped with their defaults. `[a and b for a in c]` is a hit for kBranching but
// not here.
const auto kBranchingKinds = shape([](const Expr& e) { return e.is<BoolOp>() || e.is<IfExp>() || is_chained_compare(e); },
                                   [](const Expr& e) { return is_inlined_comprehension(e) || e.is<GeneratorExp>(); },
                                   LambdaMode::NotEntered);

// A plain `yield` is not a hit, and a generator expression is skipped whole, its first iterable
// included. An `async for` clause does not count by itself either. expression_contains_await
// differs on these last two points, so the two searches cannot replace each other.
const auto kAwaitOrYieldFrom = shape([](const Expr& e) { return e.is<Await>() || e.is<YieldFrom>(); },
                                     [](const Expr& e) { return e.is<GeneratorExp>(); }, LambdaMode::ParametersOnly);

}  // namespace

void expr_vetoes_folding(bool& found, PythonVersion target, const Expr& e) {
  // The two sets of rules do not overlap. Below 3.14 an f-string or a slice anywhere in the
  // expression is a hit and `not (a, b)` is not; from 3.14 on only `not` applied directly to a
  // tuple display is.
  bool old_rules = !at_least(target, PythonVersion::Py314);
  shape(
      [old_rules](const Expr& x) {
        if (old_rules) return x.is<FString>() || x.is<Slice>();
        const UnaryOp* u = x.if_is<UnaryOp>();
        return u != nullptr && u->op == UnaryOpKind::Not && u->operand->is<Tuple>();
      },
      nothing, LambdaMode::Full)
      .visit(found, e);
}

// A comprehension inside a generator expression or a lambda is not reported, not even one in a
// first iterable or a default.
void expr_contains_comprehension(bool& found, const Expr& e) {
  shape(is_inlined_comprehension, [](const Expr& x) { return x.is<GeneratorExp>(); }, LambdaMode::NotEntered)
      .visit(found, e);
}

void expr_contains_generator_expression(bool& found, const Expr& e) {
  shape([](const Expr& x) { return x.is<GeneratorExp>(); }, nothing, LambdaMode::NotEntered).visit(found, e);
}

void contains_branching::visit_expr(bool& found, const Expr& e) { kBranching.visit(found, e); }
void contains_branching::visit_parameters(bool& found, const Parameters& p) { kBranching.parameters(found, p); }

void expr_contains_branching_kinds(bool& found, const Expr& e) { kBranchingKinds.visit(found, e); }
void expr_contains_branching_kinds_parameters(bool& found, const Parameters& p) {
  kBranchingKinds.parameters(found, p);
}
// Positional and keyword arguments are searched in turn with one flag. The callee is not part of
// an argument list, so a caller that needs it searched must do so itself.
void expr_contains_branching_kinds_arguments(bool& found, const Arguments& arguments) {
  for (const Expr* a : arguments.args) kBranchingKinds.visit(found, *a);
  for (const Keyword* k : arguments.keywords) kBranchingKinds.visit(found, *k->value);
}

void expr_contains_await_or_yield_from(bool& found, const Expr& e) { kAwaitOrYieldFrom.visit(found, e); }
void expr_contains_await_or_yield_from_parameters(bool& found, const Parameters& p) {
  kAwaitOrYieldFrom.parameters(found, p);
}

// Full mode and no excluded kinds: a chained comparison in a lambda body or deep inside a
// generator expression counts too.
void expr_contains_chained_compare(bool& found, const Expr& e) {
  shape(is_chained_compare, nothing, LambdaMode::Full).visit(found, e);
}

void expr_has_suspension_operand(bool& found, const Expr& e) {
  shape([](const Expr& x) { return x.is<Await>() || x.is<Yield>() || x.is<YieldFrom>(); }, nothing, LambdaMode::Full)
      .visit(found, e);
}

// The hit rule is negated, so one operand outside the listed kinds is enough at any depth.
// `f(a.b[0])` passes, whereas `f(a + b)` is a hit through the addition, `a[1:2]` through the slice
// and `f(*args)` through the starred argument. The accepted kinds are still entered, which is how
// these are found.
void expr_contains_complex_operand(bool& found, const Expr& e) {
  shape(
      [](const Expr& x) {
        return !(x.is<Name>() || is_literal(x) || x.is<Attribute>() || x.is<Subscript>() || x.is<Call>() ||
                 x.is<FString>());
      },
      nothing, LambdaMode::Full)
      .visit(found, e);
}

// ---- await and yield ----

void expression_contains_await(bool& found, const Expr& e) {
  if (found) return;
  switch (e.kind) {
    case NodeKind::Await:
      found = true;
      return;
    case NodeKind::ListComp:
    case NodeKind::SetComp:
    case NodeKind::DictComp: {
      const NodeList<Comprehension*>& gens = e.is<ListComp>()  ? e.as<ListComp>().generators
                                             : e.is<SetComp>() ? e.as<SetComp>().generators
                                                               : e.as<DictComp>().generators;
      // An `async for` clause awaits without an Await node in the tree, so it has to be tested
      // here; the walk over sub-expressions would miss it.
      for (const Comprehension* c : gens) {
        if (c->is_async) {
          found = true;
          return;
        }
      }
      for_each_subexpression(e, [&](const Expr& child) { expression_contains_await(found, child); });
      return;
    }
    case NodeKind::GeneratorExp: {
      const auto& g = e.as<GeneratorExp>();
      // The first iterable is evaluated by the surrounding code before the generator starts. An
      // await anywhere else belongs to the generator's own frame and is left to
      // comprehension_contains_await.
      if (!g.generators.empty()) expression_contains_await(found, *g.generators[0]->iter);
      return;
    }
    case NodeKind::Lambda: {
      const auto& l = e.as<Lambda>();
      if (l.parameters) for_each_default(*l.parameters, [&](const Expr& d) { expression_contains_await(found, d); });
      return;
    }
    default:
      for_each_subexpression(e, [&](const Expr& child) { expression_contains_await(found, child); });
  }
}

bool comprehension_contains_await(const GeneratorExp& generator) {
  auto has_await = [](const Expr& e) {
    bool found = false;
    expression_contains_await(found, e);
    return found;
  };
  // The complement of the generator case above: what runs inside the generator's frame. `(x for x
  // in await a)` gives false, since the first iterable is evaluated outside, but `(y for x in a
  // for y in await x)` gives true because later iterables are evaluated inside. Any `async for`
  // clause gives true, the first one included.
  for (uint32_t i = 0; i < generator.generators.size(); ++i) {
    const Comprehension& c = *generator.generators[i];
    if (c.is_async) return true;
    if (i > 0 && has_await(*c.iter)) return true;
    if (has_await(*c.target)) return true;
    for (const Expr* cond : c.ifs) {
      if (has_await(*cond)) return true;
    }
  }
  return has_await(*generator.elt);
}

// Generator expressions are entered whole, and a lambda is looked at only in its defaults, and
// only if the state asks for that. loop_tail_contains_yield is stricter on the first point and
// always searches the defaults.
void expression_contains_yield(YieldSearch& state, const Expr& e) {
  switch (e.kind) {
    case NodeKind::Yield:
    case NodeKind::YieldFrom:
      state.found = true;
      return;
    case NodeKind::Lambda: {
      const auto& l = e.as<Lambda>();
      if (state.search_lambda_defaults && l.parameters) {
        for_each_default(*l.parameters, [&](const Expr& d) { expression_contains_yield(state, d); });
      }
      return;
    }
    default:
      for_each_subexpression(e, [&](const Expr& child) { expression_contains_yield(state, child); });
  }
}

// Returns the builtin's name only for the exact form of one positional generator expression, no
// keywords and no await inside the generator, as in `any(p(x) for x in xs)`. Only the spelling of
// the callee is compared; whether the name is rebound somewhere is not looked at. The returned
// view points at the callee node's text, so it must not outlive the tree.
std::optional<std::string_view> optimizable_builtin_call(const Call& call, PythonVersion target) {
  if (!at_least(target, PythonVersion::Py314)) return std::nullopt;
  const Name* func = call.func->if_is<Name>();
  if (func == nullptr) return std::nullopt;
  std::string_view name = func->id;
  bool known = name == "all" || name == "any" || name == "tuple" ||
               (at_least(target, PythonVersion::Py315) && (name == "list" || name == "set"));
  if (!known) return std::nullopt;
  if (call.arguments->args.size() != 1) return std::nullopt;
  const GeneratorExp* g = call.arguments->args[0]->if_is<GeneratorExp>();
  if (g == nullptr || comprehension_contains_await(*g)) return std::nullopt;
  if (!call.arguments->keywords.empty()) return std::nullopt;
  return name;
}

// ---- loop tails and references ----

void loop_tail_contains_yield(bool& found, const Expr& e) {
  if (found) return;
  switch (e.kind) {
    case NodeKind::Yield:
    case NodeKind::YieldFrom:
      found = true;
      return;
    case NodeKind::GeneratorExp: {
      const auto& g = e.as<GeneratorExp>();
      // Only this iterable is evaluated in the surrounding frame, so only a yield here suspends
      // it.
      if (!g.generators.empty()) loop_tail_contains_yield(found, *g.generators[0]->iter);
      return;
    }
    case NodeKind::Lambda: {
      const auto& l = e.as<Lambda>();
      if (l.parameters) for_each_default(*l.parameters, [&](const Expr& d) { loop_tail_contains_yield(found, d); });
      return;
    }
    default:
      for_each_subexpression(e, [&](const Expr& child) { loop_tail_contains_yield(found, child); });
  }
}

namespace {

// Follows the values of an attribute access down to its base: `a.b.c` ends at the name a and
// succeeds, `f().b` ends at a call and fails. A bare name succeeds as well, with no step taken.
bool attribute_chain_on_name(const Expr& e) {
  const Expr* cur = &e;
  while (const Attribute* a = cur->if_is<Attribute>()) cur = a->value;
  return cur->is<Name>();
}

}  // namespace

bool is_simple_reference(const Expr& e) {
  switch (e.kind) {
    case NodeKind::Name:
      return true;
    case NodeKind::Attribute:
      return attribute_chain_on_name(e);
    // Only a method-like call without arguments qualifies: `a.b.c()` does, `f()` and `a.b(1)` do
    // not.
    case NodeKind::Call: {
      const auto& c = e.as<Call>();
      return c.arguments->args.empty() && c.arguments->keywords.empty() && c.func->is<Attribute>() &&
             attribute_chain_on_name(*c.func);
    }
    case NodeKind::Subscript: {
      const auto& s = e.as<Subscript>();
      // The index must be a single literal or name. `a.b[0]` and `a[i]` qualify; `a[-1]` does not,
      // since its index is a unary operation, and neither does `a[i][j]`, whose value is itself a
      // subscript.
      bool simple_index = is_literal(*s.slice) || s.slice->is<Name>();
      return simple_index && (s.value->is<Name>() || (s.value->is<Attribute>() && attribute_chain_on_name(*s.value)));
    }
    default:
      return false;
  }
}

// ---- reachable tuple calls ----

namespace {

// Tuple displays are reported as undecided before the folding code is asked, so a condition such
// as `(1,)` never cuts a branch out of the scan.
constant::StaticTruth truth_of(const Expr& e) {
  if (e.is<Tuple>()) return constant::StaticTruth::Unknown;
  return constant::expression_truthiness(e);
}

// The fixed version satisfies the version test in optimizable_builtin_call, so the answer depends
// on the shape of the call alone and not on the compilation target. Callers of the scan have no
// target to pass.
bool is_inline_tuple_call(const Call& call) {
  std::optional<std::string_view> name = optimizable_builtin_call(call, PythonVersion::Py314);
  return name && *name == "tuple";
}

// Declared early because body_constant_scan and the statement scan call each other: compound
// statements hold bodies, and bodies hold statements.
void constant_scan_stmt(bool& found, const Stmt& s);

}  // namespace

void expr_constant_call_scan(bool& found, const Expr& e) {
  if (found) return;
  using constant::StaticTruth;
  switch (e.kind) {
    case NodeKind::IfExp: {
      const auto& n = e.as<IfExp>();
      // The test is evaluated whatever its value, so it is scanned before its truth prunes a
      // branch. With `1 if 0 else tuple(x for x in y)` the body is skipped and the call in the
      // else part is found.
      expr_constant_call_scan(found, *n.test);
      StaticTruth t = truth_of(*n.test);
      if (t != StaticTruth::False) expr_constant_call_scan(found, *n.body);
      if (t != StaticTruth::True) expr_constant_call_scan(found, *n.orelse);
      return;
    }
    case NodeKind::BoolOp: {
      const auto& n = e.as<BoolOp>();
      // Operands are scanned up to and including the first one that settles the result. In `a or 1
      // or tuple(x for x in y)` the name a is undecided, 1 is true and ends the scan, and the call
      // is never reached.
      for (const Expr* v : n.values) {
        expr_constant_call_scan(found, *v);
        StaticTruth t = truth_of(*v);
        if (n.op == BoolOpKind::And && t == StaticTruth::False) return;
        if (n.op == BoolOpKind::Or && t == StaticTruth::True) return;
      }
      return;
    }
    case NodeKind::Lambda: {
      const auto& l = e.as<Lambda>();
      if (l.parameters) for_each_default(*l.parameters, [&](const Expr& d) { expr_constant_call_scan(found, d); });
      return;
    }
    case NodeKind::GeneratorExp: {
      const auto& g = e.as<GeneratorExp>();
      if (!g.generators.empty()) expr_constant_call_scan(found, *g.generators[0]->iter);
      return;
    }
    case NodeKind::Call:
      if (is_inline_tuple_call(e.as<Call>())) {
        found = true;
        return;
      }
      // Any other call is searched like an ordinary expression, so `f(tuple(x for x in y))` is
      // still found through its argument.
      [[fallthrough]];
    default:
      for_each_subexpression(e, [&](const Expr& child) { expr_constant_call_scan(found, child); });
  }
}

// Only constant conditions prune the scan. Statements that follow a return or raise in the same
// body are still looked at.
void body_constant_scan(bool& found, const StmtList& body) {
  for (const Stmt* s : body) {
    if (found) return;
    constant_scan_stmt(found, *s);
  }
}

namespace {

// Patterns hold expressions in three places: matched values, mapping keys and the class of a class
// pattern. The other cases just recurse, and a capture or wildcard without a sub-pattern has
// nothing to scan.
void constant_scan_pattern(bool& found, const Pattern& p) {
  switch (p.kind) {
    case NodeKind::MatchValue:
      expr_constant_call_scan(found, *p.as<MatchValue>().value);
      return;
    case NodeKind::MatchSequence:
      for (const Pattern* sub : p.as<MatchSequence>().patterns) constant_scan_pattern(found, *sub);
      return;
    case NodeKind::MatchMapping:
      for (const Expr* k : p.as<MatchMapping>().keys) expr_constant_call_scan(found, *k);
      for (const Pattern* sub : p.as<MatchMapping>().patterns) constant_scan_pattern(found, *sub);
      return;
    case NodeKind::MatchClass: {
      const auto& n = p.as<MatchClass>();
      expr_constant_call_scan(found, *n.cls);
      for (const Pattern* sub : n.arguments->patterns) constant_scan_pattern(found, *sub);
      for (const PatternKeyword* k : n.arguments->keywords) constant_scan_pattern(found, *k->pattern);
      return;
    }
    case NodeKind::MatchAs:
      if (p.as<MatchAs>().pattern) constant_scan_pattern(found, *p.as<MatchAs>().pattern);
      return;
    case NodeKind::MatchOr:
      for (const Pattern* sub : p.as<MatchOr>().patterns) constant_scan_pattern(found, *sub);
      return;
    default:
      return;
  }
}

void constant_scan_stmt(bool& found, const Stmt& s) {
  using constant::StaticTruth;
  auto scan = [&](const Expr* e) {
    if (e) expr_constant_call_scan(found, *e);
  };
  switch (s.kind) {
    case NodeKind::TypeAlias:
      return;
    // Decorators and defaults run where the definition stands; the function's body is separate
    // code and is not scanned.
    case NodeKind::FunctionDef: {
      const auto& n = s.as<FunctionDef>();
      for (const Decorator* d : n.decorator_list) scan(d->expression);
      if (n.parameters) for_each_default(*n.parameters, [&](const Expr& d) { scan(&d); });
      return;
    }
    case NodeKind::ClassDef: {
      const auto& n = s.as<ClassDef>();
      for (const Decorator* d : n.decorator_list) scan(d->expression);
      // With type parameters, the bases and keywords are evaluated in the scope of those
      // parameters rather than in the surrounding code, so they are scanned only for a class
      // without them.
      if (n.type_params == nullptr && n.arguments) {
        for (const Expr* a : n.arguments->args) scan(a);
        for (const Keyword* k : n.arguments->keywords) scan(k->value);
      }
      return;
    }
    case NodeKind::AnnAssign:
      scan(s.as<AnnAssign>().target);
      scan(s.as<AnnAssign>().value);
      return;
    case NodeKind::Assert: {
      const auto& n = s.as<Assert>();
      scan(n.test);
      // The message is evaluated only when the test fails, so a constantly true test makes it
      // unreachable.
      if (n.msg && truth_of(*n.test) != StaticTruth::True) scan(n.msg);
      return;
    }
    case NodeKind::While: {
      const auto& n = s.as<While>();
      // A constantly false test drops both the test and the body, unlike an `if`, whose test is
      // scanned in any case. The else body is scanned for every loop, even one with a constantly
      // true test.
      if (truth_of(*n.test) != StaticTruth::False) {
        scan(n.test);
        body_constant_scan(found, n.body);
      }
      body_constant_scan(found, n.orelse);
      return;
    }
    case NodeKind::If: {
      const auto& n = s.as<If>();
      // Handles the `if` and each later clause alike; a null test is the `else`. In `if x: A`,
      // `elif 1: B`, `else: C`, the bodies A and B are scanned, then the true test stops the chain
      // and C is left out. A false test skips only its own body and goes on.
      auto clause = [&](const Expr* test, const StmtList& body) -> bool {  // false: stop the chain
        if (test == nullptr) {
          body_constant_scan(found, body);
          return true;
        }
        if (test->is<Tuple>()) {
          scan(test);
          body_constant_scan(found, body);
          return true;
        }
        StaticTruth t = truth_of(*test);
        scan(test);
        if (t == StaticTruth::False) return true;
        body_constant_scan(found, body);
        return t != StaticTruth::True;
      };
      if (!clause(n.test, n.body)) return;
      for (const ElifElseClause* c : n.clauses) {
        if (found || !clause(c->test, c->body)) return;
      }
      return;
    }
    case NodeKind::Return:
      scan(s.as<Return>().value);
      return;
    case NodeKind::Delete:
      for (const Expr* t : s.as<Delete>().targets) scan(t);
      return;
    case NodeKind::Assign:
      scan(s.as<Assign>().value);
      for (const Expr* t : s.as<Assign>().targets) scan(t);
      return;
    case NodeKind::AugAssign:
      scan(s.as<AugAssign>().value);
      scan(s.as<AugAssign>().target);
      return;
    case NodeKind::For: {
      const auto& n = s.as<For>();
      scan(n.iter);
      scan(n.target);
      body_constant_scan(found, n.body);
      body_constant_scan(found, n.orelse);
      return;
    }
    case NodeKind::With: {
      const auto& n = s.as<With>();
      for (const WithItem* item : n.items) {
        scan(item->context_expr);
        scan(item->optional_vars);
      }
      body_constant_scan(found, n.body);
      return;
    }
    case NodeKind::Match: {
      const auto& n = s.as<Match>();
      scan(n.subject);
      for (const MatchCase* c : n.cases) {
        constant_scan_pattern(found, *c->pattern);
        scan(c->guard);
        body_constant_scan(found, c->body);
      }
      return;
    }
    case NodeKind::Raise:
      scan(s.as<Raise>().exc);
      scan(s.as<Raise>().cause);
      return;
    case NodeKind::Try: {
      const auto& n = s.as<Try>();
      body_constant_scan(found, n.body);
      for (const ExceptHandler* h : n.handlers) {
        scan(h->type);
        body_constant_scan(found, h->body);
      }
      body_constant_scan(found, n.orelse);
      body_constant_scan(found, n.finalbody);
      return;
    }
    case NodeKind::ExprStmt:
      scan(s.as<ExprStmt>().value);
      return;
    default:
      return;
  }
}

}  // namespace

// ---- calls of global names ----

namespace {

bool name_is_global_call_target(const UnitNameView& unit, const Name& name, bool strict) {
  // The lookup never adds a name, and a name unknown to the interner is a broken precondition,
  // checked even for units that then answer false.
  NameId id = unit.interner->lookup(name.id);
  TULO_CHECK(id != kNoName, "module analysis did not intern `", name.id, "`");
  if (!unit.function_like) return false;
  if (strict && (unit.has_class_dict_cell || (unit.active_temporaries && unit.active_temporaries->contains(id)))) {
    return false;
  }
  // An explicit global declaration wins over the slot tables. Otherwise a name counts as global
  // when it is in neither table, a missing table being treated as empty. In `def f(g): g(); h()`
  // the call of h qualifies and that of g does not; builtins such as `len` qualify like h.
  if (unit.global_names && unit.global_names->contains(id)) return true;
  bool local = unit.local_slots && unit.local_slots->contains(id);
  bool closure = unit.closure_slots && unit.closure_slots->contains(id);
  return !local && !closure;
}

void global_call_visit(bool& found, const UnitNameView& unit, const Expr& e, bool strict) {
  if (found) return;
  switch (e.kind) {
    case NodeKind::GeneratorExp: {
      // Names inside the generator resolve against its own scope, not against the unit's tables,
      // so only the first iterable can be judged here. The body of a lambda is left out below for
      // the same reason.
      const auto& g = e.as<GeneratorExp>();
      if (!g.generators.empty()) global_call_visit(found, unit, *g.generators[0]->iter, strict);
      return;
    }
    case NodeKind::Lambda: {
      const auto& l = e.as<Lambda>();
      if (l.parameters) {
        for_each_parameter_part(*l.parameters, [&](const Expr& p) { global_call_visit(found, unit, p, strict); });
      }
      return;
    }
    case NodeKind::Call: {
      // Peels off repeated calls to reach what is called first: `f(a)(b)` leads to the name f. If
      // that is not a global name, or is no name at all as in `obj.m(g())`, the search goes on
      // through callee and arguments and can still find g.
      const Expr* callee = &e;
      while (const Call* c = callee->if_is<Call>()) callee = c->func;
      if (const Name* n = callee->if_is<Name>()) {
        if (name_is_global_call_target(unit, *n, strict)) {
          found = true;
          return;
        }
      }
      for_each_subexpression(e, [&](const Expr& child) { global_call_visit(found, unit, child, strict); });
      return;
    }
    default:
      for_each_subexpression(e, [&](const Expr& child) { global_call_visit(found, unit, child, strict); });
  }
}

}  // namespace

void expr_calls_global_name(bool& found, const UnitNameView& unit, const Expr& e) {
  global_call_visit(found, unit, e, false);
}

// The strict form also refuses every name in a unit with a class dictionary cell, and names among
// the active temporaries, so it can answer false where expr_calls_global_name answers true, but
// not the reverse.
void expr_calls_global_name_strict(bool& found, const UnitNameView& unit, const Expr& e) {
  global_call_visit(found, unit, e, true);
}

}  // namespace tulo::compiler::scope
