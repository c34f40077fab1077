/*
 * Answers questions about which names an expression binds, loads, or reads from the scopes around
 * it. One group of functions walks the syntax tree with a hook that decides at each expression
 * whether to go on into its children. The other wraps the expression in a small synthetic
 * function, builds a symbol table for it, and reads the free variables off the resulting blocks.
 * The first group yields names as written, while the second gives them after Python's scoping
 * rules have been applied; `collect_referenced_names` joins the two.
 */
#include "compiler/scope/expression_names.h"

#include "compiler/scope/symbol_table.h"
#include "python/builder.h"
#include "python/visitor.h"

namespace tulo::compiler::scope {

using namespace python;

// ---- syntactic collectors ----

void push_target_names(const Expr& target, std::vector<std::string_view>& out) {
  // Attribute and subscript targets fall to the default because they bind no name: `a, *b, c.d =
  // v` yields a and b. Names come out in source order, duplicates included, and the views point
  // into the tree's own identifiers.
  switch (target.kind) {
    case NodeKind::Name:
      out.push_back(target.as<Name>().id);
      return;
    case NodeKind::Starred:
      push_target_names(*target.as<Starred>().value, out);
      return;
    case NodeKind::List:
      for (const Expr* e : target.as<List>().elts) push_target_names(*e, out);
      return;
    case NodeKind::Tuple:
      for (const Expr* e : target.as<Tuple>().elts) push_target_names(*e, out);
      return;
    default:
      return;
  }
}

namespace {

// The null result doubles as the test for "not a comprehension", so callers check it before they
// dereference.
const NodeList<Comprehension*>* generators_of(const Expr& e) {
  switch (e.kind) {
    case NodeKind::ListComp: return &e.as<ListComp>().generators;
    case NodeKind::SetComp: return &e.as<SetComp>().generators;
    case NodeKind::DictComp: return &e.as<DictComp>().generators;
    case NodeKind::GeneratorExp: return &e.as<GeneratorExp>().generators;
    default: return nullptr;
  }
}

bool is_inlined_kind(const Expr& e) { return e.is<ListComp>() || e.is<SetComp>() || e.is<DictComp>(); }

// Defaults are evaluated in the scope that contains the lambda, while the body runs in the
// lambda's own. Walks that stay in one scope therefore visit the defaults and skip the body.
void lambda_defaults(const Lambda& l, const std::function<void(const Expr&)>& f) {
  if (l.parameters == nullptr) return;
  for (auto* list : {&l.parameters->posonlyargs, &l.parameters->args, &l.parameters->kwonlyargs}) {
    for (const ParameterWithDefault* a : *list) {
      if (a->default_value) f(*a->default_value);
    }
  }
}

// Walks expressions with a per-kind hook; the default visits every child expression.
template <typename Hook>
struct ExprWalk : Visitor<ExprWalk<Hook>> {
  // Returns true when it has dealt with the expression itself, which stops the descent there, and
  // false to have the children walked. The walker is passed in so that a hook can resume on chosen
  // parts of a node it otherwise stops at.
  Hook hook;
  explicit ExprWalk(Hook h) : hook(std::move(h)) {}
  void visit_expr(const Expr& e) {
    if (!hook(*this, e)) this->walk_expr(e);
  }
};

template <typename Hook>
void walk_with(const Expr& e, Hook hook) {
  ExprWalk<Hook> w(std::move(hook));
  w.visit_expr(e);
}

}  // namespace

void collect_inlined_comprehension_targets(const Expr& root, std::vector<std::string_view>& out) {
  walk_with(root, [&](auto& w, const Expr& e) {
    if (is_inlined_kind(e)) {
      for (const Comprehension* c : *generators_of(e)) push_target_names(*c->target, out);
      return false;
    }
    // Only the first iterable of a generator expression is evaluated in the enclosing scope; the
    // rest runs in the generator's own frame, so comprehensions there are not inlined here.
    if (const GeneratorExp* g = e.if_is<GeneratorExp>()) {
      if (!g->generators.empty()) w.visit_expr(*g->generators[0]->iter);
      return true;
    }
    if (const Lambda* l = e.if_is<Lambda>()) {
      lambda_defaults(*l, [&](const Expr& d) { w.visit_expr(d); });
      return true;
    }
    return false;
  });
}

void collect_used_names(UsedNameCollector& state, const Expr& root) {
  walk_with(root, [&](auto& w, const Expr& e) {
    if (const auto* gens = generators_of(e)) {
      // With the flag for its kind set, a comprehension counts only for what the enclosing scope
      // evaluates, its first iterable. Otherwise the whole of it is walked, and loads of its own
      // targets are counted as well.
      bool first_only = e.is<GeneratorExp>() ? state.generator_first_iterable_only : state.comprehension_first_iterable_only;
      if (first_only) {
        if (!gens->empty()) w.visit_expr(*(*gens)[0]->iter);
        return true;
      }
      return false;
    }
    if (const Lambda* l = e.if_is<Lambda>()) {
      lambda_defaults(*l, [&](const Expr& d) { w.visit_expr(d); });
      return true;
    }
    if (const Name* n = e.if_is<Name>()) {
      if (n->ctx == ExprContext::Load) {
        state.used.insert(std::string(n->id));
        // Loading `super` makes the compiler supply the implicit `__class__` cell, so that name
        // counts as used although the source never spells it.
        if (n->id == "super") state.used.insert("__class__");
      }
      return true;
    }
    return false;
  });
}

void collect_loaded_names(LoadedNames& state, const Expr& root) {
  walk_with(root, [&](auto&, const Expr& e) {
    if (state.aborted) return true;
    // These forms may leave an operand unevaluated or run it later or repeatedly: `a < b < c`
    // never loads c when `a < b` is false. One such form makes the collected set unreliable, so
    // the walk gives up and the hook refuses further nodes.
    if (e.is<BoolOp>() || e.is<IfExp>() || e.is<Lambda>() || generators_of(e) != nullptr ||
        (e.is<Compare>() && e.as<Compare>().ops.size() > 1)) {
      state.aborted = true;
      return true;
    }
    if (const Name* n = e.if_is<Name>()) {
      if (n->ctx == ExprContext::Load) {
        state.names.insert(n->id);
        if (n->id == "super") state.names.insert("__class__");
      }
      return true;
    }
    return false;
  });
}

// An empty set means the expression loads no name, whereas nullopt means that it cannot be told
// without following branches. Callers must keep the two apart.
std::optional<FxHashSet<std::string_view>> loaded_names_if_branch_free(const Expr& e) {
  LoadedNames state;
  collect_loaded_names(state, e);
  if (state.aborted) return std::nullopt;
  return std::move(state.names);
}

void collect_comprehension_target_reads(std::vector<std::string>& out, const Expr& root) {
  walk_with(root, [&](auto&, const Expr& e) {
    if (e.is<Lambda>() || e.is<GeneratorExp>()) return true;
    if (is_inlined_kind(e)) {
      for (const Comprehension* c : *generators_of(e)) {
        // Each clause is compared with its own iterable only. For `[x for x in f(x)]` the iterable
        // loads f and x, so x is reported; for `[x for x in (x or y)]` the `or` gives nullopt and
        // the clause is passed over.
        auto loaded = loaded_names_if_branch_free(*c->iter);
        if (!loaded) continue;
        std::vector<std::string_view> targets;
        push_target_names(*c->target, targets);
        for (std::string_view t : targets) {
          if (loaded->contains(t)) out.emplace_back(t);
        }
      }
    }
    return false;
  });
}

FxHashSet<std::string> collect_walrus_targets(const Expr& comprehension) {
  FxHashSet<std::string> out;
  auto visit = [&](const Expr& part) {
    walk_with(part, [&](auto& w, const Expr& e) {
      if (const NamedExpr* n = e.if_is<NamedExpr>()) {
        if (const Name* t = n->target->if_is<Name>()) out.insert(std::string(t->id));
        // Going on into the value finds walruses nested in it, as in `(a := (b := 1))`. Nested
        // comprehensions are entered too, because a walrus inside them binds in the scope that
        // contains the outermost one.
        return false;
      }
      if (const Lambda* l = e.if_is<Lambda>()) {
        lambda_defaults(*l, [&](const Expr& d) { w.visit_expr(d); });
        return true;
      }
      return false;
    });
  };
  const auto* gens = generators_of(comprehension);
  if (gens == nullptr) return out;
  if (const DictComp* d = comprehension.if_is<DictComp>()) {
    if (d->key) visit(*d->key);
    visit(*d->value);
  } else if (const ListComp* l = comprehension.if_is<ListComp>()) {
    visit(*l->elt);
  } else if (const SetComp* s = comprehension.if_is<SetComp>()) {
    visit(*s->elt);
  } else {
    visit(*comprehension.as<GeneratorExp>().elt);
  }
  for (const Comprehension* c : *gens) {
    visit(*c->iter);
    for (const Expr* i : c->ifs) visit(*i);
  }
  return out;
}

// ---- nested scopes, by CPython's rules ----

namespace {

// The expression analysed as the body of `lambda: E` inside a function that binds every
// name the expression mentions.
class PseudoScope {
 public:
  // Builds `def outer(): x = y = None; lambda: E`. Without the assignment, names in E would
  // resolve as globals and never show up as free variables.
  PseudoScope(const Expr& e, PythonVersion target) {
    AstBuilder b(arena_);
    TextRange r{0, 0};
    std::vector<Expr*> targets;
    FxHashSet<std::string_view> seen;
    walk_with(e, [&](auto&, const Expr& x) {
      if (const Name* n = x.if_is<Name>()) {
        // Stores are gathered along with loads, and `seen` keeps each name to one assignment
        // target.
        if (seen.insert(n->id).second) targets.push_back(b.name(r, n->id, ExprContext::Store));
        if (n->id == "super" && seen.insert("__class__").second) {
          targets.push_back(b.name(r, "__class__", ExprContext::Store));
        }
      }
      return false;
    });
    lambda_ = b.make<Lambda>(e.range);
    // The caller's expression is attached, not copied, so it must outlive this object. It also
    // lets blocks inside E be looked up by the address of the caller's own nodes.
    lambda_->body = const_cast<Expr*>(&e);
    std::vector<Stmt*> body;
    if (!targets.empty()) {
      auto* assign = b.make<Assign>(r);
      assign->targets = b.list(std::span<Expr* const>(targets));
      assign->value = b.none_literal(r);
      body.push_back(assign);
    }
    body.push_back(b.expr_stmt(r, lambda_));
    auto* outer = b.make<FunctionDef>(r);
    outer->name = b.identifier("outer", r);
    outer->parameters = b.empty_parameters();
    outer->body = b.list(std::span<Stmt* const>(body));
    auto* module = b.make<Module>(r);
    std::vector<Stmt*> top = {outer};
    module->body = b.list(std::span<Stmt* const>(top));
    auto built = SymbolTable::build(*module, target, interner_);
    if (built) {
      table_ = std::move(built.value());
      ok_ = true;
    }
  }

  const Block* block() const { return ok_ ? &table_.block(table_.find(lambda_, BlockRole::Lambda)) : nullptr; }

  // Converts ids to text, since a NameId has meaning only with this object's interner and the
  // results outlive it.
  NameTextSet frees_of(const Block& b) const {
    NameTextSet out;
    for (const auto& [name, sym] : b.symbols) {
      if (sym.scope == SymbolScope::Free) out.emplace(interner_.name(name));
    }
    return out;
  }

  NameTextSet frees_of_node(const Node* node, BlockRole role) const {
    if (!ok_) return {};
    BlockId id = table_.find(node, role);
    return id == kNoBlock ? NameTextSet{} : frees_of(table_.block(id));
  }

  // The free names of the scopes nested in the expression.
  NameTextSet nested() const {
    // Direct children are enough: a name that a deeper scope takes from outside is free in the
    // scopes between as well.
    NameTextSet out;
    if (const Block* b = block()) {
      for (BlockId c : b->children) out.merge(frees_of(table_.block(c)));
    }
    return out;
  }

  // The names the inlined comprehensions of the expression read without binding.
  NameTextSet comprehension_reads() const {
    NameTextSet out;
    for (BlockId id = 0; id < table_.block_count(); ++id) {
      const Block& b = table_.block(id);
      if (b.comp_inlined && inside(id)) out.merge(frees_of(b));
    }
    return out;
  }

 private:
  // True when only inlined comprehensions lie between the block and the synthetic lambda. In `[[y
  // for y in x] for x in a]` the inner one qualifies through the outer; a comprehension in a
  // nested lambda does not, as its reads belong to that lambda.
  bool inside(BlockId id) const {
    BlockId lambda = table_.find(lambda_, BlockRole::Lambda);
    for (BlockId p = table_.block(id).parent; p != kNoBlock; p = table_.block(p).parent) {
      if (p == lambda) return true;
      if (!table_.block(p).comp_inlined) return false;
    }
    return false;
  }

  AstArena arena_;
  NameInterner interner_;
  Lambda* lambda_ = nullptr;
  SymbolTable table_;
  bool ok_ = false;
};

}  // namespace

NameTextSet run_nested_collector(const Expr& e, PythonVersion target) { return PseudoScope(e, target).nested(); }

NameTextSet collect_referenced_names(const Expr& e, PythonVersion target) {
  UsedNameCollector used;
  collect_used_names(used, e);
  NameTextSet out(used.used.begin(), used.used.end());
  out.merge(run_nested_collector(e, target));
  return out;
}

NameTextSet collect_captured_names(const Expr& e, PythonVersion target) {
  PseudoScope scope(e, target);
  NameTextSet out;
  const Block* b = scope.block();
  if (b == nullptr) return out;
  // A name free in a nested scope may be bound by the expression itself. In `(y := 1, lambda: x +
  // y)` the inner lambda has x and y free, but the walrus makes y local to the synthetic lambda,
  // so only x is captured from outside.
  NameTextSet free = scope.frees_of(*b);
  for (const std::string& n : scope.nested()) {
    if (free.contains(n)) out.insert(n);
  }
  out.merge(scope.comprehension_reads());
  return out;
}

NameTextSet collect_type_param_bound_names(const TypeParams& type_params, PythonVersion target) {
  NameTextSet out;
  for (const TypeParam* tp : type_params.items) {
    if (tp->bound) out.merge(collect_referenced_names(*tp->bound, target));
    if (tp->default_value) out.merge(collect_referenced_names(*tp->default_value, target));
  }
  return out;
}

// The lambda becomes the body of the synthetic one and its own block is then found by address. For
// `lambda a: a + b` the parameter a is local, which leaves b.
NameTextSet lambda_free_names(const Lambda& lambda, PythonVersion target) {
  PseudoScope scope(lambda, target);
  return scope.frees_of_node(&lambda, BlockRole::Lambda);
}

// The first iterable belongs to the enclosing scope, so `(x for x in xs if x > n)` gives n but not
// xs.
NameTextSet generator_free_names(const GeneratorExp& generator, PythonVersion target) {
  PseudoScope scope(generator, target);
  return scope.frees_of_node(&generator, BlockRole::Comprehension);
}

}  // namespace tulo::compiler::scope
