/*
 * Copies a syntax subtree by recursion over node kinds. `clone` picks `copy<T>`, which makes a new
 * node, assigns the original over it and passes it to the `children` overload for T. That overload
 * replaces the child pointers, still aimed at the original tree, with copies made through `one`,
 * `opt` or `all`, which lead back into `clone`. Copying a module also maps its original set
 * displays to their copies, so that the module's list of them can be rebuilt. The `AstCloner`
 * functions at the end start a new `Cloner` for each call.
 */
#include "python/clone.h"

#include <type_traits>

#include "common/hash_map.h"
#include "common/stack_guard.h"

namespace tulo::python {

namespace {

// The copy of one node is made by a small function per kind (`copy<T>`), so that the
// recursion through deep trees costs little stack per level.
class Cloner {
 public:
  explicit Cloner(AstArena& arena) : arena_(arena) {}

  Node* clone(const Node& node) {
    // The recursion goes as deep as the tree is nested, and every level passes through here, so
    // this one check covers all kinds.
    check_stack();
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a newly added kind. Each case must name the type that belongs to its kind, since `copy`
    // casts without checking.
    switch (node.kind) {
    case NodeKind::Module: return copy<Module>(node);
    case NodeKind::FunctionDef: return copy<FunctionDef>(node);
    case NodeKind::ClassDef: return copy<ClassDef>(node);
    case NodeKind::Return: return copy<Return>(node);
    case NodeKind::Delete: return copy<Delete>(node);
    case NodeKind::TypeAlias: return copy<TypeAlias>(node);
    case NodeKind::Assign: return copy<Assign>(node);
    case NodeKind::AugAssign: return copy<AugAssign>(node);
    case NodeKind::AnnAssign: return copy<AnnAssign>(node);
    case NodeKind::For: return copy<For>(node);
    case NodeKind::While: return copy<While>(node);
    case NodeKind::If: return copy<If>(node);
    case NodeKind::With: return copy<With>(node);
    case NodeKind::Match: return copy<Match>(node);
    case NodeKind::Raise: return copy<Raise>(node);
    case NodeKind::Try: return copy<Try>(node);
    case NodeKind::Assert: return copy<Assert>(node);
    case NodeKind::Import: return copy<Import>(node);
    case NodeKind::ImportFrom: return copy<ImportFrom>(node);
    case NodeKind::Global: return copy<Global>(node);
    case NodeKind::Nonlocal: return copy<Nonlocal>(node);
    case NodeKind::ExprStmt: return copy<ExprStmt>(node);
    case NodeKind::BoolOp: return copy<BoolOp>(node);
    case NodeKind::NamedExpr: return copy<NamedExpr>(node);
    case NodeKind::BinOp: return copy<BinOp>(node);
    case NodeKind::UnaryOp: return copy<UnaryOp>(node);
    case NodeKind::Lambda: return copy<Lambda>(node);
    case NodeKind::IfExp: return copy<IfExp>(node);
    case NodeKind::Dict: return copy<Dict>(node);
    case NodeKind::Set: return copy<Set>(node);
    case NodeKind::ListComp: return copy<ListComp>(node);
    case NodeKind::SetComp: return copy<SetComp>(node);
    case NodeKind::DictComp: return copy<DictComp>(node);
    case NodeKind::GeneratorExp: return copy<GeneratorExp>(node);
    case NodeKind::Await: return copy<Await>(node);
    case NodeKind::Yield: return copy<Yield>(node);
    case NodeKind::YieldFrom: return copy<YieldFrom>(node);
    case NodeKind::Compare: return copy<Compare>(node);
    case NodeKind::Call: return copy<Call>(node);
    case NodeKind::FString: return copy<FString>(node);
    case NodeKind::TString: return copy<TString>(node);
    case NodeKind::StringLiteral: return copy<StringLiteral>(node);
    case NodeKind::BytesLiteral: return copy<BytesLiteral>(node);
    case NodeKind::Attribute: return copy<Attribute>(node);
    case NodeKind::Subscript: return copy<Subscript>(node);
    case NodeKind::Starred: return copy<Starred>(node);
    case NodeKind::List: return copy<List>(node);
    case NodeKind::Tuple: return copy<Tuple>(node);
    case NodeKind::Slice: return copy<Slice>(node);
    case NodeKind::MatchValue: return copy<MatchValue>(node);
    case NodeKind::MatchSequence: return copy<MatchSequence>(node);
    case NodeKind::MatchMapping: return copy<MatchMapping>(node);
    case NodeKind::MatchClass: return copy<MatchClass>(node);
    case NodeKind::MatchAs: return copy<MatchAs>(node);
    case NodeKind::MatchOr: return copy<MatchOr>(node);
    case NodeKind::ElifElseClause: return copy<ElifElseClause>(node);
    case NodeKind::ExceptHandler: return copy<ExceptHandler>(node);
    case NodeKind::WithItem: return copy<WithItem>(node);
    case NodeKind::MatchCase: return copy<MatchCase>(node);
    case NodeKind::Decorator: return copy<Decorator>(node);
    case NodeKind::Parameters: return copy<Parameters>(node);
    case NodeKind::ParameterWithDefault: return copy<ParameterWithDefault>(node);
    case NodeKind::Parameter: return copy<Parameter>(node);
    case NodeKind::Arguments: return copy<Arguments>(node);
    case NodeKind::Keyword: return copy<Keyword>(node);
    case NodeKind::Comprehension: return copy<Comprehension>(node);
    case NodeKind::TypeParams: return copy<TypeParams>(node);
    case NodeKind::PatternArguments: return copy<PatternArguments>(node);
    case NodeKind::PatternKeyword: return copy<PatternKeyword>(node);
    case NodeKind::FStringPart: return copy<FStringPart>(node);
    case NodeKind::TStringPart: return copy<TStringPart>(node);
    case NodeKind::Interpolation: return copy<Interpolation>(node);
    case NodeKind::FormatSpec: return copy<FormatSpec>(node);
    case NodeKind::Pass: return copy<Pass>(node);
    case NodeKind::Break: return copy<Break>(node);
    case NodeKind::Continue: return copy<Continue>(node);
    case NodeKind::NumberLiteral: return copy<NumberLiteral>(node);
    case NodeKind::BooleanLiteral: return copy<BooleanLiteral>(node);
    case NodeKind::NoneLiteral: return copy<NoneLiteral>(node);
    case NodeKind::EllipsisLiteral: return copy<EllipsisLiteral>(node);
    case NodeKind::Name: return copy<Name>(node);
    case NodeKind::MatchSingleton: return copy<MatchSingleton>(node);
    case NodeKind::MatchStar: return copy<MatchStar>(node);
    case NodeKind::Alias: return copy<Alias>(node);
    case NodeKind::StringPart: return copy<StringPart>(node);
    case NodeKind::BytesPart: return copy<BytesPart>(node);
    case NodeKind::InterpolatedLiteral: return copy<InterpolatedLiteral>(node);
    case NodeKind::TypeVar: return copy<TypeVar>(node);
    case NodeKind::ParamSpec: return copy<ParamSpec>(node);
    case NodeKind::TypeVarTuple: return copy<TypeVarTuple>(node);
    }
    TULO_CHECK(false, "cannot clone a ", node_kind_name(node.kind));
    return nullptr;
  }

  // Public because `clone_comprehensions` starts from a list instead of a node. Length and order
  // are kept, and an empty list takes no arena space. The elements must not be null, as `one`
  // dereferences them.
  template <typename T>
  NodeList<T*> all(NodeList<T*> list) {
    if (list.empty()) return {};
    T** items = arena_.memory().allocate_array<T*>(list.size());
    for (uint32_t i = 0; i < list.size(); ++i) items[i] = one(list[i]);
    return NodeList<T*>(items, list.size());
  }

 private:
  // Inlined into `clone`, these functions could give it a single large frame, with the hash map of
  // `children(Module*)` in it, to be paid for at every nesting level. The attribute keeps the
  // frames apart.
  template <typename T>
  [[gnu::noinline]] T* copy(const Node& node) {
    T* c = arena_.make<T>(node.range);
    // The assignment below overwrites the whole node, its id included, so the fresh id is saved
    // first and put back afterwards. Without this the copy would carry the original's id, and a
    // map keyed by id could not tell them apart.
    NodeId id = c->node_id;
    *c = static_cast<const T&>(node);
    c->node_id = id;
    if constexpr (std::is_same_v<T, Set>) {
      // The key is the original's id, because `children(Module*)` searches by the nodes of the
      // original list. When no module body is being copied the pointer is null and nothing is
      // recorded.
      if (set_copies_ != nullptr) set_copies_->try_emplace(node.node_id, c);
    }
    // At this point `c` is a shallow copy whose pointers and lists still lead into the original. A
    // child field left out of its overload, or a kind with children that falls through to
    // `children(Node*)`, would still compile but stay shared, so that changing the copy would
    // change the original.
    children(c);
    return c;
  }

  // The cast holds because `clone` returns a node of the same kind as its argument. The kind, not
  // T, selects the copy function, so T may be a base such as `Expr`.
  template <typename T>
  T* one(T* node) {
    return static_cast<T*>(clone(*node));
  }
  // For children that may be absent: null stays null. A field that can be null has to go through
  // here, since `one` dereferences its argument.
  template <typename T>
  T* opt(T* node) {
    return node == nullptr ? nullptr : one(node);
  }
  // For lists whose elements are not nodes, such as comparison operators. There is no recursion,
  // but the list itself is new, so replacing an entry in the copy leaves the original's list
  // alone.
  template <typename T>
  NodeList<T> values(NodeList<T> list) {
    return arena_.copy_list(std::span<const T>(list.span()));
  }

  // Leaves: nothing below them.
  void children(Node*) {}

  // The copy's set displays are the copies of the original's, in the parser's order; a display
  // that is no longer in the tree (the parse made it before backtracking) is copied alone.
  void children(Module* c) {
    // The previous map, null at the outermost module, is put back after the body: `copies` is a
    // local, and the member must not point to it once this function returns.
    FxHashMap<NodeId, Set*>* outer = set_copies_;
    FxHashMap<NodeId, Set*> copies;
    set_copies_ = &copies;
    c->body = all(c->body);
    set_copies_ = outer;
    if (c->set_displays.empty()) return;
    Set** items = arena_.memory().allocate_array<Set*>(c->set_displays.size());
    for (uint32_t i = 0; i < c->set_displays.size(); ++i) {
      // The list came over with the assignment, so its entries are still the original nodes. If it
      // holds ids 7 and 9 and only 7 was met under the body, slot 0 gets the copy already made for
      // 7 and slot 1 a new copy of 9.
      const Set* original = c->set_displays[i];
      auto it = copies.find(original->node_id);
      items[i] = it != copies.end() ? it->second : static_cast<Set*>(clone(*original));
    }
    c->set_displays = NodeList<Set*>(items, c->set_displays.size());
  }
  void children(FunctionDef* c) {
    c->decorator_list = all(c->decorator_list);
    c->type_params = opt(c->type_params);
    c->parameters = opt(c->parameters);
    c->returns = opt(c->returns);
    c->body = all(c->body);
  }
  void children(ClassDef* c) {
    c->decorator_list = all(c->decorator_list);
    c->type_params = opt(c->type_params);
    c->arguments = opt(c->arguments);
    c->body = all(c->body);
  }
  void children(Return* c) {
    c->value = opt(c->value);
  }
  void children(Delete* c) {
    c->targets = all(c->targets);
  }
  void children(TypeAlias* c) {
    c->name = one(c->name);
    c->type_params = opt(c->type_params);
    c->value = one(c->value);
  }
  void children(Assign* c) {
    c->targets = all(c->targets);
    c->value = one(c->value);
  }
  void children(AugAssign* c) {
    c->target = one(c->target);
    c->value = one(c->value);
  }
  void children(AnnAssign* c) {
    c->target = one(c->target);
    c->annotation = one(c->annotation);
    c->value = opt(c->value);
  }
  void children(For* c) {
    c->target = one(c->target);
    c->iter = one(c->iter);
    c->body = all(c->body);
    c->orelse = all(c->orelse);
  }
  void children(While* c) {
    c->test = one(c->test);
    c->body = all(c->body);
    c->orelse = all(c->orelse);
  }
  void children(If* c) {
    c->test = one(c->test);
    c->body = all(c->body);
    c->clauses = all(c->clauses);
  }
  void children(With* c) {
    c->items = all(c->items);
    c->body = all(c->body);
  }
  void children(Match* c) {
    c->subject = one(c->subject);
    c->cases = all(c->cases);
  }
  void children(Raise* c) {
    c->exc = opt(c->exc);
    c->cause = opt(c->cause);
  }
  void children(Try* c) {
    c->body = all(c->body);
    c->handlers = all(c->handlers);
    c->orelse = all(c->orelse);
    c->finalbody = all(c->finalbody);
  }
  void children(Assert* c) {
    c->test = one(c->test);
    c->msg = opt(c->msg);
  }
  void children(Import* c) {
    c->names = all(c->names);
  }
  void children(ImportFrom* c) {
    c->names = all(c->names);
  }
  void children(Global* c) {
    c->names = values(c->names);
  }
  void children(Nonlocal* c) {
    c->names = values(c->names);
  }
  void children(ExprStmt* c) {
    c->value = one(c->value);
  }
  void children(BoolOp* c) {
    c->values = all(c->values);
  }
  void children(NamedExpr* c) {
    c->target = one(c->target);
    c->value = one(c->value);
  }
  void children(BinOp* c) {
    c->left = one(c->left);
    c->right = one(c->right);
  }
  void children(UnaryOp* c) {
    c->operand = one(c->operand);
  }
  void children(Lambda* c) {
    c->parameters = opt(c->parameters);
    c->body = one(c->body);
  }
  void children(IfExp* c) {
    c->test = one(c->test);
    c->body = one(c->body);
    c->orelse = one(c->orelse);
  }
  void children(Dict* c) {
    // `DictItem` is a pair of pointers and not a node, so `all` cannot copy this list and it is
    // rebuilt by hand. In `{**a, 'b': 1}` the first item has no key, which `opt` keeps null.
    if (!c->items.empty()) {
      DictItem* items = arena_.memory().allocate_array<DictItem>(c->items.size());
      for (uint32_t i = 0; i < c->items.size(); ++i) {
        items[i] = DictItem{opt(c->items[i].key), one(c->items[i].value)};
      }
      c->items = NodeList<DictItem>(items, c->items.size());
    }
  }
  void children(Set* c) {
    c->elts = all(c->elts);
  }
  void children(ListComp* c) {
    c->elt = one(c->elt);
    c->generators = all(c->generators);
  }
  void children(SetComp* c) {
    c->elt = one(c->elt);
    c->generators = all(c->generators);
  }
  void children(DictComp* c) {
    // The key may be null here, as in a `DictItem`; the value may not.
    c->key = opt(c->key);
    c->value = one(c->value);
    c->generators = all(c->generators);
  }
  void children(GeneratorExp* c) {
    c->elt = one(c->elt);
    c->generators = all(c->generators);
  }
  void children(Await* c) {
    c->value = one(c->value);
  }
  void children(Yield* c) {
    c->value = opt(c->value);
  }
  void children(YieldFrom* c) {
    c->value = one(c->value);
  }
  void children(Compare* c) {
    c->left = one(c->left);
    // Operators and comparators belong together by index: in `a < b > c`, `<` goes with b and `>`
    // with c. Both helpers keep the order, so the pairs survive the copy.
    c->ops = values(c->ops);
    c->comparators = all(c->comparators);
  }
  void children(Call* c) {
    c->func = one(c->func);
    // A call needs an `Arguments` node even when it passes nothing, as `AstBuilder::call` makes
    // one; a class definition may have none and uses `opt`.
    c->arguments = one(c->arguments);
  }
  void children(FString* c) {
    c->parts = all(c->parts);
  }
  void children(TString* c) {
    c->parts = all(c->parts);
  }
  void children(StringLiteral* c) {
    // Only the parts become new nodes; the literal's own `value` and `exact_value` are views that
    // came over with the assignment.
    c->parts = all(c->parts);
  }
  void children(BytesLiteral* c) {
    c->parts = all(c->parts);
  }
  void children(Attribute* c) {
    c->value = one(c->value);
  }
  void children(Subscript* c) {
    c->value = one(c->value);
    c->slice = one(c->slice);
  }
  void children(Starred* c) {
    c->value = one(c->value);
  }
  void children(List* c) {
    c->elts = all(c->elts);
  }
  void children(Tuple* c) {
    c->elts = all(c->elts);
  }
  void children(Slice* c) {
    c->lower = opt(c->lower);
    c->upper = opt(c->upper);
    c->step = opt(c->step);
  }
  void children(MatchValue* c) {
    c->value = one(c->value);
  }
  void children(MatchSequence* c) {
    c->patterns = all(c->patterns);
  }
  void children(MatchMapping* c) {
    c->keys = all(c->keys);
    c->patterns = all(c->patterns);
  }
  void children(MatchClass* c) {
    c->cls = one(c->cls);
    c->arguments = one(c->arguments);
  }
  void children(MatchAs* c) {
    // Null when the case has no inner pattern, as in `case x:`.
    c->pattern = opt(c->pattern);
  }
  void children(MatchOr* c) {
    c->patterns = all(c->patterns);
  }
  void children(ElifElseClause* c) {
    // A plain `else` has no test, so null must pass through.
    c->test = opt(c->test);
    c->body = all(c->body);
  }
  void children(ExceptHandler* c) {
    c->type = opt(c->type);
    c->body = all(c->body);
  }
  void children(WithItem* c) {
    c->context_expr = one(c->context_expr);
    c->optional_vars = opt(c->optional_vars);
  }
  void children(MatchCase* c) {
    c->pattern = one(c->pattern);
    c->guard = opt(c->guard);
    c->body = all(c->body);
  }
  void children(Decorator* c) {
    c->expression = one(c->expression);
  }
  void children(Parameters* c) {
    c->posonlyargs = all(c->posonlyargs);
    c->args = all(c->args);
    c->vararg = opt(c->vararg);
    c->kwonlyargs = all(c->kwonlyargs);
    c->kwarg = opt(c->kwarg);
  }
  void children(ParameterWithDefault* c) {
    c->parameter = one(c->parameter);
    c->default_value = opt(c->default_value);
  }
  void children(Parameter* c) {
    c->annotation = opt(c->annotation);
  }
  void children(Arguments* c) {
    c->args = all(c->args);
    c->keywords = all(c->keywords);
  }
  void children(Keyword* c) {
    c->value = one(c->value);
  }
  void children(Comprehension* c) {
    c->target = one(c->target);
    c->iter = one(c->iter);
    c->ifs = all(c->ifs);
  }
  void children(TypeParams* c) {
    c->items = all(c->items);
  }
  void children(PatternArguments* c) {
    c->patterns = all(c->patterns);
    c->keywords = all(c->keywords);
  }
  void children(PatternKeyword* c) {
    c->pattern = one(c->pattern);
  }
  void children(FStringPart* c) {
    c->elements = all(c->elements);
  }
  void children(TStringPart* c) {
    c->elements = all(c->elements);
  }
  void children(Interpolation* c) {
    c->expression = one(c->expression);
    c->format_spec = opt(c->format_spec);
  }
  void children(FormatSpec* c) {
    c->elements = all(c->elements);
  }
  // Takes the type parameter kinds, `TypeVar`, `ParamSpec` and `TypeVarTuple`. For a class derived
  // from `TypeParam` overload resolution prefers this nearer base to `Node`, so they do not end up
  // in the overload for leaves.
  void children(TypeParam* c) {
      c->bound = opt(c->bound);
      c->default_value = opt(c->default_value);
  }

  AstArena& arena_;
  // While a module is copied: the copy of each of its set displays, by the original's id.
  FxHashMap<NodeId, Set*>* set_copies_ = nullptr;
};

}  // namespace

// The copy has the same kind as the argument, so the cast down from `Node*` holds, here and in the
// two functions below.
Expr* AstCloner::clone_expr(const Expr& expr) { return static_cast<Expr*>(clone_node(expr)); }
Stmt* AstCloner::clone_stmt(const Stmt& stmt) { return static_cast<Stmt*>(clone_node(stmt)); }
Pattern* AstCloner::clone_pattern(const Pattern& pattern) {
  return static_cast<Pattern*>(clone_node(pattern));
}
Parameters* AstCloner::clone_parameters(const Parameters& parameters) {
  return &clone_node(parameters)->as<Parameters>();
}
Comprehension* AstCloner::clone_comprehension(const Comprehension& clause) {
  return &clone_node(clause)->as<Comprehension>();
}
// Runs one `Cloner` over the whole list and returns a new list as well as new clauses; an empty
// list comes back empty.
NodeList<Comprehension*> AstCloner::clone_comprehensions(NodeList<Comprehension*> clauses) {
  return Cloner(arena_).all(clauses);
}

ImportFrom* AstCloner::clone_import_from_without_module(const ImportFrom& import) {
  ImportFrom* copy = &clone_node(import)->as<ImportFrom>();
  // Changes only the copy: for `from .__future__ import x` it keeps the level and the name x,
  // while the original still has its module name.
  copy->module = Identifier{};
  return copy;
}

// Each call starts with a null `set_copies_`, so nothing recorded for one copy can reach the next.
Node* AstCloner::clone_node(const Node& node) { return Cloner(arena_).clone(node); }

}  // namespace tulo::python
