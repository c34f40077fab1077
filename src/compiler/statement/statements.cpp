// Statements. (Placeholder until the statement compilers land.)
#include "compiler/codegen/codegen.h"

namespace tulo::compiler::codegen {

CompileResult<void> Codegen::visit_stmt(const python::Stmt&) {
  return Err(CompileError::unsupported_feature("statement compilation"));
}

CompileResult<void> Codegen::visit_stmts(python::StmtList statements) {
  for (const python::Stmt* statement : statements) TULO_CHECK_OK(visit_stmt(*statement));
  return Ok();
}

CompileResult<void> Codegen::unwind_frame(const FrameBlock&, bool, Location&) {
  return Err(CompileError::unsupported_feature("unwinding"));
}

CompileResult<void> Codegen::unwind_frame_stack(Location&, bool, const FrameBlock**) {
  return Err(CompileError::unsupported_feature("unwinding"));
}

}  // namespace tulo::compiler::codegen
