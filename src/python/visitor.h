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
// The children come in ChildOrder::Compile (python/walk.h), the order the code generator's
// analyses rely on, not source order: a statement's value before its targets, a
// comprehension's clauses before its element, a def's defaults before its parameters.
// The walks enter everything (lambda bodies, generator expressions, nested definitions);
// visitors that stop at scope boundaries override the hooks concerned.
//
// Depth: the walks recurse once per nesting level of the tree, about 130 bytes of stack per
// level in a release build (several times that under sanitizers): 100,000 levels fit in
// 16 MiB. The parser bounds the nesting depth; worker threads run with stacks sized for it.
#pragma once

#include <type_traits>

#include "python/ast.h"
#include "python/walk.h"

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
  void walk_module(Ref<Module> module) { walk_children(module); }
  void walk_body(StmtList body) {
    for (Stmt* stmt : body) self().visit_stmt(*stmt);
  }
  void walk_stmt(Ref<Stmt> stmt) { walk_children(stmt); }
  void walk_expr(Ref<Expr> expr) { walk_children(expr); }
  void walk_pattern(Ref<Pattern> pattern) { walk_children(pattern); }
  void walk_except_handler(Ref<ExceptHandler> handler) { walk_children(handler); }
  void walk_parameters(Ref<Parameters> parameters) { walk_children(parameters); }
  void walk_parameter(Ref<Parameter> parameter) { walk_children(parameter); }
  void walk_type_params(Ref<TypeParams> type_params) { walk_children(type_params); }
  void walk_type_param(Ref<TypeParam> type_param) { walk_children(type_param); }
  void walk_comprehension(Ref<Comprehension> clause) { walk_children(clause); }
  void walk_interpolation(Ref<Interpolation> field) { walk_children(field); }
  void walk_keyword(Ref<Keyword> keyword) { walk_children(keyword); }
  void walk_arguments(Ref<Arguments> arguments) { walk_children(arguments); }
  void walk_match_case(Ref<MatchCase> match_case) { walk_children(match_case); }
  void walk_with_item(Ref<WithItem> item) { walk_children(item); }
  void walk_elif_else_clause(Ref<ElifElseClause> clause) { walk_children(clause); }
  void walk_decorator(Ref<Decorator> decorator) { walk_children(decorator); }
  void walk_pattern_arguments(Ref<PatternArguments> arguments) { walk_children(arguments); }
  // The fields among `elements` (literal runs have no children).
  void walk_fstring_elements(NodeList<InterpolatedElement*> elements) {
    for (InterpolatedElement* element : elements) {
      if (element->kind == NodeKind::Interpolation) {
        self().visit_interpolation(static_cast<Ref<Interpolation>>(*element));
      }
    }
  }
  // Every clause through `visit_comprehension` (the element is the caller's business).
  void walk_comprehensions(NodeList<Comprehension*> generators) {
    for (Comprehension* clause : generators) self().visit_comprehension(*clause);
  }
  // Every child of `node` through its hook, statement lists through `visit_body`.
  void walk_children(Ref<Node> node) { for_each_child(node, Dispatch{self()}); }

 protected:
  BasicVisitor() = default;

 private:
  Derived& self() { return static_cast<Derived&>(*this); }

  struct Dispatch {
    Derived& visitor;
    void operator()(Ref<Node> child) { visitor.visit_node(child); }
    void operator()(StmtList body) { visitor.visit_body(body); }
  };
};

template <typename Derived>
using Visitor = BasicVisitor<Derived, false>;
template <typename Derived>
using Transformer = BasicVisitor<Derived, true>;

// ---------------------------------------------------------------------------------------------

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
    case NodeKind::Interpolation:
      return self().visit_interpolation(node.template as<Interpolation>());
    default:
      // Records without a hook (a parameter with its default, the parts of strings, the
      // arguments of a class pattern, ...) hand their children on.
      return walk_children(node);
  }
}

}  // namespace tulo::python
