// Statement shapes, statement ranges, guard clauses and annotated-assignment searches.
#include "compiler/scope/predicates.h"

namespace tulo::compiler::scope {

using namespace python;

namespace {

// The nested statement lists of a statement, in search order.
template <typename F>
void for_each_nested_list(const Stmt& s, F&& f) {
  // Definitions hand out their bodies too, so a caller that must stay within one scope has to
  // filter them before it descends. Kinds without nested lists never call f.
  switch (s.kind) {
    case NodeKind::For:
      f(s.as<For>().body);
      f(s.as<For>().orelse);
      return;
    case NodeKind::While:
      f(s.as<While>().body);
      f(s.as<While>().orelse);
      return;
    case NodeKind::If:
      f(s.as<If>().body);
      for (const ElifElseClause* c : s.as<If>().clauses) f(c->body);
      return;
    case NodeKind::With:
      f(s.as<With>().body);
      return;
    case NodeKind::Match:
      for (const MatchCase* c : s.as<Match>().cases) f(c->body);
      return;
    case NodeKind::Try: {
      const auto& t = s.as<Try>();
      f(t.body);
      for (const ExceptHandler* h : t.handlers) f(h->body);
      f(t.orelse);
      f(t.finalbody);
      return;
    }
    case NodeKind::FunctionDef:
      f(s.as<FunctionDef>().body);
      return;
    case NodeKind::ClassDef:
      f(s.as<ClassDef>().body);
      return;
    default:
      return;
  }
}

// The body of a definition runs in a scope of its own, so a return or loop in it says nothing
// about the enclosing list.
bool is_definition(const Stmt& s) { return s.is<FunctionDef>() || s.is<ClassDef>(); }

// A list member: `hit` statements set the flag, definitions are skipped, the rest are entered
// through their nested lists.
template <typename Hit>
void search_list(bool& found, const StmtList& body, const Hit& hit);

// The statement itself is not tested against `hit`, only the statements beneath it. A definition
// passed here directly is searched, since the skip applies to list members alone.
template <typename Hit>
void enter(bool& found, const Stmt& s, const Hit& hit) {
  for_each_nested_list(s, [&](const StmtList& list) { search_list(found, list, hit); });
}

template <typename Hit>
void search_list(bool& found, const StmtList& body, const Hit& hit) {
  for (const Stmt* s : body) {
    // The flag is only ever raised, so a caller can gather several searches in one variable; if it
    // is already true on entry, nothing is searched. After a hit, this test ends the loop on the
    // next round and also stops the enclosing lists.
    if (found) return;
    if (is_definition(*s)) continue;
    if (hit(*s)) {
      found = true;
      continue;
    }
    enter(found, *s, hit);
  }
}

// The expressions of a pattern, in order.
template <typename F>
void for_each_pattern_expression(const Pattern& p, F& f) {
  // Names bound by captures, stars and a mapping's rest are plain identifiers, not expressions, so
  // they are not reported. The recursion hands the same f down, which lets it keep state across
  // the whole pattern.
  switch (p.kind) {
    case NodeKind::MatchValue:
      f(*p.as<MatchValue>().value);
      return;
    case NodeKind::MatchSequence:
      for (const Pattern* sub : p.as<MatchSequence>().patterns) for_each_pattern_expression(*sub, f);
      return;
    case NodeKind::MatchMapping:
      // All keys come before all value patterns: `{1: a.b, 2: c.d}` gives 1, 2, a.b, c.d.
      for (const Expr* k : p.as<MatchMapping>().keys) f(*k);
      for (const Pattern* sub : p.as<MatchMapping>().patterns) for_each_pattern_expression(*sub, f);
      return;
    case NodeKind::MatchClass: {
      const auto& n = p.as<MatchClass>();
      f(*n.cls);
      for (const Pattern* sub : n.arguments->patterns) for_each_pattern_expression(*sub, f);
      for (const PatternKeyword* k : n.arguments->keywords) for_each_pattern_expression(*k->pattern, f);
      return;
    }
    case NodeKind::MatchAs:
      // A bare capture or the wildcard has no inner pattern.
      if (p.as<MatchAs>().pattern) for_each_pattern_expression(*p.as<MatchAs>().pattern, f);
      return;
    case NodeKind::MatchOr:
      for (const Pattern* sub : p.as<MatchOr>().patterns) for_each_pattern_expression(*sub, f);
      return;
    default:
      return;
  }
}

// The expressions of a statement with its nested lists at the place the grammar puts them:
// `expr(e)`, `params(p)`, `args(a)` for definitions, `list(l)` for nested lists.
template <typename E, typename P, typename A, typename L>
void for_each_statement_part(const Stmt& s, E&& expr, P&& params, A&& args, L&& list) {
  // Wraps the optional children, so that `expr` can take a reference and never sees a null.
  auto opt = [&](const Expr* e) {
    if (e) expr(*e);
  };
  auto type_params = [&](const TypeParams* tps) {
    if (tps == nullptr) return;
    for (const TypeParam* tp : tps->items) {
      opt(tp->bound);
      opt(tp->default_value);
    }
  };
  switch (s.kind) {
    case NodeKind::FunctionDef: {
      const auto& n = s.as<FunctionDef>();
      // Decorators, type parameters, parameters and the return annotation come before the body.
      for (const Decorator* d : n.decorator_list) expr(*d->expression);
      type_params(n.type_params);
      if (n.parameters) params(*n.parameters);
      opt(n.returns);
      list(n.body);
      return;
    }
    case NodeKind::ClassDef: {
      const auto& n = s.as<ClassDef>();
      for (const Decorator* d : n.decorator_list) expr(*d->expression);
      type_params(n.type_params);
      if (n.arguments) args(*n.arguments);
      list(n.body);
      return;
    }
    case NodeKind::Return:
      opt(s.as<Return>().value);
      return;
    case NodeKind::Delete:
      for (const Expr* t : s.as<Delete>().targets) expr(*t);
      return;
    case NodeKind::TypeAlias: {
      const auto& n = s.as<TypeAlias>();
      expr(*n.name);
      type_params(n.type_params);
      expr(*n.value);
      return;
    }
    case NodeKind::Assign:
      // The value comes before the targets, as Python evaluates it: `a = b = v` gives v, a, b.
      expr(*s.as<Assign>().value);
      for (const Expr* t : s.as<Assign>().targets) expr(*t);
      return;
    case NodeKind::AugAssign:
      expr(*s.as<AugAssign>().value);
      expr(*s.as<AugAssign>().target);
      return;
    case NodeKind::AnnAssign:
      // A bare annotation such as `x: int` has no value, so only the annotation and the target are
      // reported.
      opt(s.as<AnnAssign>().value);
      expr(*s.as<AnnAssign>().annotation);
      expr(*s.as<AnnAssign>().target);
      return;
    case NodeKind::For:
      expr(*s.as<For>().iter);
      expr(*s.as<For>().target);
      list(s.as<For>().body);
      list(s.as<For>().orelse);
      return;
    case NodeKind::While:
      expr(*s.as<While>().test);
      list(s.as<While>().body);
      list(s.as<While>().orelse);
      return;
    case NodeKind::If:
      expr(*s.as<If>().test);
      list(s.as<If>().body);
      for (const ElifElseClause* c : s.as<If>().clauses) {
        // An else clause carries no test, so `opt` passes over it and only its body is reported.
        opt(c->test);
        list(c->body);
      }
      return;
    case NodeKind::With:
      for (const WithItem* item : s.as<With>().items) {
        expr(*item->context_expr);
        opt(item->optional_vars);
      }
      list(s.as<With>().body);
      return;
    case NodeKind::Match:
      expr(*s.as<Match>().subject);
      for (const MatchCase* c : s.as<Match>().cases) {
        // Per case the order is pattern, guard, body, the order in which Python tries them.
        for_each_pattern_expression(*c->pattern, expr);
        opt(c->guard);
        list(c->body);
      }
      return;
    case NodeKind::Raise:
      opt(s.as<Raise>().exc);
      opt(s.as<Raise>().cause);
      return;
    case NodeKind::Try: {
      const auto& t = s.as<Try>();
      list(t.body);
      for (const ExceptHandler* h : t.handlers) {
        opt(h->type);
        list(h->body);
      }
      list(t.orelse);
      list(t.finalbody);
      return;
    }
    case NodeKind::Assert:
      expr(*s.as<Assert>().test);
      opt(s.as<Assert>().msg);
      return;
    case NodeKind::ExprStmt:
      expr(*s.as<ExprStmt>().value);
      return;
    default:
      return;
  }
}

void branching_list(bool& found, const StmtList& body);

void branching_enter(bool& found, const Stmt& s) {
  // The kind of the statement itself is not judged here; its expressions are checked and its
  // nested lists go to branching_list. The expression helpers raise the same flag.
  for_each_statement_part(
      s, [&](const Expr& e) { expr_contains_branching_kinds(found, e); },
      [&](const Parameters& p) { expr_contains_branching_kinds_parameters(found, p); },
      [&](const Arguments& a) { expr_contains_branching_kinds_arguments(found, a); },
      [&](const StmtList& l) { branching_list(found, l); });
}

void branching_list(bool& found, const StmtList& body) {
  for (const Stmt* s : body) {
    if (found) return;
    bool async_with = s->is<With>() && s->as<With>().is_async;
    // These are skipped whole, including what they contain: an `if` inside a `try` in this list
    // does not raise the flag. The test must come before the next one, which would otherwise count
    // an `async with` as a plain With.
    if (is_definition(*s) || s->is<Try>() || async_with) continue;
    // A synchronous `with` counts as branching, and so does `async for`, since only With is
    // checked for is_async. Other kinds, such as `match` or `return`, count only through their
    // expressions and nested lists.
    if (s->is<For>() || s->is<While>() || s->is<If>() || s->is<Assert>() || s->is<With>()) {
      found = true;
      continue;
    }
    branching_enter(found, *s);
  }
}

void await_list(bool& found, const StmtList& body);

void await_enter(bool& found, const Stmt& s) {
  auto expr = [&](const Expr& e) {
    // Each expression is searched with a fresh flag and merged afterwards, so an await found
    // earlier does not influence the search of a later expression.
    bool hit = false;
    expression_contains_await(hit, e);
    if (hit) found = true;
  };
  for_each_statement_part(
      s, expr, [&](const Parameters& p) {
        // Defaults of all parameter groups come first, then the annotations in signature order:
        // positional, `*args`, keyword-only, `**kwargs`.
        for (auto* list : {&p.posonlyargs, &p.args, &p.kwonlyargs}) {
          for (const ParameterWithDefault* a : *list) {
            if (a->default_value) expr(*a->default_value);
          }
        }
        for (auto* list : {&p.posonlyargs, &p.args}) {
          for (const ParameterWithDefault* a : *list) {
            if (a->parameter->annotation) expr(*a->parameter->annotation);
          }
        }
        if (p.vararg && p.vararg->annotation) expr(*p.vararg->annotation);
        for (const ParameterWithDefault* a : p.kwonlyargs) {
          if (a->parameter->annotation) expr(*a->parameter->annotation);
        }
        if (p.kwarg && p.kwarg->annotation) expr(*p.kwarg->annotation);
      },
      [&](const Arguments& a) {
        for (const Expr* x : a.args) expr(*x);
        for (const Keyword* k : a.keywords) expr(*k->value);
      },
      [&](const StmtList& l) { await_list(found, l); });
}

void await_list(bool& found, const StmtList& body) {
  // Unlike search_list, this neither stops at a hit nor skips definitions, so an await in the body
  // of a nested function counts as well.
  for (const Stmt* s : body) await_enter(found, *s);
}

void return_outside_list(bool& found, bool& stopped, const StmtList& body);

void return_outside_enter(bool& found, bool& stopped, const Stmt& s) {
  // Once `stopped` is set deep inside, the remaining lists of this statement are still handed
  // over, but each returns at its first check.
  for_each_nested_list(s, [&](const StmtList& l) { return_outside_list(found, stopped, l); });
}

void return_outside_list(bool& found, bool& stopped, const StmtList& body) {
  for (const Stmt* s : body) {
    // Only `stopped` ends the search, not `found`, because the caller gets both answers: whether a
    // return was seen, and whether a try or with was reached.
    if (stopped) return;
    if (is_definition(*s)) continue;
    if (s->is<Return>()) {
      found = true;
      continue;
    }
    // The search ends here for the enclosing lists too, and returns inside or after this statement
    // are not seen. For `if a: return` followed by `with b: return`, found is true from the first
    // return and stopped is true from the with.
    if (s->is<Try>() || s->is<With>()) {
      stopped = true;
      return;
    }
    return_outside_enter(found, stopped, *s);
  }
}

}  // namespace

void body_contains_loop(bool& found, const StmtList& body) {
  // An `async for` is a For as well, so it counts as a loop here.
  search_list(found, body, [](const Stmt& s) { return s.is<For>() || s.is<While>(); });
}

void body_contains_return(bool& found, const StmtList& body) {
  search_list(found, body, [](const Stmt& s) { return s.is<Return>(); });
}

void body_contains_async_for(bool& found, const StmtList& body) {
  search_list(found, body, [](const Stmt& s) { return s.is<For>() && s.as<For>().is_async; });
}

void body_contains_exit(bool& found, const StmtList& body) {
  // Loops are entered like any other statement, so a break or continue counts even when it belongs
  // to a loop nested in the body.
  search_list(found, body,
              [](const Stmt& s) { return s.is<Return>() || s.is<Raise>() || s.is<Break>() || s.is<Continue>(); });
}

void body_contains_try(bool& found, const StmtList& body) {
  search_list(found, body, [](const Stmt& s) { return s.is<Try>(); });
}

void body_contains_jump_out(bool& found, const StmtList& body) {
  // The same search as body_contains_exit, except that a raise does not count.
  search_list(found, body, [](const Stmt& s) { return s.is<Return>() || s.is<Break>() || s.is<Continue>(); });
}

void body_contains_try_twin(bool& found, const Stmt& statement) {
  // Starts from a statement instead of a list, so a Try passed in is not itself a hit; only one
  // nested in its body, handlers, else or finally is.
  enter(found, statement, [](const Stmt& s) { return s.is<Try>(); });
}

// The given statement is not judged by its own kind: `if x: pass` passed here raises the flag only
// if its test or a statement beneath it does.
void body_contains_branching(bool& found, const Stmt& statement) { branching_enter(found, statement); }

void body_contains_await(bool& found, const Stmt& statement) { await_enter(found, statement); }

void body_contains_return_outside_try_with(bool& found, bool& stopped, const Stmt& statement) {
  // A Try or With passed in directly does not set `stopped`, and a Return passed in does not set
  // `found`; both rules start with the nested lists.
  return_outside_enter(found, stopped, statement);
}

void list_ends_with_busy_handler(bool& found, const StmtList& body) {
  if (found) return;
  if (!body.empty()) {
    // Only the last statement of a list is tested for this shape, and a try with nothing but a
    // finally has no handlers to test.
    if (const Try* t = body.back()->if_is<Try>(); t != nullptr && !t->handlers.empty()) {
      for (const ExceptHandler* h : t->handlers) {
        for (const Stmt* s : h->body) {
          // A handler of plain assignments and `pass` is not busy. `except E: x = 1` leaves the
          // flag alone, while `except E: x += 1` sets it, because an augmented assignment is a
          // different kind.
          if (!s->is<Assign>() && !s->is<Pass>()) {
            found = true;
            return;
          }
        }
      }
    }
  }
  // Every statement is descended into, not just the last, since each nested list has a last
  // statement of its own. This function and body_ends_with_busy_handler call each other until no
  // lists remain.
  for (const Stmt* s : body) {
    if (found) return;
    if (is_definition(*s)) continue;
    body_ends_with_busy_handler(found, *s);
  }
}

void body_ends_with_busy_handler(bool& found, const Stmt& statement) {
  for_each_nested_list(statement, [&](const StmtList& l) { list_ends_with_busy_handler(found, l); });
}

// ---- statement ranges ----

TextRange statement_range_query(const StatementRangeServices& services, const Stmt& s) {
  switch (s.kind) {
    case NodeKind::Assign: {
      const auto& n = s.as<Assign>();
      if (n.targets.empty()) return s.range;
      // Takes the last target and follows its last element down to a leaf. For `x = a, *b.c = v`
      // the path is the tuple, the starred element, then the attribute b.c, whose range comes from
      // the services. An empty list or tuple is itself the leaf.
      const Expr* t = n.targets.back();
      while (true) {
        if (const Starred* st = t->if_is<Starred>()) {
          t = st->value;
        } else if (const List* l = t->if_is<List>(); l != nullptr && !l->elts.empty()) {
          t = l->elts.back();
        } else if (const Tuple* tu = t->if_is<Tuple>(); tu != nullptr && !tu->elts.empty()) {
          t = tu->elts.back();
        } else if (const Attribute* a = t->if_is<Attribute>()) {
          return services.node_location_pair(*a);
        } else {
          return t->range;
        }
      }
    }
    case NodeKind::AnnAssign: {
      // Only a subscript target gets a narrower range; `x: int` and `a.b: int` keep the range of
      // the statement.
      const Subscript* sub = s.as<AnnAssign>().target->if_is<Subscript>();
      if (sub == nullptr) return s.range;
      const Expr* part = sub->slice;
      while (true) {
        if (const Tuple* tu = part->if_is<Tuple>(); tu != nullptr && !tu->elts.empty()) {
          part = tu->elts.back();
        } else if (const Slice* sl = part->if_is<Slice>()) {
          // Picks the last part of the slice that is written. In `x[a, b:c]: int` the tuple leads
          // to the slice b:c, which has no step, so the result is the range of c. A bare `:` has
          // no parts and keeps its own range.
          const Expr* next = sl->step ? sl->step : sl->upper ? sl->upper : sl->lower;
          if (next == nullptr) return part->range;
          part = next;
        } else {
          return part->range;
        }
      }
    }
    case NodeKind::For:
      return s.as<For>().iter->range;
    case NodeKind::While: {
      const Expr* test = s.as<While>().test;
      // The services are asked first, and an expression they return wins over the peeling of `not`
      // below.
      if (const Expr* jump = services.condition_is_single_jump(*test, false)) return jump->range;
      // Leading negations are dropped, so `while not not x` gives the range of x. Any other unary
      // operator, such as a minus, ends the peeling and stays in the range.
      while (const UnaryOp* u = test->if_is<UnaryOp>()) {
        if (u->op != UnaryOpKind::Not) break;
        test = u->operand;
      }
      return test->range;
    }
    case NodeKind::ExprStmt: {
      const Expr& value = *s.as<ExprStmt>().value;
      // Tested before the literal kinds, because an f-string takes its range from a summary of its
      // parts on every target.
      if (const FString* f = value.if_is<FString>()) return services.string_parts_summary(*f);
      switch (value.kind) {
        case NodeKind::StringLiteral:
        case NodeKind::BytesLiteral:
        case NodeKind::NumberLiteral:
        case NodeKind::BooleanLiteral:
        case NodeKind::NoneLiteral:
        case NodeKind::EllipsisLiteral:
          return s.range;
        default:
          break;
      }
      // For values that are not plain literals, the constant test matters only before 3.14: there
      // a constant expression takes the range of the whole statement, from 3.14 on the range of
      // the value.
      if (at_least(services.target(), PythonVersion::Py314)) return value.range;
      return services.is_compile_time_constant(value) ? s.range : value.range;
    }
    default:
      return s.range;
  }
}

// ---- guard clauses ----

std::optional<TextRange> guard_clause_step(bool& earlier_exit, const Stmt& statement,
                                           const std::function<bool(const Stmt&)>& never_falls_through) {
  // The caller carries `earlier_exit` from one statement to the next. A statement that is not an
  // `if` leaves it as it was.
  const If* n = statement.if_is<If>();
  if (n == nullptr) return std::nullopt;
  bool exits = false;
  // An elif or else rules the statement out: `exits` stays false, so it neither matches nor
  // prepares a later match.
  if (n->clauses.empty()) {
    for (const Stmt* s : n->body) {
      if (never_falls_through(*s)) {
        exits = true;
        break;
      }
    }
  }
  // Three test shapes are accepted: `a.b`, `not a.b()` with no arguments, and `x and y <= z` made
  // of plain names. The attribute must sit directly on a name, so `a.b.c` fails.
  auto attribute_on_name = [](const Expr& e) {
    const Attribute* a = e.if_is<Attribute>();
    return a != nullptr && a->value->is<Name>();
  };
  const Expr& test = *n->test;
  bool shape = attribute_on_name(test);
  if (!shape) {
    if (const UnaryOp* u = test.if_is<UnaryOp>(); u != nullptr && u->op == UnaryOpKind::Not) {
      const Call* c = u->operand->if_is<Call>();
      shape = c != nullptr && c->arguments->args.empty() && c->arguments->keywords.empty() && attribute_on_name(*c->func);
    }
  }
  if (!shape) {
    if (const BoolOp* b = test.if_is<BoolOp>(); b != nullptr && b->op == BoolOpKind::And && b->values.size() == 2) {
      const Compare* c = b->values[1]->if_is<Compare>();
      // A chained comparison such as `x <= y <= z` has two operators and is rejected.
      shape = b->values[0]->is<Name>() && c != nullptr && c->ops.size() == 1 && c->ops[0] == CmpOp::LtE &&
              c->left->is<Name>() && c->comparators[0]->is<Name>();
    }
  }
  // Stricter than `exits`, which any statement of the body can satisfy: here the body must be
  // exactly one return or raise.
  bool single_exit = n->body.size() == 1 && (n->body[0]->is<Return>() || n->body[0]->is<Raise>());
  // Needs an exiting `if` before this one. For two statements `if a.b: return` in a row, starting
  // from false, the first returns nothing and sets earlier_exit, and the second returns its range.
  if (shape && earlier_exit && exits && single_exit) {
    earlier_exit = true;
    return statement.range;
  }
  if (exits) earlier_exit = true;
  return std::nullopt;
}

// ---- annotated assignments ----

namespace {

void annotated_list(bool& found, const StmtList& body) {
  for (const Stmt* s : body) {
    // Annotations inside a nested class or function belong to that scope, so definitions are not
    // entered.
    if (is_definition(*s)) continue;
    if (s->is<AnnAssign>()) {
      found = true;
      continue;
    }
    // Once the flag is set, only the cheap test on direct members goes on; the descent is saved.
    if (!found) find_annotated_assignment(found, *s);
  }
}

}  // namespace

void find_annotated_assignment(bool& found, const Stmt& statement) {
  // Only nested lists are searched, so an annotated assignment passed in directly does not set the
  // flag.
  for_each_nested_list(statement, [&](const StmtList& l) { annotated_list(found, l); });
}

bool class_body_has_annotations(const StmtList& body) {
  bool found = false;
  // Begins with the list itself, so direct members of the class body count as well as those under
  // an `if` or a loop.
  annotated_list(found, body);
  return found;
}

}  // namespace tulo::compiler::scope
