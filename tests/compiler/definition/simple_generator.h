// A code generator for tests of the definition compilers: it compiles only the simplest
// expressions and statements (names, literals, attribute loads, subscripts, tuples and lists
// of such, calls with positional arguments, `pass`, `return`, expression statements,
// assignments to a name, `from __future__` imports, simple annotated assignments) and hands
// every definition to the definition compilers, so that small modules of definitions can be
// compiled end to end and compared with CPython.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "compiler/orchestration/code_units.h"
#include "python/parser.h"

namespace tulo::compiler::testing {

class SimpleCodeGenerator final : public CodeGenerator {
 public:
  CompileResult<void> compile_expression(Compiler& unit, const python::Expr& expression) override;
  CompileResult<void> compile_body(Compiler& unit, python::StmtList statements, bool falls_through,
                                   bool docstring_taken) override;
  CompileResult<void> compile_statement(Compiler& unit, const python::Stmt& statement) override;
  bool stmt_never_falls_through(const python::Stmt& statement) const override;
  bool stmt_is_constant_expr_or_simple_loop(const python::Stmt&) const override { return false; }
  bool stmts_contain_loop_break(python::StmtList) const override { return false; }
  uint64_t condition_jump_count(const python::Expr&) const override { return 1; }
  python::TextRange statement_range(const python::Stmt& statement) const override { return statement.range; }
  python::TextRange fstring_parts_range(const python::FString& fstring) const override { return fstring.range; }
  void note_legacy_function_start(Compiler&, python::StmtList, assembler::Label) override {}
};

// A module compiled with the simple generator: its code object, or the first error.
struct CompiledSnippet {
  std::shared_ptr<code_object::CodeObject> code;
  // 3.14+: the module's `__annotate__` code object, when the module has annotations.
  std::shared_ptr<code_object::CodeObject> module_annotate;
  std::string error;
};
CompiledSnippet compile_snippet(std::string_view source, PythonVersion target,
                                std::function<void(const Compiler&, bool)> observer = {});

}  // namespace tulo::compiler::testing
