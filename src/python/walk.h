// Generic access to the children of a syntax node.
//
// `for_each_child(node, f)` calls `f(Node&)` for every direct child node (statements,
// expressions, patterns and helper records) in source order, so children come out sorted by
// range. This is not the evaluation order that code generation walks (a comprehension's
// element comes before its clauses here, a conditional expression's body before its test).
// Identifiers and DictItems are not nodes: their parent reports the expressions inside.
#pragma once

#include "python/ast.h"

namespace tulo::python {

namespace walk_detail {

template <typename F>
inline void one(Node* child, F& f) {
  if (child != nullptr) f(*child);
}

template <typename T, typename F>
inline void all(const NodeList<T*>& list, F& f) {
  for (T* child : list) f(static_cast<Node&>(*child));
}

}  // namespace walk_detail

template <typename F>
void for_each_child(Node& node, F&& f) {
  using walk_detail::all;
  using walk_detail::one;
  switch (node.kind) {
    case NodeKind::Module: all(node.as<Module>().body, f); return;
    case NodeKind::FunctionDef: {
      auto& n = node.as<FunctionDef>();
      all(n.decorator_list, f);
      one(n.type_params, f);
      one(n.parameters, f);
      one(n.returns, f);
      all(n.body, f);
      return;
    }
    case NodeKind::ClassDef: {
      auto& n = node.as<ClassDef>();
      all(n.decorator_list, f);
      one(n.type_params, f);
      one(n.arguments, f);
      all(n.body, f);
      return;
    }
    case NodeKind::Return: one(node.as<Return>().value, f); return;
    case NodeKind::Delete: all(node.as<Delete>().targets, f); return;
    case NodeKind::TypeAlias: {
      auto& n = node.as<TypeAlias>();
      one(n.name, f);
      one(n.type_params, f);
      one(n.value, f);
      return;
    }
    case NodeKind::Assign: {
      auto& n = node.as<Assign>();
      all(n.targets, f);
      one(n.value, f);
      return;
    }
    case NodeKind::AugAssign: {
      auto& n = node.as<AugAssign>();
      one(n.target, f);
      one(n.value, f);
      return;
    }
    case NodeKind::AnnAssign: {
      auto& n = node.as<AnnAssign>();
      one(n.target, f);
      one(n.annotation, f);
      one(n.value, f);
      return;
    }
    case NodeKind::For: {
      auto& n = node.as<For>();
      one(n.target, f);
      one(n.iter, f);
      all(n.body, f);
      all(n.orelse, f);
      return;
    }
    case NodeKind::While: {
      auto& n = node.as<While>();
      one(n.test, f);
      all(n.body, f);
      all(n.orelse, f);
      return;
    }
    case NodeKind::If: {
      auto& n = node.as<If>();
      one(n.test, f);
      all(n.body, f);
      all(n.clauses, f);
      return;
    }
    case NodeKind::With: {
      auto& n = node.as<With>();
      all(n.items, f);
      all(n.body, f);
      return;
    }
    case NodeKind::Match: {
      auto& n = node.as<Match>();
      one(n.subject, f);
      all(n.cases, f);
      return;
    }
    case NodeKind::Raise: {
      auto& n = node.as<Raise>();
      one(n.exc, f);
      one(n.cause, f);
      return;
    }
    case NodeKind::Try: {
      auto& n = node.as<Try>();
      all(n.body, f);
      all(n.handlers, f);
      all(n.orelse, f);
      all(n.finalbody, f);
      return;
    }
    case NodeKind::Assert: {
      auto& n = node.as<Assert>();
      one(n.test, f);
      one(n.msg, f);
      return;
    }
    case NodeKind::Import: all(node.as<Import>().names, f); return;
    case NodeKind::ImportFrom: all(node.as<ImportFrom>().names, f); return;
    case NodeKind::Global:
    case NodeKind::Nonlocal:
    case NodeKind::Pass:
    case NodeKind::Break:
    case NodeKind::Continue:
      return;
    case NodeKind::ExprStmt: one(node.as<ExprStmt>().value, f); return;

    case NodeKind::BoolOp: all(node.as<BoolOp>().values, f); return;
    case NodeKind::NamedExpr: {
      auto& n = node.as<NamedExpr>();
      one(n.target, f);
      one(n.value, f);
      return;
    }
    case NodeKind::BinOp: {
      auto& n = node.as<BinOp>();
      one(n.left, f);
      one(n.right, f);
      return;
    }
    case NodeKind::UnaryOp: one(node.as<UnaryOp>().operand, f); return;
    case NodeKind::Lambda: {
      auto& n = node.as<Lambda>();
      one(n.parameters, f);
      one(n.body, f);
      return;
    }
    case NodeKind::IfExp: {
      auto& n = node.as<IfExp>();
      one(n.body, f);
      one(n.test, f);
      one(n.orelse, f);
      return;
    }
    case NodeKind::Dict:
      for (DictItem& item : node.as<Dict>().items) {
        one(item.key, f);
        one(item.value, f);
      }
      return;
    case NodeKind::Set: all(node.as<Set>().elts, f); return;
    case NodeKind::ListComp: {
      auto& n = node.as<ListComp>();
      one(n.elt, f);
      all(n.generators, f);
      return;
    }
    case NodeKind::SetComp: {
      auto& n = node.as<SetComp>();
      one(n.elt, f);
      all(n.generators, f);
      return;
    }
    case NodeKind::DictComp: {
      auto& n = node.as<DictComp>();
      one(n.key, f);
      one(n.value, f);
      all(n.generators, f);
      return;
    }
    case NodeKind::GeneratorExp: {
      auto& n = node.as<GeneratorExp>();
      one(n.elt, f);
      all(n.generators, f);
      return;
    }
    case NodeKind::Await: one(node.as<Await>().value, f); return;
    case NodeKind::Yield: one(node.as<Yield>().value, f); return;
    case NodeKind::YieldFrom: one(node.as<YieldFrom>().value, f); return;
    case NodeKind::Compare: {
      auto& n = node.as<Compare>();
      one(n.left, f);
      all(n.comparators, f);
      return;
    }
    case NodeKind::Call: {
      auto& n = node.as<Call>();
      one(n.func, f);
      one(n.arguments, f);
      return;
    }
    case NodeKind::FString: all(node.as<FString>().parts, f); return;
    case NodeKind::TString: all(node.as<TString>().parts, f); return;
    case NodeKind::StringLiteral: all(node.as<StringLiteral>().parts, f); return;
    case NodeKind::BytesLiteral: all(node.as<BytesLiteral>().parts, f); return;
    case NodeKind::NumberLiteral:
    case NodeKind::BooleanLiteral:
    case NodeKind::NoneLiteral:
    case NodeKind::EllipsisLiteral:
    case NodeKind::Name:
      return;
    case NodeKind::Attribute: one(node.as<Attribute>().value, f); return;
    case NodeKind::Subscript: {
      auto& n = node.as<Subscript>();
      one(n.value, f);
      one(n.slice, f);
      return;
    }
    case NodeKind::Starred: one(node.as<Starred>().value, f); return;
    case NodeKind::List: all(node.as<List>().elts, f); return;
    case NodeKind::Tuple: all(node.as<Tuple>().elts, f); return;
    case NodeKind::Slice: {
      auto& n = node.as<Slice>();
      one(n.lower, f);
      one(n.upper, f);
      one(n.step, f);
      return;
    }

    case NodeKind::MatchValue: one(node.as<MatchValue>().value, f); return;
    case NodeKind::MatchSingleton: return;
    case NodeKind::MatchSequence: all(node.as<MatchSequence>().patterns, f); return;
    case NodeKind::MatchMapping: {
      auto& n = node.as<MatchMapping>();
      for (uint32_t i = 0; i < n.keys.size(); ++i) {
        one(n.keys[i], f);
        if (i < n.patterns.size()) one(n.patterns[i], f);
      }
      return;
    }
    case NodeKind::MatchClass: {
      auto& n = node.as<MatchClass>();
      one(n.cls, f);
      one(n.arguments, f);
      return;
    }
    case NodeKind::MatchStar: return;
    case NodeKind::MatchAs: one(node.as<MatchAs>().pattern, f); return;
    case NodeKind::MatchOr: all(node.as<MatchOr>().patterns, f); return;

    case NodeKind::ElifElseClause: {
      auto& n = node.as<ElifElseClause>();
      one(n.test, f);
      all(n.body, f);
      return;
    }
    case NodeKind::ExceptHandler: {
      auto& n = node.as<ExceptHandler>();
      one(n.type, f);
      all(n.body, f);
      return;
    }
    case NodeKind::WithItem: {
      auto& n = node.as<WithItem>();
      one(n.context_expr, f);
      one(n.optional_vars, f);
      return;
    }
    case NodeKind::MatchCase: {
      auto& n = node.as<MatchCase>();
      one(n.pattern, f);
      one(n.guard, f);
      all(n.body, f);
      return;
    }
    case NodeKind::Alias: return;
    case NodeKind::Decorator: one(node.as<Decorator>().expression, f); return;
    case NodeKind::Parameters: {
      auto& n = node.as<Parameters>();
      all(n.posonlyargs, f);
      all(n.args, f);
      one(n.vararg, f);
      all(n.kwonlyargs, f);
      one(n.kwarg, f);
      return;
    }
    case NodeKind::ParameterWithDefault: {
      auto& n = node.as<ParameterWithDefault>();
      one(n.parameter, f);
      one(n.default_value, f);
      return;
    }
    case NodeKind::Parameter: one(node.as<Parameter>().annotation, f); return;
    case NodeKind::Arguments: {
      auto& n = node.as<Arguments>();
      all(n.args, f);
      all(n.keywords, f);
      return;
    }
    case NodeKind::Keyword: one(node.as<Keyword>().value, f); return;
    case NodeKind::Comprehension: {
      auto& n = node.as<Comprehension>();
      one(n.target, f);
      one(n.iter, f);
      all(n.ifs, f);
      return;
    }
    case NodeKind::TypeParams: all(node.as<TypeParams>().items, f); return;
    case NodeKind::TypeVar:
    case NodeKind::ParamSpec:
    case NodeKind::TypeVarTuple: {
      auto& n = static_cast<TypeParam&>(node);
      one(n.bound, f);
      one(n.default_value, f);
      return;
    }
    case NodeKind::PatternArguments: {
      auto& n = node.as<PatternArguments>();
      all(n.patterns, f);
      all(n.keywords, f);
      return;
    }
    case NodeKind::PatternKeyword: one(node.as<PatternKeyword>().pattern, f); return;
    case NodeKind::StringPart:
    case NodeKind::BytesPart:
    case NodeKind::InterpolatedLiteral:
      return;
    case NodeKind::FStringPart:
    case NodeKind::TStringPart:
      all(static_cast<InterpolatedPart&>(node).elements, f);
      return;
    case NodeKind::Interpolation: {
      auto& n = node.as<Interpolation>();
      one(n.expression, f);
      one(n.format_spec, f);
      return;
    }
    case NodeKind::FormatSpec: all(node.as<FormatSpec>().elements, f); return;
  }
}

template <typename F>
void for_each_child(const Node& node, F&& f) {
  for_each_child(const_cast<Node&>(node), [&](Node& child) { f(static_cast<const Node&>(child)); });
}

}  // namespace tulo::python
