// Simple statements: expression statements, delete, raise and assert.
#include "compiler/expression/expression.h"
#include "compiler/statement/statement.h"

namespace tulo::compiler::statement {

CompileResult<void> compile_expression_statement(Codegen& cg, const python::ExprStmt& statement) {
  const Location location = cg.loc(statement);
  if (statement_constant(cg, *statement.value)) {
    // A constant statement (a docstring-like string, `...`) leaves only its line.
    cg.addop(Opcode::NOP, location);
    return codegen::Ok();
  }
  TULO_CHECK_OK(cg.visit_expr(*statement.value));
  // The discarding POP_TOP belongs to no line of its own.
  cg.addop(Opcode::POP_TOP, Location::none());
  return codegen::Ok();
}

CompileResult<void> compile_delete(Codegen& cg, const python::Delete& statement) {
  // Every target is in the Del context: the expression compiler emits its deletion.
  for (const python::Expr* target : statement.targets) TULO_CHECK_OK(cg.visit_expr(*target));
  return codegen::Ok();
}

CompileResult<void> compile_raise(Codegen& cg, const python::Raise& statement) {
  int count = 0;
  if (statement.exc != nullptr) {
    TULO_CHECK_OK(cg.visit_expr(*statement.exc));
    ++count;
    if (statement.cause != nullptr) {
      TULO_CHECK_OK(cg.visit_expr(*statement.cause));
      ++count;
    }
  }
  cg.addop_i(Opcode::RAISE_VARARGS, count, cg.loc(statement));
  return codegen::Ok();
}

CompileResult<void> compile_assert(Codegen& cg, const python::Assert& statement) {
  if (cg.options().optimize > 0) return codegen::Ok();
  const Location location = cg.loc(statement);
  const LabelId end = cg.new_label();
  TULO_CHECK_OK(cg.jump_if(location, *statement.test, end, true));
  if (cg.at_least(PythonVersion::Py314)) {
    cg.addop_i(Opcode::LOAD_COMMON_CONSTANT, 0, location);  // AssertionError
  } else {
    cg.addop(Opcode::LOAD_ASSERTION_ERROR, location);
  }
  if (statement.msg != nullptr) {
    // AssertionError is the callable and the message sits in its self slot: CALL 0.
    TULO_CHECK_OK(cg.visit_expr(*statement.msg));
    cg.addop_i(Opcode::CALL, 0, location);
  }
  // The raise belongs to the test (early 3.12 releases put it at the statement).
  cg.addop_i(Opcode::RAISE_VARARGS, 1, cg.loc(*statement.test));
  cg.use_label(end);
  return codegen::Ok();
}

}  // namespace tulo::compiler::statement
