/*
 * Predicts the first constant that a piece of Python code loads, by walking its syntax tree in
 * evaluation order. fold_with_visitor runs a Visitor over one expression or a statement list and
 * reports a constant found, a stop at a construct the walk does not enter, or a tree exhausted
 * without either. The first result ends the walk: found ignores later values, and the main visit
 * methods return at once when done. Version, folding and call-shape questions go to a
 * ConstantVisitorUnit, which TreeConstantVisitorUnit answers from the tree alone. Targets before
 * 3.14 take separate paths, and precise mode also follows the cleanup that return, break and
 * continue run on their way out.
 */
#include "compiler/constant/constant_visitor.h"

#include <vector>

#include "common/invariant.h"

namespace tulo::compiler::constant {

namespace {

using python::Expr;
using python::NodeKind;
using python::Stmt;

// Only a load counts; the same name as a store or delete target is not the constant.
bool is_debug_name(const Expr& e) {
  const auto* name = e.if_is<python::Name>();
  return name != nullptr && name->ctx == python::ExprContext::Load && name->id == "__debug__";
}

// All or nothing: one starred or unfoldable element discards the values gathered so far. An empty
// list succeeds with no values.
std::optional<ConstantVector> try_fold_all(const ConstantVisitorUnit& unit, python::ExprList elements) {
  ConstantVector values;
  values.reserve(elements.size());
  for (const Expr* e : elements) {
    if (e->is<python::Starred>()) return std::nullopt;
    auto value = unit.try_fold_expression(*e);
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  return values;
}

// One piece of an f-string as the code generator sees it: literal text (adjacent texts joined,
// the source of `{x=}` fields included) or an interpolation.
struct FStringPiece {
  std::string text;
  bool surrogates = false;
  const python::Interpolation* field = nullptr;
};

// Empty text makes no piece, which keeps the piece count and the first-literal test in
// visit_fstring_parts right. One part with surrogates marks the whole joined text.
void append_literal(std::vector<FStringPiece>& pieces, std::string_view text, bool surrogates) {
  if (text.empty()) return;
  if (pieces.empty() || pieces.back().field != nullptr) pieces.push_back(FStringPiece{});
  pieces.back().text.append(text);
  pieces.back().surrogates |= surrogates;
}

// The debug text goes in before its field, so it joins the literal in front: `a{x=}b` becomes the
// text `ax=`, the field and the text `b`.
void append_elements(std::vector<FStringPiece>& pieces, python::NodeList<python::InterpolatedElement*> elements) {
  for (const python::InterpolatedElement* element : elements) {
    if (const auto* literal = element->if_is<python::InterpolatedLiteral>()) {
      append_literal(pieces, literal->exact_value, literal->has_surrogates);
      continue;
    }
    const auto& field = element->as<python::Interpolation>();
    if (field.has_debug_text()) append_literal(pieces, field.debug_text, false);
    pieces.push_back(FStringPiece{{}, false, &field});
  }
}

// A block that an early exit has to leave, with the cleanup it owes: a None passed to an exit, a
// finally body to run, or just a loop boundary. The statements are filled in for Finally alone.
struct Pending {
  enum class Kind : uint8_t { ExitWithNone, Finally, Loop };
  Kind kind;
  python::StmtList statements;
};

// One walk over one tree; the object is spent once its prediction is taken. It keeps a reference
// to the unit, which must outlive it.
class Visitor {
 public:
  Visitor(const ConstantVisitorUnit& unit, bool stop_at_generators, bool precise)
      : unit_(unit),
        older_(!at_least(unit.target(), PythonVersion::Py314)),
        stop_at_generators_(stop_at_generators),
        precise_(precise) {}

  bool done() const { return stopped_ || result_.has_value(); }
  // A found constant wins over a stop. Both can be set: visit_ann_assign may meet a constant in
  // the value and then set stopped_ because the annotation has no text.
  Prediction prediction() && {
    if (result_) return Prediction{PredictionKind::Found, std::move(result_)};
    return Prediction{stopped_ ? PredictionKind::Stopped : PredictionKind::Exhausted, std::nullopt};
  }

  void visit_body(python::StmtList body) {
    for (const Stmt* s : body) {
      if (done()) return;
      visit_stmt(*s);
    }
  }

  void visit_stmt(const Stmt& s) {
    if (done()) return;
    if (const auto* e = s.if_is<python::ExprStmt>()) {
      // From 3.14 on, without precise mode, even a bare literal statement is visited, so its value
      // can become the prediction.
      if ((older_ || precise_) && skipped_constant_statement(*e->value)) return;
      visit_expr(*e->value);
      return;
    }
    switch (s.kind) {
      case NodeKind::FunctionDef:
      // A definition ends the walk before its decorators, defaults or bases are looked at.
      case NodeKind::ClassDef: stopped_ = true; return;
      case NodeKind::Return: {
        const Expr* value = s.as<python::Return>().value;
        if (!precise_) {
          visit_optional(value);
          return;
        }
        // A computed value is evaluated before the pending blocks are left, a constant one is
        // loaded after. So `with a: return 1` predicts the None of the exit call, not 1, while
        // `with a: return f(1)` predicts 1. The second visit below finds nothing new for a
        // computed value, since a constant in it would already have ended the walk.
        if (value != nullptr && !unit_.is_compile_time_constant(*value)) visit_expr(*value);
        unwind_pending(false);
        if (done()) return;
        if (value == nullptr) {
          found(ConstantValue::none());
        } else {
          visit_expr(*value);
        }
        return;
      }
      case NodeKind::Delete:
        for (const Expr* target : s.as<python::Delete>().targets) visit_expr(*target);
        return;
      case NodeKind::TypeAlias: {
        // The code generator loads the alias name first; a generic alias starts with the code
        // object of its type-parameter unit.
        const auto& alias = s.as<python::TypeAlias>();
        if (alias.type_params != nullptr) {
          stopped_ = true;
          return;
        }
        found(ConstantValue::str(std::string(alias.name->as<python::Name>().id)));
        return;
      }
      case NodeKind::Assign: {
        const auto& a = s.as<python::Assign>();
        // The value runs before the targets, so `a[1] = 2` predicts 2.
        visit_expr(*a.value);
        for (const Expr* target : a.targets) visit_expr(*target);
        return;
      }
      case NodeKind::AugAssign: {
        // The target's object and subscript are evaluated before the value.
        const auto& a = s.as<python::AugAssign>();
        if (const auto* attribute = a.target->if_is<python::Attribute>()) {
          visit_expr(*attribute->value);
        } else if (const auto* subscript = a.target->if_is<python::Subscript>()) {
          visit_expr(*subscript->value);
          visit_expr(*subscript->slice);
        }
        visit_expr(*a.value);
        return;
      }
      case NodeKind::AnnAssign: visit_ann_assign(s.as<python::AnnAssign>()); return;
      case NodeKind::For: {
        const auto& f = s.as<python::For>();
        if (precise_) {
          if (f.is_async) {
            visit_expr(*f.iter);
            // The None belongs to awaiting the next item, which comes before the target and the
            // body.
            found(ConstantValue::none());
          } else {
            visit_iterable(*f.iter);
          }
          // The marker covers target and body but not the else part, where a break belongs to an
          // outer loop.
          stack_.push_back(Pending{Pending::Kind::Loop, {}});
          visit_expr(*f.target);
          visit_body(f.body);
          stack_.pop_back();
        } else {
          if (older_ && !f.is_async) {
            visit_iterable(*f.iter);
          } else {
            visit_expr(*f.iter);
          }
          visit_expr(*f.target);
          visit_body(f.body);
        }
        visit_body(f.orelse);
        return;
      }
      case NodeKind::While: {
        const auto& w = s.as<python::While>();
        visit_expr(*w.test);
        // Pushed after the test and popped before the else part, so a break unwinds no further
        // than this body.
        if (precise_) stack_.push_back(Pending{Pending::Kind::Loop, {}});
        visit_body(w.body);
        if (precise_) stack_.pop_back();
        visit_body(w.orelse);
        return;
      }
      case NodeKind::If: {
        const auto& i = s.as<python::If>();
        visit_expr(*i.test);
        visit_body(i.body);
        for (const python::ElifElseClause* clause : i.clauses) {
          visit_optional(clause->test);
          visit_body(clause->body);
        }
        return;
      }
      case NodeKind::With: {
        const auto& w = s.as<python::With>();
        // Counts the entries pushed here, so that exactly those are removed after the body, even
        // if the walk ended halfway.
        size_t pushed = 0;
        for (const python::WithItem* item : w.items) {
          visit_expr(*item->context_expr);
          if (precise_ && w.is_async) found(ConstantValue::none());
          visit_optional(item->optional_vars);
          if (precise_) {
            // Each item is pending from the moment it is entered: a later item or the body that
            // returns must first call its exit with None.
            stack_.push_back(Pending{Pending::Kind::ExitWithNone, {}});
            ++pushed;
          }
        }
        visit_body(w.body);
        stack_.resize(stack_.size() - pushed);
        // Leaving the body normally also calls the exits, so None is the constant if nothing
        // earlier gave one.
        if (precise_) found(ConstantValue::none());
        return;
      }
      case NodeKind::Match: {
        const auto& m = s.as<python::Match>();
        visit_expr(*m.subject);
        for (const python::MatchCase* c : m.cases) {
          visit_pattern(*c->pattern);
          visit_optional(c->guard);
          visit_body(c->body);
        }
        return;
      }
      case NodeKind::Raise: {
        const auto& r = s.as<python::Raise>();
        visit_optional(r.exc);
        visit_optional(r.cause);
        return;
      }
      case NodeKind::Try: visit_try(s.as<python::Try>()); return;
      case NodeKind::Assert: {
        const auto& a = s.as<python::Assert>();
        visit_expr(*a.test);
        visit_optional(a.msg);
        return;
      }
      case NodeKind::Import: found(ConstantValue::from_u64(0)); return;
      // The level is the number of leading dots: `from .. import x` predicts 2, `from a import b`
      // predicts 0.
      case NodeKind::ImportFrom: found(ConstantValue::from_u64(s.as<python::ImportFrom>().level)); return;
      case NodeKind::Break:
      case NodeKind::Continue:
        // Both statements leave the blocks opened inside the current loop, whose cleanup may load
        // a constant first.
        if (precise_) unwind_pending(true);
        return;
      default: return;  // global, nonlocal, pass
    }
  }

  void visit_expr(const Expr& e) {
    if (done()) return;
    // A lambda's code object comes before anything inside it could matter here, so the walk stops.
    // A generator expression does the same only on request; otherwise its parts are walked in
    // visit_children.
    if (e.is<python::Lambda>() || (stop_at_generators_ && e.is<python::GeneratorExp>())) {
      stopped_ = true;
      return;
    }
    if (const auto* f = e.if_is<python::FString>()) {
      // All parts of an implicitly joined string go into one list, so `"a" f"b{x}"` starts with
      // the single text `ab`.
      std::vector<FStringPiece> pieces;
      for (const python::Node* part : f->parts) {
        if (const auto* plain = part->if_is<python::StringPart>()) {
          append_literal(pieces, plain->exact_value, plain->has_surrogates);
        } else {
          append_elements(pieces, static_cast<const python::InterpolatedPart*>(part)->elements);
        }
      }
      visit_fstring_parts(pieces);
      return;
    }
    if (is_debug_name(e)) {
      found(ConstantValue::boolean(true));
      return;
    }
    // This comes before the general folding below, because the older targets treat displays,
    // comparisons and comprehensions in ways visit_children does not model.
    if (older_ && visit_older_display(e)) return;
    if (const auto* slice = e.if_is<python::Slice>()) {
      if (!older_) {
        if (auto constant = slice_constant(*slice)) {
          found(std::move(*constant));
          return;
        }
      }
      // A missing bound loads None but a missing step loads nothing: on the older targets `a[:n]`
      // predicts None, while `a[m:n]` with plain names predicts nothing.
      visit_or_none(slice->lower);
      visit_or_none(slice->upper);
      visit_optional(slice->step);
      return;
    }
    if (const auto* a = e.if_is<python::Await>()) {
      visit_expr(*a->value);
      // The None that drives the await is loaded after the operand, so a constant in the operand
      // comes first.
      found(ConstantValue::none());
      return;
    }
    if (const auto* y = e.if_is<python::YieldFrom>()) {
      visit_expr(*y->value);
      found(ConstantValue::none());
      return;
    }
    // A yield with a value goes on to visit_children, which looks inside that value.
    if (const auto* y = e.if_is<python::Yield>(); y != nullptr && y->value == nullptr) {
      found(ConstantValue::none());
      return;
    }
    if (const auto* call = e.if_is<python::Call>()) {
      visit_call(*call);
      return;
    }
    // Older targets fold the whole expression before code is generated, so `1 + 2` predicts 3.
    // Newer ones load the operands first, so only a literal counts here and visit_children reaches
    // the 1.
    auto constant = older_ ? unit_.try_fold_expression(e) : literal_constant(e);
    if (constant) {
      found(std::move(*constant));
      return;
    }
    visit_children(e);
  }

 private:
  // An expression statement that the code generator drops without loading anything. The
  // 3.14 and later code generators drop only literals (and `__debug__`, a literal by then):
  // an operator expression is loaded and folded away later, leaving its first operand first.
  bool skipped_constant_statement(const Expr& value) const {
    if (older_) return unit_.is_compile_time_constant(value);
    return is_literal(value) || is_debug_name(value);
  }

  // Keeps the first constant, so callers may offer later ones without testing done() themselves.
  void found(ConstantValue value) {
    if (!done()) result_ = std::move(value);
  }
  void visit_optional(const Expr* e) {
    if (e != nullptr) visit_expr(*e);
  }
  void visit_or_none(const Expr* e) {
    if (e != nullptr) {
      visit_expr(*e);
    } else {
      found(ConstantValue::none());
    }
  }

  // Handles the value and target, then, for older targets outside functions, the annotation and
  // the name it is stored under. On 3.13 a module-level `x: int` predicts "x", because the name
  // `int` loads no constant; with future annotations it predicts the text "int".
  void visit_ann_assign(const python::AnnAssign& a) {
    if (a.value != nullptr) {
      visit_expr(*a.value);
      // Without a value, a plain name target loads nothing, but the object and subscript of other
      // targets are still evaluated.
      visit_expr(*a.target);
    } else if (const auto* attribute = a.target->if_is<python::Attribute>()) {
      visit_expr(*attribute->value);
    } else if (const auto* subscript = a.target->if_is<python::Subscript>()) {
      visit_expr(*subscript->value);
      visit_store_slice(*subscript->slice);
    }
    // Annotations in function bodies are not evaluated, and from 3.14 on this walk takes none of
    // them into account.
    if (!older_ || unit_.is_function_like()) return;
    if (unit_.future_annotations()) {
      if (a.simple) {
        auto text = unit_.unparse(*a.annotation);
        if (!text) {
          // The annotation's text would be the constant; without it no prediction can be made, so
          // the walk ends instead of moving on to the wrong one.
          stopped_ = true;
          return;
        }
        found(ConstantValue::str(std::move(*text)));
      }
    } else {
      visit_expr(*a.annotation);
    }
    if (const auto* name = a.target->if_is<python::Name>(); name != nullptr && a.simple) {
      found(ConstantValue::str(unit_.mangled_name(name->id)));
    }
  }

  // Plain mode walks the parts in source order. Precise mode also keeps the finally body pending
  // while the body, handlers and else part are walked, so a return in them meets its constants.
  void visit_try(const python::Try& t) {
    if (!precise_) {
      visit_body(t.body);
      for (const python::ExceptHandler* h : t.handlers) {
        visit_optional(h->type);
        visit_body(h->body);
      }
      visit_body(t.orelse);
      visit_body(t.finalbody);
      return;
    }
    bool has_finally = !t.finalbody.empty();
    if (has_finally) stack_.push_back(Pending{Pending::Kind::Finally, t.finalbody});
    visit_body(t.body);
    // The else part of a plain try comes before the handlers; that of `except*` comes after them.
    if (!t.is_star) visit_body(t.orelse);
    for (const python::ExceptHandler* h : t.handlers) {
      visit_optional(h->type);
      if (h->name.present()) {
        // A named handler clears its name by storing None, both on an early exit, through this
        // entry, and at its normal end, through the found call below. So `except E as e: pass`
        // offers None.
        stack_.push_back(Pending{Pending::Kind::ExitWithNone, {}});
        visit_body(h->body);
        stack_.pop_back();
        found(ConstantValue::none());
      } else {
        visit_body(h->body);
      }
    }
    if (t.is_star) visit_body(t.orelse);
    if (has_finally) {
      // Popped before the normal walk of the finally body, so a return inside that body does not
      // run it again.
      stack_.pop_back();
      visit_body(t.finalbody);
    }
  }

  // Goes through the pending blocks from the innermost outwards, as an early exit does, until a
  // constant turns up. A return passes through loops; break and continue end at the nearest one.
  // For a return inside a `with` inside a try with finally, the None of the exit comes before
  // anything in the finally body.
  void unwind_pending(bool stop_at_loop) {
    size_t depth = stack_.size();
    while (depth > 0 && !done()) {
      // Taken as a copy, because the Finally case shrinks and replaces stack_ while the entry is
      // still in use.
      Pending entry = stack_[depth - 1];
      if (stop_at_loop && entry.kind == Pending::Kind::Loop) return;
      switch (entry.kind) {
        case Pending::Kind::ExitWithNone: found(ConstantValue::none()); break;
        case Pending::Kind::Finally: {
          // The finally body runs with its own entry removed, so a return inside it does not
          // come back to it.
          std::vector<Pending> saved = stack_;
          stack_.resize(depth - 1);
          visit_body(entry.statements);
          stack_ = std::move(saved);
          break;
        }
        case Pending::Kind::Loop: break;
      }
      --depth;
    }
  }

  // Older targets turn a constant list that is merely iterated or searched into a tuple, and a set
  // into a frozenset. There is no minimum length, unlike in constant_display_run: `for x in [1,
  // 2]` predicts (1, 2). A display with any other element is visited like an ordinary expression.
  void visit_iterable(const Expr& e) {
    if (older_) {
      if (const auto* list = e.if_is<python::List>(); list != nullptr && list->ctx == python::ExprContext::Load) {
        if (auto values = try_fold_all(unit_, list->elts)) {
          found(ConstantValue::tuple(std::move(*values)));
          return;
        }
      } else if (const auto* set = e.if_is<python::Set>()) {
        if (auto values = try_fold_all(unit_, set->elts)) {
          found(ConstantValue::frozenset(ConstantValue::set_members_from_values(std::move(*values))));
          return;
        }
      }
    }
    visit_expr(e);
  }

  // For an annotated target without a value the bounds are evaluated but no slice is built, so
  // missing bounds offer no None, as they would in visit_expr.
  void visit_store_slice(const Expr& e) {
    if (const auto* t = e.if_is<python::Tuple>()) {
      for (const Expr* element : t->elts) visit_store_slice(*element);
    } else if (const auto* s = e.if_is<python::Slice>()) {
      visit_optional(s->lower);
      visit_optional(s->upper);
      visit_optional(s->step);
    } else {
      visit_expr(e);
    }
  }

  // Takes the pieces in order, and a literal piece ends the search. For `f"{x}{y:>{w}}"` neither
  // name loads a constant, so the format spec is split and walked in its turn, giving ">".
  void visit_fstring_parts(const std::vector<FStringPiece>& pieces) {
    if (done()) return;
    // Thirty pieces are still walked one by one; the thirty-first makes the joining string come
    // first. The test applies to nested format specs too.
    if (pieces.size() > 30 || (pieces.empty() && !(unit_.target() == PythonVersion::Py312))) {
      // Long f-strings are joined with ''.join; an empty one loads '' (3.12 builds it).
      found(ConstantValue::str(""));
      return;
    }
    for (const FStringPiece& piece : pieces) {
      if (done()) return;
      if (piece.field == nullptr) {
        found(piece.surrogates ? ConstantValue::raw_str(piece.text) : ConstantValue::str(piece.text));
        return;
      }
      visit_expr(*piece.field->expression);
      if (piece.field->format_spec != nullptr) {
        std::vector<FStringPiece> spec;
        append_elements(spec, piece.field->format_spec->elements);
        visit_fstring_parts(spec);
      }
    }
  }

  // 3.12 and 3.13: displays folded by the syntax-tree optimiser and the code generator.
  bool visit_older_display(const Expr& e) {
    // True means the expression was dealt with here, even if no constant came of it; false sends
    // visit_expr on to folding and the children. Thus `[1, 2, 3]` predicts (1, 2, 3), while `[1,
    // 2]` is too short for a run and returns false.
    if (const auto* set = e.if_is<python::Set>()) {
      if (auto run = constant_display_run(unit_, set->elts, true)) {
        found(std::move(*run));
        return true;
      }
      return false;
    }
    if (const auto* list = e.if_is<python::List>(); list != nullptr && list->ctx == python::ExprContext::Load) {
      if (auto run = constant_display_run(unit_, list->elts, false)) {
        found(std::move(*run));
        return true;
      }
      return false;
    }
    if (const auto* dict = e.if_is<python::Dict>()) {
      visit_dict_items(dict->items);
      return true;
    }
    if (const auto* compare = e.if_is<python::Compare>()) {
      TULO_CHECK(!compare->comparators.empty(), "A comparison has a left operand");
      visit_expr(*compare->left);
      for (uint32_t i = 0; i < compare->comparators.size(); ++i) {
        bool last = i + 1 == compare->comparators.size();
        python::CmpOp op = compare->ops[i];
        // Only the last comparison of a chain may have its container folded: `a < b in [1, 2]`
        // predicts (1, 2). In an earlier position the container is an operand of the next
        // comparison as well.
        if (last && (op == python::CmpOp::In || op == python::CmpOp::NotIn)) {
          visit_iterable(*compare->comparators[i]);
        } else {
          visit_expr(*compare->comparators[i]);
        }
      }
      return true;
    }
    const python::NodeList<python::Comprehension*>* generators = nullptr;
    if (const auto* c = e.if_is<python::ListComp>()) generators = &c->generators;
    if (const auto* c = e.if_is<python::SetComp>()) generators = &c->generators;
    if (const auto* c = e.if_is<python::DictComp>()) generators = &c->generators;
    // Generator expressions are not among these, so they return false and are walked by
    // visit_children.
    if (generators == nullptr) return false;
    for (const python::Comprehension* g : *generators) {
      // The iterable gets the same folding as that of a for statement; the element comes last
      // because it runs after the target and the conditions.
      visit_iterable(*g->iter);
      if (g->is_async) found(ConstantValue::none());
      visit_expr(*g->target);
      for (const Expr* condition : g->ifs) visit_expr(*condition);
    }
    if (const auto* c = e.if_is<python::DictComp>()) {
      visit_optional(c->key);
      visit_expr(*c->value);
    } else if (const auto* l = e.if_is<python::ListComp>()) {
      visit_expr(*l->elt);
    } else {
      visit_expr(*e.as<python::SetComp>().elt);
    }
    return true;
  }

  // Splits the items into `**` unpackings, which have no key, and runs of at most 17 keyed
  // entries. A run of 2 to 15 entries with constant keys loads its values first and then one tuple
  // of keys: `{"a": x, "b": y}` predicts ("a", "b"), but `{"a": x, "b": 1}` predicts 1. Other runs
  // load key and value in pairs, so `{"a": x}` predicts "a".
  void visit_dict_items(python::NodeList<python::DictItem> items) {
    uint32_t i = 0;
    while (i < items.size() && !done()) {
      if (items[i].key == nullptr) {
        visit_expr(*items[i].value);
        ++i;
        continue;
      }
      // The item at i has a key, so the run holds at least one entry and the outer loop moves on.
      uint32_t end = i;
      while (end < items.size() && items[end].key != nullptr && end - i < 17) ++end;
      uint32_t n = end - i;
      ConstantVector keys;
      bool folded = n >= 2 && n <= 15;
      for (uint32_t k = i; folded && k < end; ++k) {
        auto key = unit_.try_fold_expression(*items[k].key);
        if (!key) {
          folded = false;
        } else {
          keys.push_back(std::move(*key));
        }
      }
      if (folded) {
        for (uint32_t k = i; k < end; ++k) visit_expr(*items[k].value);
        found(ConstantValue::tuple(std::move(keys)));
      } else {
        for (uint32_t k = i; k < end; ++k) {
          visit_expr(*items[k].key);
          visit_expr(*items[k].value);
        }
      }
      i = end;
    }
  }

  // The callee comes first, then the arguments in one of three layouts. An ordinary call loads its
  // keyword names as a tuple after all values: `f(k=x)` predicts ("k",), `f(k=1)` predicts 1.
  // Unpacking calls collect their arguments instead, and their layout depends on the target.
  void visit_call(const python::Call& call) {
    visit_expr(*call.func);
    const python::Arguments& arguments = *call.arguments;
    CallShape shape = unit_.call_shape(call);
    // A call without stars is also collected when its arguments need too many stack slots, a
    // keyword counting twice: 10 positional and 11 keyword arguments make 32, which is over 30.
    bool unpacking = shape.has_starred || shape.has_double_star ||
                     (!shape.method_call && shape.positional + 2 * shape.keywords > 30);
    if (unpacking && older_) {
      // Three or more constant positional arguments become one tuple, so `f(1, 2, 3, **k)`
      // predicts (1, 2, 3); `f(1, **k)` predicts 1.
      if (auto run = constant_display_run(unit_, arguments.args, false)) {
        found(std::move(*run));
        return;
      }
      for (const Expr* a : arguments.args) visit_expr(*a);
      visit_starred_call_keywords(arguments.keywords);
      return;
    }
    for (const Expr* a : arguments.args) visit_expr(*a);
    if (unpacking) {
      for (const python::Keyword* k : arguments.keywords) {
        // From 3.14 on each keyword name is loaded just before its value, so `f(*a, k=1)` predicts
        // "k".
        if (k->arg.present()) found(ConstantValue::str(std::string(k->arg.text)));
        visit_expr(*k->value);
      }
      return;
    }
    for (const python::Keyword* k : arguments.keywords) visit_expr(*k->value);
    if (!arguments.keywords.empty()) found(keyword_names_tuple(arguments.keywords.span()));
  }

  // Works on runs of named keywords between `**` arguments. Runs of 2 to 15 load the values and
  // then a tuple of names: `f(*a, j=x, k=y)` predicts ("j", "k"). A run of any other length starts
  // with its first name.
  void visit_starred_call_keywords(python::NodeList<python::Keyword*> keywords) {
    uint32_t i = 0;
    while (i < keywords.size() && !done()) {
      if (!keywords[i]->arg.present()) {
        visit_expr(*keywords[i]->value);
        ++i;
        continue;
      }
      uint32_t end = i;
      while (end < keywords.size() && keywords[end]->arg.present()) ++end;
      uint32_t n = end - i;
      if (n >= 2 && n <= 15) {
        for (uint32_t k = i; k < end; ++k) visit_expr(*keywords[k]->value);
        found(keyword_names_tuple(keywords.span().subspan(i, n)));
      } else {
        // The values need no visit, since the name comes before them and ends the walk.
        found(ConstantValue::str(std::string(keywords[i]->arg.text)));
      }
      i = end;
    }
  }

  // Precise mode first offers the constants of the checks made before the subpatterns; kinds
  // without such a check fall through to the switch, which plain mode uses for all patterns.
  void visit_pattern(const python::Pattern& p) {
    if (done()) return;
    // Every target checks lengths and loads class keyword names before the subpatterns.
    if (precise_) {
      if (const auto* s = p.if_is<python::MatchSequence>()) {
        uint32_t n = s->patterns.size();
        bool star = false;
        for (const python::Pattern* sub : s->patterns) star |= sub->is<python::MatchStar>();
        if (!star) {
          found(ConstantValue::from_u64(n));
          return;
        }
        // The star is counted in n but needs no item: `[a, *r, b]` has n = 3 and checks for at
        // least 2. A lone `[*r]` has nothing to check and falls through.
        if (n >= 2) {
          found(ConstantValue::from_u64(n - 1));
          return;
        }
      } else if (const auto* m = p.if_is<python::MatchMapping>()) {
        if (!m->keys.empty()) {
          found(ConstantValue::from_u64(m->keys.size()));
          return;
        }
        // A mapping pattern with only `**rest` loads no constant of its own.
      } else if (const auto* s = p.if_is<python::MatchSingleton>()) {
        switch (s->value) {
          case python::Singleton::None: found(ConstantValue::none()); break;
          case python::Singleton::True: found(ConstantValue::boolean(true)); break;
          case python::Singleton::False: found(ConstantValue::boolean(false)); break;
        }
        return;
      } else if (const auto* c = p.if_is<python::MatchClass>()) {
        // The class is evaluated before the tuple of attribute names, which is offered even when
        // it is empty.
        visit_expr(*c->cls);
        ConstantVector names;
        for (const python::PatternKeyword* k : c->arguments->keywords) {
          names.push_back(ConstantValue::str(std::string(k->attr.text)));
        }
        found(ConstantValue::tuple(std::move(names)));
        return;
      }
    }
    switch (p.kind) {
      case NodeKind::MatchValue: visit_expr(*p.as<python::MatchValue>().value); return;
      case NodeKind::MatchAs:
        if (const python::Pattern* sub = p.as<python::MatchAs>().pattern) visit_pattern(*sub);
        return;
      case NodeKind::MatchSequence:
        for (const python::Pattern* sub : p.as<python::MatchSequence>().patterns) visit_pattern(*sub);
        return;
      case NodeKind::MatchMapping: {
        const auto& m = p.as<python::MatchMapping>();
        for (const Expr* key : m.keys) visit_expr(*key);
        for (const python::Pattern* sub : m.patterns) visit_pattern(*sub);
        return;
      }
      case NodeKind::MatchClass: {
        const auto& c = p.as<python::MatchClass>();
        visit_expr(*c.cls);
        for (const python::Pattern* sub : c.arguments->patterns) visit_pattern(*sub);
        for (const python::PatternKeyword* k : c.arguments->keywords) visit_pattern(*k->pattern);
        return;
      }
      case NodeKind::MatchOr:
        for (const python::Pattern* sub : p.as<python::MatchOr>().patterns) visit_pattern(*sub);
        return;
      default: return;  // singleton, star
    }
  }

  // The children of an expression in evaluation order.
  void visit_children(const Expr& e) {
    // Reached when nothing in visit_expr settled the expression. Kinds not listed, such as plain
    // names, offer no constant.
    switch (e.kind) {
      case NodeKind::BoolOp:
        for (const Expr* v : e.as<python::BoolOp>().values) visit_expr(*v);
        return;
      case NodeKind::NamedExpr: visit_expr(*e.as<python::NamedExpr>().value); return;
      case NodeKind::BinOp:
        visit_expr(*e.as<python::BinOp>().left);
        visit_expr(*e.as<python::BinOp>().right);
        return;
      case NodeKind::UnaryOp: visit_expr(*e.as<python::UnaryOp>().operand); return;
      case NodeKind::IfExp: {
        const auto& i = e.as<python::IfExp>();
        visit_expr(*i.test);
        visit_expr(*i.body);
        visit_expr(*i.orelse);
        return;
      }
      // Older targets do not come here for dicts, comparisons or the list, set and dict
      // comprehensions, as visit_older_display handles those completely.
      case NodeKind::Dict:
        for (const python::DictItem& item : e.as<python::Dict>().items) {
          visit_optional(item.key);
          visit_expr(*item.value);
        }
        return;
      case NodeKind::Set:
        for (const Expr* v : e.as<python::Set>().elts) visit_expr(*v);
        return;
      case NodeKind::List:
        for (const Expr* v : e.as<python::List>().elts) visit_expr(*v);
        return;
      case NodeKind::Tuple:
        for (const Expr* v : e.as<python::Tuple>().elts) visit_expr(*v);
        return;
      case NodeKind::ListComp:
      case NodeKind::SetComp:
      case NodeKind::DictComp:
      case NodeKind::GeneratorExp: {
        const python::NodeList<python::Comprehension*>* generators;
        if (const auto* c = e.if_is<python::ListComp>()) generators = &c->generators;
        else if (const auto* c = e.if_is<python::SetComp>()) generators = &c->generators;
        else if (const auto* c = e.if_is<python::DictComp>()) generators = &c->generators;
        else generators = &e.as<python::GeneratorExp>().generators;
        // The conditions come before the element, so `[1 for x in y if 2]` predicts 2.
        for (const python::Comprehension* g : *generators) {
          visit_expr(*g->iter);
          visit_expr(*g->target);
          for (const Expr* condition : g->ifs) visit_expr(*condition);
        }
        if (const auto* c = e.if_is<python::DictComp>()) {
          visit_optional(c->key);
          visit_expr(*c->value);
        } else if (const auto* c = e.if_is<python::ListComp>()) {
          visit_expr(*c->elt);
        } else if (const auto* c = e.if_is<python::SetComp>()) {
          visit_expr(*c->elt);
        } else {
          visit_expr(*e.as<python::GeneratorExp>().elt);
        }
        return;
      }
      case NodeKind::Yield: visit_optional(e.as<python::Yield>().value); return;
      case NodeKind::Compare: {
        const auto& c = e.as<python::Compare>();
        visit_expr(*c.left);
        for (const Expr* v : c.comparators) visit_expr(*v);
        return;
      }
      case NodeKind::Attribute: visit_expr(*e.as<python::Attribute>().value); return;
      case NodeKind::Subscript:
        visit_expr(*e.as<python::Subscript>().value);
        visit_expr(*e.as<python::Subscript>().slice);
        return;
      case NodeKind::Starred: visit_expr(*e.as<python::Starred>().value); return;
      default: return;
    }
  }

  const ConstantVisitorUnit& unit_;
  // True for targets before 3.14, where constants are folded ahead of code generation.
  const bool older_;
  const bool stop_at_generators_;
  // Makes the walk follow exit cleanup and pattern checks as well as the plain order of the
  // source.
  const bool precise_;
  // Open blocks, innermost last. It stays empty outside precise mode.
  std::vector<Pending> stack_;
  // The walk is over as soon as this holds a value or stopped_ is set.
  std::optional<ConstantValue> result_;
  bool stopped_ = false;
};

}  // namespace

// Folds a display of at least three constants into the one constant it is built from. The length
// is that of the written elements, so `{1, 1, 2}` qualifies.
std::optional<ConstantValue> constant_display_run(const ConstantVisitorUnit& unit, python::ExprList elements,
                                                  bool as_frozenset) {
  if (elements.size() < 3) return std::nullopt;
  auto values = try_fold_all(unit, elements);
  if (!values) return std::nullopt;
  if (as_frozenset) return ConstantValue::frozenset(ConstantValue::set_members_from_values(std::move(*values)));
  return ConstantValue::tuple(std::move(*values));
}

// Callers must leave out `**` arguments, which have no name and fail the check.
ConstantValue keyword_names_tuple(std::span<python::Keyword* const> keywords) {
  ConstantVector names;
  names.reserve(keywords.size());
  for (const python::Keyword* k : keywords) {
    TULO_CHECK(k->arg.present(), "a keyword-name tuple holds only named keywords");
    names.push_back(ConstantValue::str(std::string(k->arg.text)));
  }
  return ConstantValue::tuple(std::move(names));
}

// A non-null expression takes precedence and the statements are then ignored. An empty statement
// list comes back as Exhausted.
Prediction fold_with_visitor(const ConstantVisitorUnit& unit, python::StmtList statements,
                             const python::Expr* expression, bool stop_at_generators, bool precise) {
  Visitor visitor(unit, stop_at_generators, precise);
  if (expression != nullptr) {
    visitor.visit_expr(*expression);
  } else {
    visitor.visit_body(statements);
  }
  return std::move(visitor).prediction();
}

// ---- the unit facts from the tree alone ----

std::optional<ConstantValue> TreeConstantVisitorUnit::try_fold_expression(const python::Expr& expression) const {
  // Two exceptions come before the general folding: f-strings and slices stay unfolded for older
  // targets, and `not` applied to a tuple display stays unfolded from 3.14 on.
  const bool older = !at_least(target_, PythonVersion::Py314);
  if (older && (expression.is<python::FString>() || expression.is<python::Slice>())) return std::nullopt;
  if (!older) {
    const auto* u = expression.if_is<python::UnaryOp>();
    if (u != nullptr && u->op == python::UnaryOpKind::Not && u->operand->is<python::Tuple>()) return std::nullopt;
  }
  return fold_expression_in_unit(expression, target_, step_, !older);
}

// For older targets a tuple or operator expression counts as soon as its leaves are literals,
// without trying to compute it. So `1 / 0` is constant here although it has no value to fold to.
// Other expressions count if they fold.
bool TreeConstantVisitorUnit::is_compile_time_constant(const python::Expr& expression) const {
  if (is_literal(expression) || is_debug_name(expression)) return true;
  if (!at_least(target_, PythonVersion::Py314)) {
    // Takes itself as a parameter because a lambda cannot otherwise call itself.
    auto built_from_constants = [&](auto& self, const python::Expr& e) -> bool {
      if (is_literal(e) || is_debug_name(e)) return true;
      if (const auto* t = e.if_is<python::Tuple>()) {
        for (const python::Expr* element : t->elts) {
          if (!self(self, *element)) return false;
        }
        return true;
      }
      if (const auto* u = e.if_is<python::UnaryOp>()) return self(self, *u->operand);
      if (const auto* b = e.if_is<python::BinOp>()) return self(self, *b->left) && self(self, *b->right);
      return false;
    };
    if (expression.is<python::Tuple>() || expression.is<python::UnaryOp>() || expression.is<python::BinOp>()) {
      if (built_from_constants(built_from_constants, expression)) return true;
    }
  }
  return try_fold_expression(expression).has_value();
}

// An argument without a name is a `**` unpacking, and either kind of star rules out the method
// form. That form also has a size limit, with one slot added for the keyword-names tuple: 28
// positional arguments fit, but 28 and one keyword make 30, over the limit of 29.
CallShape TreeConstantVisitorUnit::call_shape(const python::Call& call) const {
  CallShape shape;
  shape.positional = call.arguments->args.size();
  shape.keywords = call.arguments->keywords.size();
  for (const python::Expr* a : call.arguments->args) shape.has_starred |= a->is<python::Starred>();
  for (const python::Keyword* k : call.arguments->keywords) shape.has_double_star |= !k->arg.present();
  shape.method_call = call.func->is<python::Attribute>() && !shape.has_starred && !shape.has_double_star &&
                      shape.positional + shape.keywords + (shape.keywords > 0 ? 1 : 0) <= 29;
  return shape;
}

// Only a plain name can be written back from the tree alone. For any other annotation the empty
// result makes visit_ann_assign stop the walk.
std::optional<std::string> TreeConstantVisitorUnit::unparse(const python::Expr& expression) const {
  if (const auto* name = expression.if_is<python::Name>()) return std::string(name->id);
  return std::nullopt;
}

}  // namespace tulo::compiler::constant
