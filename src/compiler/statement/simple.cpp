// Simple statements: expression statements, delete, raise and assert.
#include "compiler/expression/expression.h"
#include "compiler/statement/statement.h"
#include "target/changes.h"

namespace tulo::compiler::statement {

namespace {

// Whether the statement opens the body of its unit (the module, a class or a function).
bool heads_unit_body(Codegen& cg, const python::ExprStmt& statement) {
  const python::Node* owner = cg.unit().node;
  const python::StmtList* body = nullptr;
  if (const auto* module = owner->if_is<python::Module>()) {
    body = &module->body;
  } else if (const auto* function = owner->if_is<python::FunctionDef>()) {
    body = &function->body;
  } else if (const auto* cls = owner->if_is<python::ClassDef>()) {
    body = &cls->body;
  }
  return body != nullptr && !body->empty() && (*body)[0] == &statement;
}

// 3.12 and 3.13: the first statement of a body that the syntax-tree optimiser folds into a
// string (`"a" + "b"`, `("a", "b")[0]`) would pass for a docstring; the optimiser wraps it in a
// joined string instead, which is compiled like any expression and leaves its constant.
bool folded_into_string_head(Codegen& cg, const python::ExprStmt& statement, const ConstantValue& value) {
  if (target::folds_constants_in_flow_graph(cg.target()) || statement.value->is<python::StringLiteral>()) return false;
  if (!value.is(constant::ConstantKind::Str) && !value.is(constant::ConstantKind::RawStr)) return false;
  return heads_unit_body(cg, statement);
}

}  // namespace

CompileResult<void> compile_expression_statement(Codegen& cg, const python::ExprStmt& statement) {
  const Location location = cg.loc(statement);
  // A literal (a docstring-like string, `...`) is such a constant whatever its value: the value
  // is not made.
  if (python::is_literal_kind(statement.value->kind)) {
    cg.addop(Opcode::NOP, location);
    return codegen::Ok();
  }
  if (std::optional<ConstantValue> value = statement_constant(cg, *statement.value);
      value && !folded_into_string_head(cg, statement, *value)) {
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
  // (CPython warns of the tuple whether or not it compiles the assertion.)
  if (codegen::expressions::assert_warns(cg, *statement.test)) cg.note_warning();
  if (cg.options().optimize > 0) return codegen::Ok();
  const Location location = cg.loc(statement);
  const LabelId end = cg.new_label();
  TULO_CHECK_OK(cg.jump_if(location, *statement.test, end, true));
  if (target::loads_assertion_error_as_common_constant(cg.target())) {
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
