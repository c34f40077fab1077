// The expression dispatcher (CPython's compiler_visit_expr): constants first, then each kind
// to its compiler.
#include "common/stack_guard.h"
#include "common/str_cat.h"
#include "compiler/expression/expression.h"

namespace tulo::compiler::codegen {

using namespace expressions;
using python::NodeKind;

namespace {

// The cases of visit_expr that need room of their own (a location, a constant, an error) are
// out of line: the dispatcher itself keeps no frame and passes each expression on with a jump.

[[gnu::noinline]] CompileResult<void> load_literal(Codegen& c, const python::Expr& e) {
  // Literals skip folded_constant although may_fold accepts them: the node already holds its
  // value, so there is nothing to fold.
  return c.addop_load_literal(e, c.loc(e));
}

[[gnu::noinline]] CompileResult<void> load_name(Codegen& c, const python::Expr& e) {
  const auto& name = e.as<python::Name>();
  // `__debug__` may be a constant.
  if (may_fold(c, e)) {
    // may_fold only compares the name's text, so folded_constant can still answer nothing; the
    // name then goes through nameop like any other.
    if (std::optional<ConstantValue> value = folded_constant(c, e)) return c.addop_load_const(std::move(*value), c.loc(e));
  }
  // The node's own ctx tells nameop whether to load, store or delete, so the caller passes no
  // context.
  return c.nameop(name, name.ctx, c.loc(e));
}

// 3.12 and 3.13: an operation, tuple or subscript the syntax-tree optimiser may have folded.
[[gnu::noinline]] CompileResult<void> load_folded_or_compile(Codegen& c, const python::Expr& e) {
  // A folded expression becomes one constant load and its operands are never visited: `2 * 3`
  // loads 6. Without a constant, the switch below compiles the operation as written.
  if (std::optional<ConstantValue> value = folded_constant(c, e)) return c.addop_load_const(std::move(*value), c.loc(e));
  switch (e.kind) {
    case NodeKind::UnaryOp: return compile_unary(c, e.as<python::UnaryOp>());
    case NodeKind::BinOp: return compile_binary(c, e.as<python::BinOp>());
    case NodeKind::Tuple: return compile_tuple(c, e.as<python::Tuple>());
    // Subscript is the only kind left, because visit_expr sends just four kinds here. Another kind
    // routed to this function needs its own case, or it would be read as a Subscript.
    default: {
      const auto& subscript = e.as<python::Subscript>();
      return compile_subscript(c, subscript, subscript.ctx);
    }
  }
}

[[gnu::noinline]] CompileResult<void> compile_compare_expression(Codegen& c, const python::Expr& e) {
  const auto& compare = e.as<python::Compare>();
  // With no replacement operator the comparison keeps the one in the source; compile_unary is the
  // caller that may pass another.
  return compile_compare(c, compare, c.loc(compare), std::nullopt);
}

[[gnu::cold, gnu::noinline]] CompileResult<void> starred_error(const python::Expr& e) {
  // The dispatcher rejects each Starred that reaches it, so code that accepts one must unwrap it
  // before visiting. The context only selects the message.
  if (e.as<python::Starred>().ctx == python::ExprContext::Store) {
    return Err(syntax_error("starred assignment target must be in a list or tuple", e));
  }
  return Err(syntax_error("can't use starred expression here", e));
}

[[gnu::cold, gnu::noinline]] CompileResult<void> no_code_for(const python::Expr& e) {
  // An internal error, not a syntax error: the node's kind has no case in visit_expr, which says
  // nothing about whether the user's source is valid.
  return Err(CompileError::internal(str_cat("no code generation for a ", python::node_kind_name(e.kind))));
}

}  // namespace

CompileResult<void> Codegen::visit_expr(const python::Expr& e) {
  // The compilers called below visit their operands through this function again, so nesting in the
  // source becomes recursion on the native stack. Checking on entry covers each of those levels.
  check_stack();
  // One switch, so one indirect jump per expression: the kinds the syntax-tree optimiser may
  // have folded (3.12 and 3.13) look for a constant in their own case.
  switch (e.kind) {
    case NodeKind::StringLiteral:
    case NodeKind::BytesLiteral:
    case NodeKind::NumberLiteral:
    case NodeKind::BooleanLiteral:
    case NodeKind::NoneLiteral:
    case NodeKind::EllipsisLiteral: return load_literal(*this, e);
    case NodeKind::Name: return load_name(*this, e);
    case NodeKind::BoolOp: return compile_boolop(*this, e.as<python::BoolOp>());
    case NodeKind::NamedExpr: return compile_named_expr(*this, e.as<python::NamedExpr>());
    case NodeKind::BinOp:
      // On targets that fold constants in the flow graph may_fold is false here, and the operation
      // is compiled directly without asking for a constant.
      if (may_fold(*this, e)) return load_folded_or_compile(*this, e);
      return compile_binary(*this, e.as<python::BinOp>());
    case NodeKind::UnaryOp:
      if (may_fold(*this, e)) return load_folded_or_compile(*this, e);
      return compile_unary(*this, e.as<python::UnaryOp>());
    case NodeKind::Lambda: return compile_lambda(e.as<python::Lambda>());
    case NodeKind::IfExp: return compile_ifexp(*this, e.as<python::IfExp>());
    case NodeKind::Dict: return compile_dict(*this, e.as<python::Dict>());
    case NodeKind::Set: return compile_set(*this, e.as<python::Set>());
    case NodeKind::ListComp:
    case NodeKind::SetComp:
    case NodeKind::DictComp:
    // The four comprehension kinds share one compiler, which gets the plain expression and has to
    // tell them apart by kind.
    case NodeKind::GeneratorExp: return compile_comprehension(*this, e);
    case NodeKind::Await: return compile_await(*this, e.as<python::Await>());
    case NodeKind::Yield: return compile_yield(*this, e.as<python::Yield>());
    case NodeKind::YieldFrom: return compile_yield_from(*this, e.as<python::YieldFrom>());
    case NodeKind::Compare: return compile_compare_expression(*this, e);
    case NodeKind::Call: return compile_call(*this, e.as<python::Call>());
    case NodeKind::FString: return compile_fstring(*this, e.as<python::FString>());
    case NodeKind::TString: return compile_tstring(*this, e.as<python::TString>());
    case NodeKind::Attribute: {
      const auto& attribute = e.as<python::Attribute>();
      // Loads, stores and deletes of an attribute share one compiler, so the context stored in the
      // node has to be passed along.
      return compile_attribute(*this, attribute, attribute.ctx);
    }
    case NodeKind::Subscript: {
      if (may_fold(*this, e)) return load_folded_or_compile(*this, e);
      const auto& subscript = e.as<python::Subscript>();
      return compile_subscript(*this, subscript, subscript.ctx);
    }
    case NodeKind::Starred: return starred_error(e);
    case NodeKind::List: return compile_list(*this, e.as<python::List>());
    case NodeKind::Tuple:
      // `(1, 2)` can become a single constant here, while `(1, x)` finds none and is built by
      // compile_tuple at run time.
      if (may_fold(*this, e)) return load_folded_or_compile(*this, e);
      return compile_tuple(*this, e.as<python::Tuple>());
    case NodeKind::Slice: return compile_slice(*this, e.as<python::Slice>());
    default: return no_code_for(e);
  }
}

}  // namespace tulo::compiler::codegen
