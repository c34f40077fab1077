#include "compiler/scope/code_units.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "common/invariant.h"
#include "common/stack_guard.h"
#include "common/unwind_stack.h"
#include "compiler/scope/mangling.h"
#include "python/walk.h"
#include "target/changes.h"

namespace tulo::compiler::scope {

using namespace python;
using namespace symbol_flag;

std::string_view display_name(const CodeUnit& unit, const SymbolTable& table, const NameInterner& interner,
                              NameId id) {
  return display_name(table.block(unit.block), interner, id);
}

namespace {

enum class Ctx : uint8_t { Load, Store, Del };

Ctx ctx_of(ExprContext c) {
  switch (c) {
    case ExprContext::Load: return Ctx::Load;
    case ExprContext::Store: return Ctx::Store;
    case ExprContext::Del: return Ctx::Del;
  }
  return Ctx::Load;
}

// What a `return`, `break` or `continue` has to run on its way out.
struct Fblock {
  enum class Kind : uint8_t { FinallyTry, Loop, HandlerCleanup, Other };
  Kind kind = Kind::Other;
  const Try* finally_owner = nullptr;  // FinallyTry: the statement whose `finally` body runs
  std::string_view name;               // HandlerCleanup: the handler's `as` name
};

class Layout {
 public:
  Layout(const SymbolTable& table, NameInterner& interner) : t_(table), interner_(interner) {}

  CodeUnits run(const Module& module) {
    BlockId top = t_.module_block();
    // At most one unit per block (inlined comprehensions have none): the units (large
    // records) are never moved.
    out_.units.reserve(t_.block_count());
    open_unit(top, "<module>", std::string_view(), 0);
    visit_body(module.body);
    if (target::defers_annotations(t_.version()))
      compile_owner_annotations(top, module.body.empty() ? 0 : module.body[0]->range.start);
    close_unit();
    return std::move(out_);
  }

 private:
  struct UnitState {
    UnitId unit = kNoUnit;
    BlockId block = kNoBlock;
    std::string_view private_name;
    // co_varnames so far, in slot order, each with the owner mark it replaced (see add_varname).
    std::vector<std::pair<NameId, uint32_t>> varnames;
    FxHashMap<NameId, Symbol> overlay;        // symbols swapped in while inside an inlined comprehension
    FxHashMap<NameId, bool> fasthidden;
    uint32_t in_inlined_comp = 0;
    UnwindStack<Fblock> fblocks;
    bool is_comprehension_unit = false;
    // The `try` statements whose `finally` body was walked.
    FxHashSet<NodeId> walked_finally;
  };

  UnitState& u() { return *stack_.back(); }
  const Block& ublock() { return t_.block(u().block); }
  NameId id_of(std::string_view text) { return interner_.intern_str(text); }

  // ---- units ----

  void open_unit(BlockId block, std::string name, std::string_view private_name, uint32_t first_offset) {
    TULO_CHECK(block != kNoBlock, "scope analysis made no block for a code unit of kind ", name);
    UnitId id = UnitId::from_position(out_.units.size());
    out_.units.emplace_back();
    CodeUnit& unit = out_.units.back();
    unit.block = block;
    unit.first_offset = first_offset;
    unit.name = std::move(name);
    if (!stack_.empty()) {
      unit.parent = u().unit;
      out_.unit(u().unit).children.push_back(id);
    }
    unit.qualname = qualname_for(id);
    const Block& b = t_.block(block);
    unit.argcount = b.argcount;
    unit.posonlyargcount = b.posonlyargcount;
    unit.kwonlyargcount = b.kwonlyargcount;
    stack_.push_back(take_state());
    UnitState& s = *stack_.back();
    s.unit = id;
    s.block = block;
    s.private_name = private_name;
    for (NameId p : b.params) add_varname(p);
  }

  void close_unit() {
    UnitState& s = u();
    CodeUnit& unit = out_.unit(s.unit);
    const Block& b = t_.block(s.block);
    unit.varnames.reserve(s.varnames.size());
    for (const auto& entry : s.varnames) unit.varnames.push_back(entry.first);

    std::vector<NameId> cells;
    std::vector<NameId> frees;
    unit_cells_and_frees(interner_, b, cells, frees);
    unit.cell_order = cells;
    // Slots: the locals, then the cells that are not locals; a cell that is also a local
    // (a parameter, or a variable an inlined comprehension saved) keeps the local's slot.
    if (!cells.empty()) {
      FxHashSet<NameId> cell_set(cells.begin(), cells.end());
      for (NameId v : unit.varnames) {
        if (cell_set.contains(v)) unit.cellvars.push_back(v);
      }
      for (NameId c : cells) {
        if (!has_varname(c)) unit.cellvars.push_back(c);
      }
    }
    unit.freevars = std::move(frees);
    unit.flags = unit_flags(t_, b);
    for (auto it = s.varnames.rbegin(); it != s.varnames.rend(); ++it) varname_owner_[it->first.raw()] = it->second;
    spare_states_.push_back(std::move(stack_.back()));
    stack_.pop_back();
  }

  // A unit state as a new one starts, reusing a closed unit's (and its containers' room).
  std::unique_ptr<UnitState> take_state() {
    if (spare_states_.empty()) return std::make_unique<UnitState>();
    std::unique_ptr<UnitState> s = std::move(spare_states_.back());
    spare_states_.pop_back();
    if (!s->fblocks.empty()) return std::make_unique<UnitState>();
    s->in_inlined_comp = 0;
    s->varnames.clear();
    if (!s->overlay.empty()) s->overlay.clear();
    if (!s->fasthidden.empty()) s->fasthidden.clear();
    s->is_comprehension_unit = false;
    if (!s->walked_finally.empty()) s->walked_finally.clear();
    return s;
  }

  // co_qualname (see unit_qualname).
  std::string qualname_for(UnitId id) {
    const CodeUnit& unit = out_.unit(id);
    return qualname_in(unit.parent, unit.name, unit.block);
  }

  // `f(parent, grandparent)` with the unit `parent` and its own enclosing unit as qualified
  // names see them (null when absent).
  template <typename F>
  auto with_enclosing(UnitId parent, F&& f) {
    if (parent == kNoUnit) return f(nullptr, nullptr);
    const CodeUnit& p = out_.unit(parent);
    const EnclosingUnit enclosing{p.block, p.qualname};
    if (p.parent == kNoUnit) return f(&enclosing, nullptr);
    const CodeUnit& pp = out_.unit(p.parent);
    const EnclosingUnit outer{pp.block, pp.qualname};
    return f(&enclosing, &outer);
  }

  std::string qualname_in(UnitId parent, std::string_view name, BlockId block) {
    return with_enclosing(parent, [&](const EnclosingUnit* enclosing, const EnclosingUnit* outer) {
      return unit_qualname(t_, interner_, enclosing, outer, name, block);
    });
  }

  // ---- names ----

  // Membership in the current unit's co_varnames without hashing: per NameId, the stack depth
  // of the unit whose list holds it (0: none). A unit records the mark it replaces and puts
  // it back when it closes, so the enclosing unit finds its own marks again.
  bool has_varname(NameId name) const {
    return name.raw() < varname_owner_.size() && varname_owner_[name.raw()] == stack_.size();
  }

  void add_varname(NameId name) {
    if (has_varname(name)) return;
    if (name.raw() >= varname_owner_.size()) {
      varname_owner_.resize(std::max<size_t>(name.raw() + 1, interner_.size() + 1), 0);
    }
    uint32_t& owner = varname_owner_[name.raw()];
    u().varnames.emplace_back(name, owner);
    owner = static_cast<uint32_t>(stack_.size());
  }

  const Symbol* symbol(NameId name) {
    UnitState& s = u();
    if (!s.overlay.empty()) {
      auto o = s.overlay.find(name);
      if (o != s.overlay.end()) return &o->second;
    }
    return ublock().find(name);
  }

  // Outside classes, and for names that do not start with "__", no name changes: only those
  // tests are inlined.
  NameId mangle_in_unit(NameId plain) {
    return u().private_name.empty() || !starts_with_two_underscores(interner_.name(plain)) ? plain
                                                                                           : mangle_in_class(plain);
  }

  [[gnu::noinline]] NameId mangle_in_class(NameId plain) {
    const Block& b = ublock();
    if (b.mangled_names && !b.mangled_names->contains(plain)) return plain;
    std::optional<std::string> m = mangle_private_name(interner_.name(plain), u().private_name);
    return m ? interner_.intern_str(*m) : plain;
  }

  void nameop(NameId plain, Ctx ctx) {
    (void)ctx;
    NameId name = mangle_in_unit(plain);
    // Nothing to add for a name already listed, nor in a module or class body unless an
    // inlined comprehension hides names there.
    const bool function_like = ublock().function_like();
    if (function_like ? has_varname(name) : u().fasthidden.empty()) return;
    const Symbol* sym = symbol(name);
    if (sym == nullptr || sym->scope != SymbolScope::Local) return;
    bool fast = function_like;
    if (!fast) {
      auto h = u().fasthidden.find(name);
      fast = h != u().fasthidden.end() && h->second;
    }
    if (fast) add_varname(name);
  }

  void nameop(std::string_view text, Ctx ctx) { nameop(id_of(text), ctx); }

  // ---- children ----

  // Statements and expressions go to their visits; the records between them (clauses,
  // arguments, keywords, string parts, ...) hand on their own children.
  void visit_node(const Node& n) {
    // Names, literals, attributes and every expression that needs nothing of its own (calls
    // aside), the most common nodes, without a frame of visit_expr.
    if (n.kind == NodeKind::Name) return visit_name(n.as<Name>());
    if (is_literal_kind(n.kind)) return;
    check_stack();
    if (n.kind == NodeKind::Attribute) return visit_node(*n.as<Attribute>().value);
    if (is_expr_kind(n.kind)) {
      if (has_own_visit(n.kind)) return visit_expr(static_cast<const Expr&>(n));
      return visit_children(n);
    }
    if (is_stmt_kind(n.kind)) return visit_stmt(static_cast<const Stmt&>(n));
    visit_children(n);
  }

  // The children of a node that needs nothing of its own, in the code generator's order.
  void visit_children(const Node& n) {
    for_each_child<ChildOrder::Compile>(n, [this](const Node& child) { visit_node(child); });
  }

  // The same inside a pattern, whose captures go to `stores`.
  void visit_pattern_children(const Node& n, std::vector<std::string_view>& stores) {
    for_each_child<ChildOrder::Compile>(n, [&](const Node& child) {
      if (is_pattern_kind(child.kind)) {
        visit_pattern(static_cast<const Pattern&>(child), stores);
      } else if (is_expr_kind(child.kind)) {
        visit_expr(static_cast<const Expr&>(child));
      } else {
        visit_pattern_children(child, stores);
      }
    });
  }

  // ---- statements ----

  void visit_body(const StmtList& body) {
    for (const Stmt* s : body) visit_stmt(*s);
  }

  void visit_exprs(const ExprList& list) {
    for (const Expr* e : list) visit_expr(*e);
  }

  void visit_oexpr(const Expr* e) {
    if (e) visit_expr(*e);
  }

  // Leaving blocks for `return` (the whole stack) or `break`/`continue` (up to the loop).
  void unwind(bool to_loop) {
    u().fblocks.unwind([&](const Fblock& frame) { return to_loop && frame.kind == Fblock::Kind::Loop; },
                       [&](const Fblock& frame) {
                         if (frame.kind == Fblock::Kind::FinallyTry) {
                           visit_finally_body(*frame.finally_owner);
                         } else if (frame.kind == Fblock::Kind::HandlerCleanup && !frame.name.empty()) {
                           nameop(frame.name, Ctx::Store);
                           nameop(frame.name, Ctx::Del);
                         }
                       });
  }

  // CPython compiles a `finally` body once per way out of its `try` (every `return`,
  // `break` and `continue` that leaves it, the normal and the exceptional path). Only the
  // first copy can add locals, and the copies' nested code objects are equal to the
  // first's, so the body is walked once: this keeps the walk linear where CPython's work
  // grows with every exit of every enclosing `try`.
  void visit_finally_body(const Try& owner) {
    if (!u().walked_finally.insert(owner.node_id).second) return;
    visit_body(owner.finalbody);
  }

  void push_fblock(Fblock::Kind kind, const Try* finally_owner = nullptr, std::string_view name = {}) {
    u().fblocks.push(Fblock{kind, finally_owner, name});
  }
  void pop_fblock() { u().fblocks.pop(); }

  void visit_defaults(const Parameters* p) {
    if (p == nullptr) return;
    for (const ParameterWithDefault* a : p->posonlyargs) visit_oexpr(a->default_value);
    for (const ParameterWithDefault* a : p->args) visit_oexpr(a->default_value);
    for (const ParameterWithDefault* a : p->kwonlyargs) visit_oexpr(a->default_value);
  }

  void visit_arg_annotations(const NodeList<ParameterWithDefault*>& args) {
    for (const ParameterWithDefault* a : args) visit_oexpr(a->parameter->annotation);
  }

  // The annotations of a def in the order CPython evaluates them: positional parameters
  // before positional-only ones.
  void visit_function_annotations(const FunctionDef& def) {
    const Parameters* p = def.parameters;
    if (p) {
      visit_arg_annotations(p->args);
      visit_arg_annotations(p->posonlyargs);
      if (p->vararg) visit_oexpr(p->vararg->annotation);
      visit_arg_annotations(p->kwonlyargs);
      if (p->kwarg) visit_oexpr(p->kwarg->annotation);
    }
    visit_oexpr(def.returns);
  }

  bool future_annotations() const { return (t_.future_flags() & kFutureAnnotations) != 0; }

  void compile_type_params(const TypeParams& tps) {
    for (const TypeParam* tp : tps.items) {
      if (tp->is<TypeVar>() && tp->bound) {
        compile_lazy_value(t_.find(tp, BlockRole::TypeVariableBound), tp->name.text, *tp->bound);
      }
      if (target::has_type_parameter_defaults(t_.version()) && tp->default_value) {
        compile_lazy_value(t_.find(tp, BlockRole::TypeVariableDefault), tp->name.text, *tp->default_value);
      }
      nameop(tp->name.text, Ctx::Store);
    }
  }

  void compile_lazy_value(BlockId block, std::string_view name, const Expr& value) {
    open_unit(block, std::string(name), u().private_name, value.range.start);
    visit_expr(value);
    close_unit();
  }

  // 3.14+: the `__annotate__` function of a module or class body.
  void compile_owner_annotations(BlockId owner, uint32_t first_offset) {
    BlockId ann = t_.block(owner).annotation_block;
    if (ann == kNoBlock || !t_.block(ann).has_annotations || future_annotations()) return;
    open_unit(ann, "__annotate__", u().private_name, first_offset);
    for (const AnnAssign* a : pending_annotations_.back()) visit_expr(*a->annotation);
    close_unit();
  }

  void visit_function(const FunctionDef& n) {
    for (const Decorator* d : n.decorator_list) visit_expr(*d->expression);
    visit_defaults(n.parameters);
    bool generic = n.type_params != nullptr;
    if (generic) {
      open_unit(t_.find(&n, BlockRole::TypeParameters), str_cat("<generic parameters of ", n.name.text, ">"),
                u().private_name, n.range.start);
      compile_type_params(*n.type_params);
    }
    BlockId fn = t_.find(&n, BlockRole::Function);
    if (target::defers_annotations(t_.version())) {
      BlockId ann = fn == kNoBlock ? kNoBlock : t_.block(fn).annotation_block;
      if (ann != kNoBlock && t_.block(ann).has_annotations) {
        open_unit(ann, "__annotate__", u().private_name, n.name.range.start);
        if (target::names_annotate_after_function(t_.version())) {
          CodeUnit& unit = out_.unit(u().unit);
          std::optional<std::string> qualname =
              with_enclosing(unit.parent, [&](const EnclosingUnit* enclosing, const EnclosingUnit* outer) {
                return function_annotate_qualname(t_, interner_, enclosing, outer, n.name.text, fn);
              });
          if (qualname) unit.qualname = std::move(*qualname);
        }
        if (!future_annotations()) visit_function_annotations(n);
        close_unit();
      }
    } else if (!future_annotations()) {
      visit_function_annotations(n);
    }
    open_unit(fn, std::string(n.name.text), u().private_name, n.range.start);
    pending_annotations_.emplace_back();
    visit_body(n.body);
    pending_annotations_.pop_back();
    close_unit();
    if (generic) close_unit();
    nameop(n.name.text, Ctx::Store);
  }

  void visit_class(const ClassDef& n) {
    for (const Decorator* d : n.decorator_list) visit_expr(*d->expression);
    bool generic = n.type_params != nullptr;
    if (generic) {
      open_unit(t_.find(&n, BlockRole::TypeParameters), str_cat("<generic parameters of ", n.name.text, ">"),
                n.name.text, n.range.start);
      compile_type_params(*n.type_params);
      nameop(well_known::kDotTypeParams, Ctx::Store);
    }
    BlockId body = t_.find(&n, BlockRole::Class);
    open_unit(body, std::string(n.name.text), n.name.text, n.range.start);
    pending_annotations_.emplace_back();
    visit_body(n.body);
    if (target::defers_annotations(t_.version())) compile_owner_annotations(body, n.range.start);
    pending_annotations_.pop_back();
    close_unit();
    if (generic) {
      nameop(well_known::kDotTypeParams, Ctx::Load);
      nameop(well_known::kDotGenericBase, Ctx::Store);
    }
    if (n.arguments) {
      visit_exprs(n.arguments->args);
      if (generic) nameop(well_known::kDotGenericBase, Ctx::Load);
      for (const Keyword* k : n.arguments->keywords) visit_expr(*k->value);
    } else if (generic) {
      nameop(well_known::kDotGenericBase, Ctx::Load);
    }
    if (generic) close_unit();
    nameop(n.name.text, Ctx::Store);
  }

  void visit_type_alias(const TypeAlias& n) {
    std::string_view name = n.name->as<Name>().id;
    bool generic = n.type_params != nullptr;
    if (generic) {
      open_unit(t_.find(&n, BlockRole::TypeParameters), str_cat("<generic parameters of ", name, ">"),
                u().private_name, n.range.start);
      compile_type_params(*n.type_params);
    }
    open_unit(t_.find(&n, BlockRole::TypeAliasValue), std::string(name), u().private_name, n.range.start);
    visit_expr(*n.value);
    close_unit();
    if (generic) close_unit();
    nameop(name, Ctx::Store);
  }

  // `x: T = v` targets that are not plain names evaluate their parts when there is no value.
  void check_ann_expr(const Expr& e) { visit_expr(e); }

  void check_ann_subscript(const Expr& e) {
    check_stack();
    if (const Slice* s = e.if_is<Slice>()) {
      visit_oexpr(s->lower);
      visit_oexpr(s->upper);
      visit_oexpr(s->step);
    } else if (const Tuple* t = e.if_is<Tuple>()) {
      for (const Expr* el : t->elts) check_ann_subscript(*el);
    } else {
      check_ann_expr(e);
    }
  }

  void visit_annassign(const AnnAssign& n) {
    if (n.value) {
      visit_expr(*n.value);
      visit_expr(*n.target);
    }
    const Block& b = ublock();
    bool module_or_class = b.kind == BlockKind::Module || b.kind == BlockKind::Class;
    if (const Name* name = n.target->if_is<Name>()) {
      (void)name;
      if (n.simple && module_or_class) {
        if (target::defers_annotations(t_.version())) {
          if (!future_annotations()) pending_annotations_.back().push_back(&n);
        } else if (!future_annotations()) {
          visit_expr(*n.annotation);
        }
      }
    } else if (const Attribute* attr = n.target->if_is<Attribute>()) {
      if (!n.value) check_ann_expr(*attr->value);
    } else if (const Subscript* sub = n.target->if_is<Subscript>()) {
      if (!n.value) {
        check_ann_expr(*sub->value);
        check_ann_subscript(*sub->slice);
      }
    }
    if (!n.simple && !future_annotations() && module_or_class && !target::defers_annotations(t_.version()))
      check_ann_expr(*n.annotation);
  }

  void visit_try(const Try& n) {
    if (!n.finalbody.empty()) {
      push_fblock(Fblock::Kind::FinallyTry, &n);
      if (!n.handlers.empty()) {
        visit_try_except(n);
      } else {
        visit_body(n.body);
      }
      pop_fblock();
      visit_finally_body(n);  // the normal path
      push_fblock(Fblock::Kind::Other);
      visit_finally_body(n);  // the exceptional path
      pop_fblock();
      return;
    }
    visit_try_except(n);
  }

  // The body, then the `else` block and the handlers; `try`/`except*` compiles its `else`
  // block after the handlers.
  void visit_try_except(const Try& n) {
    push_fblock(Fblock::Kind::Other);
    visit_body(n.body);
    pop_fblock();
    if (!n.is_star) visit_body(n.orelse);
    push_fblock(Fblock::Kind::Other);
    for (const ExceptHandler* h : n.handlers) {
      visit_oexpr(h->type);
      if (h->name.present()) {
        nameop(h->name.text, Ctx::Store);
        push_fblock(Fblock::Kind::HandlerCleanup, nullptr, h->name.text);
        visit_body(h->body);
        pop_fblock();
        nameop(h->name.text, Ctx::Store);
        nameop(h->name.text, Ctx::Del);
      } else {
        push_fblock(Fblock::Kind::HandlerCleanup);
        visit_body(h->body);
        pop_fblock();
      }
    }
    pop_fblock();
    if (n.is_star) visit_body(n.orelse);
  }

  void visit_stmt(const Stmt& s) {
    check_stack();
    switch (s.kind) {
      case NodeKind::FunctionDef:
        visit_function(s.as<FunctionDef>());
        return;
      case NodeKind::ClassDef:
        visit_class(s.as<ClassDef>());
        return;
      case NodeKind::Return:
        visit_children(s);
        unwind(false);
        return;
      case NodeKind::TypeAlias:
        visit_type_alias(s.as<TypeAlias>());
        return;
      case NodeKind::AugAssign: {
        const auto& n = s.as<AugAssign>();
        if (const Name* name = n.target->if_is<Name>()) {
          nameop(name->id, Ctx::Load);
          visit_expr(*n.value);
          nameop(name->id, Ctx::Store);
        } else if (const Attribute* a = n.target->if_is<Attribute>()) {
          visit_expr(*a->value);
          visit_expr(*n.value);
        } else if (const Subscript* sub = n.target->if_is<Subscript>()) {
          visit_expr(*sub->value);
          visit_expr(*sub->slice);
          visit_expr(*n.value);
        } else {
          visit_expr(*n.value);
        }
        return;
      }
      case NodeKind::AnnAssign:
        visit_annassign(s.as<AnnAssign>());
        return;
      case NodeKind::For: {
        const auto& n = s.as<For>();
        visit_expr(*n.iter);
        push_fblock(Fblock::Kind::Loop);
        visit_expr(*n.target);
        visit_body(n.body);
        pop_fblock();
        visit_body(n.orelse);
        return;
      }
      case NodeKind::While: {
        const auto& n = s.as<While>();
        push_fblock(Fblock::Kind::Loop);
        visit_expr(*n.test);
        visit_body(n.body);
        pop_fblock();
        visit_body(n.orelse);
        return;
      }
      case NodeKind::With: {
        const auto& n = s.as<With>();
        for (const WithItem* item : n.items) {
          visit_expr(*item->context_expr);
          push_fblock(Fblock::Kind::Other);
          visit_oexpr(item->optional_vars);
        }
        visit_body(n.body);
        for (uint32_t i = 0; i < n.items.size(); ++i) pop_fblock();
        return;
      }
      case NodeKind::Match:
        visit_match(s.as<Match>());
        return;
      case NodeKind::Try:
        visit_try(s.as<Try>());
        return;
      case NodeKind::Import:
        for (const Alias* a : s.as<Import>().names) {
          std::string_view name = a->asname.present() ? a->asname.text : a->name.text;
          if (!a->asname.present()) {
            size_t dot = name.find('.');
            if (dot != std::string_view::npos) name = name.substr(0, dot);
          }
          nameop(name, Ctx::Store);
        }
        return;
      case NodeKind::ImportFrom:
        for (const Alias* a : s.as<ImportFrom>().names) {
          if (a->name.text == "*") continue;
          nameop(a->asname.present() ? a->asname.text : a->name.text, Ctx::Store);
        }
        return;
      case NodeKind::Break:
      case NodeKind::Continue:
        unwind(true);
        return;
      default:
        visit_children(s);
        return;
    }
  }

  // ---- match ----

  void visit_match(const Match& n) {
    visit_expr(*n.subject);
    for (const MatchCase* c : n.cases) {
      std::vector<std::string_view> stores;
      visit_pattern(*c->pattern, stores);
      for (std::string_view name : stores) nameop(name, Ctx::Store);
      visit_oexpr(c->guard);
      visit_body(c->body);
    }
  }

  // Value, key and class expressions are evaluated while matching; the captured names are
  // stored afterwards, in the order of the pattern (an or-pattern's first alternative).
  void visit_pattern(const Pattern& p, std::vector<std::string_view>& stores) {
    check_stack();
    switch (p.kind) {
      case NodeKind::MatchStar: {
        const auto& n = p.as<MatchStar>();
        if (n.name.present()) stores.push_back(n.name.text);
        return;
      }
      case NodeKind::MatchMapping: {
        const auto& n = p.as<MatchMapping>();
        visit_pattern_children(p, stores);
        if (n.rest.present()) stores.push_back(n.rest.text);
        return;
      }
      case NodeKind::MatchAs: {
        const auto& n = p.as<MatchAs>();
        visit_pattern_children(p, stores);
        if (n.name.present()) stores.push_back(n.name.text);
        return;
      }
      case NodeKind::MatchOr: {
        const auto& n = p.as<MatchOr>();
        std::vector<std::string_view> first;
        for (uint32_t i = 0; i < n.patterns.size(); ++i) {
          std::vector<std::string_view> alt;
          visit_pattern(*n.patterns[i], alt);
          if (i == 0) first = std::move(alt);
        }
        stores.insert(stores.end(), first.begin(), first.end());
        return;
      }
      default:
        visit_pattern_children(p, stores);
        return;
    }
  }

  // ---- expressions ----

  void visit_lambda(const Lambda& n) {
    visit_defaults(n.parameters);
    open_unit(t_.find(&n, BlockRole::Lambda), "<lambda>", u().private_name, n.range.start);
    visit_expr(*n.body);
    close_unit();
  }

  void visit_comprehension(const Expr& e, std::string_view name, const NodeList<Comprehension*>& generators,
                           const Expr* elt, const Expr* key, const Expr* value) {
    BlockId block = t_.find(&e, BlockRole::Comprehension);
    if (block == kNoBlock || generators.empty()) return;
    const Block& comp = t_.block(block);
    if (comp.comp_inlined) {
      visit_expr(*generators[0]->iter);
      InlineState state = push_inlined(comp);
      visit_comprehension_body(generators, elt, key, value);
      pop_inlined(state);
      return;
    }
    // A generator expression that is a call's only argument, without parentheses of its own,
    // starts (for CPython) at the call's opening parenthesis.
    uint32_t first = e.range.start;
    if (const GeneratorExp* g = e.if_is<GeneratorExp>(); g != nullptr && !g->parenthesized) {
      auto it = sole_argument_start_.find(g->node_id);
      if (it != sole_argument_start_.end()) first = it->second;
    }
    open_unit(block, std::string(name), u().private_name, first);
    u().is_comprehension_unit = true;
    visit_comprehension_body(generators, elt, key, value);
    close_unit();
    visit_expr(*generators[0]->iter);
  }

  void visit_comprehension_body(const NodeList<Comprehension*>& generators, const Expr* elt, const Expr* key,
                                const Expr* value) {
    for (uint32_t i = 0; i < generators.size(); ++i) {
      const Comprehension& g = *generators[i];
      if (i > 0) visit_expr(*g.iter);
      visit_expr(*g.target);
      visit_exprs(g.ifs);
    }
    if (elt) visit_expr(*elt);
    if (key) visit_expr(*key);
    if (value) visit_expr(*value);
  }

  struct InlineState {
    std::vector<std::pair<NameId, std::optional<Symbol>>> saved_overlay;
    std::vector<NameId> fast_hidden;
  };

  // The hidden locals of an inlined comprehension are saved (LOAD_FAST_AND_CLEAR) in the
  // order of the comprehension's symbols; names whose scope differs inside it are seen
  // with their inner scope while its body is compiled.
  InlineState push_inlined(const Block& comp) {
    InlineState state;
    UnitState& s = u();
    bool in_class_block = ublock().kind == BlockKind::Class && s.in_inlined_comp == 0;
    s.in_inlined_comp++;
    for (const auto& [name, sym] : comp.symbols) {
      uint32_t flags = sym.flags;
      bool local = (flags & kDefLocal) && !(flags & kDefNonlocal);
      bool pushed = local || (in_class_block && !target::class_comprehensions_keep_own_scope(t_.version()));
      if (local || in_class_block) {
        if (!ublock().function_like()) {
          auto h = s.fasthidden.find(name);
          if (h == s.fasthidden.end() || !h->second) {
            s.fasthidden[name] = true;
            state.fast_hidden.push_back(name);
          }
        }
      }
      const Symbol* outer = symbol(name);
      SymbolScope outsc = outer == nullptr ? SymbolScope::None : outer->scope;
      SymbolScope scope = sym.scope;
      if (comprehension_scope_shows(scope, outsc, in_class_block)) {
        auto o = s.overlay.find(name);
        std::optional<Symbol> old;
        if (o != s.overlay.end()) old = o->second;
        state.saved_overlay.emplace_back(name, old);
        s.overlay[name] = sym;
      }
      if (pushed) add_varname(name);
    }
    return state;
  }

  void pop_inlined(const InlineState& state) {
    UnitState& s = u();
    s.in_inlined_comp--;
    for (auto it = state.saved_overlay.rbegin(); it != state.saved_overlay.rend(); ++it) {
      if (it->second) {
        s.overlay[it->first] = *it->second;
      } else {
        s.overlay.erase(it->first);
      }
    }
    for (NameId name : state.fast_hidden) s.fasthidden[name] = false;
  }

  // The expression kinds visit_expr handles itself rather than by visiting their children.
  static bool has_own_visit(NodeKind kind) {
    switch (kind) {
      case NodeKind::Lambda:
      case NodeKind::ListComp:
      case NodeKind::SetComp:
      case NodeKind::DictComp:
      case NodeKind::GeneratorExp:
      case NodeKind::Call:
      case NodeKind::Name:
        return true;
      default:
        return false;
    }
  }

  void visit_name(const Name& n) {
    NameId id = t_.name_id(n);
    nameop(id != kNoName ? id : id_of(n.id), ctx_of(n.ctx));
  }

  void visit_expr(const Expr& e) {
    check_stack();
    switch (e.kind) {
      case NodeKind::Lambda:
        visit_lambda(e.as<Lambda>());
        return;
      case NodeKind::ListComp: {
        const auto& n = e.as<ListComp>();
        visit_comprehension(e, "<listcomp>", n.generators, n.elt, nullptr, nullptr);
        return;
      }
      case NodeKind::SetComp: {
        const auto& n = e.as<SetComp>();
        visit_comprehension(e, "<setcomp>", n.generators, n.elt, nullptr, nullptr);
        return;
      }
      case NodeKind::DictComp: {
        const auto& n = e.as<DictComp>();
        visit_comprehension(e, "<dictcomp>", n.generators, nullptr, n.key, n.value);
        return;
      }
      case NodeKind::GeneratorExp: {
        const auto& n = e.as<GeneratorExp>();
        visit_comprehension(e, "<genexpr>", n.generators, n.elt, nullptr, nullptr);
        return;
      }
      case NodeKind::Call: {
        const auto& n = e.as<Call>();
        if (n.arguments->args.size() == 1 && n.arguments->keywords.empty() && n.arguments->args[0]->is<GeneratorExp>()) {
          sole_argument_start_[n.arguments->args[0]->node_id] = n.arguments->range.start;
        }
        visit_children(e);
        return;
      }
      case NodeKind::Name:
        visit_name(e.as<Name>());
        return;
      default:
        visit_children(e);
        return;
    }
  }

  const SymbolTable& t_;
  NameInterner& interner_;
  CodeUnits out_;
  // Each unit's state stays in place: a unit opened while a `finally` body is walked for an
  // unwinding must not move the enclosing unit's state (whose frame stack is being unwound).
  std::vector<std::unique_ptr<UnitState>> stack_;
  std::vector<std::unique_ptr<UnitState>> spare_states_;  // closed units' states, for reuse
  std::vector<uint32_t> varname_owner_;  // by NameId (see has_varname)
  // Module and class bodies: the simple annotated assignments their `__annotate__` compiles.
  std::vector<std::vector<const AnnAssign*>> pending_annotations_{1};
  // Generator expressions that are a call's only argument: the offset of the call's `(`.
  FxHashMap<NodeId, uint32_t> sole_argument_start_;
};

}  // namespace

CodeUnits layout_code_units(const Module& module, const SymbolTable& table, NameInterner& interner) {
  Layout layout(table, interner);
  return layout.run(module);
}

}  // namespace tulo::compiler::scope
