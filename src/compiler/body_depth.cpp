// The 3.12 body depth estimate: a conservative bound, from four saturating counters, on how
// deep the code of one body can nest; a body within the bound lets the 3.12 pipeline skip its
// depth-dependent work.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "compiler/delimiter_nesting.h"
#include "python/ast.h"

namespace tulo::compiler::delimiter_nesting {

namespace {

using namespace python;

constexpr uint32_t kMaxBound = 255;

// Unsigned overflow shows as a sum below an operand. Sticking at the maximum keeps a huge count
// from wrapping back under the limit.
uint32_t saturating_add(uint32_t a, uint32_t b) {
  uint32_t sum = a + b;
  return sum < a ? std::numeric_limits<uint32_t>::max() : sum;
}

enum class UnwindKind : uint8_t { Loop, AsyncWith, Finally, ExceptStar };

// One construct that a jump has to leave. `finally_body` is filled for Finally entries only,
// because that body is walked again at every jump that passes it.
struct UnwindEntry {
  UnwindKind kind;
  StmtList finally_body;
};

// Walks one body in source order and adds the cost of each construct to the four counters. These
// never go down, so once the bound is exceeded it stays exceeded, and a false from any method can
// be passed straight up to end the walk. False also stands for a construct the estimate does not
// cover.
class DepthEstimate {
 public:
  // False once the walk refused (or the bound went over the limit).
  bool statements(StmtList list) {
    for (const Stmt* s : list) {
      // Checked before each statement, so what the last statement of a list adds is left to a
      // later check.
      if (!within_bound()) return false;
      if (!statement(*s)) return false;
    }
    return true;
  }

  // Folds the counters into one number, with `b_` weighing up to twice. For counters 10, 4, 4, 3,
  // y is 10 + 4 + 3 + 1 = 18 and the bound is 18 + 4 + min(9, 4) = 26.
  bool within_bound() const {
    uint32_t y = saturating_add(a_, saturating_add(saturating_add(c_, d_), 1));
    uint32_t bound = saturating_add(saturating_add(y, b_), std::min(y / 2, b_));
    return bound <= kMaxBound;
  }

 private:
  void add(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    a_ = saturating_add(a_, a);
    b_ = saturating_add(b_, b);
    c_ = saturating_add(c_, c);
    d_ = saturating_add(d_, d);
  }

  // Adds what one statement costs and walks its parts. Type parameters, type aliases and `match`
  // have no cost here, so they refuse the whole body.
  bool statement(const Stmt& s) {
    switch (s.kind) {
      case NodeKind::FunctionDef: {
        const auto& f = s.as<FunctionDef>();
        if (f.type_params != nullptr) return false;
        for (const Decorator* d : f.decorator_list) {
          if (!expression(*d->expression)) return false;
        }
        if (!parameters(f.parameters)) return false;
        // The function's own body is not walked: only decorators, defaults and annotations run in
        // the enclosing body. A class likewise counts just its decorators and arguments.
        return f.returns == nullptr || annotation(*f.returns);
      }
      case NodeKind::ClassDef: {
        const auto& c = s.as<ClassDef>();
        if (c.type_params != nullptr) return false;
        for (const Decorator* d : c.decorator_list) {
          if (!expression(*d->expression)) return false;
        }
        return c.arguments == nullptr || arguments(*c.arguments);
      }
      case NodeKind::Return: {
        const Expr* value = s.as<Return>().value;
        if (value != nullptr && !expression(*value)) return false;
        // A return leaves every open construct, loops included, so its cost grows with the nesting
        // around it.
        if (!unwind(false)) return false;
        add(0, 0, 0, 1);
        return true;
      }
      case NodeKind::Delete:
        return expressions(s.as<Delete>().targets);
      case NodeKind::TypeAlias:
        return false;
      case NodeKind::Assign: {
        const auto& a = s.as<Assign>();
        return expression(*a.value) && expressions(a.targets);
      }
      case NodeKind::AugAssign: {
        const auto& a = s.as<AugAssign>();
        return expression(*a.target) && expression(*a.value);
      }
      case NodeKind::AnnAssign: {
        const auto& a = s.as<AnnAssign>();
        if (!expression(*a.target)) return false;
        if (a.value != nullptr && !expression(*a.value)) return false;
        return annotation(*a.annotation);
      }
      case NodeKind::For: {
        const auto& f = s.as<For>();
        if (f.is_async) {
          add(6, 3, 3, 0);
        } else {
          add(4, 2, 1, 0);
        }
        if (!expression(*f.iter) || !expression(*f.target)) return false;
        // The entry covers the loop body alone. A `break` in the `else` part belongs to an outer
        // loop and must not stop at this one.
        unwind_stack_.push_back(UnwindEntry{UnwindKind::Loop, {}});
        bool ok = statements(f.body);
        unwind_stack_.pop_back();
        return ok && statements(f.orelse);
      }
      case NodeKind::While: {
        const auto& w = s.as<While>();
        add(4, 0, 0, 0);
        unwind_stack_.push_back(UnwindEntry{UnwindKind::Loop, {}});
        // The test counts twice because 3.12 compiles it once ahead of the body and again at the
        // bottom of the loop.
        bool ok = condition(*w.test) && statements(w.body) && condition(*w.test);
        unwind_stack_.pop_back();
        return ok && statements(w.orelse);
      }
      case NodeKind::If: {
        const auto& i = s.as<If>();
        // Each test that has a clause after it costs one more in the first three counters. For
        // if/elif/else, the `if` and the `elif` add 2, 1, 1 each and the `else` adds only its
        // body, giving 4, 2, 2 before the conditions.
        uint32_t e = i.clauses.empty() ? 0 : 1;
        add(1 + e, e, e, 0);
        if (!condition(*i.test) || !statements(i.body)) return false;
        for (size_t k = 0; k < i.clauses.size(); ++k) {
          const ElifElseClause* clause = i.clauses[k];
          if (clause->test != nullptr) {
            uint32_t more = k + 1 < i.clauses.size() ? 1 : 0;
            add(1 + more, more, more, 0);
            if (!condition(*clause->test)) return false;
          }
          if (!statements(clause->body)) return false;
        }
        return true;
      }
      case NodeKind::With: {
        const auto& w = s.as<With>();
        size_t mark = unwind_stack_.size();
        bool ok = true;
        for (const WithItem* item : w.items) {
          if (w.is_async) {
            add(15, 9, 9, 2);
          } else {
            add(6, 3, 3, 2);
          }
          if (!expression(*item->context_expr) ||
              (item->optional_vars != nullptr && !expression(*item->optional_vars))) {
            ok = false;
            break;
          }
        }
        if (ok && w.is_async) {
          // One entry per item, since a jump out has to leave each async context manager. A plain
          // `with` pushes none, so unwinding through it adds nothing.
          for (size_t k = 0; k < w.items.size(); ++k) unwind_stack_.push_back(UnwindEntry{UnwindKind::AsyncWith, {}});
        }
        ok = ok && statements(w.body);
        // Drops however many entries were pushed, on failure too; the size never grows here.
        unwind_stack_.resize(mark);
        return ok;
      }
      case NodeKind::Match:
        return false;
      case NodeKind::Raise: {
        const auto& r = s.as<Raise>();
        add(0, 0, 0, 1);
        if (r.exc != nullptr && !expression(*r.exc)) return false;
        return r.cause == nullptr || expression(*r.cause);
      }
      case NodeKind::Try:
        return try_statement(s.as<Try>());
      case NodeKind::Assert: {
        const auto& a = s.as<Assert>();
        add(1, 0, 0, 1);
        if (!condition(*a.test)) return false;
        return a.msg == nullptr || expression(*a.msg);
      }
      case NodeKind::ExprStmt:
        return expression(*s.as<ExprStmt>().value);
      case NodeKind::Break:
      case NodeKind::Continue:
        // Only the constructs inside the innermost loop are left, so the walk stops at the first
        // Loop entry.
        if (!unwind(true)) return false;
        add(0, 1, 1, 0);
        return true;
      default:  // imports, global, nonlocal, pass
        return true;
    }
  }

  // Treats try/except/finally as a try/except nested inside a try/finally. The finally body is
  // walked twice, for the normal and the exceptional path, and once more in unwind for each jump
  // that leaves through it.
  bool try_statement(const Try& t) {
    if (t.finalbody.empty()) return try_part(t);
    add(4, 1, 1, 2);
    unwind_stack_.push_back(UnwindEntry{UnwindKind::Finally, t.finalbody});
    // Without handlers there can be no `else` part either, so walking the body alone misses
    // nothing.
    bool ok = t.handlers.empty() ? statements(t.body) : try_part(t);
    // Popped before the finally body is walked, so that a `return` inside that body does not
    // replay it again.
    unwind_stack_.pop_back();
    return ok && statements(t.finalbody) && statements(t.finalbody);
  }

  // Covers the body, the handlers and the `else` part, but not `finalbody`, which stays with
  // try_statement.
  bool try_part(const Try& t) {
    if (!t.is_star) {
      add(4, 1, 1, 2);
      if (!statements(t.body) || !statements(t.orelse)) return false;
      for (const ExceptHandler* h : t.handlers) {
        uint32_t typed = h->type != nullptr ? 1 : 0;
        uint32_t named = h->name.present() ? 1 : 0;
        // A bare `except:` adds 2, 1, 1, 0, while `except E as e` adds 3, 2, 2, 1.
        add(2 + named, 1 + typed, 1 + typed, named);
        if (h->type != nullptr && !expression(*h->type)) return false;
        if (!statements(h->body)) return false;
      }
      return true;
    }
    add(7, 4, 4, 2);
    if (!statements(t.body)) return false;
    for (const ExceptHandler* h : t.handlers) {
      add(5, 4, 4, 0);
      // Marks the handler so that a jump out of it is refused in unwind.
      unwind_stack_.push_back(UnwindEntry{UnwindKind::ExceptStar, {}});
      bool ok = (h->type == nullptr || expression(*h->type)) && statements(h->body);
      unwind_stack_.pop_back();
      if (!ok) return false;
    }
    return statements(t.orelse);
  }

  // Leaves the enclosing constructs as `return` (or, stopping at the innermost loop, `break`
  // and `continue`) does; the stack is the same afterwards.
  bool unwind(bool stop_at_loop) {
    for (size_t k = unwind_stack_.size(); k-- > 0;) {
      // Replayed finally bodies may hold jumps that replay outer ones in turn, so the bound is
      // tested at each entry to cut such growth short.
      if (!within_bound()) return false;
      // A copy, because the Finally case removes this element from the vector while still using
      // its body.
      UnwindEntry entry = unwind_stack_[k];
      switch (entry.kind) {
        case UnwindKind::Loop:
          if (stop_at_loop) return true;
          break;
        case UnwindKind::AsyncWith:
          add(3, 2, 2, 0);
          break;
        case UnwindKind::Finally: {
          // The finally body runs outside its own entry and those within it.
          std::vector<UnwindEntry> inner(unwind_stack_.begin() + static_cast<std::ptrdiff_t>(k), unwind_stack_.end());
          // For a stack of Loop, Finally, AsyncWith and k = 1, the body is walked with only Loop
          // open, then the other two are put back. They return even on failure, since callers pop
          // their own entry afterwards and k must still index the same stack.
          unwind_stack_.resize(k);
          bool ok = statements(entry.finally_body);
          unwind_stack_.insert(unwind_stack_.end(), inner.begin(), inner.end());
          if (!ok) return false;
          break;
        }
        case UnwindKind::ExceptStar:
          // Python forbids `return`, `break` and `continue` out of an `except*` block. A `break`
          // of a loop inside the handler meets that Loop entry first and never gets here.
          return false;
      }
    }
    return within_bound();
  }

  // Costs an expression used as a jump test, where the operands of `not`, `and`, `or` and a
  // conditional expression are tests themselves. Each plain operand costs its value plus 0, 1, 1,
  // 0, so `a and b` comes to 1, 2, 2, 0.
  bool condition(const Expr& e) {
    switch (e.kind) {
      case NodeKind::UnaryOp:
        if (e.as<UnaryOp>().op == UnaryOpKind::Not) return condition(*e.as<UnaryOp>().operand);
        break;
      case NodeKind::BoolOp:
        add(1, 0, 0, 0);
        for (const Expr* v : e.as<BoolOp>().values) {
          if (!condition(*v)) return false;
        }
        return true;
      case NodeKind::IfExp: {
        const auto& i = e.as<IfExp>();
        add(2, 1, 1, 0);
        return condition(*i.test) && condition(*i.body) && condition(*i.orelse);
      }
      case NodeKind::Compare: {
        const auto& c = e.as<Compare>();
        auto k = static_cast<uint32_t>(c.comparators.size());
        if (k >= 2) {
          // Only chains are special: `a < b < c` has k = 2 and adds 2, 4, 4, 0, against 2, 2, 2, 0
          // as a value. A single comparison leaves the switch and is costed as a plain operand.
          add(2, k + 2, k + 2, 0);
          if (!expression(*c.left)) return false;
          return expressions(c.comparators);
        }
        break;
      }
      default:
        break;
    }
    if (!expression(e)) return false;
    add(0, 1, 1, 0);
    return true;
  }

  bool expressions(const ExprList& list) {
    for (const Expr* e : list) {
      if (!expression(*e)) return false;
    }
    return true;
  }

  // While the flag is set, an `await` or `yield from` adds 2 instead of 1 to the third counter.
  // The old value is put back rather than zeroed, so nested calls stay correct.
  bool annotation(const Expr& e) {
    uint32_t saved = annotation_flag_;
    annotation_flag_ = 1;
    bool ok = expression(e);
    annotation_flag_ = saved;
    return ok;
  }

  bool parameters(const Parameters* p) {
    if (p == nullptr) return true;
    // Null defaults and annotations are simply skipped. `*args` and `**kwargs` come separately
    // below because they cannot have defaults.
    for (const auto& group : {p->posonlyargs, p->args, p->kwonlyargs}) {
      for (const ParameterWithDefault* q : group) {
        if (q->default_value != nullptr && !expression(*q->default_value)) return false;
        if (q->parameter->annotation != nullptr && !annotation(*q->parameter->annotation)) return false;
      }
    }
    for (const Parameter* q : {p->vararg, p->kwarg}) {
      if (q != nullptr && q->annotation != nullptr && !annotation(*q->annotation)) return false;
    }
    return true;
  }

  bool arguments(const Arguments& a) {
    if (!expressions(a.args)) return false;
    for (const Keyword* k : a.keywords) {
      if (!expression(*k->value)) return false;
    }
    return true;
  }

  bool interpolated_elements(const NodeList<InterpolatedElement*>& elements) {
    for (const InterpolatedElement* element : elements) {
      if (element->kind != NodeKind::Interpolation) continue;
      const auto& field = element->as<Interpolation>();
      if (!expression(*field.expression)) return false;
      // A format spec can hold fields of its own, as in `{x:{width}}`, hence the recursion.
      // Literal text between fields costs nothing.
      if (field.format_spec != nullptr && !interpolated_elements(field.format_spec->elements)) return false;
    }
    return true;
  }

  // Walks the comprehension as part of the enclosing body. The await flag is cleared first, so
  // that afterwards it tells whether something inside awaited. For `[await f(x) for x in xs]` the
  // additions are 2, 1, 1, 1, then 3, 2, 2, 0 for the generator, 3, 2, 1, 0 for the await and 3,
  // 2, 2, 0 for being async: 11, 7, 6, 1 in all.
  bool comprehension(const NodeList<Comprehension*>& generators, const Expr* key, const Expr& element) {
    bool saved_await = await_flag_;
    await_flag_ = false;
    add(2, 1, 1, 1);
    bool any_async = false;
    for (const Comprehension* g : generators) {
      if (g->is_async) {
        any_async = true;
        add(6, 3, 3, 0);
      } else {
        add(3, 2, 2, 0);
      }
      if (!expression(*g->iter) || !expression(*g->target)) return false;
      for (const Expr* test : g->ifs) {
        if (!condition(*test)) return false;
      }
    }
    if (key != nullptr && !expression(*key)) return false;
    if (!expression(element)) return false;
    if (any_async || await_flag_) {
      add(3, 2, 2, 0);
      // Left set so that an enclosing comprehension counts as async too. Otherwise the outer value
      // comes back, keeping an await seen before this comprehension.
      await_flag_ = true;
    } else {
      await_flag_ = saved_await;
    }
    return true;
  }

  // Costs an expression whose value is wanted. Most kinds add nothing themselves and only pass on
  // the cost of their operands, so long arithmetic or calls stay cheap.
  bool expression(const Expr& e) {
    switch (e.kind) {
      case NodeKind::BoolOp: {
        auto n = static_cast<uint32_t>(e.as<BoolOp>().values.size());
        // `a and b and c` adds 1, 2, 2, 0. The subtraction needs at least one value: zero would
        // wrap to the largest number and put the bound over the limit.
        add(1, n - 1, n - 1, 0);
        return expressions(e.as<BoolOp>().values);
      }
      case NodeKind::NamedExpr:
        return expression(*e.as<NamedExpr>().value) && expression(*e.as<NamedExpr>().target);
      case NodeKind::BinOp:
        return expression(*e.as<BinOp>().left) && expression(*e.as<BinOp>().right);
      case NodeKind::UnaryOp:
        return expression(*e.as<UnaryOp>().operand);
      case NodeKind::Lambda:
        // The lambda's body is code of its own; only its defaults are evaluated here.
        return parameters(e.as<Lambda>().parameters);
      case NodeKind::IfExp: {
        const auto& i = e.as<IfExp>();
        add(2, 1, 1, 0);
        // Only the test decides a jump; the two branches are values, unlike in condition, where
        // all three are tests.
        return condition(*i.test) && expression(*i.body) && expression(*i.orelse);
      }
      case NodeKind::Dict:
        for (const DictItem& item : e.as<Dict>().items) {
          // A null key stands for a `**mapping` entry, which has only a value.
          if (item.key != nullptr && !expression(*item.key)) return false;
          if (!expression(*item.value)) return false;
        }
        return true;
      case NodeKind::Set:
        return expressions(e.as<Set>().elts);
      case NodeKind::List:
        return expressions(e.as<List>().elts);
      case NodeKind::Tuple:
        return expressions(e.as<Tuple>().elts);
      case NodeKind::ListComp:
        return comprehension(e.as<ListComp>().generators, nullptr, *e.as<ListComp>().elt);
      case NodeKind::SetComp:
        return comprehension(e.as<SetComp>().generators, nullptr, *e.as<SetComp>().elt);
      case NodeKind::DictComp:
        return comprehension(e.as<DictComp>().generators, e.as<DictComp>().key, *e.as<DictComp>().value);
      case NodeKind::GeneratorExp: {
        const auto& generators = e.as<GeneratorExp>().generators;
        // Python evaluates just the first iterable in the enclosing body; the rest runs in the
        // generator's own code.
        return generators.empty() || expression(*generators[0]->iter);
      }
      case NodeKind::Await:
        if (!expression(*e.as<Await>().value)) return false;
        add(3, 2, 1 + annotation_flag_, 0);
        await_flag_ = true;
        return true;
      case NodeKind::Yield:
        return e.as<Yield>().value == nullptr || expression(*e.as<Yield>().value);
      case NodeKind::YieldFrom:
        if (!expression(*e.as<YieldFrom>().value)) return false;
        // Same cost as `await`, but the await flag stays untouched, so this does not make a
        // comprehension async.
        add(3, 2, 1 + annotation_flag_, 0);
        return true;
      case NodeKind::Compare: {
        const auto& c = e.as<Compare>();
        auto k = static_cast<uint32_t>(c.comparators.size());
        if (k >= 2) add(2, k, k, 0);
        return expression(*c.left) && expressions(c.comparators);
      }
      case NodeKind::Call: {
        const auto& call = e.as<Call>();
        return expression(*call.func) && arguments(*call.arguments);
      }
      case NodeKind::FString:
        for (const Node* part : e.as<FString>().parts) {
          if (part->kind != NodeKind::FStringPart) continue;
          if (!interpolated_elements(static_cast<const FStringPart*>(part)->elements)) return false;
        }
        return true;
      case NodeKind::TString:
        return false;
      case NodeKind::Attribute:
        return expression(*e.as<Attribute>().value);
      case NodeKind::Subscript:
        return expression(*e.as<Subscript>().value) && expression(*e.as<Subscript>().slice);
      case NodeKind::Starred:
        return expression(*e.as<Starred>().value);
      case NodeKind::Slice: {
        const auto& s = e.as<Slice>();
        for (const Expr* bound : {s.lower, s.upper, s.step}) {
          if (bound != nullptr && !expression(*bound)) return false;
        }
        return true;
      }
      default:  // literals and names
        return true;
    }
  }

  // The starting values give an empty body a bound of 2 + 3 + 1 = 6.
  uint32_t a_ = 2;
  uint32_t b_ = 0;
  uint32_t c_ = 0;
  uint32_t d_ = 3;
  uint32_t annotation_flag_ = 0;
  bool await_flag_ = false;
  // The constructs open around the current statement, innermost last. Whoever pushes an entry also
  // removes it, on failure as well.
  std::vector<UnwindEntry> unwind_stack_;
};

}  // namespace

// The final check covers what the last statement added. False means only that the estimate could
// not show the body to fit, either because the bound is above 255 or because a construct was
// refused.
bool body_depth_fits(python::StmtList body) {
  DepthEstimate estimate;
  return estimate.statements(body) && estimate.within_bound();
}

}  // namespace tulo::compiler::delimiter_nesting
