// The walk behind runs_out_of_stack: one pass at a time, the stack spent where each node's visit
// checks it (the sum of the links down to it), against the pass's budget.
#include "compiler/syntax/compile_stack.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/hash_map.h"
#include "common/invariant.h"
#include "common/stack_guard.h"
#include "compiler/syntax/validation.h"

namespace tulo::compiler::syntax {

namespace {

using namespace python;
using target::CompilerPass;
using target::StackLink;

// CPython loads a callable as a method only for calls with fewer stack items than this.
constexpr uint32_t kStackUseGuideline = 30;

// Whether the code generator loads `call`'s callable as a method (LOAD_ATTR with the method
// bit) and so compiles the attribute's value directly under the call.
bool calls_a_method(const Call& call) {
  const auto* attribute = call.func->if_is<Attribute>();
  if (attribute == nullptr || attribute->ctx != ExprContext::Load) return false;
  const Arguments& a = *call.arguments;
  const uint32_t keywords = a.keywords.size();
  if (a.args.size() + keywords + (keywords != 0 ? 1 : 0) >= kStackUseGuideline) return false;
  for (const Expr* arg : a.args) {
    if (arg->is<Starred>()) return false;
  }
  for (const Keyword* k : a.keywords) {
    if (!k->arg.present()) return false;
  }
  return true;
}

class StackWalk {
 public:
  StackWalk(PythonVersion target, const target::CompileStack& stack, CompilerPass pass, const scope::SymbolTable* table,
            bool future_annotations)
      : target_(target), stack_(stack), pass_(pass), table_(table), future_annotations_(future_annotations),
        budget_(stack.budget[static_cast<int>(pass)]) {}

  bool run(const Module& module) {
    body(module.body, 0);
    return out_;
  }

 private:
  // A frame block of the code generator, as far as a jump out of it goes: a loop stops `break`
  // and `continue`; the body of a try-finally has its finally body compiled again.
  struct Block {
    bool loop;
    const StmtList* finally_body;
  };

  int64_t cost(StackLink link) const { return stack_.cost_of(link, pass_); }
  bool codegen() const { return pass_ == CompilerPass::CodeGenerator; }
  // Whether the pass walks an annotation (`parameter`: one of a definition's parameters or
  // return rather than of a statement). Under `from __future__ import annotations`
  // annotations are only written out as text, which the symbol table alone walks; the code
  // generator never compiles those of statements in a function's body.
  bool walks_annotation(bool parameter) const {
    if (future_annotations_) return pass_ == CompilerPass::SymbolTable;
    return !codegen() || parameter || !in_function_;
  }

  // Each visit takes the stack spent where its node's visit is checked and returns the most
  // spent at or below it; once the budget is passed every visit returns at once.
  int64_t down(const Expr* e, int64_t at, StackLink link) {
    if (e == nullptr || out_) return at;
    return expr(*e, at + cost(link));
  }
  int64_t down_condition(const Expr* e, int64_t at, StackLink link) {
    if (e == nullptr || out_) return at;
    return condition(*e, at + cost(link));
  }
  bool within(int64_t at) {
    if (at > budget_) out_ = true;
    return !out_;
  }

  int64_t elements(const ExprList& list, int64_t at, StackLink link) {
    int64_t peak = at;
    for (const Expr* e : list) {
      if (const Starred* starred = e->if_is<Starred>()) {
        peak = std::max(peak, down(starred->value, at + cost(link), StackLink::StarredValue));
      } else {
        peak = std::max(peak, down(e, at, link));
      }
    }
    return peak;
  }

  int64_t expr(const Expr& e, int64_t at);
  int64_t condition(const Expr& e, int64_t at);
  int64_t call(const Call& e, int64_t at);
  int64_t subscript(const Subscript& e, int64_t at);
  int64_t interpolations(const NodeList<InterpolatedElement*>& elements, int64_t at, StackLink link);
  int64_t strings(const Expr& e, int64_t at);
  int64_t comprehension(const Expr& e, int64_t at, const NodeList<Comprehension*>& generators, const Expr* key,
                         const Expr* elt);
  int64_t parameters(const Parameters* p, int64_t at, StackLink defaults, bool annotations);
  int64_t type_params(const TypeParams* tps, int64_t at);
  int64_t pattern(const Pattern& p, int64_t at);

  int64_t body(const StmtList& list, int64_t at);
  int64_t unit_body(const StmtList& list, int64_t at, bool function);
  int64_t stmt(const Stmt& s, int64_t at);
  int64_t function(const FunctionDef& def, int64_t at);
  int64_t class_def(const ClassDef& cls, int64_t at);
  int64_t try_stmt(const Try& n, int64_t at);
  int64_t with_stmt(const With& n, int64_t at);
  int64_t jump(int64_t at, bool to_loop, bool preserve_tos);
  int64_t replay(const StmtList& finally_body, int64_t at, size_t below, bool preserve_tos);

  void push(bool loop, const StmtList* finally_body = nullptr) { blocks_.push_back(Block{loop, finally_body}); }
  void pop() { blocks_.pop_back(); }

  PythonVersion target_;
  const target::CompileStack& stack_;
  CompilerPass pass_;
  const scope::SymbolTable* table_;
  bool future_annotations_;
  int64_t budget_;
  bool in_function_ = false;
  bool out_ = false;
  // The code generator's blocks in the code unit being walked, innermost last.
  std::vector<Block> blocks_;
  // How much deeper than where it starts a finally body compiled again goes, by its first
  // statement and the blocks below it: the same wherever the jump stands.
  FxHashMap<uint64_t, int64_t> replay_heights_;
};

// ---- expressions ----

int64_t StackWalk::expr(const Expr& e, int64_t at) {
  check_stack();
  if (!within(at)) return at;
  int64_t peak = at;
  auto to = [&](const Expr* child, StackLink link) { peak = std::max(peak, down(child, at, link)); };
  switch (e.kind) {
    case NodeKind::BoolOp:
      for (const Expr* v : e.as<BoolOp>().values) to(v, StackLink::BoolOpValue);
      break;
    case NodeKind::NamedExpr:
      to(e.as<NamedExpr>().value, StackLink::NamedValue);
      break;
    case NodeKind::BinOp:
      to(e.as<BinOp>().left, StackLink::BinOpLeft);
      to(e.as<BinOp>().right, StackLink::BinOpRight);
      break;
    case NodeKind::UnaryOp:
      to(e.as<UnaryOp>().operand, StackLink::UnaryOperand);
      break;
    case NodeKind::Lambda: {
      const auto& n = e.as<Lambda>();
      peak = std::max(peak, parameters(n.parameters, at, StackLink::LambdaDefault, false));
      to(n.body, StackLink::LambdaBody);
      break;
    }
    case NodeKind::IfExp: {
      const auto& n = e.as<IfExp>();
      peak = std::max(peak, down_condition(n.test, at, StackLink::IfExpTest));
      to(n.body, StackLink::IfExpBody);
      to(n.orelse, StackLink::IfExpOrElse);
      break;
    }
    case NodeKind::Dict:
      for (const DictItem& item : e.as<Dict>().items) {
        to(item.key, StackLink::DictKey);
        to(item.value, item.key != nullptr ? StackLink::DictValue : StackLink::DictUnpack);
      }
      break;
    case NodeKind::Set:
      peak = elements(e.as<Set>().elts, at, StackLink::SetElement);
      break;
    case NodeKind::ListComp: {
      const auto& n = e.as<ListComp>();
      peak = comprehension(e, at, n.generators, nullptr, n.elt);
      break;
    }
    case NodeKind::SetComp: {
      const auto& n = e.as<SetComp>();
      peak = comprehension(e, at, n.generators, nullptr, n.elt);
      break;
    }
    case NodeKind::DictComp: {
      const auto& n = e.as<DictComp>();
      peak = comprehension(e, at, n.generators, n.key, n.value);
      break;
    }
    case NodeKind::GeneratorExp: {
      const auto& n = e.as<GeneratorExp>();
      peak = comprehension(e, at, n.generators, nullptr, n.elt);
      break;
    }
    case NodeKind::Await:
      to(e.as<Await>().value, StackLink::AwaitValue);
      break;
    case NodeKind::Yield:
      to(e.as<Yield>().value, StackLink::YieldValue);
      break;
    case NodeKind::YieldFrom:
      to(e.as<YieldFrom>().value, StackLink::YieldFromValue);
      break;
    case NodeKind::Compare: {
      const auto& n = e.as<Compare>();
      to(n.left, StackLink::CompareOperand);
      for (const Expr* c : n.comparators) to(c, StackLink::CompareOperand);
      break;
    }
    case NodeKind::Call:
      peak = call(e.as<Call>(), at);
      break;
    case NodeKind::FString:
    case NodeKind::TString:
      peak = strings(e, at);
      break;
    case NodeKind::Attribute:
      to(e.as<Attribute>().value, StackLink::AttributeValue);
      break;
    case NodeKind::Subscript:
      peak = subscript(e.as<Subscript>(), at);
      break;
    case NodeKind::Starred:
      to(e.as<Starred>().value, StackLink::StarredValue);
      break;
    case NodeKind::List: {
      const auto& n = e.as<List>();
      peak = elements(n.elts, at, n.ctx == ExprContext::Load ? StackLink::ListElement : StackLink::StoreElement);
      break;
    }
    case NodeKind::Tuple: {
      const auto& n = e.as<Tuple>();
      peak = elements(n.elts, at, n.ctx == ExprContext::Load ? StackLink::TupleElement : StackLink::StoreElement);
      break;
    }
    case NodeKind::Slice: {
      // A slice among the indices of a subscript.
      const auto& n = e.as<Slice>();
      to(n.lower, StackLink::SlicePart);
      to(n.upper, StackLink::SlicePart);
      to(n.step, StackLink::SliceStep);
      break;
    }
    default:
      break;
  }
  return peak;
}

// A test that the code generator compiles into conditional jumps: `not`, `and`, `or` and
// conditional expressions take jumps of their own, anything else is compiled as a value.
int64_t StackWalk::condition(const Expr& e, int64_t at) {
  check_stack();
  if (!within(at)) return at;
  int64_t peak = at;
  switch (e.kind) {
    case NodeKind::UnaryOp: {
      const auto& n = e.as<UnaryOp>();
      if (n.op != UnaryOpKind::Not) break;
      return down_condition(n.operand, at, StackLink::ConditionNot);
    }
    case NodeKind::BoolOp:
      for (const Expr* v : e.as<BoolOp>().values) {
        peak = std::max(peak, down_condition(v, at, StackLink::ConditionBoolOpValue));
      }
      return peak;
    case NodeKind::IfExp: {
      const auto& n = e.as<IfExp>();
      peak = std::max(peak, down_condition(n.test, at, StackLink::ConditionIfExpTest));
      peak = std::max(peak, down_condition(n.body, at, StackLink::ConditionIfExpBody));
      return std::max(peak, down_condition(n.orelse, at, StackLink::ConditionIfExpOrElse));
    }
    default:
      break;
  }
  return down(&e, at, StackLink::ConditionValue);
}

int64_t StackWalk::call(const Call& e, int64_t at) {
  const Arguments& a = *e.arguments;
  const bool method = calls_a_method(e);
  int64_t peak = method ? down(e.func->as<Attribute>().value, at, StackLink::MethodReceiver)
                         : down(e.func, at, StackLink::CallFunc);
  const StackLink argument = method ? StackLink::MethodArgument : StackLink::CallArgument;
  peak = std::max(peak, elements(a.args, at, argument));
  for (const Keyword* k : a.keywords) peak = std::max(peak, down(k->value, at, argument));
  return peak;
}

int64_t StackWalk::subscript(const Subscript& e, int64_t at) {
  int64_t peak = down(e.value, at, StackLink::SubscriptValue);
  const int64_t index = at + cost(StackLink::SubscriptIndex);
  if (const Slice* slice = e.slice->if_is<Slice>()) {
    // A slice of two parts is compiled straight from the subscript; one with a step as an
    // expression of its own.
    const StackLink part = slice->step == nullptr ? StackLink::SliceBound : StackLink::SlicePart;
    peak = std::max(peak, down(slice->lower, index, part));
    peak = std::max(peak, down(slice->upper, index, part));
    return std::max(peak, down(slice->step, index, StackLink::SliceStep));
  }
  if (out_) return peak;
  return std::max(peak, expr(*e.slice, index));
}

// The fields of f-strings and t-strings, and those nested in their format specs.
int64_t StackWalk::interpolations(const NodeList<InterpolatedElement*>& elements, int64_t at, StackLink link) {
  int64_t peak = at;
  for (const InterpolatedElement* element : elements) {
    const Interpolation* field = element->if_is<Interpolation>();
    if (field == nullptr) continue;
    peak = std::max(peak, down(field->expression, at, link));
    if (field->format_spec != nullptr) {
      peak = std::max(peak, interpolations(field->format_spec->elements, at + cost(link), StackLink::FormatSpecValue));
    }
  }
  return peak;
}

int64_t StackWalk::strings(const Expr& e, int64_t at) {
  int64_t peak = at;
  auto part = [&](const Node* p) {
    if (const auto* f = p->if_is<FStringPart>()) {
      peak = std::max(peak, interpolations(f->elements, at, StackLink::FormattedValue));
    } else if (const auto* t = p->if_is<TStringPart>()) {
      peak = std::max(peak, interpolations(t->elements, at, StackLink::FormattedValue));
    }
  };
  if (const auto* f = e.if_is<FString>()) {
    for (const Node* p : f->parts) part(p);
  } else {
    for (const Node* p : e.as<TString>().parts) part(p);
  }
  return peak;
}

// A comprehension is compiled in place (inlined, as the symbol table decided) or as a function
// of its own (generator expressions, and comprehensions that are not inlined); either way each
// `for` clause is compiled inside the one before it.
int64_t StackWalk::comprehension(const Expr& e, int64_t at, const NodeList<Comprehension*>& generators,
                                  const Expr* key, const Expr* elt) {
  bool inlined = false;
  if (codegen() && !e.is<GeneratorExp>() && table_ != nullptr) {
    const scope::BlockId id = table_->find(&e, scope::BlockRole::Comprehension);
    inlined = id != scope::kNoBlock && table_->block(id).comp_inlined;
  } else if (!codegen()) {
    inlined = !e.is<GeneratorExp>();
  }
  const StackLink first_iter = inlined ? StackLink::ComprehensionFirstIter : StackLink::GenexpFirstIter;
  const StackLink iter = inlined ? StackLink::ComprehensionIter : StackLink::GenexpIter;
  const StackLink test = inlined ? StackLink::ComprehensionCondition : StackLink::GenexpCondition;
  const StackLink next = inlined ? StackLink::ComprehensionNext : StackLink::GenexpNext;
  const StackLink element = inlined ? StackLink::ComprehensionElement : StackLink::GenexpElement;
  int64_t peak = down(generators[0]->iter, at, first_iter);
  int64_t level = at;
  for (uint32_t i = 0; i < generators.size() && !out_; ++i) {
    const Comprehension& gen = *generators[i];
    if (i > 0) {
      level += cost(next);
      peak = std::max(peak, down(gen.iter, level, iter));
    }
    peak = std::max(peak, down(gen.target, level, StackLink::AssignTarget));
    for (const Expr* cond : gen.ifs) peak = std::max(peak, down_condition(cond, level, test));
  }
  peak = std::max(peak, down(key, level, StackLink::DictComprehensionKey));
  return std::max(peak, down(elt, level, element));
}

// Defaults (`defaults`: the link to them), and with `annotations` the annotations.
int64_t StackWalk::parameters(const Parameters* p, int64_t at, StackLink defaults, bool annotations) {
  int64_t peak = at;
  if (p == nullptr) return peak;
  for (auto* list : {&p->posonlyargs, &p->args, &p->kwonlyargs}) {
    for (const ParameterWithDefault* a : *list) {
      peak = std::max(peak, down(a->default_value, at, defaults));
      if (annotations) peak = std::max(peak, down(a->parameter->annotation, at, StackLink::ParameterAnnotation));
    }
  }
  if (annotations) {
    for (const Parameter* a : {p->vararg, p->kwarg}) {
      if (a != nullptr) peak = std::max(peak, down(a->annotation, at, StackLink::ParameterAnnotation));
    }
  }
  return peak;
}

int64_t StackWalk::type_params(const TypeParams* tps, int64_t at) {
  int64_t peak = at;
  if (tps == nullptr) return peak;
  for (const TypeParam* tp : tps->items) {
    peak = std::max(peak, down(tp->bound, at, StackLink::TypeParameterBound));
    peak = std::max(peak, down(tp->default_value, at, StackLink::TypeParameterBound));
  }
  return peak;
}

int64_t StackWalk::pattern(const Pattern& p, int64_t at) {
  check_stack();
  if (!within(at)) return at;
  int64_t peak = at;
  auto sub = [&](const Pattern* child) {
    if (child != nullptr && !out_) peak = std::max(peak, pattern(*child, at + cost(StackLink::PatternElement)));
  };
  switch (p.kind) {
    case NodeKind::MatchValue:
      peak = down(p.as<MatchValue>().value, at, StackLink::PatternValue);
      break;
    case NodeKind::MatchSequence:
      for (const Pattern* q : p.as<MatchSequence>().patterns) sub(q);
      break;
    case NodeKind::MatchMapping: {
      const auto& n = p.as<MatchMapping>();
      for (const Expr* k : n.keys) peak = std::max(peak, down(k, at, StackLink::PatternValue));
      for (const Pattern* q : n.patterns) sub(q);
      break;
    }
    case NodeKind::MatchClass: {
      const auto& n = p.as<MatchClass>();
      peak = down(n.cls, at, StackLink::PatternValue);
      for (const Pattern* q : n.arguments->patterns) sub(q);
      for (const PatternKeyword* k : n.arguments->keywords) sub(k->pattern);
      break;
    }
    case NodeKind::MatchAs:
      sub(p.as<MatchAs>().pattern);
      break;
    case NodeKind::MatchOr:
      for (const Pattern* q : p.as<MatchOr>().patterns) sub(q);
      break;
    default:
      break;
  }
  return peak;
}

// ---- statements ----

int64_t StackWalk::body(const StmtList& list, int64_t at) {
  int64_t peak = at;
  for (const Stmt* s : list) {
    if (out_) break;
    peak = std::max(peak, stmt(*s, at));
  }
  return peak;
}

// The body of a function or class: a code unit of its own, whose jumps leave its own blocks.
int64_t StackWalk::unit_body(const StmtList& list, int64_t at, bool function) {
  std::vector<Block> outer;
  outer.swap(blocks_);
  const bool outer_function = in_function_;
  in_function_ = function;
  const int64_t peak = body(list, at);
  in_function_ = outer_function;
  blocks_.swap(outer);
  return peak;
}

int64_t StackWalk::stmt(const Stmt& s, int64_t at) {
  check_stack();
  if (!within(at)) return at;
  int64_t peak = at;
  auto to = [&](const Expr* child, StackLink link) { peak = std::max(peak, down(child, at, link)); };
  auto test = [&](const Expr* child, int64_t level) {
    if (child != nullptr && !out_) peak = std::max(peak, condition(*child, level));
  };
  auto bodies = [&](const StmtList& list, StackLink link) { peak = std::max(peak, body(list, at + cost(link))); };
  switch (s.kind) {
    case NodeKind::FunctionDef:
      return function(s.as<FunctionDef>(), at);
    case NodeKind::ClassDef:
      return class_def(s.as<ClassDef>(), at);
    case NodeKind::Return: {
      const auto& n = s.as<Return>();
      to(n.value, StackLink::ReturnValue);
      const bool preserve_tos = n.value != nullptr && !is_constant_expression(*n.value, target_);
      return std::max(peak, jump(at, false, preserve_tos));
    }
    case NodeKind::Break:
    case NodeKind::Continue:
      return jump(at, true, false);
    case NodeKind::Delete:
      for (const Expr* t : s.as<Delete>().targets) to(t, StackLink::AssignTarget);
      break;
    case NodeKind::TypeAlias: {
      const auto& n = s.as<TypeAlias>();
      peak = std::max(peak, type_params(n.type_params, at));
      to(n.value, StackLink::TypeAliasValue);
      break;
    }
    case NodeKind::Assign: {
      const auto& n = s.as<Assign>();
      to(n.value, StackLink::AssignValue);
      for (const Expr* t : n.targets) to(t, StackLink::AssignTarget);
      break;
    }
    case NodeKind::AugAssign: {
      const auto& n = s.as<AugAssign>();
      to(n.target, StackLink::AugAssignTarget);
      to(n.value, StackLink::AugAssignValue);
      break;
    }
    case NodeKind::AnnAssign: {
      const auto& n = s.as<AnnAssign>();
      to(n.value, StackLink::AnnAssignValue);
      to(n.target, StackLink::AnnAssignTarget);
      // The code generator compiles (from 3.14: into the body's __annotate__) only the
      // annotations of names in a module or class body.
      if (walks_annotation(false) && (!codegen() || n.simple)) to(n.annotation, StackLink::Annotation);
      break;
    }
    case NodeKind::For: {
      const auto& n = s.as<For>();
      to(n.iter, StackLink::ForIter);
      to(n.target, StackLink::AssignTarget);
      const StackLink link = n.is_async ? StackLink::AsyncForBody : StackLink::ForBody;
      push(true);
      bodies(n.body, link);
      pop();
      bodies(n.orelse, link);
      break;
    }
    case NodeKind::While: {
      const auto& n = s.as<While>();
      test(n.test, at);
      push(true);
      bodies(n.body, StackLink::WhileBody);
      pop();
      bodies(n.orelse, StackLink::WhileBody);
      break;
    }
    case NodeKind::If: {
      // An `elif` is an `if` statement in the else body of the one before it.
      const auto& n = s.as<If>();
      test(n.test, at);
      bodies(n.body, StackLink::IfBody);
      int64_t level = at;
      for (const ElifElseClause* clause : n.clauses) {
        if (clause->test != nullptr) {
          level += cost(StackLink::IfBody);
          if (!within(level)) break;
          test(clause->test, level);
        }
        peak = std::max(peak, body(clause->body, level + cost(StackLink::IfBody)));
      }
      break;
    }
    case NodeKind::With:
      return with_stmt(s.as<With>(), at);
    case NodeKind::Match: {
      const auto& n = s.as<Match>();
      to(n.subject, StackLink::MatchSubject);
      for (const MatchCase* c : n.cases) {
        if (out_) break;
        peak = std::max(peak, pattern(*c->pattern, at + cost(StackLink::CasePattern)));
        test(c->guard, at);
        bodies(c->body, StackLink::CaseBody);
      }
      break;
    }
    case NodeKind::Raise: {
      const auto& n = s.as<Raise>();
      to(n.exc, StackLink::RaiseValue);
      to(n.cause, StackLink::RaiseValue);
      break;
    }
    case NodeKind::Try:
      return try_stmt(s.as<Try>(), at);
    case NodeKind::Assert: {
      const auto& n = s.as<Assert>();
      test(n.test, at);
      to(n.msg, StackLink::AssertValue);
      break;
    }
    case NodeKind::ExprStmt:
      to(s.as<ExprStmt>().value, StackLink::ExprStatementValue);
      break;
    default:
      break;
  }
  return peak;
}

int64_t StackWalk::function(const FunctionDef& def, int64_t at) {
  int64_t peak = at;
  for (const Decorator* d : def.decorator_list) peak = std::max(peak, down(d->expression, at, StackLink::Decorator));
  const bool annotations = walks_annotation(true);
  peak = std::max(peak, parameters(def.parameters, at, StackLink::Default, annotations));
  if (annotations) peak = std::max(peak, down(def.returns, at, StackLink::ParameterAnnotation));
  peak = std::max(peak, type_params(def.type_params, at));
  int64_t inside = at + cost(def.is_async ? StackLink::AsyncFunctionBody : StackLink::FunctionBody);
  if (def.type_params != nullptr) inside += cost(StackLink::TypeParameterScope);
  if (out_) return peak;
  return std::max(peak, unit_body(def.body, inside, true));
}

int64_t StackWalk::class_def(const ClassDef& cls, int64_t at) {
  int64_t peak = at;
  for (const Decorator* d : cls.decorator_list) peak = std::max(peak, down(d->expression, at, StackLink::Decorator));
  if (const Arguments* a = cls.arguments) {
    peak = std::max(peak, elements(a->args, at, StackLink::ClassArgument));
    for (const Keyword* k : a->keywords) peak = std::max(peak, down(k->value, at, StackLink::ClassArgument));
  }
  peak = std::max(peak, type_params(cls.type_params, at));
  int64_t inside = at + cost(StackLink::ClassBody);
  if (cls.type_params != nullptr) inside += cost(StackLink::TypeParameterScope);
  if (out_) return peak;
  return std::max(peak, unit_body(cls.body, inside, false));
}

// Each item of a `with` is compiled inside the one before it, in a block of its own.
int64_t StackWalk::with_stmt(const With& n, int64_t at) {
  int64_t peak = at;
  int64_t level = at;
  for (uint32_t i = 0; i < n.items.size() && !out_; ++i) {
    if (i > 0) level += cost(StackLink::WithNextItem);
    peak = std::max(peak, down(n.items[i]->context_expr, level, StackLink::WithItem));
    peak = std::max(peak, down(n.items[i]->optional_vars, level, StackLink::AssignTarget));
    push(false);
  }
  if (!out_) peak = std::max(peak, body(n.body, level + cost(n.is_async ? StackLink::AsyncWithBody : StackLink::WithBody)));
  for (uint32_t i = 0; i < n.items.size(); ++i) pop();
  return peak;
}

// try-except-finally is a try-except inside a try-finally; the finally body is compiled once
// on the normal path and once on the exceptional one, at the same depth.
int64_t StackWalk::try_stmt(const Try& n, int64_t at) {
  int64_t peak = at;
  const bool has_finally = !n.finalbody.empty();
  int64_t inner = at;
  if (has_finally) {
    // The other passes visit the handlers' try-except as one statement with the finally.
    if (codegen() || n.handlers.empty()) inner += cost(StackLink::TryFinallyBody);
    push(false, &n.finalbody);
  }
  if (n.handlers.empty()) {
    peak = std::max(peak, body(n.body, inner));
  } else {
    push(false);
    peak = std::max(peak, body(n.body, inner + cost(StackLink::TryBody)));
    pop();
    for (const ExceptHandler* h : n.handlers) {
      if (out_) break;
      peak = std::max(peak, down(h->type, inner, StackLink::ExceptType));
      push(false);
      push(false);
      peak = std::max(peak, body(h->body, inner + cost(h->name.present() ? StackLink::ExceptAsBody : StackLink::ExceptBody)));
      pop();
      pop();
    }
    peak = std::max(peak, body(n.orelse, inner + cost(StackLink::TryBody)));
  }
  if (has_finally) {
    // Of the two compilations the exceptional one, inside one more block, goes deeper when a
    // jump out of the body compiles outer finally bodies again; so one walk (each of a chain
    // of nested finally bodies walked once) is its peak.
    pop();
    push(false);
    peak = std::max(peak, body(n.finalbody, at + cost(StackLink::FinallyBody)));
    pop();
  }
  return peak;
}

// A `return` (or with `to_loop` a `break` or `continue`) leaves the blocks above it, the
// innermost first, compiling each finally body again on the way, below the blocks left so far
// and with the blocks under its try-finally around it.
int64_t StackWalk::jump(int64_t at, bool to_loop, bool preserve_tos) {
  int64_t peak = at;
  if (!codegen()) return peak;
  uint32_t left = 0;
  for (size_t i = blocks_.size(); i-- > 0 && !out_; ++left) {
    const Block block = blocks_[i];
    if (to_loop && block.loop) break;
    if (block.finally_body == nullptr) continue;
    const int64_t start = at + cost(StackLink::FinallyReplay) + int64_t{left} * cost(StackLink::UnwindBlock);
    peak = std::max(peak, replay(*block.finally_body, start, i, preserve_tos));
  }
  return peak;
}

int64_t StackWalk::replay(const StmtList& finally_body, int64_t at, size_t below, bool preserve_tos) {
  const uint64_t key = (uint64_t{finally_body[0]->node_id.raw()} << 32) | (below * 2 + (preserve_tos ? 1 : 0));
  if (auto it = replay_heights_.find(key); it != replay_heights_.end()) {
    within(at + it->second);
    return at + it->second;
  }
  std::vector<Block> outer(blocks_.begin() + static_cast<std::ptrdiff_t>(below), blocks_.end());
  blocks_.resize(below);
  if (preserve_tos) push(false);
  const int64_t peak = body(finally_body, at);
  if (preserve_tos) pop();
  blocks_.insert(blocks_.end(), outer.begin(), outer.end());
  replay_heights_.emplace(key, peak - at);
  return peak;
}

}  // namespace

bool runs_out_of_stack(const Module& module, PythonVersion target, CompilerPass pass, const scope::SymbolTable* table,
                       bool future_annotations) {
  const target::CompileStack* stack = target::compile_stack(target);
  TULO_CHECK(stack != nullptr, "no stack model for ", version_text(target));
  return StackWalk(target, *stack, pass, table, future_annotations).run(module);
}

}  // namespace tulo::compiler::syntax
