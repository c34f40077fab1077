/*
 * Walks a module's syntax tree and records the names it meets: their texts go into the
 * StringBookkeeping, and some are also interned. The walk's visit methods decide which record
 * method a name gets, and those methods fill the string states, the dunder names and the mangled
 * forms. private_class and mangle_filter hold the current mangling context: klass sets them and
 * puts them back, and the record methods read them. Results therefore depend on when a name is
 * visited, not just on its text.
 */
#include "compiler/scope/string_records.h"

#include "compiler/scope/mangling.h"
#include "constant/folding.h"
#include "python/visitor.h"

namespace tulo::compiler::scope {

using namespace python;

void StringBookkeeping::insert_state(std::string_view text) {
  // A text already present keeps its state; only a new one starts at 0.
  if (!string_states.contains(text)) string_states.emplace(std::string(text), 0);
}

void StringBookkeeping::record_mangled_form(std::string_view t) {
  // The two underscores may stand anywhere, so `a__b` passes as well as `__x`, while `_x` is
  // dropped.
  if (t.size() < 2 || t.find("__") == std::string_view::npos) return;
  if (mangle_filter) dunder_under_filter = true;
  // Recorded before the filter is consulted: with a filter of {T}, `__x` still enters dunder_names
  // and sets dunder_under_filter, but gets no mangled form.
  dunder_names.insert(std::string(t));
  if (mangle_filter && !mangle_filter->contains(t)) return;
  std::optional<std::string> m = mangle_private_name(t, private_class.value_or(""));
  if (m) mangled_forms.insert(std::move(*m));
}

void StringBookkeeping::record_identifier(std::string_view text) {
  insert_state(text);
  record_mangled_form(text);
}

void StringBookkeeping::insert_mangled_parameter(std::string_view t) {
  // Goes further than record_identifier: the mangled form gets a string state of its own. In class
  // C, `__x` gives states to both `__x` and `_C__x`.
  insert_state(t);
  record_mangled_form(t);
  if (mangle_filter && !mangle_filter->contains(t)) return;
  std::optional<std::string> m = mangle_private_name(t, private_class.value_or(""));
  if (!m) return;
  insert_state(*m);
  mangled_forms.insert(std::move(*m));
}

void StringBookkeeping::record_planned_identifier(std::string_view text, NameId id) {
  size_t index = id.position();
  // recorded_name_ids is a bit set over name positions that spares repeated lookups in the string
  // map. Position 70 is bit 6 of word 1. The text must be the one the id stands for, since a set
  // bit suppresses the insertion.
  size_t word = index / 64;
  if (word >= recorded_name_ids.size()) recorded_name_ids.resize(word + 1, 0);
  uint64_t bit = uint64_t{1} << (index % 64);
  if ((recorded_name_ids[word] & bit) == 0) {
    recorded_name_ids[word] |= bit;
    insert_state(text);
  }
  // Runs on every call, outside the bit test, because its result depends on the current class and
  // filter as well as on the name.
  record_mangled_form(text);
}

bool mentions_bytes_literal(const Expr& e) {
  switch (e.kind) {
    case NodeKind::BytesLiteral:
      return true;
    case NodeKind::BinOp: {
      const auto& b = e.as<BinOp>();
      // Only sums, products, subscripted values and tuple elements are followed. `2 * b"a"` is a
      // mention; `x[b"a"]` is not, since the index is not looked at.
      if (b.op != Operator::Add && b.op != Operator::Mult) return false;
      return mentions_bytes_literal(*b.left) || mentions_bytes_literal(*b.right);
    }
    case NodeKind::Subscript:
      return mentions_bytes_literal(*e.as<Subscript>().value);
    case NodeKind::Tuple:
      for (const Expr* el : e.as<Tuple>().elts) {
        if (mentions_bytes_literal(*el)) return true;
      }
      return false;
    default:
      return false;
  }
}

namespace {

class StringRecordWalk : public Visitor<StringRecordWalk> {
 public:
  StringRecordWalk(PythonVersion target, NameInterner& interner, StringBookkeeping& strings)
      : target_(target), interner_(interner), s_(strings) {}

  void visit_stmt(const Stmt& stmt) {
    switch (stmt.kind) {
      case NodeKind::FunctionDef:
        function(stmt.as<FunctionDef>());
        return;
      case NodeKind::ClassDef:
        klass(stmt.as<ClassDef>());
        return;
      case NodeKind::TypeAlias: {
        const auto& n = stmt.as<TypeAlias>();
        if (const Name* name = n.name->if_is<Name>()) s_.insert_state(name->id);
        visit_expr(*n.value);
        if (n.type_params) type_params(*n.type_params);
        visit_expr(*n.name);
        return;
      }
      case NodeKind::AnnAssign: {
        const auto& n = stmt.as<AnnAssign>();
        // Python stores the annotation of a simple name under its mangled form, so that form needs
        // a state too. Attribute and subscript targets get no such entry.
        if (const Name* name = n.target->if_is<Name>()) s_.insert_mangled_parameter(name->id);
        if (n.value) visit_expr(*n.value);
        visit_expr(*n.annotation);
        visit_expr(*n.target);
        return;
      }
      case NodeKind::Try: {
        const auto& n = stmt.as<Try>();
        // Keeps a pointer into the syntax tree, so the module must outlive the use of
        // finally_bodies. The key is the source range of the whole try statement.
        if (!n.finalbody.empty()) s_.finally_bodies[FinallyKey{stmt.range.start, stmt.range.end}] = &n.finalbody;
        // The names of all handlers are recorded before any part of the statement is walked.
        for (const ExceptHandler* h : n.handlers) {
          if (h->name.present()) s_.record_identifier(h->name.text);
        }
        walk_stmt(stmt);
        return;
      }
      case NodeKind::Import:
        for (const Alias* a : stmt.as<Import>().names) import_alias(*a);
        return;
      case NodeKind::ImportFrom: {
        const auto& n = stmt.as<ImportFrom>();
        if (n.module.present()) {
          // The dotted module name is interned whole, while its parts are only recorded: `from a.b
          // import c` interns a.b here, then records a and b.
          interner_.intern_str(n.module.text);
          for_each_part(n.module.text, [&](std::string_view part) { s_.record_identifier(part); });
        } else {
          interner_.intern_str("");
        }
        for (const Alias* a : n.names) import_alias(*a);
        return;
      }
      case NodeKind::Global:
        for (const Identifier& name : stmt.as<Global>().names) s_.record_identifier(name.text);
        return;
      case NodeKind::Nonlocal:
        for (const Identifier& name : stmt.as<Nonlocal>().names) s_.record_identifier(name.text);
        return;
      case NodeKind::Match: {
        const auto& n = stmt.as<Match>();
        s_.insert_state("case");
        visit_expr(*n.subject);
        for (const MatchCase* c : n.cases) {
          // pattern() does not record the capture of the pattern it is given, so capture_name has
          // to run first, as sub_pattern does for nested ones.
          capture_name(*c->pattern);
          pattern(*c->pattern);
          if (c->guard) visit_expr(*c->guard);
          visit_body(c->body);
        }
        return;
      }
      default:
        walk_stmt(stmt);
    }
  }

  void visit_expr(const Expr& e) {
    switch (e.kind) {
      case NodeKind::Attribute: {
        const auto& a = e.as<Attribute>();
        s_.record_planned_identifier(a.attr.text, interner_.intern_str(a.attr.text));
        if (a.ctx == ExprContext::Store) {
          // Matches only a store made directly on the name `self`: `self.x = 1` adds x, but
          // `self.a.b = 1` adds nothing, because the object of b is an attribute.
          if (const Name* self = a.value->if_is<Name>(); self != nullptr && self->id == "self") {
            s_.self_attribute_stores.insert(std::string(a.attr.text));
          }
        }
        visit_expr(*a.value);
        return;
      }
      case NodeKind::Name: {
        const auto& n = e.as<Name>();
        s_.record_planned_identifier(n.id, interner_.intern_str(n.id));
        return;
      }
      case NodeKind::BinOp: {
        const auto& b = e.as<BinOp>();
        if (b.op == Operator::Mod) {
          if (const StringLiteral* lit = b.left->if_is<StringLiteral>()) {
            if (lit->value.find("%%") != std::string_view::npos) s_.percent_escape_seen = true;
          }
        } else if (b.op == Operator::Mult && !s_.folded_empty_bytes && at_least(target_, PythonVersion::Py314) &&
                   mentions_bytes_literal(e)) {
          // Reached only for a product that mentions a bytes literal, on 3.14 or later, while the
          // flag is unset, so folding runs rarely. A product such as `b"a" * 0` that folds to
          // empty bytes sets it.
          std::optional<constant::ConstantValue> folded = constant::fold_expression_with_mode(e, target_);
          if (folded && folded->is(constant::ConstantKind::Bytes) && folded->text().empty()) {
            s_.folded_empty_bytes = true;
          }
        }
        walk_expr(e);
        return;
      }
      case NodeKind::Lambda: {
        const auto& l = e.as<Lambda>();
        if (l.parameters) {
          // CPython keys keyword-only defaults by the mangled parameter name, so those names get
          // their mangled states before the parameters themselves are recorded.
          for (const ParameterWithDefault* a : l.parameters->kwonlyargs) {
            if (a->default_value) s_.insert_mangled_parameter(a->parameter->name.text);
          }
          parameters(*l.parameters);
        }
        visit_expr(*l.body);
        return;
      }
      default:
        walk_expr(e);
    }
  }

  void visit_keyword(const Keyword& k) {
    // A `**kwargs` argument in a call has no name, only a value.
    if (k.arg.present()) s_.record_identifier(k.arg.text);
    visit_expr(*k.value);
  }

 private:
  template <typename F>
  static void for_each_part(std::string_view dotted, F&& f) {
    // Text without a dot is passed on once as a whole; `a.b.c` gives a, b and c in order.
    size_t start = 0;
    while (true) {
      size_t dot = dotted.find('.', start);
      f(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) return;
      start = dot + 1;
    }
  }

  void import_alias(const Alias& a) {
    std::string_view t = a.name.text;
    // The full dotted name gets a state and is interned before its parts: `import os.path as p`
    // handles os.path, os, path and p in that order.
    s_.insert_state(t);
    interner_.intern_str(t);
    for_each_part(t, [&](std::string_view part) {
      interner_.intern_str(part);
      s_.record_identifier(part);
    });
    if (a.asname.present()) {
      interner_.intern_str(a.asname.text);
      s_.record_identifier(a.asname.text);
    }
  }

  void parameters(const Parameters& p) {
    // All defaults are visited before any parameter name or annotation; those then follow in
    // signature order.
    for (auto* list : {&p.posonlyargs, &p.args, &p.kwonlyargs}) {
      for (const ParameterWithDefault* a : *list) {
        if (a->default_value) visit_expr(*a->default_value);
      }
    }
    auto one = [&](const Parameter& param) {
      s_.record_identifier(param.name.text);
      if (param.annotation) {
        // Annotations are keyed by the mangled name in Python, hence the extra state for an
        // annotated parameter.
        s_.insert_mangled_parameter(param.name.text);
        visit_expr(*param.annotation);
      }
    };
    for (const ParameterWithDefault* a : p.posonlyargs) one(*a->parameter);
    for (const ParameterWithDefault* a : p.args) one(*a->parameter);
    if (p.vararg) one(*p.vararg);
    for (const ParameterWithDefault* a : p.kwonlyargs) one(*a->parameter);
    if (p.kwarg) one(*p.kwarg);
  }

  void type_params(const TypeParams& tps) {
    for (const TypeParam* tp : tps.items) {
      // The name joins an active filter before it is recorded, since record_identifier skips the
      // mangling of names the filter lacks.
      if (s_.mangle_filter) s_.mangle_filter->insert(std::string(tp->name.text));
      s_.record_identifier(tp->name.text);
      if (tp->bound) visit_expr(*tp->bound);
      if (tp->default_value) visit_expr(*tp->default_value);
    }
  }

  void function(const FunctionDef& n) {
    s_.record_identifier(n.name.text);
    // Python stores the return annotation under the key `return`, which is not an identifier in
    // the source and has to be added by hand.
    if (n.returns) s_.insert_state("return");
    for (const Decorator* d : n.decorator_list) visit_expr(*d->expression);
    if (n.type_params) type_params(*n.type_params);
    for (const ParameterWithDefault* a : n.parameters->kwonlyargs) {
      if (a->default_value) s_.insert_mangled_parameter(a->parameter->name.text);
    }
    parameters(*n.parameters);
    if (n.returns) visit_expr(*n.returns);
    visit_body(n.body);
  }

  void klass(const ClassDef& n) {
    s_.record_identifier(n.name.text);
    for (const Decorator* d : n.decorator_list) visit_expr(*d->expression);
    // Saved by value, since a class may be nested in another whose context must return after this
    // body.
    std::optional<std::string> saved_class = s_.private_class;
    std::optional<FxHashSet<std::string>> saved_filter = s_.mangle_filter;
    if (n.type_params) {
      // In a generic class, type parameters and bases are already visited under the class's own
      // name, but only type parameter names may mangle. In `class C[__T](__B)`, `__T` becomes
      // `_C__T`, while `__B` is merely noted as a dunder name.
      s_.private_class = std::string(n.name.text);
      s_.mangle_filter.emplace();
      // Filled completely before type_params runs, so the bound of one parameter can refer to a
      // later one.
      for (const TypeParam* tp : n.type_params->items) s_.mangle_filter->insert(std::string(tp->name.text));
      type_params(*n.type_params);
    }
    if (n.arguments) {
      // Without type parameters the context is still that of the enclosing class, so the bases
      // mangle with its name.
      for (const Expr* base : n.arguments->args) visit_expr(*base);
      for (const Keyword* k : n.arguments->keywords) visit_keyword(*k);
    }
    s_.private_class = std::string(n.name.text);
    // In the body every private name may mangle, so no filter applies.
    s_.mangle_filter.reset();
    visit_body(n.body);
    s_.private_class = std::move(saved_class);
    s_.mangle_filter = std::move(saved_filter);
  }

  void capture_name(const Pattern& p) {
    // The pattern kinds that bind a name themselves are these three; the wildcard has no name and
    // records nothing.
    if (const MatchAs* as = p.if_is<MatchAs>(); as != nullptr && as->name.present()) {
      s_.record_identifier(as->name.text);
    } else if (const MatchStar* star = p.if_is<MatchStar>(); star != nullptr && star->name.present()) {
      s_.record_identifier(star->name.text);
    } else if (const MatchMapping* map = p.if_is<MatchMapping>(); map != nullptr && map->rest.present()) {
      s_.record_identifier(map->rest.text);
    }
  }

  void sub_pattern(const Pattern& p) {
    capture_name(p);
    pattern(p);
  }

  void pattern(const Pattern& p) {
    switch (p.kind) {
      case NodeKind::MatchValue:
        visit_expr(*p.as<MatchValue>().value);
        return;
      case NodeKind::MatchSequence:
        for (const Pattern* sub : p.as<MatchSequence>().patterns) sub_pattern(*sub);
        return;
      case NodeKind::MatchOr:
        for (const Pattern* sub : p.as<MatchOr>().patterns) sub_pattern(*sub);
        return;
      case NodeKind::MatchMapping:
        // Keys are visited before the value patterns; the name of a `**rest` was already recorded
        // by capture_name.
        for (const Expr* k : p.as<MatchMapping>().keys) visit_expr(*k);
        for (const Pattern* sub : p.as<MatchMapping>().patterns) sub_pattern(*sub);
        return;
      case NodeKind::MatchClass: {
        const auto& n = p.as<MatchClass>();
        visit_expr(*n.cls);
        for (const Pattern* sub : n.arguments->patterns) sub_pattern(*sub);
        for (const PatternKeyword* k : n.arguments->keywords) {
          // The keyword names an attribute of the matched class, so it is recorded apart from
          // whatever its pattern captures.
          s_.record_identifier(k->attr.text);
          sub_pattern(*k->pattern);
        }
        return;
      }
      case NodeKind::MatchAs:
        if (p.as<MatchAs>().pattern) sub_pattern(*p.as<MatchAs>().pattern);
        return;
      default:
        return;
    }
  }

  PythonVersion target_;
  NameInterner& interner_;
  StringBookkeeping& s_;
};

}  // namespace

void collect_string_records(const Module& module, PythonVersion target, NameInterner& interner,
                            StringBookkeeping& strings) {
  strings.target = index_of(target);
  StringRecordWalk walk(target, interner, strings);
  // The walk holds references to the interner and the bookkeeping, so results land directly in the
  // caller's objects.
  walk.visit_body(module.body);
}

}  // namespace tulo::compiler::scope
