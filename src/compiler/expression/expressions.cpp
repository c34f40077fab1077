// Expressions. (Placeholder until the expression compilers land.)
#include "compiler/codegen/codegen.h"

namespace tulo::compiler::codegen {

CompileResult<void> Codegen::visit_expr(const python::Expr&) {
  return Err(CompileError::unsupported_feature("expression compilation"));
}

CompileResult<void> Codegen::jump_if(const Location&, const python::Expr&, LabelId, bool) {
  return Err(CompileError::unsupported_feature("condition compilation"));
}

CompileResult<void> Codegen::visit_store_target(const python::Expr&) {
  return Err(CompileError::unsupported_feature("assignment targets"));
}

}  // namespace tulo::compiler::codegen

namespace tulo::compiler::codegen {

CompileResult<void> Codegen::call_helper(const Location&, int, python::ExprList, python::NodeList<python::Keyword*>) {
  return Err(CompileError::unsupported_feature("calls"));
}

}  // namespace tulo::compiler::codegen
