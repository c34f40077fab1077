// The expression dispatcher (CPython's compiler_visit_expr): constants first, then each kind
// to its compiler.
#include "common/str_cat.h"
#include "compiler/expression/expression.h"

namespace tulo::compiler::codegen {

using namespace expressions;
using python::NodeKind;

CompileResult<void> Codegen::visit_expr(const python::Expr& e) {
  if (may_fold(*this, e)) {
    if (python::is_literal_kind(e.kind)) return addop_load_literal(e, loc(e));
    if (std::optional<ConstantValue> value = folded_constant(*this, e)) return addop_load_const(std::move(*value), loc(e));
  }
  switch (e.kind) {
    case NodeKind::BoolOp: return compile_boolop(*this, e.as<python::BoolOp>());
    case NodeKind::NamedExpr: return compile_named_expr(*this, e.as<python::NamedExpr>());
    case NodeKind::BinOp: return compile_binary(*this, e.as<python::BinOp>());
    case NodeKind::UnaryOp: return compile_unary(*this, e.as<python::UnaryOp>());
    case NodeKind::Lambda: return compile_lambda(e.as<python::Lambda>());
    case NodeKind::IfExp: return compile_ifexp(*this, e.as<python::IfExp>());
    case NodeKind::Dict: return compile_dict(*this, e.as<python::Dict>());
    case NodeKind::Set: return compile_set(*this, e.as<python::Set>());
    case NodeKind::ListComp:
    case NodeKind::SetComp:
    case NodeKind::DictComp:
    case NodeKind::GeneratorExp: return compile_comprehension(*this, e);
    case NodeKind::Await: return compile_await(*this, e.as<python::Await>());
    case NodeKind::Yield: return compile_yield(*this, e.as<python::Yield>());
    case NodeKind::YieldFrom: return compile_yield_from(*this, e.as<python::YieldFrom>());
    case NodeKind::Compare: {
      const auto& compare = e.as<python::Compare>();
      return compile_compare(*this, compare, loc(compare), std::nullopt);
    }
    case NodeKind::Call: return compile_call(*this, e.as<python::Call>());
    case NodeKind::FString: return compile_fstring(*this, e.as<python::FString>());
    case NodeKind::TString: return compile_tstring(*this, e.as<python::TString>());
    case NodeKind::Attribute: {
      const auto& attribute = e.as<python::Attribute>();
      return compile_attribute(*this, attribute, attribute.ctx);
    }
    case NodeKind::Subscript: {
      const auto& subscript = e.as<python::Subscript>();
      return compile_subscript(*this, subscript, subscript.ctx);
    }
    case NodeKind::Starred:
      if (e.as<python::Starred>().ctx == python::ExprContext::Store) {
        return Err(syntax_error("starred assignment target must be in a list or tuple", e));
      }
      return Err(syntax_error("can't use starred expression here", e));
    case NodeKind::Name: {
      const auto& name = e.as<python::Name>();
      return nameop(name, name.ctx, loc(e));
    }
    case NodeKind::List: return compile_list(*this, e.as<python::List>());
    case NodeKind::Tuple: return compile_tuple(*this, e.as<python::Tuple>());
    case NodeKind::Slice: return compile_slice(*this, e.as<python::Slice>());
    default: break;
  }
  return Err(CompileError::internal(str_cat("no code generation for a ", python::node_kind_name(e.kind))));
}

}  // namespace tulo::compiler::codegen
