#include "python/clone.h"

namespace tulo::python {

template <typename T>
T* AstCloner::copy_of(const T& node) {
  T* copy = arena_.make<T>(node.range);
  NodeId id = copy->node_id;
  *copy = node;
  copy->node_id = id;
  return copy;
}

template <typename T>
NodeList<T*> AstCloner::all(NodeList<T*> list) {
  if (list.empty()) return {};
  T** items = arena_.memory().allocate_array<T*>(list.size());
  for (uint32_t i = 0; i < list.size(); ++i) items[i] = one(list[i]);
  return NodeList<T*>(items, list.size());
}

NodeList<InterpolatedElement*> AstCloner::elements(NodeList<InterpolatedElement*> list) {
  return all(list);
}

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
NodeList<Comprehension*> AstCloner::clone_comprehensions(NodeList<Comprehension*> clauses) {
  return all(clauses);
}

ImportFrom* AstCloner::clone_import_from_without_module(const ImportFrom& import) {
  ImportFrom* copy = &clone_node(import)->as<ImportFrom>();
  copy->module = Identifier{};
  return copy;
}

Node* AstCloner::clone_node(const Node& node) {
  switch (node.kind) {
    case NodeKind::Module: {
      auto* c = copy_of(node.as<Module>());
      c->body = all(c->body);
      return c;
    }
    // ---- Statements ----
    case NodeKind::FunctionDef: {
      auto* c = copy_of(node.as<FunctionDef>());
      c->decorator_list = all(c->decorator_list);
      c->type_params = opt(c->type_params);
      c->parameters = opt(c->parameters);
      c->returns = opt(c->returns);
      c->body = all(c->body);
      return c;
    }
    case NodeKind::ClassDef: {
      auto* c = copy_of(node.as<ClassDef>());
      c->decorator_list = all(c->decorator_list);
      c->type_params = opt(c->type_params);
      c->arguments = opt(c->arguments);
      c->body = all(c->body);
      return c;
    }
    case NodeKind::Return: {
      auto* c = copy_of(node.as<Return>());
      c->value = opt(c->value);
      return c;
    }
    case NodeKind::Delete: {
      auto* c = copy_of(node.as<Delete>());
      c->targets = all(c->targets);
      return c;
    }
    case NodeKind::TypeAlias: {
      auto* c = copy_of(node.as<TypeAlias>());
      c->name = one(c->name);
      c->type_params = opt(c->type_params);
      c->value = one(c->value);
      return c;
    }
    case NodeKind::Assign: {
      auto* c = copy_of(node.as<Assign>());
      c->targets = all(c->targets);
      c->value = one(c->value);
      return c;
    }
    case NodeKind::AugAssign: {
      auto* c = copy_of(node.as<AugAssign>());
      c->target = one(c->target);
      c->value = one(c->value);
      return c;
    }
    case NodeKind::AnnAssign: {
      auto* c = copy_of(node.as<AnnAssign>());
      c->target = one(c->target);
      c->annotation = one(c->annotation);
      c->value = opt(c->value);
      return c;
    }
    case NodeKind::For: {
      auto* c = copy_of(node.as<For>());
      c->target = one(c->target);
      c->iter = one(c->iter);
      c->body = all(c->body);
      c->orelse = all(c->orelse);
      return c;
    }
    case NodeKind::While: {
      auto* c = copy_of(node.as<While>());
      c->test = one(c->test);
      c->body = all(c->body);
      c->orelse = all(c->orelse);
      return c;
    }
    case NodeKind::If: {
      auto* c = copy_of(node.as<If>());
      c->test = one(c->test);
      c->body = all(c->body);
      c->clauses = all(c->clauses);
      return c;
    }
    case NodeKind::With: {
      auto* c = copy_of(node.as<With>());
      c->items = all(c->items);
      c->body = all(c->body);
      return c;
    }
    case NodeKind::Match: {
      auto* c = copy_of(node.as<Match>());
      c->subject = one(c->subject);
      c->cases = all(c->cases);
      return c;
    }
    case NodeKind::Raise: {
      auto* c = copy_of(node.as<Raise>());
      c->exc = opt(c->exc);
      c->cause = opt(c->cause);
      return c;
    }
    case NodeKind::Try: {
      auto* c = copy_of(node.as<Try>());
      c->body = all(c->body);
      c->handlers = all(c->handlers);
      c->orelse = all(c->orelse);
      c->finalbody = all(c->finalbody);
      return c;
    }
    case NodeKind::Assert: {
      auto* c = copy_of(node.as<Assert>());
      c->test = one(c->test);
      c->msg = opt(c->msg);
      return c;
    }
    case NodeKind::Import: {
      auto* c = copy_of(node.as<Import>());
      c->names = all(c->names);
      return c;
    }
    case NodeKind::ImportFrom: {
      auto* c = copy_of(node.as<ImportFrom>());
      c->names = all(c->names);
      return c;
    }
    case NodeKind::Global: {
      auto* c = copy_of(node.as<Global>());
      c->names = arena_.copy_list(std::span<const Identifier>(c->names.span()));
      return c;
    }
    case NodeKind::Nonlocal: {
      auto* c = copy_of(node.as<Nonlocal>());
      c->names = arena_.copy_list(std::span<const Identifier>(c->names.span()));
      return c;
    }
    case NodeKind::ExprStmt: {
      auto* c = copy_of(node.as<ExprStmt>());
      c->value = one(c->value);
      return c;
    }
    case NodeKind::Pass: return copy_of(node.as<Pass>());
    case NodeKind::Break: return copy_of(node.as<Break>());
    case NodeKind::Continue: return copy_of(node.as<Continue>());

    // ---- Expressions ----
    case NodeKind::BoolOp: {
      auto* c = copy_of(node.as<BoolOp>());
      c->values = all(c->values);
      return c;
    }
    case NodeKind::NamedExpr: {
      auto* c = copy_of(node.as<NamedExpr>());
      c->target = one(c->target);
      c->value = one(c->value);
      return c;
    }
    case NodeKind::BinOp: {
      auto* c = copy_of(node.as<BinOp>());
      c->left = one(c->left);
      c->right = one(c->right);
      return c;
    }
    case NodeKind::UnaryOp: {
      auto* c = copy_of(node.as<UnaryOp>());
      c->operand = one(c->operand);
      return c;
    }
    case NodeKind::Lambda: {
      auto* c = copy_of(node.as<Lambda>());
      c->parameters = opt(c->parameters);
      c->body = one(c->body);
      return c;
    }
    case NodeKind::IfExp: {
      auto* c = copy_of(node.as<IfExp>());
      c->test = one(c->test);
      c->body = one(c->body);
      c->orelse = one(c->orelse);
      return c;
    }
    case NodeKind::Dict: {
      auto* c = copy_of(node.as<Dict>());
      if (!c->items.empty()) {
        DictItem* items = arena_.memory().allocate_array<DictItem>(c->items.size());
        for (uint32_t i = 0; i < c->items.size(); ++i) {
          items[i] = DictItem{opt(c->items[i].key), one(c->items[i].value)};
        }
        c->items = NodeList<DictItem>(items, c->items.size());
      }
      return c;
    }
    case NodeKind::Set: {
      auto* c = copy_of(node.as<Set>());
      c->elts = all(c->elts);
      return c;
    }
    case NodeKind::ListComp: {
      auto* c = copy_of(node.as<ListComp>());
      c->elt = one(c->elt);
      c->generators = all(c->generators);
      return c;
    }
    case NodeKind::SetComp: {
      auto* c = copy_of(node.as<SetComp>());
      c->elt = one(c->elt);
      c->generators = all(c->generators);
      return c;
    }
    case NodeKind::DictComp: {
      auto* c = copy_of(node.as<DictComp>());
      c->key = opt(c->key);
      c->value = one(c->value);
      c->generators = all(c->generators);
      return c;
    }
    case NodeKind::GeneratorExp: {
      auto* c = copy_of(node.as<GeneratorExp>());
      c->elt = one(c->elt);
      c->generators = all(c->generators);
      return c;
    }
    case NodeKind::Await: {
      auto* c = copy_of(node.as<Await>());
      c->value = one(c->value);
      return c;
    }
    case NodeKind::Yield: {
      auto* c = copy_of(node.as<Yield>());
      c->value = opt(c->value);
      return c;
    }
    case NodeKind::YieldFrom: {
      auto* c = copy_of(node.as<YieldFrom>());
      c->value = one(c->value);
      return c;
    }
    case NodeKind::Compare: {
      auto* c = copy_of(node.as<Compare>());
      c->left = one(c->left);
      c->ops = arena_.copy_list(std::span<const CmpOp>(c->ops.span()));
      c->comparators = all(c->comparators);
      return c;
    }
    case NodeKind::Call: {
      auto* c = copy_of(node.as<Call>());
      c->func = one(c->func);
      c->arguments = one(c->arguments);
      return c;
    }
    case NodeKind::FString: {
      auto* c = copy_of(node.as<FString>());
      c->parts = all(c->parts);
      return c;
    }
    case NodeKind::TString: {
      auto* c = copy_of(node.as<TString>());
      c->parts = all(c->parts);
      return c;
    }
    case NodeKind::StringLiteral: {
      auto* c = copy_of(node.as<StringLiteral>());
      c->parts = all(c->parts);
      return c;
    }
    case NodeKind::BytesLiteral: {
      auto* c = copy_of(node.as<BytesLiteral>());
      c->parts = all(c->parts);
      return c;
    }
    case NodeKind::NumberLiteral: return copy_of(node.as<NumberLiteral>());
    case NodeKind::BooleanLiteral: return copy_of(node.as<BooleanLiteral>());
    case NodeKind::NoneLiteral: return copy_of(node.as<NoneLiteral>());
    case NodeKind::EllipsisLiteral: return copy_of(node.as<EllipsisLiteral>());
    case NodeKind::Attribute: {
      auto* c = copy_of(node.as<Attribute>());
      c->value = one(c->value);
      return c;
    }
    case NodeKind::Subscript: {
      auto* c = copy_of(node.as<Subscript>());
      c->value = one(c->value);
      c->slice = one(c->slice);
      return c;
    }
    case NodeKind::Starred: {
      auto* c = copy_of(node.as<Starred>());
      c->value = one(c->value);
      return c;
    }
    case NodeKind::Name: return copy_of(node.as<Name>());
    case NodeKind::List: {
      auto* c = copy_of(node.as<List>());
      c->elts = all(c->elts);
      return c;
    }
    case NodeKind::Tuple: {
      auto* c = copy_of(node.as<Tuple>());
      c->elts = all(c->elts);
      return c;
    }
    case NodeKind::Slice: {
      auto* c = copy_of(node.as<Slice>());
      c->lower = opt(c->lower);
      c->upper = opt(c->upper);
      c->step = opt(c->step);
      return c;
    }

    // ---- Patterns ----
    case NodeKind::MatchValue: {
      auto* c = copy_of(node.as<MatchValue>());
      c->value = one(c->value);
      return c;
    }
    case NodeKind::MatchSingleton: return copy_of(node.as<MatchSingleton>());
    case NodeKind::MatchSequence: {
      auto* c = copy_of(node.as<MatchSequence>());
      c->patterns = all(c->patterns);
      return c;
    }
    case NodeKind::MatchMapping: {
      auto* c = copy_of(node.as<MatchMapping>());
      c->keys = all(c->keys);
      c->patterns = all(c->patterns);
      return c;
    }
    case NodeKind::MatchClass: {
      auto* c = copy_of(node.as<MatchClass>());
      c->cls = one(c->cls);
      c->arguments = one(c->arguments);
      return c;
    }
    case NodeKind::MatchStar: return copy_of(node.as<MatchStar>());
    case NodeKind::MatchAs: {
      auto* c = copy_of(node.as<MatchAs>());
      c->pattern = opt(c->pattern);
      return c;
    }
    case NodeKind::MatchOr: {
      auto* c = copy_of(node.as<MatchOr>());
      c->patterns = all(c->patterns);
      return c;
    }
    default: return clone_helper(node);
  }
}

// Helper records and string parts.
Node* AstCloner::clone_helper(const Node& node) {
  switch (node.kind) {
    case NodeKind::ElifElseClause: {
      auto* c = copy_of(node.as<ElifElseClause>());
      c->test = opt(c->test);
      c->body = all(c->body);
      return c;
    }
    case NodeKind::ExceptHandler: {
      auto* c = copy_of(node.as<ExceptHandler>());
      c->type = opt(c->type);
      c->body = all(c->body);
      return c;
    }
    case NodeKind::WithItem: {
      auto* c = copy_of(node.as<WithItem>());
      c->context_expr = one(c->context_expr);
      c->optional_vars = opt(c->optional_vars);
      return c;
    }
    case NodeKind::MatchCase: {
      auto* c = copy_of(node.as<MatchCase>());
      c->pattern = one(c->pattern);
      c->guard = opt(c->guard);
      c->body = all(c->body);
      return c;
    }
    case NodeKind::Alias: return copy_of(node.as<Alias>());
    case NodeKind::Decorator: {
      auto* c = copy_of(node.as<Decorator>());
      c->expression = one(c->expression);
      return c;
    }
    case NodeKind::Parameters: {
      auto* c = copy_of(node.as<Parameters>());
      c->posonlyargs = all(c->posonlyargs);
      c->args = all(c->args);
      c->vararg = opt(c->vararg);
      c->kwonlyargs = all(c->kwonlyargs);
      c->kwarg = opt(c->kwarg);
      return c;
    }
    case NodeKind::ParameterWithDefault: {
      auto* c = copy_of(node.as<ParameterWithDefault>());
      c->parameter = one(c->parameter);
      c->default_value = opt(c->default_value);
      return c;
    }
    case NodeKind::Parameter: {
      auto* c = copy_of(node.as<Parameter>());
      c->annotation = opt(c->annotation);
      return c;
    }
    case NodeKind::Arguments: {
      auto* c = copy_of(node.as<Arguments>());
      c->args = all(c->args);
      c->keywords = all(c->keywords);
      return c;
    }
    case NodeKind::Keyword: {
      auto* c = copy_of(node.as<Keyword>());
      c->value = one(c->value);
      return c;
    }
    case NodeKind::Comprehension: {
      auto* c = copy_of(node.as<Comprehension>());
      c->target = one(c->target);
      c->iter = one(c->iter);
      c->ifs = all(c->ifs);
      return c;
    }
    case NodeKind::TypeParams: {
      auto* c = copy_of(node.as<TypeParams>());
      c->items = all(c->items);
      return c;
    }
    case NodeKind::TypeVar:
    case NodeKind::ParamSpec:
    case NodeKind::TypeVarTuple: {
      TypeParam* c;
      if (node.kind == NodeKind::TypeVar) {
        c = copy_of(node.as<TypeVar>());
      } else if (node.kind == NodeKind::ParamSpec) {
        c = copy_of(node.as<ParamSpec>());
      } else {
        c = copy_of(node.as<TypeVarTuple>());
      }
      c->bound = opt(c->bound);
      c->default_value = opt(c->default_value);
      return c;
    }
    case NodeKind::PatternArguments: {
      auto* c = copy_of(node.as<PatternArguments>());
      c->patterns = all(c->patterns);
      c->keywords = all(c->keywords);
      return c;
    }
    case NodeKind::PatternKeyword: {
      auto* c = copy_of(node.as<PatternKeyword>());
      c->pattern = one(c->pattern);
      return c;
    }
    case NodeKind::StringPart: return copy_of(node.as<StringPart>());
    case NodeKind::BytesPart: return copy_of(node.as<BytesPart>());
    case NodeKind::FStringPart: {
      auto* c = copy_of(node.as<FStringPart>());
      c->elements = elements(c->elements);
      return c;
    }
    case NodeKind::TStringPart: {
      auto* c = copy_of(node.as<TStringPart>());
      c->elements = elements(c->elements);
      return c;
    }
    case NodeKind::InterpolatedLiteral: return copy_of(node.as<InterpolatedLiteral>());
    case NodeKind::Interpolation: {
      auto* c = copy_of(node.as<Interpolation>());
      c->expression = one(c->expression);
      c->format_spec = opt(c->format_spec);
      return c;
    }
    case NodeKind::FormatSpec: {
      auto* c = copy_of(node.as<FormatSpec>());
      c->elements = elements(c->elements);
      return c;
    }
    default: TULO_CHECK(false, "cannot clone a ", node_kind_name(node.kind));
  }
  return nullptr;
}

}  // namespace tulo::python
