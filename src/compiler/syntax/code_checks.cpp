// The checks of CPython's code generator, in its compile order.
#include "compiler/syntax/code_checks.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/invariant.h"
#include "common/stack_guard.h"
#include "common/str_cat.h"
#include "compiler/syntax/code_walk.h"
#include "compiler/syntax/syntax.h"
#include "compiler/syntax/validation.h"
#include "python/unparse.h"
#include "python/walk.h"
#include "target/changes.h"

namespace tulo::compiler::syntax {

using namespace python;
using scope::Block;
using scope::BlockId;
using scope::BlockKind;
using scope::BlockRole;
using scope::ComprehensionKind;

CodeWalk::CodeWalk(PythonVersion target, const FutureImports& futures, const scope::SymbolTable& table,
                   std::string_view source)
    : target_(target), futures_(futures), table_(table), source_(source),
      max_handlers_(target::max_handler_depth(target)), depth_limit_(target::max_nesting_depth(target)) {}

bool CodeWalk::fail(std::string_view message, TextRange range) {
  if (!error_) error_ = CompileError::invalid_syntax(message, range);
  return false;
}

bool CodeWalk::fail_pattern(std::string_view message, TextRange range) {
  if (!error_) error_ = CompileError::invalid_pattern(message, range);
  return false;
}

BlockId CodeWalk::block_of(const Node* node, BlockRole role) const {
  BlockId id = table_.find(node, role);
  TULO_CHECK(id != scope::kNoBlock, "syntax validation found no scope for a ", node_kind_name(node->kind));
  return id;
}

void CodeWalk::enter_unit(UnitType type, BlockId block) {
  Unit& u = units_.open();
  u.type = type;
  u.block = block;
  // A generator or coroutine function's body runs inside a handler that turns StopIteration
  // into an error: one block of the nesting limit. A generator expression has the handler as
  // no block; a lambda that yields has none.
  const Block& b = table_.block(block);
  if (b.generator || b.coroutine) {
    if (b.role == BlockRole::Function) {
      u.frames.push(Frame{FrameBlock(FrameKind::StopIteration), depth_, 1});
    } else if (b.comprehension == ComprehensionKind::Generator) {
      u.handlers_outside_frames = 1;
    }
  }
}

bool CodeWalk::exit_unit() {
  const Unit& u = unit();
  // The release's compiler crashes here; 3.14.8 refuses the comprehensions instead, at the
  // first it refuses (where it refuses none, at the first comprehension past the handlers).
  if (u.overflows) [[unlikely]] return fail("too many statically nested blocks", fixed_refusal_.value_or(u.overflow_at));
  // The release's compiler fails here on a class's implicit cells (SymbolTable::CodegenFailure).
  for (const scope::SymbolTable::CodegenFailure& failure : table_.codegen_failures()) {
    if (failure.met_in == u.block && !error_) {
      error_ = failure.error;
      return false;
    }
  }
  units_.close();
  return true;
}

namespace {

// The exception handlers a frame block opens around the code inside it (`in_except_star`: the
// block below is an `except*` statement's handlers).
uint32_t handlers_of(const codegen::FrameBlock& frame, bool in_except_star) {
  using codegen::FrameKind;
  switch (frame.kind()) {
    case FrameKind::WhileLoop:
    case FrameKind::ForLoop:
    case FrameKind::PopValue:
    case FrameKind::AsyncComprehensionGenerator:
      return 0;
    case FrameKind::HandlerCleanup:
      // A handler's body: inside a handler that unbinds its name, or (`except*`) collects
      // what it raises.
      return frame.handler_name() != nullptr || in_except_star ? 1 : 0;
    default:
      return 1;
  }
}

}  // namespace

bool CodeWalk::push_frame(const FrameBlock& frame, TextRange loc) {
  Unit& u = unit();
  const uint32_t outside = u.frames.empty() ? u.handlers_outside_frames : u.frames.top().handlers;
  const bool in_except_star = !u.frames.empty() && u.frames.top().kind() == FrameKind::ExceptionGroupHandler;
  if (!u.push_frame(Frame{frame, depth_, outside + handlers_of(frame, in_except_star)})) {
    return fail("too many statically nested blocks", loc);
  }
  return true;
}

void CodeWalk::pop_frame() { unit().frames.pop(); }

bool CodeWalk::function_like() const { return table_.block(unit().block).function_like(); }

std::vector<uint32_t> next_occurrences(uint32_t count, const std::function<std::string_view(uint32_t)>& name_of) {
  std::vector<uint32_t> next(count, kNone);
  FxHashMap<std::string_view, uint32_t> later;
  for (uint32_t i = count; i-- > 0;) {
    std::string_view name = name_of(i);
    if (name.data() == nullptr) continue;
    auto [it, inserted] = later.try_emplace(name, i);
    if (!inserted) {
      next[i] = it->second;
      it.value() = i;
    }
  }
  return next;
}

bool CodeWalk::same_line(uint32_t a, uint32_t b) const {
  if (a > b) std::swap(a, b);
  return source_.substr(a, b - a).find_first_of("\n\r") == std::string_view::npos;
}

// ---- module and bodies ----

std::optional<CompileError> CodeWalk::run(const Module& module) {
  enter_unit(UnitType::Module, scope::kModuleBlock);
  // 3.14+: the annotations of the module's annotated names are compiled last, in the module's
  // `__annotate__`.
  if (visit_body_with_docstring(module.body) && visit_deferred_annotations(module.body, scope::kModuleBlock)) {
    exit_unit();
  }
  return std::move(error_);
}

bool CodeWalk::check_docstring(const StmtList& body) {
  if (!target::cleans_docstrings(target_) || body.empty() || !is_docstring_statement(*body[0])) return true;
  const auto& literal = body[0]->as<ExprStmt>().value->as<StringLiteral>();
  if (std::optional<std::string> message = docstring_encode_error(literal)) {
    if (!error_) error_ = CompileError::invalid_docstring(*message, literal.range);
    return false;
  }
  return true;
}

bool CodeWalk::visit_body_with_docstring(const StmtList& body) {
  if (!check_docstring(body)) return false;
  return visit_body(body);
}

// Statements and expressions go to their visits; the records between them (clauses, items,
// keywords, string parts, ...) hand on their own children.
bool CodeWalk::visit_node(const Node& n) {
  // Names, literals and attributes, the most common nodes, without the depth guard's frame
  // when they are not too deep (an attribute's value is one level deeper).
  if (depth_ < depth_limit_) {
    if (n.kind == NodeKind::Name) {
      const auto& name = n.as<Name>();
      return check_forbidden(name.id, name.ctx, name.range);
    }
    if (is_literal_kind(n.kind)) return true;
    check_stack();
    if (n.kind == NodeKind::Attribute) {
      if (plain()) return true;
      const auto& attribute = n.as<Attribute>();
      ++depth_;
      const bool ok = visit_node(*attribute.value);
      --depth_;
      if (!ok) return false;
      return attribute.ctx != ExprContext::Store || check_forbidden(attribute.attr.text, attribute.ctx, attribute.range);
    }
  }
  if (is_expr_kind(n.kind)) return visit_expr(static_cast<const Expr&>(n));
  if (is_stmt_kind(n.kind)) return visit_stmt(static_cast<const Stmt&>(n));
  TULO_CHECK(!is_pattern_kind(n.kind), "patterns are checked with their match statement");
  return visit_children(n);
}

bool CodeWalk::visit_children(const Node& n) {
  check_stack();
  return for_each_child(n, [this](const Node& child) { return visit_node(child); });
}

bool CodeWalk::visit_body(const StmtList& body) {
  for (const Stmt* s : body) {
    if (!visit_stmt(*s)) return false;
  }
  return true;
}

// 3.14+: the deferred annotations of a module or class body (simple annotated names), in the
// body's annotation scope.
bool CodeWalk::visit_deferred_annotations(const StmtList& body, BlockId owner) {
  if (!target::defers_annotations(target_) || futures_.annotations) return true;
  BlockId ann = table_.block(owner).annotation_block;
  if (ann == scope::kNoBlock) return true;
  enter_unit(UnitType::Annotations, ann);
  return visit_deferred_in(body) && exit_unit();
}

bool CodeWalk::visit_deferred_in(const StmtList& body) {
  check_stack();
  for (const Stmt* s : body) {
    switch (s->kind) {
      case NodeKind::AnnAssign: {
        const auto& n = s->as<AnnAssign>();
        if (n.simple && n.target->is<Name>()) {
          // The annotation is one of the statement's expressions, visited out of its place.
          const uint32_t outer = plain_height_;
          plain_height_ = n.plain_nodes;
          const bool ok = visit_expr(*n.annotation);
          plain_height_ = outer;
          if (!ok) return false;
        }
        break;
      }
      // Annotations inside compound statements of the same body count too.
      case NodeKind::If: {
        const auto& n = s->as<If>();
        if (!visit_deferred_in(n.body)) return false;
        for (const ElifElseClause* c : n.clauses) {
          if (!visit_deferred_in(c->body)) return false;
        }
        break;
      }
      case NodeKind::For:
        if (!visit_deferred_in(s->as<For>().body) || !visit_deferred_in(s->as<For>().orelse)) return false;
        break;
      case NodeKind::While:
        if (!visit_deferred_in(s->as<While>().body) || !visit_deferred_in(s->as<While>().orelse)) return false;
        break;
      case NodeKind::With:
        if (!visit_deferred_in(s->as<With>().body)) return false;
        break;
      case NodeKind::Try: {
        const auto& n = s->as<Try>();
        if (!visit_deferred_in(n.body)) return false;
        for (const ExceptHandler* h : n.handlers) {
          if (!visit_deferred_in(h->body)) return false;
        }
        if (!visit_deferred_in(n.orelse) || !visit_deferred_in(n.finalbody)) return false;
        break;
      }
      case NodeKind::Match:
        for (const MatchCase* c : s->as<Match>().cases) {
          if (!visit_deferred_in(c->body)) return false;
        }
        break;
      default:
        break;
    }
  }
  return true;
}

// ---- names ----

// `__debug__` cannot be bound or deleted (before 3.14 the code generator checks it; from
// 3.14 on the symbol table already did).
bool CodeWalk::check_debug_binding(ExprContext ctx, TextRange loc) {
  if (ctx == ExprContext::Store) return fail("cannot assign to __debug__", loc);
  if (ctx == ExprContext::Del) return fail("cannot delete __debug__", loc);
  return true;
}

bool CodeWalk::check_debug_args(const Parameters* p) {
  if (p == nullptr || target::checks_bindings_in_symbol_table(target_)) return true;
  for (const ParameterWithDefault* a : p->posonlyargs) {
    if (!check_forbidden(a->parameter->name.text, ExprContext::Store, a->parameter->range)) return false;
  }
  for (const ParameterWithDefault* a : p->args) {
    if (!check_forbidden(a->parameter->name.text, ExprContext::Store, a->parameter->range)) return false;
  }
  if (p->vararg && !check_forbidden(p->vararg->name.text, ExprContext::Store, p->vararg->range)) return false;
  for (const ParameterWithDefault* a : p->kwonlyargs) {
    if (!check_forbidden(a->parameter->name.text, ExprContext::Store, a->parameter->range)) return false;
  }
  if (p->kwarg && !check_forbidden(p->kwarg->name.text, ExprContext::Store, p->kwarg->range)) return false;
  return true;
}

bool CodeWalk::visit_defaults(const Parameters* p) {
  if (p == nullptr) return true;
  for (const ParameterWithDefault* a : p->posonlyargs) {
    if (a->default_value && !visit_expr(*a->default_value)) return false;
  }
  for (const ParameterWithDefault* a : p->args) {
    if (a->default_value && !visit_expr(*a->default_value)) return false;
  }
  for (const ParameterWithDefault* a : p->kwonlyargs) {
    if (a->default_value && !visit_expr(*a->default_value)) return false;
  }
  return true;
}

// ---- definitions ----

bool CodeWalk::visit_type_params(const TypeParams& tps) {
  bool seen_default = false;
  for (const TypeParam* tp : tps.items) {
    if (tp->bound && !visit_type_param_expr(*tp->bound, *tp, BlockRole::TypeVariableBound)) return false;
    if (tp->default_value) {
      seen_default = true;
      if (!visit_type_param_expr(*tp->default_value, *tp, BlockRole::TypeVariableDefault)) return false;
    } else if (seen_default) {
      return fail(str_cat("non-default type parameter '", tp->name.text, "' follows default type parameter"),
                  tp->range);
    }
    if (!check_forbidden(tp->name.text, ExprContext::Store, tp->range)) return false;
  }
  return true;
}

bool CodeWalk::visit_type_param_expr(const Expr& e, const TypeParam& tp, BlockRole role) {
  enter_unit(UnitType::TypeParams, block_of(&tp, role));
  // A TypeVarTuple's default may be starred (`*Ts = *tuple[int]`): its value is compiled.
  const Expr* value = &e;
  if (const Starred* starred = e.if_is<Starred>()) value = starred->value;
  return visit_expr(*value) && exit_unit();
}

bool CodeWalk::visit_arg_annotation(const Parameter* p) {
  if (p == nullptr || p->annotation == nullptr) return true;
  // Under the future import an annotation becomes its text.
  if (futures_.annotations) return check_unparsable(*p->annotation);
  const Expr* value = p->annotation;
  if (const Starred* starred = value->if_is<Starred>()) value = starred->value;  // `*args: *Ts`
  return visit_expr(*value);
}

bool CodeWalk::visit_annotations(const FunctionDef& def) {
  const Parameters* p = def.parameters;
  bool scope = false;
  if (target::defers_annotations(target_) && !futures_.annotations) {
    BlockId ann = table_.find(&def, BlockRole::Annotations);
    if (ann == scope::kNoBlock) return true;
    enter_unit(UnitType::Annotations, ann);
    scope = true;
  }
  bool ok = true;
  // Before 3.15, positional-or-keyword parameters come before positional-only ones.
  if (target::annotates_positional_only_first(target_)) {
    for (const ParameterWithDefault* a : p->posonlyargs) ok = ok && visit_arg_annotation(a->parameter);
  }
  for (const ParameterWithDefault* a : p->args) ok = ok && visit_arg_annotation(a->parameter);
  if (!target::annotates_positional_only_first(target_)) {
    for (const ParameterWithDefault* a : p->posonlyargs) ok = ok && visit_arg_annotation(a->parameter);
  }
  ok = ok && visit_arg_annotation(p->vararg);
  for (const ParameterWithDefault* a : p->kwonlyargs) ok = ok && visit_arg_annotation(a->parameter);
  ok = ok && visit_arg_annotation(p->kwarg);
  if (ok && def.returns != nullptr) {
    ok = futures_.annotations ? check_unparsable(*def.returns) : visit_expr(*def.returns);
  }
  return ok && (!scope || exit_unit());
}

bool CodeWalk::visit_function(const FunctionDef& def, TextRange loc) {
  if (!check_debug_args(def.parameters)) return false;
  for (const Decorator* d : def.decorator_list) {
    if (!visit_expr(*d->expression)) return false;
  }
  if (!visit_defaults(def.parameters)) return false;
  bool generic = def.type_params != nullptr;
  if (generic) {
    enter_unit(UnitType::TypeParams, block_of(&def, BlockRole::TypeParameters));
    if (!visit_type_params(*def.type_params)) return false;
  }
  if (!visit_annotations(def)) return false;
  enter_unit(def.is_async ? UnitType::AsyncFunction : UnitType::Function, block_of(&def, BlockRole::Function));
  if (!visit_body_with_docstring(def.body) || !exit_unit()) return false;
  if (generic && !exit_unit()) return false;
  return check_forbidden(def.name.text, ExprContext::Store, loc);
}

bool CodeWalk::visit_class(const ClassDef& cls, TextRange loc) {
  for (const Decorator* d : cls.decorator_list) {
    if (!visit_expr(*d->expression)) return false;
  }
  bool generic = cls.type_params != nullptr;
  if (generic) {
    enter_unit(UnitType::TypeParams, block_of(&cls, BlockRole::TypeParameters));
    if (!visit_type_params(*cls.type_params)) return false;
  }
  BlockId body_block = block_of(&cls, BlockRole::Class);
  enter_unit(UnitType::Class, body_block);
  if (!visit_body_with_docstring(cls.body)) return false;
  if (!visit_deferred_annotations(cls.body, body_block) || !exit_unit()) return false;
  if (cls.arguments) {
    if (!validate_keywords(cls.arguments->keywords)) return false;
    if (!visit_call_arguments(*cls.arguments)) return false;
  }
  if (generic && !exit_unit()) return false;
  return check_forbidden(cls.name.text, ExprContext::Store, loc);
}

bool CodeWalk::visit_type_alias(const TypeAlias& alias) {
  bool generic = alias.type_params != nullptr;
  if (generic) {
    enter_unit(UnitType::TypeParams, block_of(&alias, BlockRole::TypeParameters));
    if (!visit_type_params(*alias.type_params)) return false;
  }
  enter_unit(UnitType::TypeParams, block_of(&alias, BlockRole::TypeAliasValue));
  if (!visit_expr(*alias.value) || !exit_unit()) return false;
  if (generic && !exit_unit()) return false;
  return check_forbidden(alias.name->as<Name>().id, ExprContext::Store, alias.range);
}

// ---- statements ----

namespace {

// Statements made of their expressions alone: once these are plain, nothing is left to check.
bool expressions_only(NodeKind kind) {
  switch (kind) {
    case NodeKind::Assign:
    case NodeKind::AugAssign:
    case NodeKind::ExprStmt:
    case NodeKind::Delete:
    case NodeKind::Raise:
    case NodeKind::Assert:
    case NodeKind::Pass:
    case NodeKind::Global:
    case NodeKind::Nonlocal:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool CodeWalk::visit_stmt(const Stmt& s) {
  const uint32_t height = s.plain_nodes;
  // The statement itself takes one level.
  if (height != 0 && expressions_only(s.kind) && depth_ + 1 + height <= depth_limit_) return true;
  const uint32_t outer = plain_height_;
  plain_height_ = height;
  const bool ok = visit_statement(s);
  plain_height_ = outer;
  return ok;
}

bool CodeWalk::visit_statement(const Stmt& s) {
  Depth depth(*this, s.range);
  if (!depth.ok) return false;
  const bool checked_by_table = target::checks_bindings_in_symbol_table(target_);
  switch (s.kind) {
    case NodeKind::FunctionDef:
      return visit_function(s.as<FunctionDef>(), statement_range(s, source_));
    case NodeKind::ClassDef:
      return visit_class(s.as<ClassDef>(), statement_range(s, source_));
    case NodeKind::Return:
      return visit_return(s.as<Return>());
    case NodeKind::TypeAlias:
      return visit_type_alias(s.as<TypeAlias>());
    case NodeKind::AugAssign:
      return visit_aug_assign(s.as<AugAssign>());
    case NodeKind::AnnAssign:
      return visit_ann_assign(s.as<AnnAssign>());
    case NodeKind::For: {
      const auto& n = s.as<For>();
      if (n.is_async) {
        if (!checked_by_table && unit().type != UnitType::AsyncFunction) {
          return fail("'async for' outside async function", s.range);
        }
        if (!visit_expr(*n.iter) || !push_frame(FrameBlock::for_loop(n), s.range)) return false;
      } else if (!push_frame(FrameBlock::for_loop(n), s.range) || !visit_expr(*n.iter)) {
        return false;
      }
      if (!visit_expr(*n.target) || !visit_body(n.body)) return false;
      pop_frame();
      return visit_body(n.orelse);
    }
    case NodeKind::While: {
      const auto& n = s.as<While>();
      if (!push_frame(FrameKind::WhileLoop, s.range) || !visit_expr(*n.test) || !visit_body(n.body)) {
        return false;
      }
      pop_frame();
      return visit_body(n.orelse);
    }
    case NodeKind::With:
      return visit_with(s.as<With>(), 0);
    case NodeKind::Match:
      return visit_match(s.as<Match>());
    case NodeKind::Try:
      return visit_try(s.as<Try>());
    case NodeKind::Import:
      for (const Alias* a : s.as<Import>().names) {
        std::string_view name = a->asname.present() ? a->asname.text : a->name.text;
        if (!a->asname.present()) name = name.substr(0, name.find('.'));
        if (!check_forbidden(name, ExprContext::Store, s.range)) return false;
      }
      return true;
    case NodeKind::ImportFrom: {
      const auto& n = s.as<ImportFrom>();
      if (!checked_by_table && is_late_future_import(n, futures_.last, target_)) {
        return fail("from __future__ imports must occur at the beginning of the file", s.range);
      }
      for (const Alias* a : n.names) {
        if (a->name.text == "*") continue;
        std::string_view name = a->asname.present() ? a->asname.text : a->name.text;
        if (!check_forbidden(name, ExprContext::Store, s.range)) return false;
      }
      return true;
    }
    case NodeKind::Break:
    case NodeKind::Continue:
      return visit_loop_exit(s);
    case NodeKind::ExprStmt: {
      const Expr& value = *s.as<ExprStmt>().value;
      // A constant statement is not compiled.
      if (is_constant_expression(value, target_)) return true;
      return visit_expr(value);
    }
    default:
      return visit_children(s);
  }
}

bool CodeWalk::visit_aug_assign(const AugAssign& n) {
  const Expr& target = *n.target;
  switch (target.kind) {
    case NodeKind::Attribute:
      if (!visit_expr(*target.as<Attribute>().value)) return false;
      break;
    case NodeKind::Subscript: {
      const auto& sub = target.as<Subscript>();
      if (!visit_expr(*sub.value) || !visit_expr(*sub.slice)) return false;
      break;
    }
    default:
      break;
  }
  if (!visit_expr(*n.value)) return false;
  // Only a name target is checked here (`x.__debug__ += 1` passes before 3.14).
  if (const Name* name = target.if_is<Name>()) return check_forbidden(name->id, ExprContext::Store, target.range);
  return true;
}

bool CodeWalk::visit_ann_assign(const AnnAssign& n) {
  const bool deferred = target::defers_annotations(target_);
  if (n.value && (!visit_expr(*n.value) || !visit_expr(*n.target))) return false;
  bool module_or_class = unit().type == UnitType::Module || unit().type == UnitType::Class;
  switch (n.target->kind) {
    case NodeKind::Name:
      if (!check_forbidden(n.target->as<Name>().id, ExprContext::Store, n.range)) return false;
      if (n.simple && module_or_class) {
        if (futures_.annotations) return check_unparsable(*n.annotation);
        // 3.14+: compiled with the body's other annotations, after the body.
        if (deferred) return true;
        return visit_expr(*n.annotation);
      }
      break;
    case NodeKind::Attribute: {
      const auto& attr = n.target->as<Attribute>();
      if (!check_forbidden(attr.attr.text, ExprContext::Store, n.range)) return false;
      if (!n.value && !visit_expr(*attr.value)) return false;
      break;
    }
    case NodeKind::Subscript: {
      const auto& sub = n.target->as<Subscript>();
      if (!n.value && (!visit_expr(*sub.value) || !visit_annotated_index(*sub.slice))) return false;
      break;
    }
    default:
      break;
  }
  // The annotation of a complex target is evaluated in module and class bodies before 3.14.
  if (!n.simple && !futures_.annotations && !deferred && module_or_class) return visit_expr(*n.annotation);
  return true;
}

// The index of an annotated subscript without a value is evaluated piece by piece: the parts
// of a slice, the elements of a tuple (so `a[*b]: int` is a starred expression on its own).
bool CodeWalk::visit_annotated_index(const Expr& index) {
  check_stack();
  if (const Slice* slice = index.if_is<Slice>()) {
    return (slice->lower == nullptr || visit_expr(*slice->lower)) &&
           (slice->upper == nullptr || visit_expr(*slice->upper)) && (slice->step == nullptr || visit_expr(*slice->step));
  }
  if (const Tuple* tuple = index.if_is<Tuple>()) {
    for (const Expr* elt : tuple->elts) {
      if (!visit_annotated_index(*elt)) return false;
    }
    return true;
  }
  return visit_expr(index);
}

bool CodeWalk::visit_with(const With& n, uint32_t index) {
  const bool checked_by_table = target::checks_bindings_in_symbol_table(target_);
  if (n.is_async && !checked_by_table && unit().type != UnitType::AsyncFunction) {
    return fail("'async with' outside async function", n.range);
  }
  const WithItem& item = *n.items[index];
  if (!visit_expr(*item.context_expr)) return false;
  // The block takes the location of the item's context expression.
  if (!push_frame(n.is_async ? FrameKind::AsyncWith : FrameKind::With, item.context_expr->range)) return false;
  if (item.optional_vars && !visit_expr(*item.optional_vars)) return false;
  bool ok = index + 1 == n.items.size() ? visit_body(n.body) : visit_with(n, index + 1);
  if (!ok) return false;
  pop_frame();
  return true;
}

bool CodeWalk::visit_try(const Try& n) {
  if (n.finalbody.empty()) return n.is_star ? visit_try_star_except(n) : visit_try_except(n);
  if (!push_frame(FrameBlock::finally_try(n.finalbody), n.range)) return false;
  bool ok = n.handlers.empty() ? visit_body(n.body) : n.is_star ? visit_try_star_except(n) : visit_try_except(n);
  if (!ok) return false;
  pop_frame();
  // The `finally` body is compiled twice: on the normal path, then on the exception path
  // inside one more block.
  if (!visit_finally_body(n.finalbody, 0)) return false;
  if (!push_frame(FrameKind::FinallyEnd, kNoLocation)) return false;
  ok = visit_finally_body(n.finalbody, 0);
  if (!ok) return false;
  pop_frame();
  return true;
}

// A `finally` body compiles the same way wherever it is replayed, except for where it starts:
// how many blocks are open below it and how deep the walk is. Each body is walked once per
// start that no earlier clean walk covers.
bool CodeWalk::visit_finally_body(const StmtList& body, uint32_t extra) {
  const FinallyStart start{static_cast<uint32_t>(unit().frames.size()) + extra, handlers(), depth_};
  NodeId key = body[0]->node_id;
  auto it = finally_starts_.find(key);
  if (it != finally_starts_.end()) {
    for (const FinallyStart& seen : it->second) {
      if (seen.covers(start)) return true;
    }
  }
  if (extra > 0 && !push_frame(FrameKind::PopValue, replay_location_)) return false;
  bool ok = visit_body(body);
  if (!ok) return false;
  if (extra > 0) pop_frame();
  auto& starts = finally_starts_[key];
  std::erase_if(starts, [&](const FinallyStart& seen) { return start.covers(seen); });
  starts.push_back(start);
  return true;
}

bool CodeWalk::visit_try_except(const Try& n) {
  if (!push_frame(FrameKind::TryExcept, n.range) || !visit_body(n.body)) return false;
  pop_frame();
  if (!visit_body(n.orelse)) return false;
  if (!push_frame(FrameKind::ExceptionHandler, n.range)) return false;
  for (uint32_t i = 0; i < n.handlers.size(); ++i) {
    const ExceptHandler& h = *n.handlers[i];
    if (h.type == nullptr && i + 1 < n.handlers.size()) return fail("default 'except:' must be last", h.range);
    if (h.type && !visit_expr(*h.type)) return false;
    if (h.name.present() && !check_forbidden(h.name.text, ExprContext::Store, h.range)) return false;
    const FrameBlock cleanup = FrameBlock::handler_cleanup(h.name.present() ? &h.name : nullptr);
    if (!push_frame(cleanup, h.range) || !visit_body(h.body)) return false;
    pop_frame();
  }
  pop_frame();
  return true;
}

bool CodeWalk::visit_try_star_except(const Try& n) {
  if (!push_frame(FrameKind::TryExcept, n.range) || !visit_body(n.body)) return false;
  pop_frame();
  if (!push_frame(FrameKind::ExceptionGroupHandler, n.range)) return false;
  for (const ExceptHandler* h : n.handlers) {
    if (h->type && !visit_expr(*h->type)) return false;
    if (h->name.present() && !check_forbidden(h->name.text, ExprContext::Store, h->range)) return false;
    const FrameBlock cleanup = FrameBlock::handler_cleanup(h->name.present() ? &h->name : nullptr);
    if (!push_frame(cleanup, h->range) || !visit_body(h->body)) return false;
    pop_frame();
  }
  pop_frame();
  return visit_body(n.orelse);
}

// Leaves the blocks above the innermost loop (`to_loop` set) or all of them, as the code
// generator does: an `except*` handler refuses, a `finally` body is compiled on the way, and
// after a `finally` or `with` exit the statement's location is lost. The blocks left are back
// on the stack afterwards.
bool CodeWalk::unwind(TextRange& loc, bool preserve_tos, bool to_loop, bool& found_loop) {
  bool ok = true;
  const Frame* stop = unit().unwind_jump(to_loop, [&](const Frame& frame) {
    if (frame.kind() == FrameKind::FinallyTry) {
      replay_location_ = loc;
      // Up to 3.13 the nesting limit is counted by passes that see each statement once: a
      // replayed body is as deep as it is written. From 3.14 the limit is the C stack, which
      // the code generator grows by replaying the body from inside the jump statement.
      const uint32_t here = depth_;
      if (!target::replays_finally_at_jump_depth(target_)) depth_ = frame.depth;
      ok = visit_finally_body(frame.finally_body(), preserve_tos ? 1 : 0);
      depth_ = here;
      loc = kNoLocation;
    } else if (frame.kind() == FrameKind::With || frame.kind() == FrameKind::AsyncWith) {
      loc = kNoLocation;
    }
    return ok;
  });
  if (!ok) return false;
  if (stop != nullptr && stop->kind() == FrameKind::ExceptionGroupHandler) {
    return fail("'break', 'continue' and 'return' cannot appear in an except* block", loc);
  }
  found_loop = stop != nullptr;
  return true;
}

bool CodeWalk::visit_return(const Return& n) {
  if (!function_like()) return fail("'return' outside function", n.range);
  const Block& b = table_.block(unit().block);
  if (n.value && b.coroutine && b.generator) return fail("'return' with value in async generator", n.range);
  bool preserve_tos = n.value != nullptr && !is_constant_expression(*n.value, target_);
  if (preserve_tos && !visit_expr(*n.value)) return false;
  // A constant value on the statement's first line lends the statement its location.
  TextRange loc = n.range;
  if (n.value != nullptr && !preserve_tos && same_line(n.value->range.start, n.range.start)) loc = n.value->range;
  bool found_loop = false;
  return unwind(loc, preserve_tos, false, found_loop);
}

bool CodeWalk::visit_loop_exit(const Stmt& s) {
  TextRange loc = s.range;
  bool found_loop = false;
  if (!unwind(loc, false, true, found_loop)) return false;
  if (found_loop) return true;
  return fail(s.is<Break>() ? "'break' outside loop" : "'continue' not properly in loop", s.range);
}

// ---- expressions ----

// CPython takes the keywords in order: each name must not be `__debug__`, and a later keyword
// with the same name is refused at that later keyword.
bool CodeWalk::validate_keywords(const NodeList<Keyword*>& keywords) {
  // Most calls have no keyword or a single one, which no other repeats.
  if (keywords.empty()) return true;
  if (keywords.size() == 1) {
    const Keyword& key = *keywords[0];
    return !key.arg.present() || check_forbidden(key.arg.text, ExprContext::Store, key.range);
  }
  auto name_of = [&](uint32_t i) {
    return keywords[i]->arg.present() ? keywords[i]->arg.text : std::string_view();
  };
  const NextOccurrence next_same(keywords.size(), name_of);
  for (uint32_t i = 0; i < keywords.size(); ++i) {
    const Keyword& key = *keywords[i];
    if (!key.arg.present()) continue;
    if (!check_forbidden(key.arg.text, ExprContext::Store, key.range)) return false;
    if (next_same[i] != kNone) {
      return fail(str_cat("keyword argument repeated: ", key.arg.text), keywords[next_same[i]]->range);
    }
  }
  return true;
}

bool CodeWalk::visit_call_arguments(const Arguments& args) {
  for (const Expr* arg : args.args) {
    const Expr* value = arg;
    if (const Starred* starred = arg->if_is<Starred>()) value = starred->value;
    if (!visit_expr(*value)) return false;
  }
  for (const Keyword* k : args.keywords) {
    if (!visit_expr(*k->value)) return false;
  }
  return true;
}

bool CodeWalk::visit_elements(const ExprList& elts) {
  for (const Expr* e : elts) {
    const Expr* value = e;
    if (const Starred* starred = e->if_is<Starred>()) value = starred->value;
    if (!visit_expr(*value)) return false;
  }
  return true;
}

// An assignment to a list or tuple: at most one starred target, with fewer than 256 targets
// before it.
bool CodeWalk::visit_store_elements(const Expr& e, const ExprList& elts) {
  bool seen_star = false;
  for (uint32_t i = 0; i < elts.size(); ++i) {
    if (!elts[i]->is<Starred>()) continue;
    if (seen_star) return fail("multiple starred expressions in assignment", e.range);
    if (i >= 256) return fail("too many expressions in star-unpacking assignment", e.range);
    seen_star = true;
  }
  return visit_elements(elts);
}

bool CodeWalk::visit_expr_full(const Expr& e, const Call* call) {
  Depth depth(*this, e.range);
  if (!depth.ok) return false;
  const bool checked_by_table = target::checks_bindings_in_symbol_table(target_);
  switch (e.kind) {
    case NodeKind::Lambda: {
      const auto& n = e.as<Lambda>();
      if (!check_debug_args(n.parameters) || !visit_defaults(n.parameters)) return false;
      enter_unit(UnitType::Lambda, block_of(&n, BlockRole::Lambda));
      return visit_expr(*n.body) && exit_unit();
    }
    case NodeKind::Set:
      return visit_elements(e.as<Set>().elts);
    case NodeKind::ListComp: {
      const auto& n = e.as<ListComp>();
      return visit_comprehension(e, e.range, n.generators, n.elt, nullptr);
    }
    case NodeKind::SetComp: {
      const auto& n = e.as<SetComp>();
      return visit_comprehension(e, e.range, n.generators, n.elt, nullptr);
    }
    case NodeKind::DictComp: {
      const auto& n = e.as<DictComp>();
      return visit_comprehension(e, e.range, n.generators, n.key, n.value);
    }
    case NodeKind::GeneratorExp: {
      const auto& n = e.as<GeneratorExp>();
      return visit_comprehension(e, generator_range(n, call), n.generators, n.elt, nullptr);
    }
    case NodeKind::Await:
      if (!checked_by_table) {
        if (!function_like()) return fail("'await' outside function", e.range);
        if (unit().type != UnitType::AsyncFunction && unit().type != UnitType::Comprehension) {
          return fail("'await' outside async function", e.range);
        }
      }
      // The value is awaited inside a handler of its own.
      open_handlers(1, comprehension_);
      return visit_children(e);
    case NodeKind::Yield:
      if (!function_like()) return fail("'yield' outside function", e.range);
      return visit_children(e);
    case NodeKind::YieldFrom:
      if (!function_like()) return fail("'yield from' outside function", e.range);
      if (unit().type == UnitType::AsyncFunction) return fail("'yield from' inside async function", e.range);
      open_handlers(1, comprehension_);
      return visit_children(e);
    case NodeKind::Call: {
      const auto& n = e.as<Call>();
      if (!validate_keywords(n.arguments->keywords)) return false;
      if (!visit_expr(*n.func)) return false;
      for (const Expr* arg : n.arguments->args) {
        const Expr* value = arg;
        if (const Starred* starred = arg->if_is<Starred>()) value = starred->value;
        if (!visit_expr(*value, &n)) return false;
      }
      for (const Keyword* k : n.arguments->keywords) {
        if (!visit_expr(*k->value)) return false;
      }
      return true;
    }
    // Literals have nothing to check (and, but for strings' parts, no children).
    case NodeKind::StringLiteral:
    case NodeKind::BytesLiteral:
    case NodeKind::NumberLiteral:
    case NodeKind::BooleanLiteral:
    case NodeKind::NoneLiteral:
    case NodeKind::EllipsisLiteral:
      return true;
    case NodeKind::Attribute: {
      const auto& n = e.as<Attribute>();
      if (!visit_children(e)) return false;
      if (n.ctx == ExprContext::Store) return check_forbidden(n.attr.text, n.ctx, e.range);
      return true;
    }
    case NodeKind::Starred:
      // Lists, tuples, sets, calls and class bases take their starred elements themselves.
      if (e.as<Starred>().ctx == ExprContext::Store) {
        return fail("starred assignment target must be in a list or tuple", e.range);
      }
      return fail("can't use starred expression here", e.range);
    case NodeKind::Name: {
      const auto& n = e.as<Name>();
      return check_forbidden(n.id, n.ctx, e.range);
    }
    case NodeKind::List: {
      const auto& n = e.as<List>();
      if (n.ctx == ExprContext::Store) return visit_store_elements(e, n.elts);
      if (n.ctx == ExprContext::Load) return visit_elements(n.elts);
      return visit_children(e);
    }
    case NodeKind::Tuple: {
      const auto& n = e.as<Tuple>();
      if (n.ctx == ExprContext::Store) return visit_store_elements(e, n.elts);
      if (n.ctx == ExprContext::Load) return visit_elements(n.elts);
      return visit_children(e);
    }
    default:
      return visit_children(e);
  }
}

bool CodeWalk::visit_comprehension(const Expr& e, TextRange loc, const NodeList<Comprehension*>& generators,
                                   const Expr* elt, const Expr* value) {
  BlockId id = block_of(&e, BlockRole::Comprehension);
  const Block& b = table_.block(id);
  bool is_generator = b.comprehension == ComprehensionKind::Generator;
  // As the table's analysis decided (a list, set or dict comprehension outside a scope that
  // sees a class's names).
  bool inlined = b.comp_inlined;
  UnitType outer_scope = unit().type;
  const Comprehension& outermost = *generators[0];
  const TextRange outer_comprehension = comprehension_;
  bool saves = false;
  bool binds = false;
  bool outer_inlined = false;
  if (inlined) {
    if (!visit_expr(*outermost.iter)) return false;
    Unit& u = unit();
    // The names it saves are restored by a handler around its code if it raises.
    const bool in_class_body = u.type == UnitType::Class && !u.in_inlined_comprehension;
    saves = scope::comprehension_saves_names(b, in_class_body, target_);
    binds = in_class_body ? scope::comprehension_binds_names(b) : saves;
    if (binds) {
      count_fixed_block(loc);
      ++u.binding_comprehensions;
    }
    if (saves) {
      open_handlers(1, loc);
      ++u.saving_comprehensions;
    }
    outer_inlined = u.in_inlined_comprehension;
    u.in_inlined_comprehension = true;
  } else {
    enter_unit(UnitType::Comprehension, id);
  }
  comprehension_ = loc;
  const bool checked_by_table = target::checks_bindings_in_symbol_table(target_);
  if (!checked_by_table && b.coroutine && !is_generator && outer_scope != UnitType::AsyncFunction &&
      outer_scope != UnitType::Comprehension) {
    return fail("asynchronous comprehension outside of an asynchronous function", loc);
  }
  if (!visit_generators(generators, 0, elt, value, loc)) return false;
  comprehension_ = outer_comprehension;
  if (inlined) {
    Unit& u = unit();
    u.in_inlined_comprehension = outer_inlined;
    if (saves) --u.saving_comprehensions;
    if (binds) --u.binding_comprehensions;
    return true;
  }
  // The outermost iterable is evaluated in the enclosing unit, after the comprehension's own
  // code.
  return exit_unit() && visit_expr(*outermost.iter);
}

bool CodeWalk::visit_generators(const NodeList<Comprehension*>& generators, uint32_t index, const Expr* elt,
                                const Expr* value, TextRange loc) {
  check_stack();
  const Comprehension& gen = *generators[index];
  bool pushed = false;
  if (gen.is_async) {
    count_fixed_block(loc);
    if (!push_frame(FrameKind::AsyncComprehensionGenerator, loc)) return false;
    pushed = true;
    // Each step awaits the next item inside a handler that ends the loop, and the await's own.
    open_handlers(2, loc);
  }
  if (index > 0) {
    // `for y in [x]` binds without iterating: the single element is compiled on its own.
    const Expr* iter = gen.iter;
    const ExprList* single = nullptr;
    if (const List* list = iter->if_is<List>()) single = &list->elts;
    if (const Tuple* tuple = iter->if_is<Tuple>()) single = &tuple->elts;
    if (!gen.is_async && single != nullptr && single->size() == 1 && !(*single)[0]->is<Starred>()) {
      iter = (*single)[0];
    }
    if (!visit_expr(*iter)) return false;
  }
  if (!visit_expr(*gen.target)) return false;
  for (const Expr* cond : gen.ifs) {
    if (!visit_expr(*cond)) return false;
  }
  if (index + 1 < generators.size()) {
    if (!visit_generators(generators, index + 1, elt, value, loc)) return false;
  } else {
    if (elt != nullptr) {
      const Expr* element = elt;
      // 3.15 unpacks a starred element (`[*x for x in y]`).
      if (const Starred* starred = elt->if_is<Starred>();
          starred && target::unpacks_starred_comprehension_elements(target_)) {
        element = starred->value;
      }
      if (!visit_expr(*element)) return false;
    }
    if (value != nullptr && !visit_expr(*value)) return false;
  }
  if (pushed) pop_frame();
  return true;
}

// ---- annotations under `from __future__ import annotations` ----

namespace {

bool holds_big_int(const Node& node) {
  check_stack();
  if (const auto* number = node.if_is<NumberLiteral>()) return number->is_big_int;
  return !for_each_child(node, [](const Node& child) { return !holds_big_int(child); });
}

}  // namespace

// The annotation becomes its source text; an integer too long to print in decimal fails the
// compile (ValueError). Only annotations holding a long integer literal are rendered.
bool CodeWalk::check_unparsable(const Expr& annotation) {
  if (!holds_big_int(annotation)) return true;
  Result<std::string, UnparseError> text = unparse_expression(annotation, source_, target_);
  if (text) return true;
  return fail(text.error().message, text.error().range);
}

std::optional<CompileError> check_code(const Module& module, PythonVersion target, const FutureImports& futures,
                                       const scope::SymbolTable& table, std::string_view source) {
  return CodeWalk(target, futures, table, source).run(module);
}

}  // namespace tulo::compiler::syntax
