// Visitors over the syntax tree: default walks with per-kind hooks.
//
// `Visitor<D>` walks a tree read-only, `Transformer<D>` walks it with mutable references (for
// rewriting copies in place; the parsed tree itself is never changed). Both are CRTP bases: the
// derived class D redefines, as public members, only the hooks it cares about; every other hook
// falls back to the default walk of that node. Each default walk (`walk_stmt`, `walk_expr`, ...)
// is public so that an overriding hook can handle a few kinds itself and hand the rest back:
//
//   struct CallCounter : Visitor<CallCounter> {
//     int calls = 0;
//     void visit_expr(const Expr& e) {
//       if (e.is<Call>()) ++calls;
//       walk_expr(e);
//     }
//   };
//
// Hooks: visit_module, visit_body (every statement list), visit_stmt, visit_expr, visit_pattern,
// visit_except_handler, visit_parameters, visit_parameter, visit_type_params, visit_type_param,
// visit_comprehension, visit_interpolation (f-string/t-string fields, also inside format specs),
// visit_keyword, visit_arguments, visit_match_case, visit_with_item, visit_elif_else_clause,
// visit_decorator, visit_alias.
//
// Default child order (this is the order the code generator's analyses rely on, not source
// order):
//   FunctionDef  decorators, type params, parameters, returns, body
//   ClassDef     decorators, type params, arguments (positional, then keyword values), body
//   Assign       value, targets            AugAssign  value, target
//   AnnAssign    value, annotation, target TypeAlias  value, type params, name
//   For          iter, target, body, orelse
//   If           test, body, each clause (test, body)
//   With         each item (context expr, target), body
//   Match        subject, each case (pattern, guard, body)
//   Try          body, each handler (type, body), orelse, finalbody
//   Import/From  each alias (no children)
//   NamedExpr    value, target             IfExp  test, body, orelse
//   Dict         per item: key (when present), value
//   comprehensions  per clause (iter, target, ifs), then elt (DictComp: key, value)
//   Call         func, arguments           Arguments  positional args, keyword values
//   FString/TString  per field: expression, then the fields of its format spec
//   Parameters   defaults (posonly, args, kwonly), then each parameter (posonly, args,
//                vararg, kwonly, kwarg) with its annotation
//   TypeParam    bound, default            ExceptHandler  type, body
//   MatchMapping keys, patterns            MatchClass  cls, positional, keyword patterns
//   the rest     their fields in declaration order
// The walks enter everything (lambda bodies, generator expressions, nested definitions);
// visitors that stop at scope boundaries override the hooks concerned.
//
// Depth: the walks recurse once per nesting level of the tree, about 130 bytes of stack per
// level in a release build (several times that under sanitizers): 100,000 levels fit in
// 16 MiB. The parser bounds the nesting depth; worker threads run with stacks sized for it.
#pragma once

#include <type_traits>

#include "python/ast.h"

namespace tulo::python {

template <typename Derived, bool kMutable>
class BasicVisitor {
 public:
  template <typename T>
  using Ref = std::conditional_t<kMutable, T&, const T&>;

  // ---- Hooks (redefine in the derived class). ----
  void visit_module(Ref<Module> module) { walk_module(module); }
  void visit_body(StmtList body) { walk_body(body); }
  void visit_stmt(Ref<Stmt> stmt) { walk_stmt(stmt); }
  void visit_expr(Ref<Expr> expr) { walk_expr(expr); }
  void visit_pattern(Ref<Pattern> pattern) { walk_pattern(pattern); }
  void visit_except_handler(Ref<ExceptHandler> handler) { walk_except_handler(handler); }
  void visit_parameters(Ref<Parameters> parameters) { walk_parameters(parameters); }
  void visit_parameter(Ref<Parameter> parameter) { walk_parameter(parameter); }
  void visit_type_params(Ref<TypeParams> type_params) { walk_type_params(type_params); }
  void visit_type_param(Ref<TypeParam> type_param) { walk_type_param(type_param); }
  void visit_comprehension(Ref<Comprehension> clause) { walk_comprehension(clause); }
  void visit_interpolation(Ref<Interpolation> field) { walk_interpolation(field); }
  void visit_keyword(Ref<Keyword> keyword) { walk_keyword(keyword); }
  void visit_arguments(Ref<Arguments> arguments) { walk_arguments(arguments); }
  void visit_match_case(Ref<MatchCase> match_case) { walk_match_case(match_case); }
  void visit_with_item(Ref<WithItem> item) { walk_with_item(item); }
  void visit_elif_else_clause(Ref<ElifElseClause> clause) { walk_elif_else_clause(clause); }
  void visit_decorator(Ref<Decorator> decorator) { walk_decorator(decorator); }
  void visit_alias(Ref<Alias>) {}

  // Dispatches any node to its hook by kind (statements, expressions, patterns and the helper
  // records that have a hook). Parts of strings and `PatternArguments`/`PatternKeyword`, which
  // have no hook, are walked directly.
  void visit_node(Ref<Node> node);

  // ---- Default walks (callable on their own). ----
  void walk_module(Ref<Module> module) { self().visit_body(module.body); }
  void walk_body(StmtList body) {
    for (Stmt* stmt : body) self().visit_stmt(*stmt);
  }
  void walk_stmt(Ref<Stmt> stmt);
  void walk_expr(Ref<Expr> expr);
  void walk_pattern(Ref<Pattern> pattern);
  void walk_except_handler(Ref<ExceptHandler> handler) {
    opt_expr(handler.type);
    self().visit_body(handler.body);
  }
  void walk_parameters(Ref<Parameters> parameters);
  void walk_parameter(Ref<Parameter> parameter) { opt_expr(parameter.annotation); }
  void walk_type_params(Ref<TypeParams> type_params) {
    for (TypeParam* item : type_params.items) self().visit_type_param(*item);
  }
  void walk_type_param(Ref<TypeParam> type_param) {
    opt_expr(type_param.bound);
    opt_expr(type_param.default_value);
  }
  // A comprehension clause: iter, target, then the conditions.
  void walk_comprehension(Ref<Comprehension> clause) {
    self().visit_expr(*clause.iter);
    self().visit_expr(*clause.target);
    exprs(clause.ifs);
  }
  // The fields among `elements` (literal runs have no children).
  void walk_fstring_elements(NodeList<InterpolatedElement*> elements) {
    for (InterpolatedElement* element : elements) {
      if (element->kind == NodeKind::Interpolation) {
        self().visit_interpolation(static_cast<Ref<Interpolation>>(*element));
      }
    }
  }
  void walk_interpolation(Ref<Interpolation> field) {
    self().visit_expr(*field.expression);
    if (field.format_spec != nullptr) walk_fstring_elements(field.format_spec->elements);
  }
  void walk_keyword(Ref<Keyword> keyword) { self().visit_expr(*keyword.value); }
  void walk_arguments(Ref<Arguments> arguments) {
    exprs(arguments.args);
    for (Keyword* keyword : arguments.keywords) self().visit_keyword(*keyword);
  }
  void walk_match_case(Ref<MatchCase> match_case) {
    self().visit_pattern(*match_case.pattern);
    opt_expr(match_case.guard);
    self().visit_body(match_case.body);
  }
  void walk_with_item(Ref<WithItem> item) {
    self().visit_expr(*item.context_expr);
    opt_expr(item.optional_vars);
  }
  void walk_elif_else_clause(Ref<ElifElseClause> clause) {
    opt_expr(clause.test);
    self().visit_body(clause.body);
  }
  void walk_decorator(Ref<Decorator> decorator) { self().visit_expr(*decorator.expression); }
  // Every clause through `visit_comprehension` (the element is the caller's business).
  void walk_comprehensions(NodeList<Comprehension*> generators) {
    for (Comprehension* clause : generators) self().visit_comprehension(*clause);
  }
  void walk_pattern_arguments(Ref<PatternArguments> arguments) {
    patterns(arguments.patterns);
    for (PatternKeyword* keyword : arguments.keywords) self().visit_pattern(*keyword->pattern);
  }

 protected:
  BasicVisitor() = default;

 private:
  Derived& self() { return static_cast<Derived&>(*this); }

  void opt_expr(Expr* expr) {
    if (expr != nullptr) self().visit_expr(*expr);
  }
  void exprs(ExprList list) {
    for (Expr* expr : list) self().visit_expr(*expr);
  }
  void patterns(PatternList list) {
    for (Pattern* pattern : list) self().visit_pattern(*pattern);
  }
  void fstring_parts(NodeList<Node*> parts) {
    for (Node* part : parts) {
      if (part->kind == NodeKind::FStringPart) {
        walk_fstring_elements(static_cast<InterpolatedPart*>(part)->elements);
      }
    }
  }
};

template <typename Derived>
using Visitor = BasicVisitor<Derived, false>;
template <typename Derived>
using Transformer = BasicVisitor<Derived, true>;

// ---------------------------------------------------------------------------------------------

template <typename Derived, bool kMutable>
void BasicVisitor<Derived, kMutable>::walk_stmt(Ref<Stmt> stmt) {
  switch (stmt.kind) {
    case NodeKind::FunctionDef: {
      auto& n = stmt.template as<FunctionDef>();
      for (Decorator* decorator : n.decorator_list) self().visit_decorator(*decorator);
      if (n.type_params != nullptr) self().visit_type_params(*n.type_params);
      self().visit_parameters(*n.parameters);
      opt_expr(n.returns);
      self().visit_body(n.body);
      return;
    }
    case NodeKind::ClassDef: {
      auto& n = stmt.template as<ClassDef>();
      for (Decorator* decorator : n.decorator_list) self().visit_decorator(*decorator);
      if (n.type_params != nullptr) self().visit_type_params(*n.type_params);
      if (n.arguments != nullptr) self().visit_arguments(*n.arguments);
      self().visit_body(n.body);
      return;
    }
    case NodeKind::Return: opt_expr(stmt.template as<Return>().value); return;
    case NodeKind::Delete: exprs(stmt.template as<Delete>().targets); return;
    case NodeKind::TypeAlias: {
      auto& n = stmt.template as<TypeAlias>();
      self().visit_expr(*n.value);
      if (n.type_params != nullptr) self().visit_type_params(*n.type_params);
      self().visit_expr(*n.name);
      return;
    }
    case NodeKind::Assign: {
      auto& n = stmt.template as<Assign>();
      self().visit_expr(*n.value);
      exprs(n.targets);
      return;
    }
    case NodeKind::AugAssign: {
      auto& n = stmt.template as<AugAssign>();
      self().visit_expr(*n.value);
      self().visit_expr(*n.target);
      return;
    }
    case NodeKind::AnnAssign: {
      auto& n = stmt.template as<AnnAssign>();
      opt_expr(n.value);
      self().visit_expr(*n.annotation);
      self().visit_expr(*n.target);
      return;
    }
    case NodeKind::For: {
      auto& n = stmt.template as<For>();
      self().visit_expr(*n.iter);
      self().visit_expr(*n.target);
      self().visit_body(n.body);
      self().visit_body(n.orelse);
      return;
    }
    case NodeKind::While: {
      auto& n = stmt.template as<While>();
      self().visit_expr(*n.test);
      self().visit_body(n.body);
      self().visit_body(n.orelse);
      return;
    }
    case NodeKind::If: {
      auto& n = stmt.template as<If>();
      self().visit_expr(*n.test);
      self().visit_body(n.body);
      for (ElifElseClause* clause : n.clauses) self().visit_elif_else_clause(*clause);
      return;
    }
    case NodeKind::With: {
      auto& n = stmt.template as<With>();
      for (WithItem* item : n.items) self().visit_with_item(*item);
      self().visit_body(n.body);
      return;
    }
    case NodeKind::Match: {
      auto& n = stmt.template as<Match>();
      self().visit_expr(*n.subject);
      for (MatchCase* match_case : n.cases) self().visit_match_case(*match_case);
      return;
    }
    case NodeKind::Raise: {
      auto& n = stmt.template as<Raise>();
      opt_expr(n.exc);
      opt_expr(n.cause);
      return;
    }
    case NodeKind::Try: {
      auto& n = stmt.template as<Try>();
      self().visit_body(n.body);
      for (ExceptHandler* handler : n.handlers) self().visit_except_handler(*handler);
      self().visit_body(n.orelse);
      self().visit_body(n.finalbody);
      return;
    }
    case NodeKind::Assert: {
      auto& n = stmt.template as<Assert>();
      self().visit_expr(*n.test);
      opt_expr(n.msg);
      return;
    }
    case NodeKind::Import:
      for (Alias* alias : stmt.template as<Import>().names) self().visit_alias(*alias);
      return;
    case NodeKind::ImportFrom:
      for (Alias* alias : stmt.template as<ImportFrom>().names) self().visit_alias(*alias);
      return;
    case NodeKind::ExprStmt: self().visit_expr(*stmt.template as<ExprStmt>().value); return;
    case NodeKind::Global:
    case NodeKind::Nonlocal:
    case NodeKind::Pass:
    case NodeKind::Break:
    case NodeKind::Continue:
      return;
    default:
      TULO_CHECK(false, "walk_stmt given a ", node_kind_name(stmt.kind));
  }
}

template <typename Derived, bool kMutable>
void BasicVisitor<Derived, kMutable>::walk_expr(Ref<Expr> expr) {
  switch (expr.kind) {
    case NodeKind::BoolOp: exprs(expr.template as<BoolOp>().values); return;
    case NodeKind::NamedExpr: {
      auto& n = expr.template as<NamedExpr>();
      self().visit_expr(*n.value);
      self().visit_expr(*n.target);
      return;
    }
    case NodeKind::BinOp: {
      auto& n = expr.template as<BinOp>();
      self().visit_expr(*n.left);
      self().visit_expr(*n.right);
      return;
    }
    case NodeKind::UnaryOp: self().visit_expr(*expr.template as<UnaryOp>().operand); return;
    case NodeKind::Lambda: {
      auto& n = expr.template as<Lambda>();
      if (n.parameters != nullptr) self().visit_parameters(*n.parameters);
      self().visit_expr(*n.body);
      return;
    }
    case NodeKind::IfExp: {
      auto& n = expr.template as<IfExp>();
      self().visit_expr(*n.test);
      self().visit_expr(*n.body);
      self().visit_expr(*n.orelse);
      return;
    }
    case NodeKind::Dict:
      for (const DictItem& item : expr.template as<Dict>().items) {
        opt_expr(item.key);
        self().visit_expr(*item.value);
      }
      return;
    case NodeKind::Set: exprs(expr.template as<Set>().elts); return;
    case NodeKind::ListComp: {
      auto& n = expr.template as<ListComp>();
      walk_comprehensions(n.generators);
      self().visit_expr(*n.elt);
      return;
    }
    case NodeKind::SetComp: {
      auto& n = expr.template as<SetComp>();
      walk_comprehensions(n.generators);
      self().visit_expr(*n.elt);
      return;
    }
    case NodeKind::DictComp: {
      auto& n = expr.template as<DictComp>();
      walk_comprehensions(n.generators);
      opt_expr(n.key);
      self().visit_expr(*n.value);
      return;
    }
    case NodeKind::GeneratorExp: {
      auto& n = expr.template as<GeneratorExp>();
      walk_comprehensions(n.generators);
      self().visit_expr(*n.elt);
      return;
    }
    case NodeKind::Await: self().visit_expr(*expr.template as<Await>().value); return;
    case NodeKind::Yield: opt_expr(expr.template as<Yield>().value); return;
    case NodeKind::YieldFrom: self().visit_expr(*expr.template as<YieldFrom>().value); return;
    case NodeKind::Compare: {
      auto& n = expr.template as<Compare>();
      self().visit_expr(*n.left);
      exprs(n.comparators);
      return;
    }
    case NodeKind::Call: {
      auto& n = expr.template as<Call>();
      self().visit_expr(*n.func);
      self().visit_arguments(*n.arguments);
      return;
    }
    case NodeKind::FString: fstring_parts(expr.template as<FString>().parts); return;
    case NodeKind::TString:
      for (TStringPart* part : expr.template as<TString>().parts) {
        walk_fstring_elements(part->elements);
      }
      return;
    case NodeKind::StringLiteral:
    case NodeKind::BytesLiteral:
    case NodeKind::NumberLiteral:
    case NodeKind::BooleanLiteral:
    case NodeKind::NoneLiteral:
    case NodeKind::EllipsisLiteral:
    case NodeKind::Name:
      return;
    case NodeKind::Attribute: self().visit_expr(*expr.template as<Attribute>().value); return;
    case NodeKind::Subscript: {
      auto& n = expr.template as<Subscript>();
      self().visit_expr(*n.value);
      self().visit_expr(*n.slice);
      return;
    }
    case NodeKind::Starred: self().visit_expr(*expr.template as<Starred>().value); return;
    case NodeKind::List: exprs(expr.template as<List>().elts); return;
    case NodeKind::Tuple: exprs(expr.template as<Tuple>().elts); return;
    case NodeKind::Slice: {
      auto& n = expr.template as<Slice>();
      opt_expr(n.lower);
      opt_expr(n.upper);
      opt_expr(n.step);
      return;
    }
    default:
      TULO_CHECK(false, "walk_expr given a ", node_kind_name(expr.kind));
  }
}

template <typename Derived, bool kMutable>
void BasicVisitor<Derived, kMutable>::walk_pattern(Ref<Pattern> pattern) {
  switch (pattern.kind) {
    case NodeKind::MatchValue: self().visit_expr(*pattern.template as<MatchValue>().value); return;
    case NodeKind::MatchSingleton:
    case NodeKind::MatchStar:
      return;
    case NodeKind::MatchSequence: patterns(pattern.template as<MatchSequence>().patterns); return;
    case NodeKind::MatchMapping: {
      auto& n = pattern.template as<MatchMapping>();
      exprs(n.keys);
      patterns(n.patterns);
      return;
    }
    case NodeKind::MatchClass: {
      auto& n = pattern.template as<MatchClass>();
      self().visit_expr(*n.cls);
      walk_pattern_arguments(*n.arguments);
      return;
    }
    case NodeKind::MatchAs: {
      auto& n = pattern.template as<MatchAs>();
      if (n.pattern != nullptr) self().visit_pattern(*n.pattern);
      return;
    }
    case NodeKind::MatchOr: patterns(pattern.template as<MatchOr>().patterns); return;
    default:
      TULO_CHECK(false, "walk_pattern given a ", node_kind_name(pattern.kind));
  }
}

template <typename Derived, bool kMutable>
void BasicVisitor<Derived, kMutable>::walk_parameters(Ref<Parameters> parameters) {
  for (auto* group : {&parameters.posonlyargs, &parameters.args, &parameters.kwonlyargs}) {
    for (ParameterWithDefault* p : *group) opt_expr(p->default_value);
  }
  for (ParameterWithDefault* p : parameters.posonlyargs) self().visit_parameter(*p->parameter);
  for (ParameterWithDefault* p : parameters.args) self().visit_parameter(*p->parameter);
  if (parameters.vararg != nullptr) self().visit_parameter(*parameters.vararg);
  for (ParameterWithDefault* p : parameters.kwonlyargs) self().visit_parameter(*p->parameter);
  if (parameters.kwarg != nullptr) self().visit_parameter(*parameters.kwarg);
}

template <typename Derived, bool kMutable>
void BasicVisitor<Derived, kMutable>::visit_node(Ref<Node> node) {
  NodeKind kind = node.kind;
  if (is_stmt_kind(kind)) return self().visit_stmt(static_cast<Ref<Stmt>>(node));
  if (is_expr_kind(kind)) return self().visit_expr(static_cast<Ref<Expr>>(node));
  if (is_pattern_kind(kind)) return self().visit_pattern(static_cast<Ref<Pattern>>(node));
  switch (kind) {
    case NodeKind::Module: return self().visit_module(node.template as<Module>());
    case NodeKind::ElifElseClause:
      return self().visit_elif_else_clause(node.template as<ElifElseClause>());
    case NodeKind::ExceptHandler:
      return self().visit_except_handler(node.template as<ExceptHandler>());
    case NodeKind::WithItem: return self().visit_with_item(node.template as<WithItem>());
    case NodeKind::MatchCase: return self().visit_match_case(node.template as<MatchCase>());
    case NodeKind::Alias: return self().visit_alias(node.template as<Alias>());
    case NodeKind::Decorator: return self().visit_decorator(node.template as<Decorator>());
    case NodeKind::Parameters: return self().visit_parameters(node.template as<Parameters>());
    case NodeKind::ParameterWithDefault: {
      auto& n = node.template as<ParameterWithDefault>();
      opt_expr(n.default_value);
      return self().visit_parameter(*n.parameter);
    }
    case NodeKind::Parameter: return self().visit_parameter(node.template as<Parameter>());
    case NodeKind::Arguments: return self().visit_arguments(node.template as<Arguments>());
    case NodeKind::Keyword: return self().visit_keyword(node.template as<Keyword>());
    case NodeKind::Comprehension:
      return self().visit_comprehension(node.template as<Comprehension>());
    case NodeKind::TypeParams: return self().visit_type_params(node.template as<TypeParams>());
    case NodeKind::TypeVar:
    case NodeKind::ParamSpec:
    case NodeKind::TypeVarTuple:
      return self().visit_type_param(static_cast<Ref<TypeParam>>(node));
    case NodeKind::PatternArguments:
      return walk_pattern_arguments(node.template as<PatternArguments>());
    case NodeKind::PatternKeyword:
      return self().visit_pattern(*node.template as<PatternKeyword>().pattern);
    case NodeKind::StringPart:
    case NodeKind::BytesPart:
    case NodeKind::InterpolatedLiteral:
      return;
    case NodeKind::FStringPart:
    case NodeKind::TStringPart:
      return walk_fstring_elements(static_cast<Ref<InterpolatedPart>>(node).elements);
    case NodeKind::Interpolation:
      return self().visit_interpolation(node.template as<Interpolation>());
    case NodeKind::FormatSpec:
      return walk_fstring_elements(node.template as<FormatSpec>().elements);
    default:
      TULO_CHECK(false, "visit_node given a ", node_kind_name(kind));
  }
}

}  // namespace tulo::python
