// The statement compilers: one function per statement kind, each emitting what CPython's code
// generator emits for the target, in its order and with its locations. `Codegen::visit_stmt`
// (dispatch.cpp) routes every statement here or to the definitions and the match compiler.
#pragma once

#include <optional>

#include "compiler/codegen/codegen.h"

namespace tulo::compiler::statement {

using codegen::Codegen;
using codegen::Location;
using codegen::LabelId;
using codegen::Opcode;
using constant::ConstantValue;

// ---- assignments.cpp ----
CompileResult<void> compile_assign(Codegen& cg, const python::Assign& statement);
CompileResult<void> compile_aug_assign(Codegen& cg, const python::AugAssign& statement);

// ---- imports.cpp ----
CompileResult<void> compile_import(Codegen& cg, const python::Import& statement);
CompileResult<void> compile_import_from(Codegen& cg, const python::ImportFrom& statement);

// ---- simple.cpp ----
CompileResult<void> compile_expression_statement(Codegen& cg, const python::ExprStmt& statement);
CompileResult<void> compile_delete(Codegen& cg, const python::Delete& statement);
CompileResult<void> compile_raise(Codegen& cg, const python::Raise& statement);
CompileResult<void> compile_assert(Codegen& cg, const python::Assert& statement);

// ---- if_while_for.cpp ----
CompileResult<void> compile_if(Codegen& cg, const python::If& statement);
CompileResult<void> compile_while(Codegen& cg, const python::While& statement);
CompileResult<void> compile_for(Codegen& cg, const python::For& statement);

// ---- returns.cpp ----
CompileResult<void> compile_return(Codegen& cg, const python::Return& statement);
CompileResult<void> compile_break(Codegen& cg, const python::Break& statement);
CompileResult<void> compile_continue(Codegen& cg, const python::Continue& statement);

// ---- try.cpp ----
CompileResult<void> compile_try(Codegen& cg, const python::Try& statement);

// ---- with.cpp ----
CompileResult<void> compile_with(Codegen& cg, const python::With& statement);
// `__exit__(None, None, None)` with the exit callable (and from 3.14 its self) on the stack.
CompileResult<void> call_exit_with_nones(Codegen& cg, const Location& location);

// ---- shared helpers (simple.cpp) ----

// The value of an expression that CPython's code generator sees as a constant: on 3.12 and
// 3.13 after its syntax-tree optimiser folded it, from 3.14 a literal or `__debug__` (those
// targets fold operators in the flow graph, after code generation).
std::optional<ConstantValue> statement_constant(Codegen& cg, const python::Expr& expression);
// GET_AWAITABLE `where`, then the SEND loop that awaits it.
CompileResult<void> emit_await(Codegen& cg, const Location& location, int where);
// The cleanup handler's end: COPY 3, POP_EXCEPT, RERAISE 1.
void pop_except_and_reraise(Codegen& cg, const Location& location);
// The unconditional forward jump that ends an `if` branch or leaves a try region or handler
// (JUMP on 3.12; from 3.13 JUMP_NO_INTERRUPT, which never checks for interrupts).
Opcode forward_jump(const Codegen& cg);

}  // namespace tulo::compiler::statement
