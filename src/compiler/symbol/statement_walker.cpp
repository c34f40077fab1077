// The walker over statements of code the unit does not emit, in the order CPython's code
// generator visits them.
#include "compiler/constant/folding.h"
#include "compiler/symbol/symbol.h"

namespace tulo::compiler::symbol {

using constant::ConstantValue;
using namespace python;

namespace {

// An annotated parameter, in the order the annotations are evaluated: positional, then
// positional-only, `*args`, keyword-only, `**kwargs`.
template <typename F>
void for_each_annotated_parameter(const Parameters& p, F&& f) {
  // For `def f(a, /, b, *c, d, **e)` with every parameter annotated, the callback sees b, a, c, d,
  // e.
  for (const auto& group : {p.args, p.posonlyargs}) {
    for (const ParameterWithDefault* q : group) {
      if (q->parameter->annotation != nullptr) f(q->parameter->name.text, *q->parameter->annotation);
    }
  }
  if (p.vararg != nullptr && p.vararg->annotation != nullptr) f(p.vararg->name.text, *p.vararg->annotation);
  for (const ParameterWithDefault* q : p.kwonlyargs) {
    if (q->parameter->annotation != nullptr) f(q->parameter->name.text, *q->parameter->annotation);
  }
  if (p.kwarg != nullptr && p.kwarg->annotation != nullptr) f(p.kwarg->name.text, *p.kwarg->annotation);
}

// Judges by the statement's kind alone; an `if` whose branches both return counts as falling
// through here.
bool simple_never_falls_through(const Stmt& s) {
  switch (s.kind) {
    case NodeKind::Return:
    case NodeKind::Raise:
    case NodeKind::Break:
    case NodeKind::Continue:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool SymbolWalker::never_falls_through(const Stmt& statement) const {
  // The code generator's answer is preferred, so that the walk and the emitted code agree on where
  // a body ends.
  if (generator != nullptr) return generator->stmt_never_falls_through(statement);
  return simple_never_falls_through(statement);
}

// Walks the stack from the innermost entry outwards. For a `return` inside try B, inside a loop,
// inside try A, it visits B's `finally` body, skips the loop and visits A's. A `break` at the same
// place visits B's and stops at the loop.
void SymbolWalker::unwind(bool stop_at_loop) {
  for (size_t k = unwind_stack_.size(); k-- > 0;) {
    if (unwind_stack_[k].loop) {
      if (stop_at_loop) return;
      continue;
    }
    // The block runs outside the statements it guards.
    std::vector<UnwindEntry> inner(unwind_stack_.begin() + static_cast<std::ptrdiff_t>(k), unwind_stack_.end());
    // The entry itself and those inside it are taken off while its `finally` body is walked.
    // Otherwise a `return` in that body would find the same entry again and recurse without end.
    unwind_stack_.resize(k);
    visit_body(inner.front().finally_body);
    // Restores the stack to its former depth: the enclosing statements are still being walked and
    // will pop their own entries. Index `k` stays valid for the next round.
    unwind_stack_.insert(unwind_stack_.end(), inner.begin(), inner.end());
  }
}

// `reachable` turns false after a statement that never completes, yet the walk goes on, since
// later statements still leave names and constants. The old value returns at the end, so an exit
// inside this body does not by itself mark the code after it unreachable.
void SymbolWalker::visit_body(StmtList statements) {
  bool saved = reachable;
  for (const Stmt* s : statements) {
    visit_stmt(*s);
    if (never_falls_through(*s)) reachable = false;
  }
  reachable = saved;
}

void SymbolWalker::visit_except_handler(const ExceptHandler& handler) {
  if (handler.type != nullptr) visit_expr(*handler.type);
  // The `as` name is an ordinary store, so it stays out of the names table when the unit keeps it
  // in a slot.
  if (handler.name.present()) record_name(handler.name.text, false);
  visit_body(handler.body);
}

// `visit_stmt` drops expression statements that are plain literals, so a docstring has to be
// recorded here, before the body is walked. Literals that do not yield a `Str` constant are
// ignored.
void SymbolWalker::docstring_rule(StmtList body) {
  if (body.empty() || body[0]->kind != NodeKind::ExprStmt) return;
  const Expr& value = *body[0]->as<ExprStmt>().value;
  if (value.kind != NodeKind::StringLiteral) return;
  std::optional<ConstantValue> literal = constant::literal_constant(value);
  if (literal && literal->kind() == constant::ConstantKind::Str) pending_string(std::move(*literal), false);
}

// Adds the mangled parameter name first and its annotation second. Under the future import the
// annotation is not evaluated, so its source form becomes a string constant and its names are not
// visited.
void SymbolWalker::record_parameter_annotation(std::string_view name, const Expr& annotation) {
  add_constant(ConstantValue::str(mangle(name)));
  if (future_annotations) {
    add_constant(ConstantValue::str(unparse(annotation)));
  } else {
    visit_expr(annotation);
  }
}

// Counterpart of `record_parameter_annotation` for the body walker: names and future-import texts
// go to the string records instead of the constants.
void SymbolWalker::record_body_parameter_annotation(std::string_view name, const Expr& annotation) {
  record_mangled_name_string(name);
  if (future_annotations) {
    pending_string(ConstantValue::str(unparse(annotation)), false);
  } else {
    visit_expr(annotation);
  }
}

// Follows the order of evaluation: decorators, positional defaults, keyword-only defaults,
// annotations on older targets, then the nested body. The function's own name comes last, because
// it is stored after the function object exists.
void SymbolWalker::visit_function(const FunctionDef& f) {
  EventScope event = begin_statement_event(f);
  for (const Decorator* d : f.decorator_list) visit_expr(*d->expression);
  const Parameters& p = *f.parameters;
  // Defaults run in source order, positional-only first, unlike the annotations in
  // `for_each_annotated_parameter`.
  for (const auto& group : {p.posonlyargs, p.args}) {
    for (const ParameterWithDefault* q : group) {
      if (q->default_value != nullptr) visit_expr(*q->default_value);
    }
  }
  constant::ConstantVector keyword_names;
  for (const ParameterWithDefault* q : p.kwonlyargs) {
    // A keyword-only parameter without a default has no entry in the defaults dict, hence no key.
    if (q->default_value == nullptr) continue;
    record_mangled_name_string(q->parameter->name.text);
    // The keyword-defaults dict: 3.14 and later load each key before its value, the older
    // targets one tuple of keys after the values.
    ConstantValue key = ConstantValue::str(mangle(q->parameter->name.text));
    // For `def f(*, a=x, b=y)`, 3.14 and later add the key 'a' before visiting x and 'b' before
    // visiting y. Older targets visit x and y first and then add the single tuple ('a', 'b').
    if (legacy_unit == nullptr) {
      add_constant(std::move(key));
    } else {
      keyword_names.push_back(std::move(key));
    }
    visit_expr(*q->default_value);
  }
  if (!keyword_names.empty()) add_constant(ConstantValue::tuple(std::move(keyword_names)));
  // With type parameters, Python evaluates the annotations in the scope of those parameters, so
  // the defining unit gets nothing from them.
  if (legacy_unit != nullptr && f.type_params == nullptr) {
    // The older targets evaluate annotations where the function is defined.
    bool saved = record_nested_strings;
    // The body walker below visits the same annotations for their strings; recording them here as
    // well would list them twice.
    record_nested_strings = false;
    for_each_annotated_parameter(p, [&](std::string_view name, const Expr& annotation) {
      record_parameter_annotation(name, annotation);
    });
    if (f.returns != nullptr) record_parameter_annotation("return", *f.returns);
    record_nested_strings = saved;
  }
  if (record_nested_strings) {
    // The body gets its own walker, and `absorb` then takes over what it found. The enclosing
    // class name goes along, because private names in a method are mangled against that class.
    SymbolWalker body = body_walker(private_class_name);
    if (f.type_params != nullptr) body.visit_type_params(*f.type_params);
    for_each_annotated_parameter(p, [&](std::string_view name, const Expr& annotation) {
      body.record_body_parameter_annotation(name, annotation);
    });
    if (f.returns != nullptr) body.record_body_parameter_annotation("return", *f.returns);
    body.docstring_rule(f.body);
    body.visit_body(f.body);
    absorb(std::move(body));
  }
  end_event(event);
  record_name(f.name.text, false);
}

void SymbolWalker::visit_class(const ClassDef& c) {
  EventScope event = begin_statement_event(c);
  for (const Decorator* d : c.decorator_list) visit_expr(*d->expression);
  if (record_nested_strings) {
    // Private names in the body are mangled against this class, not an enclosing one. Decorators
    // and bases are visited by the outer walker and keep the outer class name.
    SymbolWalker body = body_walker(std::string(c.name.text));
    if (c.type_params != nullptr) body.visit_type_params(*c.type_params);
    body.docstring_rule(c.body);
    body.visit_body(c.body);
    absorb(std::move(body));
    pending_string(ConstantValue::str(std::string(c.name.text)), true);
  }
  // The header of a generic class is evaluated in its type parameter scope, so the class name
  // constant, the bases and the keywords are not recorded for this unit.
  if (c.type_params == nullptr) {
    add_constant(ConstantValue::str(std::string(c.name.text)));
    if (c.arguments != nullptr) {
      // The header is a call of the class builder.
      bool starred = false;
      for (const Expr* base : c.arguments->args) {
        visit_expr(*base);
        // One starred base is enough to change how the keywords are passed, so this has to be
        // known before they are visited.
        starred = starred || base->kind == NodeKind::Starred;
      }
      visit_call_keywords(c.arguments->keywords, starred);
    }
  }
  end_event(event);
  record_name(c.name.text, false);
}

void SymbolWalker::visit_type_alias(const TypeAlias& t) {
  if (compile_definitions && record_nested_strings) {
    // Strings collected so far are flushed before the alias becomes an event, to keep them ahead
    // of it.
    flush_pending_strings();
    ScratchEvent event;
    event.kind = ScratchEvent::Kind::CompileStatement;
    event.statement = &t;
    events.push_back(std::move(event));
    // The scratch unit that compiles the alias is thrown away, so the store of its name has to be
    // recorded here.
    if (t.name->kind == NodeKind::Name) record_name(t.name->as<Name>().id, false);
    return;
  }
  if (t.name->kind != NodeKind::Name) return;
  std::string_view name = t.name->as<Name>().id;
  record_name(name, false);
  if (record_nested_strings) {
    pending_string(ConstantValue::str(std::string(name)), true);
    SymbolWalker body = body_walker(private_class_name);
    if (t.type_params != nullptr) body.visit_type_params(*t.type_params);
    body.visit_expr(*t.value);
    absorb(std::move(body));
  }
}

// Takes the slice apart down to the expressions that are evaluated: `a[i:j, k]` visits i, j and k,
// without visiting the tuple or the slice as a whole.
void SymbolWalker::visit_annotated_subscript_slice(const Expr& slice) {
  if (slice.kind == NodeKind::Tuple) {
    for (const Expr* e : slice.as<Tuple>().elts) visit_annotated_subscript_slice(*e);
    return;
  }
  if (slice.kind == NodeKind::Slice) {
    const auto& s = slice.as<Slice>();
    for (const Expr* bound : {s.lower, s.upper, s.step}) {
      if (bound != nullptr) visit_expr(*bound);
    }
    return;
  }
  visit_expr(slice);
}

void SymbolWalker::visit_annotated_assignment(const AnnAssign& a) {
  EventScope event;
  // Later targets keep the default `EventScope`, whose `made` is false, so the common `end_event`
  // at the bottom can take either.
  if (legacy_unit != nullptr) event = begin_statement_event(a);
  // The value is evaluated before the target. Without a value nothing is stored: `x.y: int` visits
  // x but does not record y, and a bare `x: int` visits no target at all.
  if (a.value != nullptr) {
    visit_expr(*a.value);
    visit_expr(*a.target);
  } else if (a.target->kind == NodeKind::Attribute) {
    visit_expr(*a.target->as<Attribute>().value);
  } else if (a.target->kind == NodeKind::Subscript) {
    visit_expr(*a.target->as<Subscript>().value);
    visit_annotated_subscript_slice(*a.target->as<Subscript>().slice);
  }
  if (annotations_evaluated) {
    if (future_annotations) {
      // Only a simple target stores its annotation, so `x.y: T` leaves no string under the future
      // import. Without that import the annotation is visited either way.
      if (a.simple) record_constant(ConstantValue::str(unparse(*a.annotation)));
    } else {
      visit_expr(*a.annotation);
    }
    if (a.simple) {
      // A simple target is stored as an item of `__annotations__`, with the mangled variable name
      // as the key constant.
      record_name("__annotations__", false);
      if (record_constants && a.target->kind == NodeKind::Name) {
        add_constant(ConstantValue::str(mangle(a.target->as<Name>().id)));
      }
    }
  }
  end_event(event);
}

void SymbolWalker::visit_import(const Import& statement) {
  // Every target's code generator adds these (3.14 and later drop them again when unused,
  // but only after they fixed the order of the constants that follow).
  if (record_constants) {
    // The import level and the empty from-list, in the order they are loaded.
    add_constant(ConstantValue::from_u64(0));
    add_constant(ConstantValue::none());
  }
  for (const Alias* alias : statement.names) {
    std::string_view name = alias->name.text;
    record_name(name, true);
    if (alias->asname.present()) {
      // `import a.b.c as d` fetches the submodules one by one, so after a.b.c the loop records b
      // and c, and then d follows as the stored name.
      size_t dot = name.find('.');
      while (dot != std::string_view::npos) {
        size_t next = name.find('.', dot + 1);
        record_name(name.substr(dot + 1, next == std::string_view::npos ? std::string_view::npos : next - dot - 1),
                    true);
        dot = next;
      }
      record_name(alias->asname.text, false);
    } else {
      // `import a.b` binds just a. Without a dot, `find` returns npos and the whole name is kept.
      record_name(name.substr(0, name.find('.')), false);
    }
  }
}

void SymbolWalker::visit_import_from(const ImportFrom& statement) {
  if (record_nested_strings || record_constants) {
    constant::ConstantVector aliases;
    // The tuple holds the imported names, not their aliases: `from m import a, b as c` gives ('a',
    // 'b').
    for (const Alias* alias : statement.names) aliases.push_back(ConstantValue::str(std::string(alias->name.text)));
    ConstantValue tuple = ConstantValue::tuple(std::move(aliases));
    if (record_constants) {
      add_constant(ConstantValue::from_u64(statement.level));
      // Added as a copy, since the tuple is moved into the string records right after.
      add_constant(tuple);
    }
    pending_string(std::move(tuple), true);
  }
  // `from . import x` imports the module named "" (CPython lists it among the names).
  record_name(statement.module.present() ? statement.module.text : std::string_view(""), true);
  for (const Alias* alias : statement.names) {
    record_name(alias->name.text, true);
    // The store follows each fetch, so `from m import a as b, c` records m, a, b, c and again c.
    // The stored names can be left out as slots, the fetched ones cannot.
    record_name(alias->asname.present() ? alias->asname.text : alias->name.text, false);
  }
}

void SymbolWalker::visit_stmt(const Stmt& s) {
  const bool older = legacy_unit != nullptr;
  switch (s.kind) {
    case NodeKind::FunctionDef:
      return visit_function(s.as<FunctionDef>());
    case NodeKind::ClassDef:
      return visit_class(s.as<ClassDef>());
    case NodeKind::TypeAlias:
      return visit_type_alias(s.as<TypeAlias>());
    case NodeKind::AnnAssign:
      return visit_annotated_assignment(s.as<AnnAssign>());
    case NodeKind::AugAssign: {
      const auto& a = s.as<AugAssign>();
      // The target is both read and written but its object is evaluated once, so the object is
      // visited and the attribute name recorded directly.
      if (a.target->kind == NodeKind::Attribute) {
        visit_expr(*a.target->as<Attribute>().value);
        record_name(a.target->as<Attribute>().attr.text, true);
      } else {
        visit_expr(*a.target);
      }
      return visit_expr(*a.value);
    }
    case NodeKind::Import:
      return visit_import(s.as<Import>());
    case NodeKind::ImportFrom:
      return visit_import_from(s.as<ImportFrom>());
    case NodeKind::With:
      walk_stmt(s);
      // Leaving a plain `with` normally calls the exit method with None arguments. The constant
      // comes after those of the body.
      if (!s.as<With>().is_async) add_constant(ConstantValue::none());
      return;
    case NodeKind::For: {
      const auto& f = s.as<For>();
      if (f.is_async) {
        visit_expr(*f.iter);
        add_constant(ConstantValue::none());
      } else if (!older) {
        visit_expr(*f.iter);
      } else if (auto value = fold_display_constant(legacy_unit, *f.iter, true)) {
        record_constant(*value);
      } else {
        visit_expr(*f.iter);
      }
      visit_expr(*f.target);
      // Marks where `break` and `continue` stop unwinding. It is popped before the `else` block,
      // because a `break` there belongs to an outer loop.
      unwind_stack_.push_back(UnwindEntry{true, {}});
      visit_body(f.body);
      unwind_stack_.pop_back();
      visit_body(f.orelse);
      return;
    }
    case NodeKind::While: {
      const auto& w = s.as<While>();
      visit_expr(*w.test);
      unwind_stack_.push_back(UnwindEntry{true, {}});
      visit_body(w.body);
      unwind_stack_.pop_back();
      visit_body(w.orelse);
      return;
    }
    case NodeKind::Try: {
      // CPython compiles a `try` statement's `else` block before its handlers (`try`/`except*`
      // after them), and its `finally` block at every exit that leaves the statement as well as
      // at its end.
      const auto& t = s.as<Try>();
      // The entry covers the body, the handlers and the `else` block, since an exit from any of
      // them runs the `finally` body. Without a `finally` there is nothing to run and no entry.
      if (!t.finalbody.empty()) unwind_stack_.push_back(UnwindEntry{false, t.finalbody});
      visit_body(t.body);
      if (!t.is_star) visit_body(t.orelse);
      for (const ExceptHandler* h : t.handlers) visit_except_handler(*h);
      if (t.is_star) visit_body(t.orelse);
      // Popped before the `finally` body gets its own walk, so that a `return` inside it unwinds
      // just the statements further out.
      if (!t.finalbody.empty()) unwind_stack_.pop_back();
      visit_body(t.finalbody);
      return;
    }
    case NodeKind::Return:
      // The returned value is evaluated before the `finally` blocks run, so its names and
      // constants come first.
      walk_stmt(s);
      return unwind(false);
    case NodeKind::Break:
    case NodeKind::Continue:
      return unwind(true);
    case NodeKind::ExprStmt: {
      // A literal as a statement has no effect and leaves neither constant nor name.
      const Expr& value = *s.as<ExprStmt>().value;
      // `__debug__` is a constant by the time CPython compiles the statement.
      if (constant::literal_constant(value)) return;
      if (value.kind == NodeKind::Name && value.as<Name>().id == "__debug__") return;
      // On older targets a statement such as `1 + 2` folds to a constant and is then dropped like
      // a literal. If folding refuses, the expression is visited as usual.
      if (older && (value.kind == NodeKind::BinOp || value.kind == NodeKind::UnaryOp ||
                    value.kind == NodeKind::Subscript || value.kind == NodeKind::Tuple) &&
          legacy_try_fold(value, legacy_unit->target())) {
        return;
      }
      return visit_expr(value);
    }
    default:
      return walk_stmt(s);
  }
}

}  // namespace tulo::compiler::symbol
