// The children of every kind of syntax node, defined once for every walk over the tree.
//
// `for_each_child<Order>(node, f)` calls `f` on every direct child of `node` (statements,
// expressions, patterns and helper records) in one of three orders. Identifiers and
// DictItems are not nodes: their parent reports the expressions inside.
//
// ChildOrder::Compile (the default) is the order in which CPython's code generator evaluates
// the children, as far as the children alone decide it; ChildOrder::Source sorts them by
// range; ChildOrder::Symbols is the order of CPython's symbol-table visit. Where the orders
// differ:
//
//   kind                 Source                     Compile                    Symbols
//   Assign               targets, value             value, targets             = Source
//   AugAssign            target, value              value, target              = Source
//   AnnAssign            target, annotation, value  value, annotation, target  = Source
//   For                  target, iter, body, else   iter, target, body, else   = Source
//   TypeAlias            name, type params, value   value, type params, name   = Source
//   NamedExpr            target, value              value, target              = Compile
//   IfExp                body, test, orelse         test, body, orelse         = Compile
//   Dict                 per item: key, value       = Source                   every key, then
//                                                                              every value
//   List/Set/Generator-  element, clauses           clauses, element           clauses, element
//   Exp/DictComp         (key, value)               (key, value)               (value, key)
//   Comprehension        target, iter, ifs          iter, target, ifs          = Source
//   Parameters           each parameter with its    the defaults (positional,  = Compile
//                        default, in source order   keyword-only), then every
//                                                   parameter (posonly, args,
//                                                   vararg, kwonly, kwarg)
//   ParameterWithDefault parameter, default         default, parameter         = Compile
//   MatchMapping         key, pattern per entry     every key, then every      = Compile
//                                                   pattern
//   string literals      their parts                no literal pieces (string  = Compile
//                                                   and bytes parts, literal
//                                                   runs of f-strings): they
//                                                   hold no code
//
// Every other kind has its fields in declaration order in all three. What no child order can
// express stays with the walk that needs it, as a hook around its own visit of that kind:
// the scopes a definition, lambda or comprehension opens (CPython compiles a comprehension's
// first iterable outside its scope, and the symbol table visits a def's defaults before its
// decorators), the annotation order of a def (positional-or-keyword parameters before
// positional-only ones before 3.15), a class's bases and keywords (compiled after its body),
// and 3.12's symbol-table order of a `try` statement's parts (its `else` before its handlers).
//
// The callback takes `Node&` (`const Node&` for a const node). It may return bool: false
// stops the walk, and `for_each_child` returns whether it ran to the end. A callback that
// also accepts a `StmtList` receives each statement list (a body, an else clause, ...)
// whole instead of its statements one by one.
#pragma once

#include <type_traits>

#include "python/ast.h"

namespace tulo::python {

enum class ChildOrder : uint8_t { Compile, Source, Symbols };

namespace walk_detail {

// Hands children to the callback and reports whether it asked to stop. Always inlined: the
// walks call it once per child, and a call per child costs more than the child's visit.
template <ChildOrder Order, typename F>
class Sink {
 public:
  explicit Sink(F& f) : f_(f) {}

  [[gnu::always_inline]] bool one(Node* child) { return child == nullptr || call(*child); }

  template <typename T>
  [[gnu::always_inline]] bool all(const NodeList<T*>& list) {
    for (T* child : list) {
      if (!call(static_cast<Node&>(*child))) return false;
    }
    return true;
  }

  [[gnu::always_inline]] bool body(StmtList list) {
    if constexpr (std::is_invocable_v<F&, StmtList>) {
      if constexpr (std::is_void_v<std::invoke_result_t<F&, StmtList>>) {
        f_(list);
        return true;
      } else {
        return f_(list);
      }
    } else {
      return all(list);
    }
  }

  // The parts of a string or the elements of an interpolated string: the literal pieces
  // only in source order.
  template <typename T>
  bool pieces(const NodeList<T*>& list) {
    for (T* child : list) {
      if constexpr (Order != ChildOrder::Source) {
        NodeKind kind = child->kind;
        if (kind == NodeKind::StringPart || kind == NodeKind::BytesPart || kind == NodeKind::InterpolatedLiteral) {
          continue;
        }
      }
      if (!call(static_cast<Node&>(*child))) return false;
    }
    return true;
  }

 private:
  [[gnu::always_inline]] bool call(Node& child) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Node&>>) {
      f_(child);
      return true;
    } else {
      return f_(child);
    }
  }

  F& f_;
};

template <typename F>
struct ConstCallback {
  F& f;
  decltype(auto) operator()(Node& node) { return f(static_cast<const Node&>(node)); }
  decltype(auto) operator()(StmtList list)
    requires std::is_invocable_v<F&, StmtList>
  {
    return f(list);
  }
};

template <ChildOrder Order, typename F>
bool children(Node& node, F& f) {
  constexpr bool kSource = Order == ChildOrder::Source;
  constexpr bool kCompile = Order == ChildOrder::Compile;
  constexpr bool kSymbols = Order == ChildOrder::Symbols;
  Sink<Order, F> s(f);
  switch (node.kind) {
    case NodeKind::Module: return s.body(node.as<Module>().body);
    case NodeKind::FunctionDef: {
      auto& n = node.as<FunctionDef>();
      return s.all(n.decorator_list) && s.one(n.type_params) && s.one(n.parameters) && s.one(n.returns) &&
             s.body(n.body);
    }
    case NodeKind::ClassDef: {
      auto& n = node.as<ClassDef>();
      return s.all(n.decorator_list) && s.one(n.type_params) && s.one(n.arguments) && s.body(n.body);
    }
    case NodeKind::Return: return s.one(node.as<Return>().value);
    case NodeKind::Delete: return s.all(node.as<Delete>().targets);
    case NodeKind::TypeAlias: {
      auto& n = node.as<TypeAlias>();
      if constexpr (kCompile) return s.one(n.value) && s.one(n.type_params) && s.one(n.name);
      return s.one(n.name) && s.one(n.type_params) && s.one(n.value);
    }
    case NodeKind::Assign: {
      auto& n = node.as<Assign>();
      if constexpr (kCompile) return s.one(n.value) && s.all(n.targets);
      return s.all(n.targets) && s.one(n.value);
    }
    case NodeKind::AugAssign: {
      auto& n = node.as<AugAssign>();
      if constexpr (kCompile) return s.one(n.value) && s.one(n.target);
      return s.one(n.target) && s.one(n.value);
    }
    case NodeKind::AnnAssign: {
      auto& n = node.as<AnnAssign>();
      if constexpr (kCompile) return s.one(n.value) && s.one(n.annotation) && s.one(n.target);
      return s.one(n.target) && s.one(n.annotation) && s.one(n.value);
    }
    case NodeKind::For: {
      auto& n = node.as<For>();
      bool head = kCompile ? s.one(n.iter) && s.one(n.target) : s.one(n.target) && s.one(n.iter);
      return head && s.body(n.body) && s.body(n.orelse);
    }
    case NodeKind::While: {
      auto& n = node.as<While>();
      return s.one(n.test) && s.body(n.body) && s.body(n.orelse);
    }
    case NodeKind::If: {
      auto& n = node.as<If>();
      return s.one(n.test) && s.body(n.body) && s.all(n.clauses);
    }
    case NodeKind::With: {
      auto& n = node.as<With>();
      return s.all(n.items) && s.body(n.body);
    }
    case NodeKind::Match: {
      auto& n = node.as<Match>();
      return s.one(n.subject) && s.all(n.cases);
    }
    case NodeKind::Raise: {
      auto& n = node.as<Raise>();
      return s.one(n.exc) && s.one(n.cause);
    }
    case NodeKind::Try: {
      auto& n = node.as<Try>();
      return s.body(n.body) && s.all(n.handlers) && s.body(n.orelse) && s.body(n.finalbody);
    }
    case NodeKind::Assert: {
      auto& n = node.as<Assert>();
      return s.one(n.test) && s.one(n.msg);
    }
    case NodeKind::Import: return s.all(node.as<Import>().names);
    case NodeKind::ImportFrom: return s.all(node.as<ImportFrom>().names);
    case NodeKind::Global:
    case NodeKind::Nonlocal:
    case NodeKind::Pass:
    case NodeKind::Break:
    case NodeKind::Continue:
      return true;
    case NodeKind::ExprStmt: return s.one(node.as<ExprStmt>().value);

    case NodeKind::BoolOp: return s.all(node.as<BoolOp>().values);
    case NodeKind::NamedExpr: {
      auto& n = node.as<NamedExpr>();
      if constexpr (kSource) return s.one(n.target) && s.one(n.value);
      return s.one(n.value) && s.one(n.target);
    }
    case NodeKind::BinOp: {
      auto& n = node.as<BinOp>();
      return s.one(n.left) && s.one(n.right);
    }
    case NodeKind::UnaryOp: return s.one(node.as<UnaryOp>().operand);
    case NodeKind::Lambda: {
      auto& n = node.as<Lambda>();
      return s.one(n.parameters) && s.one(n.body);
    }
    case NodeKind::IfExp: {
      auto& n = node.as<IfExp>();
      if constexpr (kSource) return s.one(n.body) && s.one(n.test) && s.one(n.orelse);
      return s.one(n.test) && s.one(n.body) && s.one(n.orelse);
    }
    case NodeKind::Dict: {
      auto& items = node.as<Dict>().items;
      if constexpr (kSymbols) {
        for (DictItem& item : items) {
          if (!s.one(item.key)) return false;
        }
        for (DictItem& item : items) {
          if (!s.one(item.value)) return false;
        }
      } else {
        for (DictItem& item : items) {
          if (!s.one(item.key) || !s.one(item.value)) return false;
        }
      }
      return true;
    }
    case NodeKind::Set: return s.all(node.as<Set>().elts);
    case NodeKind::ListComp: {
      auto& n = node.as<ListComp>();
      if constexpr (kSource) return s.one(n.elt) && s.all(n.generators);
      return s.all(n.generators) && s.one(n.elt);
    }
    case NodeKind::SetComp: {
      auto& n = node.as<SetComp>();
      if constexpr (kSource) return s.one(n.elt) && s.all(n.generators);
      return s.all(n.generators) && s.one(n.elt);
    }
    case NodeKind::DictComp: {
      auto& n = node.as<DictComp>();
      if constexpr (kSource) return s.one(n.key) && s.one(n.value) && s.all(n.generators);
      if constexpr (kSymbols) return s.all(n.generators) && s.one(n.value) && s.one(n.key);
      return s.all(n.generators) && s.one(n.key) && s.one(n.value);
    }
    case NodeKind::GeneratorExp: {
      auto& n = node.as<GeneratorExp>();
      if constexpr (kSource) return s.one(n.elt) && s.all(n.generators);
      return s.all(n.generators) && s.one(n.elt);
    }
    case NodeKind::Await: return s.one(node.as<Await>().value);
    case NodeKind::Yield: return s.one(node.as<Yield>().value);
    case NodeKind::YieldFrom: return s.one(node.as<YieldFrom>().value);
    case NodeKind::Compare: {
      auto& n = node.as<Compare>();
      return s.one(n.left) && s.all(n.comparators);
    }
    case NodeKind::Call: {
      auto& n = node.as<Call>();
      return s.one(n.func) && s.one(n.arguments);
    }
    case NodeKind::FString: return s.pieces(node.as<FString>().parts);
    case NodeKind::TString: return s.all(node.as<TString>().parts);
    case NodeKind::StringLiteral: return s.pieces(node.as<StringLiteral>().parts);
    case NodeKind::BytesLiteral: return s.pieces(node.as<BytesLiteral>().parts);
    case NodeKind::NumberLiteral:
    case NodeKind::BooleanLiteral:
    case NodeKind::NoneLiteral:
    case NodeKind::EllipsisLiteral:
    case NodeKind::Name:
      return true;
    case NodeKind::Attribute: return s.one(node.as<Attribute>().value);
    case NodeKind::Subscript: {
      auto& n = node.as<Subscript>();
      return s.one(n.value) && s.one(n.slice);
    }
    case NodeKind::Starred: return s.one(node.as<Starred>().value);
    case NodeKind::List: return s.all(node.as<List>().elts);
    case NodeKind::Tuple: return s.all(node.as<Tuple>().elts);
    case NodeKind::Slice: {
      auto& n = node.as<Slice>();
      return s.one(n.lower) && s.one(n.upper) && s.one(n.step);
    }

    case NodeKind::MatchValue: return s.one(node.as<MatchValue>().value);
    case NodeKind::MatchSingleton: return true;
    case NodeKind::MatchSequence: return s.all(node.as<MatchSequence>().patterns);
    case NodeKind::MatchMapping: {
      auto& n = node.as<MatchMapping>();
      if constexpr (!kSource) return s.all(n.keys) && s.all(n.patterns);
      for (uint32_t i = 0; i < n.keys.size(); ++i) {
        if (!s.one(n.keys[i]) || (i < n.patterns.size() && !s.one(n.patterns[i]))) return false;
      }
      return true;
    }
    case NodeKind::MatchClass: {
      auto& n = node.as<MatchClass>();
      return s.one(n.cls) && s.one(n.arguments);
    }
    case NodeKind::MatchStar: return true;
    case NodeKind::MatchAs: return s.one(node.as<MatchAs>().pattern);
    case NodeKind::MatchOr: return s.all(node.as<MatchOr>().patterns);

    case NodeKind::ElifElseClause: {
      auto& n = node.as<ElifElseClause>();
      return s.one(n.test) && s.body(n.body);
    }
    case NodeKind::ExceptHandler: {
      auto& n = node.as<ExceptHandler>();
      return s.one(n.type) && s.body(n.body);
    }
    case NodeKind::WithItem: {
      auto& n = node.as<WithItem>();
      return s.one(n.context_expr) && s.one(n.optional_vars);
    }
    case NodeKind::MatchCase: {
      auto& n = node.as<MatchCase>();
      return s.one(n.pattern) && s.one(n.guard) && s.body(n.body);
    }
    case NodeKind::Alias: return true;
    case NodeKind::Decorator: return s.one(node.as<Decorator>().expression);
    case NodeKind::Parameters: {
      auto& n = node.as<Parameters>();
      if constexpr (kSource) {
        return s.all(n.posonlyargs) && s.all(n.args) && s.one(n.vararg) && s.all(n.kwonlyargs) && s.one(n.kwarg);
      }
      for (auto* group : {&n.posonlyargs, &n.args, &n.kwonlyargs}) {
        for (ParameterWithDefault* p : *group) {
          if (!s.one(p->default_value)) return false;
        }
      }
      for (auto* group : {&n.posonlyargs, &n.args}) {
        for (ParameterWithDefault* p : *group) {
          if (!s.one(p->parameter)) return false;
        }
      }
      if (!s.one(n.vararg)) return false;
      for (ParameterWithDefault* p : n.kwonlyargs) {
        if (!s.one(p->parameter)) return false;
      }
      return s.one(n.kwarg);
    }
    case NodeKind::ParameterWithDefault: {
      auto& n = node.as<ParameterWithDefault>();
      if constexpr (kSource) return s.one(n.parameter) && s.one(n.default_value);
      return s.one(n.default_value) && s.one(n.parameter);
    }
    case NodeKind::Parameter: return s.one(node.as<Parameter>().annotation);
    case NodeKind::Arguments: {
      auto& n = node.as<Arguments>();
      return s.all(n.args) && s.all(n.keywords);
    }
    case NodeKind::Keyword: return s.one(node.as<Keyword>().value);
    case NodeKind::Comprehension: {
      auto& n = node.as<Comprehension>();
      bool head = kCompile ? s.one(n.iter) && s.one(n.target) : s.one(n.target) && s.one(n.iter);
      return head && s.all(n.ifs);
    }
    case NodeKind::TypeParams: return s.all(node.as<TypeParams>().items);
    case NodeKind::TypeVar:
    case NodeKind::ParamSpec:
    case NodeKind::TypeVarTuple: {
      auto& n = static_cast<TypeParam&>(node);
      return s.one(n.bound) && s.one(n.default_value);
    }
    case NodeKind::PatternArguments: {
      auto& n = node.as<PatternArguments>();
      return s.all(n.patterns) && s.all(n.keywords);
    }
    case NodeKind::PatternKeyword: return s.one(node.as<PatternKeyword>().pattern);
    case NodeKind::StringPart:
    case NodeKind::BytesPart:
    case NodeKind::InterpolatedLiteral:
      return true;
    case NodeKind::FStringPart:
    case NodeKind::TStringPart:
      return s.pieces(static_cast<InterpolatedPart&>(node).elements);
    case NodeKind::Interpolation: {
      auto& n = node.as<Interpolation>();
      return s.one(n.expression) && s.one(n.format_spec);
    }
    case NodeKind::FormatSpec: return s.pieces(node.as<FormatSpec>().elements);
  }
  return true;
}

}  // namespace walk_detail

template <ChildOrder Order = ChildOrder::Compile, typename F>
bool for_each_child(Node& node, F&& f) {
  return walk_detail::children<Order>(node, f);
}

template <ChildOrder Order = ChildOrder::Compile, typename F>
bool for_each_child(const Node& node, F&& f) {
  walk_detail::ConstCallback<F> callback{f};
  return walk_detail::children<Order>(const_cast<Node&>(node), callback);
}

}  // namespace tulo::python
