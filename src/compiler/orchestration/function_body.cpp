// Function bodies: the unit prologue, the first constant and docstring, the statements and
// the implicit `return None`.
#include "compiler/definition/definition.h"
#include "compiler/orchestration/code_units.h"

namespace tulo::compiler::orchestration {

using assembler::Opcode;

namespace {


// Yields null unless the first statement is an expression made of a plain string literal; an
// f-string is another node type and does not count.
const python::StringLiteral* docstring_of(python::StmtList body) {
  if (body.empty()) return nullptr;
  const auto* statement = body.front()->if_is<python::ExprStmt>();
  if (statement == nullptr) return nullptr;
  return statement->value->if_is<python::StringLiteral>();
}

}  // namespace

CompileResult<NestedCode> compile_function_body(CompilerBox box, python::StmtList body) {
  Compiler& u = *box;
  const PythonVersion target = u.target();
  CodeGenerator& generator = *u.context->generator;
  TULO_TRY(definition::emit_unit_prologue(u));
  if (target == PythonVersion::Py312) {
    assembler::Label start = u.assembler.new_label();
    u.assembler.bind_label(start);
    generator.note_legacy_function_start(u, body, start);
  }

  const python::StringLiteral* docstring = docstring_of(body);
  if (docstring != nullptr) {
    std::string text = target == PythonVersion::Py312 ? std::string(docstring->value)
                                                      : definition::clean_docstring(docstring->value);
    auto index = u.add_constant(constant::ConstantValue::str(std::move(text)));
    if (!index) return Err(std::move(index).error());
    if (at_least(target, PythonVersion::Py314)) u.unit.flags |= code_flags::kHasDocstring;
  } else if (!at_least(target, PythonVersion::Py314)) {
    // Before 3.14 CPython reads a function's docstring from its first constant, so None has to
    // hold that place before the body adds constants of its own. From 3.14 on a code flag tells
    // whether there is a docstring.
    auto index = u.add_constant(constant::ConstantValue::none());
    if (!index) return Err(std::move(index).error());
  }
  // A docstring implies a non-empty body, so the size minus one cannot wrap.
  python::StmtList statements = docstring != nullptr ? python::StmtList(body.begin() + 1, body.size() - 1) : body;

  bool falls_through = true;
  // One such statement anywhere at the top level settles it, not just the last: a return followed
  // by an assignment still counts as not falling through.
  for (const python::Stmt* statement : body) {
    if (generator.stmt_never_falls_through(*statement)) falls_through = false;
  }
  const uint64_t count_before = u.assembler.instruction_count;
  TULO_TRY(generator.compile_body(u, statements, falls_through, docstring != nullptr));
  const bool emitted = u.assembler.instruction_count > count_before;

  bool implicit_return = falls_through && !u.body_end_flag;
  // A 3.12 unit with a generator start label gets the return even when its statements never fall
  // through, unless the body end flag is set.
  if (!implicit_return && target == PythonVersion::Py312 && u.generator_start_label && !u.body_end_flag) {
    implicit_return = true;
  }
  bool special = false;
  if (falls_through && !statements.empty() && !u.body_end_flag) {
    const python::Stmt& last = *statements.back();
    if (generator.stmt_is_constant_expr_or_simple_loop(last)) {
      special = true;
      if (target == PythonVersion::Py312 && (last.is<python::Assign>() || last.is<python::AnnAssign>())) {
        special = false;
      }
      if (const auto* loop = last.if_is<python::While>()) {
        // A while loop keeps its special location only from 3.14 on, and even there a loop without
        // a break loses it when its test counts two or more conditional jumps.
        if (!at_least(target, PythonVersion::Py314)) {
          special = false;
        } else if (!generator.stmts_contain_loop_break(loop->body) && generator.condition_jump_count(*loop->test) > 1) {
          special = false;
        }
      }
    }
  }
  // finish_unit appends the return at the current location, so the location has to be settled
  // before that call.
  if (special) {
    u.set_location(generator.statement_range(*statements.back()));
  } else if (!emitted && !statements.empty() && statements.back()->is<python::Pass>()) {
    u.set_location(statements.back()->range);
  } else if (emitted || statements.empty()) {
    // CPython's implicit return has no location of its own; it takes the line before it.
    u.set_location(SourceLocation::none());
  }
  return finish_unit(std::move(u), implicit_return);
}

}  // namespace tulo::compiler::orchestration
