// The statement dispatcher: every statement kind to its compiler (CPython's
// compiler_visit_stmt).
#include "common/stack_guard.h"
#include "common/str_cat.h"
#include "compiler/statement/statement.h"

namespace tulo::compiler::codegen {

namespace {

// The cases that need room of their own (a location, an error) are out of line: the dispatcher
// keeps no frame for them.
[[gnu::noinline]] CompileResult<void> compile_pass(Codegen& c, const python::Stmt& statement) {
  // A pass does nothing at run time; the NOP gives its line an instruction to belong to.
  c.addop(Opcode::NOP, c.loc(statement));
  return Ok();
}

[[gnu::cold, gnu::noinline]] CompileResult<void> not_a_statement(const python::Stmt& statement) {
  return Err(CompileError::internal(str_cat("not a statement: ", python::node_kind_name(statement.kind))));
}

}  // namespace

// Each case casts the node to the type its kind has just established, so a kind must be paired
// with its own node class. The compiler's result, error included, is returned unchanged. Compound
// statements send their bodies back here through visit_stmts.
CompileResult<void> Codegen::visit_stmt(const python::Stmt& statement) {
  // Runs before any dispatch because nesting recurses through this function: an `if` inside a
  // `while` inside a `for` enters it three times before the first returns.
  check_stack();
  using python::NodeKind;
  namespace st = ::tulo::compiler::statement;
  switch (statement.kind) {
    case NodeKind::FunctionDef: return compile_function_def(statement.as<python::FunctionDef>());
    case NodeKind::ClassDef: return compile_class_def(statement.as<python::ClassDef>());
    case NodeKind::TypeAlias: return compile_type_alias(statement.as<python::TypeAlias>());
    case NodeKind::Return: return st::compile_return(*this, statement.as<python::Return>());
    case NodeKind::Delete: return st::compile_delete(*this, statement.as<python::Delete>());
    case NodeKind::Assign: return st::compile_assign(*this, statement.as<python::Assign>());
    case NodeKind::AugAssign: return st::compile_aug_assign(*this, statement.as<python::AugAssign>());
    case NodeKind::AnnAssign: return compile_ann_assign(statement.as<python::AnnAssign>());
    case NodeKind::For: return st::compile_for(*this, statement.as<python::For>());
    case NodeKind::While: return st::compile_while(*this, statement.as<python::While>());
    case NodeKind::If: return st::compile_if(*this, statement.as<python::If>());
    case NodeKind::With: return st::compile_with(*this, statement.as<python::With>());
    case NodeKind::Match: return compile_match(statement.as<python::Match>());
    case NodeKind::Raise: return st::compile_raise(*this, statement.as<python::Raise>());
    case NodeKind::Try: return st::compile_try(*this, statement.as<python::Try>());
    case NodeKind::Assert: return st::compile_assert(*this, statement.as<python::Assert>());
    case NodeKind::Import: return st::compile_import(*this, statement.as<python::Import>());
    case NodeKind::ImportFrom: return st::compile_import_from(*this, statement.as<python::ImportFrom>());
    // Both are declarations that only steer how names resolve, so no instruction is emitted, not
    // even the NOP that a pass gets.
    case NodeKind::Global:
    case NodeKind::Nonlocal: return Ok();
    case NodeKind::ExprStmt: return st::compile_expression_statement(*this, statement.as<python::ExprStmt>());
    case NodeKind::Pass: return compile_pass(*this, statement);
    case NodeKind::Break: return st::compile_break(*this, statement.as<python::Break>());
    case NodeKind::Continue: return st::compile_continue(*this, statement.as<python::Continue>());
    // An expression or other node kind that lands here becomes an internal error instead of
    // silently producing no code.
    default: return not_a_statement(statement);
  }
}

// Statements are compiled in list order, which is also the order of their instructions. The first
// error ends the walk, and instructions added before it are not taken back here. An empty list
// adds nothing and succeeds, which lets loops pass an absent `else` body directly. Entries are
// dereferenced unchecked, so none may be null.
CompileResult<void> Codegen::visit_stmts(python::StmtList statements) {
  for (const python::Stmt* statement : statements) TULO_CHECK_OK(visit_stmt(*statement));
  return Ok();
}

}  // namespace tulo::compiler::codegen
